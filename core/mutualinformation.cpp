#include "mutualinformation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include "fatal.h"

namespace {

constexpr int nb = mutualinformation::bins;
constexpr int stride = nb + 1;  // row stride of the padded joint accumulator

// Clamps a pixel value into the histogram's range: below 0 and NaN to 0, 32 and
// above (and +inf) to 31. Values in [0, 32) pass unchanged.
inline double inbins(double v)
{
    if (!(v >= 0.0))
        return 0.0;
    if (v >= double(nb))
        return double(nb - 1);
    return v;
}

// Divides every cell by the sum of all cells, summed in index order.
void normalise(double* h, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += h[i];
    for (int i = 0; i < n; i++)
        h[i] /= sum;
}

// -sum p ln p over the cells with p > 0, in index order.
double entropy(const double* p, int n)
{
    double h = 0.0;
    for (int i = 0; i < n; i++)
        if (p[i] > 0.0)
            h -= p[i] * std::log(p[i]);
    return h;
}

double nmi(const double* p1, const double* p2, const double* joint)
{
    const double h1 = entropy(p1, nb);
    const double h2 = entropy(p2, nb);
    const double h12 = entropy(joint, nb * nb);
    return (h1 + h2) / (2.0 * h12);
}

// The overlap of image a (ha x wa) with image b (hb x wb) shifted by (dx, dy): n
// rows and m columns, starting at (ra, ca) in a and (rb, cb) in b. Worked out in 64
// bits, since the shift may come from a peer and be any int.
struct overlap {
    int ra, rb, ca, cb, n, m;
};

// False when the overlap is empty or under 5% of a's area: such shifts score 0.
// A shift beyond the image in both directions would give two negative counts with
// a positive product; it has no overlap and scores 0 as well.
bool findoverlap(int ha, int wa, int hb, int wb, int dx, int dy, overlap& o)
{
    const long long ra = dx > 0 ? dx : 0, rb = dx < 0 ? -(long long)dx : 0;
    const long long ca = dy > 0 ? dy : 0, cb = dy < 0 ? -(long long)dy : 0;
    const long long n = std::min(ha - ra, hb - rb);
    const long long m = std::min(wa - ca, wb - cb);
    if (n <= 0 || m <= 0)
        return false;
    if (0.05 * wa * ha > double(n * m))
        return false;
    o = overlap{int(ra), int(rb), int(ca), int(cb), int(n), int(m)};
    return true;
}

// Splits a clamped value into its whole part k (0..31) and fraction f.
inline void split(double v, int& k, double& f)
{
    double whole;
    f = std::modf(v, &whole);
    k = int(whole);
}

void windowmaskcheck(subimage& w, const image2d& mask)
{
    if (mask.height != w.getsizex() || mask.width != w.getsizey() ||
        (mask.data == nullptr && mask.height > 0 && mask.width > 0)) {
        std::cout << "ERROR mask size in mutual information score\n";
        fatal_exit(1);
    }
}

void maskcheck(const image2d& img, const image2d& mask)
{
    if (mask.height != img.height || mask.width != img.width ||
        (img.data != nullptr && mask.data == nullptr)) {
        std::cout << "ERROR mask size in mutual information score\n";
        fatal_exit(1);
    }
}

}  // namespace

mutualinformation::mutualinformation()
{
    std::memset(pmf1, 0, sizeof pmf1);
    std::memset(pmf2, 0, sizeof pmf2);
    std::memset(jointpmf, 0, sizeof jointpmf);
}

namespace {

// Adds the soft weight of one value to the marginal histogram pmf.
inline void softadd(double* pmf, double v)
{
    int k;
    double f;
    split(inbins(v), k, f);
    pmf[k] += 1.0 - f;
    if (k + 1 < nb)
        pmf[k + 1] += f;
}

// The normalised histogram of w, or of the pixels where mask is > 0.5.
void softpmf(double* pmf, subimage& w, const image2d* mask)
{
    for (int k = 0; k < nb; k++)
        pmf[k] = 0.0;
    for (int i = 0; i < w.getsizex(); i++)
        for (int j = 0; j < w.getsizey(); j++)
            if (mask == nullptr || mask->data[(size_t)i * mask->width + j] > 0.5)
                softadd(pmf, w.getpixel(i, j));
    normalise(pmf, nb);
}

}  // namespace

int mutualinformation::calcpmf(double* pmf, subimage& w)
{
    softpmf(pmf, w, nullptr);
    return 0;
}

int mutualinformation::calcpmf(double* pmf, subimage& w, image2d& mask)
{
    windowmaskcheck(w, mask);
    softpmf(pmf, w, &mask);
    return 0;
}

