/*
 * Finds the shift between two images by comparing soft-binned histograms of their overlap. init
 * loads the pair, after which there are two separate ways to go: a scan over column offsets scored
 * by mutual information, or a pyramid search scored by an entropy ratio, which hands its surviving
 * shifts from the coarsest level down to the full images. Shifts in the pyramid are fractions of
 * the image size, so they mean the same at each level. The scan keeps its current offset and the
 * name derived from it in the object, and the scan overlay uses both. Overlays of a pair and a
 * polynomial fit solved by iteration complete the code.
 */
#include "imagealign.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <utility>

#include "clampedint.h"
#include "fatal.h"
#include "parallel.h"
#include "picturefile.h"
#include "subimage.h"

namespace {

// Histogram arrays must hold kBins doubles, joint ones kBins * kBins with a's bin as the row and
// b's as the column.
const int kBins = 16;
// The masked score needs more common pixels than this.
const int kMinCommonPixels = 26213;
// The column-offset scan works on images of this size only.
const int kScanSize = 512;
const int kMaxJacobiSweeps = 10000;

// The bin coordinate of a value: weight 1 - f to bin k, f to bin k + 1.
inline void softbin(double v, int& k, double& f)
{
    // A value of 3.25 gives k = 3 and f = 0.25, so bin 3 gets 0.75 and bin 4 gets 0.25. For 15.5
    // the second half would belong to bin 16, which does not exist; callers test k + 1 < kBins and
    // drop it.
    if (v >= 0 && v < kBins) {
        k = (int)v;  // truncation, as modf splits a non-negative value
        f = v - k;
    } else if (v >= kBins) {
        k = kBins - 1;
        f = 0;
    } else {  // below 0, or NaN
        // NaN fails both comparisons above and lands here, so it counts wholly in bin 0 and is not
        // cast to int.
        k = 0;
        f = 0;
    }
}

// A rows x cols window of a row-major buffer, first pixel at data.
struct window {
    // Borrowed from the image, so a window must not outlive its image's buffer. stride is the full
    // image width, which may exceed cols.
    const double* data;
    size_t stride;
    int rows;
    int cols;
    double at(int i, int j) const { return data[(size_t)i * stride + j]; }
};

window windowof(const image2d& img, int r0, int c0, int rows, int cols)
{
    // Nothing is checked here: the caller must pass a rectangle inside the image, as overlap
    // computes it.
    return window{img.data + (size_t)r0 * img.width + c0, (size_t)img.width, rows, cols};
}

// Soft-binned marginal histograms of both windows and their joint histogram,
// unnormalised, over the pixels where both masks (when given) are above 0.5. Every
// bin sums its pixels' weights in pixel order (rows outer), exactly as calcpmf and
// calcjpmf do on copies of the windows. unit: every value of both windows lies in
// [0, 1), so every pixel splits its weight between bins 0 and 1 and the sums can be
// kept in registers.
void accumulate(const window& A, const window& B, const window* MA, const window* MB, bool unit,
                double* pa, double* pb, double* joint)
{
    std::fill(pa, pa + kBins, 0.0);
    std::fill(pb, pb + kBins, 0.0);
    std::fill(joint, joint + kBins * kBins, 0.0);
    // With fa = 0.25 and fb = 0.5 a pixel adds 0.375, 0.375, 0.125 and 0.125 to the four joint
    // bins, one in total. The other bins keep the zeros filled in above. Masks are not handled on
    // this path, hence the test for MA.
    if (unit && MA == nullptr) {
        double a0 = 0, a1 = 0, b0 = 0, b1 = 0, j00 = 0, j01 = 0, j10 = 0, j11 = 0;
        for (int i = 0; i < A.rows; i++) {
            const double* ra = A.data + (size_t)i * A.stride;
            const double* rb = B.data + (size_t)i * B.stride;
            for (int j = 0; j < A.cols; j++) {
                const double fa = ra[j], fb = rb[j];
                const double ga = 1 - fa, gb = 1 - fb;
                a0 += ga;
                a1 += fa;
                b0 += gb;
                b1 += fb;
                j00 += ga * gb;
                j01 += ga * fb;
                j10 += fa * gb;
                j11 += fa * fb;
            }
        }
        pa[0] = a0;
        pa[1] = a1;
        pb[0] = b0;
        pb[1] = b1;
        joint[0] = j00;
        joint[1] = j01;
        joint[kBins] = j10;
        joint[kBins + 1] = j11;
        return;
    }
    for (int i = 0; i < A.rows; i++) {
        for (int j = 0; j < A.cols; j++) {
            // The masks come as a pair: MB is read whenever MA is given. Because the test is
            // negated, a NaN in a mask leaves the pixel out.
            if (MA && !(MA->at(i, j) > 0.5 && MB->at(i, j) > 0.5))
                continue;
            int ka, kb;
            double fa, fb;
            softbin(A.at(i, j), ka, fa);
            softbin(B.at(i, j), kb, fb);
            const double ga = 1 - fa, gb = 1 - fb;
            pa[ka] += ga;
            // The share beyond the top bin is lost, not folded back, so a histogram's sum can be
            // less than its pixel count. normalise therefore divides by the actual sum.
            if (ka + 1 < kBins)
                pa[ka + 1] += fa;
            pb[kb] += gb;
            if (kb + 1 < kBins)
                pb[kb + 1] += fb;
            joint[ka * kBins + kb] += ga * gb;
            if (kb + 1 < kBins)
                joint[ka * kBins + kb + 1] += ga * fb;
            if (ka + 1 < kBins)
                joint[(ka + 1) * kBins + kb] += fa * gb;
            if (ka + 1 < kBins && kb + 1 < kBins)
                joint[(ka + 1) * kBins + kb + 1] += fa * fb;
        }
    }
}

void normalise(double* h, int n)
{
    // The histogram must hold some weight, since its sum is the divisor. The scoring functions
    // check for an overlap, or for enough common pixels, before they get here.
    double sum = 0;
    for (int k = 0; k < n; k++)
        sum += h[k];
    for (int k = 0; k < n; k++)
        h[k] /= sum;
}

// (HA + HB) / HAB of normalised histograms.
double entropyscore(const double* pa, const double* pb, const double* joint)
{
    // Example: two marginals of 0.5, 0.5 with a joint histogram of 0.5 on the diagonal give 2 ln 2
    // / ln 2 = 2; with 0.25 in all four joint bins they give 2 ln 2 / 2 ln 2 = 1. A higher score
    // thus means that one image tells more about the other. The base of the logarithm cancels out.
    double ha = 0, hb = 0, hab = 0;
    for (int k = 0; k < kBins; k++) {
        if (pa[k] > 0)
            ha -= pa[k] * std::log(pa[k]);
        if (pb[k] > 0)
            hb -= pb[k] * std::log(pb[k]);
    }
    for (int ka = 0; ka < kBins; ka++)
        for (int kb = 0; kb < kBins; kb++) {
            const double p = joint[ka * kBins + kb];
            // An empty bin contributes nothing to an entropy, and its logarithm must not be taken.
            if (pa[ka] > 0 && pb[kb] > 0 && p > 0)
                hab -= p * std::log(p);
        }
    return (ha + hb) / hab;
}

// The overlap of b shifted by (dx, dy) against a: a's window at (ra, ca), b's at
// (rb, cb), n x m. False when it is under 5% of a (or empty).
bool overlap(const image2d& a, const image2d& b, int dx, int dy, int& ra, int& rb, int& ca,
             int& cb, int& n, int& m)
{
    if (a.npixels() == 0 || b.npixels() == 0)
        return false;
    // A positive dx puts b's first row on row dx of a, a negative one puts a's first row on row
    // -dx of b. With both 512 high, dx = 100 gives ra = 100, rb = 0 and dx = -100 gives ra = 0, rb
    // = 100, each with n = 412. Columns follow dy in the same way.
    const long lra = std::max<long>(dx, 0), lrb = std::max<long>(-(long)dx, 0);
    const long lca = std::max<long>(dy, 0), lcb = std::max<long>(-(long)dy, 0);
    const long ln = std::min<long>(a.height - lra, b.height - lrb);
    const long lm = std::min<long>(a.width - lca, b.width - lcb);
    if (ln <= 0 || lm <= 0)
        return false;
    // For a 512 x 512 image a the limit is 13107.2 pixels: 25 full rows (12800) are refused, 26
    // (13312) accepted. The outputs are set only after this test, so a caller must not use them
    // when the result is false.
    if (0.05 * a.width * a.height > (double)(ln * lm))
        return false;
    ra = (int)lra;
    rb = (int)lrb;
    ca = (int)lca;
    cb = (int)lcb;
    n = (int)ln;
    m = (int)lm;
    return true;
}

// True when every pixel of the window lies in [0, 1).
bool unitrange(const window& w)
{
    // The negated test makes a NaN fail as well, which keeps it off the register path, where it
    // would spoil the sums. A window without pixels passes.
    for (int i = 0; i < w.rows; i++)
        for (int j = 0; j < w.cols; j++)
            if (!(w.at(i, j) >= 0 && w.at(i, j) < 1))
                return false;
    return true;
}

bool unitrange(const image2d& img)
{
    // An image without pixels is given zero rows, so its data pointer is not read.
    return unitrange(windowof(img, 0, 0, img.npixels() > 0 ? img.height : 0, img.width));
}

// The unmasked score. unit: 1 when every value of both images lies in [0, 1), 0
// when not known, and the windows are then looked at.
double scoreof(const image2d& a, const image2d& b, int dx, int dy, int unit)
{
    int ra, rb, ca, cb, n, m;
    // 0 marks a shift that cannot be scored; the level search counts and keeps only scores above
    // 0.
    if (!overlap(a, b, dx, dy, ra, rb, ca, cb, n, m))
        return 0;
    const window wa = windowof(a, ra, ca, n, m), wb = windowof(b, rb, cb, n, m);
    // unit == 1 saves looking at both windows again for each shift. With 0 the windows decide for
    // themselves, so a window can qualify even when its whole image does not.
    const bool inunit = unit == 1 || (unitrange(wa) && unitrange(wb));
    double pa[kBins], pb[kBins], joint[kBins * kBins];
    accumulate(wa, wb, nullptr, nullptr, inunit, pa, pb, joint);
    normalise(pa, kBins);
    normalise(pb, kBins);
    normalise(joint, kBins * kBins);
    return entropyscore(pa, pb, joint);
}

// A 16-bit quantum of a shade, clamped to [0, 1] (a quantum wraps around instead).
Magick::Quantum quantumof(double v)
{
    // Written as a negation so that NaN becomes 0 too. Within the range the product is cut, not
    // rounded: 0.5 gives 32767.
    if (!(v > 0))
        return 0;
    if (v >= 1)
        return 65535;
    return (Magick::Quantum)std::trunc(65535 * v);
}

// One value's soft-binned weight added to the histogram pmf.
inline void addsoft(double* pmf, double v)
{
    int k;
    double f;
    softbin(v, k, f);
    pmf[k] += 1 - f;
    if (k + 1 < kBins)
        pmf[k + 1] += f;
}

// One pair of values' soft-binned weight added to the joint histogram.
inline void addsoftjoint(double* joint, double a, double b)
{
    int ka, kb;
    double fa, fb;
    softbin(a, ka, fa);
    softbin(b, kb, fb);
    joint[ka * kBins + kb] += (1 - fa) * (1 - fb);
    if (kb + 1 < kBins)
        joint[ka * kBins + kb + 1] += (1 - fa) * fb;
    if (ka + 1 < kBins)
        joint[(ka + 1) * kBins + kb] += fa * (1 - fb);
    if (ka + 1 < kBins && kb + 1 < kBins)
        joint[(ka + 1) * kBins + kb + 1] += fa * fb;
}

}  // namespace

