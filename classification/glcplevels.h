#ifndef GLCPLEVELS_H
#define GLCPLEVELS_H

// The arithmetic of a co-occurrence vote, shared by the window that fills its
// matrices (GLCP) and the moving window that keeps integer counts (GLCPsliding):
// both must sample a partner and place a vote on exactly the same cells with
// exactly the same weights.

#include <cmath>

namespace glcplevels {

const double kTopLevel = 31.0;  // the highest of the 32 levels

// A grey level taken into the 32 levels [0, 31]. -0 stays -0: its vote lands in
// level 0 with weights equal to those of +0.
inline double clamp_level(double g)
{
    if (g < 0)
        return 0.0;
    if (g > kTopLevel)
        return kTopLevel;
    return g;
}

// Integer and fractional part of a level within [0, 31] (-0 included), as modf
// gives them: the difference is exact, and keeps the sign of -0.
inline void split_level(double g, int& whole, double& frac)
{
    whole = static_cast<int>(g);
    frac = g - static_cast<double>(whole);
}

// One axis of a bilinear sample at coordinate t: the two pixel indices (relative to
// origin) and their weights, as image2d::getpixelb forms them.
inline void sample_axis(double t, int origin, int& lo, int& hi, double& wlo, double& whi)
{
    const double t0 = std::floor(t);
    double t1 = std::ceil(t);
    if (t1 == t0)
        t1 = t0 + 1;
    lo = static_cast<int>(t0) - origin;
    hi = static_cast<int>(t1) - origin;
    wlo = t1 - t;
    whi = t - t0;
}

}  // namespace glcplevels

#endif
