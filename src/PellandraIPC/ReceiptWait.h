// A sender's side of a receipt: the envelope put on the channel's receipt
// board before it is sent, and the wait for the verdict after.
#pragma once

#include "PellandraIPC/Receipts.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace pellandra {

class AwaitedEnvelope {
  public:
    // What a process keeps of a channel's board for its sends (see the .cpp).
    struct KeptBoard;

    // Puts the envelope on the channel's board before it is sent. Nothing when
    // the host asked to ignore receipts or the board cannot be had (with a
    // warning line): the send then has the transport's answer alone.
    // `messageTime` is the envelope's time value as a receiver reads it.
    static std::optional<AwaitedEnvelope> expect(const char *channel, const char *envelope,
                                                 std::int64_t messageTime);

    // The envelope was not sent: it is taken off the board.
    void withdraw() noexcept;

    // What the sender can expect from the receiver that it found ready, told
    // before it sends. A receiver of this build announces its claim before
    // it binds; one announced by a process that still runs is the receiver
    // that takes the bytes, unless its process dies meanwhile.
    enum class Expectation {
        Receipt,    // a claim that writes receipts holds the channel
        Unknown,    // none announced, or by a process that is gone: told after the send
        ClaimEnded, // the claim found ready ended already: nothing would take it
    };
    Expectation lookAtReceiver() noexcept;

    // The claim that lookAtReceiver found writing receipts, which the
    // verdict is awaited from; nothing when it found none.
    const std::optional<AnnouncedClaim> &claim() const noexcept { return claim_; }

    // The result of a send whose envelope the transport took whole: the
    // verdict of a receiver that writes receipts, once it came, or
    // PELLANDRA_RESULT_NOT_RECEIVED once the envelope can no longer be acted
    // on; `delivered` against a receiver that writes none.
    int awaitVerdict(const char *channel, int delivered);

    // The result of a send that is not made, as the claim that was found
    // ready ended already.
    int claimEnded(const char *channel) const noexcept;

    // The result of a send that the transport failed: a receiver that took
    // the envelope all the same gives its verdict, any other will never act
    // on it.
    int afterFailedSend(const char *channel, int failed) noexcept;

  private:
    // Whether a claim of a process that still runs announces receipts; it is
    // the claim waited for from then on.
    bool receiptsAnnounced() noexcept;

    // Looks at the board for a verdict that comes within moments, without
    // sleeping.
    void lookForAQuickVerdict() const noexcept;

    // Gives up on the envelope with the line that tells why, unless the
    // verdict or the claim's end came first.
    int giveUp(const char *channel, const char *line, int delivered) noexcept;

    AwaitedEnvelope(std::shared_ptr<KeptBoard> kept, std::uint32_t ticket,
                    std::int64_t messageTime);
    ReceiptBoard &board() const noexcept;
    bool stillRuns(const AnnouncedClaim &claim) const noexcept;

    std::shared_ptr<KeptBoard> kept_;
    std::uint32_t ticket_;
    std::int64_t messageTime_;
    std::optional<AnnouncedClaim> claim_;
};

} // namespace pellandra
