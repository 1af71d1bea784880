// A host whose memory runs out while the log starts: every allocation of the
// C++ heap fails until initLog has returned. It prints what it survived.
#include "Tool/Log.h"
#include "Tool/LogStartup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> allocationsFail{false};
}

void *operator new(std::size_t size) {
    if (allocationsFail.load()) {
        throw std::bad_alloc();
    }
    if (void *block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void *block) noexcept {
    std::free(block);
}
void operator delete(void *block, std::size_t) noexcept {
    std::free(block);
}

int main() {
    allocationsFail.store(true);
    pellandra::initLog();
    allocationsFail.store(false);
    std::printf("initLog returned, log %s\n", pellandra::logEnabled.load() ? "on" : "off");
    return 0;
}