imagealign::imagealign() : chara(0), charb(0), numa(0), numb(0), mi(0), offset(0) {}

imagealign::~imagealign() {}

// Leaves name as it was; setid or setoffset builds it from the new offset.
long imagealign::init(image2d& a, image2d& b, int o)
{
    offset = o;
    imga.load(&a);
    imgb.load(&b);
    return 0;
}

// Characters A and B with numbers 1 and 2 at offset 37 give "A1B2_37". Three ints of at most 11
// characters each fit the buffer easily.
void imagealign::buildname()
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%c%i%c%i_%i", chara, numa, charb, numb, offset);
    name = buf;
}

long imagealign::setid(char ca, int na, char cb, int nb)
{
    chara = ca;
    numa = na;
    charb = cb;
    numb = nb;
    buildname();
    return 0;
}

// Rebuilds the name as well, so that the file written by write() carries the offset it shows.
long imagealign::setoffset(int o)
{
    offset = o;
    buildname();
    return 0;
}

// pmf needs room for kBins values and is overwritten. This is the plain form of the marginal sums
// in accumulate, one image at a time.
long imagealign::calcpmf(double* pmf, image2d& img)
{
    std::fill(pmf, pmf + kBins, 0.0);
    const size_t n = img.npixels();
    for (size_t i = 0; i < n; i++)
        addsoft(pmf, img.data[i]);
    normalise(pmf, kBins);
    return 0;
}

