// The transport as the sender and the receiver use it: nanomsg sockets on the
// local endpoint of a channel.
#pragma once

#include <cstddef>
#include <memory>

namespace pellandra {

// A socket of the transport. Move-only; closed when the owner goes, unless it
// was left to the system.
class Socket {
  public:
    // A socket of the protocol (NN_PUSH, NN_PULL); check valid(). Not valid
    // in a process where the transport is not usable.
    explicit Socket(int protocol);
    ~Socket();
    Socket(Socket &&other) noexcept;
    Socket &operator=(Socket &&other) noexcept;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool valid() const noexcept { return descriptor_ >= 0; }
    int get() const noexcept { return descriptor_; }

    // Closes the socket now.
    void close() noexcept;

    // Forgets the socket without closing it: for a process that is ending, or
    // a forked child, where the transport must not be called.
    void leaveToSystem() noexcept { descriptor_ = -1; }

  private:
    int descriptor_ = -1;
};

// A message buffer of the transport.
struct TransportMessageDeleter {
    void operator()(void *buffer) const noexcept;
};
using TransportMessage = std::unique_ptr<void, TransportMessageDeleter>;

// Whether this process may call the transport: false in a child forked
// without exec from a process that used it, where every call would abort the
// child. The first socket of a process makes it the transport's user.
bool transportUsableHere();

// Binds the endpoint for the socket so that only the current user's processes
// can connect: the endpoint is made for the user alone, and a connection whose
// peer runs as another user is dropped before it reaches the socket. An
// endpoint still held by a previous receiver that is closing is tried again for
// a short while.
bool bindForCurrentUser(Socket &socket, const char *address);

// Waits up to `milliseconds` until the socket can send: its connection is made.
bool waitUntilWritable(const Socket &socket, int milliseconds);

} // namespace pellandra
