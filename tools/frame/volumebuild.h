#ifndef VOLUMEBUILD_H
#define VOLUMEBUILD_H

// The steps of offset-volume-build: its assembly step and the paste of one 512 x 512
// stack image into a growing row of a volume slice and its colour picture.

#include <Magick++.h>

#include "dbimage.h"
#include "image2d.h"
#include "image3d.h"

// The side of the images addimage pastes.
const int kPasteSide = 512;

// The assembly step: empties vol and reads the tile rows of raw, which it drops;
// the seven offsets and the mode are not used. Row listing errors are reported by
// the table. Returns 0.
int align(int ab, int bc, int cd, int de, int ef, int fg, int gh, int mode, image3d& vol, dbimage& raw);

// Pastes the 512 x 512 image src into dst at columns start .. start + 511 of rows 0 ..
// 511, and its values into one colour component of the same pixels of img (red for
// channel 0, green for 1, blue for any other; the other components stay). With
// overlap = end - start, column j < overlap of the paste blends into what dst holds,
// dst weighted by w = 0.5 + 0.5 sin(j / overlap pi + pi / 2) (1 at j = 0, 0 at j =
// overlap) and src by 1 - w; later columns, and every pixel of img, take src (clamped
// to [0, 1] and scaled to the 16-bit quantum, truncated).
// Returns start + 512, the column the next paste starts at. A source that is not 512 x
// 512, a negative start, or a destination or picture with fewer than 512 rows or
// start + 512 columns is refused with an "ERROR " line and -1; nothing is written.
int addimage(int start, int end, image2d* dst, image2d* src, Magick::Image* img, int channel);

#endif
