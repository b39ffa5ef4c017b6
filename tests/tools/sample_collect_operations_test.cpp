// The sample collector's operations beside its run: the shade of a mask block, the
// distance of two feature series and the check of a series.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "samplecollect.h"
#include "stdout_death.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(SampleCollectOperations, ShadeOfABlock)
{
    // A 20 x 20 mask of 0.2; the block of (10, 10) with c = 7 is rows and columns 3 .. 16.
    const struct {
        const char* name;
        int row, col;   // a pixel set to value (none when row < 0)
        double value;
        int i, j, c;
        double shade;
    } cases[] = {
        {"uniform", -1, 0, 0, 10, 10, 7, 0.2},
        {"one pixel off inside", 3, 16, 0.2 + 2e-6, 10, 10, 7, -1},
        {"within 1e-6", 3, 16, 0.2 + 5e-7, 10, 10, 7, 0.2},
        {"off just past the last row", 17, 10, 0.9, 10, 10, 7, 0.2},
        {"off at the first row", 3, 10, 0.9, 10, 10, 7, -1},
        {"the centre itself off", 10, 10, 0.8, 10, 10, 7, -1},
        {"reads past the border clamped", -1, 0, 0, 1, 1, 7, 0.2},
        {"clamped onto a pixel that is off", 0, 0, 0.9, 2, 2, 7, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image2d mask;
        mask.create(20, 20);
        mask.setall(0.2);
        if (c.row >= 0)
            mask.data[size_t(c.row) * 20 + c.col] = c.value;
        EXPECT_EQ(getshade(mask, c.i, c.j, c.c), c.shade);
    }
}

TEST(SampleCollectOperations, DistanceIsTheSumOfSquaredDifferences)
{
    const struct {
        std::vector<double> a, b;
        int n;
        double distance;
    } cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 3, 0},
        {{0, 0}, {3, 4}, 2, 25},
        {{1, -1, 5}, {-1, 1, 0}, 3, 33},
        {{1, -1, 5}, {-1, 1, 0}, 1, 4},  // the first n only
        {{1}, {2}, 0, 0},
        {{1}, {2}, -3, 0},
    };
    for (const auto& c : cases) {
        std::vector<double> a = c.a, b = c.b;
        EXPECT_EQ(distance(a.data(), b.data(), c.n), c.distance);
    }
}

TEST(SampleCollectOperations, ASeriesOfFiniteNumbersPasses)
{
    std::vector<double> series(41, 1.5);
    series[40] = kNaN;  // past the 40 values checked
    EXPECT_EQ(captured_stdout([&] { checkts(series.data()); }), "");
}

TEST(SampleCollectOperationsDeathTest, ASeriesWithAValueThatIsNotANumberEndsTheRun)
{
    const struct {
        int at;
        double value;
        const char* shown;
    } cases[] = {
        {0, kNaN, "nan"},
        {17, -kInf, "-inf"},
        {39, kInf, "inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        std::vector<double> series(40, 0.25);
        series[c.at] = c.value;
        if (c.at < 39)
            series[39] = kNaN;  // a later bad value is not the one named
        EXPECT_FATAL_STDOUT(checkts(series.data()),
                            "^time series failed\nERROR value " + std::to_string(c.at) + " of the feature series is " +
                                c.shown + ", not a finite number\n$");
    }
}

}  // namespace
