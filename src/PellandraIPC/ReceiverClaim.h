// A thread's claim on a channel: the exist lock and the bound socket, made
// together once the bind has succeeded and never split.
//
// The claim outlives the receiver call that made it, so that an envelope that
// arrived after the instruction that ended the call is received by the next
// call on the same thread, instead of being dropped with a closed socket. It
// ends with its thread: the exist lock is released (a sender then finds no
// receiver at once), then the socket is closed.
#pragma once

#include "PellandraIPC/Transport.h"
#include "Tool/NamedLock.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellandra {

class ReceiverClaim {
  public:
    ReceiverClaim(std::string channel, Socket socket, LockHandle existLock, WideText readyLockName);
    ~ReceiverClaim();
    ReceiverClaim(const ReceiverClaim &) = delete;
    ReceiverClaim &operator=(const ReceiverClaim &) = delete;

    const std::string &channel() const noexcept { return channel_; }
    const Socket &socket() const noexcept { return socket_; }

    // Takes the ready lock within the time-out; the handle stays open across
    // messages and calls, so that no message pays for opening it again.
    LockAttempt takeReadyLock(std::uint32_t timeoutMilliseconds);

    // Gives the ready lock back, keeping its handle.
    void giveBackReadyLock();

  private:
    std::string channel_;
    Socket socket_;
    LockHandle existLock_;
    WideText readyLockName_;
    std::optional<LockHandle> readyLock_;
    std::int32_t process_;
};

// The calling thread's claim on the channel, or null.
ReceiverClaim *findClaim(std::string_view channel);

// Keeps the claim for the calling thread until the thread ends.
ReceiverClaim &keepClaim(std::unique_ptr<ReceiverClaim> claim);

// The process is ending (the exit mode): claims that end from now on leave
// their sockets to the system, as the transport must not be called then.
void markProcessEnding() noexcept;

} // namespace pellandra