// The mask is read at the image's own row and column, so it must cover the image and select at
// least one pixel for the normalisation to have a sum.
long imagealign::calcpmf(double* pmf, image2d& img, image2d& mask)
{
    std::fill(pmf, pmf + kBins, 0.0);
    for (int i = 0; i < img.height && img.data; i++) {
        for (int j = 0; j < img.width; j++) {
            if (!(mask.getpixel(i, j) > 0.5))
                continue;
            addsoft(pmf, img.data[(size_t)i * img.width + j]);
        }
    }
    normalise(pmf, kBins);
    return 0;
}

// Pairs the pixels by their index in the buffer, which is only meaningful for equal shapes; a
// mismatch ends the process.
long imagealign::calcjpmf(double* joint, image2d& a, image2d& b)
{
    if (a.height != b.height || a.width != b.width) {
        std::cout << "ERROR size in joint pmf calculation failed\n";
        fatal_exit(1);
    }
    std::fill(joint, joint + kBins * kBins, 0.0);
    const size_t n = std::min(a.npixels(), b.npixels());
    for (size_t i = 0; i < n; i++)
        addsoftjoint(joint, a.data[i], b.data[i]);
    normalise(joint, kBins * kBins);
    return 0;
}

long imagealign::calcjpmf(double* joint, image2d& a, image2d& b, image2d& mask)
{
    if (a.height != b.height || a.width != b.width) {
        std::cout << "ERROR size in joint pmf calculation failed\n";
        fatal_exit(1);
    }
    std::fill(joint, joint + kBins * kBins, 0.0);
    for (int i = 0; i < a.height && a.data && b.data; i++) {
        for (int j = 0; j < a.width; j++) {
            if (!(mask.getpixel(i, j) > 0.5))
                continue;
            addsoftjoint(joint, a.data[(size_t)i * a.width + j], b.data[(size_t)i * b.width + j]);
        }
    }
    normalise(joint, kBins * kBins);
    return 0;
}

