// A host that stamps one complete record with the secret its environment
// names, through the public header only, and prints on one line what the
// call returned, the thread's last result and its text:
//
//   RETURN RESULT TEXT
//
// With --cancelled the call runs on a thread whose cancellation was asked for
// before it: the call completes, and the thread then ends at its next
// cancellation point; the line "cancelled 1" follows.
//
// With --cancelled-asynchronously ROUNDS, each round a thread that takes
// cancellation asynchronously calls the helpers without end and is cancelled
// at a point a little later each round, in a call or between calls; the only
// line is "cancelled N of ROUNDS", with N the threads that ended as cancelled.
#include "PellandraIPC.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Stamped {
    int returned = -1;
    int result = -1;
};

Stamped stamp() {
    char hash[PELLANDRA_HASH_VALUE_BUFFER_SIZE] = {};
    const PellandraMessage record = {
        "host", "demo", PELLANDRA_INSTRUCTION_SLEEP, "hi", "797", "ba97", "", "", hash};
    Stamped stamped;
    stamped.returned = PellandraMessage_ComputeHashValue(&record, hash, sizeof hash);
    stamped.result = PellandraMessage_GetLastResult();
    return stamped;
}

void print(const Stamped &stamped) {
    std::printf("%d %d %s\n", stamped.returned, stamped.result,
                PellandraMessage_GetResultText(stamped.result));
}

// Written by the cancelled thread before it ends; read after the join.
Stamped cancelledThreadStamped;

void *stampWhileCancelled(void *) {
    pthread_cancel(pthread_self());
    cancelledThreadStamped = stamp();
    pthread_testcancel();
    return nullptr;
}

std::atomic<bool> stampedOnce{false};

// Calls both helpers again and again, the hash with a buffer too small: short
// calls, so that the request often finds the thread on its way into or out of
// one.
void *stampWithoutEnd(void *) {
    int ignored = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &ignored);
    const PellandraMessage record = {
        "host", "demo", PELLANDRA_INSTRUCTION_SLEEP, "hi", "797", "ba97", "", "", nullptr};
    char text[PELLANDRA_TIME_VALUE_BUFFER_SIZE] = {};
    while (true) {
        PellandraMessage_GetTimeValue(text, sizeof text);
        PellandraMessage_ComputeHashValue(&record, text, sizeof text);
        stampedOnce.store(true);
    }
    return nullptr;
}

int cancelAsynchronously(int rounds) {
    int cancelled = 0;
    for (int round = 0; round < rounds; ++round) {
        stampedOnce.store(false);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, stampWithoutEnd, nullptr) != 0) {
            return 1;
        }
        while (!stampedOnce.load()) {
            sched_yield();
        }
        // A little later each round, to land in every part of the calls.
        for (std::atomic<int> spin = 0; spin.load() < round % 512 * 8; spin.fetch_add(1)) {
        }
        pthread_cancel(thread);
        void *status = nullptr;
        pthread_join(thread, &status);
        cancelled += status == PTHREAD_CANCELED ? 1 : 0;
    }
    std::printf("cancelled %d of %d\n", cancelled, rounds);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--cancelled-asynchronously") == 0) {
        return cancelAsynchronously(std::atoi(argv[2]));
    }
    if (argc == 2 && std::strcmp(argv[1], "--cancelled") == 0) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, stampWhileCancelled, nullptr) != 0) {
            return 1;
        }
        void *status = nullptr;
        pthread_join(thread, &status);
        print(cancelledThreadStamped);
        std::printf("cancelled %d\n", status == PTHREAD_CANCELED ? 1 : 0);
        return 0;
    }
    print(stamp());
    return 0;
}
