/*
 * Computes grey-level co-occurrence matrices for a square pixel window, and from each matrix its
 * entropy, contrast, correlation and sum of squares. A call to init drops the previous results,
 * fixes the window bounds, has calccomatrix fill and normalise one 32 x 32 matrix per distance and
 * angle, then derives the statistics and the window's mean grey level. The maps share the same
 * keys, and same_window uses them to compare a GLCP with the result. Because that comparison is by
 * bits, the order of the floating-point operations matters throughout.
 */
#ifndef GLCP_REFERENCE_H
#define GLCP_REFERENCE_H

// The co-occurrence window written step by step, one matrix array allocated per key,
// every read through image2d::getpixelb, every vote through its own modf: the plain
// form that the library's window (GLCP::init) must match bit for bit. Header only,
// so that test binaries without the classification library can include it and the
// benchmark can time it.

#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <utility>

#include "GLCP.h"
#include "fatal.h"
#include "image2d.h"

class glcp_reference {
public:
    using key = std::pair<int, int>;

    // Bounds are inclusive, with x running over rows and y over columns; the initial maximum of -1
    // describes an empty window.
    int xmin = 0, ymin = 0, xmax = -1, ymax = -1;
    // The key is the distance in pixels and the angle in tenths of a degree, so 22.5 degrees is
    // the integer 225. The arrays belong to this object and are freed by del.
    std::map<key, double*> comatrices;
    std::map<key, double> entropymap, contrastmap, correlationmap, powermap;
    double mean = 0;

    glcp_reference() = default;
    // A copy would hold the same raw arrays, and both destructors would free them.
    glcp_reference(const glcp_reference&) = delete;
    glcp_reference& operator=(const glcp_reference&) = delete;
    ~glcp_reference() { del(); }

    void del()
    {
        for (auto& item : comatrices)
            delete[] item.second;
        comatrices.clear();
        entropymap.clear();
        contrastmap.clear();
        correlationmap.clear();
        powermap.clear();
    }

    // Returns -1 when the window leaves the image; the old results are already gone by then. A
    // winsize of 14 gives h = 7 and a window of 15 x 15 pixels, so x must lie between 7 and height
    // - 8.
    int init(image2d* image, int x, int y, int winsize)
    {
        del();
        const int h = winsize / 2;
        xmin = x - h;
        xmax = x + h;
        ymin = y - h;
        ymax = y + h;
        if (xmin < 0 || xmax >= image->height || ymin < 0 || ymax >= image->width)
            return -1;
        // For winsize 14 the distances are 2, 4 and 6, as 7 > 8 fails. The angles run from 0 to
        // 157.5 degrees in 8 steps, which makes 24 matrices.
        for (int delta = 2; winsize * 0.5 > delta; delta += 2) {
            for (int theta = 0; theta <= 1799; theta += 225) {
                double* m = new double[1024];
                calccomatrix(image, delta, theta / 10.0, m);
                comatrices[key(delta, theta)] = m;
            }
        }
        for (auto& item : comatrices)
            entropymap[item.first] = entropy(item.second);
        for (auto& item : comatrices)
            contrastmap[item.first] = contrast(item.second);
        for (auto& item : comatrices)
            correlationmap[item.first] = correlation(item.second);
        for (auto& item : comatrices)
            powermap[item.first] = power(item.second);
        double sum = 0;
        for (int i = xmin; i <= xmax; i++)
            for (int j = ymin; j <= ymax; j++)
                sum += 31 * image->getpixel(i, j);
        mean = sum / ((xmax - xmin + 1) * (ymax - ymin + 1));
        return 0;
    }

    // Grey levels are taken into [0, 31] before they vote.
    static double clamp(double g)
    {
        if (g < 0)
            return 0.0;
        if (g > 31)
            return 31.0;
        return g;
    }

    // Spreads one vote of total weight 1 over up to four neighbouring cells. For a = 2.25 and b =
    // 5.5, cells (2, 5) and (2, 6) get 0.375 each, (3, 5) and (3, 6) get 0.125 each. A level of 31
    // has no fraction, so the neighbour skipped at the edge would have received 0 anyway.
    static void addtoglcp(double a, double b, double* m)
    {
        double ia, ib;
        const double fa = std::modf(clamp(a), &ia);
        const double fb = std::modf(clamp(b), &ib);
        const int ra = static_cast<int>(ia), cb = static_cast<int>(ib);
        m[ra * 32 + cb] += (1 - fa) * (1 - fb);
        if (ra + 1 < 32)
            m[(ra + 1) * 32 + cb] += fa * (1 - fb);
        if (cb + 1 < 32)
            m[ra * 32 + cb + 1] += (1 - fa) * fb;
        if (ra + 1 < 32 && cb + 1 < 32)
            m[(ra + 1) * 32 + cb + 1] += fa * fb;
    }

