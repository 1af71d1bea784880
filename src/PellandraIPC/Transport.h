// The transport as the sender and the receiver use it: nanomsg sockets on the
// local endpoint of a channel.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellandra {

// The two ends of the pipeline: a sender pushes, a receiver pulls.
enum class SocketRole { Push, Pull };

// A socket of the transport. Move-only; closed when the owner goes, unless it
// was left to the system.
class Socket {
  public:
    // A socket of the role; check valid(). Not valid in a process where the
    // transport is not usable.
    explicit Socket(SocketRole role);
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

// One attempt to send a message.
struct SendAttempt {
    int sent = -1;      // the length the transport took, or -1 when it refused
    const char *reason; // the transport's words for a refusal
    // Refused because the listener at the endpoint is not ours (`reason`
    // says why): no attempt of the connection will send anything.
    bool listenerRefused = false;
};

// Told on a transport thread when a pipe of a watched push socket closed:
// its peer went, or the connection broke. `socketId` is the socket's id.
// Must not call the transport: a socket is closed through closeLater.
struct PipeLossWatch {
    void (*lost)(void *context, int socketId) = nullptr;
    void *context = nullptr;
};

// A push socket connected to an endpoint: for the messages of one send, or
// kept from one send to the next. Shut down and closed when it goes.
// Move-only.
//
// Every pipe of the socket, the first and each one redialed later, is
// checked before it joins the socket: one whose listener runs as another
// user, or in another login session of the user, is closed there, before any
// message can go out on it, and the connection tells it (listenerRefusal).
class PushConnection {
  public:
    enum class Failure { None, NoSocket, NotConnected };

    // How a wait for the connection to take a message ended.
    enum class Readiness { Writable, ListenerRefused, TimedOut };

    // Connects to the address; check failure(). The connection is made
    // asynchronously. A watch, which must outlive the socket, is told of
    // every pipe of the socket that closes.
    explicit PushConnection(const char *address, const PipeLossWatch *watch = nullptr);
    ~PushConnection();
    PushConnection(PushConnection &&other) noexcept;
    PushConnection &operator=(PushConnection &&other) noexcept;
    PushConnection(const PushConnection &) = delete;
    PushConnection &operator=(const PushConnection &) = delete;

    Failure failure() const noexcept { return failure_; }
    int socketId() const noexcept { return socket_.get(); }

    // A message buffer of the transport holding a copy of the bytes, or
    // nothing when no memory is left for it.
    static TransportMessage copyToMessage(std::string_view bytes);

    // Waits up to `milliseconds` until a pipe can take a message at once;
    // returns as soon as a listener of another user was refused.
    Readiness waitUntilWritable(int milliseconds);

    // Why a pipe of the socket was closed before it joined: its listener
    // runs as another user, or in another login session of the user. Null
    // while no pipe was refused.
    const char *listenerRefusal() const;

    // Sends the message of `length` bytes once, without waiting: refused when
    // no pipe can take it at once, or when a listener was refused.
    SendAttempt trySend(const TransportMessage &message, std::size_t length);

    // Gives the socket up to the caller, for closeLater: from a transport
    // thread, which must not close it itself.
    Socket takeSocket() &&noexcept;

  private:
    Socket socket_;
    int endpoint_ = -1;
    Failure failure_ = Failure::None;
};

// The mark of the endpoint file that a sender would connect to at the
// address now, or nothing when none stands there.
std::optional<platform::LocalEndpointMark> endpointMarkOf(const char *address);

// What one receive came to.
struct Received {
    bool failed = false;    // the transport gave nothing: the buffer stays empty
    bool timedOut = false;  // nothing arrived in time (failed is set as well)
    std::size_t length = 0; // the whole message's length, which may exceed the buffer
};

// Blocks until a message arrives, at most `milliseconds`, and copies what
// fits of it into the buffer. One call: the receiver wakes straight into its
// message, without a wait of its own before the receive.
// A negative time-out waits for as long as nothing arrives.
Received receiveWithin(const Socket &socket, char *buffer, std::size_t size, int milliseconds);

// Takes a message that waits, without waiting: timedOut when none does.
Received receiveNow(const Socket &socket, char *buffer, std::size_t size);

// The transport's descriptor that polls readable while a receive on the
// socket would not block, for platform::waitUntilReceivable; nothing when the
// transport gives none. The socket owns it.
std::optional<int> receiveDescriptorOf(const Socket &socket);

// Whether this process may call the transport: false in a child forked
// without exec from a process that used it, where every call would abort the
// child. The first socket of a process makes it the transport's user.
bool transportUsableHere();

// The endpoint a socket listens on, as it was bound: what tells whether peers
// still reach it.
struct BoundEndpoint {
    std::uint32_t listener = 0;
    std::string path; // the address without its "ipc://"
    platform::LocalEndpointMark mark;
};

// How an attempt to bind an endpoint ended.
enum class BindOutcome {
    Bound,
    // An endpoint of the user's own holds the address: a receiver of the
    // channel that is closing, or whose process is ending, gives it up soon.
    HeldByClosingEndpoint,
    Refused,
};

// Restricts a listener of a local endpoint, before it starts, to the current
// user, whatever the process's file mode mask or defaults: only the user's own
// processes may connect. `listenerId` is the transport's id of the listener.
// False when the system or the transport refused the setting.
bool restrictListenerToCurrentUser(std::uint32_t listenerId);

// Whether the process at the other end of a transport pipe on a local
// endpoint runs as the current user. False also when it cannot be told.
bool pipePeerIsCurrentUser(std::uint32_t pipeId);

// The path of a local endpoint's address: the address without its "ipc://".
std::string_view pathOf(std::string_view address);

// Binds the endpoint for the socket so that only the current user's processes
// can connect: the endpoint is made for the user alone, and a connection whose
// peer runs as another user is dropped before it reaches the socket.
BindOutcome bindForCurrentUser(Socket &socket, const char *address, BoundEndpoint &bound);

// Whether what stands at the address is not the user's own and stays there:
// another account's endpoint, a file planted there, a live endpoint of the
// user's other login session where a system keeps the locks per session. A
// bind then cannot succeed, and trying it would only knock at that listener.
bool heldByAnotherOwner(const char *address);

// Closes the listener of the bound endpoint; the socket's other endpoints
// stay.
void unbind(const BoundEndpoint &bound) noexcept;

// Whether peers still reach the bound endpoint: false once its socket file
// was removed or replaced.
bool stillReachable(const BoundEndpoint &bound);

// Binds the socket's endpoint anew after its file was removed: the old
// listener is closed, a new one made at the same address.
BindOutcome bindAgain(Socket &socket, BoundEndpoint &bound);

// Closes the socket soon on the transport's closing thread: for a thread that
// ends, which must not wait for the transport's own threads. The thread is
// started by prepareToCloseLater, before it is needed. A socket that cannot
// be handed over is left to the system.
void closeLater(Socket socket) noexcept;

// Starts the closing thread of closeLater once per process. False when it
// cannot be started; closeLater then leaves sockets to the system.
bool prepareToCloseLater();

} // namespace pellandra
