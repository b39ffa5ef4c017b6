#include "fatal.h"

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
