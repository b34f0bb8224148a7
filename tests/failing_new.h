// Replaces the global operator new so that a test can make allocations of
// its own thread fail: the n-th one only, or the n-th and every one after it.
// Include it in exactly one source of a test program.
#pragma once

#include <cstdlib>
#include <new>

namespace {
thread_local long allocationsBeforeFailure = -1;  // -1: never fail
thread_local bool failOnlyOnce = false;
thread_local bool allocationFailed = false;

// The next allocation of this thread fails, the ones after it do not.
inline void failNextAllocation()
{
    allocationsBeforeFailure = 0;
    failOnlyOnce = true;
}
}  // namespace

void* operator new(std::size_t size)
{
    if (allocationsBeforeFailure == 0) {
        allocationFailed = true;
        if (failOnlyOnce)
            allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
