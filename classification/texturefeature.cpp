// The gradient texture record, as stored in "tmpfeature.db" (one record per
// harvested pixel):
//
//     value[0 .. 31]: float64 little-endian  intensity histogram, bins of width 1
//                                            over v + 15 (v the prepared slice
//                                            value), clamped to 0 .. 31; sums to 300
//     value[32 .. 37]: float64 little-endian direction histogram: gradient
//                                            magnitudes by angle to the window's
//                                            summed gradient, bins 0, pi/5, ..., pi
//
// 38 values, 304 bytes, no header and no padding.

#include "texturefeature.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

#include "fatal.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the gradient texture record is copied as little-endian doubles"
#endif

namespace {

// Turns a triple of neighbouring slices into gradient images, then describes a pixel's window by
// 38 numbers drawn from them. init must come first: it stores the slice and mask pointers and
// fills gradx, grady and msgrad, which compute then reads without changing. compute makes two
// passes over the window, because the second measures angles against the gradient sum gathered in
// the first. calc adds the fatal ending to compute, while haswindow applies the same window test
// to a bare mask, without gradients.
const double kPi = 3.141592653589793;
const int kHalfBefore = 5;  // window rows x - 5 .. x + 4
const int kHalfAfter = 5;   // the window test allows x + 5 up to the row count
const double kUsable = 0.5;
const double kOffset = 15;
const int kTopBin = 31;
const int kDirectionBins = 6;
const int kFirstDirection = 32;
// How near a cosine must be to 1 or -1 to count as exactly parallel or opposite.
const double kAligned = 1e-5;

}  // namespace

texturefeature::texturefeature() : mask(nullptr), slices(nullptr) {}

int texturefeature::init(image2d** s, image2d* m)
{
    slices = s;
    mask = m;
    return calcgradiant();
}

int texturefeature::calcgradiant()
{
    const image2d& prev = *slices[0];
    const image2d& centre = *slices[1];
    const image2d& next = *slices[2];
    const int rows = prev.height;
    const int cols = prev.width;
    msgrad.create(rows, cols);
    gradx.create(rows, cols);
    grady.create(rows, cols);
    for (int r = 0; r < rows; r++) {
        // Row 0 has no row above, so the difference becomes one-sided: rlo is 0 and the divisor 1.
        // At r = 4 it spans rows 3 to 5 and the divisor is 2. Columns work alike.
        const int rlo = r > 0 ? r - 1 : 0;
        for (int c = 0; c < cols; c++) {
            const int clo = c > 0 ? c - 1 : 0;
            const double gx = (centre.getpixel(r + 1, c) - centre.getpixel(rlo, c)) / ((r + 1) - rlo);
            const double gy = (centre.getpixel(r, c + 1) - centre.getpixel(r, clo)) / ((c + 1) - clo);
            const double gz = (prev.getpixel(r, c) - next.getpixel(r, c)) * 0.5;
            const double m = (gx * gx + gy * gy + gz * gz) / 3;
            // Zero is allowed for flat areas. isnormal is false for NaN, infinity and subnormal
            // values, so any of these in m is fatal.
            if (m != 0 && !std::isnormal(m)) {
                std::cout << "ERROR z: " << gx << " " << gy << " " << gz << " " << m << " (" << r << " " << c
                          << ") [" << rlo << " " << r + 1 << "] [" << clo << " " << c + 1 << "]\n";
                fatal_exit(1);
            }
            const size_t k = size_t(r) * cols + c;
            gradx.data[k] = gx;
            grady.data[k] = gy;
            msgrad.data[k] = m;
        }
    }
    return 0;
}

int texturefeature::calc(int x, int y, double* out) const
{
    fault why;
    // report_fault does not return, so callers of calc see just 0, -1 or -2.
    const int ret = compute(x, y, out, why);
    if (ret == -3)
        report_fault(why);
    return ret;
}

