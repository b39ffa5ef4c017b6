#ifndef ALIGNED_SETS_H
#define ALIGNED_SETS_H

// Aligned sets of level 0 written straight into the aligned-set tables of an
// environment directory, through the storage classes alone (no program frame), for
// the tests of the programs that read sets.

#include <string>
#include <utility>
#include <vector>

#include "dbalnimage.h"
#include "image2d.h"

// One set of level 0: the window of the canvases at (x, y) of h x w pixels, with an
// all-ones mask, holding slice 0 and slices 5 to 14 of channels 0 to 2 except the
// one (slice, channel) named in lacking.
struct setwindow {
    int x, y, h, w;
    std::pair<int, int> lacking = {-1, -1};
};

// Writes set k (aid k, member k at offset 0) for windows[k] of the 400 x 400
// synthetic canvases (mosaic_canvas, seed 3) of every slice and channel, and the
// link list of iteration 0. The environment's and tables' lines are swallowed.
void write_sets(const std::string& dir, const std::vector<setwindow>& windows,
                std::vector<dbalnimage::image_conn> links);

// One image of a set: slice and channel it is stored under.
struct setslice {
    int slice;
    int channel;
    image2d image;
};

// Writes one new set of level 0 (one member, all-ones mask of the first image's size)
// holding the given images, in the environment at dir; returns its aid (0 in a
// fresh directory). The environment's and tables' lines are swallowed.
int write_set(const std::string& dir, const std::vector<setslice>& images);

#endif
