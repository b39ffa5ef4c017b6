/*
 * Slides a three-slice window through an aligned set and measures the mean and variance of
 * smoothed slices under a mask. The constructor fills the window and each advance replaces one
 * slice, both through fetch, which loads, checks the size and prepares. Failures leave a slot
 * marked unusable instead of stopping the walk. The statistics function works apart from the
 * window, reading its slices itself and sharing only the smoothing value.
 */
#include "gradientwindow.h"

#include <iostream>
#include <string>
#include <vector>

#include "missingimage.h"

namespace {

const double kSmoothing = 0.002;
const double kOffset = 0.00300228;
const double kScale = 0.00384478;
const double kBinWidth = 0.15;  // of kScale
const double kUsable = 0.5;

}  // namespace

// Smoothing runs before the shift and scale. A smoothed value of 0.00300228 becomes 0, and one
// 0.00384478 higher becomes 1 / 0.15, about 6.67.
void prepare_gradient_slice(image2d& img)
{
    img.gaussian(kSmoothing);
    img.add(-kOffset);
    img.multiply(1 / (kScale * kBinWidth));
}

gradientwindow::gradientwindow(dbalnimage& s, int a, int c, const image2d& m, const std::vector<int>& list)
    : sets(s), aid(a), channel(c), mask(m), ids(list), window{&images[0], &images[1], &images[2]},
      usable{false, false, false}, unusable(false), wrongsize(false)
{
    // With fewer than three ids the remaining slots stay unusable, so ready() is false.
    for (int k = 0; k < 3 && k < int(ids.size()); k++)
        usable[k] = fetch(k, window[k]);
}

bool gradientwindow::fetch(int k, image2d* place)
{
    place->del();
    if (sets.get_aligned_image(aid, ids[k], channel, place) != 0) {
        report_missing_image("set " + std::to_string(aid), ids[k], channel);
        // Never reset, so failed() still reports this after the slot has been reused.
        unusable = true;
        return false;
    }
    if (place->height != mask.height || place->width != mask.width) {
        std::cout << "ERROR slice " << ids[k] << " of set " << aid << " is " << place->height << "x"
                  << place->width << ", the mask " << mask.height << "x" << mask.width << "\n";
        unusable = true;
        wrongsize = true;
        return false;
    }
    prepare_gradient_slice(*place);
    return true;
}

void gradientwindow::advance(int p)
{
    // Only pointers rotate; no pixels are copied. The usable flags must shift in step with them.
    image2d* freed = window[0];
    window[0] = window[1];
    window[1] = window[2];
    window[2] = freed;
    usable[0] = usable[1];
    usable[1] = usable[2];
    // Stays false past the last id, so the stale slice in the freed slot is never used: with 4
    // ids, advance(1) fetches ids[3] and advance(2) fetches nothing.
    usable[2] = false;
    if (p + 2 < int(ids.size()))
        usable[2] = fetch(p + 2, window[2]);
}

int calchiststretch(double& mean, double& var, image2d& mask, int aid, std::vector<int>& slices, int channel,
                    dbalnimage& tables)
{
    long long positions = 0;
    for (size_t k = 0; k < mask.npixels(); k++)
        if (mask.data[k] > kUsable)
            positions++;
    // Either being zero would make the divisor below zero.
    if (positions == 0 || slices.empty()) {
        std::cout << "ERROR the mask selects no pixel\n";
        return -1;
    }
    const double all = double(positions) * double(slices.size());
    // Both passes read the slices the same way.
    auto each = [&](auto visit) {
        for (size_t n = 0; n < slices.size(); n++) {
            image2d img;
            if (tables.get_aligned_image(aid, slices[n], channel, &img) != 0) {
                report_missing_image("set " + std::to_string(aid), slices[n], channel);
                return false;
            }
            // No offset or scale is applied here, so the results are in smoothed intensity units.
            img.gaussian(kSmoothing);
            for (int r = 0; r < mask.height; r++)
                for (int c = 0; c < mask.width; c++)
                    if (mask.data[size_t(r) * mask.width + c] > kUsable)
                        visit(img.getpixel(r, c));
            visit.after(n);
        }
        return true;
    };
    double sum = 0;
    // The visitor is passed by value, so it holds a reference for the total to reach the outer
    // sum.
    struct {
        double& sum;
        double positions;
        void operator()(double v) const { sum += v; }
        void after(size_t n) const { std::cout << n + 1 << ": " << sum / (double(n + 1) * positions) << "\n"; }
    } first{sum, double(positions)};
    if (!each(first))
        return -1;
    mean = sum / all;
    double squares = 0;
    struct {
        double& squares;
        double mean;
        void operator()(double v) const { squares += (v - mean) * (v - mean); }
        void after(size_t) const {}
    } second{squares, mean};
    // A failure here returns with mean already set and var untouched.
    if (!each(second))
        return -1;
    var = squares / all;
    return 0;
}
