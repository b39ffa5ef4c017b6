/*
 * Hands out job indexes through one shared atomic counter: the caller and its helper threads each
 * take the next index until the counter reaches n.
 */
#include "parallel.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

int machine_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

void parallel_for(size_t n, int threads, const std::function<void(size_t)>& job)
{
    if (n == 0)
        return;
    if (threads < 1)
        threads = machine_threads();
    // With n = 3 and 8 threads asked for, 3 run: the caller and two helpers.
    if ((size_t)threads > n)
        threads = (int)n;
    std::atomic<size_t> next(0);
    auto work = [&]() {
        for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1))
            job(i);
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; t++) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& h : helpers)
        h.join();
}