double imagealign::miscore(image2d& a, image2d& b, int dx, int dy)
{
    return scoreof(a, b, dx, dy, 0);
}

// Reaches the score of the unmasked miscore by another route: the two windows are cut out as
// images of their own and go through calcpmf and calcjpmf. Pixels are added in the same order, so
// a change to the binning in accumulate must be made in addsoft and addsoftjoint too.
double imagealign::miscore_copied(image2d& a, image2d& b, int dx, int dy)
{
    int ra, rb, ca, cb, n, m;
    if (!overlap(a, b, dx, dy, ra, rb, ca, cb, n, m))
        return 0;
    subimage wa, wb;
    wa.init(a.data, ra, ra + n, ca, ca + m, a.height, a.width);
    wb.init(b.data, rb, rb + n, cb, cb + m, b.height, b.width);
    image2d ia, ib;
    ia.load(&wa);
    ib.load(&wb);
    double pa[kBins], pb[kBins], joint[kBins * kBins];
    calcpmf(pa, ia);
    calcpmf(pb, ib);
    calcjpmf(joint, ia, ib);
    return entropyscore(pa, pb, joint);
}

double imagealign::miscore(image2d& a, image2d& b, image2d& maska, image2d& maskb, int dx, int dy)
{
    // Each mask is read at the same window as its image, so its size must match exactly. A misfit
    // is printed and scored 0 like an unusable shift.
    if (maska.height != a.height || maska.width != a.width || maskb.height != b.height ||
        maskb.width != b.width || (a.npixels() > 0 && maska.npixels() == 0) ||
        (b.npixels() > 0 && maskb.npixels() == 0)) {
        std::cout << "ERROR masks of " << maska.height << "x" << maska.width << " and "
                  << maskb.height << "x" << maskb.width << " do not fit images of " << a.height
                  << "x" << a.width << " and " << b.height << "x" << b.width << "\n";
        return 0;
    }
    int ra, rb, ca, cb, n, m;
    if (!overlap(a, b, dx, dy, ra, rb, ca, cb, n, m))
        return 0;
    const window ma = windowof(maska, ra, ca, n, m), mb = windowof(maskb, rb, cb, n, m);
    long common = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++)
            if (ma.at(i, j) > 0.5 && mb.at(i, j) > 0.5)
                common++;
    // Checked before any histogram is built, which also ensures that the sums to divide by are not
    // zero. Exactly kMinCommonPixels is still too few.
    if (common <= kMinCommonPixels)
        return 0;
    double pa[kBins], pb[kBins], joint[kBins * kBins];
    accumulate(windowof(a, ra, ca, n, m), windowof(b, rb, cb, n, m), &ma, &mb, false, pa, pb,
               joint);
    normalise(pa, kBins);
    normalise(pb, kBins);
    normalise(joint, kBins * kBins);
    return entropyscore(pa, pb, joint);
}

