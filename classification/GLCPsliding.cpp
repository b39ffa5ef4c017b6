// The moving co-occurrence window: integer counts changed by the pairs that leave
// and enter, statistics from integer sums (see GLCPsliding.h).
//
// Bounds that keep every sum exact, for windows of side n <= 15 (window size <= 15):
// a window has at most n^2 pairs, 2 n^2 <= 450 votes, each vote's weights summing to
// 2^50 (+-2 from rounding), so S < 2^59, Si < 31 S, Sii and Sij < 961 S, and the
// products S x Sii, S x Sij and Si^2 stay below 961 x (451 x 2^50)^2 < 2^128. One
// pair changes S, Si, Sii, Sij and Scon by less than 2 x 1024 x 2^50 = 2^61. The
// entropy terms p ln p lie in [-1/e, 0]: of the 1089 cells' terms the whole parts
// (2^-37 units) sum below 2^47 and the remainders (2^-89 units, each below 2^52)
// below 2^63.

#include "GLCPsliding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "glcplevels.h"
#include "image2d.h"
#include "matrix.h"

namespace {

const double kUnit = 0x1p50;  // counts per vote weight of 1
const double kPi = 3.14159265358979323846;
const int kThetaStep = 225;

using glcplevels::clamp_level;
using glcplevels::sample_axis;
using glcplevels::split_level;

// sample_axis for t >= 0 without a call: the whole part by truncation, and the
// upper index always one more (ceil, or floor + 1 at a whole coordinate).
inline void sample_nonnegative(double t, int& lo, int& hi, double& wlo, double& whi)
{
    lo = static_cast<int>(t);
    const double t0 = static_cast<double>(lo);
    const double t1 = t0 + 1;
    hi = lo + 1;
    wlo = t1 - t;
    whi = t - t0;
}

// A weight in [0, 1] as a count of 2^-50 units, rounded to nearest.
inline int64_t units(double w)
{
    return static_cast<int64_t>(w * kUnit + 0.5);
}

// A term p ln p (a double in [-1/e, 0]) as a whole number of 2^-37 units (high)
// and a remainder in 2^-89 units (low, below 2^52), both of |p ln p|: exact for
// every term above 2^-37 (its bits below the point are at most 52), within 2^-89
// below, and the same for the same double every time.
inline void fixed_term(double t, int64_t& high, int64_t& low)
{
    const double u = -t * 0x1p37;
    high = static_cast<int64_t>(u);
    low = static_cast<int64_t>((u - static_cast<double>(high)) * 0x1p52);
}

// Natural logarithms of n values, n a multiple of 4. With AVX2 four at a time
// through the C library's vector logarithm, otherwise one at a time; one machine
// always takes the same route, so a value always gets the same logarithm.
extern "C" __m256d _ZGVdN4v_log(__m256d);

__attribute__((target("avx2"))) void logs_avx2(const double* in, double* out, int n)
{
    for (int i = 0; i < n; i += 4)
        _mm256_storeu_pd(out + i, _ZGVdN4v_log(_mm256_loadu_pd(in + i)));
}

const bool kVectorLog = __builtin_cpu_supports("avx2");

void logs(const double* in, double* out, int n)
{
    if (kVectorLog) {
        logs_avx2(in, out, n);
        return;
    }
    for (int i = 0; i < n; i++)
        out[i] = std::log(in[i]);
}

inline long double to_ld(__int128 v)
{
    return static_cast<long double>(v);
}

}  // namespace

GLCPsliding::GLCPsliding()
    : image(nullptr), winsize(0), half(0), plain(false), needentropy(true), needcorrelation(true), needpower(true),
      tracking(true), ndirty(0), windowmean(0)
{
}

int GLCPsliding::bind(const image2d* img, int size, const GLCP::mask* needed)
{
    if (size < 0 || size > 15)
        return -1;
    needentropy = needed == nullptr || needed->entropy != 0;
    needcorrelation = needed == nullptr || needed->correlation != 0;
    needpower = needed == nullptr || needed->power != 0;
    tracking = needentropy || needpower;
    image = img;
    winsize = size;
    half = size / 2;
    keys.clear();
    for (int delta = 2; size * 0.5 > delta; delta += 2) {
        for (int theta = 0; theta <= 1799; theta += kThetaStep) {
            keystate k;
            k.delta = delta;
            k.theta = theta;
            // The offsets exactly as the plain window forms them.
            const double phi = (theta / 10.0) * kPi / 180;
            k.dr = delta * std::cos(phi);
            k.dc = delta * std::sin(phi);
            keys.push_back(k);
        }
    }
    store.assign(keys.size() * kCells, 0);
    termstore.assign(keys.size() * kCells, 0);
    slotstore.assign(keys.size() * kSlots, rowslot());
    for (size_t i = 0; i < keys.size(); i++) {
        keys[i].cell = store.data() + i * kCells;
        keys[i].term = termstore.data() + i * kCells;
        keys[i].slots = slotstore.data() + i * kSlots;
    }
    offdiagonal.assign(kCells, 1);
    for (int a = 0, at = 0; a < kSide; a++) {
        rowstart[a] = at;
        offdiagonal[at] = 0;
        at += kSide - a;
    }
    touched.assign(kCells, 0);
    dirtycell.assign(kCells + 1, 0);  // mark writes one slot past the last cell kept
    dirtyold.assign(kCells + 1, 0);
    qs.assign(kCells + 4, 0);
    lq.assign(kCells + 4, 0);
    ndirty = 0;

    plain = false;
    if (img != nullptr)
        for (size_t p = 0; p < img->npixels(); p++)
            plain = plain || !std::isfinite(img->data[p]);
    return 0;
}

