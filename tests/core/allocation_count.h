#ifndef ALLOCATION_COUNT_H
#define ALLOCATION_COUNT_H

// Counts the allocations a call makes, through the global allocation functions that
// median_allocation_test.cpp replaces for the whole core test binary. Sanitizer
// builds keep their runtime's own functions and count nothing (COUNTS_ALLOCATIONS 0).

#include <atomic>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define COUNTS_ALLOCATIONS 0
#else
#define COUNTS_ALLOCATIONS 1

// Every operator new and new[] of the binary so far.
extern std::atomic<long> core_test_allocations;

inline long allocations_of(const std::function<void()>& f)
{
    const long before = core_test_allocations.load();
    f();
    return core_test_allocations.load() - before;
}
#endif

#endif
