#ifndef HISTEQUALIZE_H
#define HISTEQUALIZE_H

#include <vector>

#include "image2d.h"

// One grey-level histogram over one or more images (optionally under a mask), its
// cumulative equalisation map, and the map applied to images: images equalised by
// one object share one grey-level distribution.
//
// A value v falls in bin round((n - 1) v); mapped values are multiples of 1 / n in
// [0, (n - 1) / n]. Values outside [0, 1] are fatal data errors (a message on
// standard output, then fatal_exit). Both arrays are owned; copying is deleted.
class histequalize {
public:
    double* hist;      // nbins counts
    double* levelmap;  // nbins equalised values
    double npixels;    // pixels added; the histogram total once the map is built
    int nbins;
    int cdfvalid;      // 1 while levelmap matches hist

    histequalize();
    ~histequalize();
    histequalize(const histequalize&) = delete;
    histequalize& operator=(const histequalize&) = delete;

    // Allocates n empty bins (n >= 1). Returns 0.
    int init(int n);
    int del();
    // Counts every pixel of img. Returns 0.
    int addimage(image2d* img);
    // Counts the pixels whose mask value (same coordinates) is above 0.5; npixels
    // still grows by every pixel. REQUIRES: mask at least as large as img.
    int addimage(image2d* img, image2d* mask);
    // Replaces every pixel of img by its equalised value, building the map first when
    // the histogram changed. Returns 0.
    int equalize(image2d* img);
    // Prints "max: " and the highest bin holding a count of at least 1, then the
    // counts of bins 0 up to it (20 significant digits each, followed by a blank)
    // and a line end. Leaves standard output at 10 significant digits.
    int printR();

    // Equalises images together: exactly what init(n), addimage of each, then
    // equalize of each gives (the same values, the same fatal messages), but in
    // time and memory proportional to the pixels, since only the bins in use are
    // visited (the pixels are sorted by bin instead of counted into n bins). The
    // object is left empty. REQUIRES: n >= 1 and fewer than 2^32 pixels in all.
    int equalizejointly(const std::vector<image2d*>& images, int n);

private:
    void buildmap();
    void count(image2d* img, image2d* mask);
};

#endif
