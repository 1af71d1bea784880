// Receipts: how a receiver tells the sender of an envelope what it did with it.
//
// Each channel has a receipt board, a small shared object beside its locks in
// the user's private place (see the README for its layout, version 1). A
// receiver's claim announces on it that the receiver writes receipts, with the
// identity of its process. A sender, holding the channel's sender lock, puts
// the fingerprint of its envelope on the board before it sends and waits for
// the verdict after. The envelope word carries the awaited envelope's ticket
// and state in one 32-bit value, and both sides change it only by
// compare-and-swap: the receiver's verdict and the sender's giving up exclude
// each other, so a sender that gives up knows that no receiver acts on the
// envelope, and a receiver that judged knows that its sender has the verdict.
#pragma once

#include "PellandraIPC.h"
#include "platform/platform.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellandra {

// What a receiver decided about an envelope it took.
enum class Verdict : std::uint8_t {
    None = 0,
    ActedOn = 1,           // sleep or suicide: the receiver acts on it
    ReceivedNotActed = 2,  // valid, with another instruction
    RefusedStale = 3,      // the time value is not fresh by the receiver's clock
    RefusedDigest = 4,     // the HashValue does not match
    RefusedUnreadable = 5, // the text cannot be read as an envelope
};

// The PELLANDRA_RESULT_ constant that a sender gives for a verdict.
int resultOfVerdict(Verdict verdict) noexcept;

// Tells one envelope text from every other: the first 16 bytes of the
// SHA-512 digest of the text (without its terminating zero byte), as four
// words, low byte first.
using EnvelopeFingerprint = std::array<std::uint32_t, 4>;

// The fingerprint of an envelope text; nothing when memory runs out.
std::optional<EnvelopeFingerprint> fingerprintEnvelope(std::string_view text);

// How many envelopes given up on a board remembers: enough for those that may
// still wait in a socket while their senders send again.
inline constexpr std::size_t givenUpRemembered = 16;

// The words of a board, in the order of the README's table.
struct ReceiptBoardLayout {
    std::atomic<std::uint32_t> magic;
    std::atomic<std::uint32_t> version;
    std::atomic<std::uint32_t> claim; // bit 0: a claim that writes receipts holds the channel
    std::atomic<std::uint32_t> claimProcess;
    std::atomic<std::uint32_t> claimStartedLow;
    std::atomic<std::uint32_t> claimStartedHigh;
    std::atomic<std::uint32_t> envelope; // bits 0-3 verdict, 4-7 state, 8-31 ticket
    std::atomic<std::uint32_t> nextTicket;
    std::atomic<std::uint32_t> awaited[4];
    std::atomic<std::uint32_t> lastReceipt; // bits 0-3 verdict, 8-31 envelopes judged
    std::atomic<std::uint32_t> lastJudged[4];
    std::atomic<std::uint32_t> givenUp[givenUpRemembered][4];
    std::atomic<std::uint32_t> nextGivenUp;
    // Added in the room left after the words above, within version 1: the
    // serial of the claim that wrote it, shifted left by two, with the
    // endpoints that claim serves (claimServesShared, claimServesPrivate).
    // Zero, or another claim's serial, from a receiver that does not write it.
    std::atomic<std::uint32_t> claimEndpoints;
};

inline constexpr std::uint32_t claimServesShared = 1;
inline constexpr std::uint32_t claimServesPrivate = 2;

inline constexpr std::uint32_t receiptBoardMagic = 0x50524342; // "PRCB"
inline constexpr std::uint32_t receiptBoardVersion = 1;
inline constexpr std::size_t receiptBoardSize = 512;
static_assert(sizeof(ReceiptBoardLayout) <= receiptBoardSize);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The states of the envelope word.
enum class EnvelopeState : std::uint8_t {
    Idle = 0,       // no sender waits
    Awaited = 1,    // a sender waits for the verdict on the awaited envelope
    Judged = 2,     // the receiver judged it; the verdict is in the word
    GivenUp = 3,    // its sender stopped waiting: no receiver may act on it
    ClaimEnded = 4, // the receiver's claim ended before it took the envelope
};

