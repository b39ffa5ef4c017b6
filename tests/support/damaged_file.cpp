/*
 * Overwrites part of an existing file in place; opening for both reading and writing keeps its
 * other bytes.
 */
#include "damaged_file.h"

#include <fstream>
#include <random>

void scramble(const std::string& file, long offset, long len, unsigned seed)
{
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    std::mt19937 rng(seed);
    for (long k = 0; k < len; k++)
        f.put(char(rng()));
}
