#ifndef IMAGEALIGN_H
#define IMAGEALIGN_H

#include <Magick++.h>

#include <string>
#include <vector>

#include "image2d.h"
#include "matrix.h"

// The older registration engine: finds the translation of a second image against a
// first with a mutual-information score of its own over 16 soft bins, on strongly
// reduced copies of both images first and then on ever finer ones, keeping only the
// best candidates and their neighbours at each level.
//
// The 16-bin score. A pixel value v is a bin coordinate: k = trunc(v), f = v - k;
// v adds 1 - f to bin k and f to bin k + 1 when k + 1 < 16 (at k = 15 the weight f
// is dropped). Values below 0 (and NaN) count whole in bin 0, values of 16 or more
// whole in bin 15. Nothing rescales the images: equalised images, with values in
// [0, 1), split every pixel's weight between bins 0 and 1. The score of an overlap
// is (HA + HB) / HAB with natural-log entropies of the two marginal histograms and
// of the joint one: between 1 and 2 for images that overlap enough, 0 when the
// overlap is below 5% of the first image.
//
// Shifts are x rows (the first image index) and y columns: b shifted by (dx, dy)
// means pixel (r, c) of a meets pixel (r - dx, c - dy) of b. Inside the search a
// shift is a fraction of the current level's size, so one value means the same
// shift at every level; searchmultires gives it in level-0 pixels.
//
// The class also holds a one-dimensional column-offset scan of two 512 x 512 images
// with a classic mutual information, an overlay writer for it, a masked score and a
// least-squares polynomial fit. The images are owned copies.
class imagealign {
public:
    struct transform {
        double x;  // rows
        double y;  // columns
    };
    // One sample of the polynomial fit.
    struct points {
        double x;
        double y;
    };

    image2d imga;     // first image, level 0 (a copy)
    image2d imgb;     // second image, level 0
    image2d lowa[4];  // first image, levels 1 to 4, each half the size of the one before
    image2d lowb[4];  // second image, levels 1 to 4
    char chara;       // the two image ids, for the scan overlay's file name
    char charb;
    int numa;
    int numb;
    double mi;         // result of the last column-offset score
    int offset;        // column offset of the one-dimensional scan
    std::string name;  // "<chara><numa><charb><numb>_<offset>": the scan overlay's base name

    imagealign();
    ~imagealign();
    imagealign(const imagealign&) = delete;
    imagealign& operator=(const imagealign&) = delete;

    // Takes deep copies of a and b and the column offset.
    long init(image2d& a, image2d& b, int offset);
    long setid(char ca, int na, char cb, int nb);
    long setoffset(int o);

    // The 16-bin normalised histogram of img (over the pixels whose mask value is
    // above 0.5). REQUIRES: pmf holds 16 doubles; the mask at least img's size.
    long calcpmf(double* pmf, image2d& img);
    long calcpmf(double* pmf, image2d& img, image2d& mask);
    // The 16 x 16 normalised joint histogram, cell (ka, kb) at ka * 16 + kb. Images of
    // different sizes end the process. REQUIRES: joint holds 256 doubles.
    long calcjpmf(double* joint, image2d& a, image2d& b);
    long calcjpmf(double* joint, image2d& a, image2d& b, image2d& mask);

    // The score of b shifted by dx rows and dy columns against a, taken over the
    // overlap in place (no copy of the windows).
    double miscore(image2d& a, image2d& b, int dx, int dy);
    // The same over the pixels valid (above 0.5) in both masks; 26213 common pixels
    // or fewer score 0. Each mask has its image's size (other sizes score 0 after a
    // line).
    double miscore(image2d& a, image2d& b, image2d& maska, image2d& maskb, int dx, int dy);
    // The unmasked score the plain way: both windows copied out and scored with
    // calcpmf and calcjpmf. The fast score above is held to it.
    double miscore_copied(image2d& a, image2d& b, int dx, int dy);
    // Classic mutual information of imga's columns offset .. 511 against imgb's
    // columns 0 .. 511 - offset, all 512 rows; also kept in mi. Other image sizes and
    // offsets outside 0 .. 511 score 0 after a line.
    double miscore();

    // The column-offset scan over lo .. hi - 1; scores receives hi - lo values,
    // normalised to sum 1 when the best offset lies more than 10 inside both ends and
    // all 0 otherwise. Returns the best offset (0 when none scores above 0).
    int search(int lo, int hi, double* scores);
    // Scores the candidates (fractions of a's size) on one level, appends the
    // survivors and their eight neighbours to out and sets best to the highest
    // scoring candidate (unchanged when none scores above 0). Negative column
    // shifts score 0.
    long search(image2d& a, image2d& b, std::vector<transform>& candidates,
                std::vector<transform>& out, transform& best);
    // The whole multi-resolution search over imga and imgb; result in level-0
    // pixels. Images whose third reduction is empty (under 8 pixels in a direction)
    // give (0, 0) and -1 after a line.
    long searchmultires(transform& result);

    // Replaces out by an overlay of a (red) and b (blue) shifted by t, of the summed
    // sizes of both. -1 (out unchanged) when both images are empty.
    long write(image2d& a, image2d& b, transform t, Magick::Image& out);
    // Writes the scan overlay of imga (red) and imgb (blue, offset columns to the
    // right) to name + ".jpg". -1 after a line when imga is empty, imgb is smaller
    // than imga, the offset is negative or the picture cannot be written (an
    // earlier picture of that name then stays as it was).
    long write();

    // Least-squares polynomial of the given degree through the n points; coef
    // receives degree + 1 coefficients, lowest power first. Returns the last change
    // sum of jacobi. REQUIRES: coef holds degree + 1 doubles.
    double linearfit(points* p, int n, double* coef, int degree);
    // Solves A x = b by Jacobi sweeps: ends after the 19th sweep whose summed
    // absolute change is below 1e-4, and, after a line, after 10000 sweeps or on a
    // change that is not finite. x receives the last sweep; returns its change sum.
    double jacobi(matrix& A, matrix& x, matrix& b);

private:
    void buildname();
};

// The order of transforms in the search maps: by x, then by y. Keys that compare
// equal both ways are the same (so 0 and -0 are).
struct tcmp {
    bool operator()(const imagealign::transform& a, const imagealign::transform& b) const
    {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    }
};

#endif
