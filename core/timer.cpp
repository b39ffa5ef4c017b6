/*
 * Adds the time between each start and stop to running totals that last until reset.
 */
#include "timer.h"

timer::timer() : t0{}, t1{}, r0{}, r1{}, cpu(0.0), seconds(0.0) {}

void timer::reset()
{
    cpu = 0.0;
    seconds = 0.0;
}

void timer::start()
{
    getrusage(RUSAGE_SELF, &r0);
    gettimeofday(&t0, nullptr);
}

static double seconds_between(const struct timeval& a, const struct timeval& b)
{
    // The microsecond part may be negative: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_usec - a.tv_usec) / 1e6;
}

double timer::stop()
{
    getrusage(RUSAGE_SELF, &r1);
    gettimeofday(&t1, nullptr);
    seconds += seconds_between(t0, t1);
    cpu += seconds_between(r0.ru_utime, r1.ru_utime);
    return cpu;
}
