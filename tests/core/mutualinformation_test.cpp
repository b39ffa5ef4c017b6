#include "mutualinformation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

image2d make(int rows, int cols, const std::vector<double>& v)
{
    image2d img;
    img.create(rows, cols);
    for (int i = 0; i < rows * cols; i++)
        img.data[i] = v[i];
    return img;
}

image2d random_image(int rows, int cols, double scale, std::mt19937& rng, bool whole = false)
{
    std::uniform_real_distribution<double> u(0.0, scale);
    image2d img;
    img.create(rows, cols);
    for (int i = 0; i < rows * cols; i++)
        img.data[i] = whole ? std::floor(u(rng)) : u(rng);
    return img;
}

image2d constant(int rows, int cols, double v)
{
    image2d img;
    img.create(rows, cols);
    for (int i = 0; i < rows * cols; i++)
        img.data[i] = v;
    return img;
}

// Rows r0..r0+rows-1, columns c0..c0+cols-1 of img.
image2d crop(const image2d& img, int r0, int c0, int rows, int cols)
{
    image2d out;
    out.create(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++)
            out.data[i * cols + j] = img.data[(r0 + i) * img.width + c0 + j];
    return out;
}

double plogp(double p) { return p > 0 ? p * std::log(p) : 0.0; }

// Equal up to rounding (the fused score adds the same weights in another order),
// or both not a number.
bool agree(double x, double y)
{
    if (std::isnan(x) || std::isnan(y))
        return std::isnan(x) && std::isnan(y);
    return std::fabs(x - y) <= 1e-12 * std::max(1.0, std::fabs(x));
}

double maxdiff(const double* x, const double* y, int n)
{
    double d = 0;
    for (int i = 0; i < n; i++)
        d = std::max(d, std::fabs(x[i] - y[i]));
    return d;
}

// Values mostly in [0, 1) with scattered values of other bins and a few outside
// every bin, so runs of the fused pass switch between its two ways.
image2d mixed_image(int rows, int cols, std::mt19937& rng)
{
    image2d img = random_image(rows, cols, 1.0, rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < rows * cols; i++) {
        double r = u(rng);
        if (r < 0.02)
            img.data[i] = 32.0 * u(rng);
        else if (r < 0.022)
            img.data[i] = r < 0.021 ? -1.5 : std::numeric_limits<double>::quiet_NaN();
    }
    return img;
}

}  // namespace

TEST(MutualInformation, HandComputedSmallCases)
{
    auto mi = std::make_unique<mutualinformation>();

    // One pixel of 0.5 against itself: marginals (1/2, 1/2), joint 1/4 in four
    // cells, so (ln 2 + ln 2) / (2 ln 4) = 1/2.
    image2d a = make(1, 1, {0.5});
    image2d b = make(1, 1, {0.5});
    EXPECT_DOUBLE_EQ(mi->miscore(a, b, 0, 0), 0.5);
    EXPECT_DOUBLE_EQ(mi->pmf1[0], 0.5);
    EXPECT_DOUBLE_EQ(mi->pmf1[1], 0.5);
    EXPECT_DOUBLE_EQ(mi->jointpmf[0 * 32 + 1], 0.25);
    EXPECT_DOUBLE_EQ(mi->jointpmf[1 * 32 + 1], 0.25);

    // Pixels {0, 0.5} against themselves: marginal (3/4, 1/4); joint cell (0,0)
    // gets 1 + 1/4, the other three 1/4 each, over a total of 2.
    image2d c = make(1, 2, {0.0, 0.5});
    double h1 = -(plogp(0.75) + plogp(0.25));
    double h12 = -(plogp(0.625) + 3 * plogp(0.125));
    EXPECT_NEAR(mi->miscore(c, c, 0, 0), (2 * h1) / (2 * h12), 1e-15);
    EXPECT_DOUBLE_EQ(mi->jointpmf[0], 0.625);
    EXPECT_DOUBLE_EQ(mi->jointpmf[33], 0.125);

    // Whole-number values in [0, 31] with more than one value: diagonal joint
    // histogram, score exactly 1. Fractions spread the joint weight: below 1.
    std::mt19937 rng(7);
    image2d w = random_image(40, 30, 32.0, rng, true);
    EXPECT_EQ(mi->miscore(w, w, 0, 0), 1.0);
    image2d f = random_image(40, 30, 1.0, rng);
    double s = mi->miscore(f, f, 0, 0);
    EXPECT_LT(s, 1.0);
    EXPECT_GT(s, 0.5);

    // Both windows at one whole-number value: every entropy is 0 and 0/0 stays.
    image2d k = constant(10, 10, 3.0);
    EXPECT_TRUE(std::isnan(mi->miscore(k, k, 0, 0)));
}