void GLCPsliding::rectangle(const keystate& k, int xmin, int xmax, int ymin, int ymax, int& rlo, int& rhi,
                            int& clo, int& chi) const
{
    // The comparisons of the plain window, on the same doubles; the rows (columns)
    // that pass form one run, since i + dr grows with i.
    auto inside = [](double v, int lo, int hi) { return lo <= v && v <= hi; };
    rlo = xmin;
    while (rlo <= xmax && !inside(rlo + k.dr, xmin, xmax))
        rlo++;
    rhi = xmax;
    while (rhi >= rlo && !inside(rhi + k.dr, xmin, xmax))
        rhi--;
    clo = ymin;
    while (clo <= ymax && !inside(clo + k.dc, ymin, ymax))
        clo++;
    chi = ymax;
    while (chi >= clo && !inside(chi + k.dc, ymin, ymax))
        chi--;
    if (rlo > rhi || clo > chi) {
        rlo = clo = 0;
        rhi = chi = -1;
    }
}

inline void GLCPsliding::mark(int idx, int64_t before)
{
    // Written every time, kept only at the first touch: no branch to mispredict.
    dirtycell[ndirty] = idx;
    dirtyold[ndirty] = before;
    ndirty += touched[idx] ^ 1;
    touched[idx] = 1;
}

void GLCPsliding::row(keystate& k, int i, int j0, int j1, int sign, bool whole)
{
    if (j0 > j1)
        return;
    rowslot& slot = k.slots[i % kSlots];
    if (sign < 0 && whole && slot.row == i && slot.clo == j0 && slot.chi == j1) {
        int64_t* C = k.cell;
        const int n = 4 * (j1 - j0 + 1);
        for (int q = 0; q < n; q++) {
            const int idx = slot.idx[q];
            if (tracking)
                mark(idx, C[idx]);
            C[idx] -= slot.inc[q];
        }
        k.votes -= 2L * (j1 - j0 + 1);
        k.S -= slot.dS;
        k.Si -= slot.dSi;
        k.Sii -= slot.dSii;
        k.Sij -= slot.dSij;
        k.Scon -= slot.dScon;
        slot.row = -1;
        return;
    }
    // A row changed in part no longer matches what its slot holds.
    if (slot.row == i)
        slot.row = -1;
    if (sign > 0 && whole) {
        strip(k, i, j0, j1, sign, &slot);
        slot.row = i;
        slot.clo = j0;
        slot.chi = j1;
        return;
    }
    strip(k, i, j0, j1, sign);
}

