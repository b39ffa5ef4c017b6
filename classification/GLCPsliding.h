#ifndef GLCPSLIDING_H
#define GLCPSLIDING_H

// The co-occurrence statistics of a window that moves over one image, for the
// per-pixel classifier.
//
// A window's matrix for one key (delta, theta) is the sum, over the window pixels
// whose partner lies inside the window, of each pair's two votes. A pair's votes
// depend only on where the pair lies in the image, and the pixels that take part
// form a rectangle that moves with the window. So when the window moves a few
// pixels, the matrix changes by the pairs of the rows and columns that left and
// entered that rectangle, and nothing else needs to be counted again.
//
// To make that exact, each vote weight (the double the plain window computes,
// (1 - fa)(1 - fb) and so on) is held as an integer count of 2^-50 units, and every
// sum the statistics need is kept as an integer and changed with the matrix:
//     S    = sum of cells             Si   = sum of i x cell
//     Sii  = sum of i^2 x cell        Sij  = sum of i j x cell
//     Scon = sum of (i - j)^2 x cell  Q    = sum of cell^2
//     F    = -sum of p ln p, p = cell / (votes x 2^50) as the plain window
//            divides by its votes, each term (a double) held exactly in 2^-37
//            and 2^-89 units
// The integer sums do not depend on the path the window took: a window gives the
// same statistics whether it was counted afresh or reached by moves. With
// T = votes x 2^50:
//     contrast    = Scon / T              power = Q / T^2
//     entropy     = F                     (terms of one sign: no cancellation)
//     correlation = (S Sij - Si^2) / (S Sii - Si^2)   (the matrix is symmetric)
// The last is exact up to its one division: S Sii - Si^2 is 0 exactly when all
// weight sits on one grey level, where the plain correlation is NaN too. The
// statistics differ from the plain window's by the rounding of the weights to
// 2^-50 and the order of the sums, never in the NaN pattern: within 1e-12
// relative, a correlation near 0 within 1e-15 (the plain window's own rounding is
// about 1e-16 there). A vote weight below 2^-51 (levels within 2^-51 of a whole
// grey level, finer than any 16-bit picture or stretched slice gives) counts as 0.
// A row of pairs that leaves the window whole is taken back from what it added
// (kept per row), not sampled again. The window mean is summed as the plain
// window sums it, bit for bit.
//
// An image holding a NaN or infinite pixel is handled by the plain window (GLCP),
// which reports such pairs, instead.
//
// Storage is made by bind; moveto allocates nothing and takes no lock. One object
// belongs to one thread; the image is only read.

#include <cstdint>
#include <vector>

#include "GLCP.h"

class image2d;
class matrix;

class GLCPsliding {
public:
    GLCPsliding();
    GLCPsliding(const GLCPsliding&) = delete;
    GLCPsliding& operator=(const GLCPsliding&) = delete;

    // Binds img (not owned; must stay unchanged while bound) for windows of size
    // winsize, with the keys GLCP::init makes for that size. With needed, only the
    // statistics it selects are kept (the others read NaN): a series of entropy and
    // contrast keeps no sums for the correlation and the power. Returns 0, or -1
    // for a window size outside 0 .. 15 (the integer sums are sized for those).
    int bind(const image2d* img, int winsize, const GLCP::mask* needed = nullptr);
    // Moves the window to centre row x, column y and computes its statistics.
    // Returns 0, or -1 (nothing changed) when the window leaves the image.
    int moveto(int x, int y);

    // Keys in GLCP order: delta index x 8 + theta index, deltas 2, 4, ... and
    // thetas 0, 225, ..., 1575. The statistics of the last successful moveto.
    int nkeys() const { return static_cast<int>(keys.size()); }
    int ndeltas() const { return nkeys() / kThetas; }
    GLCP::key keyat(int k) const { return GLCP::key(keys[k].delta, keys[k].theta); }
    double entropy(int k) const { return keys[k].entropy; }
    double contrast(int k) const { return keys[k].contrast; }
    double correlation(int k) const { return keys[k].correlation; }
    double power(int k) const { return keys[k].power; }
    double mean() const { return windowmean; }

