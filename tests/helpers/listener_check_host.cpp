// A host program for the tests of who listens at a channel's endpoint, as one
// process of its own (a test runs it as another account through run_as):
//
//   listener_check_host listen ADDRESS
//       A raw nng PULL listener, as any process that binds the endpoint
//       without the library would: its socket file lets every user connect.
//       Says "listening", then counts the connections it admits and the
//       messages it receives. On SIGUSR1 it waits until every connection it
//       admitted closed again, so that whatever its peers wrote has arrived,
//       and says "connections C messages M" (or "connections C still open O"
//       when one stays open for 30 seconds).
//   listener_check_host send CHANNEL
//       Sends one stamped sleep instruction to the channel and says
//       "result R last L" (the send's result and its last result).
#include "PellandraIPC.h"
#include "support/StampedRecord.h"

#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

struct Connections {
    std::mutex mutex;
    std::condition_variable changed;
    int admitted = 0;
    int closed = 0;
};

Connections connections;

void countPipe(nng_pipe, nng_pipe_ev event, void *) {
    {
        const std::lock_guard guard(connections.mutex);
        (event == NNG_PIPE_EV_ADD_POST ? connections.admitted : connections.closed) += 1;
    }
    connections.changed.notify_all();
}

int listen(const char *address) {
    // SIGUSR1 is only ever awaited: it must not end the process when it comes early.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    nng_socket socket{};
    nng_listener listener{};
    if (nng_pull0_open(&socket) != 0 ||
        nng_pipe_notify(socket, NNG_PIPE_EV_ADD_POST, countPipe, nullptr) != 0 ||
        nng_pipe_notify(socket, NNG_PIPE_EV_REM_POST, countPipe, nullptr) != 0 ||
        nng_listener_create(&listener, socket, address) != 0 ||
        nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, 0666) != 0 ||
        nng_listener_start(listener, 0) != 0) {
        std::printf("cannot listen\n");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);

    // Messages are taken as they come: a pull pipe reads on, and so sees its
    // peer close, only once its message was taken.
    std::atomic<int> messages{0};
    std::thread receiving([&] {
        nng_msg *message = nullptr;
        while (nng_recvmsg(socket, &message, 0) == 0) {
            nng_msg_free(message);
            ++messages;
        }
    });
    int signal = 0;
    sigwait(&signals, &signal);
    int open = 0;
    {
        // A connection closes only once its peer's bytes before the close
        // were read: counted after that, nothing is still on its way.
        std::unique_lock lock(connections.mutex);
        connections.changed.wait_for(lock, std::chrono::seconds(30),
                                     [] { return connections.closed >= connections.admitted; });
        open = connections.admitted - connections.closed;
    }
    nng_close(socket);
    receiving.join();
    const std::lock_guard guard(connections.mutex);
    if (open > 0) {
        std::printf("connections %d still open %d\n", connections.admitted, open);
    } else {
        std::printf("connections %d messages %d\n", connections.admitted, messages.load());
    }
    std::fflush(stdout);
    return 0;
}

int send(const char *channel) {
    pellandra::test::StampedRecord stamped;
    stamped.to = channel;
    stamped.instruction = PELLANDRA_INSTRUCTION_SLEEP;
    stamped.message = "who listens";
    if (!stamped.stamp()) {
        std::printf("no hash\n");
        return 3;
    }
    const int result = PellandraMessage_SendMessage(&stamped.record);
    std::printf("result %d last %d\n", result, PellandraMessage_GetLastResult());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string command = argc == 3 ? argv[1] : "";
    if (command == "listen") {
        return listen(argv[2]);
    }
    if (command == "send") {
        return send(argv[2]);
    }
    std::fprintf(stderr, "usage: listener_check_host listen ADDRESS | send CHANNEL\n");
    return 2;
}