    void calccomatrix(image2d* image, double delta, double thetadegrees, double* m)
    {
        const double phi = thetadegrees * 3.14159265358979323846 / 180;
        const double dr = delta * std::cos(phi);
        const double dc = delta * std::sin(phi);
        for (int k = 0; k < 1024; k++)
            m[k] = 0;
        int votes = 0;
        for (int i = xmin; i <= xmax; i++) {
            for (int j = ymin; j <= ymax; j++) {
                const double r = i + dr;
                const double c = j + dc;
                // A pair counts only if its second point also lies in the window, even where the
                // image itself continues beyond it.
                if (!(xmin <= r && r <= xmax && ymin <= c && c <= ymax))
                    continue;
                const double g1 = 31 * image->getpixelb(i, j);
                const double g2 = 31 * image->getpixelb(r, c);
                if (std::isnan(g1) || std::isnan(g2)) {
                    std::cout << "v1 v2 error\n" << g1 << " " << g2 << "\n";
                    continue;
                }
                addtoglcp(g1, g2, m);
                // Voting in both orders makes the matrix symmetric up to rounding. Each call adds
                // a weight of 1, so votes is the total to divide by.
                addtoglcp(g2, g1, m);
                votes += 2;
            }
        }
        // Zero is tested separately because isnormal is false for it; NaN, infinity and subnormal
        // values end the program.
        for (int k = 0; k < 1024; k++)
            if (!(m[k] == 0 || std::isnormal(m[k]))) {
                std::cout << "ERROR glcp generation prenormalize\n" << m[k] << "\n";
                fatal_exit(1);
            }
        // Without a single vote this is 0 / 0, and the NaN is caught by the check in the next
        // loop.
        for (int k = 0; k < 1024; k++)
            m[k] = m[k] / votes;
        double sum = 0;
        for (int k = 0; k < 1024; k++) {
            if (!(m[k] == 0 || std::isnormal(m[k]))) {
                std::cout << "ERROR glcp generation\n"
                          << m[k] << "\n"
                          << votes << "\n"
                          << "delta: " << delta << "\n"
                          << "theta: " << thetadegrees << "\n";
                fatal_exit(1);
            }
            sum += m[k];
        }
        if (std::fabs(1 - sum) > 1e-5) {
            std::cout << "ERROR glcp generation not normalized\n" << sum << "\n";
            fatal_exit(1);
        }
    }

    // Uses the natural logarithm. Empty cells are skipped, since 0 times log(0) would make the sum
    // NaN. Two cells of 0.5 give about 0.693, a single cell of 1 gives 0.
    static double entropy(const double* m)
    {
        double e = 0;
        for (int k = 0; k < 1024; k++)
            if (m[k] > 0)
                e += m[k] * std::log(m[k]);
        return -e;
    }

    // Weights each cell by its squared distance from the diagonal: 0.5 in cell (3, 5) adds 4 * 0.5
    // = 2.
    static double contrast(const double* m)
    {
        double c = 0;
        for (int i = 0; i < 32; i++) {
            for (int j = 0; j < 32; j++) {
                const double d = i - j;
                c += d * d * m[i * 32 + j];
            }
        }
        return c;
    }

    static double power(const double* m)
    {
        double p = 0;
        for (int k = 0; k < 1024; k++)
            p += m[k] * m[k];
        return p;
    }

    // Takes the matrix as a joint distribution of row and column levels, so its cells must sum to
    // 1. The first pass finds both means, the second both variances, the last the covariance
    // scaled by the deviations. If all weight sits in one cell, as for a flat window at a whole
    // grey level, the deviations are 0 and the result is NaN.
    static double correlation(const double* m)
    {
        double s = 0, mr = 0, mc = 0;
        for (int i = 0; i < 32; i++) {
            for (int j = 0; j < 32; j++) {
                s += m[i * 32 + j];
                mr += i * m[i * 32 + j];
                mc += j * m[i * 32 + j];
            }
        }
        if (std::fabs(s - 1) > 1e-5) {
            std::cout << "ERROR joint cdf sum > 1\n" << s << "\n";
            fatal_exit(1);
        }
        double vr = 0, vc = 0;
        for (int i = 0; i < 32; i++) {
            for (int j = 0; j < 32; j++) {
                vr += (mr - i) * (mr - i) * m[i * 32 + j];
                vc += (mc - j) * (mc - j) * m[i * 32 + j];
            }
        }
        const double sr = std::sqrt(vr), sc = std::sqrt(vc);
        double corr = 0;
        for (int i = 0; i < 32; i++)
            for (int j = 0; j < 32; j++)
                corr += (i - mr) * (j - mc) * m[i * 32 + j] / (sr * sc);
        return corr;
    }
};

// Whether the library's window holds exactly the reference's keys, cells, statistics
// and mean, compared as bits (a NaN correlation matches the same NaN).
inline bool same_bits(double a, double b)
{
    // Unlike ==, this accepts a NaN with identical bits and tells 0.0 from -0.0.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Equal sizes plus finding each reference key in g mean that the key sets agree. The maps of g are
// read with operator[], which is why g is not const. Passing false for matrices leaves out the
// cell comparison but still checks the number of matrices.
inline bool same_window(GLCP& g, const glcp_reference& r, bool matrices = true)
{
    if (g.entropymap.size() != r.entropymap.size() || g.comatrices.size() != r.comatrices.size() ||
        !same_bits(g.mean, r.mean))
        return false;
    for (const auto& item : r.entropymap) {
        const auto& k = item.first;
        if (g.entropymap.count(k) == 0 || !same_bits(g.entropymap[k], item.second) ||
            !same_bits(g.contrastmap[k], r.contrastmap.at(k)) ||
            !same_bits(g.correlationmap[k], r.correlationmap.at(k)) ||
            !same_bits(g.powermap[k], r.powermap.at(k)))
            return false;
        if (matrices && std::memcmp(g.comatrices[k], r.comatrices.at(k), 1024 * sizeof(double)) != 0)
            return false;
    }
    return true;
}

#endif
