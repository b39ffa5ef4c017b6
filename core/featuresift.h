#ifndef FEATURESIFT_H
#define FEATURESIFT_H

#include "image2d.h"

// A 128-value gradient-orientation descriptor of the square neighbourhood of one
// keypoint: 16 cell histograms of 8 orientation bins weighted by the gradient
// magnitude, thresholded and normalised to sum 1. Descriptors are compared by the
// squared distance of their normalised values.
//
// The cells: s is the neighbourhood's side, q = s / 4 the side of a cell and
// (r0, c0) = (row - s / 2, column - s / 2) its top-left pixel (integer division).
// The 4 x 4 grid of q x q cells from (r0, c0) is filled in four groups of four
// cells; group g starts on the diagonal, at cell (g, g) = (r0 + g q, c0 + g q),
// and holds the four cells of grid row g, going right from the diagonal and
// wrapping round to the row's start:
//
//         grid column:   0    1    2    3
//     grid row 0:        0    1    2    3        cell numbers 4g + k:
//     grid row 1:        7    4    5    6        cell (g, (g + k) mod 4)
//     grid row 2:        10   11   8    9
//     grid row 3:        13   14   15   12
//
// Cell 4g + k owns hist[8 (4g + k)] .. hist[8 (4g + k) + 7]. The cells tile the
// square of side 4q from (r0, c0) without overlap: all of the neighbourhood when s
// is a multiple of 4, else all but its last s - 4q rows and columns.
class featuresift {
public:
    static const int kBins = 8;
    static const int kCells = 16;
    static const int kLength = kBins * kCells;

    double hist[kLength];  // raw cell histograms, thresholded by normalize()
    double desc[kLength];  // hist divided by its thresholded sum
    int size;              // side s of the described neighbourhood
    int row;               // keypoint row
    int column;            // keypoint column

    featuresift();

    // Both arrays 0. Returns 0.
    int clear();
    // Describes the s x s neighbourhood of (row, column) in the gradient images mag
    // and ori (orientations in [-pi, pi], see calc_gradhist). Returns 0; -1 when a
    // cell leaves the images (nothing normalised) or when the thresholded histogram
    // sums to 0 (a window without gradient): the keypoint then has no descriptor.
    int init(image2d* mag, image2d* ori, int row, int column, int s);
    // The 8-bin orientation histogram of the n x n window at (row0, col0): every
    // pixel adds its magnitude, split linearly between the two bins round
    // p = (pi + orientation) / (2 pi) x 8 (bin 7 wrapping to 0); an orientation of
    // exactly pi is the direction of -pi and goes to bin 0. Returns 0; -1 with the
    // bins 0 when the window leaves either image. An orientation outside [-pi, pi]
    // or not a number prints its "ERROR" lines and ends the process (status 1).
    // REQUIRES: bins holds 8 doubles.
    int calc_gradhist(double* bins, int row0, int col0, int n, image2d* mag, image2d* ori);
    // Thresholds hist at mean - variance of its 128 values (values below become 0)
    // and sets desc = hist / the sum of the rest. A sum of 0 prints
    // "ERROR vector normal = 0", leaves desc 0 and returns -1; else 0.
    int normalize();
    // Sum over the 128 values of (desc[i] - other.desc[i])^2; smaller is closer.
    double match(const featuresift& other) const;
};

#endif