// Scores the current offset by mutual information, the sum of p log(p / (pa pb)), unlike the ratio
// used for free shifts: independent images give 0 here, not 1. The result is also kept in mi,
// which is reset first so that a refused call returns 0.
double imagealign::miscore()
{
    mi = 0;
    if (imga.height != kScanSize || imga.width != kScanSize || imgb.height != kScanSize ||
        imgb.width != kScanSize || imga.npixels() == 0 || imgb.npixels() == 0 || offset < 0 ||
        offset >= kScanSize) {
        std::cout << "ERROR column offset score needs two 512 x 512 images and an offset in "
                     "0 .. 511, not "
                  << imga.height << "x" << imga.width << " and " << imgb.height << "x"
                  << imgb.width << " at " << offset << "\n";
        return mi;
    }
    // a's columns from offset on are compared with b's first columns: offset 100 leaves 412 common
    // columns. The 5% limit of overlap does not apply to this scan.
    const int m = kScanSize - offset;
    double pa[kBins], pb[kBins], joint[kBins * kBins];
    accumulate(windowof(imga, 0, offset, kScanSize, m), windowof(imgb, 0, 0, kScanSize, m),
               nullptr, nullptr, false, pa, pb, joint);
    normalise(pa, kBins);
    normalise(pb, kBins);
    normalise(joint, kBins * kBins);
    for (int ka = 0; ka < kBins; ka++)
        for (int kb = 0; kb < kBins; kb++) {
            const double p = joint[ka * kBins + kb];
            if (pa[ka] > 0 && pb[kb] > 0 && p > 0)
                mi += p * std::log(p / (pa[ka] * pb[kb]));
        }
    return mi;
}

// Scores the offsets lo .. hi - 1 into scores, which must hold hi - lo values, and returns the
// best offset. Afterwards offset and name stand at the last one tried, so call setoffset with the
// result before write().
int imagealign::search(int lo, int hi, double* scores)
{
    for (int o = lo; o < hi; o++) {
        setoffset(o);
        scores[o - lo] = miscore();
    }
    double sum = 0, max = 0;
    int best = 0;
    for (int o = lo; o < hi; o++) {
        double& s = scores[o - lo];
        // Negative scores are raised to 0 so that they cannot shrink the sum used as the divisor
        // below.
        if (s < 0)
            s = 0;
        sum += s;
        // The strict comparison keeps the lowest offset among equal scores. Without a positive
        // score best stays 0, whatever lo is.
        if (s > max) {
            max = s;
            best = o;
        }
    }
    // A scan without any positive score has nothing to normalise (0 / 0).
    const bool inside = lo + 10 < best && best < hi - 10 && sum > 0;
    // A peak within 10 of either end blanks the whole scan: for 0 .. 512 only a best offset of 11
    // .. 501 keeps its scores. The offset itself is returned in either case, so the zeros are the
    // caller's sign of a rejected peak.
    for (int o = lo; o < hi; o++)
        scores[o - lo] = inside ? scores[o - lo] / sum : 0;
    return best;
}

