#ifndef SPINBARRIER_H
#define SPINBARRIER_H

// A barrier for a fixed number of threads that meet thousands of times a second.
//
// The swarm's threads meet at a barrier a few hundred times per iteration, with
// very little work between meetings; a sleeping barrier (pthread_barrier_t) pays a
// futex wake-up and a context switch each time, which costs more than the work.
// Waiting threads here spin on the generation counter for a short while, then
// yield the processor a few times, and only then sleep until the last thread
// arrives: short waits cost no system call, and long ones (one thread busy alone,
// or waiting for a recorder) leave the cores to whoever has work. Not copyable.

#include <atomic>
#include <condition_variable>
#include <mutex>

class spinbarrier {
public:
    explicit spinbarrier(int count) : count_(count) {}
    spinbarrier(const spinbarrier&) = delete;
    spinbarrier& operator=(const spinbarrier&) = delete;

    // Returns when all count threads have called wait for this generation. Every
    // write made before a thread's wait is visible to every thread after it.
    void wait();

private:
    const int count_;
    std::atomic<int> arrived_{0};
    std::atomic<unsigned> generation_{0};
    std::atomic<int> sleepers_{0};
    std::mutex lock_;
    std::condition_variable woken_;
};

// Gives up the processor once (sched_yield).
void spin_yield();

// One short pause of a spinning thread (the processor's pause hint where there is
// one).
inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins briefly, then yields, until done() holds; returns false, without waiting
// further, when done() still fails after the yields. done reads with acquire order.
template <typename Pred>
bool spin_briefly(Pred done)
{
    for (int k = 0; k < 4000; k++) {
        if (done())
            return true;
        spin_pause();
    }
    for (int k = 0; k < 50; k++) {
        if (done())
            return true;
        spin_yield();
    }
    return done();
}

#endif
