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
        {
            // Under the lock, so that a thread about to sleep either sees the new
            // generation or is already waiting when it is announced.
            std::lock_guard<std::mutex> hold(lock_);
            generation_.fetch_add(1, std::memory_order_acq_rel);
        }
        if (sleepers_.load(std::memory_order_acquire) > 0)
            woken_.notify_all();
        return;
    }
    auto passed = [&] { return generation_.load(std::memory_order_acquire) != gen; };
    if (spin_briefly(passed))
        return;
    std::unique_lock<std::mutex> hold(lock_);
    sleepers_.fetch_add(1, std::memory_order_acq_rel);
    woken_.wait(hold, passed);
    sleepers_.fetch_sub(1, std::memory_order_acq_rel);
}
