/*
 * Lets a sender and a receiver settle the fate of one envelope through a board in shared memory.
 * The sender puts the envelope's fingerprint and a ticket on the board before sending; the
 * receiver answers with a verdict, or ends its claim, and the sender may withdraw or give up.
 * These outcomes compete for a single atomic envelope word that holds ticket, state and verdict
 * together, so the first change away from the awaited state wins and the others learn of it. A
 * second word announces the receiver's claim, with a serial that lets readers notice a change
 * while they read. Fingerprints of envelopes given up are remembered for a while, so that bytes
 * arriving late can still be recognised.
 */
#include "PellandraIPC/Receipts.h"

#include "Message/Digest.h"
#include "Tool/NamedLock.h"

#include <new>

namespace pellandra {
namespace {

// Board names lead with their own prefix, so that no lock name meets them.
constexpr std::u16string_view receiptBoardPrefix = u"MessageReceiver_ReceiptBoard_";

// Tickets have 24 bits, the room the envelope word leaves above its state and verdict. After
// ticket 0xFFFFFF the next one is 0.
constexpr std::uint32_t ticketMask = 0xFFFFFFu;
// The lowest bit of the claim word, with the serial above it: serial 8 reads 16 while its details
// are being written and 17 once it is announced.
constexpr int claimAnnouncedBit = 1;

// Packs the ticket into bits 8 to 31, the state into bits 4 to 7 and the verdict into bits 0 to 3.
// Ticket 5 with a state numbered 2 and a verdict numbered 3 gives 0x523. State and verdict must
// each stay below 16, or they would spill into their neighbour.
constexpr std::uint32_t envelopeWord(std::uint32_t ticket, EnvelopeState state,
                                     Verdict verdict = Verdict::None) {
    return ((ticket & ticketMask) << 8) | (static_cast<std::uint32_t>(state) << 4) |
           static_cast<std::uint32_t>(verdict);
}

constexpr std::uint32_t ticketOf(std::uint32_t word) {
    return word >> 8;
}

constexpr EnvelopeState stateOf(std::uint32_t word) {
    return static_cast<EnvelopeState>((word >> 4) & 0xF);
}

constexpr Verdict verdictOf(std::uint32_t word) {
    return static_cast<Verdict>(word & 0xF);
}

// The relaxed stores order nothing by themselves. Callers follow them with a release store of the
// word that readers load first, and that store makes the fingerprint visible.
void storeFingerprint(std::atomic<std::uint32_t> (&words)[4],
                      const EnvelopeFingerprint &fingerprint) {
    for (std::size_t index = 0; index < 4; ++index) {
        words[index].store(fingerprint[index], std::memory_order_relaxed);
    }
}

// The four words are loaded one at a time, not as one snapshot. Where a match leads to a verdict,
// answer() relies on its exchange of the envelope word to notice that the sender has moved on.
bool fingerprintIs(const std::atomic<std::uint32_t> (&words)[4],
                   const EnvelopeFingerprint &fingerprint) {
    for (std::size_t index = 0; index < 4; ++index) {
        if (words[index].load(std::memory_order_relaxed) != fingerprint[index]) {
            return false;
        }
    }
    return true;
}

// How the ticket stands, from a word that no longer shows it awaited.
Settlement settled(std::uint32_t word, std::uint32_t ticket) {
    Settlement settlement;
    if (ticketOf(word) != (ticket & ticketMask)) {
        // Only the sender that holds the lock moves the board to another
        // ticket; a word of another ticket means the board was made anew.
        settlement.kind = Settlement::Kind::Withdrawn;
        return settlement;
    }
    switch (stateOf(word)) {
    // Reached through settlement(), which passes whatever the word holds now. After a failed
    // exchange in withdraw() or giveUp() the ticket is no longer awaited.
    case EnvelopeState::Awaited:
        settlement.kind = Settlement::Kind::Waiting;
        break;
    case EnvelopeState::Judged:
        settlement.kind = Settlement::Kind::Judged;
        settlement.verdict = verdictOf(word);
        break;
    case EnvelopeState::ClaimEnded:
        settlement.kind = Settlement::Kind::ClaimEnded;
        break;
    case EnvelopeState::GivenUp:
        settlement.kind = Settlement::Kind::GivenUp;
        break;
    case EnvelopeState::Idle:
        settlement.kind = Settlement::Kind::Withdrawn;
        break;
    }
    return settlement;
}

} // namespace

// A verdict read from the board is four raw bits cast to the enum, so a value without a case is
// possible; like None, it ends as an internal error.
int resultOfVerdict(Verdict verdict) noexcept {
    switch (verdict) {
    case Verdict::ActedOn:
        return PELLANDRA_RESULT_ACTED_ON;
    case Verdict::ReceivedNotActed:
        return PELLANDRA_RESULT_RECEIVED_NOT_ACTED;
    case Verdict::RefusedStale:
        return PELLANDRA_RESULT_REFUSED_STALE;
    case Verdict::RefusedDigest:
        return PELLANDRA_RESULT_REFUSED_DIGEST;
    case Verdict::RefusedUnreadable:
        return PELLANDRA_RESULT_REFUSED_UNREADABLE;
    case Verdict::None:
        break;
    }
    return PELLANDRA_RESULT_INTERNAL_ERROR;
}

// Packs the first 16 digest bytes into four words, lowest byte first: bytes 01 02 03 04 become
// 0x04030201, and byte 5 goes to word 1, shifted by 8. Shifting makes the words the same whatever
// the machine's byte order. Without a digest there is no fingerprint, and the envelope cannot be
// awaited.
std::optional<EnvelopeFingerprint> fingerprintEnvelope(std::string_view text) {
    const auto digest = digestBytes(text);
    if (!digest) {
        return std::nullopt;
    }
    EnvelopeFingerprint fingerprint{};
    for (std::size_t index = 0; index < 16; ++index) {
        fingerprint[index / 4] |= static_cast<std::uint32_t>((*digest)[index]) << (8 * (index % 4));
    }
    return fingerprint;
}

// A board that cannot be had is reported as an empty result with a reason, and running out of
// memory is turned into the same, so a sender can carry on without receipts.
std::optional<ReceiptBoard> ReceiptBoard::open(const char *channel, std::string &reason) {
    try {
        const WideText name = buildLockName(receiptBoardPrefix, channel);
        std::optional<platform::SharedBoard> board = openUserBoard(name, receiptBoardSize, reason);
        if (!board) {
            return std::nullopt;
        }
        return ReceiptBoard(std::move(*board));
    } catch (const std::bad_alloc &) {
        reason = "no memory";
        return std::nullopt;
    }
}

// The serial is loaded and stored in separate steps, so just one receiver may announce on a board
// at a time. From a claim word of 17 (serial 8, announced) this writes 18, then the details, then
// 19.
void ReceiptBoard::announceClaim() {
    ReceiptBoardLayout &board = layout();
    const platform::ProcessIdentity process = platform::currentProcessIdentity();
    board.magic.store(receiptBoardMagic, std::memory_order_relaxed);
    board.version.store(receiptBoardVersion, std::memory_order_relaxed);
    // The serial changes with every claim, and the claim's words are written
    // while the bit is clear: a reader that sees one claim word before and
    // after its reads read one claim.
    const std::uint32_t serial = (board.claim.load(std::memory_order_relaxed) >> 1) + 1;
    board.claim.store(serial << 1, std::memory_order_relaxed);
    // Pairs with the acquire fence in announcedClaim(): a reader that picked up one of the new
    // details below also finds the claim word changed when it checks it again.
    std::atomic_thread_fence(std::memory_order_release);
    board.claimProcess.store(static_cast<std::uint32_t>(process.id), std::memory_order_relaxed);
    board.claimStartedLow.store(static_cast<std::uint32_t>(process.started),
                                std::memory_order_relaxed);
    board.claimStartedHigh.store(static_cast<std::uint32_t>(process.started >> 32),
                                 std::memory_order_relaxed);
    board.claim.store((serial << 1) | claimAnnouncedBit, std::memory_order_release);
}

namespace {

// The claim's serial as the endpoints word holds it, in its upper 30 bits.
constexpr std::uint32_t endpointsSerial(std::uint32_t serial) {
    // The claim word leaves 31 bits for the serial, but the endpoints word gives two bits to its
    // flags. The top bit is therefore dropped both when writing and when comparing.
    return serial & 0x3FFFFFFFu;
}

} // namespace

// Tags the flags with the serial of the claim now on the board, so it has to run after
// announceClaim(); before it, the flags would be filed under the previous claim.
void ReceiptBoard::announceEndpoints(bool shared, bool privately) noexcept {
    ReceiptBoardLayout &board = layout();
    const std::uint32_t serial = board.claim.load(std::memory_order_relaxed) >> 1;
    board.claimEndpoints.store((endpointsSerial(serial) << 2) | (shared ? claimServesShared : 0) |
                                   (privately ? claimServesPrivate : 0),
                               std::memory_order_release);
}

void ReceiptBoard::endClaim() noexcept {
    ReceiptBoardLayout &board = layout();
    std::uint32_t word = board.envelope.load(std::memory_order_acquire);
    // The weak exchange may fail without cause or because the sender settled the envelope first.
    // Either way it reloads the word, and the loop goes on only while an envelope is still
    // awaited.
    while (stateOf(word) == EnvelopeState::Awaited) {
        if (board.envelope.compare_exchange_weak(
                word, envelopeWord(ticketOf(word), EnvelopeState::ClaimEnded),
                std::memory_order_acq_rel, std::memory_order_acquire)) {
            // Its bytes may reach the next claim's endpoint all the same,
            // after the next sender's envelope took its place on the board.
            recordGivenUp();
            break;
        }
    }
    // The envelope is settled before the announcement is cleared. A sender that finds the claim
    // gone then also finds its envelope marked as ended; in the other order lookAtReceiver() could
    // take the receiver for one that writes no receipts. The serial stays, so that the next claim
    // counts on from it.
    const std::uint32_t claim = board.claim.load(std::memory_order_relaxed);
    board.claim.store(claim & ~static_cast<std::uint32_t>(claimAnnouncedBit),
                      std::memory_order_release);
    board_.wakeAll(board.envelope);
}

bool ReceiptBoard::awaitedIs(const EnvelopeFingerprint &fingerprint) const noexcept {
    return fingerprintIs(layout().awaited, fingerprint);
}

bool ReceiptBoard::givenUpEarlier(const EnvelopeFingerprint &fingerprint) const noexcept {
    for (const auto &words : layout().givenUp) {
        if (fingerprintIs(words, fingerprint)) {
            return true;
        }
    }
    return false;
}

// Keeps a ring of fingerprints in which the newest replaces the oldest once all slots are used. It
// copies the board's awaited fingerprint, so it must run before the next await() replaces that.
// The atomic increment gives a sender and a receiver that record at the same moment different
// counts.
void ReceiptBoard::recordGivenUp() noexcept {
    ReceiptBoardLayout &board = layout();
    const std::uint32_t slot =
        board.nextGivenUp.fetch_add(1, std::memory_order_relaxed) % givenUpRemembered;
    for (std::size_t index = 0; index < 4; ++index) {
        board.givenUp[slot][index].store(board.awaited[index].load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
    }
}

void ReceiptBoard::recordReceipt(const EnvelopeFingerprint &fingerprint, Verdict verdict) noexcept {
    ReceiptBoardLayout &board = layout();
    storeFingerprint(board.lastJudged, fingerprint);
    // The upper 24 bits count receipts and the low byte holds the verdict: after a word with count
    // 3, the next has count 4 whatever its verdict, so two equal verdicts in a row can be told
    // apart.
    const std::uint32_t judged = (board.lastReceipt.load(std::memory_order_relaxed) >> 8) + 1;
    board.lastReceipt.store(((judged & ticketMask) << 8) | static_cast<std::uint32_t>(verdict),
                            std::memory_order_release);
}

// Tells the receiver whether its verdict reached a waiting sender, came too late, or was awaited
// by nobody. A receipt is recorded in the first and last case, but not when the sender gave up.
Answer ReceiptBoard::answer(const EnvelopeFingerprint &fingerprint, Verdict verdict) noexcept {
    ReceiptBoardLayout &board = layout();
    std::uint32_t word = board.envelope.load(std::memory_order_acquire);
    while (true) {
        const EnvelopeState state = stateOf(word);
        const bool named = awaitedIs(fingerprint);
        // Tested before the list of given up envelopes: the same envelope sent again may still
        // stand in that list, yet its new ticket is awaited and has to be answered.
        if (state == EnvelopeState::Awaited && named) {
            // A sender that gave up or moved on in the meantime changed the
            // word, and the exchange fails.
            if (board.envelope.compare_exchange_strong(
                    word, envelopeWord(ticketOf(word), EnvelopeState::Judged, verdict),
                    std::memory_order_acq_rel, std::memory_order_acquire)) {
                recordReceipt(fingerprint, verdict);
                board_.wakeAll(board.envelope);
                return Answer::Answered;
            }
            // The failed exchange has already put the current word into `word`, so the next round
            // judges the new state without loading it again.
            continue;
        }
        // The state covers an envelope that is still the latest on the board; the list covers one
        // whose place a later sender's envelope has taken.
        if ((named && (state == EnvelopeState::GivenUp || state == EnvelopeState::ClaimEnded)) ||
            givenUpEarlier(fingerprint)) {
            return Answer::SenderGaveUp;
        }
        recordReceipt(fingerprint, verdict);
        return Answer::NotAwaited;
    }
}

// Reads the claim's details between two looks at the claim word and accepts them only if the word
// stayed the same. If it went from 17 to 18 meanwhile, the details may mix two claims and are read
// again. Four attempts bound the work; a claim that keeps changing counts as none.
std::optional<AnnouncedClaim> ReceiptBoard::announcedClaim() const noexcept {
    const ReceiptBoardLayout &board = layout();
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::uint32_t before = board.claim.load(std::memory_order_acquire);
        if ((before & claimAnnouncedBit) == 0 ||
            board.magic.load(std::memory_order_relaxed) != receiptBoardMagic ||
            board.version.load(std::memory_order_relaxed) != receiptBoardVersion) {
            return std::nullopt;
        }
        AnnouncedClaim claim;
        claim.serial = before >> 1;
        claim.process.id =
            static_cast<std::int32_t>(board.claimProcess.load(std::memory_order_relaxed));
        claim.process.started =
            board.claimStartedLow.load(std::memory_order_relaxed) |
            (static_cast<std::uint64_t>(board.claimStartedHigh.load(std::memory_order_relaxed))
             << 32);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (board.claim.load(std::memory_order_relaxed) == before) {
            // A word of another claim (one of an earlier build took the
            // channel after one of this build) tells nothing of this one.
            const std::uint32_t endpoints = board.claimEndpoints.load(std::memory_order_acquire);
            // Stays false until announceEndpoints() has run for this very claim, since an older
            // word carries another serial.
            claim.servesPrivate = (endpoints >> 2) == endpointsSerial(claim.serial) &&
                                  (endpoints & claimServesPrivate) != 0;
            return claim;
        }
    }
    return std::nullopt;
}

// Has to run before the envelope is sent, so that a quick receiver finds it awaited. The word is
// stored without an exchange, replacing whatever the last ticket left, which is sound only while
// the channel's sender lock keeps other senders away.
std::uint32_t ReceiptBoard::await(const EnvelopeFingerprint &fingerprint) noexcept {
    ReceiptBoardLayout &board = layout();
    const std::uint32_t ticket =
        (board.nextTicket.fetch_add(1, std::memory_order_relaxed) + 1) & ticketMask;
    // The fingerprint before the word: a receiver that sees the ticket
    // awaited reads the fingerprint of that ticket.
    storeFingerprint(board.awaited, fingerprint);
    board.envelope.store(envelopeWord(ticket, EnvelopeState::Awaited), std::memory_order_release);
    return ticket;
}

Settlement ReceiptBoard::settlement(std::uint32_t ticket) const noexcept {
    return settled(layout().envelope.load(std::memory_order_acquire), ticket);
}

// Unlike giveUp(), this leaves no trace among the given up envelopes: a receiver that gets the
// bytes after all is told that nobody awaits them, and may act. If the receiver settled the ticket
// first, that outcome is returned instead.
Settlement ReceiptBoard::withdraw(std::uint32_t ticket) noexcept {
    std::uint32_t word = envelopeWord(ticket, EnvelopeState::Awaited);
    if (layout().envelope.compare_exchange_strong(word, envelopeWord(ticket, EnvelopeState::Idle),
                                                  std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
        return Settlement{Settlement::Kind::Withdrawn, Verdict::None};
    }
    return settled(word, ticket);
}

// Competes with answer() for the same word. If this exchange wins, the receiver's later answer is
// SenderGaveUp; if the verdict came first, the exchange fails and the verdict is returned, so both
// sides agree on what happened.
Settlement ReceiptBoard::giveUp(std::uint32_t ticket) noexcept {
    std::uint32_t word = envelopeWord(ticket, EnvelopeState::Awaited);
    if (layout().envelope.compare_exchange_strong(
            word, envelopeWord(ticket, EnvelopeState::GivenUp), std::memory_order_acq_rel,
            std::memory_order_acquire)) {
        recordGivenUp();
        return Settlement{Settlement::Kind::GivenUp, Verdict::None};
    }
    return settled(word, ticket);
}

// A return does not prove a change, as the time may simply have run out; awaitVerdict() therefore
// looks at the settlement again afterwards.
void ReceiptBoard::waitForChange(std::uint32_t ticket,
                                 std::uint32_t timeoutMilliseconds) const noexcept {
    board_.waitWhile(layout().envelope, envelopeWord(ticket, EnvelopeState::Awaited),
                     timeoutMilliseconds);
}

ReceiptBoard::LastReceipt ReceiptBoard::lastReceipt() const noexcept {
    const ReceiptBoardLayout &board = layout();
    LastReceipt receipt;
    // Loaded before the fingerprint, with acquire, to pair with the release store in
    // recordReceipt(): the fingerprint read below is then at least as new as this verdict and
    // count.
    const std::uint32_t word = board.lastReceipt.load(std::memory_order_acquire);
    receipt.verdict = verdictOf(word);
    receipt.judged = word >> 8;
    for (std::size_t index = 0; index < 4; ++index) {
        receipt.fingerprint[index] = board.lastJudged[index].load(std::memory_order_relaxed);
    }
    return receipt;
}

} // namespace pellandra
