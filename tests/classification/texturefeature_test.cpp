// The gradient texture vector on slice triples built by hand, whose gradients and
// histograms are known: ramps, a diagonal zigzag with one reversed line, constant
// levels at the histogram's ends, masks at the threshold, and the faults that end
// the process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "image2d.h"
#include "stdout_death.h"
#include "texturefeature.h"

namespace {

const int kRows = 20;
const int kCols = 24;

image2d filled(int rows, int cols, const std::function<double(int, int)>& f)
{
    image2d img;
    img.create(rows, cols);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            img.data[size_t(r) * cols + c] = f(r, c);
    return img;
}

// Three slices and a mask, with a texturefeature bound to them.
struct triple {
    image2d before, centre, after, mask;
    image2d* window[3];
    texturefeature f;

    triple(image2d b, image2d c, image2d a, double maskvalue = 1.0)
        : before(std::move(b)), centre(std::move(c)), after(std::move(a)),
          mask(filled(centre.height, centre.width, [=](int, int) { return maskvalue; }))
    {
        window[0] = &before;
        window[1] = &centre;
        window[2] = &after;
    }
    void bind() { f.init(window, &mask); }
    std::vector<double> vector_at(int x, int y, int* status)
    {
        std::vector<double> v(texturefeature::kLength, -7);
        *status = f.calc(x, y, v.data());
        return v;
    }
};

image2d ramp(double a, double b) { return filled(kRows, kCols, [=](int r, int c) { return a * r + b * c; }); }

// f(s) along the anti-diagonals r + c = s, steps alternating 3 and -1 so that every
// central difference is 1, except at s0, where two steps of -1 meet and the central
// difference is -1. Scaled by scale.
image2d zigzag(int s0, double scale)
{
    const int n = kRows + kCols + 2;
    std::vector<double> f(n + 1, 0.0);
    for (int s = 0; s < n; s++) {
        const bool minus = s < s0 ? (s0 - 1 - s) % 2 == 0 : (s - s0) % 2 == 0;
        f[s + 1] = f[s] + (minus ? -1 : 3);
    }
    return filled(kRows, kCols, [&](int r, int c) { return scale * f[r + c]; });
}

double sum(const std::vector<double>& v, int from, int to)
{
    double s = 0;
    for (int k = from; k < to; k++)
        s += v[k];
    return s;
}

TEST(TextureFeature, WindowsOutsideTheImageGiveMinusOneAndZeros)
{
    triple t(ramp(0.01, 0.02), ramp(0.01, 0.02), ramp(0.01, 0.02));
    t.bind();
    const struct {
        int x, y, status;
    } cases[] = {
        {5, 5, 0},                  // first valid pixel
        {kRows - 5, kCols - 5, 0},  // last valid pixel
        {4, 10, -1},
        {10, 4, -1},
        {kRows - 4, 10, -1},
        {10, kCols - 4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.y));
        int status;
        std::vector<double> v = t.vector_at(c.x, c.y, &status);
        EXPECT_EQ(status, c.status);
        if (status == -1) {
            EXPECT_EQ(v, std::vector<double>(texturefeature::kLength, 0.0));
        } else {
            EXPECT_NEAR(sum(v, 0, 32), 300, 1e-9);
        }
    }
}

// Inside a ramp every gradient is the window's own direction: all the magnitude
// goes to the first direction bin.
TEST(TextureFeature, ARampVotesItsWholeMagnitudeIntoTheFirstDirectionBin)
{
    triple t(ramp(0.01, 0.02), ramp(0.01, 0.02), ramp(0.01, 0.02));
    t.bind();
    int status;
    std::vector<double> v = t.vector_at(10, 12, &status);
    ASSERT_EQ(status, 0);
    EXPECT_NEAR(v[32], 100 * std::sqrt(0.01 * 0.01 + 0.02 * 0.02), 1e-12);
    for (int k = 33; k < 38; k++)
        EXPECT_EQ(v[k], 0) << k;
    EXPECT_NEAR(sum(v, 0, 32), 300, 1e-9);
}