namespace {

void jointpair(double* joint, double va, double vb)
{
    int ka, kb;
    double fa, fb;
    split(inbins(va), ka, fa);
    split(inbins(vb), kb, fb);
    joint[ka * nb + kb] += (1.0 - fa) * (1.0 - fb);
    if (kb + 1 < nb)
        joint[ka * nb + kb + 1] += (1.0 - fa) * fb;
    if (ka + 1 < nb)
        joint[(ka + 1) * nb + kb] += fa * (1.0 - fb);
    if (ka + 1 < nb && kb + 1 < nb)
        joint[(ka + 1) * nb + kb + 1] += fa * fb;
}

void jointsizecheck(subimage& a, subimage& b)
{
    if (a.getsizex() != b.getsizex() || a.getsizey() != b.getsizey()) {
        std::cout << "ERROR size in joint pmf calculation failed\n";
        fatal_exit(1);
    }
}

// The normalised joint histogram of a and b, or of the pixels where mask is > 0.5.
void softjpmf(double* joint, subimage& a, subimage& b, const image2d* mask)
{
    for (int c = 0; c < nb * nb; c++)
        joint[c] = 0.0;
    for (int i = 0; i < a.getsizex(); i++)
        for (int j = 0; j < a.getsizey(); j++)
            if (mask == nullptr || mask->data[(size_t)i * mask->width + j] > 0.5)
                jointpair(joint, a.getpixel(i, j), b.getpixel(i, j));
    normalise(joint, nb * nb);
}

}  // namespace

int mutualinformation::calcjpmf(double* joint, subimage& a, subimage& b)
{
    jointsizecheck(a, b);
    softjpmf(joint, a, b, nullptr);
    return 0;
}

int mutualinformation::calcjpmf(double* joint, subimage& a, subimage& b, image2d& mask)
{
    jointsizecheck(a, b);
    windowmaskcheck(a, mask);
    softjpmf(joint, a, b, &mask);
    return 0;
}

double mutualinformation::miscore_reference(image2d& a, image2d& b, int dx, int dy)
{
    overlap o;
    if (a.data == nullptr || b.data == nullptr ||
        !findoverlap(a.height, a.width, b.height, b.width, dx, dy, o))
        return 0.0;
    subimage wa, wb;
    wa.init(a.data, o.ra, o.ra + o.n, o.ca, o.ca + o.m, a.height, a.width);
    wb.init(b.data, o.rb, o.rb + o.n, o.cb, o.cb + o.m, b.height, b.width);
    calcpmf(pmf1, wa);
    calcpmf(pmf2, wb);
    calcjpmf(jointpmf, wa, wb);
    return nmi(pmf1, pmf2, jointpmf);
}

double mutualinformation::miscore_reference(image2d& a, image2d& b, image2d& maska,
                                            image2d& maskb, int dx, int dy)
{
    maskcheck(a, maska);
    maskcheck(b, maskb);
    overlap o;
    if (a.data == nullptr || b.data == nullptr ||
        !findoverlap(a.height, a.width, b.height, b.width, dx, dy, o))
        return 0.0;
    subimage wa, wb, wma, wmb;
    wa.init(a.data, o.ra, o.ra + o.n, o.ca, o.ca + o.m, a.height, a.width);
    wb.init(b.data, o.rb, o.rb + o.n, o.cb, o.cb + o.m, b.height, b.width);
    wma.init(maska.data, o.ra, o.ra + o.n, o.ca, o.ca + o.m, a.height, a.width);
    wmb.init(maskb.data, o.rb, o.rb + o.n, o.cb, o.cb + o.m, b.height, b.width);
    image2d common;
    if (common.logicaland(wma, wmb) < mincommonpixels)
        return 0.0;
    calcpmf(pmf1, wa, common);
    calcpmf(pmf2, wb, common);
    calcjpmf(jointpmf, wa, wb, common);
    return nmi(pmf1, pmf2, jointpmf);
}

