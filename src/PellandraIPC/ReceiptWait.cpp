#include "PellandraIPC/ReceiptWait.h"

#include "Message/Envelope.h"
#include "Message/Reader.h"
#include "Message/Verify.h"
#include "Tool/Log.h"
#include "Tool/RecentlyUsed.h"
#include "platform/platform.h"

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace pellandra {
namespace {

// How long a wait lasts before the sender looks whether the receiver still
// holds the channel: a dead receiver wakes nobody.
constexpr std::uint32_t livenessCheckInterval = 50;
// The wait ends with the envelope's freshness; this bounds it by the
// monotonic clock as well, should the real-time clock be set back.
constexpr std::uint32_t longestWait = (freshnessWindow + 1) * 1000 + 500;
// A receiver that takes the envelope at once judges it within a few hundred
// microseconds. The sender looks at the board for that long before it
// sleeps: waking a sleeping thread costs the system about as much again, the
// largest part of a quick round trip, while a slow receiver costs the sender
// no more than this look.
constexpr std::chrono::microseconds quickVerdictWindow{300};

constexpr const char *claimEndedLine =
    "Envelope not received: the receiver's claim ended before it took it";
constexpr const char *processEndedLine =
    "Envelope not received: the receiver's process ended before it took it";

bool receiptsIgnored() {
    const std::optional<std::string> setting =
        platform::environmentVariable("PELLANDRA_IGNORE_RECEIPTS");
    return setting && *setting == "1";
}

// The lines and the result of a settled wait.
int resultOf(const char *channel, const Settlement &settlement, int delivered) {
    switch (settlement.kind) {
    case Settlement::Kind::Judged:
        break;
    case Settlement::Kind::ClaimEnded:
        logChannelLine(logWarning, channel, "[%s] ", claimEndedLine);
        return PELLANDRA_RESULT_NOT_RECEIVED;
    case Settlement::Kind::GivenUp:
        return PELLANDRA_RESULT_NOT_RECEIVED;
    case Settlement::Kind::Withdrawn:
    case Settlement::Kind::Waiting:
        return delivered;
    }
    switch (settlement.verdict) {
    case Verdict::RefusedStale:
        logChannelLine(logWarning, channel, "[%s] ",
                       "Receiver refused the envelope: its time value is stale");
        break;
    case Verdict::RefusedDigest:
        logChannelLine(logWarning, channel, "[%s] ",
                       "Receiver refused the envelope: digest mismatch");
        break;
    case Verdict::RefusedUnreadable:
        logChannelLine(logWarning, channel, "[%s] ",
                       "Receiver refused the envelope: it cannot be read");
        break;
    case Verdict::ReceivedNotActed:
        logChannelLine(logNormal, channel, "[%s] ",
                       "Receiver took the envelope and dropped it: another instruction");
        break;
    case Verdict::ActedOn:
    case Verdict::None:
        break;
    }
    return resultOfVerdict(settlement.verdict);
}

} // namespace

// A channel's board as a sending process keeps it from one send to the next,
// with a watch on the process of the claim it last saw: a send then neither
// opens the board nor reads the system's table of processes again. Used by
// one send at a time, as the channel's sender lock keeps the senders of a
// channel apart.
struct AwaitedEnvelope::KeptBoard {
    explicit KeptBoard(ReceiptBoard opened) : board(std::move(opened)) {}
    ReceiptBoard board;
    std::optional<platform::ProcessWatch> watch;
};

namespace {

// The boards a process keeps, a few channels' worth, the least recently used
// let go first. Never destroyed: sends may run while the process ends.
class KeptBoards {
  public:
    std::shared_ptr<AwaitedEnvelope::KeptBoard> find(const std::string &channel) {
        std::optional<std::shared_ptr<AwaitedEnvelope::KeptBoard>> kept = entries_.use(channel);
        if (!kept) {
            return nullptr;
        }
        // A board removed under the process is met by nobody now.
        if (!(*kept)->board.stillNamed()) {
            entries_.takeIf([&](const std::shared_ptr<AwaitedEnvelope::KeptBoard> &entry) {
                return entry == *kept;
            });
            return nullptr;
        }
        return std::move(*kept);
    }

    void keep(const std::string &channel, std::shared_ptr<AwaitedEnvelope::KeptBoard> kept) {
        entries_.keep(channel, std::move(kept));
    }

  private:
    RecentlyUsed<std::string, std::shared_ptr<AwaitedEnvelope::KeptBoard>> entries_{16};
};

KeptBoards &keptBoards() {
    static KeptBoards *const boards = new KeptBoards;
    return *boards;
}

} // namespace

AwaitedEnvelope::AwaitedEnvelope(std::shared_ptr<KeptBoard> kept, std::uint32_t ticket,
                                 std::int64_t messageTime)
    : kept_(std::move(kept)), ticket_(ticket), messageTime_(messageTime) {}

ReceiptBoard &AwaitedEnvelope::board() const noexcept {
    return kept_->board;
}

bool AwaitedEnvelope::stillRuns(const AnnouncedClaim &claim) const noexcept {
    std::optional<platform::ProcessWatch> &watch = kept_->watch;
    if (!watch || watch->process().id != claim.process.id ||
        watch->process().started != claim.process.started) {
        watch = platform::ProcessWatch::start(claim.process);
        return watch.has_value();
    }
    return watch->stillRuns();
}

std::optional<AwaitedEnvelope> AwaitedEnvelope::expect(const char *channel, const char *envelope,
                                                       std::int64_t messageTime) {
    if (envelope == nullptr || receiptsIgnored()) {
        return std::nullopt;
    }
    const std::optional<EnvelopeFingerprint> fingerprint =
        fingerprintEnvelope(std::string_view(envelope));
    if (!fingerprint) {
        return std::nullopt;
    }
    try {
        std::shared_ptr<KeptBoard> kept = keptBoards().find(channel);
        if (!kept) {
            std::string reason;
            std::optional<ReceiptBoard> board = ReceiptBoard::open(channel, reason);
            if (!board) {
                logChannelLine(logWarning, channel, "[%s] ",
                               "Receipts unavailable, the send has the transport's answer alone: " +
                                   reason);
                return std::nullopt;
            }
            kept = std::make_shared<KeptBoard>(std::move(*board));
            keptBoards().keep(channel, kept);
        }
        const std::uint32_t ticket = kept->board.await(*fingerprint);
        return AwaitedEnvelope(std::move(kept), ticket, messageTime);
    } catch (const std::bad_alloc &) {
        reportAllocationFailure();
        return std::nullopt;
    }
}

void AwaitedEnvelope::withdraw() noexcept {
    board().withdraw(ticket_);
}

int AwaitedEnvelope::claimEnded(const char *channel) const noexcept {
    return resultOf(channel, board().settlement(ticket_), PELLANDRA_RESULT_NOT_RECEIVED);
}

int AwaitedEnvelope::afterFailedSend(const char *channel, int failed) noexcept {
    const Settlement settlement = board().giveUp(ticket_);
    return settlement.kind == Settlement::Kind::Judged ? resultOf(channel, settlement, failed)
                                                       : failed;
}

bool AwaitedEnvelope::receiptsAnnounced() noexcept {
    const std::optional<AnnouncedClaim> claim = board().announcedClaim();
    if (claim && stillRuns(*claim)) {
        claim_ = *claim;
        return true;
    }
    return false;
}

AwaitedEnvelope::Expectation AwaitedEnvelope::lookAtReceiver() noexcept {
    if (receiptsAnnounced()) {
        return Expectation::Receipt;
    }
    return board().settlement(ticket_).kind == Settlement::Kind::ClaimEnded
               ? Expectation::ClaimEnded
               : Expectation::Unknown;
}

int AwaitedEnvelope::awaitVerdict(const char *channel, int delivered) {
    // A receiver of this build announces its claim before it binds, so the
    // one whose endpoint took the bytes is announced by now; with none alive,
    // a receiver of another build took them.
    if (!claim_ && !receiptsAnnounced()) {
        return resultOf(channel, board().withdraw(ticket_), delivered);
    }
    const std::uint32_t started = platform::tickCount();
    lookForAQuickVerdict();
    while (true) {
        const Settlement settlement = board().settlement(ticket_);
        if (settlement.kind != Settlement::Kind::Waiting) {
            return resultOf(channel, settlement, delivered);
        }
        board().waitForChange(ticket_, livenessCheckInterval);
        if (board().settlement(ticket_).kind != Settlement::Kind::Waiting) {
            continue;
        }
        const std::optional<AnnouncedClaim> now = board().announcedClaim();
        if (!now || now->serial != claim_->serial) {
            return giveUp(channel, claimEndedLine, delivered);
        }
        if (!stillRuns(*claim_)) {
            return giveUp(channel, processEndedLine, delivered);
        }
        if (!isFresh(getTimeValue(), messageTime_) ||
            platform::tickCount() - started >= longestWait) {
            return giveUp(channel,
                          "Envelope not received: it went stale before the receiver took it",
                          delivered);
        }
    }
}

void AwaitedEnvelope::lookForAQuickVerdict() const noexcept {
    const auto until = std::chrono::steady_clock::now() + quickVerdictWindow;
    while (board().settlement(ticket_).kind == Settlement::Kind::Waiting &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

int AwaitedEnvelope::giveUp(const char *channel, const char *line, int delivered) noexcept {
    const Settlement last = board().giveUp(ticket_);
    if (last.kind == Settlement::Kind::GivenUp) {
        logChannelLine(logWarning, channel, "[%s] ", line);
    }
    return resultOf(channel, last, delivered);
}

} // namespace pellandra
