#ifndef STACKEQUALIZE_H
#define STACKEQUALIZE_H

// The image-stack preparation shared by the registration programs: equalising the
// slice pairs of two stacks and reporting the images a stack lacks.

#include <string>
#include <vector>

#include "image2d.h"

// Equalises every slice pair (a[k], b[k]): both images of a pair go through one
// histogram of 2^24 bins (one per stored grey level), so both end in [0, 1) with one
// grey-level distribution. Pairs are equalised side by side on the machine's cores,
// each visiting only the bins its pixels use. REQUIRES: a and b of one size, no
// null entry.
void equalize_stack_pairs(std::vector<image2d*>& a, std::vector<image2d*>& b);

// Prints "ERROR <owner> has no slice <slice> channel <channel>" on standard output;
// owner names the tile or aligned set, e.g. "tile 2 3" or "set 5".
void report_missing_image(const std::string& owner, int slice, int channel);

#endif