long imagealign::search(image2d& a, image2d& b, std::vector<transform>& candidates,
                        std::vector<transform>& out, transform& best)
{
    const int h = a.height, w = a.width;
    // Equal keys under tcmp merge here, so a repeated candidate is scored once and weighs once in
    // the average and the deviation.
    std::map<transform, double, tcmp> scores;
    for (const transform& c : candidates)
        scores.emplace(c, 0.0);

    // Candidates that fall on one whole shift of this level share its score, which
    // is computed once; the shifts are scored side by side on the machine's cores.
    std::map<std::pair<int, int>, double> shifts;
    for (const auto& e : scores)
        if (!(e.first.y < 0))
            shifts.emplace(std::make_pair(truncated(h * e.first.x), truncated(w * e.first.y)), 0.0);
    // A map has no index, so its iterators are collected for the pool. Each job writes only its
    // own entry and nothing is inserted meanwhile, so no lock is needed.
    std::vector<std::map<std::pair<int, int>, double>::iterator> jobs;
    for (auto it = shifts.begin(); it != shifts.end(); ++it)
        jobs.push_back(it);
    const int unit = unitrange(a) && unitrange(b) ? 1 : 0;
    parallel_for(jobs.size(), 0, [&](size_t k) {
        jobs[k]->second = scoreof(a, b, jobs[k]->first.first, jobs[k]->first.second, unit);
    });

    double sum = 0;
    int alignments = 0;
    // Runs on the calling thread in key order, so the printed lines and the rounding of the sum do
    // not depend on how the pool was scheduled.
    for (auto& e : scores) {
        const transform& t = e.first;
        double score = 0;
        // The key must be computed exactly as when shifts was filled; a different one would make
        // operator[] insert a new entry with score 0.
        if (!(t.y < 0))
            score = shifts[std::make_pair(truncated(h * t.x), truncated(w * t.y))];
        e.second = score;
        if (score > 0)
            alignments++;
        std::cout << "calculating... " << h << " " << w << " " << t.x << ":" << t.y << " "
                  << t.x * h << "::" << t.y * w << " " << score << "\n";
        sum += score;
    }
    // Only positive scores count. For 1.2, 1.0 and 0 the average is 1.1, the deviation below 0.1
    // and the cutoff 1.2 - 0.1 = 1.1, so only the first candidate survives.
    const double avg = sum / alignments;
    std::cout << "number of alignments: " << alignments << " avg: " << avg << "\n";

    double dev = 0, max = 0;
    for (const auto& e : scores) {
        if (e.second > 0)
            dev += (avg - e.second) * (avg - e.second);
        // best is written only for a score above 0; otherwise it keeps the value the caller passed
        // in, in the pyramid that of the coarser level.
        if (e.second > max) {
            max = e.second;
            best = e.first;
        }
    }
    const double sd = std::sqrt(dev / alignments);
    std::cout << "max: " << max << " "
              << "cutoff: " << (max - sd) << "\n";

    // Survivors and their neighbours half a pixel of this level away: one pixel of
    // the next finer level.
    const double hx = 1.0 / (2.0 * h), hy = 1.0 / (2.0 * w);
    std::map<transform, int, tcmp> next;
    for (const auto& e : scores) {
        if (!(e.second > max - sd))
            continue;
        // With h = 64 the step is 1/128: half a row here, one whole row in the next level of 128.
        // The survivor itself is kept along with its eight neighbours.
        const double x = e.first.x, y = e.first.y;
        const transform around[9] = {{x, y},           {x - hx, y},      {x + hx, y},
                                     {x, y - hy},      {x, y + hy},      {x - hx, y - hy},
                                     {x - hx, y + hy}, {x + hx, y - hy}, {x + hx, y + hy}};
        for (const transform& t : around)
            next.emplace(t, 0);
    }
    // Neighbours shared by several survivors appear once, thanks to the map. They are appended;
    // out is not cleared here.
    for (const auto& e : next)
        out.push_back(e.first);
    return 0;
}