int texturefeature::compute(int x, int y, double* out, fault& why) const
{
    why.kind = 0;
    for (int k = 0; k < kLength; k++)
        out[k] = 0;
    const int rows = msgrad.height;
    const int cols = msgrad.width;
    // With 10 rows, x = 5 is the one centre that passes: it needs rows 0 to 9. The null test also
    // rejects a call made before the gradients exist.
    if (msgrad.data == nullptr || x - kHalfBefore < 0 || y - kHalfBefore < 0 || x + kHalfAfter > rows ||
        y + kHalfAfter > cols)
        return -1;

    // Slices of the gradients' size are read straight from their buffers (the
    // window lies inside); others through the clamped reads.
    bool direct = true;
    // The && chain tests data and size before any buffer is indexed with p, which is computed from
    // the gradients' width.
    for (int s = 0; s < 3; s++)
        direct = direct && slices[s]->data != nullptr && slices[s]->height == rows && slices[s]->width == cols;

    double sx = 0, sy = 0;
    for (int i = x - kHalfBefore; i < x + kHalfAfter; i++) {
        for (int j = y - kHalfBefore; j < y + kHalfAfter; j++) {
            // Votes of earlier pixels are already in out here, which is why a -2 result leaves it
            // partly filled.
            if (mask->getpixel(i, j) < kUsable)
                return -2;
            const size_t p = size_t(i) * cols + j;
            for (int s = 0; s < 3; s++) {
                double u = (direct ? slices[s]->data[p] : slices[s]->getpixel(i, j)) + kOffset;
                // Written as a negated test so that NaN lands in bin 0 as well; converting NaN to
                // int would be undefined.
                if (!(u >= 0))
                    u = 0;
                else if (u > kTopBin)
                    u = kTopBin;
                const int k = static_cast<int>(u);
                const double f = u - k;
                // A value of 3.25 gives u = 18.25, so bin 18 gets 0.75 and bin 19 gets 0.25. At
                // the top, u = 31 has f = 0, so skipping bin 32 loses nothing and each value still
                // adds 1 in total.
                out[k] += 1 - f;
                if (k + 1 <= kTopBin)
                    out[k + 1] += f;
            }
            sx += gradx.data[p];
            sy += grady.data[p];
        }
    }

    // Length of the window's summed gradient, the reference direction for the angles below.
    const double s = std::sqrt(sx * sx + sy * sy);
    for (int i = x - kHalfBefore; i < x + kHalfAfter; i++) {
        for (int j = y - kHalfBefore; j < y + kHalfAfter; j++) {
            const size_t p = size_t(i) * cols + j;
            const double gx = gradx.data[p];
            const double gy = grady.data[p];
            const double g = std::sqrt(gx * gx + gy * gy);
            // Cosine from the dot product. If g or s is zero this is 0/0, and the NaN reaches the
            // isnan test below.
            const double c = (gx * sx + gy * sy) / (s * g);
            double a;
            // Rounding can push the cosine of parallel vectors slightly past 1 or -1, where acos
            // returns NaN; snapping to 0 or pi avoids that.
            if (std::fabs(c - 1) < kAligned)
                a = 0;
            else if (std::fabs(c + 1) < kAligned)
                a = kPi;
            else
                a = std::acos(c);
            if (std::isnan(a)) {
                why = {1, a, c, 0, 0, 0};
                return -3;
            }
            // Scales 0 .. pi to 0 .. 5. An angle of 0.3 pi gives t = 1.5, so bins 1 and 2 each get
            // half of g; pi itself gives t = 5 and puts all of g in bin 5.
            const double t = a / kPi * 5;
            const int k = static_cast<int>(std::floor(t));
            const double f = t - k;
            if (k > kDirectionBins - 1) {
                why = {2, a, c, t, k, f};
                return -3;
            }
            out[kFirstDirection + k] += (1 - f) * g;
            if (k + 1 < kDirectionBins)
                out[kFirstDirection + 1 + k] += f * g;
        }
    }
    return 0;
}

void texturefeature::report_fault(const fault& why)
{
    if (why.kind == 2)
        std::cout << "ERROR angle over 5\n"
                  << "angle: " << why.t << " ip: " << why.bin << " fp: " << why.fraction << "\n";
    else
        std::cout << "ERROR a: " << why.angle << " " << why.cosine << "\n";
    fatal_exit(1);
}

void texturefeature::torecord(const double* v, char* record)
{
    // A plain copy suffices because the build stops on hosts that are not little-endian; v must
    // hold 38 doubles, 304 bytes.
    std::memcpy(record, v, kRecordBytes);
}

void texturefeature::fromrecord(const char* record, double* v)
{
    std::memcpy(v, record, kRecordBytes);
}

bool texturefeature::haswindow(const image2d& mask, int step)
{
    const int rows = mask.height;
    const int cols = mask.width;
    if (rows <= 0 || cols <= 0 || step <= 0)
        return false;
    // unusable(r, c): masked-out pixels above and left of (r, c), so that any
    // window's count comes from four reads.
    const size_t w = size_t(cols) + 1;
    // The extra first row and column stay zero, so windows touching the top or left edge need no
    // special case.
    std::vector<int> unusable((size_t(rows) + 1) * w, 0);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            unusable[(r + 1) * w + c + 1] = unusable[r * w + c + 1] + unusable[(r + 1) * w + c] -
                                            unusable[r * w + c] +
                                            (mask.data[size_t(r) * cols + c] < kUsable ? 1 : 0);
    const int side = kHalfBefore + kHalfAfter;
    // Starts at 0 rather than 5 to stay on the caller's grid: with step 4 the rows are 0, 4, 8,
    // and 8 is the first with five rows above it.
    for (int r = 0; r + kHalfAfter <= rows; r += step) {
        for (int c = 0; r >= kHalfBefore && c + kHalfAfter <= cols; c += step) {
            if (c < kHalfBefore)
                continue;
            const int r0 = r - kHalfBefore, c0 = c - kHalfBefore;
            // Whole block up to the window's far corner, minus the strips above and to the left,
            // plus the corner subtracted twice.
            const int bad = unusable[(r0 + side) * w + c0 + side] - unusable[r0 * w + c0 + side] -
                            unusable[(r0 + side) * w + c0] + unusable[r0 * w + c0];
            if (bad == 0)
                return true;
        }
    }
    return false;
}
