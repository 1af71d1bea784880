// A host that reads the envelope secret of its process the normal way, from
// many threads at once, and prints what it got, one "key value" per line:
//
//   same 1|0       all threads saw the same secret (or all none)
//   usable 1|0     a secret could be had
//   hash R TEXT    PellandraMessage_ComputeHashValue's result and text
//   verify 1|0     verifyEnvelope of the stamped record (message time = now)
//
// The log goes into the file named by the only argument.
#include "Message/Secret.h"
#include "Message/Verify.h"
#include "PellandraIPC.h"
#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "log/Writer.h"
#include "platform/platform.h"

#include "LogSwitchedOn.h"

#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: envelope_secret_probe LOGFILE\n");
        return 2;
    }
    using namespace pellandra;
    test::switchLogOnInto(argv[1]);

    constexpr int threadCount = 8;
    std::barrier start(threadCount);
    std::vector<const EnvelopeSecret *> seen(threadCount);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        threads.emplace_back([&, index] {
            start.arrive_and_wait();
            seen[index] = envelopeSecret();
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    bool same = true;
    for (const EnvelopeSecret *secret : seen) {
        same = same && secret == seen[0] && secret == envelopeSecret();
    }
    std::printf("same %d\n", same ? 1 : 0);
    std::printf("usable %d\n", seen[0] != nullptr ? 1 : 0);

    std::string from = "host", to = "demo", instruction = "PellandraInstruction_Sleep",
                message = "hi", time = "797ba97", empty;
    char hash[PELLANDRA_HASH_VALUE_LENGTH + 1] = {};
    PellandraMessage record{from.data(),    to.data(),    instruction.data(),
                            message.data(), time.data(),  empty.data(),
                            empty.data(),   empty.data(), hash};
    const int hashResult = PellandraMessage_ComputeHashValue(&record, hash, sizeof hash);
    std::printf("hash %d %s\n", hashResult, hash);
    std::printf("verify %d\n", verifyEnvelope(&record, 0x797ba97) ? 1 : 0);
    return 0;
}
