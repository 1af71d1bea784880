#include "PellandraIPC/Transport.h"

#include "Tool/Log.h"
#include "platform/platform.h"

#include <nng/compat/nanomsg/nn.h>
#include <nng/nng.h>

#include <atomic>
#include <cstdint>

namespace pellandra {
namespace {

// The process that first made a socket the transport; 0 before that.
std::atomic<std::int32_t> transportProcess{0};

// A receiver that ends releases the channel's exist lock before it closes its
// socket, so a new receiver may find the endpoint still in use for a moment.
constexpr int bindAttempts = 20;
constexpr std::uint32_t bindRetryPause = 50;

nng_socket nngSocketOf(const Socket &socket) {
    nng_socket handle{};
    handle.id = static_cast<std::uint32_t>(socket.get());
    return handle;
}

// Runs on a transport thread before a new pipe joins the socket.
void dropForeignPeer(nng_pipe pipe, nng_pipe_ev, void *) {
    if (!platform::pipePeerIsCurrentUser(nng_pipe_id(pipe))) {
        nng_pipe_close(pipe);
        logWarning("IPC connection refused: ", "its peer runs as another user");
    }
}

int startListener(const Socket &socket, const char *address) {
    nng_listener listener{};
    int status = nng_listener_create(&listener, nngSocketOf(socket), address);
    if (status != 0) {
        return status;
    }
    if (!platform::restrictListenerToCurrentUser(nng_listener_id(listener))) {
        nng_listener_close(listener);
        return NNG_EPERM;
    }
    status = nng_listener_start(listener, 0);
    if (status != 0) {
        nng_listener_close(listener);
    }
    return status;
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

Socket::Socket(int protocol) {
    if (claimTransportForProcess()) {
        descriptor_ = nn_socket(AF_SP, protocol);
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

bool transportUsableHere() {
    const std::int32_t owner = transportProcess.load(std::memory_order_acquire);
    return owner == 0 || owner == platform::processId();
}

bool bindForCurrentUser(Socket &socket, const char *address) {
    if (nng_pipe_notify(nngSocketOf(socket), NNG_PIPE_EV_ADD_PRE, dropForeignPeer, nullptr) != 0) {
        return false;
    }
    for (int attempt = 1;; ++attempt) {
        const int status = startListener(socket, address);
        if (status == 0) {
            return true;
        }
        if (status != NNG_EADDRINUSE || attempt == bindAttempts) {
            return false;
        }
        platform::sleepMilliseconds(bindRetryPause);
    }
}

bool waitUntilWritable(const Socket &socket, int milliseconds) {
    nn_pollfd poll{};
    poll.fd = socket.get();
    poll.events = NN_POLLOUT;
    return nn_poll(&poll, 1, milliseconds) > 0 && (poll.revents & NN_POLLOUT) != 0;
}

} // namespace pellandra
