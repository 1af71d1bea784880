// A host whose memory runs out while the log starts: every allocation of the
// C++ heap fails until initLog has returned. It prints what it survived.
#include "Tool/Log.h"
#include "Tool/LogStartup.h"

#include "FailingAllocation.h"

#include <cstdio>

int main() {
    allocationFailure.store(AllocationFailure::All);
    pellandra::initLog();
    allocationFailure.store(AllocationFailure::None);
    std::printf("initLog returned, log %s\n", pellandra::logIsEnabled() ? "on" : "off");
    return 0;
}