// Searches the reduced pairs from coarse to fine, then the full images, and returns the shift in
// full-size pixels. Images of 512 x 512 start at 64 x 64. Images too small for that give -1 and a
// zero shift.
long imagealign::searchmultires(transform& result)
{
    std::cout << "loading low res...\n";
    // The pyramid is kept in members, so what an earlier call left is dropped first.
    for (int k = 0; k < 4; k++) {
        lowa[k] = image2d();
        lowb[k] = image2d();
    }
    lowa[0].loadlowres(&imga, 2);
    lowb[0].loadlowres(&imgb, 2);
    std::cout << "0 ";
    for (int k = 1; k <= 3; k++) {
        lowa[k].loadlowres(&lowa[k - 1], 2);
        lowb[k].loadlowres(&lowb[k - 1], 2);
        std::cout << k << " ";
    }
    std::cout << "\n";

    // The coarsest searched level is the third reduction; an empty one leaves nothing
    // to search.
    if (lowa[2].npixels() == 0 || lowb[2].npixels() == 0) {
        std::cout << "ERROR images of " << imga.height << "x" << imga.width << " and "
                  << imgb.height << "x" << imgb.width
                  << " are too small for the pyramid search (8 x 8 at least)\n";
        result.x = 0;
        result.y = 0;
        return -1;
    }

    // Column shifts at row shift 0, both signs of each: the list collapses to the
    // distinct keys in the level search, and only those with y >= 0 are scored.
    const int r3 = lowa[2].height, c3 = lowa[2].width;
    // The start list varies only the column shift. Row shifts arise solely from the neighbours
    // that search adds: with 512 rows those are 4, then 2, then 1 full-size rows, so the result
    // stays within 7 rows either way.
    std::vector<transform> candidates;
    candidates.reserve((size_t)4 * r3 * c3);
    for (int row = 0; row < r3; row++) {
        for (int e = 0; e < c3; e++) {
            const double y = (double)e / c3;
            candidates.push_back({0.0, y});
            candidates.push_back({-0.0, y});
            candidates.push_back({-0.0, -y});
            candidates.push_back({0.0, -y});
        }
    }

    transform best = {0, 0};
    std::vector<transform> out;
    for (int n = 2; n >= 0; n--) {
        std::cout << "seearching level: " << n << " : " << candidates.size() << " "
                  << lowa[n].height << ":" << lowb[n].width << "\n";
        search(lowa[n], lowb[n], candidates, out, best);
        candidates = out;
    }
    // The last pass scores the full-size images, and only best is taken from it.
    search(imga, imgb, candidates, out, best);

    // Turns fractions back into pixels. The column shift is not negative, because search gives
    // candidates with y below 0 no score.
    result.x = imga.height * best.x;
    result.y = imga.width * best.y;
    std::cout << "best transform: " << result.x << " " << result.y << "\n";
    return 0;
}

// Overlays a in red and b in blue on a black canvas, so matching areas look magenta. A negative
// shift moves a instead of b: t.x = -5 puts a's first row on canvas row 5 and b's on row 0.
long imagealign::write(image2d& a, image2d& b, transform t, Magick::Image& out)
{
    const int width = a.width + b.width, height = a.height + b.height;
    if (width <= 0 || height <= 0 || (a.npixels() == 0 && b.npixels() == 0)) {
        std::cout << "ERROR no image to overlay\n";
        return -1;
    }
    const double arow = t.x >= 0 ? 0 : -t.x, brow = t.x >= 0 ? t.x : 0;
    const double acol = t.y >= 0 ? 0 : -t.y, bcol = t.y >= 0 ? t.y : 0;
    Magick::Image picture(Magick::Geometry(width, height), Magick::Color("black"));
    picture.type(Magick::TrueColorType);
    picture.modifyImage();
    Magick::PixelPacket* p = picture.getPixels(0, 0, width, height);
    for (int i = 0; i < height; i++) {
        // Source positions stay doubles until they have passed the range tests below, so a huge
        // shift cannot overflow an integer index.
        const double ia = std::trunc(i - arow), ib = std::trunc(i - brow);
        for (int j = 0; j < width; j++, p++) {
            p->red = p->green = p->blue = 0;
            const double ja = std::trunc(j - acol), jb = std::trunc(j - bcol);
            if (ia >= 0 && ia < a.height && ja >= 0 && ja < a.width && a.data)
                p->red = quantumof(a.data[(size_t)ia * a.width + (size_t)ja]);
            if (ib >= 0 && ib < b.height && jb >= 0 && jb < b.width && b.data)
                p->blue = quantumof(b.data[(size_t)ib * b.width + (size_t)jb]);
        }
    }
    // Pixels changed through the pointer take effect in the image only with this call, so it must
    // come before the copy.
    picture.syncPixels();
    out = picture;
    return 0;
}

