#ifndef SCORETABLE_H
#define SCORETABLE_H

// The mutual-information score of one slice pair at every whole shift of a search
// window, computed at once from four cross-correlations.
//
// Registration inputs are equalised into [0, 1), so every counted pixel splits its
// weight between histogram bins 0 and 1 only, and the score of a shift depends on
// four sums over the common mask alone (mutualinformation::twobinscore): the number
// of counted pixels N, and the sums of a, of b and of a b over them. With ma and mb
// the masks (1 where a pixel counts) and A = a ma, B = b mb, each sum at every shift
// is a cross-correlation C_fg[d] = sum_r f[r] g[r - d]:
//
//     N = C(ma, mb)    Sa = C(A, mb)    Sb = C(ma, B)    Sab = C(A, B)
//
// They are computed with FFTW on a zero-padded grid large enough that no shift of
// the window wraps onto another one. The mask transforms are shared by all slice
// pairs; each slice pair then costs two forward and three inverse transforms. The
// table applies the score's own rules: a shift whose overlap is under 5% of a's area
// scores 0, and so does a masked shift with fewer common pixels than the minimum
// (N, which the transforms give to about 1e-9, is rounded to a whole number first).
// Its scores agree with mutualinformation::miscore to rounding (about 1e-15).

#include <memory>
#include <vector>

#include "image2d.h"

class scoretable {
public:
    int xlo = 0, xhi = -1;  // whole row shifts covered, inclusive
    int ylo = 0, yhi = -1;  // whole column shifts covered, inclusive
    std::vector<double> scores;  // (x - xlo) * (yhi - ylo + 1) + (y - ylo)

    // True when (x, y) lies in the table's window.
    bool has(int x, int y) const { return x >= xlo && x <= xhi && y >= ylo && y <= yhi; }
    // REQUIRES: has(x, y).
    double at(int x, int y) const
    {
        return scores[(size_t)(x - xlo) * (size_t)(yhi - ylo + 1) + (size_t)(y - ylo)];
    }
};

// Builds the tables of slice pairs (a[s], b[s]) over the whole shifts x in
// [xlo, xhi] (rows) and y in [ylo, yhi] (columns).
//
// masked: the masked score with masks maska (a's size) and maskb (b's size), a mask
// pixel counting when it is above 0.5, and at least mutualinformation's minimum of
// common pixels; not masked (both masks null): every pixel counts and no minimum
// applies. Entry s of the result is null when the pair must be scored directly: a
// counted pixel outside [0, 1) (or NaN), an image of another size than its mask or
// than the first pair, an image without pixels, or a window too large to tabulate.
// Tables are made on up to threads threads (< 1: the machine's cores), one slice
// pair per job; the FFTW plans are made under the library's planner lock.
std::vector<std::unique_ptr<scoretable>> build_score_tables(
    const std::vector<image2d*>& a, const std::vector<image2d*>& b, const image2d* maska,
    const image2d* maskb, int xlo, int ylo, int xhi, int yhi, int threads = 0);

// The plain form of one table, shift by shift with the direct score (masked when
// both masks are given): the reference the tables are tested against (slow: a full
// score per shift).
scoretable direct_score_table(image2d& a, image2d& b, image2d* maska, image2d* maskb, int xlo,
                              int ylo, int xhi, int yhi);

// The smallest size >= n whose prime factors are 2, 3, 5 and 7 only (FFTW is fast
// on those).
int fft_fast_size(int n);

#endif
