// Cancels, stops and times out accepts of nng's ipc stream listener while
// they wait, and accepts a client after each, for as many rounds as told:
//
//   win32_accept_cancel_host ADDRESS ROUNDS
//     -> "rounds ROUNDS" and 0; or 1 and the step that went wrong on
//        standard error
//
// A round, in the order of its events:
//   1. an accept waits; it is cancelled; a client dials and connects; the
//      accept has ended with NNG_ECANCELED, not with that client;
//   2. the next accept takes the client, and both ends exchange a byte;
//   3. two accepts wait; the second, queued behind the first, is cancelled
//      and ends at once; the first is stopped (nng_aio_stop) and ends too;
//   4. an accept with a time-out of 1 ms ends with NNG_ETIMEDOUT.
// The client dials after the cancel on purpose: an accept that ignored its
// cancel takes that client and ends well, where waiting for it would hang.
#include "helpers/NngStreamSteps.h"

#include <nng/nng.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using pellandra::test::Aio;
using pellandra::test::expectResult;
using pellandra::test::fail;
using pellandra::test::require;

// Sends one byte from one end and receives it at the other.
void passByte(nng_stream *from, nng_stream *to, char value, const std::string &step) {
    char sent = value;
    char received = 0;
    nng_iov sendIov{&sent, 1};
    nng_iov receiveIov{&received, 1};
    Aio send;
    Aio receive;
    nng_aio_set_iov(send.get(), 1, &sendIov);
    nng_aio_set_iov(receive.get(), 1, &receiveIov);
    nng_stream_recv(to, receive.get());
    nng_stream_send(from, send.get());
    expectResult(send, 0, step + ": send");
    expectResult(receive, 0, step + ": receive");
    require(nng_aio_count(receive.get()) == 1 && received == value,
            step + ": the byte received is not the one sent");
}

void closeStream(nng_stream *stream) {
    nng_stream_close(stream);
    nng_stream_free(stream);
}

void runRound(nng_stream_listener *listener, nng_stream_dialer *dialer, int round) {
    const std::string name = "round " + std::to_string(round) + ": ";

    // 1. The waiting accept is cancelled before a client comes.
    Aio cancelled;
    nng_stream_listener_accept(listener, cancelled.get());
    nng_aio_cancel(cancelled.get());
    Aio dial;
    nng_stream_dialer_dial(dialer, dial.get());
    expectResult(dial, 0, name + "dial after the cancel");
    expectResult(cancelled, NNG_ECANCELED, name + "cancelled accept");

    // 2. The next accept takes the client.
    Aio accepted;
    nng_stream_listener_accept(listener, accepted.get());
    expectResult(accepted, 0, name + "accept after the cancel");
    nng_stream *server = accepted.stream();
    nng_stream *client = dial.stream();
    passByte(client, server, static_cast<char>('a' + round % 26), name + "client to listener");
    passByte(server, client, static_cast<char>('A' + round % 26), name + "listener to client");
    closeStream(client);
    closeStream(server);

    // 3. A queued accept, then the one that waits for the pipe.
    Aio waiting;
    Aio queued;
    nng_stream_listener_accept(listener, waiting.get());
    nng_stream_listener_accept(listener, queued.get());
    nng_aio_cancel(queued.get());
    expectResult(queued, NNG_ECANCELED, name + "cancelled queued accept");
    nng_aio_stop(waiting.get());
    expectResult(waiting, NNG_ECANCELED, name + "stopped accept");

    // 4. The time-out of an accept is the same cancel.
    Aio timed;
    nng_aio_set_timeout(timed.get(), 1);
    nng_stream_listener_accept(listener, timed.get());
    expectResult(timed, NNG_ETIMEDOUT, name + "timed accept");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: win32_accept_cancel_host ADDRESS ROUNDS\n");
        return 2;
    }
    const int rounds = std::atoi(argv[2]);
    if (rounds < 1) {
        std::fprintf(stderr, "ROUNDS must be 1 or more\n");
        return 2;
    }
    nng_stream_listener *listener = nullptr;
    nng_stream_dialer *dialer = nullptr;
    if (const int result = nng_stream_listener_alloc(&listener, argv[1]); result != 0) {
        fail("nng_stream_listener_alloc", result);
    }
    if (const int result = nng_stream_listener_listen(listener); result != 0) {
        fail("nng_stream_listener_listen", result);
    }
    if (const int result = nng_stream_dialer_alloc(&dialer, argv[1]); result != 0) {
        fail("nng_stream_dialer_alloc", result);
    }
    for (int round = 1; round <= rounds; ++round) {
        runRound(listener, dialer, round);
    }
    nng_stream_dialer_free(dialer);
    nng_stream_listener_free(listener);
    std::printf("rounds %d\n", rounds);
    return 0;
}
