// End-to-end runs of gradient-descriptor-harvest on real temporary image databases:
// the records of every window, the progress lines, the checks made before anything
// is written, windows skipped for a missing slice, and runs that do not complete (a
// flat window, a kill, a full disk) leaving the previous harvest in place.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "full_disk.h"
#include "gradient_fixture.h"
#include "killed_runs.h"
#include "programrun.h"
#include "stdout_death.h"
#include "texture_fixture.h"

namespace {

const int kRows = 40;
const int kCols = 48;

std::string harvest(const std::string& args) { return program("gradient-descriptor-harvest") + " -d . " + args; }

// Ones, with a dark block at rows 20 .. 23 and columns 30 .. 33.
image2d blocked_mask(int rows, int cols)
{
    image2d m;
    m.create(rows, cols);
    m.setall(1);
    for (int r = 20; r < 24; r++)
        for (int c = 30; c < 34; c++)
            m.data[size_t(r) * cols + c] = 0.2;
    return m;
}

// Records compared without printing their bytes: counts, then the first that differs.
testing::AssertionResult same_records(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    if (got.size() != want.size())
        return testing::AssertionFailure() << got.size() << " records, expected " << want.size();
    for (size_t k = 0; k < got.size(); k++)
        if (got[k] != want[k])
            return testing::AssertionFailure() << "record " << k + 1 << " differs";
    return testing::AssertionSuccess();
}

// The records of the windows centred on slices[1] .. slices[n - 2] with step 2.
std::vector<std::string> expected_records(std::vector<image2d>& slices, image2d& mask, std::vector<int> centres)
{
    std::vector<std::string> all;
    for (int p : centres)
        for (const windowvector& w : window_vectors(slices, p, mask, 2))
            all.push_back(record_of(w.v));
    return all;
}

std::string head(int aid)
{
    return kPrivateOpening + "checking aid\ngetting slices\ngetting channels\ntrying to find aid: " +
           std::to_string(aid) + "\nchecking for valid channel\n";
}

// Limits the size of the files this process and the programs it starts may write
// (beyond it a write fails with EFBIG rather than ending the writer).
void set_file_size_limit(rlim_t bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

struct GradientHarvest : testing::Test {
    tempdir dir;
    image2d mask = blocked_mask(kRows, kCols);

    void SetUp() override
    {
        ASSERT_EQ(write_gradient_set(dir.path(), {0, 1, 2, 3, 4}, kRows, kCols), 0);
        write_shade_picture(dir.file("mask.png"), mask);
    }
};

TEST_F(GradientHarvest, RecordsEverySecondPixelOfEveryWindowIntoAFreshFile)
{
    std::vector<image2d> slices = prepared_slices(dir.path(), 0, 1, {0, 1, 2, 3, 4});
    const std::vector<std::string> want = expected_records(slices, mask, {1, 2, 3});
    // Rows 6 .. 34 and columns 6 .. 42 (15 x 19), less the 7 x 7 whose windows touch
    // the dark block (rows 16 .. 28, columns 26 .. 38).
    ASSERT_EQ(want.size(), 3u * (15 * 19 - 7 * 7));

    const std::string opened = head(0) + "loading image: 40x48\n" + gaussian_line(kRows, kCols) +
                               gaussian_line(kRows, kCols) + gaussian_line(kRows, kCols) + "removing database\n";
    const std::string rest = "database length set to 304 (304)\n" + gaussian_line(kRows, kCols) +
                             gaussian_line(kRows, kCols);
    std::string out;
    ASSERT_EQ(run_in(dir.path(), harvest("-a 0 -c 1 -m mask.png"), &out), 0) << out;
    // The first harvest has no file to remove: the library says so.
    EXPECT_EQ(library_lines_marked(out), opened + "ERROR: <library>\n" + rest);
    EXPECT_TRUE(same_records(read_records(dir.path()), want));

    // A second harvest replaces the first.
    ASSERT_EQ(run_in(dir.path(), harvest("-a 0 -c 1 -m mask.png"), &out), 0) << out;
    EXPECT_EQ(out, opened + rest);
    EXPECT_TRUE(same_records(read_records(dir.path()), want));
}

// Refused before the previous harvest is touched: an unknown set or channel, a set
// of fewer than three slices, a mask of another size than the slices, a mask that
// leaves no window; and a harvest that found no record does not replace it.
TEST_F(GradientHarvest, RefusalsKeepThePreviousHarvest)
{
    ASSERT_EQ(write_gradient_set(dir.path(), {4, 9}, kRows, kCols), 1);
    // Set 2: its one window needs slice 1, which it holds in channel 2 only.
    ASSERT_EQ(write_set(dir.path(), {{0, 1, gradient_slice(kRows, kCols, 0)},
                                     {1, 2, gradient_slice(kRows, kCols, 1, 2)},
                                     {2, 1, gradient_slice(kRows, kCols, 2)}}),
              2);
    write_shade_picture(dir.file("small.png"), blocked_mask(kRows - 2, kCols));
    image2d black = blocked_mask(kRows, kCols);
    black.setall(0);
    write_shade_picture(dir.file("black.png"), black);
    // Usable everywhere but on every ninth column: no 10 columns in a row.
    image2d striped = blocked_mask(kRows, kCols);
    striped.setall(1);
    for (int r = 0; r < kRows; r++)
        for (int c = 8; c < kCols; c += 9)
            striped.data[size_t(r) * kCols + c] = 0;
    write_shade_picture(dir.file("striped.png"), striped);
    std::string out;
    ASSERT_EQ(run_in(dir.path(), harvest("-a 0 -c 1 -m mask.png"), &out), 0) << out;
    const std::vector<std::string> previous = read_records(dir.path());
    ASSERT_FALSE(previous.empty());

    const struct {
        const char* name;
        std::string args;
        std::string out;
    } cases[] = {
        {"unknown set", "-a 5 -c 1 -m mask.png", kPrivateOpening + "checking aid\ninvalid aid\nERROR there is no finished aligned set 5\n"},
        {"unknown channel", "-a 0 -c 2 -m mask.png", head(0) + "invalid channel\nERROR set 0 has no channel 2\n"},
        {"two slices", "-a 1 -c 1 -m mask.png", head(1) + "ERROR set 1 has 2 slices, a window needs three\n"},
        {"mask of another size", "-a 0 -c 1 -m small.png",
         head(0) + "loading image: 38x48\nERROR slice 0 of set 0 is 40x48, the mask 38x48\n" +
             "ERROR slice 1 of set 0 is 40x48, the mask 38x48\nERROR slice 2 of set 0 is 40x48, the mask 38x48\n"},
        {"black mask", "-a 0 -c 1 -m black.png",
         head(0) + "loading image: 40x48\nERROR mask black.png leaves no window of 10x10 usable pixels to harvest\n"},
        {"mask without 10 usable columns in a row", "-a 0 -c 1 -m striped.png",
         head(0) + "loading image: 40x48\nERROR mask striped.png leaves no window of 10x10 usable pixels to harvest\n"},
        {"no window harvested", "-a 2 -c 1 -m mask.png",
         head(2) + "loading image: 40x48\n" + gaussian_line(kRows, kCols) +
             "failed to get aligned image\n2 slice: 1 channel: 1\nret: -30988\nERROR set 2 has no slice 1 channel 1\n" +
             gaussian_line(kRows, kCols) + "removing database\ndatabase length set to 304 (304)\n" +
             "ERROR no window of set 2 could be harvested; the previous harvest stays\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_in(dir.path(), harvest(c.args), &out), 1);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(same_records(read_records(dir.path()), previous));
        EXPECT_EQ(hidden_files(dir.path()), "");
    }
}

// Slice 2 lacks channel 1 (the set holds it in channel 2): the three windows that
// need it are skipped, the window centred on slice 4 is harvested, and the run
// ends with status 1.
TEST_F(GradientHarvest, WindowsOfAMissingSliceAreSkipped)
{
    std::vector<setslice> images;
    for (int s : {0, 1, 3, 4, 5})
        images.push_back({s, 1, gradient_slice(kRows, kCols, s)});
    images.push_back({2, 2, gradient_slice(kRows, kCols, 2, 2)});
    ASSERT_EQ(write_set(dir.path(), images), 1);
    std::vector<image2d> slices = prepared_slices(dir.path(), 1, 1, {3, 4, 5});
    const std::vector<std::string> want = expected_records(slices, mask, {1});

    std::string out;
    EXPECT_EQ(run_in(dir.path(), harvest("-a 1 -c 1 -m mask.png"), &out), 1);
    const std::string missing = "failed to get aligned image\n1 slice: 2 channel: 1\nret: -30988\n"
                                "ERROR set 1 has no slice 2 channel 1\n";
    EXPECT_EQ(library_lines_marked(out), head(1) + "loading image: 40x48\n" +
                                             gaussian_line(kRows, kCols) + gaussian_line(kRows, kCols) + missing +
                                             "removing database\nERROR: <library>\n"
                                             "database length set to 304 (304)\n" +
                                             gaussian_line(kRows, kCols) + gaussian_line(kRows, kCols) +
                                             gaussian_line(kRows, kCols));
    EXPECT_TRUE(same_records(read_records(dir.path()), want));
}

// A slice of zeros has no gradient anywhere: its window ends the run at its first
// pixel. The harvest was not complete, so the previous one stays in place and
// nothing of the unfinished one is left behind.
TEST_F(GradientHarvest, AFlatWindowEndsTheRunAndKeepsThePreviousHarvest)
{
    std::vector<setslice> images;
    for (int s : {0, 1, 2})
        images.push_back({s, 1, gradient_slice(kRows, kCols, s)});
    image2d zeros;
    zeros.create(kRows, kCols);
    images.push_back({3, 1, zeros});
    images.push_back({4, 1, gradient_slice(kRows, kCols, 4)});
    ASSERT_EQ(write_set(dir.path(), images), 1);
    std::string out;
    ASSERT_EQ(run_in(dir.path(), harvest("-a 0 -c 1 -m mask.png"), &out), 0) << out;
    const std::vector<std::string> previous = read_records(dir.path());
    ASSERT_FALSE(previous.empty());

    EXPECT_EQ(run_in(dir.path(), harvest("-a 1 -c 1 -m mask.png"), &out), 1);
    const std::string tail = "ERROR a: ";
    ASSERT_NE(out.find(tail), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find(tail)).find_first_of("0123456789"), std::string::npos) << out;  // not numbers
    EXPECT_TRUE(same_records(read_records(dir.path()), previous));
    EXPECT_FALSE(std::filesystem::exists(dir.file(".tmpfeature.db.part")));
}

// A harvest killed at any moment leaves a whole harvest under the name: the
// previous one until the new one is complete, then the new one (read from its hidden
// name while the previous one is already gone); the next harvest finishes the work.
TEST_F(GradientHarvest, AHarvestKilledAnywhereLeavesAWholeHarvest)
{
    ASSERT_EQ(write_gradient_set(dir.path(), {5, 6, 7}, kRows, kCols), 1);
    std::vector<image2d> slices = prepared_slices(dir.path(), 0, 1, {0, 1, 2, 3, 4});
    const std::vector<std::string> previous = expected_records(slices, mask, {1, 2, 3});
    slices = prepared_slices(dir.path(), 1, 1, {5, 6, 7});
    const std::vector<std::string> next = expected_records(slices, mask, {1});

    const struct {
        const char* name;
        const char* call;
        const char* file;
        int n;
        const std::vector<std::string>& after;  // what a reader finds
    } cases[] = {
        {"writing the new harvest", "sync", "tmpfeature.db", 2, previous},
        {"putting it in place", "rename", "/tmpfeature.db", 1, next},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_EQ(run_in(dir.path(), harvest("-a 0 -c 1 -m mask.png"), &out), 0) << out;
        ASSERT_TRUE(same_records(read_records(dir.path()), previous));
        EXPECT_EQ(run_killed(dir.path(), c.call, c.file, c.n, harvest("-a 1 -c 1 -m mask.png"), &out), 137) << out;
        EXPECT_TRUE(same_records(read_records(dir.path()), c.after));

        ASSERT_EQ(run_in(dir.path(), harvest("-a 1 -c 1 -m mask.png"), &out), 0) << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        EXPECT_TRUE(same_records(read_records(dir.path()), next));
        EXPECT_EQ(hidden_files(dir.path()), "");
    }
}

// A full disk while the harvest is written: an "ERROR " line and status 1, no
// signal, and the previous harvest stays whole; once there is room again, a harvest
// works. fill leaves too little room in db, free gives it back.
void full_disk_harvest(const std::string& cwd, const std::string& db, const std::function<void()>& fill,
                       const std::function<void()>& free)
{
    const std::string args = program("gradient-descriptor-harvest") + " -d " + db + " -a 0 -c 1 -m mask.png";
    std::string out;
    ASSERT_EQ(run_in(cwd, args, &out), 0) << out;
    const std::vector<std::string> previous = read_records(db);
    ASSERT_FALSE(previous.empty());
    fill();
    EXPECT_EQ(run_in(cwd, args, &out), 1) << out;
    free();
    EXPECT_NE(out.find("\nERROR "), std::string::npos) << out;
    EXPECT_TRUE(same_records(read_records(db), previous));
    EXPECT_EQ(hidden_files(db), "");
    ASSERT_EQ(run_in(cwd, args, &out), 0) << out;
    EXPECT_TRUE(same_records(read_records(db), previous));
}

// The database on a small tmpfs, with a little room left, or none at all (the new
// file cannot even be made).
TEST_F(GradientHarvest, AFullDiskKeepsThePreviousHarvest)
{
    small_disk disk(64 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    ASSERT_EQ(write_gradient_set(disk.path(), {0, 1, 2, 3, 4}, kRows, kCols), 0);
    for (size_t left : {size_t(16) << 10, size_t(0)}) {
        SCOPED_TRACE(left);
        full_disk_harvest(
            dir.path(), disk.path(), [&] { disk.fill(left); }, [&] { disk.empty(); });
    }
}

// A limit on the size of the files the harvest may write.
TEST_F(GradientHarvest, AFileSizeLimitKeepsThePreviousHarvest)
{
    full_disk_harvest(
        dir.path(), dir.path(), [] { set_file_size_limit(64 << 10); }, [] { set_file_size_limit(RLIM_INFINITY); });
}

// A mask leaves a window when some pixel of even row and column has its 10 x 10
// window (rows r - 5 .. r + 4) inside the mask and on values of 0.5 or more.
TEST(GradientHarvestMask, AWindowNeedsTenByTenUsablePixelsAroundASampledPixel)
{
    const struct {
        const char* name;
        int rows, cols;
        double shade;              // everywhere
        int r0, c0, side;          // a square of ones at (r0, c0) (none when side is 0)
        bool window;
    } cases[] = {
        {"11 x 11 of ones", 11, 11, 1, 0, 0, 0, true},        // pixel (6, 6)
        {"10 x 10 of ones", 10, 10, 1, 0, 0, 0, false},       // only (5, 5) fits, not sampled
        {"all 0.5", 40, 48, 0.5, 0, 0, 0, true},
        {"all 0.49", 40, 48, 0.49, 0, 0, 0, false},
        {"black", 40, 48, 0, 0, 0, 0, false},
        {"a block round (6, 6)", 40, 48, 0, 1, 1, 10, true},
        {"a block round (5, 5)", 40, 48, 0, 0, 0, 10, false},
        {"a block of 9 x 9", 40, 48, 0, 1, 1, 9, false},
        {"a block at the far corner", 41, 49, 0, 31, 39, 10, true},  // pixel (36, 44), the last one
        {"empty mask", 0, 0, 1, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image2d m;
        m.create(c.rows, c.cols);
        m.setall(c.shade);
        for (int r = c.r0; r < c.r0 + c.side; r++)
            for (int k = c.c0; k < c.c0 + c.side; k++)
                m.data[size_t(r) * c.cols + k] = 1;
        EXPECT_EQ(texturefeature::haswindow(m, 2), c.window);
    }
}

// Every 10000th record prints its values; every 100000th also "::" and its number.
TEST(GradientHarvestProgress, LinesEvery10000Records)
{
    tempdir dir;
    const int side = 300;
    const std::vector<int> ids = {0, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(write_gradient_set(dir.path(), ids, side, side), 0);
    image2d ones;
    ones.create(side, side);
    ones.setall(1);
    write_shade_picture(dir.file("mask.png"), ones);
    std::vector<image2d> slices = prepared_slices(dir.path(), 0, 1, ids);
    std::vector<std::vector<double>> vectors;
    for (int p = 1; p <= 5; p++) {
        const std::vector<windowvector> w = window_vectors(slices, p, ones, 2);
        ASSERT_EQ(w.size(), 145u * 145u);  // rows and columns 6, 8, ..., 294
        for (const windowvector& x : w)
            vectors.push_back(x.v);
    }

    std::ostringstream lines;
    for (size_t k = 10000; k <= vectors.size(); k += 10000) {
        const std::vector<double>& v = vectors[k - 1];
        lines << k << " 0 : ";
        for (int i = 0; i < 32; i++)
            lines << (i == 15 ? "+" : "") << v[i] << " ";
        lines << "| ";
        for (int i = 32; i < 38; i++)
            lines << v[i] << " ";
        lines << "\n";
        if (k % 100000 == 0)
            lines << "::" << k << "\n";
    }
    std::string out;
    ASSERT_EQ(run_in(dir.path(), harvest("-a 0 -c 1 -m mask.png"), &out), 0);
    const std::string start = "database length set to 304 (304)\n";
    ASSERT_NE(out.find(start), std::string::npos) << out;
    std::string progress = out.substr(out.find(start) + start.size());
    std::string filtered;
    std::istringstream in(progress);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("calculating gaussian", 0) != 0)
            filtered += line + "\n";
    EXPECT_EQ(filtered, lines.str());
    EXPECT_EQ(read_records(dir.path()).size(), vectors.size());
}

// The tools' stretch figures: mean and mean squared deviation of the smoothed slices
// where the mask is above one half.
TEST_F(GradientHarvest, StretchOfTheMaskedSlices)
{
    image2d half = blocked_mask(kRows, kCols);
    std::vector<int> ids = {1, 3};
    double want_mean = 0, want_var = 0, n = 0;
    std::vector<image2d> smoothed;
    {
        stdout_capture quiet;
        bdbenv env;
        dbalnimage sets;
        env.open(dir.path());
        sets.init(env.envptr());
        env.adddb(&sets);
        for (int s : ids) {
            smoothed.emplace_back();
            sets.get_aligned_image(0, s, 1, &smoothed.back());
            smoothed.back().gaussian(0.002);
        }
        for (const image2d& img : smoothed)
            for (size_t k = 0; k < half.npixels(); k++)
                if (half.data[k] > 0.5) {
                    want_mean += img.data[k];
                    n++;
                }
        want_mean /= n;
        for (const image2d& img : smoothed)
            for (size_t k = 0; k < half.npixels(); k++)
                if (half.data[k] > 0.5)
                    want_var += (img.data[k] - want_mean) * (img.data[k] - want_mean);
        want_var /= n;

        double mean = 0, var = 0;
        std::string out = captured_stdout([&] { EXPECT_EQ(calchiststretch(mean, var, half, 0, ids, 1, sets), 0); });
        EXPECT_NEAR(mean, want_mean, 1e-15);
        EXPECT_NEAR(var, want_var, 1e-18);
        // The running mean after each slice of the first pass.
        double first = 0, positions = n / 2;
        for (size_t k = 0; k < half.npixels(); k++)
            if (half.data[k] > 0.5)
                first += smoothed[0].data[k];
        std::ostringstream lines;
        lines << gaussian_line(kRows, kCols) << "1: " << first / positions << "\n"
              << gaussian_line(kRows, kCols) << "2: " << mean << "\n"
              << gaussian_line(kRows, kCols) << gaussian_line(kRows, kCols);
        EXPECT_EQ(out, lines.str());

        image2d dark = blocked_mask(kRows, kCols);
        dark.setall(0);
        out = captured_stdout([&] { EXPECT_EQ(calchiststretch(mean, var, dark, 0, ids, 1, sets), -1); });
        EXPECT_EQ(out, "ERROR the mask selects no pixel\n");
        sets.close();
        env.close();
    }
}

}  // namespace
