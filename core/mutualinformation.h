#ifndef MUTUALINFORMATION_H
#define MUTUALINFORMATION_H

#include "image2d.h"
#include "subimage.h"

// Normalised mutual information of two images at a whole-pixel shift.
//
// Pixel values are bin coordinates of 32-bin soft histograms: a value v with whole
// part k and fraction f adds 1 - f to bin k and f to bin k + 1 (dropped at k = 31).
// Values outside [0, 32) are clamped into the histogram: below 0 (and NaN) count as
// 0, 32 and above as 31, so nothing is ever written outside the bins.
//
// The score of a against b shifted by (dx, dy) pairs row r of a with row r - dx of
// b and column c with column c - dy. It is (H1 + H2) / (2 H12) of the overlap's
// marginal and joint histograms (natural logarithm), or 0 when the overlap is under
// 5% of a's area or empty. The masked score counts only pixels whose masks are both
// greater than 0.5, and is 0 with 26213 or fewer such pixels.
//
// An object holds only scratch histograms, inside itself: scoring allocates nothing.
// It must not be used by two threads at once; every scoring thread owns one.
class mutualinformation {
public:
    static constexpr int bins = 32;
    static constexpr int mincommonpixels = 26214;  // fewer common mask pixels score 0

    double pmf1[bins];             // marginal histogram of the first image's window
    double pmf2[bins];             // marginal histogram of the second image's window
    double jointpmf[bins * bins];  // cell (a, b) at a * 32 + b

    mutualinformation();
    mutualinformation(const mutualinformation&) = delete;
    mutualinformation& operator=(const mutualinformation&) = delete;

    // Fills the 32 doubles at pmf with the normalised soft histogram of w, or of the
    // pixels (i, j) of w with mask(i, j) > 0.5 (mask has the size of w). Returns 0.
    int calcpmf(double* pmf, subimage& w);
    int calcpmf(double* pmf, subimage& w, image2d& mask);

    // Fills the 1024 doubles at joint with the normalised soft joint histogram of the
    // pairs a(i, j), b(i, j), optionally only where mask(i, j) > 0.5. Windows of
    // different sizes are a fatal error of the caller. Returns 0.
    int calcjpmf(double* joint, subimage& a, subimage& b);
    int calcjpmf(double* joint, subimage& a, subimage& b, image2d& mask);

    // The score of a against b shifted by dx rows and dy columns: one fused pass
    // over the overlap that fills pmf1, pmf2 and jointpmf. The masked form needs
    // maska of a's size and maskb of b's size.
    double miscore(image2d& a, image2d& b, int dx, int dy);
    double miscore(image2d& a, image2d& b, image2d& maska, image2d& maskb, int dx, int dy);

    // The same scores built step by step from windows, calcpmf and calcjpmf (the
    // masked one through a common-mask image it allocates): the plain form that
    // miscore is checked against. The two add the same weights in another order
    // and agree to rounding.
    double miscore_reference(image2d& a, image2d& b, int dx, int dy);
    double miscore_reference(image2d& a, image2d& b, image2d& maska, image2d& maskb, int dx,
                             int dy);

    // True when a shift of an hb x wb image against an ha x wa one leaves an overlap
    // that is scored: not empty and at least 5% of the first image's area.
    static bool scoredoverlap(int ha, int wa, int hb, int wb, int dx, int dy);
    // The score of an overlap whose values all lie in [0, 1), from four sums over
    // its counted pixels: n pixels, sa = sum of a, sb = sum of b, sab = sum of a b.
    // Every such pixel splits its weight between bins 0 and 1 only, so these sums
    // give every histogram cell; the result is the score's own formula on them.
    static double twobinscore(double n, double sa, double sb, double sab);

private:
    // Accumulation histograms with one spare bin per axis that takes the weight
    // dropped at bin 31, so the inner loop needs no test for it.
    double acc1[bins + 1];
    double acc2[bins + 1];
    double accj[(bins + 1) * (bins + 1)];

    template <bool masked>
    double fusedscore(image2d& a, image2d& b, const double* maska, const double* maskb, int dx,
                      int dy);
};

#endif
