#include "fatal.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <unistd.h>

void fatal_exit(int status)
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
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
