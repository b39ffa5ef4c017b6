#ifndef WAVELET_H
#define WAVELET_H

#include <vector>

#include "image2d.h"

// A pyramid of integer Haar sub-bands (the S-transform: pairwise differences and
// floored means) of one image, and its exact inverse for integer-valued images.
//
// The pyramid is a list: head is the low-pass node (its image in hl, lh and hh null),
// followed by the detail levels from the coarsest to the finest. levels holds the
// same nodes in reverse order (element 0 the finest detail level, the last element
// the low-pass node). Every node and image is allocated with new and owned by the
// wavelet; copying is deleted.
class wavelet {
public:
    struct wavelettree {
        image2d* hl;  // high-pass along columns, low-pass along rows (low-pass node: the image)
        image2d* lh;  // low-pass along columns, high-pass along rows
        image2d* hh;  // high-pass in both directions
        wavelettree* next;  // next finer level, null after the finest
    };

    wavelettree* head;
    int rows;     // size of the analysed image before padding
    int cols;
    int intmode;  // 1: integer transform with its checks
    std::vector<wavelettree*> levels;

    wavelet();
    ~wavelet();
    wavelet(const wavelet&) = delete;
    wavelet& operator=(const wavelet&) = delete;

    // Replaces the pyramid by that of img, padded with zeros to multiples of 8 when
    // either side is not one. mode 1 selects the integer transform. Returns 0.
    int analyze(image2d& img, int mode);
    // Inverts the whole pyramid into out and crops it to rows x cols. Returns 0, or -1
    // (out untouched) when there is no pyramid or its levels do not fit together.
    int istrans(image2d& out, int mode);
    // Takes ownership of a list built elsewhere (head first) and rebuilds levels.
    int load(wavelettree* list);
    int del();

    // Builds the pyramid from img without padding: splits while both sides are even
    // and above 64.
    int strans(image2d& img);
    // One forward step of an R x C image into four (R/2) x (C/2) sub-bands.
    int strans(image2d* src, image2d* ll, image2d* hl, image2d* lh, image2d* hh);
    // One inverse step; ll, hl, lh and hh must share one size h x w; out becomes 2h x 2w.
    int istrans(image2d* ll, image2d* hl, image2d* lh, image2d* hh, image2d* out);
    // One-dimensional forward transform of n values: n/2 floored means, then n/2
    // differences. src and dst must not overlap.
    int strans(double* src, double* dst, int n);
    // One-dimensional inverse of h low and h high values into 2h values.
    int istrans(double* low, double* high, double* out, int h);
    // Two-dimensional inverse of an assembled rows x cols buffer (rows first, then
    // columns) into dst; src and dst may be the same buffer.
    int istrans(double* src, double* dst, int rows, int cols);

    // Read-only views. index is an element of levels and must name a detail level;
    // each returns -1 (out untouched) when it does not.
    int calcgradmag(int index, image2d& out);
    int calcgradvector(int index, image2d& out);
    int gethplevel(image2d& out, int index);
    // Sum of the detail magnitudes of levels 1 to 3 (those present) at full size.
    int gethpmap(image2d& out);

private:
    void pushlevel(wavelettree* node);
};

#endif
