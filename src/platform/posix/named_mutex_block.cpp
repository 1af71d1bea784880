/*
 * Maps an object file's shared block into the process and prepares or checks the mutex in it. A
 * new block goes through mapBlock and then initialiseBlock, which publishes it by storing ready
 * last. A block that already existed is mapped the same way, and isSound must accept it before its
 * mutex is used.
 */
#include "platform/posix/named_mutex_block.h"

#include <atomic>
#include <sys/mman.h>

namespace pellandra::platform::posix {
namespace {

constexpr std::uint64_t blockMagic = 0x58544d4c444e4c50ULL; // "PLNDLMTX"
// The layout changes with the size of pthread_mutex_t, so a process of another
// word size never takes a block for its own.
constexpr std::uint32_t blockLayout =
    0x00010000u | static_cast<std::uint32_t>(sizeof(pthread_mutex_t));

} // namespace

bool isSound(SharedBlock &block) {
    // The acquire load pairs with the release store in initialiseBlock: once it reads 1, the
    // magic, layout and mutex written earlier are visible too.
    return std::atomic_ref<std::uint32_t>(block.ready).load(std::memory_order_acquire) == 1 &&
           block.magic == blockMagic && block.layout == blockLayout;
}

bool initialiseBlock(SharedBlock &block) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return false;
    }
    const bool configured =
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0;
    const bool initialised = configured && pthread_mutex_init(&block.mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    // On failure ready keeps the zero of the fresh file, so isSound refuses the block.
    if (!initialised) {
        return false;
    }
    block.magic = blockMagic;
    block.layout = blockLayout;
    std::atomic_ref<std::uint32_t>(block.ready).store(1, std::memory_order_release);
    return true;
}

SharedBlock *mapBlock(int descriptor) {
    void *address =
        ::mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    return address == MAP_FAILED ? nullptr : static_cast<SharedBlock *>(address);
}

void unmapBlock(SharedBlock *block) noexcept {
    ::munmap(block, sizeof(SharedBlock));
}

} // namespace pellandra::platform::posix
