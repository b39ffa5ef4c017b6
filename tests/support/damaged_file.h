#ifndef DAMAGED_FILE_H
#define DAMAGED_FILE_H

// Damage done to a file on disk, for the tests of programs that must notice it.

#include <string>

// Overwrites len bytes of file from offset with noise from a generator seeded with
// seed (the same bytes for the same seed).
void scramble(const std::string& file, long offset, long len, unsigned seed = 7);

#endif
