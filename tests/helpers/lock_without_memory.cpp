// Takes a lock while the next allocation of the C++ heap fails, in a process
// that has not looked up its user name yet, with the log switched on into the
// file named by the first argument. The second argument is the lock name.
// Prints "lock taken|none, allocation failed|not failed".
#include "Tool/Log.h"
#include "Tool/LogStartup.h"
#include "Tool/NamedLock.h"
#include "Tool/Text.h"
#include "log/Writer.h"
#include "platform/platform.h"

#include "FailingAllocation.h"
#include "LogSwitchedOn.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 3) {
        return 2;
    }
    pellandra::test::switchLogOnInto(argv[1]);

    const pellandra::WideText lockName = pellandra::platform::utf8ToUtf16(argv[2]);
    allocationFailure.store(AllocationFailure::Next);
    const bool taken = pellandra::getMutexLock(&lockName, 0).has_value();
    const bool failed =
        allocationFailure.exchange(AllocationFailure::None) != AllocationFailure::Next;
    std::printf("lock %s, allocation %s\n", taken ? "taken" : "none",
                failed ? "failed" : "not failed");
    return 0;
}