void GLCPsliding::strip(keystate& k, int i, int j0, int j1, int sign, rowslot* save)
{
    if (j0 > j1)
        return;
    const int rows = image->height, cols = image->width;
    const double* data = image->data;
    // The partner (i + dr, j + dc) is sampled as image2d::getpixelb samples it,
    // with the same doubles; it lies inside the window, so at coordinates >= 0.
    int r0, r1;
    double wr0, wr1;
    sample_axis(i + k.dr, 0, r0, r1, wr0, wr1);
    r1 = std::min(r1, rows - 1);  // weight 0 past the last row
    const double* lower = data + static_cast<size_t>(r0) * cols;
    const double* upper = data + static_cast<size_t>(r1) * cols;
    const double* first = data + static_cast<size_t>(i) * cols;
    int64_t* C = k.cell;
    int64_t dS = 0;
    __int128 dSi = 0, dSii = 0, dSij = 0, dScon = 0;

    // One vote's weight w at (a, b) of the symmetric matrix, kept in the cell of
    // (min, max): a cell off the diagonal holds both votes of a pair of cells, a
    // cell on it receives the vote and its mirror.
    int q = 0;
    auto add = [&](int a, int b, int64_t w) {
        const int lo = std::min(a, b), hi = std::max(a, b);
        const int idx = rowstart[lo] + hi - lo;
        if (tracking)
            mark(idx, C[idx]);
        const int64_t inc = w * (1 + (lo == hi));
        C[idx] += inc;
        if (save) {
            save->idx[q] = static_cast<int16_t>(idx);
            save->inc[q] = inc;
            q++;
        }
    };

    for (int j = j0; j <= j1; j++) {
        int c0, c1;
        double wc0, wc1;
        sample_nonnegative(j + k.dc, c0, c1, wc0, wc1);
        c1 = std::min(c1, cols - 1);  // weight 0 past the last column
        const double v = wc0 * (wr0 * lower[c0] + wr1 * upper[c0]) + wc1 * (wr0 * lower[c1] + wr1 * upper[c1]);
        const double g2 = 31 * v;
        const double g1 = 31 * first[j];
        int ia, ib;
        double fa, fb;
        split_level(clamp_level(g1), ia, fa);
        split_level(clamp_level(g2), ib, fb);
        int64_t W00 = units((1 - fa) * (1 - fb));
        int64_t W10 = units(fa * (1 - fb));
        int64_t W01 = units((1 - fa) * fb);
        int64_t W11 = units(fa * fb);
        if (sign < 0) {
            W00 = -W00;
            W10 = -W10;
            W01 = -W01;
            W11 = -W11;
        }
        // (g1, g2); its mirror (g2, g1) lands in the same cells. A level of 31 has no
        // fractional part, so the padding row and column only ever receive 0.
        add(ia, ib, W00);
        add(ia + 1, ib, W10);
        add(ia, ib + 1, W01);
        add(ia + 1, ib + 1, W11);

        // Row sums of both votes: row ia gets W00 + W01, row ia + 1 W10 + W11, row ib
        // W00 + W10, row ib + 1 W01 + W11.
        const int64_t A = W00 + W01, B = W10 + W11, Cc = W00 + W10, D = W01 + W11;
        const int64_t ia1 = ia + 1, ib1 = ib + 1;
        dS += A + B;
        dS += Cc + D;
        if (needcorrelation) {
            dSi += ia * A + ia1 * B + ib * Cc + ib1 * D;
            dSii += ia * ia * A + ia1 * ia1 * B + ib * ib * Cc + ib1 * ib1 * D;
            dSij += 2 * (ia * ib * W00 + ia1 * ib * W10 + ia * ib1 * W01 + ia1 * ib1 * W11);
        }
        const int64_t d = ia - ib;
        dScon += 2 * (d * d * (W00 + W11) + (d + 1) * (d + 1) * W10 + (d - 1) * (d - 1) * W01);
    }
    k.votes += 2L * sign * (j1 - j0 + 1);
    k.S += dS;
    k.Si += dSi;
    k.Sii += dSii;
    k.Sij += dSij;
    k.Scon += dScon;
    if (save) {
        save->dS = dS;
        save->dSi = dSi;
        save->dSii = dSii;
        save->dSij = dSij;
        save->dScon = dScon;
    }
}

void GLCPsliding::commit(keystate& k)
{
    int m = 0;
    for (int n = 0; n < ndirty; n++) {
        const int idx = dirtycell[n];
        touched[idx] = 0;
        const int64_t c = k.cell[idx], old = dirtyold[n];
        if (c == old)
            continue;
        // A cell off the diagonal stands for two cells of the matrix.
        if (needpower) {
            const __int128 dq = static_cast<__int128>(c - old) * (c + old);
            k.Q += offdiagonal[idx] ? 2 * dq : dq;
        }
        dirtycell[m++] = idx;
    }
    ndirty = 0;
    if (!needentropy)
        return;
    if (k.votes != k.termvotes) {
        // Every term is divided by the votes: a window with another count of pairs
        // (none so far in practice) has all its terms made again.
        m = 0;
        for (int idx = 0; idx < kCells; idx++)
            if (k.cell[idx] != 0 || k.term[idx] != 0.0)
                dirtycell[m++] = idx;
        k.termvotes = k.votes;
    }
    const double perunit = 1.0 / (static_cast<double>(k.votes) * kUnit);
    for (int n = 0; n < m; n++)
        qs[n] = static_cast<double>(k.cell[dirtycell[n]]) * perunit;
    // Padded with ones (logarithm 0) to whole groups of four.
    const int padded = (m + 3) / 4 * 4;
    for (int n = m; n < padded; n++)
        qs[n] = 1.0;
    logs(qs.data(), lq.data(), padded);
    for (int n = 0; n < m; n++) {
        const int idx = dirtycell[n];
        const double t = qs[n] > 0 ? qs[n] * lq[n] : 0.0;
        // Each term in fixed point as it enters and as it leaves: the sum stays exact.
        int64_t hnew, lnew, hold, lold;
        fixed_term(t, hnew, lnew);
        fixed_term(k.term[idx], hold, lold);
        const int64_t weight = 1 + offdiagonal[idx];
        k.Fhigh += weight * (hnew - hold);
        k.Flow += weight * (lnew - lold);
        k.term[idx] = t;
    }
}

