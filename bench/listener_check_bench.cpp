// The cost of checking who listens before a send: the judgement of one pipe's
// peer (what runs on the transport's thread before each new pipe of a push
// socket joins it), and a new push connection until it can take a message,
// with that check, beside a bare nanomsg push socket without it.
#include "PellandraIPC/Transport.h"

#include <benchmark/benchmark.h>
#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A pull listener of this process at an endpoint of its own, which takes
// every message sent to it.
class OwnListener {
  public:
    OwnListener() {
        address_ = "ipc:///tmp/pellandra-listener-bench-" + std::to_string(getpid()) + ".ipc";
        if (nng_pull0_open(&socket_) != 0 || nng_listen(socket_, address_.c_str(), nullptr, 0)) {
            std::abort();
        }
    }
    ~OwnListener() { nng_close(socket_); }
    const char *address() const { return address_.c_str(); }
    nng_socket socket() const { return socket_; }

  private:
    nng_socket socket_{};
    std::string address_;
};

void BM_PeerCheckOfOnePipe(benchmark::State &state) {
    OwnListener listener;
    nng_socket push{};
    if (nng_push0_open(&push) != 0 || nng_dial(push, listener.address(), nullptr, 0) != 0) {
        std::abort();
    }
    char text[] = "pipe";
    nng_msg *message = nullptr;
    if (nng_send(push, text, sizeof text, 0) != 0 || nng_recvmsg(listener.socket(), &message, 0)) {
        std::abort();
    }
    const auto pipe = static_cast<std::uint32_t>(nng_pipe_id(nng_msg_get_pipe(message)));
    nng_msg_free(message);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pellandra::pipePeerIsCurrentUser(pipe));
    }
    nng_close(push);
}
BENCHMARK(BM_PeerCheckOfOnePipe);

void BM_NewConnectionUntilWritable(benchmark::State &state) {
    OwnListener listener;
    for (auto _ : state) {
        pellandra::PushConnection connection(listener.address());
        if (connection.waitUntilWritable(10000) != pellandra::PushConnection::Readiness::Writable) {
            state.SkipWithError("the connection did not become writable");
            break;
        }
    }
}
BENCHMARK(BM_NewConnectionUntilWritable)->UseRealTime();

void BM_BareConnectionUntilWritable(benchmark::State &state) {
    OwnListener listener;
    for (auto _ : state) {
        const int socket = nn_socket(AF_SP, NN_PUSH);
        const int endpoint = nn_connect(socket, listener.address());
        nn_pollfd poll{socket, NN_POLLOUT, 0};
        if (endpoint < 0 || nn_poll(&poll, 1, 10000) != 1) {
            state.SkipWithError("the connection did not become writable");
            nn_close(socket);
            break;
        }
        nn_shutdown(socket, endpoint);
        nn_close(socket);
    }
}
BENCHMARK(BM_BareConnectionUntilWritable)->UseRealTime();

} // namespace
