// The sample collector's operations beside its run: the shade of a mask block, the
// distance of two feature series, the check of a series, and the staged records of
// a run.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "samplecollect.h"
#include "stdout_death.h"
#include "tempdir.h"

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

// The staged file holds the records back to back and nothing else; appended, they
// go to the record file in order; the file goes with the object.
TEST(SampleCollectOperations, StagedRecordsAreAppendedInOrder)
{
    tempdir dir;
    const std::string path = dir.file(".s.db.staged");
    bdbenv env;
    dbtmpfeature file;
    file.setname("s.db");
    file.setrecsize(3);
    captured_stdout([&] {
        env.open(dir.path());
        ASSERT_EQ(file.init(env.envptr(), 0), 0);
    });
    {
        stagedrecords run(dir.path(), "s.db", 3);
        ASSERT_EQ(run.open(), 0);
        for (const char* r : {"abc", "def", "ghi"})
            ASSERT_EQ(run.add(r), 0);
        EXPECT_EQ(run.count(), 3u);
        ASSERT_EQ(run.appendto(file), 0);
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str(), "abcdefghi");
    }
    EXPECT_FALSE(std::ifstream(path).good());
    std::string all;
    char buffer[3];
    for (unsigned id = 1; file.get(id, buffer) == 0; id++)
        all.append(buffer, 3);
    EXPECT_EQ(all, "abcdefghi");

    // A file a killed run left is emptied by the next open.
    std::ofstream(path) << "left behind";
    stagedrecords again(dir.path(), "s.db", 3);
    ASSERT_EQ(again.open(), 0);
    ASSERT_EQ(again.add("xyz"), 0);
    ASSERT_EQ(again.appendto(file), 0);
    EXPECT_EQ(file.maxid(), 4u);
    ASSERT_EQ(file.get(4, buffer), 0);
    EXPECT_EQ(std::string(buffer, 3), "xyz");

    // One that cannot be made says why.
    stagedrecords nowhere(dir.file("missing"), "s.db", 3);
    EXPECT_EQ(nowhere.open(), -1);
    EXPECT_EQ(nowhere.failure(), "cannot keep the samples for s.db in " + dir.file("missing") +
                                     "/.s.db.staged: No such file or directory");
    file.close();
    env.close();
}

}  // namespace
