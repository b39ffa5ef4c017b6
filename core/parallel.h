#ifndef PARALLEL_H
#define PARALLEL_H

// A pool of threads for independent jobs inside one library call.

#include <cstddef>
#include <functional>

// Threads a call should use: the machine's cores (at least 1).
int machine_threads();

// Runs job(i) for every i in [0, n) on up to threads threads (the caller's among
// them) and returns when all are done. Jobs are handed out in ascending order,
// each exactly once; they must not depend on one another. threads < 1 means
// machine_threads(). A thread that cannot be started leaves its share to the
// others, so every job runs even when no thread starts.
void parallel_for(size_t n, int threads, const std::function<void(size_t)>& job);

#endif
