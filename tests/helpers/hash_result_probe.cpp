// A host that stamps one complete record with the secret its environment
// names, through the public header only, and prints on one line what the
// call returned, the thread's last result and its text:
//
//   RETURN RESULT TEXT
//
// With --cancelled the call runs on a thread whose cancellation was asked for
// before it: the call completes, and the thread then ends at its next
// cancellation point; the line "cancelled 1" follows.
#include "PellandraIPC.h"

#include <pthread.h>

#include <cstdio>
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

} // namespace

int main(int argc, char **argv) {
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
