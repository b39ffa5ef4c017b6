#include "fatal.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {

std::atomic<void (*)()> fatalcleanup{nullptr};
std::atomic<void (*)()> fataldiscard{nullptr};
std::atomic_flag stdoutreported = ATOMIC_FLAG_INIT;

}  // namespace

int flush_stdout_checked()
{
    std::cout.flush();
    const bool streamok = std::cout.good();
    // A failed write empties the C stream's buffer: what is flushed now may succeed
    // although output was lost before; the stream's error mark tells.
    const bool flushed = std::fflush(stdout) == 0;
    if (streamok && flushed && !std::ferror(stdout))
        return 0;
    if (!stdoutreported.test_and_set()) {
        std::cerr << "ERROR cannot write standard output\n";
        std::cerr.flush();
    }
    return -1;
}

void set_fatal_cleanup(void (*cleanup)())
{
    fatalcleanup = cleanup;
}

void set_fatal_discard(void (*discard)())
{
    fataldiscard = discard;
}

void fatal_exit(int status)
{
    if (flush_stdout_checked() != 0 && (status & 0xff) == 0)
        status = 1;
    std::cerr.flush();
    std::fflush(nullptr);
    if (void (*discard)() = fataldiscard.exchange(nullptr))
        discard();
    if (void (*cleanup)() = fatalcleanup.exchange(nullptr))
        cleanup();
    _exit(status & 0xff);
}

void fatal_once()
{
    static std::atomic_flag claimed = ATOMIC_FLAG_INIT;
    if (!claimed.test_and_set())
        return;
    // Another thread is reporting and will end the process.
    for (;;)
        pause();
}
