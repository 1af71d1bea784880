// A thread's claim on a channel: the exist lock and the bound socket, made
// together once the bind has succeeded and never split, and the receipt board
// on which it answers senders.
//
// The claim outlives the receiver call that made it, so that an envelope that
// arrived after the instruction that ended the call is received by the next
// call on the same thread, instead of being dropped with a closed socket. It
// ends with its thread, when the thread ends while its process lives on: a
// sender that waits for a receipt learns that its envelope will not be taken,
// the socket goes to the transport's closing thread, as an ending thread must not
// wait for the transport, and the exist lock is released, so that a sender
// finds no receiver at once and a receiver that waits takes the channel. A
// thread that ends with its process leaves both to the system, and the lock
// is free once the process is gone.
#pragma once

#include "PellandraIPC/Receipts.h"
#include "PellandraIPC/Transport.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellandra {

// One endpoint that a claim serves, or would serve once it can be bound.
struct ClaimEndpoint {
    std::string address; // with its "ipc://"; empty when there is none to serve
    std::optional<BoundEndpoint> bound;
    bool reportedUnbound = false;

    bool wanted() const noexcept { return !address.empty(); }
};

// The claim's endpoints: the channel's shared one, which every peer knows,
// and the user's private one, which senders of this build reach.
struct ClaimEndpoints {
    ClaimEndpoint shared;
    ClaimEndpoint privately;
};

class ReceiverClaim {
  public:
    // With a receipt board, on which the claim was announced before the
    // bind: the claim ends the announcement as it ends.
    ReceiverClaim(std::string channel, Socket socket, ClaimEndpoints endpoints,
                  LockHandle existLock, WideText readyLockName,
                  std::optional<ReceiptBoard> receipts);
    ~ReceiverClaim();
    ReceiverClaim(const ReceiverClaim &) = delete;
    ReceiverClaim &operator=(const ReceiverClaim &) = delete;

    const std::string &channel() const noexcept { return channel_; }
    const Socket &socket() const noexcept { return socket_; }

    // Receives the next message into the buffer, zero-filled first, and keeps
    // the endpoint reachable meanwhile: a socket file removed under a waiting
    // receiver would leave it alive and unreachable. While nothing happens the
    // wait wakes only for a look every few seconds; where the endpoint's file
    // cannot be watched, it is looked at every second.
    Received receive(char *buffer, std::size_t size);

    // Whether peers still reach the claim's endpoints; one whose socket file
    // was removed or replaced, or that could not be bound yet, is bound anew,
    // with a warning line either way, and the board tells senders which
    // endpoints the claim serves. False when one is unreachable still.
    bool keepEndpointReachable();

    // Takes the ready lock within the time-out; the handle stays open across
    // messages and calls, so that no message pays for opening it again.
    LockAttempt takeReadyLock(std::uint32_t timeoutMilliseconds);

    // Gives the ready lock back, keeping its handle.
    void giveBackReadyLock();

    // Gives the verdict on an envelope taken from the socket to the sender
    // that waits for it; NotAwaited without a receipt board.
    Answer answer(const EnvelopeFingerprint &fingerprint, Verdict verdict) noexcept;

    // Ends what the claim holds while the process lives on, for the exit
    // mode, where the process ends next: the socket is closed on the claim's
    // own thread and the receipts end, while the exist lock stays held.
    void endBeforeExit() noexcept;

  private:
    // Watches the endpoints' files as they stand now, just bound.
    void watchEndpoint();
    // Keeps one endpoint reachable, with its own lines; false when it is not.
    bool keepReachable(ClaimEndpoint &endpoint, bool privately);
    // Tells senders on the board which endpoints the claim serves.
    void announceEndpoints() noexcept;

    std::string channel_;
    Socket socket_;
    ClaimEndpoints endpoints_;
    LockHandle existLock_;
    WideText readyLockName_;
    std::optional<LockHandle> readyLock_;
    std::optional<ReceiptBoard> receipts_;
    std::int32_t process_;
    std::optional<platform::LocalEndpointWatch> watch_;
    bool reportedUnwatched_ = false;
    // The endpoint is looked at before the next wait.
    bool checkDue_ = false;
};

// The calling thread's claim on the channel, or null.
ReceiverClaim *findClaim(std::string_view channel);

// Keeps the claim for the calling thread until the thread ends. Null when
// the claim cannot be kept (no memory, no room for the thread's value): the
// claim then ends at once, and the call cannot go on.
ReceiverClaim *keepClaim(std::unique_ptr<ReceiverClaim> claim);

// The process is ending (the exit mode): claims that end from now on leave
// their sockets and locks to the system, which frees them with the process.
void markProcessEnding() noexcept;

} // namespace pellandra
