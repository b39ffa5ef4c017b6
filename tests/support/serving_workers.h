#ifndef SERVING_WORKERS_H
#define SERVING_WORKERS_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#include "clustermanager.h"

// Workers of a distributor whose thread still serves.
inline size_t serving_workers(clustermanager& manager)
{
    std::lock_guard<std::mutex> lk(manager.listlock);
    size_t n = 0;
    for (auto* w : manager.workers)
        n += w->active ? 1 : 0;
    return n;
}

// Waits up to 20 s for at least n serving workers; returns how many serve then.
inline size_t await_serving_workers(clustermanager& manager, size_t n)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (serving_workers(manager) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return serving_workers(manager);
}

#endif
