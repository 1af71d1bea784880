#include "PellandraIPC/Transport.h"

#include "Tool/Log.h"
#include "platform/platform.h"

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>
#include <nng/nng.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace pellandra {

bool restrictListenerToCurrentUser(std::uint32_t listenerId) {
    const std::optional<platform::CurrentUserEndpointAccess> access =
        platform::currentUserEndpointAccess();
    if (!access) {
        return false;
    }
    nng_listener listener{};
    listener.id = listenerId;
    if (const auto *mode = std::get_if<platform::EndpointFileMode>(&*access)) {
        return nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, mode->permissions) == 0;
    }
    void *descriptor = std::get<platform::EndpointSecurityDescriptor>(*access).descriptor;
    return nng_listener_set_ptr(listener, NNG_OPT_IPC_SECURITY_DESCRIPTOR, descriptor) == 0;
}

namespace {

// What the transport tells of the process at the other end of the pipe.
platform::LocalPeer peerOfPipe(std::uint32_t pipeId) {
    nng_pipe pipe{};
    pipe.id = pipeId;
    // Each system's transport tells some of these and refuses the others.
    platform::LocalPeer peer;
    std::uint64_t value = 0;
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &value) == 0) {
        peer.userId = value;
    }
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &value) == 0) {
        peer.processId = value;
    }
    return peer;
}

} // namespace

bool pipePeerIsCurrentUser(std::uint32_t pipeId) {
    return platform::localPeerIsCurrentUser(peerOfPipe(pipeId));
}

namespace {

// The process that first made a socket the transport; 0 before that.
std::atomic<std::int32_t> transportProcess{0};

constexpr std::string_view localScheme = "ipc://";

nng_socket nngSocketOf(const Socket &socket) {
    nng_socket handle{};
    handle.id = static_cast<std::uint32_t>(socket.get());
    return handle;
}

// Runs on a transport thread before a new pipe joins the socket.
void dropForeignPeer(nng_pipe pipe, nng_pipe_ev, void *) {
    if (!pipePeerIsCurrentUser(nng_pipe_id(pipe))) {
        nng_pipe_close(pipe);
        logWarning("IPC connection refused: ", "its peer runs as another user");
    }
}

int startListener(const Socket &socket, const char *address, nng_listener &listener) {
    int status = nng_listener_create(&listener, nngSocketOf(socket), address);
    if (status != 0) {
        return status;
    }
    if (!restrictListenerToCurrentUser(nng_listener_id(listener))) {
        nng_listener_close(listener);
        return NNG_EPERM;
    }
    status = nng_listener_start(listener, 0);
    if (status != 0) {
        nng_listener_close(listener);
    }
    return status;
}

BindOutcome startEndpoint(const Socket &socket, const char *address, BoundEndpoint &bound) {
    if (platform::localEndpointPresent(bound.path)) {
        return platform::localEndpointHeldByCurrentUser(bound.path)
                   ? BindOutcome::HeldByClosingEndpoint
                   : BindOutcome::Refused;
    }
    nng_listener listener{};
    const int status = startListener(socket, address, listener);
    if (status == NNG_EADDRINUSE && platform::localEndpointHeldByCurrentUser(bound.path)) {
        return BindOutcome::HeldByClosingEndpoint;
    }
    if (status != 0) {
        return BindOutcome::Refused;
    }
    // Marked at once: while the listener lives, no other binder removes its
    // file, so what stands at the path now is this endpoint.
    const std::optional<platform::LocalEndpointMark> mark = platform::markLocalEndpoint(bound.path);
    if (!mark) {
        nng_listener_close(listener);
        return BindOutcome::Refused;
    }
    bound.listener = nng_listener_id(listener);
    bound.mark = *mark;
    return BindOutcome::Bound;
}

// The sockets that ending threads left to be closed, and the thread that
// closes them. Made once and never destroyed: the thread may still wait on
// them while the process ends.
struct Closer {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<int> sockets;
};

Closer *closer() {
    static Closer *const instance = new Closer;
    return instance;
}

void closeSocketsForEver(Closer *shared) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (true) {
        shared->wake.wait(lock, [&] { return !shared->sockets.empty(); });
        std::vector<int> due;
        due.swap(shared->sockets);
        lock.unlock();
        for (const int descriptor : due) {
            nn_close(descriptor);
        }
        lock.lock();
    }
}

} // namespace

