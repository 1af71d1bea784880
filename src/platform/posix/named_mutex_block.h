// The shared block in each object file: a pthread mutex that is
// process-shared, robust and recursive, mapped shared by every process that
// opens the object.
#pragma once

#include <cstdint>
#include <pthread.h>

namespace pellandra::platform::posix {

struct SharedBlock {
    std::uint64_t magic;
    std::uint32_t layout;
    std::uint32_t ready; // set last, once the mutex is initialised
    pthread_mutex_t mutex;
};

// Whether the block was initialised completely, by a process of this layout.
bool isSound(SharedBlock &block);

// Initialises the mutex of a zero-filled block, and marks the block sound last.
bool initialiseBlock(SharedBlock &block);

// Maps the block of an object file shared; nothing when it cannot be mapped.
SharedBlock *mapBlock(int descriptor);

void unmapBlock(SharedBlock *block) noexcept;

} // namespace pellandra::platform::posix