long imagealign::write()
{
    // The loops below read b over a's rows and columns, hence the demand on b's size. The upper
    // limit on offset keeps width from overflowing.
    if (imga.npixels() == 0 || imgb.npixels() == 0 || imgb.height < imga.height ||
        imgb.width < imga.width || offset < 0 || offset > INT_MAX - imga.width) {
        std::cout << "ERROR scan overlay needs a second image at least as large as the first ("
                  << imga.height << "x" << imga.width << ", " << imgb.height << "x" << imgb.width
                  << ") and an offset of 0 or more, not " << offset << "\n";
        return -1;
    }
    const int width = imga.width + offset, height = imga.height;
    Magick::Image picture(Magick::Geometry(width, height), Magick::Color("black"));
    picture.type(Magick::TrueColorType);
    picture.modifyImage();
    Magick::PixelPacket* p = picture.getPixels(0, 0, width, height);
    for (int i = 0; i < imga.height; i++) {
        // Column j of b lands on column j + offset of a, the same pairing that miscore() scores.
        // At width 512 and offset 100 the picture is 612 wide and columns 100 .. 511 show both
        // images.
        for (int j = 0; j < imga.width; j++) {
            p[(size_t)i * width + j].red = quantumof(imga.data[(size_t)i * imga.width + j]);
            p[(size_t)i * width + j + offset].blue =
                quantumof(imgb.data[(size_t)i * imgb.width + j]);
        }
    }
    picture.syncPixels();
    return writepicture(picture, (name + ".jpg").c_str());
}

// Least-squares polynomial through n points, found from the normal equations. coef receives degree
// + 1 values, the constant term first. The return value is the last change of the iteration, by
// which a caller can tell how well it settled.
double imagealign::linearfit(points* p, int n, double* coef, int degree)
{
    const int terms = degree + 1;
    if (n < 1 || degree < 0 || p == nullptr || coef == nullptr) {
        std::cout << "ERROR matrix size\n" << n << "x" << terms << "\n";
        fatal_exit(1);
    }
    matrix v(n, terms), y(n, 1);
    for (int i = 0; i < n; i++) {
        // Each point gives a row of powers: x = 2 with degree 2 gives 1, 2, 4.
        v.set(1.0, i, 0);
        for (int k = 1; k < terms; k++)
            v.set(std::pow(p[i].x, k), i, k);
        y.set(p[i].y, i, 0);
    }
    const matrix vt = v.transpose();
    matrix m = vt * v;
    matrix yp = vt * y;
    if (m.rows() != terms || m.cols() != terms || yp.rows() != terms || yp.cols() != 1) {
        std::cout << "ERROR matrix size\n"
                  << m.rows() << "x" << m.cols() << "\n"
                  << yp.rows() << "x" << yp.cols() << "\n";
        fatal_exit(1);
    }
    matrix s(terms, 1);
    const double change = jacobi(m, s, yp);
    for (int k = 0; k < terms; k++)
        coef[k] = s.get(k, 0);
    return change;
}

// Solves A x = b starting from zero, computing each sweep entirely from the previous one. For rows
// (2, 1) and (1, 2) with b = (3, 3) it goes 1.5, then 0.75, and closes in on 1. Convergence is not
// certain for every matrix, so there are exits for divergence and for too many sweeps.
double imagealign::jacobi(matrix& A, matrix& x, matrix& b)
{
    const int n = x.rows();
    std::vector<double> old(n, 0.0), next(n, 0.0);
    int counter = 1;
    double change = 0;
    for (int sweep = 1;; sweep++) {
        change = 0;
        for (int j = 0; j < n; j++) {
            double sum = 0;
            for (int k = 0; k < n; k++)
                sum += A.get(j, k) * old[k];
            // The residual of row j over its diagonal element. A zero there makes the change
            // infinite or NaN, which the finiteness test below catches.
            const double d = (b.get(j, 0) - sum) / A.get(j, j);
            next[j] = old[j] + d;
            change += std::fabs(d);
        }
        if (!std::isfinite(change)) {
            std::cout << "ERROR jacobi iteration diverged in sweep " << sweep << ": change "
                      << change << "\n";
            break;
        }
        // The counter starts at 1, so 19 sweeps with a small change are needed. They need not be
        // consecutive, as it is not reset.
        if (change < 1e-4 && ++counter == 20)
            break;
        if (sweep == kMaxJacobiSweeps) {
            std::cout << "ERROR jacobi iteration stopped after " << sweep
                      << " sweeps without converging: change " << change << "\n";
            break;
        }
        std::swap(old, next);
    }
    // Each way out of the loop leaves before the swap, so the newest values are in next.
    for (int j = 0; j < n; j++)
        x.set(next[j], j, 0);
    return change;
}