// Marks the process as the transport's user; false in a forked child of one.
bool claimTransportForProcess() {
    const std::int32_t current = platform::processId();
    std::int32_t owner = 0;
    if (transportProcess.compare_exchange_strong(owner, current, std::memory_order_acq_rel)) {
        return true;
    }
    return owner == current;
}

Socket::Socket(SocketRole role) {
    if (claimTransportForProcess()) {
        descriptor_ = nn_socket(AF_SP, role == SocketRole::Push ? NN_PUSH : NN_PULL);
    }
}

Socket::~Socket() {
    close();
}

Socket::Socket(Socket &&other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
}

Socket &Socket::operator=(Socket &&other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

void Socket::close() noexcept {
    if (descriptor_ >= 0) {
        nn_close(descriptor_);
        descriptor_ = -1;
    }
}

void TransportMessageDeleter::operator()(void *buffer) const noexcept {
    nn_freemsg(buffer);
}

namespace {

// What the transport's threads saw of the listeners that the push sockets of
// the process reach: the pipe that joined a socket, and whether a listener
// was refused. Made once and never destroyed, like the closer: a transport
// thread may still tell it of a socket while the process ends.
class ListenerChecks {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts to follow the socket, before it connects. False without memory.
    bool follow(int socket) noexcept {
        try {
            const std::lock_guard guard(mutex_);
            entries_.push_back(Entry{socket});
            return true;
        } catch (...) {
            return false;
        }
    }

    void forget(int socket) noexcept {
        const std::lock_guard guard(mutex_);
        std::erase_if(entries_, [&](const Entry &entry) { return entry.socket == socket; });
    }

    void admitted(int socket, std::uint32_t pipe) noexcept { update(socket, pipe, nullptr); }
    // `why` is a static text, kept for the sender's line.
    void refused(int socket, const char *why) noexcept { update(socket, 0, why); }

    void removed(int socket, std::uint32_t pipe) noexcept {
        const std::lock_guard guard(mutex_);
        if (Entry *entry = find(socket); entry != nullptr && entry->pipe == pipe) {
            entry->pipe = 0;
        }
    }

    bool isRefused(int socket) { return refusal(socket) != nullptr; }

    // Why a listener of the socket was refused; null while none was.
    const char *refusal(int socket) {
        const std::lock_guard guard(mutex_);
        const Entry *entry = find(socket);
        return entry != nullptr ? entry->refusal : nullptr;
    }

    // Waits until a pipe stands on the socket or a listener was refused, at
    // most until the deadline. False when neither came.
    bool waitForPipe(int socket, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] {
            const Entry *entry = find(socket);
            return entry == nullptr || entry->refusal != nullptr || entry->pipe != 0;
        });
    }

  private:
    struct Entry {
        int socket;
        std::uint32_t pipe = 0;        // the admitted pipe, 0 while there is none
        const char *refusal = nullptr; // why a listener was refused, once one was
    };

    Entry *find(int socket) {
        for (Entry &entry : entries_) {
            if (entry.socket == socket) {
                return &entry;
            }
        }
        return nullptr;
    }

    void update(int socket, std::uint32_t pipe, const char *refusal) noexcept {
        {
            const std::lock_guard guard(mutex_);
            Entry *entry = find(socket);
            if (entry == nullptr) {
                return;
            }
            if (refusal != nullptr) {
                entry->refusal = refusal;
            } else {
                entry->pipe = pipe;
            }
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

ListenerChecks &listenerChecks() {
    static ListenerChecks *const checks = new ListenerChecks;
    return *checks;
}

int socketOfPipe(nng_pipe pipe) {
    return static_cast<int>(nng_pipe_socket(pipe).id);
}

// Runs on a transport thread before a new pipe joins a push socket: a
// listener of another user would get the envelope, and one of another login
// of the user is not the receiver that the sender's locks told of, so its
// pipe is closed while no message can have gone out on it yet.
void admitOnlyOwnListener(nng_pipe pipe, nng_pipe_ev, void *) {
    const int socket = socketOfPipe(pipe);
    const platform::LocalPeer listener = peerOfPipe(nng_pipe_id(pipe));
    const char *refusal = !platform::localPeerIsCurrentUser(listener)
                              ? "its listener runs as another user"
                          : !platform::localPeerInCurrentSession(listener)
                              ? "its listener runs in another login session"
                              : nullptr;
    if (refusal == nullptr) {
        listenerChecks().admitted(socket, nng_pipe_id(pipe));
        return;
    }
    nng_pipe_close(pipe);
    listenerChecks().refused(socket, refusal);
}

// Runs on a transport thread after a pipe of a push socket closed; a watch,
// when the socket has one, is told.
void tellPipeRemoved(nng_pipe pipe, nng_pipe_ev, void *argument) {
    const int socket = socketOfPipe(pipe);
    listenerChecks().removed(socket, nng_pipe_id(pipe));
    if (const auto *watch = static_cast<const PipeLossWatch *>(argument)) {
        watch->lost(watch->context, socket);
    }
}

} // namespace

std::string_view pathOf(std::string_view address) {
    return address.substr(address.rfind(localScheme, 0) == 0 ? localScheme.size() : 0);
}

PushConnection::PushConnection(const char *address, const PipeLossWatch *watch)
    : socket_(SocketRole::Push) {
    if (!socket_.valid()) {
        failure_ = Failure::NoSocket;
        return;
    }
    const nng_socket socket = nngSocketOf(socket_);
    if (!listenerChecks().follow(socket_.get())) {
        failure_ = Failure::NoSocket;
        return;
    }
    if (nng_pipe_notify(socket, NNG_PIPE_EV_ADD_PRE, admitOnlyOwnListener, nullptr) != 0 ||
        nng_pipe_notify(socket, NNG_PIPE_EV_REM_POST, tellPipeRemoved,
                        const_cast<PipeLossWatch *>(watch)) != 0) {
        failure_ = Failure::NoSocket;
        return;
    }
    endpoint_ = nn_connect(socket_.get(), address);
    if (endpoint_ < 0) {
        failure_ = Failure::NotConnected;
    }
}

PushConnection::~PushConnection() {
    if (endpoint_ >= 0 && socket_.valid()) {
        nn_shutdown(socket_.get(), endpoint_);
    }
    if (socket_.valid()) {
        listenerChecks().forget(socket_.get());
    }
}

PushConnection::PushConnection(PushConnection &&other) noexcept
    : socket_(std::move(other.socket_)), endpoint_(other.endpoint_), failure_(other.failure_) {
    other.endpoint_ = -1;
}

PushConnection &PushConnection::operator=(PushConnection &&other) noexcept {
    if (this != &other) {
        if (endpoint_ >= 0 && socket_.valid()) {
            nn_shutdown(socket_.get(), endpoint_);
        }
        if (socket_.valid()) {
            listenerChecks().forget(socket_.get());
        }
        socket_ = std::move(other.socket_);
        endpoint_ = other.endpoint_;
        failure_ = other.failure_;
        other.endpoint_ = -1;
    }
    return *this;
}

Socket PushConnection::takeSocket() &&noexcept {
    endpoint_ = -1;
    if (socket_.valid()) {
        listenerChecks().forget(socket_.get());
    }
    return std::move(socket_);
}

std::optional<platform::LocalEndpointMark> endpointMarkOf(const char *address) {
    return platform::markLocalEndpoint(pathOf(address));
}

TransportMessage PushConnection::copyToMessage(std::string_view bytes) {
    TransportMessage message(nn_allocmsg(bytes.size(), 0));
    if (message) {
        std::memcpy(message.get(), bytes.data(), bytes.size());
    }
    return message;
}

namespace {

constexpr long long writableSliceMilliseconds = 20;

bool writableWithin(const Socket &socket, int milliseconds) {
    nn_pollfd poll{};
    poll.fd = socket.get();
    poll.events = NN_POLLOUT;
    return nn_poll(&poll, 1, milliseconds) > 0 && (poll.revents & NN_POLLOUT) != 0;
}

} // namespace

PushConnection::Readiness PushConnection::waitUntilWritable(int milliseconds) {
    using Clock = ListenerChecks::Clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    ListenerChecks &checks = listenerChecks();
    while (true) {
        // Until a pipe is admitted, a refusal wakes the wait at once.
        const bool piped = checks.waitForPipe(socket_.get(), deadline);
        if (checks.isRefused(socket_.get())) {
            return Readiness::ListenerRefused;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!piped || left.count() <= 0) {
            return writableWithin(socket_, 0) ? Readiness::Writable : Readiness::TimedOut;
        }
        // The transport's poll is not woken by a refusal: it waits in short
        // slices, in case the pipe it waits for closes and the one redialed
        // is refused. An admitted pipe is writable at once.
        if (writableWithin(socket_, static_cast<int>(std::min<long long>(
                                        left.count(), writableSliceMilliseconds)))) {
            return checks.isRefused(socket_.get()) ? Readiness::ListenerRefused
                                                   : Readiness::Writable;
        }
    }
}

const char *PushConnection::listenerRefusal() const {
    return socket_.valid() ? listenerChecks().refusal(socket_.get()) : nullptr;
}

SendAttempt PushConnection::trySend(const TransportMessage &message, std::size_t length) {
    if (const char *refusal = listenerRefusal()) {
        return SendAttempt{-1, refusal, true};
    }
    const int sent = nn_send(socket_.get(), message.get(), length, NN_DONTWAIT);
    return SendAttempt{sent, sent >= 0 ? "" : nn_strerror(nn_errno())};
}

Received receiveWithin(const Socket &socket, char *buffer, std::size_t size, int milliseconds) {
    // The time-out is the socket's own, set here so that it always is the
    // caller's; the peer sees nothing of it.
    milliseconds = milliseconds < 0 ? -1 : milliseconds;
    if (nn_setsockopt(socket.get(), NN_SOL_SOCKET, NN_RCVTIMEO, &milliseconds,
                      sizeof milliseconds) != 0) {
        return Received{true, false, 0};
    }
    const int length = nn_recv(socket.get(), buffer, size, 0);
    if (length < 0) {
        return Received{true, nn_errno() == ETIMEDOUT, 0};
    }
    return Received{false, false, static_cast<std::size_t>(length)};
}

Received receiveNow(const Socket &socket, char *buffer, std::size_t size) {
    const int length = nn_recv(socket.get(), buffer, size, NN_DONTWAIT);
    if (length < 0) {
        return Received{true, nn_errno() == EAGAIN, 0};
    }
    return Received{false, false, static_cast<std::size_t>(length)};
}

std::optional<int> receiveDescriptorOf(const Socket &socket) {
    int descriptor = -1;
    std::size_t size = sizeof descriptor;
    if (nn_getsockopt(socket.get(), NN_SOL_SOCKET, NN_RCVFD, &descriptor, &size) != 0) {
        return std::nullopt;
    }
    return descriptor;
}

bool transportUsableHere() {
    const std::int32_t owner = transportProcess.load(std::memory_order_acquire);
    return owner == 0 || owner == platform::processId();
}

BindOutcome bindForCurrentUser(Socket &socket, const char *address, BoundEndpoint &bound) {
    if (nng_pipe_notify(nngSocketOf(socket), NNG_PIPE_EV_ADD_PRE, dropForeignPeer, nullptr) != 0) {
        return BindOutcome::Refused;
    }
    bound.path = std::string(pathOf(address));
    return startEndpoint(socket, address, bound);
}

bool heldByAnotherOwner(const char *address) {
    return !platform::localEndpointHeldByCurrentUser(pathOf(address));
}

bool stillReachable(const BoundEndpoint &bound) {
    return platform::localEndpointStillThere(bound.path, bound.mark);
}

void unbind(const BoundEndpoint &bound) noexcept {
    nng_listener listener{};
    listener.id = bound.listener;
    nng_listener_close(listener);
}

BindOutcome bindAgain(Socket &socket, BoundEndpoint &bound) {
    unbind(bound);
    const std::string address = std::string(localScheme) + bound.path;
    return startEndpoint(socket, address.c_str(), bound);
}

bool prepareToCloseLater() {
    static const bool started = [] {
        try {
            std::thread(closeSocketsForEver, closer()).detach();
            return true;
        } catch (...) {
            return false;
        }
    }();
    return started;
}

void closeLater(Socket socket) noexcept {
    if (!socket.valid()) {
        return;
    }
    if (prepareToCloseLater()) {
        Closer *shared = closer();
        try {
            const std::lock_guard<std::mutex> guard(shared->mutex);
            shared->sockets.push_back(socket.get());
        } catch (...) {
            socket.leaveToSystem();
            return;
        }
        socket.leaveToSystem();
        shared->wake.notify_one();
        return;
    }
    socket.leaveToSystem();
}

} // namespace pellandra