TEST(MutualInformation, TopBinDropsTheWeightAbove)
{
    mutualinformation mi;
    image2d img = make(1, 2, {31.25, 0.5});
    subimage w;
    w.init(img.data, 0, 1, 0, 2, 1, 2);
    mi.calcpmf(mi.pmf1, w);
    // 0.75 in bin 31 (0.25 dropped), 0.5 and 0.5 in bins 0 and 1: total 1.75.
    EXPECT_DOUBLE_EQ(mi.pmf1[31], 0.75 / 1.75);
    EXPECT_DOUBLE_EQ(mi.pmf1[0], 0.5 / 1.75);
    EXPECT_DOUBLE_EQ(mi.pmf1[1], 0.5 / 1.75);
    double sum = 0;
    for (double p : mi.pmf1)
        sum += p;
    EXPECT_NEAR(sum, 1.0, 1e-15);
}

// Row r of a pairs with row r - dx of b, column c with column c - dy: when b is
// a's window at (3, 5), the shift (3, 5) matches exactly, (-3, -5) does not.
TEST(MutualInformation, ShiftDirection)
{
    std::mt19937 rng(11);
    image2d a = random_image(200, 220, 32.0, rng, true);
    image2d b = crop(a, 3, 5, 190, 200);
    mutualinformation mi;
    EXPECT_EQ(mi.miscore(a, b, 3, 5), 1.0);
    EXPECT_LT(mi.miscore(a, b, -3, -5), 0.9);
    EXPECT_LT(mi.miscore(a, b, 5, 3), 0.9);
    // The mirror pairing: b against a needs the opposite shift.
    EXPECT_EQ(mi.miscore(b, a, -3, -5), 1.0);

    image2d ones = constant(200, 220, 1.0), onesb = constant(190, 200, 1.0);
    EXPECT_EQ(mi.miscore(a, b, ones, onesb, 3, 5), 1.0);
}

TEST(MutualInformation, OverlapThreshold)
{
    std::mt19937 rng(3);
    image2d a = random_image(20, 20, 1.0, rng);
    image2d b = random_image(20, 20, 1.0, rng);
    mutualinformation mi;
    // 20 of 400 pixels (exactly 5%) is scored, 19 is not.
    EXPECT_GT(mi.miscore(a, b, 19, 0), 0.0);
    EXPECT_GT(mi.miscore(a, b, 0, -19), 0.0);
    EXPECT_EQ(mi.miscore(a, b, 19, 1), 0.0);
    EXPECT_EQ(mi.miscore(a, b, -1, -19), 0.0);
    // No overlap in one or in both dimensions, and shifts at the ends of int.
    for (auto s : std::vector<std::pair<int, int>>{{20, 0},
                                                   {0, -25},
                                                   {20, 20},
                                                   {-30, -40},
                                                   {INT_MIN, INT_MIN},
                                                   {INT_MAX, INT_MIN},
                                                   {INT_MIN, 0}}) {
        EXPECT_EQ(mi.miscore(a, b, s.first, s.second), 0.0) << s.first << " " << s.second;
        EXPECT_EQ(mi.miscore(a, b, a, b, s.first, s.second), 0.0);
        EXPECT_EQ(mi.miscore_reference(a, b, s.first, s.second), 0.0);
    }
    image2d empty;
    EXPECT_EQ(mi.miscore(empty, b, 0, 0), 0.0);
}

TEST(MutualInformation, MaskedPixelCountThreshold)
{
    std::mt19937 rng(5);
    image2d a = random_image(200, 200, 1.0, rng);
    image2d b = random_image(200, 200, 1.0, rng);
    image2d ma = constant(200, 200, 1.0);
    mutualinformation mi;
    for (int set : {26213, 26214}) {
        image2d mb = constant(200, 200, 0.0);
        for (int i = 0; i < set; i++)
            mb.data[i] = 0.75;
        double s = mi.miscore(a, b, ma, mb, 0, 0);
        if (set == 26213)
            EXPECT_EQ(s, 0.0);
        else
            EXPECT_GT(s, 0.5);
        EXPECT_TRUE(agree(s, mi.miscore_reference(a, b, ma, mb, 0, 0)));
    }
    // A mask pixel of exactly 0.5 is not set.
    image2d mb = constant(200, 200, 0.0);
    for (int i = 0; i < 26214; i++)
        mb.data[i] = 1.0;
    mb.data[100] = 0.5;
    EXPECT_EQ(mi.miscore(a, b, ma, mb, 0, 0), 0.0);
    mb.data[100] = 0.5000001;
    EXPECT_GT(mi.miscore(a, b, ma, mb, 0, 0), 0.0);
}

// A rectangular common mask scores like the unmasked score of the rectangle.
TEST(MutualInformation, MaskedScoreCountsOnlyCommonPixels)
{
    std::mt19937 rng(9);
    image2d a = random_image(250, 240, 1.0, rng);
    image2d b = random_image(230, 260, 1.0, rng);
    // Smooth out b's relation to a so the score depends on the pixels chosen.
    for (int i = 0; i < 230; i++)
        for (int j = 0; j < 240; j++)
            if (i + 4 < 250)
                b.data[i * 260 + j] = 0.7 * a.data[(i + 4) * 240 + j] + 0.3 * b.data[i * 260 + j];
    image2d ma = constant(250, 240, 0.0);
    image2d mb = constant(230, 260, 1.0);
    // Common pixels at shift (4, 0): a's rows 20..219, columns 10..209.
    for (int i = 20; i < 220; i++)
        for (int j = 10; j < 210; j++)
            ma.data[i * 240 + j] = 1.0;
    mutualinformation mi;
    double masked = mi.miscore(a, b, ma, mb, 4, 0);
    image2d ca = crop(a, 20, 10, 200, 200);
    image2d cb = crop(b, 16, 10, 200, 200);
    EXPECT_NEAR(masked, mi.miscore(ca, cb, 0, 0), 1e-12);
    EXPECT_GT(masked, mi.miscore(a, b, ma, mb, 30, 7));
}

