// End-to-end runs of mask-sample-collect on a real temporary image database: a
// two-texture slice stored as an aligned set, mask pictures drawn for it, and the
// sample files read back record by record against windows computed here.
#include <gtest/gtest.h>

#include <Magick++.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "GLCP.h"
#include "aligned_sets.h"
#include "bdbenv.h"
#include "databuffer.h"
#include "dbalnimage.h"
#include "dbtmpfeature.h"
#include "envlock.h"
#include "full_disk.h"
#include "killed_runs.h"
#include "programrun.h"
#include "stdout_death.h"
#include "tempdir.h"
#include "texture_fixture.h"

namespace {

const int kRows = 64;
const int kCols = 72;
const std::string kSampleOpening = "opening with flags\nsetting no sync\ndatabase opened\n";

// A mask of bands: light (0.8) left of column 30, mid grey (0.5, neither class) to
// column 43, dark (0.2) from column 44; and one pixel at (20, 12) of 0.85 that makes
// every block round it mixed.
image2d banded_mask(int rows, int cols)
{
    image2d m;
    m.create(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++)
            m.data[size_t(i) * cols + j] = j < 30 ? 0.8 : (j < 44 ? 0.5 : 0.2);
    m.data[20 * size_t(cols) + 12] = 0.85;
    return m;
}

image2d uniform_mask(int rows, int cols, double shade)
{
    image2d m;
    m.create(rows, cols);
    m.setall(shade);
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

struct MaskSampleCollect : testing::Test {
    tempdir dir;
    image2d slice;  // as the program sees it: read back and stretched onto [0, 1]

    void SetUp() override
    {
        texture_canvas t = two_texture_canvas(kRows, kCols);
        image2d other = t.slice;
        other.multiply(0.5);
        ASSERT_EQ(write_set(dir.path(), {{3, 1, t.slice}, {3, 2, other}}), 0);
        image2d small;
        small.create(40, 40);
        small.setall(0.03);
        ASSERT_EQ(write_set(dir.path(), {{3, 1, small}}), 1);
        std::filesystem::create_directory(dir.file("samples"));

        stdout_capture quiet;
        bdbenv env;
        dbalnimage sets;
        env.open(dir.path());
        sets.init(env.envptr());
        env.adddb(&sets);
        sets.get_aligned_image(0, 3, 1, &slice);
        slice.normalize(0, 0.0625);
        sets.close();
        env.close();
    }

    int run(const std::string& mask, const std::string& args, std::string& out)
    {
        std::string err;
        int status = run_in(dir.path(), program("mask-sample-collect") + " -m " + mask + " " + args, &out, &err);
        EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
        return status;
    }

    // The record of the window round (i, j), as the program must have stored it.
    std::string window_record(int i, int j)
    {
        GLCP g;
        EXPECT_EQ(g.init(&slice, i, j, 14), 0);
        databuffer b;
        g.serialize(b);
        return std::string(b.getptr(), b.size());
    }

    // The records the mask selects, in sampling order: good and bad.
    void expected_records(const image2d& mask, std::vector<std::string>& good, std::vector<std::string>& bad)
    {
        for (int i = 8; i < kRows - 8; i += 2) {
            for (int j = 8; j < kCols - 8; j += 2) {
                const double s = mask.getpixel(i, j);
                bool uniform = true;
                for (int r = i - 7; r < i + 7; r++)
                    for (int c = j - 7; c < j + 7; c++)
                        uniform = uniform && mask.getpixel(r, c) == s;
                if (uniform && s < 0.25)
                    bad.push_back(window_record(i, j));
                if (uniform && s > 0.75)
                    good.push_back(window_record(i, j));
            }
        }
    }

    // Every record of a sample file as a reader of the storage class sees it (none
    // when there is no such file). With disk_only the environment's shared regions
    // (where a process that ended without closing may have left pages not yet
    // written) are removed first, so only what reached the file counts.
    std::vector<std::string> records(const std::string& envdir, const std::string& name, bool disk_only = false)
    {
        std::vector<std::string> all;
        stdout_capture quiet;
        if (disk_only) {
            bdbenv regions;
            regions.remove(envdir);
        }
        // As a program opens it: an environment a killed run left is recovered first.
        envlock::take(envdir, false);
        bdbenv env;
        env.open(envdir);
        dbtmpfeature f;
        f.setname(name);
        if (f.init(env.envptr(), 0) == 0) {  // else no such file
            std::vector<char> buffer(f.recsize);
            for (unsigned id = 1; f.get(id, buffer.data()) == 0; id++)
                all.emplace_back(buffer.data(), buffer.size());
            f.close();
        }
        env.close();
        envlock::release(envdir);
        return all;
    }

    void full_disk_run(const std::string& samples,
                       const std::function<int(const std::string&, std::string*)>& failing,
                       const std::string& error);

    // What every run that gets as far as the sampling prints before its dots; undone:
    // the lines of a run that did not end being taken out, before the files open.
    std::string opening_lines(const std::string& goodlength = "976", const std::string& undone = "")
    {
        std::ostringstream max;
        max << slice.max();
        return kOpening + kSampleOpening + "checking aid\nloading image: 64x72\ngetting channels\n" +
               "trying to find aid: 0\nchecking for valid channel\nnormalizing: 0 0.0625\n64x72\n" + undone +
               "database length set to 976 (976)\ndatabase length set to " + goodlength + " (976)\n" + "im max " +
               max.str() + "\n";
    }
};

TEST_F(MaskSampleCollect, MixedMaskFillsBothFilesAndAppendsOnASecondRun)
{
    image2d mask = banded_mask(kRows, kCols);
    write_shade_picture(dir.file("mask.png"), mask);
    std::vector<std::string> good, bad;
    expected_records(mask, good, bad);
    ASSERT_EQ(good.size(), 150u);  // 24 rows x 8 columns, less 7 x 6 round the odd pixel
    ASSERT_EQ(bad.size(), 144u);   // 24 rows x 6 columns

    std::string out;
    ASSERT_EQ(run("mask.png", "-a 0 -i 3 -c 1 -d . -t samples", out), 0) << out;
    EXPECT_EQ(out, opening_lines() + ".....\ngood 150 bad 144\ntotal 294\n");
    EXPECT_TRUE(same_records(records(dir.file("samples"), "good.db"), good));
    EXPECT_TRUE(same_records(records(dir.file("samples"), "bad.db"), bad));

    // The normalised slice as a picture.
    Magick::Image written(dir.file("blah.png"));
    image2d back;
    captured_stdout([&] { back.load(written, 4); });
    ASSERT_EQ(back.height, kRows);
    ASSERT_EQ(back.width, kCols);
    for (size_t k = 0; k < back.npixels(); k++)
        ASSERT_NEAR(back.data[k], slice.data[k], 1.0 / 255) << k;

    // Appended to: the printed numbers are the last record numbers.
    ASSERT_EQ(run("mask.png", "-a 0 -i 3 -c 1 -d . -t samples", out), 0) << out;
    EXPECT_EQ(out, opening_lines() + ".....\ngood 300 bad 288\ntotal 294\n");
    std::vector<std::string> twice = good;
    twice.insert(twice.end(), good.begin(), good.end());
    EXPECT_TRUE(same_records(records(dir.file("samples"), "good.db"), twice));
}

// The naive Bayes painter reads its samples from the image database's own directory.
TEST_F(MaskSampleCollect, TheImageDatabaseServesAsSampleDirectory)
{
    image2d mask = banded_mask(kRows, kCols);
    write_shade_picture(dir.file("mask.png"), mask);
    std::vector<std::string> good, bad;
    expected_records(mask, good, bad);
    std::string out;
    ASSERT_EQ(run("mask.png", "-a 0 -i 3 -c 1 -d . -t .", out), 0) << out;
    EXPECT_EQ(out, opening_lines() + ".....\ngood 150 bad 144\ntotal 294\n");
    EXPECT_TRUE(same_records(records(dir.path(), "good.db"), good));
    EXPECT_TRUE(same_records(records(dir.path(), "bad.db"), bad));
    EXPECT_FALSE(std::filesystem::exists(dir.file("samples/good.db")));
}

// A class without samples ends the run at its count with status 1; the other file
// keeps every record it was given.
TEST_F(MaskSampleCollect, AMaskOfOneClassOrNeitherEndsAtTheEmptyCount)
{
    const struct {
        const char* name;
        double shade;
        size_t good, bad;
        const char* empty;  // the file the count finds empty
    } cases[] = {
        {"good", 0.8, 24 * 28, 0, "bad.db"},
        {"bad", 0.2, 0, 24 * 28, "good.db"},
        {"neither", 0.5, 0, 0, "good.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string samples = std::string("samples-") + c.name;
        std::filesystem::create_directory(dir.file(samples));
        image2d mask = uniform_mask(kRows, kCols, c.shade);
        write_shade_picture(dir.file(std::string(c.name) + ".png"), mask);
        std::vector<std::string> good, bad;
        expected_records(mask, good, bad);
        ASSERT_EQ(good.size(), c.good);
        ASSERT_EQ(bad.size(), c.bad);
        std::string out;
        EXPECT_EQ(run(std::string(c.name) + ".png", "-a 0 -i 3 -c 1 -d . -t " + samples, out), 1);
        EXPECT_EQ(out, opening_lines() + ".....\nfailed in get maxid\nERROR record file " + c.empty + " holds no record\n");
        EXPECT_TRUE(same_records(records(dir.file(samples), "good.db", true), good));
        EXPECT_TRUE(same_records(records(dir.file(samples), "bad.db", true), bad));
    }
}

// Refused before any record is written: an unknown set or channel, a slice that
// cannot be read, a slice too small for the probe window, a mask that does not cover
// the slice or is larger than it, a sample file of another record length.
TEST_F(MaskSampleCollect, RefusedRunsWriteNoRecord)
{
    write_shade_picture(dir.file("mask.png"), banded_mask(kRows, kCols));
    write_shade_picture(dir.file("short.png"), banded_mask(kRows - 4, kCols));
    write_shade_picture(dir.file("small.png"), banded_mask(40, 40));
    write_shade_picture(dir.file("wide.png"), banded_mask(kRows, kCols + 6));
    const std::string head = kOpening + kSampleOpening + "checking aid\nloading image: 64x72\n";
    const std::string channels = "getting channels\ntrying to find aid: 0\nchecking for valid channel\n";
    const struct {
        const char* name;
        std::string args;
        std::string out;
    } cases[] = {
        {"unknown set", "-m mask.png -a 7 -i 3 -c 1", head + "invalid aid\nERROR there is no finished aligned set 7\n"},
        {"unknown channel", "-m mask.png -a 0 -i 3 -c 5",
         head + channels + "invalid channel\nERROR set 0 has no channel 5\n"},
        {"missing slice", "-m mask.png -a 0 -i 4 -c 1",
         head + channels + "failed to get aligned image\n0 slice: 4 channel: 1\nret: -30988\n" +
             "ERROR set 0 has no slice 4 channel 1\n"},
        {"small slice", "-m small.png -a 1 -i 3 -c 1",
         kOpening + kSampleOpening + "checking aid\nloading image: 40x40\n" +
             "getting channels\ntrying to find aid: 1\nchecking for valid channel\n" +
             "normalizing: 0 0.0625\n40x40\nERROR slice of 40x40 is too small for the probe window at 40 40\n"},
        {"short mask", "-m short.png -a 0 -i 3 -c 1",
         kOpening + kSampleOpening + "checking aid\nloading image: 60x72\n" + channels +
             "normalizing: 0 0.0625\n64x72\nERROR mask of 60x72 does not cover the slice of 64x72\n"},
        {"wide mask", "-m wide.png -a 0 -i 3 -c 1",
         kOpening + kSampleOpening + "checking aid\nloading image: 64x78\n" + channels +
             "normalizing: 0 0.0625\n64x72\nERROR mask of 64x78 is larger than the slice of 64x72\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run_in(dir.path(), program("mask-sample-collect") + " " + c.args + " -d . -t samples", &out), 1);
        EXPECT_EQ(out, c.out);
        EXPECT_FALSE(std::filesystem::exists(dir.file("samples/good.db")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("samples/bad.db")));
    }

    // good.db of 576-byte records from another kind of sample: refused once both
    // files are open, before the first window.
    {
        stdout_capture quiet;
        bdbenv env;
        env.open(dir.file("samples"));
        dbtmpfeature f;
        f.setname("good.db");
        f.setrecsize(576);
        ASSERT_EQ(f.init(env.envptr(), 0), 0);
        std::vector<char> r(576, 'x');
        ASSERT_EQ(f.insert(r.data()), 1u);
        f.close();
        env.close();
    }
    std::string out;
    EXPECT_EQ(run("mask.png", "-a 0 -i 3 -c 1 -d . -t samples", out), 1);
    EXPECT_EQ(out, kOpening + kSampleOpening + "checking aid\nloading image: 64x72\n" + channels +
                       "normalizing: 0 0.0625\n64x72\ndatabase length set to 976 (976)\n" +
                       "database length set to 576 (976)\nERROR good.db holds records of 576 bytes, the samples "
                       "have 976\n");
    EXPECT_TRUE(same_records(records(dir.file("samples"), "good.db"), {std::string(576, 'x')}));
    EXPECT_TRUE(records(dir.file("samples"), "bad.db").empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("blah.png")));
}

// A run killed at any moment adds nothing a reader sees: the files hold the earlier
// run's records, whole, until a rerun takes out what the killed run appended and
// adds exactly one set of its own.
TEST_F(MaskSampleCollect, ARunKilledAnywhereAddsNothingAndARerunAddsOneSet)
{
    image2d mask = banded_mask(kRows, kCols);
    write_shade_picture(dir.file("mask.png"), mask);
    std::vector<std::string> good, bad;
    expected_records(mask, good, bad);
    std::vector<std::string> twicegood = good, twicebad = bad;
    twicegood.insert(twicegood.end(), good.begin(), good.end());
    twicebad.insert(twicebad.end(), bad.begin(), bad.end());
    const std::string goodback = "undoing an unfinished run: good.db back to 150 records\n";
    const std::string badback = "undoing an unfinished run: bad.db back to 144 records\n";

    const struct {
        const char* name;
        const char* call;
        const char* file;
        int n;
        std::string undone;  // what the rerun takes out
    } cases[] = {
        {"while sampling", "write", "/.good.db.staged", 1, ""},
        {"appending to good.db", "read", "/.good.db.staged", 2, goodback},
        {"appending to bad.db", "read", "/.bad.db.staged", 1, goodback},
        {"syncing good.db", "sync", "/good.db", 1, goodback + badback},
        {"syncing bad.db", "sync", "/bad.db", 1, goodback + badback},
        {"committing", "unlink", "/.append-pending", 1, goodback + badback},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string samples = "samples-" + std::to_string(k++);
        std::filesystem::create_directory(dir.file(samples));
        const std::string args = program("mask-sample-collect") + " -m mask.png -a 0 -i 3 -c 1 -d . -t " + samples;
        std::string out;
        ASSERT_EQ(run_in(dir.path(), args, &out), 0) << out;
        EXPECT_EQ(run_killed(dir.path(), c.call, c.file, c.n, args, &out), 137) << out;

        // Readers see the earlier records, every one of them there.
        EXPECT_TRUE(same_records(records(dir.file(samples), "good.db"), good));
        EXPECT_TRUE(same_records(records(dir.file(samples), "bad.db"), bad));
        EXPECT_EQ(run_in(dir.path(), program("descriptor-dump") + " -d " + samples + " -f good.db", &out), 0);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3 + 1 + 8 * 149) << out;

        // The killed run had the image database open as well: the rerun recovers it.
        ASSERT_EQ(run_in(dir.path(), args, &out), 0) << out;
        EXPECT_EQ(out, "database . was left open by an earlier run: recovering it\n" + opening_lines("976", c.undone) +
                           ".....\ngood 300 bad 288\ntotal 294\n");
        EXPECT_TRUE(same_records(records(dir.file(samples), "good.db"), twicegood));
        EXPECT_TRUE(same_records(records(dir.file(samples), "bad.db"), twicebad));
        EXPECT_EQ(hidden_files(dir.file(samples)), "");
    }
}

// The rerun that takes a killed run's records out rebuilds a file beside the old one
// and puts it in place; killed there as well, it still leaves the earlier records
// for readers (from the rebuilt file, when the old one was already gone), and the
// next run finishes the work.
TEST_F(MaskSampleCollect, ARerunKilledWhileUndoingLeavesTheEarlierRecords)
{
    image2d mask = banded_mask(kRows, kCols);
    write_shade_picture(dir.file("mask.png"), mask);
    std::vector<std::string> good, bad;
    expected_records(mask, good, bad);
    std::vector<std::string> twicegood = good;
    twicegood.insert(twicegood.end(), good.begin(), good.end());

    const struct {
        const char* name;
        const char* call;
        const char* file;
        int n;
        bool old;            // good.db is still the file the killed run appended to
        std::string undone;  // what the last run still takes out
    } cases[] = {
        // The rebuilt file is renamed to .good.db.next, then from there to good.db.
        {"rebuilt file complete", "rename", "/.good.db.next", 1, true,
         "undoing an unfinished run: good.db back to 150 records\n"},
        {"old file removed", "rename", "/.good.db.next", 2, false, ""},
        // The environment's recovery must not take back what the undo did.
        {"undo done", "write", "/.good.db.staged", 1, true, ""},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string samples = "samples-" + std::to_string(k++);
        std::filesystem::create_directory(dir.file(samples));
        const std::string args = program("mask-sample-collect") + " -m mask.png -a 0 -i 3 -c 1 -d . -t " + samples;
        std::string out;
        ASSERT_EQ(run_in(dir.path(), args, &out), 0) << out;
        EXPECT_EQ(run_killed(dir.path(), "read", "/.bad.db.staged", 1, args, &out), 137) << out;
        EXPECT_EQ(run_killed(dir.path(), c.call, c.file, c.n, args, &out), 137) << out;
        EXPECT_EQ(std::filesystem::exists(dir.file(samples + "/good.db")), c.old);

        EXPECT_TRUE(same_records(records(dir.file(samples), "good.db"), good));
        EXPECT_TRUE(same_records(records(dir.file(samples), "bad.db"), bad));
        EXPECT_EQ(run_in(dir.path(), program("descriptor-dump") + " -d " + samples + " -f good.db", &out), 0);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3 + 1 + 8 * 149) << out;

        // The killed run had the image database open as well: the rerun recovers it.
        ASSERT_EQ(run_in(dir.path(), args, &out), 0) << out;
        EXPECT_EQ(out, "database . was left open by an earlier run: recovering it\n" + opening_lines("976", c.undone) +
                           ".....\ngood 300 bad 288\ntotal 294\n");
        EXPECT_TRUE(same_records(records(dir.file(samples), "good.db"), twicegood));
        EXPECT_EQ(hidden_files(dir.file(samples)), "");
    }
}

// A sample directory on a full disk: the run that meets it says so (an "ERROR "
// line and status 1, no signal) and adds nothing; once there is room again, a rerun
// adds one whole set. failing runs the collector on the full disk; error is how the
// run's first "ERROR " line begins.
void MaskSampleCollect::full_disk_run(const std::string& samples,
                                      const std::function<int(const std::string&, std::string*)>& failing,
                                      const std::string& error)
{
    image2d mask = banded_mask(kRows, kCols);
    write_shade_picture(dir.file("mask.png"), mask);
    std::vector<std::string> good, bad;
    expected_records(mask, good, bad);
    std::vector<std::string> twicegood = good;
    twicegood.insert(twicegood.end(), good.begin(), good.end());

    const std::string args = program("mask-sample-collect") + " -m mask.png -a 0 -i 3 -c 1 -d . -t " + samples;
    std::string out;
    ASSERT_EQ(run_in(dir.path(), args, &out), 0) << out;
    EXPECT_EQ(failing(args, &out), 1) << out;
    EXPECT_NE(out.find(error), std::string::npos) << out;

    EXPECT_TRUE(same_records(records(samples, "good.db"), good));
    EXPECT_TRUE(same_records(records(samples, "bad.db"), bad));
    ASSERT_EQ(run_in(dir.path(), args, &out), 0) << out;
    EXPECT_NE(out.find(".....\ngood 300 bad 288\ntotal 294\n"), std::string::npos) << out;
    EXPECT_TRUE(same_records(records(samples, "good.db"), twicegood));
    EXPECT_EQ(hidden_files(samples), "");
}

// A small tmpfs that fills up: the run ends with an ERROR line wherever it meets the
// full disk (making the environment's files, or keeping the samples back).
TEST_F(MaskSampleCollect, AFullDiskAddsNothing)
{
    small_disk disk(64 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    full_disk_run(
        disk.path(),
        [&](const std::string& args, std::string* out) {
            disk.fill(16 << 10);
            const int status = run_in(dir.path(), args, out);
            disk.empty();
            return status;
        },
        "\nERROR ");
}

// The disk fills at chosen moments: while the run's samples are kept back, and while
// they are appended to the files.
TEST_F(MaskSampleCollect, ADiskThatFillsWhileSamplingOrAppendingAddsNothing)
{
    const struct {
        const char* name;
        const char* file;
        const char* error;
    } cases[] = {
        {"keeping the samples", "/.bad.db.staged", "\nERROR cannot keep the samples for bad.db in "},
        {"appending to good.db", "/samples/good.db", ".....\nERROR syncing good.db: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string samples = dir.file("samples");
        std::filesystem::remove_all(samples);
        std::filesystem::create_directory(samples);
        full_disk_run(
            samples,
            [&](const std::string& args, std::string* out) {
                return run_out_of_space(dir.path(), c.file, 1, args, out);
            },
            c.error);
    }
}

TEST_F(MaskSampleCollect, AMaskThatCannotBeReadIsAnError)
{
    std::string out;
    EXPECT_EQ(run_in(dir.path(), program("mask-sample-collect") + " -m nothere.png -a 0 -i 3 -c 1 -d . -t samples",
                     &out),
              1);
    EXPECT_EQ(out.rfind(kOpening + kSampleOpening + "checking aid\nERROR ", 0), 0u) << out;
}

}  // namespace
