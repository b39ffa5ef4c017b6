#ifndef GLCPLEVELS_H
#define GLCPLEVELS_H

// Grey levels of a co-occurrence vote, shared by the window that fills its matrices
// (GLCP) and the moving window that keeps integer counts (GLCPsliding): both must
// place a vote on exactly the same cells with exactly the same weights.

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

}  // namespace glcplevels

#endif
