#include "spinbarrier.h"

#include <sched.h>

void spin_yield()
{
    sched_yield();
}

void spinbarrier::wait()
{
    const unsigned gen = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == count_ - 1) {
        arrived_.store(0, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    spin_until([&] { return generation_.load(std::memory_order_acquire) != gen; });
}