namespace {

// Two doubles handled as one: the pair of neighbouring bins a value splits into,
// or two neighbouring pixels.
typedef double pair2 __attribute__((vector_size(16)));
typedef long long mask2 __attribute__((vector_size(16)));

constexpr int block = 64;  // pixels of a row looked at together

// For a run of len pixels (len a multiple of 4) whose values all lie in [0, 1),
// where every value splits between bins 0 and 1 with f = v: the sums n = sum k,
// sa = sum k fa, sb = sum k fb and sab = sum k fa fb, k being 1 for a pixel that
// counts (both masks > 0.5 in the masked form) and 0 otherwise. All eight cells of
// bins 0 and 1 follow from these four sums. False, with the sums unusable, when a
// value of the run lies outside [0, 1).
template <bool masked>
inline bool lowrun(const double* pa, const double* pb, const double* pma, const double* pmb,
                   int len, double& n, double& sa, double& sb, double& sab)
{
    const pair2 zero = {0.0, 0.0}, one = {1.0, 1.0}, half = {0.5, 0.5};
    pair2 a0 = zero, a1 = zero, b0 = zero, b1 = zero, ab0 = zero, ab1 = zero;
    pair2 n0 = zero, n1 = zero;
    mask2 ok = {-1, -1};
    for (int t = 0; t < len; t += 4) {
        pair2 x0, x1, y0, y1;
        std::memcpy(&x0, pa + t, 16);
        std::memcpy(&x1, pa + t + 2, 16);
        std::memcpy(&y0, pb + t, 16);
        std::memcpy(&y1, pb + t + 2, 16);
        ok &= (x0 >= zero) & (x0 < one) & (x1 >= zero) & (x1 < one) & (y0 >= zero) &
              (y0 < one) & (y1 >= zero) & (y1 < one);
        if (masked) {
            pair2 ma0, ma1, mb0, mb1;
            std::memcpy(&ma0, pma + t, 16);
            std::memcpy(&ma1, pma + t + 2, 16);
            std::memcpy(&mb0, pmb + t, 16);
            std::memcpy(&mb1, pmb + t + 2, 16);
            // 1.0 where both masks are set, 0.0 elsewhere.
            const pair2 k0 = (pair2)((ma0 > half) & (mb0 > half) & (mask2)one);
            const pair2 k1 = (pair2)((ma1 > half) & (mb1 > half) & (mask2)one);
            x0 *= k0;
            x1 *= k1;
            y0 *= k0;
            y1 *= k1;
            n0 += k0;
            n1 += k1;
        }
        a0 += x0;
        a1 += x1;
        b0 += y0;
        b1 += y1;
        ab0 += x0 * y0;
        ab1 += x1 * y1;
    }
    if (!(ok[0] & ok[1]))
        return false;
    const pair2 a = a0 + a1, b = b0 + b1, ab = ab0 + ab1, k = n0 + n1;
    n = masked ? k[0] + k[1] : double(len);
    sa = a[0] + a[1];
    sb = b[0] + b[1];
    sab = ab[0] + ab[1];
    return true;
}

}  // namespace

