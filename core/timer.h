#ifndef TIMER_H
#define TIMER_H

#include <sys/resource.h>
#include <sys/time.h>

// A stopwatch that accumulates wall-clock and user CPU seconds over start/stop
// intervals. System time is not counted in cpu.
class timer {
public:
    struct timeval t0;
    struct timeval t1;
    struct rusage r0;
    struct rusage r1;
    double cpu;
    double seconds;

    timer();
    void reset();
    void start();
    double stop();  // returns the accumulated cpu seconds
    double getseconds() const { return seconds; }
    double getcpu() const { return cpu; }
};

#endif
