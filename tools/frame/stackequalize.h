#ifndef STACKEQUALIZE_H
#define STACKEQUALIZE_H

// The image-stack preparation shared by the registration programs: equalising the
// slice pairs of two stacks, reporting the images a stack lacks (missingimage.h),
// and keeping the translations that were really scored.

#include <string>
#include <vector>

#include "image2d.h"
#include "missingimage.h"
#include "transformation.h"

// Equalises a and b through one histogram of 2^24 bins (one per stored grey level),
// so both end in [0, 1) with one grey-level distribution; only the bins their pixels
// use are visited.
void equalize_pair(image2d& a, image2d& b);

// Equalises every slice pair (a[k], b[k]) with equalize_pair, the pairs side by side
// on the machine's cores. REQUIRES: a and b of one size, no null entry.
void equalize_stack_pairs(std::vector<image2d*>& a, std::vector<image2d*>& b);

// The translations of a run whose summed score over the slice pairs is above 0, in
// their order (sums parallel to results, as pso::getresult gives them). A summed
// score of 0 means no candidate shift met the score's overlap and pixel minimums:
// such a position is not a registration result.
std::vector<transformation> scored_translations(const std::vector<transformation>& results,
                                                const std::vector<double>& sums);

// True when a file can be created (or replaced) at path: it is not a directory and
// its directory exists and may be written. Checked before a run's work, so that
// the run's product has somewhere to go.
bool writable_file_path(const std::string& path);

// A raw tile listing (the table's row or column index) that cannot be read: prints
// "ERROR the tile listing of DIR cannot be read: its database files are damaged" and
// ends the process with status 1.
[[noreturn]] void damaged_listing(const std::string& dir);

#endif
