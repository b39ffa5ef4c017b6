// The co-occurrence window: matrices, their statistics and the window mean.
//
// One window of side n = 2h + 1 gives 8 x (number of deltas) matrices. For a key
// (delta, theta) every window pixel (i, j) whose partner (i + dr, j + dc), with
// dr = delta cos(theta) and dc = delta sin(theta), lies inside the window casts
// two votes, (g1, g2) and (g2, g1): g1 = 31 x the pixel, g2 = 31 x the bilinear
// sample at the partner. Each vote of weight 1 is split over the cells round
// (g1, g2) by the fractional parts of the two levels. The matrix is divided by the
// number of votes.
//
// The computation is arranged so that it allocates nothing and does little work per
// pair, while every cell and every statistic keeps the exact value of the plain
// step-by-step form (the tests hold one and compare bits):
//  - the window's pixels are copied once, clamped as image2d::getpixel reads them,
//    and the grey level of every window pixel is computed once, not once per key;
//  - a partner's bilinear weights depend on its row alone or its column alone, so
//    they are computed per row and per column; each sample is then the same
//    arithmetic image2d::getpixelb does, on the same values;
//  - the two votes of a pair share their four weights ((1 - fa)(1 - fb) is the same
//    product as (1 - fb)(1 - fa)), and each cell receives its additions in the same
//    order as vote by vote;
//  - a matrix only has weight on the grey levels its votes touched; every other cell
//    is exactly +0, and a cell of +0 adds exactly nothing to any sum (a product with
//    it is +0 or -0, and x + (+-0) is x for every sum that starts at +0). So only the
//    non-zero cells are divided, summed and passed to the statistics, in row-major
//    order. Where a statistic would read a zero cell to a different end (the 0 / 0 of
//    a correlation without spread), the whole matrix is walked as written.
// The statistics are summed cell by cell in row-major order, each sum on its own, so
// fusing their loops changes no rounding. Nothing here may be built with
// -ffast-math, and contraction of a * b + c into one rounding must stay off.

#include "GLCP.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include "fatal.h"
#include "glcplevels.h"
#include "image2d.h"

namespace {

const int kLevels = 32;
const int kCells = kLevels * kLevels;
const int kFirstDelta = 2;
const int kDeltaStep = 2;
const int kThetaStep = 225;  // tenths of a degree
const int kThetaLast = 1799;
const double kSumTolerance = 1e-5;
const double kPi = 3.14159265358979323846;

using glcplevels::clamp_level;
using glcplevels::sample_axis;
using glcplevels::split_level;

// A cell the matrix may hold: 0 or a normal number.
inline bool good_cell(double c)
{
    return c == 0 || std::isnormal(c);
}

[[noreturn]] void bad_cell_before(double cell)
{
    fatal_once();  // windows are computed in the classifier's threads too
    std::cout << "ERROR glcp generation prenormalize\n" << cell << "\n";
    fatal_exit(1);
}

[[noreturn]] void bad_cell_after(double cell, int votes, double delta, double theta)
{
    fatal_once();  // windows are computed in the classifier's threads too
    std::cout << "ERROR glcp generation\n"
              << cell << "\n"
              << votes << "\n"
              << "delta: " << delta << "\n"
              << "theta: " << theta << "\n";
    fatal_exit(1);
}

[[noreturn]] void not_normalized(double sum)
{
    fatal_once();  // windows are computed in the classifier's threads too
    std::cout << "ERROR glcp generation not normalized\n" << sum << "\n";
    fatal_exit(1);
}

[[noreturn]] void joint_sum_off(double s)
{
    fatal_once();  // windows are computed in the classifier's threads too
    std::cout << "ERROR joint cdf sum > 1\n" << s << "\n";
    fatal_exit(1);
}

inline void report_nan_pair(double g1, double g2)
{
    std::cout << "v1 v2 error\n" << g1 << " " << g2 << "\n";
}

// Normalises a matrix whose non-zero cells lie within rows and columns lo .. hi and
// lists those cells, ascending, in cells. Every other cell is +0: it passes both
// checks, stays +0 when divided and adds nothing to the sum, so only the listed cells
// are divided and summed.
void normalise(double* m, int lo, int hi, int votes, double delta, double theta, int* cells, int& ncells)
{
    ncells = 0;
    for (int a = lo; a <= hi; a++) {
        for (int b = lo; b <= hi; b++) {
            const int k = a * kLevels + b;
            cells[ncells] = k;
            ncells += m[k] != 0;
        }
    }
    for (int n = 0; n < ncells; n++)
        if (!std::isnormal(m[cells[n]]))
            bad_cell_before(m[cells[n]]);
    if (votes == 0) {
        // Every cell is 0 / 0 and the first one fails.
        for (int k = 0; k < kCells; k++) {
            m[k] = m[k] / votes;
            if (!good_cell(m[k]))
                bad_cell_after(m[k], votes, delta, theta);
        }
    }
    double sum = 0;
    for (int n = 0; n < ncells; n++) {
        double& c = m[cells[n]];
        c = c / votes;
        if (!good_cell(c))
            bad_cell_after(c, votes, delta, theta);
        sum += c;
    }
    if (std::fabs(1 - sum) > kSumTolerance)
        not_normalized(sum);
}

// The correlation's last sum over the whole matrix, as written: for a matrix without
// spread every term is 0 / 0.
double full_correlation_sum(const double* m, double mr, double mc, double den)
{
    double corr = 0;
    for (int i = 0; i < kLevels; i++)
        for (int j = 0; j < kLevels; j++)
            corr += (i - mr) * (j - mc) * m[i * kLevels + j] / den;
    return corr;
}

}  // namespace

