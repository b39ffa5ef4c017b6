#ifndef CLAMPEDINT_H
#define CLAMPEDINT_H

// Positions and extents held as doubles, turned into ints: NaN gives 0 and values
// beyond the int range give its ends, so no conversion is ever undefined.

#include <climits>
#include <cmath>

// Truncation toward zero.
inline int truncated(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// Nearest integer, halves away from zero (C round).
inline int rounded(double v)
{
    return truncated(std::round(v));
}

#endif
