// Replaces the C++ heap's allocation functions of a helper program so that it
// can make allocations fail on demand. Include it in exactly one file of a
// program: it defines the replaceable operator new and delete.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

enum class AllocationFailure {
    None, // every allocation is served
    Next, // the next allocation fails, later ones are served
    All,  // every allocation fails until the mode changes
};

inline std::atomic<AllocationFailure> allocationFailure{AllocationFailure::None};

void *operator new(std::size_t size) {
    AllocationFailure next = AllocationFailure::Next;
    if (allocationFailure.load() == AllocationFailure::All ||
        allocationFailure.compare_exchange_strong(next, AllocationFailure::None)) {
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
