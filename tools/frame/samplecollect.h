#ifndef SAMPLECOLLECT_H
#define SAMPLECOLLECT_H

// The operations of the sample collector (mask-sample-collect) beside its run: the
// mask shade of a block, the distance of two feature series and the check of a
// series.

#include "image2d.h"

// The mask value at (i, j) when every mask value of the block of rows i - c .. i + c
// - 1 and columns j - c .. j + c - 1 lies within 1e-6 of it, else -1 (a mixed block).
// Reads outside the mask are clamped to its border.
double getshade(image2d& mask, int i, int j, int c);

// The sum over k < n of (a[k] - b[k])^2; 0 when n is 0 or less.
// REQUIRES: a and b hold n values.
double distance(double* a, double* b, int n);

// The first 40 values of series must be finite numbers. Otherwise prints "time
// series failed", then an "ERROR " line naming the first bad value, and ends the
// process with status 1.
// REQUIRES: series holds 40 values.
void checkts(double* series);

#endif
