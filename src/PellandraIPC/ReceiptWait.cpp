#include "PellandraIPC/ReceiptWait.h"

#include "Message/Envelope.h"
#include "Message/Reader.h"
#include "Message/Verify.h"
#include "Tool/Log.h"
#include "platform/platform.h"

#include <cstring>
#include <string_view>

namespace pellandra {
namespace {

// How long a wait lasts before the sender looks whether the receiver still
// holds the channel: a dead receiver wakes nobody.
constexpr std::uint32_t livenessCheckInterval = 50;
// The wait ends with the envelope's freshness; this bounds it by the
// monotonic clock as well, should the real-time clock be set back.
constexpr std::uint32_t longestWait = (freshnessWindow + 1) * 1000 + 500;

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

std::optional<AwaitedEnvelope> AwaitedEnvelope::expect(const char *channel, const char *envelope) {
    if (envelope == nullptr || receiptsIgnored()) {
        return std::nullopt;
    }
    // An envelope without a usable time value is refused before it is sent.
    const MessageRecord readBack = readEnvelope(envelope);
    const std::optional<std::int64_t> messageTime =
        readBack ? messageTimeValue(*readBack) : std::nullopt;
    const std::optional<EnvelopeFingerprint> fingerprint =
        fingerprintEnvelope(std::string_view(envelope));
    if (!messageTime || !fingerprint) {
        return std::nullopt;
    }
    std::string reason;
    std::optional<ReceiptBoard> board = ReceiptBoard::open(channel, reason);
    if (!board) {
        logChannelLine(logWarning, channel, "[%s] ",
                       "Receipts unavailable, the send has the transport's answer alone: " +
                           reason);
        return std::nullopt;
    }
    const std::uint32_t ticket = board->await(*fingerprint);
    return AwaitedEnvelope(std::move(*board), ticket, *messageTime);
}

void AwaitedEnvelope::withdraw() noexcept {
    board_.withdraw(ticket_);
}

int AwaitedEnvelope::claimEnded(const char *channel) const noexcept {
    logChannelLine(logWarning, channel, "[%s] ", claimEndedLine);
    return PELLANDRA_RESULT_NOT_RECEIVED;
}

int AwaitedEnvelope::afterFailedSend(int failed) noexcept {
    const Settlement settlement = board_.giveUp(ticket_);
    if (settlement.kind == Settlement::Kind::Judged) {
        return resultOfVerdict(settlement.verdict);
    }
    return failed;
}

bool AwaitedEnvelope::receiptsAnnounced() noexcept {
    const std::optional<AnnouncedClaim> claim = board_.announcedClaim();
    if (claim && platform::processStillRuns(claim->process)) {
        claim_ = *claim;
        return true;
    }
    return false;
}

AwaitedEnvelope::Expectation AwaitedEnvelope::lookAtReceiver() noexcept {
    if (receiptsAnnounced()) {
        return Expectation::Receipt;
    }
    return board_.settlement(ticket_).kind == Settlement::Kind::ClaimEnded ? Expectation::ClaimEnded
                                                                           : Expectation::Unknown;
}

int AwaitedEnvelope::awaitVerdict(const char *channel, int delivered) {
    // A receiver of this build announces its claim before it binds, so the
    // one whose endpoint took the bytes is announced by now; with none alive,
    // a receiver of another build took them.
    if (!claim_ && !receiptsAnnounced()) {
        return resultOf(channel, board_.withdraw(ticket_), delivered);
    }
    const std::uint32_t started = platform::tickCount();
    while (true) {
        const Settlement settlement = board_.settlement(ticket_);
        if (settlement.kind != Settlement::Kind::Waiting) {
            return resultOf(channel, settlement, delivered);
        }
        board_.waitForChange(ticket_, livenessCheckInterval);
        if (board_.settlement(ticket_).kind != Settlement::Kind::Waiting) {
            continue;
        }
        const std::optional<AnnouncedClaim> now = board_.announcedClaim();
        if (!now || now->serial != claim_->serial) {
            return giveUp(channel, claimEndedLine, delivered);
        }
        if (!platform::processStillRuns(claim_->process)) {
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

int AwaitedEnvelope::giveUp(const char *channel, const char *line, int delivered) noexcept {
    const Settlement last = board_.giveUp(ticket_);
    if (last.kind == Settlement::Kind::GivenUp) {
        logChannelLine(logWarning, channel, "[%s] ", line);
    }
    return resultOf(channel, last, delivered);
}

} // namespace pellandra