void GLCPsliding::statistics(keystate& k)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (k.votes <= 0) {
        k.entropy = k.contrast = k.correlation = k.power = nan;
        return;
    }
    const long double T = static_cast<long double>(k.votes) * kUnit;
    k.contrast = static_cast<double>(to_ld(k.Scon) / T);
    k.power = needpower ? static_cast<double>(to_ld(k.Q) / T / T) : nan;
    k.entropy = needentropy ? static_cast<double>(static_cast<long double>(k.Fhigh) * 0x1p-37L +
                                                  static_cast<long double>(k.Flow) * 0x1p-89L)
                            : nan;
    if (!needcorrelation) {
        k.correlation = nan;
        return;
    }

    using u128 = unsigned __int128;
    const u128 S = static_cast<u128>(k.S);
    const u128 sq = static_cast<u128>(k.Si) * static_cast<u128>(k.Si);
    const u128 var = S * static_cast<u128>(k.Sii) - sq;
    const u128 cross = S * static_cast<u128>(k.Sij);
    if (var == 0) {
        k.correlation = nan;  // 0 / 0, as the plain window finds it
        return;
    }
    const long double cov = cross >= sq ? static_cast<long double>(cross - sq) : -static_cast<long double>(sq - cross);
    k.correlation = static_cast<double>(cov / static_cast<long double>(var));
}

int GLCPsliding::moveplain(int x, int y)
{
    if (fallback.init(const_cast<image2d*>(image), x, y, winsize) != 0)
        return -1;
    for (keystate& k : keys) {
        const GLCP::key at(k.delta, k.theta);
        k.entropy = fallback.entropymap[at];
        k.contrast = fallback.contrastmap[at];
        k.correlation = fallback.correlationmap[at];
        k.power = fallback.powermap[at];
    }
    windowmean = fallback.mean;
    return 0;
}

int GLCPsliding::moveto(int x, int y)
{
    if (image == nullptr || image->npixels() == 0)
        return -1;
    const int xmin = x - half, xmax = x + half, ymin = y - half, ymax = y + half;
    if (xmin < 0 || xmax >= image->height || ymin < 0 || ymax >= image->width)
        return -1;
    if (plain)
        return moveplain(x, y);

    for (keystate& k : keys) {
        int rlo, rhi, clo, chi;
        rectangle(k, xmin, xmax, ymin, ymax, rlo, rhi, clo, chi);
        // Pairs of the old rectangle outside the new one leave, pairs of the new one
        // outside the old one enter.
        for (int i = k.rlo; i <= k.rhi; i++) {
            if (i < rlo || i > rhi) {
                row(k, i, k.clo, k.chi, -1, true);
            } else {
                row(k, i, k.clo, std::min(k.chi, clo - 1), -1, false);
                row(k, i, std::max(k.clo, chi + 1), k.chi, -1, false);
            }
        }
        for (int i = rlo; i <= rhi; i++) {
            if (i < k.rlo || i > k.rhi) {
                row(k, i, clo, chi, 1, true);
            } else {
                row(k, i, clo, std::min(chi, k.clo - 1), 1, false);
                row(k, i, std::max(clo, k.chi + 1), chi, 1, false);
            }
        }
        k.rlo = rlo;
        k.rhi = rhi;
        k.clo = clo;
        k.chi = chi;
        commit(k);
        statistics(k);
    }

    // The mean as the plain window sums it.
    const int n = 2 * half + 1;
    double sum = 0;
    for (int i = xmin; i <= xmax; i++) {
        const double* row = image->data + static_cast<size_t>(i) * image->width;
        for (int j = ymin; j <= ymax; j++)
            sum += 31 * row[j];
    }
    windowmean = sum / (n * n);
    return 0;
}

int GLCPsliding::series(const GLCP::mask& m, std::vector<matrix>& out)
{
    const int nd = ndeltas();
    const int n = (m.entropy + m.contrast + m.correlation + m.power) * nd + m.mean;
    for (int t = 0; t < kThetas; t++) {
        matrix& v = out[t];
        if (v.nrows != n || v.ncols != 1)
            v.init(n, 1);
        double* d = v.data;
        int r = 0;
        for (int di = 0; di < nd; di++) {
            const keystate& k = keys[di * kThetas + t];
            if (m.entropy)
                d[r++] = k.entropy;
            if (m.contrast)
                d[r++] = k.contrast;
            if (m.correlation)
                d[r++] = k.correlation;
            if (m.power)
                d[r++] = k.power;
        }
        if (m.mean)
            d[r++] = windowmean;
        v.detvalid = 0;
    }
    return n;
}