GLCP::GLCP()
    : image(nullptr), x(0), y(0), winsize(0), xmin(0), ymin(0), xmax(-1), ymax(-1), mean(0)
{
}

GLCP::~GLCP()
{
    del();
}

long GLCP::del()
{
    comatrices.clear();
    entropymap.clear();
    contrastmap.clear();
    correlationmap.clear();
    powermap.clear();
    deltas.clear();
    thetas.clear();
    return 0;
}

void GLCP::prepare(const image2d* img)
{
    const int n = xmax - xmin + 1;
    const int stride = n + 1;
    work.n = n;
    work.patch.resize(static_cast<size_t>(stride) * stride);
    work.level.resize(static_cast<size_t>(n) * n);
    work.levelint.resize(static_cast<size_t>(n) * n);
    work.levelfrac.resize(static_cast<size_t>(n) * n);
    work.cells.resize(kCells);
    work.terms.resize(kCells);
    for (auto* v : {&work.rowlo, &work.rowhi, &work.collo, &work.colhi})
        v->resize(n);
    for (auto* v : {&work.rowwlo, &work.rowwhi, &work.colwlo, &work.colwhi})
        v->resize(n);

    // Rows xmin .. xmax + 1 and columns ymin .. ymax + 1: a bilinear sample inside
    // the window reads at most one row and column past it (with weight 0 when it
    // lies on the last row or column), clamped to the image like every read.
    for (int a = 0; a <= n; a++)
        for (int b = 0; b <= n; b++)
            work.patch[static_cast<size_t>(a) * stride + b] = img->getpixel(xmin + a, ymin + b);

    // The first pixel of every pair sits on whole coordinates; its bilinear sample
    // still weighs in its lower and right neighbours with weight 0.
    const double* P = work.patch.data();
    for (int a = 0; a < n; a++) {
        int r0, r1;
        double wr0, wr1;
        sample_axis(static_cast<double>(xmin + a), xmin, r0, r1, wr0, wr1);
        for (int b = 0; b < n; b++) {
            int c0, c1;
            double wc0, wc1;
            sample_axis(static_cast<double>(ymin + b), ymin, c0, c1, wc0, wc1);
            const double v = wc0 * (wr0 * P[r0 * stride + c0] + wr1 * P[r1 * stride + c0]) +
                             wc1 * (wr0 * P[r0 * stride + c1] + wr1 * P[r1 * stride + c1]);
            const double g = 31 * v;
            const size_t k = static_cast<size_t>(a) * n + b;
            work.level[k] = g;
            if (std::isnan(g)) {
                work.levelint[k] = 0;
                work.levelfrac[k] = 0;
            } else {
                split_level(clamp_level(g), work.levelint[k], work.levelfrac[k]);
            }
        }
    }
}