    // The masked feature series of the window, as GLCP::getfeaturets gives it, into
    // out[0 .. 7] (one per direction): each is made n x 1 through matrix::init,
    // which reuses its buffer once it has held n values. Returns n.
    // REQUIRES: out holds 8 matrices; the mask fields are 0 or 1.
    int series(const GLCP::mask& m, std::vector<matrix>& out);

private:
    static const int kThetas = 8;
    static const int kMaxSide = 16;                       // window side n = 2 (winsize / 2) + 1 <= 15
    static const int kSlots = 16;                         // row slots a key keeps, > n
    static const int kSide = 33;                          // matrix side with one row and column of padding
    static const int kCells = kSide * (kSide + 1) / 2;  // its upper triangle

    // What one row of pairs added to a key: its cells and increments, and its sums.
    // A row that later leaves the rectangle whole takes back exactly these, without
    // sampling its pairs again.
    struct rowslot {
        int row = -1, clo = 0, chi = -1;  // the pairs of row `row`, columns clo .. chi
        int64_t dS = 0;
        __int128 dSi = 0, dSii = 0, dSij = 0, dScon = 0;
        int16_t idx[4 * kMaxSide];
        int64_t inc[4 * kMaxSide];
    };

    struct keystate {
        int delta = 0, theta = 0;
        double dr = 0, dc = 0;  // partner offset in rows and columns
        // First pixels of the counted pairs: rows rlo .. rhi, columns clo .. chi.
        int rlo = 0, rhi = -1, clo = 0, chi = -1;
        long votes = 0;
        long termvotes = 0;  // the votes the terms were divided by
        int64_t S = 0;
        __int128 Si = 0, Sii = 0, Sij = 0, Scon = 0, Q = 0;
        int64_t Fhigh = 0, Flow = 0;  // -sum p ln p in 2^-37 and 2^-89 units
        // The symmetric matrix as its upper triangle, row by row: cell (a, b),
        // a <= b, at rowstart[a] + b - a; a cell off the diagonal stands for (a, b)
        // and (b, a). Kept small so that a thread's cells stay in its core's cache.
        int64_t* cell = nullptr;  // kCells counts
        double* term = nullptr;   // kCells terms p ln p as last computed (0 for an empty cell)
        double entropy = 0, contrast = 0, correlation = 0, power = 0;
        rowslot* slots = nullptr;  // kSlots, row i in slot i % kSlots
    };

    const image2d* image;
    int winsize;
    int half;
    bool plain;  // the image has a non-finite pixel: windows go through GLCP
    bool needentropy, needcorrelation, needpower;
    bool tracking;  // cells changed by a move are listed (for the entropy or the power)
    std::vector<keystate> keys;
    std::vector<int64_t> store;
    std::vector<double> termstore;
    std::vector<rowslot> slotstore;
    int rowstart[kSide];
    std::vector<uint8_t> offdiagonal;  // per cell: 1 when it stands for two cells
    // Cells changed by the current move of one key: index and count before it.
    std::vector<uint8_t> touched;
    std::vector<int> dirtycell;
    std::vector<int64_t> dirtyold;
    std::vector<double> qs, lq;  // probabilities and their logarithms
    int ndirty;
    double windowmean;
    GLCP fallback;

    void rectangle(const keystate& k, int xmin, int xmax, int ymin, int ymax, int& rlo, int& rhi, int& clo,
                   int& chi) const;
    // Adds (sign 1) or removes (sign -1) the pairs whose first pixel is in row i,
    // columns j0 .. j1.
    // save, when given, receives what the strip added (sign 1).
    void strip(keystate& k, int i, int j0, int j1, int sign, rowslot* save = nullptr);
    // Removes or adds a row of pairs: a whole row kept in its slot is taken back from
    // there; anything else is sampled (and a whole row added is kept).
    void row(keystate& k, int i, int j0, int j1, int sign, bool whole);
    void mark(int idx, int64_t before);
    void commit(keystate& k);
    void statistics(keystate& k);
    int moveplain(int x, int y);
};

#endif
