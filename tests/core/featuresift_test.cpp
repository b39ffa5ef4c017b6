// The gradient-orientation descriptor of one keypoint: the cells and where they lie,
// the orientation bins (exactly pi among them), windows that leave the image, the
// threshold and normalisation, and the distance of two descriptors.
#include "featuresift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "image2d.h"
#include "stdout_death.h"

namespace {

image2d filled(int rows, int cols, double v)
{
    image2d img;
    img.create(rows, cols);
    img.setall(v);
    return img;
}

TEST(GradientDescriptor, SixteenCellsTileTheNeighbourhoodInFourDiagonalGroups)
{
    // A keypoint of level 1: s = 69, cells of 17 pixels from (row - 34, column - 34),
    // groups starting 17 rows and columns further on each. The magnitude tells the
    // grid cell a pixel lies in (1 + 4 x grid row + grid column); outside the 68 x 68
    // square of the cells it is 1000, so a pixel counted there or twice shows.
    const int row = 50, column = 60, s = 69, q = 17;
    const int r0 = row - 34, c0 = column - 34;
    image2d mag = filled(120, 130, 1000);
    image2d ori = filled(120, 130, 0.0);  // every pixel in bin 4
    for (int x = r0; x < r0 + 4 * q; x++)
        for (int y = c0; y < c0 + 4 * q; y++)
            mag.data[(size_t)x * 130 + y] = 1 + 4 * ((x - r0) / q) + (y - c0) / q;

    featuresift f;
    ASSERT_EQ(f.init(&mag, &ori, row, column, s), 0);
    EXPECT_EQ(f.size, s);
    EXPECT_EQ(f.row, row);
    EXPECT_EQ(f.column, column);
    // Cell 4g + k is grid cell (g, (g + k) mod 4): group g starts on the diagonal.
    for (int g = 0; g < 4; g++)
        for (int k = 0; k < 4; k++) {
            const int cell = 4 * g + k;
            const int grid = 4 * g + (g + k) % 4;
            for (int b = 0; b < 8; b++)
                EXPECT_EQ(f.hist[8 * cell + b], b == 4 ? (double)q * q * (1 + grid) : 0.0)
                    << "cell " << cell << " bin " << b;
        }
}

TEST(GradientDescriptor, ACellLeavingTheImageGivesNoDescriptor)
{
    // s = 69 in a 100 x 100 image: the cells cover rows and columns from row - 34 to
    // row + 33.
    struct Case {
        int row, column, result;
    };
    const Case cases[] = {
        {34, 50, 0}, {33, 50, -1}, {66, 50, 0}, {67, 50, -1},
        {50, 34, 0}, {50, 33, -1}, {50, 66, 0}, {50, 67, -1},
        {-5, 50, -1}, {50, 500, -1},
    };
    image2d mag = filled(100, 100, 1.0);
    image2d ori = filled(100, 100, 0.5);
    for (const Case& c : cases) {
        featuresift f;
        EXPECT_EQ(f.init(&mag, &ori, c.row, c.column, 69), c.result) << c.row << " " << c.column;
        if (c.result == -1) {
            for (int i = 0; i < featuresift::kLength; i++)
                ASSERT_EQ(f.desc[i], 0.0) << c.row << " " << c.column;
        }
    }
    // Images without pixels have no window at all.
    image2d empty;
    featuresift f;
    EXPECT_EQ(f.init(&empty, &empty, 50, 50, 69), -1);
}

TEST(GradientDescriptor, OrientationsSplitBetweenNeighbouringBins)
{
    struct Case {
        double orientation;
        int lower;        // bin of the whole part
        double fraction;  // share of the next bin
    };
    const double pi = M_PI;
    const Case cases[] = {
        {0.0, 4, 0.0},         // p = 4
        {-pi, 0, 0.0},         // p = 0
        {pi / 8, 4, 0.5},      // p = 4.5: half to 4, half to 5
        {-pi / 2, 2, 0.0},     // p = 2
        {7 * pi / 8, 7, 0.5},  // p = 7.5: half to 7, half wraps to 0
        {pi, 0, 0.0},          // p = 8: the direction of -pi
    };
    for (const Case& c : cases) {
        image2d mag = filled(1, 1, 2.0);
        image2d ori = filled(1, 1, c.orientation);
        double bins[8];
        featuresift f;
        ASSERT_EQ(f.calc_gradhist(bins, 0, 0, 1, &mag, &ori), 0);
        for (int b = 0; b < 8; b++) {
            double want = 0;
            if (b == c.lower)
                want += 2 * (1 - c.fraction);
            if (b == (c.lower + 1) % 8)
                want += 2 * c.fraction;
            EXPECT_NEAR(bins[b], want, 1e-12) << c.orientation << " bin " << b;
        }
    }
}

TEST(GradientDescriptor, HistogramWindowsOutsideTheImages)
{
    image2d mag = filled(10, 12, 1.0);
    image2d ori = filled(10, 12, 0.0);
    image2d small = filled(5, 12, 0.0);  // orientations for half the rows only
    struct Case {
        int row0, col0, n;
        image2d* o;
        int result;
    };
    const Case cases[] = {
        {0, 0, 10, &ori, 0},   {0, 2, 10, &ori, 0},  {1, 0, 10, &ori, -1}, {0, 3, 10, &ori, -1},
        {-1, 0, 2, &ori, -1},  {0, -1, 2, &ori, -1}, {3, 0, 2, &small, 0}, {4, 0, 2, &small, -1},
    };
    for (const Case& c : cases) {
        double bins[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        featuresift f;
        EXPECT_EQ(f.calc_gradhist(bins, c.row0, c.col0, c.n, &mag, c.o), c.result) << c.row0 << " " << c.col0;
        const double want = c.result == 0 ? (double)c.n * c.n : 0.0;
        EXPECT_EQ(bins[4], want) << c.row0 << " " << c.col0;
        EXPECT_EQ(bins[0], 0.0);
    }
}

TEST(GradientDescriptorDeathTest, OrientationsOutsideTheCircleEndTheProcess)
{
    struct Case {
        double orientation;
        const char* message;
    };
    const Case cases[] = {
        {4.0, "ERROR i part > 7\n9\n9.09"},  // p = 9.09
        {-5.0, "ERROR i part < 0\n"},        // p = -2.37
        {-3.5, "ERROR f part < 0\n"},        // p = -0.46: whole part -0, fraction below 0
        {NAN, "ERROR orientation is nan\n"},
    };
    for (const Case& c : cases) {
        image2d mag = filled(1, 1, 1.0);
        image2d ori = filled(1, 1, 0.0);
        ori.data[0] = c.orientation;
        double bins[8];
        featuresift f;
        EXPECT_FATAL_STDOUT(f.calc_gradhist(bins, 0, 0, 1, &mag, &ori), c.message) << c.orientation;
    }
}

TEST(GradientDescriptor, ThresholdAtMeanLessVarianceAndNormalise)
{
    // 127 zeros and one 128: mean 1, variance 127, threshold -126; nothing is cut.
    featuresift one;
    one.hist[37] = 128;
    ASSERT_EQ(one.normalize(), 0);
    for (int i = 0; i < featuresift::kLength; i++)
        EXPECT_EQ(one.desc[i], i == 37 ? 1.0 : 0.0);

    // Halves of 0.5 and 1.5: mean 1, variance 0.25, threshold 0.75: the 0.5s go and
    // the 1.5s share the sum 96.
    featuresift halves;
    for (int i = 0; i < featuresift::kLength; i++)
        halves.hist[i] = i % 2 == 0 ? 0.5 : 1.5;
    ASSERT_EQ(halves.normalize(), 0);
    double sum = 0;
    for (int i = 0; i < featuresift::kLength; i++) {
        EXPECT_EQ(halves.hist[i], i % 2 == 0 ? 0.0 : 1.5);
        EXPECT_EQ(halves.desc[i], i % 2 == 0 ? 0.0 : 1.5 / 96);
        sum += halves.desc[i];
    }
    EXPECT_DOUBLE_EQ(sum, 1.0);
}

TEST(GradientDescriptor, AWindowWithoutGradientHasNoDescriptor)
{
    featuresift zero;
    std::string out = captured_stdout([&]() { EXPECT_EQ(zero.normalize(), -1); });
    EXPECT_EQ(out, "ERROR vector normal = 0\n");

    image2d mag = filled(100, 100, 0.0);
    image2d ori = filled(100, 100, 0.3);
    featuresift flat;
    out = captured_stdout([&]() { EXPECT_EQ(flat.init(&mag, &ori, 50, 50, 69), -1); });
    EXPECT_EQ(out, "ERROR vector normal = 0\n");
    for (int i = 0; i < featuresift::kLength; i++)
        ASSERT_EQ(flat.desc[i], 0.0);
}

TEST(GradientDescriptor, SquaredDistanceOfTheNormalisedValues)
{
    featuresift a, b, c;
    a.hist[0] = 3;
    a.hist[1] = 1;
    b.hist[2] = 5;
    c.hist[0] = 1;
    c.hist[1] = 1;
    ASSERT_EQ(a.normalize(), 0);
    ASSERT_EQ(b.normalize(), 0);
    ASSERT_EQ(c.normalize(), 0);
    EXPECT_EQ(a.match(a), 0.0);
    EXPECT_EQ(a.match(b), 0.75 * 0.75 + 0.25 * 0.25 + 1.0);
    EXPECT_EQ(a.match(b), b.match(a));
    EXPECT_EQ(a.match(c), 0.25 * 0.25 + 0.25 * 0.25);
    // clear empties both arrays.
    EXPECT_EQ(a.clear(), 0);
    for (int i = 0; i < featuresift::kLength; i++)
        ASSERT_TRUE(a.hist[i] == 0 && a.desc[i] == 0);
}

}  // namespace