void GLCP::vote(double delta, double thetadegrees, double* m, int& ncells)
{
    const int n = work.n;
    const int stride = n + 1;
    const double phi = thetadegrees * kPi / 180;
    const double dr = delta * std::cos(phi);
    const double dc = delta * std::sin(phi);

    // Partners by row and by column; a row or column whose partner leaves the window
    // takes no part.
    int arow = n, brow = -1, acol = n, bcol = -1;
    for (int a = 0; a < n; a++) {
        const double r = (xmin + a) + dr;
        if (xmin <= r && r <= xmax) {
            sample_axis(r, xmin, work.rowlo[a], work.rowhi[a], work.rowwlo[a], work.rowwhi[a]);
            arow = std::min(arow, a);
            brow = std::max(brow, a);
        }
    }
    for (int b = 0; b < n; b++) {
        const double c = (ymin + b) + dc;
        if (ymin <= c && c <= ymax) {
            sample_axis(c, ymin, work.collo[b], work.colhi[b], work.colwlo[b], work.colwhi[b]);
            acol = std::min(acol, b);
            bcol = std::max(bcol, b);
        }
    }

    const double* P = work.patch.data();
    int votes = 0;
    int least = kLevels, most = -1;
    for (int a = arow; a <= brow; a++) {
        const int r0 = work.rowlo[a], r1 = work.rowhi[a];
        const double wr0 = work.rowwlo[a], wr1 = work.rowwhi[a];
        const double* lower = P + static_cast<size_t>(r0) * stride;
        const double* upper = P + static_cast<size_t>(r1) * stride;
        const size_t base = static_cast<size_t>(a) * n;
        for (int b = acol; b <= bcol; b++) {
            const int c0 = work.collo[b], c1 = work.colhi[b];
            const double wc0 = work.colwlo[b], wc1 = work.colwhi[b];
            const double v = wc0 * (wr0 * lower[c0] + wr1 * upper[c0]) + wc1 * (wr0 * lower[c1] + wr1 * upper[c1]);
            const double g2 = 31 * v;
            const double g1 = work.level[base + b];
            if (std::isnan(g1) || std::isnan(g2)) {
                report_nan_pair(g1, g2);
                continue;
            }
            const int ia = work.levelint[base + b];
            const double fa = work.levelfrac[base + b];
            int ib;
            double fb;
            split_level(clamp_level(g2), ib, fb);

            const double w00 = (1 - fa) * (1 - fb);
            const double w10 = fa * (1 - fb);
            const double w01 = (1 - fa) * fb;
            const double w11 = fa * fb;
            const bool uprow = ia + 1 < kLevels;
            const bool upcol = ib + 1 < kLevels;
            // (g1, g2)
            double* cell = m + ia * kLevels + ib;
            cell[0] += w00;
            if (uprow)
                cell[kLevels] += w10;
            if (upcol)
                cell[1] += w01;
            if (uprow && upcol)
                cell[kLevels + 1] += w11;
            // (g2, g1)
            cell = m + ib * kLevels + ia;
            cell[0] += w00;
            if (upcol)
                cell[kLevels] += w01;
            if (uprow)
                cell[1] += w10;
            if (uprow && upcol)
                cell[kLevels + 1] += w11;
            votes += 2;

            least = std::min(least, std::min(ia, ib));
            most = std::max(most, std::max(ia, ib));
        }
    }

    int lo = 0, hi = -1;
    if (votes > 0) {
        lo = least;
        hi = std::min(most + 1, kLevels - 1);
    }
    normalise(m, lo, hi, votes, delta, thetadegrees, work.cells.data(), ncells);
}

void GLCP::statistics(const double* m, const int* cells, int ncells, double& entropy, double& contrast,
                      double& correlation, double& power)
{
    // The logarithms first, so that the sums below stay in registers across no call.
    double* terms = work.terms.data();
    for (int n = 0; n < ncells; n++) {
        const double p = m[cells[n]];
        terms[n] = p > 0 ? p * std::log(p) : 0.0;
    }
    double e = 0, con = 0, pw = 0, s = 0, mr = 0, mc = 0;
    for (int n = 0; n < ncells; n++) {
        const int i = cells[n] / kLevels, j = cells[n] % kLevels;
        const double p = m[cells[n]];
        e += terms[n];
        const double d = i - j;
        con += d * d * p;
        pw += p * p;
        s += p;
        mr += i * p;
        mc += j * p;
    }
    if (std::fabs(s - 1) > kSumTolerance)
        joint_sum_off(s);
    double vr = 0, vc = 0;
    for (int n = 0; n < ncells; n++) {
        const int i = cells[n] / kLevels, j = cells[n] % kLevels;
        const double p = m[cells[n]];
        vr += (mr - i) * (mr - i) * p;
        vc += (mc - j) * (mc - j) * p;
    }
    const double den = std::sqrt(vr) * std::sqrt(vc);
    double corr = 0;
    if (den > 0 && std::isfinite(den)) {
        for (int n = 0; n < ncells; n++) {
            const int i = cells[n] / kLevels, j = cells[n] % kLevels;
            corr += (i - mr) * (j - mc) * m[cells[n]] / den;
        }
    } else {
        corr = full_correlation_sum(m, mr, mc, den);
    }
    entropy = -e;
    contrast = con;
    correlation = corr;
    power = pw;
}