// The ten pixels of the reversed anti-diagonal point against the window's summed
// gradient: their magnitude goes to the last bin, the other ninety to the first.
TEST(TextureFeature, GradientsAgainstTheWindowGoToTheLastDirectionBin)
{
    const int x = 10, y = 12;
    const double scale = 0.001;
    triple t(zigzag(x + y - 1, scale), zigzag(x + y - 1, scale), zigzag(x + y - 1, scale));
    t.bind();
    EXPECT_DOUBLE_EQ(t.f.gradx.getpixel(x, y), scale);
    EXPECT_DOUBLE_EQ(t.f.gradx.getpixel(x - 1, y), -scale);
    int status;
    std::vector<double> v = t.vector_at(x, y, &status);
    ASSERT_EQ(status, 0);
    const double g = std::sqrt(2.0) * scale;
    EXPECT_NEAR(v[32], 90 * g, 1e-12);
    EXPECT_NEAR(v[37], 10 * g, 1e-12);
    for (int k = 33; k < 37; k++)
        EXPECT_EQ(v[k], 0) << k;
}

// Angles split linearly between the two nearest of the bins 0, pi/5, ..., pi. The
// gradients of the window are written by hand: (1, 0) everywhere but for two pixels
// at right angles to it (magnitude 2) and two at 60 degrees (magnitude 1), in
// mirrored pairs so that the summed gradient stays (97, 0).
TEST(TextureFeature, AnglesSplitBetweenTheNearestBins)
{
    triple t(ramp(0.01, 0.02), ramp(0.01, 0.02), ramp(0.01, 0.02));
    t.bind();
    for (int i = 5; i < 15; i++)
        for (int j = 7; j < 17; j++) {
            t.f.gradx.data[size_t(i) * kCols + j] = 1;
            t.f.grady.data[size_t(i) * kCols + j] = 0;
        }
    auto set = [&](int i, int j, double gx, double gy) {
        t.f.gradx.data[size_t(i) * kCols + j] = gx;
        t.f.grady.data[size_t(i) * kCols + j] = gy;
    };
    set(6, 8, 0, 2);
    set(13, 15, 0, -2);
    set(9, 9, 0.5, std::sqrt(3.0) / 2);
    set(11, 14, 0.5, -std::sqrt(3.0) / 2);
    int status;
    std::vector<double> v = t.vector_at(10, 12, &status);
    ASSERT_EQ(status, 0);
    EXPECT_NEAR(v[32], 96, 1e-12);
    EXPECT_NEAR(v[33], 2.0 / 3, 1e-12);      // 60 degrees: t = 5/3, a third into bin 33 ...
    EXPECT_NEAR(v[34], 2 + 4.0 / 3, 1e-12);  // ... two thirds into bin 34; right angle: t = 2.5
    EXPECT_NEAR(v[35], 2, 1e-12);
    EXPECT_EQ(v[36], 0);
    EXPECT_EQ(v[37], 0);
}

