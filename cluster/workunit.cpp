// The records of one job, in the host's byte order, without padding.
//
// Job record (16 bytes), payload of message 1:
//     dx:       int32   row shift
//     dy:       int32   column shift
//     slice:    int32   slice pair index into the stacks
//     particle: int32   caller's index, not used by the worker
//
// Result record (8 bytes), sent after the words 10 and 8:
//     result:   double  the score

#include "workunit.h"

#include <cstring>
#include <iostream>

workunit::workunit() : dx(0), dy(0), slice(0), particle(0), result(0.0) {}

workunit::~workunit() {}

int workunit::init(int x, int y, int s, int p)
{
    dx = x;
    dy = y;
    slice = s;
    particle = p;
    return 0;
}

int workunit::getinput(int& x, int& y, int& s, int& p)
{
    x = dx;
    y = dy;
    s = slice;
    p = particle;
    return 0;
}

int workunit::setresult(double score)
{
    result = score;
    return 0;
}

int workunit::getresult(double& score)
{
    score = result;
    return 0;
}

int workunit::pack(char** out, int& len)
{
    char* buf = new char[jobsize];
    std::memcpy(buf, &dx, 4);
    std::memcpy(buf + 4, &dy, 4);
    std::memcpy(buf + 8, &slice, 4);
    std::memcpy(buf + 12, &particle, 4);
    *out = buf;
    len = jobsize;
    return 0;
}

int workunit::packresult(char** out, int& len)
{
    char* buf = new char[resultsize];
    std::memcpy(buf, &result, 8);
    *out = buf;
    len = resultsize;
    return 0;
}

int workunit::unpack(const char* buf, int len)
{
    if (len != jobsize)
        std::cout << "unexpected size work workunit\n";
    if (len < jobsize)
        return -1;
    std::memcpy(&dx, buf, 4);
    std::memcpy(&dy, buf + 4, 4);
    std::memcpy(&slice, buf + 8, 4);
    std::memcpy(&particle, buf + 12, 4);
    return 0;
}