int GLCP::init(image2d* img, int row, int column, int size)
{
    image = img;
    del();
    x = row;
    y = column;
    winsize = size;
    const int h = size / 2;
    xmin = row - h;
    xmax = row + h;
    ymin = column - h;
    ymax = column + h;
    if (img == nullptr || img->npixels() == 0 || size < 0)
        return -1;
    if (xmin < 0 || xmax >= img->height || ymin < 0 || ymax >= img->width)
        return -1;

    prepare(img);

    int nkeys = 0;
    for (int delta = kFirstDelta; size * 0.5 > delta; delta += kDeltaStep)
        for (int theta = 0; theta <= kThetaLast; theta += kThetaStep)
            nkeys++;
    if (work.store.size() < static_cast<size_t>(nkeys) * kCells)
        work.store.resize(static_cast<size_t>(nkeys) * kCells);

    double* m = work.store.data();
    for (int delta = kFirstDelta; size * 0.5 > delta; delta += kDeltaStep) {
        deltas.insert(delta);
        for (int theta = 0; theta <= kThetaLast; theta += kThetaStep) {
            thetas.insert(theta);
            const key k(delta, theta);
            std::memset(m, 0, sizeof(double) * kCells);
            int ncells;
            vote(delta, theta / 10.0, m, ncells);
            comatrices[k] = m;
            double e, c, r, p;
            statistics(m, work.cells.data(), ncells, e, c, r, p);
            entropymap[k] = e;
            contrastmap[k] = c;
            correlationmap[k] = r;
            powermap[k] = p;
            m += kCells;
        }
    }

    const int n = work.n;
    const int stride = n + 1;
    double sum = 0;
    for (int a = 0; a < n; a++)
        for (int b = 0; b < n; b++)
            sum += 31 * work.patch[static_cast<size_t>(a) * stride + b];
    mean = sum / (n * n);
    return 0;
}

long GLCP::calccomatrix(image2d* img, double delta, double thetadegrees, double* m)
{
    std::memset(m, 0, sizeof(double) * kCells);
    prepare(img);
    int ncells;
    vote(delta, thetadegrees, m, ncells);
    return 0;
}

long GLCP::addtoglcp(double a, double b, double* m)
{
    if (std::isnan(a) || std::isnan(b))
        return -1;
    int ia, ib;
    double fa, fb;
    split_level(clamp_level(a), ia, fa);
    split_level(clamp_level(b), ib, fb);
    m[ia * kLevels + ib] += (1 - fa) * (1 - fb);
    if (ia + 1 < kLevels)
        m[(ia + 1) * kLevels + ib] += fa * (1 - fb);
    if (ib + 1 < kLevels)
        m[ia * kLevels + ib + 1] += (1 - fa) * fb;
    if (ia + 1 < kLevels && ib + 1 < kLevels)
        m[(ia + 1) * kLevels + ib + 1] += fa * fb;
    return 0;
}

double GLCP::calcentropy(double* m)
{
    double e = 0;
    for (int k = 0; k < kCells; k++)
        if (m[k] > 0)
            e += m[k] * std::log(m[k]);
    return -e;
}

double GLCP::calccontrast(double* m)
{
    double con = 0;
    for (int i = 0; i < kLevels; i++) {
        for (int j = 0; j < kLevels; j++) {
            const double d = i - j;
            con += d * d * m[i * kLevels + j];
        }
    }
    return con;
}

double GLCP::calccorrelation(double* m)
{
    double s = 0, mr = 0, mc = 0;
    for (int i = 0; i < kLevels; i++) {
        for (int j = 0; j < kLevels; j++) {
            const double p = m[i * kLevels + j];
            s += p;
            mr += i * p;
            mc += j * p;
        }
    }
    if (std::fabs(s - 1) > kSumTolerance)
        joint_sum_off(s);
    double vr = 0, vc = 0;
    for (int i = 0; i < kLevels; i++) {
        for (int j = 0; j < kLevels; j++) {
            const double p = m[i * kLevels + j];
            vr += (mr - i) * (mr - i) * p;
            vc += (mc - j) * (mc - j) * p;
        }
    }
    return full_correlation_sum(m, mr, mc, std::sqrt(vr) * std::sqrt(vc));
}

double GLCP::calcpower(double* m)
{
    double pw = 0;
    for (int k = 0; k < kCells; k++)
        pw += m[k] * m[k];
    return pw;
}

long GLCP::calcentropy()
{
    for (auto& item : comatrices)
        entropymap[item.first] = calcentropy(item.second);
    return 0;
}

long GLCP::calccontrast()
{
    for (auto& item : comatrices)
        contrastmap[item.first] = calccontrast(item.second);
    return 0;
}

long GLCP::calccorrelation()
{
    for (auto& item : comatrices)
        correlationmap[item.first] = calccorrelation(item.second);
    return 0;
}

long GLCP::calcpower()
{
    for (auto& item : comatrices)
        powermap[item.first] = calcpower(item.second);
    return 0;
}

long GLCP::calcmean()
{
    double sum = 0;
    for (int i = xmin; i <= xmax; i++)
        for (int j = ymin; j <= ymax; j++)
            sum += 31 * image->getpixel(i, j);
    mean = sum / ((xmax - xmin + 1) * (ymax - ymin + 1));
    return 0;
}
