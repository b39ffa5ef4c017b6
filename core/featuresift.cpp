/*
 * Turns a square window of gradient magnitudes and orientations into 128 numbers that sum to 1,
 * and compares two such sets. init clears the object, has calc_gradhist fill one 8-bin slice of
 * hist per cell, and ends with normalize, which cuts weak bins and writes desc, the input of
 * match. If a cell leaves the images, init stops early with desc still 0.
 */
#include "featuresift.h"

#include <cmath>
#include <cstring>
#include <iostream>

#include "fatal.h"

featuresift::featuresift() : size(0), row(0), column(0)
{
    clear();
}

int featuresift::clear()
{
    std::memset(hist, 0, sizeof hist);
    std::memset(desc, 0, sizeof desc);
    return 0;
}

int featuresift::init(image2d* mag, image2d* ori, int r, int c, int s)
{
    clear();
    size = s;
    row = r;
    column = c;
    const int q = s / 4;
    const int r0 = r - s / 2;
    const int c0 = c - s / 2;
    for (int g = 0; g < 4; g++)
        for (int k = 0; k < 4; k++) {
            const int cell = 4 * g + k;
            const int top = r0 + g * q;
            // With s = 16 and keypoint (20, 30), q is 4 and the corner is (12, 22); g = 1, k = 3
            // gives cell 7 at (16, 22), wrapped to the row's start.
            const int left = c0 + ((g + k) % 4) * q;
            if (calc_gradhist(hist + kBins * cell, top, left, q, mag, ori) == -1)
                return -1;
        }
    return normalize();
}

int featuresift::calc_gradhist(double* bins, int row0, int col0, int n, image2d* mag, image2d* ori)
{
    for (int b = 0; b < kBins; b++)
        bins[b] = 0;
    if (mag == nullptr || ori == nullptr || mag->npixels() == 0 || ori->npixels() == 0)
        return -1;
    const int rows = mag->height < ori->height ? mag->height : ori->height;
    const int cols = mag->width < ori->width ? mag->width : ori->width;
    // The sums are made in long so that a large offset cannot overflow int and pass the test.
    if (row0 < 0 || col0 < 0 || (long)row0 + n > rows || (long)col0 + n > cols)
        return -1;
    for (int i = row0; i < row0 + n; i++) {
        const double* m = mag->data + (size_t)i * mag->width;
        const double* o = ori->data + (size_t)i * ori->width;
        for (int j = col0; j < col0 + n; j++) {
            // Orientation pi / 8 gives p = 4.5: half the magnitude goes to bin 4, half to bin 5.
            const double p = (M_PI + o[j]) / (2 * M_PI) * kBins;
            double whole;
            const double f = std::modf(p, &whole);
            int k;
            if (whole >= 0 && whole <= 7) {
                k = (int)whole;
            } else if (p == kBins) {
                // An orientation of exactly pi: the direction of -pi.
                k = 0;
            } else if (whole > 7.5) {
                std::cout << "ERROR i part > 7\n" << whole << "\n" << p << "\n";
                fatal_exit(1);
            } else if (whole < 0) {
                std::cout << "ERROR i part < 0\n";
                fatal_exit(1);
            } else {
                std::cout << "ERROR orientation is nan\n";
                fatal_exit(1);
            }
            // modf truncates towards zero, so an orientation just below -pi has a whole part of -0
            // and passes as bin 0; its negative fraction is caught here.
            if (f < 0) {
                std::cout << "ERROR f part < 0\n";
                fatal_exit(1);
            }
            bins[k] += (1 - f) * m[j];
            bins[(k + 1) % kBins] += f * m[j];
        }
    }
    return 0;
}

int featuresift::normalize()
{
    double sum = 0;
    for (double h : hist)
        sum += h;
    const double mean = sum / kLength;
    double var = 0;
    for (double h : hist)
        var += (h - mean) * (h - mean);
    var /= kLength;
    // If half the values are 0.1 and half 0.5, the mean is 0.3 and the variance 0.04: the 0.1s
    // fall below 0.26 and become 0, and each 0.5 becomes 0.5 / 32.
    const double threshold = mean - var;
    double kept = 0;
    for (double& h : hist) {
        if (h < threshold)
            h = 0;
        else
            kept += h;
    }
    if (kept == 0) {
        std::cout << "ERROR vector normal = 0\n";
        std::memset(desc, 0, sizeof desc);
        return -1;
    }
    for (int i = 0; i < kLength; i++)
        desc[i] = hist[i] / kept;
    return 0;
}

double featuresift::match(const featuresift& other) const
{
    double s = 0;
    for (int i = 0; i < kLength; i++) {
        const double d = desc[i] - other.desc[i];
        s += d * d;
    }
    // No square root is taken; the order of distances is the same without it.
    return s;
}