// What a claim that the board announces is, as a sender sees it.
struct AnnouncedClaim {
    std::uint32_t serial = 0;
    platform::ProcessIdentity process;
    // The claim serves the user's private endpoint of the channel: a sender
    // of this build connects there rather than to the shared one.
    bool servesPrivate = false;
};

// How a sender's wait for its envelope's verdict stands.
struct Settlement {
    enum class Kind { Waiting, Judged, ClaimEnded, GivenUp, Withdrawn } kind = Kind::Waiting;
    Verdict verdict = Verdict::None;
};

// What the receiver's answer came to.
enum class Answer {
    Answered,     // a sender waited for this envelope and has the verdict now
    NotAwaited,   // no sender of ours waits for it (an older sender, a raw peer)
    SenderGaveUp, // its sender gave up on it: the receiver must not act on it
};

// The handle of one channel's board. Move-only.
class ReceiptBoard {
  public:
    // Opens the channel's board; nothing, with the reason, when it cannot be had.
    static std::optional<ReceiptBoard> open(const char *channel, std::string &reason);

    // Whether the board's name still leads to this board.
    bool stillNamed() const noexcept { return board_.stillNamed(); }

    // --- The receiver's claim ---

    // Announces that the claim of this process writes receipts.
    void announceClaim();
    // Announces which endpoints the claim announced last serves now.
    void announceEndpoints(bool shared, bool privately) noexcept;
    // The claim ends: an awaited envelope will never be taken by it, and the
    // board announces no claim any more. Never blocks.
    void endClaim() noexcept;
    // Gives the verdict on an envelope taken from the socket, when a sender
    // waits for it, and records it as the board's last receipt either way.
    Answer answer(const EnvelopeFingerprint &fingerprint, Verdict verdict) noexcept;

    // --- The sender, holding the sender lock ---

    // The claim that announces receipts now, or nothing.
    std::optional<AnnouncedClaim> announcedClaim() const noexcept;
    // Puts the envelope on the board as awaited; its ticket.
    std::uint32_t await(const EnvelopeFingerprint &fingerprint) noexcept;
    // How the wait for the ticket stands now.
    Settlement settlement(std::uint32_t ticket) const noexcept;
    // Takes the envelope off the board, not sent or not to be waited for:
    // a receiver that takes it treats it as one that nobody waits for.
    // Gives how the ticket stood when it was no longer awaited.
    Settlement withdraw(std::uint32_t ticket) noexcept;
    // Gives up on the envelope: no receiver will act on it from now on. Gives
    // how the ticket stood: GivenUp, or the verdict or claim end that came first.
    Settlement giveUp(std::uint32_t ticket) noexcept;
    // Waits a little while the ticket stays awaited; returns on a change, on
    // a wake or at the time-out.
    void waitForChange(std::uint32_t ticket, std::uint32_t timeoutMilliseconds) const noexcept;

    // --- For a look from outside ---

    // The verdict on the last envelope judged, with its fingerprint, and how
    // many envelopes the board's receivers judged.
    struct LastReceipt {
        Verdict verdict = Verdict::None;
        std::uint32_t judged = 0;
        EnvelopeFingerprint fingerprint{};
    };
    LastReceipt lastReceipt() const noexcept;

  private:
    explicit ReceiptBoard(platform::SharedBoard board) : board_(std::move(board)) {}
    ReceiptBoardLayout &layout() const noexcept {
        return *static_cast<ReceiptBoardLayout *>(board_.bytes());
    }
    bool awaitedIs(const EnvelopeFingerprint &fingerprint) const noexcept;
    bool givenUpEarlier(const EnvelopeFingerprint &fingerprint) const noexcept;
    void recordGivenUp() noexcept;
    void recordReceipt(const EnvelopeFingerprint &fingerprint, Verdict verdict) noexcept;

    platform::SharedBoard board_;
};

} // namespace pellandra
