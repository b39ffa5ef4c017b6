#include "samplecollect.h"

#include <cmath>
#include <iostream>

#include "fatal.h"

namespace {

const double kShadeTolerance = 1e-6;
const int kCheckedValues = 40;

}  // namespace

double getshade(image2d& mask, int i, int j, int c)
{
    const double s = mask.getpixel(i, j);
    for (int r = i - c; r < i + c; r++)
        for (int k = j - c; k < j + c; k++)
            if (std::fabs(mask.getpixel(r, k) - s) > kShadeTolerance)
                return -1;
    return s;
}

double distance(double* a, double* b, int n)
{
    double sum = 0;
    for (int k = 0; k < n; k++)
        sum += (a[k] - b[k]) * (a[k] - b[k]);
    return sum;
}

void checkts(double* series)
{
    for (int k = 0; k < kCheckedValues; k++) {
        if (!std::isfinite(series[k])) {
            std::cout << "time series failed\n";
            std::cout << "ERROR value " << k << " of the feature series is " << series[k]
                      << ", not a finite number\n";
            fatal_exit(1);
        }
    }
}