// Values from outside [0, 32) land in the end bins instead of outside the
// histograms: the score equals that of the clamped images.
TEST(MutualInformation, OutOfRangeValuesAreClamped)
{
    std::mt19937 rng(13);
    image2d a = random_image(30, 30, 32.0, rng);
    image2d b = random_image(30, 30, 32.0, rng);
    image2d ca, cb;
    ca.load(&a);
    cb.load(&b);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double bad[] = {-3.0, 40.0, nan, inf, -inf, 32.0, 1e300, -0.0};
    const double clamped[] = {0.0, 31.0, 0.0, 31.0, 0.0, 31.0, 31.0, 0.0};
    for (int i = 0; i < 8; i++) {
        a.data[i * 31] = bad[i];
        ca.data[i * 31] = clamped[i];
        b.data[i * 29 + 3] = bad[7 - i];
        cb.data[i * 29 + 3] = clamped[7 - i];
    }
    mutualinformation mi;
    for (int dx : {-2, 0, 3}) {
        EXPECT_NEAR(mi.miscore(a, b, dx, 1), mi.miscore(ca, cb, dx, 1), 1e-12);
        EXPECT_NEAR(mi.miscore_reference(a, b, dx, 1), mi.miscore(ca, cb, dx, 1), 1e-12);
    }
}

// The fused pass against the step-by-step score: the same value and the same
// histograms up to rounding, over images of different sizes and many shifts.
TEST(MutualInformation, FusedScoreMatchesReference)
{
    std::mt19937 rng(17);
    mutualinformation fast, plain;
    auto compare = [&](image2d& a, image2d& b, image2d* ma, image2d* mb, int dx, int dy) {
        double f = ma ? fast.miscore(a, b, *ma, *mb, dx, dy) : fast.miscore(a, b, dx, dy);
        double p = ma ? plain.miscore_reference(a, b, *ma, *mb, dx, dy)
                      : plain.miscore_reference(a, b, dx, dy);
        ASSERT_TRUE(agree(f, p)) << dx << " " << dy << ": " << f << " vs " << p;
        if (f != 0.0) {
            EXPECT_LE(maxdiff(fast.pmf1, plain.pmf1, 32), 1e-12);
            EXPECT_LE(maxdiff(fast.pmf2, plain.pmf2, 32), 1e-12);
            EXPECT_LE(maxdiff(fast.jointpmf, plain.jointpmf, 1024), 1e-12);
        }
    };
    for (int kind = 0; kind < 3; kind++) {
        image2d a = kind == 2 ? mixed_image(60, 80, rng) : random_image(60, 80, kind ? 32.0 : 1.0, rng);
        image2d b = kind == 2 ? mixed_image(70, 50, rng) : random_image(70, 50, kind ? 32.0 : 1.0, rng);
        for (int dx = -72; dx <= 62; dx += 7)
            for (int dy = -52; dy <= 82; dy += 5)
                compare(a, b, nullptr, nullptr, dx, dy);
    }
    for (int kind = 0; kind < 2; kind++) {
        image2d a = kind ? mixed_image(300, 280, rng) : random_image(300, 280, 1.0, rng);
        image2d b = kind ? mixed_image(260, 310, rng) : random_image(260, 310, 1.0, rng);
        image2d ma = random_image(300, 280, 1.0, rng);
        image2d mb = random_image(260, 310, 1.0, rng);
        for (int i = 0; i < 300 * 280; i++)
            ma.data[i] = ma.data[i] < 0.1 ? 0.0 : 1.0;  // a few holes
        for (int dx = -60; dx <= 60; dx += 20)
            for (int dy = -60; dy <= 60; dy += 17) {
                compare(a, b, &ma, &mb, dx, dy);
                compare(a, b, nullptr, nullptr, dx, dy);
            }
    }
}

TEST(MutualInformationDeathTest, JointHistogramOfUnequalWindowsIsFatal)
{
    mutualinformation mi;
    image2d img = constant(10, 10, 0.5);
    subimage a, b;
    a.init(img.data, 0, 5, 0, 5, 10, 10);
    b.init(img.data, 0, 5, 0, 4, 10, 10);
    EXPECT_EXIT(mi.calcjpmf(mi.jointpmf, a, b), testing::ExitedWithCode(1), "");
    image2d mask = constant(10, 9, 1.0);
    EXPECT_EXIT(mi.miscore(img, img, img, mask, 0, 0), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(mi.calcpmf(mi.pmf1, a, mask), testing::ExitedWithCode(1), "");
}