// One pass over the overlap fills all three histograms.
//
// Histogram-equalised images, the usual input, lie in [0, 1): every pixel splits
// between bins 0 and 1 with fraction f = v, and the eight cells it touches are
// sums of 1, fa, fb and fa fb. Runs of such pixels are summed side by side, four
// at a time (lowrun). Any other run goes pixel by pixel: the eight cells of the
// current bin pair are carried in four registers of two and written back only
// when the pair changes, and the weight that falls beyond bin 31 lands in a spare
// bin that is left out when the histograms are copied out. Both ways add the same
// weights as the step-by-step form; only the order of the additions differs, so
// the score agrees with it to rounding.
template <bool masked>
double mutualinformation::fusedscore(image2d& a, image2d& b, const double* maska,
                                     const double* maskb, int dx, int dy)
{
    overlap o;
    if (a.data == nullptr || b.data == nullptr ||
        !findoverlap(a.height, a.width, b.height, b.width, dx, dy, o))
        return 0.0;
    std::memset(acc1, 0, sizeof acc1);
    std::memset(acc2, 0, sizeof acc2);
    std::memset(accj, 0, sizeof accj);

    const pair2 c0 = {1.0, 0.0}, c1 = {-1.0, 1.0};  // c0 + c1 f = (1 - f, f)
    long long count = 0;
    int cur = 0;  // ka * stride + kb of the cells held in the registers below
    pair2 h1 = {0, 0};  // acc1[ka], acc1[ka + 1]
    pair2 h2 = {0, 0};  // acc2[kb], acc2[kb + 1]
    pair2 j0 = {0, 0};  // accj cells (ka, kb), (ka, kb + 1)
    pair2 j1 = {0, 0};  // accj cells (ka + 1, kb), (ka + 1, kb + 1)
    auto moveto = [&](int key) {
        std::memcpy(acc1 + cur / stride, &h1, sizeof h1);
        std::memcpy(acc2 + cur % stride, &h2, sizeof h2);
        std::memcpy(accj + cur, &j0, sizeof j0);
        std::memcpy(accj + cur + stride, &j1, sizeof j1);
        cur = key;
        std::memcpy(&h1, acc1 + key / stride, sizeof h1);
        std::memcpy(&h2, acc2 + key % stride, sizeof h2);
        std::memcpy(&j0, accj + key, sizeof j0);
        std::memcpy(&j1, accj + key + stride, sizeof j1);
    };

    for (int i = 0; i < o.n; i++) {
        const size_t offa = (size_t)(o.ra + i) * a.width + o.ca;
        const size_t offb = (size_t)(o.rb + i) * b.width + o.cb;
        const double* pa = a.data + offa;
        const double* pb = b.data + offb;
        const double* pma = masked ? maska + offa : nullptr;
        const double* pmb = masked ? maskb + offb : nullptr;
        for (int start = 0; start < o.m; start += block) {
            const int end = std::min(o.m, start + block);
            const int quads = (end - start) & ~3;
            int from = start;
            double n, sa, sb, sab;
            if (quads > 0 &&
                lowrun<masked>(pa + start, pb + start, masked ? pma + start : nullptr,
                               masked ? pmb + start : nullptr, quads, n, sa, sb, sab)) {
                if (cur != 0)
                    moveto(0);
                h1 += pair2{n - sa, sa};
                h2 += pair2{n - sb, sb};
                j0 += pair2{n - sa - sb + sab, sb - sab};
                j1 += pair2{sa - sab, sab};
                count += (long long)n;
                from = start + quads;
            }
            for (int j = from; j < end; j++) {
                double va = pa[j], vb = pb[j];
                if (__builtin_expect(
                        !(va >= 0.0 && va < double(nb) && vb >= 0.0 && vb < double(nb)), 0)) {
                    va = inbins(va);
                    vb = inbins(vb);
                }
                const int ka = int(va), kb = int(vb);
                const double fa = va - ka, fb = vb - kb;
                const int key = ka * stride + kb;
                if (key != cur)
                    moveto(key);
                const pair2 fa2 = {fa, fa}, fb2 = {fb, fb};
                pair2 wa = c0 + c1 * fa2;  // (1 - fa, fa)
                pair2 wb = c0 + c1 * fb2;  // (1 - fb, fb)
                if (masked) {
                    // A pixel outside the common mask adds +0 everywhere, which
                    // leaves every sum as it is (the weights are never negative).
                    const int keep = int(pma[j] > 0.5) & int(pmb[j] > 0.5);
                    count += keep;
                    const pair2 k2 = {double(keep), double(keep)};
                    wa *= k2;
                    wb *= k2;
                }
                const pair2 ga = {wa[0], wa[0]};
                h1 += wa;
                h2 += wb;
                j0 += ga * wb;   // ((1 - fa)(1 - fb), (1 - fa) fb)
                j1 += fa2 * wb;  // (fa (1 - fb), fa fb)
            }
        }
    }
    std::memcpy(acc1 + cur / stride, &h1, sizeof h1);
    std::memcpy(acc2 + cur % stride, &h2, sizeof h2);
    std::memcpy(accj + cur, &j0, sizeof j0);
    std::memcpy(accj + cur + stride, &j1, sizeof j1);
    if (masked && count < mincommonpixels)
        return 0.0;
    std::memcpy(pmf1, acc1, sizeof pmf1);
    std::memcpy(pmf2, acc2, sizeof pmf2);
    for (int r = 0; r < nb; r++)
        std::memcpy(jointpmf + r * nb, accj + r * stride, nb * sizeof(double));
    normalise(pmf1, nb);
    normalise(pmf2, nb);
    normalise(jointpmf, nb * nb);
    return nmi(pmf1, pmf2, jointpmf);
}

bool mutualinformation::scoredoverlap(int ha, int wa, int hb, int wb, int dx, int dy)
{
    overlap o;
    return findoverlap(ha, wa, hb, wb, dx, dy, o);
}

double mutualinformation::twobinscore(double n, double sa, double sb, double sab)
{
    // The cells as the histograms hold them (bins 0 and 1 of each axis), each
    // histogram normalised by the sum of its cells, as normalise() does.
    double p1[2] = {n - sa, sa};
    double p2[2] = {n - sb, sb};
    double pj[4] = {n - sa - sb + sab, sb - sab, sa - sab, sab};  // (0,0) (0,1) (1,0) (1,1)
    normalise(p1, 2);
    normalise(p2, 2);
    normalise(pj, 4);
    const double h1 = entropy(p1, 2);
    const double h2 = entropy(p2, 2);
    const double h12 = entropy(pj, 4);
    return (h1 + h2) / (2.0 * h12);
}

double mutualinformation::miscore(image2d& a, image2d& b, int dx, int dy)
{
    return fusedscore<false>(a, b, nullptr, nullptr, dx, dy);
}

double mutualinformation::miscore(image2d& a, image2d& b, image2d& maska, image2d& maskb,
                                  int dx, int dy)
{
    maskcheck(a, maska);
    maskcheck(b, maskb);
    return fusedscore<true>(a, b, maska.data, maskb.data, dx, dy);
}