// Values are offset by 15: -15 and below vote whole into bin 0, 16 and above into
// bin 31, 0.5 half into bins 15 and 16.
TEST(TextureFeature, IntensityVotesAtTheEndsAndBetweenBins)
{
    const double tiny = 1e-12;  // a gradient, far below the bins' resolution
    image2d before = filled(kRows, kCols, [](int, int) { return -15.0; });
    image2d centre = filled(kRows, kCols, [=](int r, int c) { return 0.5 + tiny * (r + 2 * c); });
    image2d after = filled(kRows, kCols, [](int, int) { return 16.0; });
    triple t(before, centre, after);
    t.bind();
    int status;
    std::vector<double> v = t.vector_at(10, 10, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(v[0], 100);
    EXPECT_NEAR(v[15], 50, 1e-6);
    EXPECT_NEAR(v[16], 50, 1e-6);
    EXPECT_EQ(v[31], 100);
    EXPECT_NEAR(sum(v, 0, 32), 300, 1e-9);

    triple far(filled(kRows, kCols, [](int, int) { return -40.0; }), centre,
               filled(kRows, kCols, [](int, int) { return 99.0; }));
    far.bind();
    v = far.vector_at(10, 10, &status);
    EXPECT_EQ(v[0], 100);
    EXPECT_EQ(v[31], 100);
}

TEST(TextureFeature, AMaskValueBelowOneHalfRefusesTheWindow)
{
    const struct {
        double value;
        int status;
    } cases[] = {{0.49, -2}, {0.5, 0}, {0.0, -2}, {1.0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        triple t(ramp(0.01, 0.02), ramp(0.01, 0.02), ramp(0.01, 0.02));
        t.mask.data[size_t(14) * kCols + 8] = c.value;  // last row, first column of the window
        t.bind();
        int status;
        t.vector_at(10, 13, &status);
        EXPECT_EQ(status, c.status);
        t.vector_at(10, 19, &status);  // a window beside it
        EXPECT_EQ(status, 0);
    }
}

// Central differences inside; the whole one-sided difference on the first row and
// column, half of it on the last (the read past the edge repeats the last row).
TEST(TextureFeature, GradientsAtTheEdges)
{
    image2d centre = filled(kRows, kCols, [](int r, int c) { return 0.001 * r * r + 0.002 * c * c; });
    image2d slope = filled(kRows, kCols, [](int r, int c) { return 0.003 * (r + c); });
    triple t(slope, centre, centre);
    t.bind();
    auto C = [&](int r, int c) { return centre.getpixel(r, c); };
    EXPECT_DOUBLE_EQ(t.f.gradx.getpixel(0, 3), C(1, 3) - C(0, 3));
    EXPECT_DOUBLE_EQ(t.f.gradx.getpixel(7, 3), (C(8, 3) - C(6, 3)) / 2);
    EXPECT_DOUBLE_EQ(t.f.gradx.getpixel(kRows - 1, 3), (C(kRows - 1, 3) - C(kRows - 2, 3)) / 2);
    EXPECT_DOUBLE_EQ(t.f.grady.getpixel(4, 0), C(4, 1) - C(4, 0));
    EXPECT_DOUBLE_EQ(t.f.grady.getpixel(4, 9), (C(4, 10) - C(4, 8)) / 2);
    EXPECT_DOUBLE_EQ(t.f.grady.getpixel(4, kCols - 1), (C(4, kCols - 1) - C(4, kCols - 2)) / 2);
    // The slice gradient is half the difference of the slices before and after.
    const double gx = t.f.gradx.getpixel(7, 3), gy = t.f.grady.getpixel(7, 3);
    const double gz = (slope.getpixel(7, 3) - centre.getpixel(7, 3)) * 0.5;
    EXPECT_DOUBLE_EQ(t.f.msgrad.getpixel(7, 3), (gx * gx + gy * gy + gz * gz) / 3);
}

TEST(TextureFeatureDeathTest, FlatPixelsAndBadGradientsEndTheRun)
{
    // A centre slice flat round (10, 12): no in-slice gradient there.
    image2d flat = ramp(0.01, 0.02);
    for (int r = 9; r <= 11; r++)
        for (int c = 11; c <= 13; c++)
            flat.data[size_t(r) * kCols + c] = 0.3;
    {
        triple t(flat, flat, flat);
        t.bind();
        int status;
        t.vector_at(15, 18, &status);  // window rows 10 .. 19, columns 13 .. 22: no flat pixel
        EXPECT_EQ(status, 0);
        // Without the fatal end the fault is handed back.
        double v[texturefeature::kLength];
        texturefeature::fault why;
        EXPECT_EQ(t.f.compute(10, 12, v, why), -3);
        EXPECT_EQ(why.kind, 1);
        EXPECT_TRUE(std::isnan(why.angle));
        EXPECT_FATAL_STDOUT(t.f.calc(10, 12, v), "^ERROR a: -?nan -?nan\n$");
    }

    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        image2d before, centre;
        const char* message;
    } cases[] = {
        {"infinite slice value", filled(kRows, kCols, [=](int r, int c) { return r == 3 && c == 4 ? inf : 0.1; }),
         ramp(0.01, 0.02), "^ERROR z: 0.01 0.02 inf inf \\(3 4\\) \\[2 4\\] \\[3 5\\]\n$"},
        // (1e-154)^2 / 3 is below the smallest normal double.
        {"subnormal gradient", ramp(0, 0), ramp(0, 1e-154), "^ERROR z: 0 1e-154 0 3.33333e-309 \\(0 0\\) \\[0 1\\] \\[0 1\\]\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        triple t(c.before, c.centre, ramp(0, 0));
        EXPECT_FATAL_STDOUT(t.bind(), c.message);
    }
}

// The record: 38 little-endian doubles, value 0 first.
TEST(TextureFeature, RecordBytes)
{
    double v[texturefeature::kLength];
    for (int k = 0; k < texturefeature::kLength; k++)
        v[k] = k * 0.25;
    v[0] = 1.0;
    v[37] = -2.5;
    char record[texturefeature::kRecordBytes];
    texturefeature::torecord(v, record);
    const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
    const unsigned char minus[8] = {0, 0, 0, 0, 0, 0, 0x04, 0xc0};
    EXPECT_EQ(std::memcmp(record, one, 8), 0);
    EXPECT_EQ(std::memcmp(record + 37 * 8, minus, 8), 0);
    double back[texturefeature::kLength];
    texturefeature::fromrecord(record, back);
    for (int k = 0; k < texturefeature::kLength; k++)
        EXPECT_EQ(back[k], v[k]) << k;
}

}  // namespace
