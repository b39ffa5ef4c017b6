// End-to-end runs of the programs that read the slices of one aligned set
// (set-slice-export, channel-composite-export, set-intensity-distribution) on small
// sets written into a temporary image database: their exact lines, their status and
// the pictures they leave, checked against the stored slices read back here.
#include <Magick++.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "aligned_sets.h"
#include "bdbenv.h"
#include "dbalnimage.h"
#include "image2d.h"
#include "full_disk.h"
#include "programrun.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

// The expected texts spell this size out ("12x16", "imagesz: 12 16") and mask_lines() gives byte
// counts for it, so a change to either constant means changing those strings too.
const int kRows = 12;
const int kCols = 16;

// Stored-looking values in [0, 0.09]: most below the export's 0.0625 top.
image2d pattern(int slice, int channel)
{
    image2d img;
    img.create(kRows, kCols);
    // The remainder runs from 0 to 30, which spreads the values over 0 to 0.09. Slice 3, channel
    // 2, pixel (0, 0) gives 15 + 22 = 37, remainder 6, value 0.018. Remainders from 21 up give
    // 0.063 or more, so each slice can also hold pixels that the export clips.
    for (int i = 0; i < kRows; i++)
        for (int j = 0; j < kCols; j++)
            img.data[i * kCols + j] = 0.09 * ((i * 7 + j * 13 + slice * 5 + channel * 11) % 31) / 30.0;
    return img;
}

image2d constant(double v)
{
    image2d img;
    img.create(kRows, kCols);
    img.setall(v);
    return img;
}

// Lists every entry of dir, subdirectories included, which lets the tests also use it on the
// working directory and expect just "out" there.
std::vector<std::string> pictures_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with literal lists.
    std::sort(names.begin(), names.end());
    return names;
}

// The aligned-set tables opened as the programs open them, output swallowed.
struct settables {
    explicit settables(const std::string& dir)
    {
        // The environment has to be open before the tables are initialised on its pointer.
        env.open(dir);
        sets.init(env.envptr());
        env.adddb(&sets);
    }
    // Runs before the members are destroyed, so the tables are closed while their environment is
    // still open.
    ~settables()
    {
        sets.close();
        env.close();
    }
    // Declared first so that it is constructed before env and sets and destroyed after them;
    // messages printed while those two open and close are swallowed too.
    stdout_capture quiet;
    bdbenv env;
    dbalnimage sets;
};

// Opens and closes the database within the call, so no handle stays open between calls. Expected
// pixels come from here and not from pattern(), so whatever storing does to a value is the same on
// both sides of a comparison.
image2d stored(const std::string& dir, int aid, int slice, int channel)
{
    settables t(dir);
    image2d img;
    t.sets.get_aligned_image(aid, slice, channel, &img);
    return img;
}

// Each test gets its own database and working directory, filled afresh by SetUp, so no test
// depends on what another has written.
class SetReaders : public ::testing::Test {
protected:
    // Builds four sets whose ids must come out as 0 to 3 in this order, because the tests name
    // them by number on the command lines. The ids are asserted so that a shift stops the test
    // here.
    void SetUp() override
    {
        Magick::InitializeMagick(nullptr);
        // Set 0: slices 0, 3 and 12 of channels 0 and 2; channel 1 lacks slice 3.
        std::vector<setslice> slices;
        // Gives eight slices: three slices times three channels, less slice 3 of channel 1, the
        // gap the missing-slice cases rely on.
        for (int s : {0, 3, 12})
            for (int c : {0, 1, 2})
                if (!(s == 3 && c == 1))
                    slices.push_back({s, c, pattern(s, c)});
        ASSERT_EQ(write_set(db.path(), slices), 0);
        // Set 1: a constant slice 0 and a bright slice 1, above the export's top.
        ASSERT_EQ(write_set(db.path(), {{0, 0, constant(0.03)}, {1, 0, constant(0.5)}, {0, 2, constant(0.0)}}), 1);
        // Set 2: a mask that selects no pixel.
        ASSERT_EQ(write_set(db.path(), {{4, 0, pattern(4, 0)}}), 2);
        // Set 3: a set record without a mask.
        settables t(db.path());
        std::vector<int> members = {0}, xs = {0}, ys = {0};
        // The set is made by hand here because no mask may be recorded for it.
        ASSERT_EQ(t.sets.create_align(0, members, xs, ys), 3);
        image2d none = constant(0.0);
        // Replaces the mask of set 2 with zeros; set 3 is left without one.
        t.sets.set_aligned_mask(2, &none);
        // Set 3 needs a slice in channel 0 so that a run on it passes the channel check and fails
        // at the mask instead.
        t.sets.add_aligned_image(3, 0, 0, &none);
        std::filesystem::create_directory(work.file("out"));
    }

    // Runs a tool from the working directory, so that "-w out" resolves to the directory made in
    // SetUp. Anything on stderr is a failure in every run, refused ones included. It is an EXPECT
    // because an ASSERT can not be used in a function that returns a value.
    int run(const std::string& tool, const std::string& args, std::string& out)
    {
        std::string err;
        const int status = run_in(work.path(), program(tool) + " -d " + db.path() + " " + args, &out, &err);
        EXPECT_EQ(err, "");
        return status;
    }

    // Kept apart from the working directory so that database files do not show up when that
    // directory is listed.
    tempdir db;
    tempdir work;
};

// What a program prints up to its own work on set aid: the frame, then the checks.
std::string checks(int aid)
{
    // A run on an unknown set stops after "checking aid" with "invalid aid", so its expected text
    // is written out in the table instead of being built from this.
    return kOpening + "checking aid\ngetting slices\ngetting channels\ntrying to find aid: " + std::to_string(aid) +
           "\nchecking for valid channel\n";
}

// The mask's lines: an all-ones 12 x 16 mask is stored in 79 bytes, one of zeros in 64.
std::string mask_lines(int bytes = 79)
{
    return "getting mask\ngot record of size: " + std::to_string(bytes) + "\nimagesz: 12 16\n";
}

std::string missing(int aid, int slice, int channel)
{
    std::ostringstream s;
    // The code -30988 is the one also expected beside "key not found" for the set without a mask.
    // After these lines the programs go on to the next slice and end with status 1.
    s << "failed to get aligned image\n" << aid << " slice: " << slice << " channel: " << channel
      << "\nret: -30988\nERROR set " << aid << " has no slice " << slice << " channel " << channel << "\n";
    return s.str();
}

// Printed for each stretched image: once a slice by the slice export, twice a slice by the
// composite, for red and then blue.
const std::string kNormalizing = "normalizing: 0 0.0625\n12x16\n";

TEST_F(SetReaders, SliceExportWritesEverySliceFilteredAndStretched)
{
    std::string out;
    ASSERT_EQ(run("set-slice-export", "-a 0 -c 2 -w out", out), 0) << out;
    // The size lines all come before "printing images": the slices are read first and the pictures
    // are written afterwards.
    EXPECT_EQ(out, checks(0) + mask_lines() + "calculating histogram\n0 12x16\n3 12x16\n12 12x16\nprinting images\n" +
                       kNormalizing + kNormalizing + kNormalizing);
    EXPECT_EQ(pictures_in(work.file("out")), (std::vector<std::string>{"2_0_00.png", "2_0_03.png", "2_0_12.png"}));
    for (int s : {0, 3, 12}) {
        // The expected picture is computed here with the steps the export must match: a median
        // filter, then the stretch of 0 to 0.0625 onto 0 to 1.
        image2d want = stored(db.path(), 0, s, 2);
        want.median(2);
        {
            // normalize prints its own lines, which are kept out of the test's output.
            stdout_capture quiet;
            want.normalize(0, 0.0625);
        }
        char name[32];
        // The name is channel, set, then the slice padded to two digits: slice 3 of channel 2 in
        // set 0 is 2_0_03.png.
        std::snprintf(name, sizeof name, "out/2_0_%02i.png", s);
        Magick::Image pic(work.file(name));
        image2d got;
        captured_stdout([&] { got.load(pic, 4); });
        ASSERT_EQ(got.height, kRows);
        ASSERT_EQ(got.width, kCols);
        // The tolerance is half a step of an 8-bit grey scale, the most that rounding to such a
        // scale can move a value.
        for (size_t k = 0; k < got.npixels(); k++)
            ASSERT_NEAR(got.data[k], want.data[k], 0.5 / 255) << name << " pixel " << k;
    }
}

TEST_F(SetReaders, SliceExportOfAConstantAndABrightSlice)
{
    std::string out;
    ASSERT_EQ(run("set-slice-export", "-a 1 -c 0 -w out", out), 0) << out;
    EXPECT_EQ(pictures_in(work.file("out")), (std::vector<std::string>{"0_1_00.png", "0_1_01.png"}));
    // The shades follow from the stretch: 0.03 / 0.0625 = 0.48, while 0.5 / 0.0625 = 8 is cut to
    // 1.
    for (auto [name, shade] : {std::pair<const char*, double>{"out/0_1_00.png", 0.48}, {"out/0_1_01.png", 1.0}}) {
        Magick::Image pic(work.file(name));
        image2d got;
        captured_stdout([&] { got.load(pic, 4); });
        // Checking both minimum and maximum against one shade shows that the whole picture is
        // uniform, edges included.
        EXPECT_NEAR(got.min(), shade, 0.5 / 255) << name;
        EXPECT_NEAR(got.max(), shade, 0.5 / 255) << name;
    }
}

TEST_F(SetReaders, CompositeSuppressesRedWhereBlueIsBright)
{
    std::string out;
    ASSERT_EQ(run("channel-composite-export", "-a 0 -r 0 -b 2 -w out", out), 0) << out;
    // Unlike the slice export, the composite prints no size line between "calculating histogram"
    // and "printing images"; it reads the slices as it draws them.
    EXPECT_EQ(out, kOpening + "checking aid\ngetting slices\ngetting channels\ntrying to find aid: 0\n"
                              "checking for valid channel\n" +
                       mask_lines() + "calculating histogram\nprinting images\n" + kNormalizing + kNormalizing +
                       kNormalizing + kNormalizing + kNormalizing + kNormalizing);
    EXPECT_EQ(pictures_in(work.file("out")),
              (std::vector<std::string>{"0-2_0_00.png", "0-2_0_03.png", "0-2_0_12.png"}));
    for (int s : {0, 3, 12}) {
        image2d r = stored(db.path(), 0, s, 0), b = stored(db.path(), 0, s, 2);
        {
            stdout_capture quiet;
            // There is no median filter here, unlike in the slice export test: the composite is
            // expected to show the stretched values unfiltered.
            r.normalize(0, 0.0625);
            b.normalize(0, 0.0625);
        }
        char name[32];
        std::snprintf(name, sizeof name, "out/0-2_0_%02i.png", s);
        Magick::Image pic(work.file(name));
        ASSERT_EQ(pic.columns(), size_t(kCols));
        ASSERT_EQ(pic.rows(), size_t(kRows));
        // The pixels lie row by row, so one pointer advanced in the inner loop keeps step with (i,
        // j).
        const Magick::PixelPacket* p = pic.getConstPixels(0, 0, kCols, kRows);
        for (int i = 0; i < kRows; i++)
            for (int j = 0; j < kCols; j++, p++) {
                const double rv = r.getpixel(i, j), bv = b.getpixel(i, j);
                // Red is dimmed by the blue at the same pixel. With red 0.48 and blue 0.25 it is
                // 0.75 * 0.48 = 0.36, or 23592 of 65535 once the cast drops the fraction. The
                // comparison is exact, so the order of the arithmetic matters, and the scale
                // assumes 16-bit quanta.
                ASSERT_EQ(p->red, Magick::Quantum((1 - bv) * rv * 65535)) << name << " " << i << " " << j;
                ASSERT_EQ(p->green, 0) << name;
                ASSERT_EQ(p->blue, Magick::Quantum(bv * 65535)) << name << " " << i << " " << j;
            }
    }

    // Full red under dark blue is pure red; under full blue, pure blue.
    ASSERT_EQ(run("channel-composite-export", "-a 1 -r 0 -b 2 -w out", out), 1) << out;
    // Slice 1 has red but no blue, so it is reported and gets no picture, while slice 0 is still
    // drawn.
    EXPECT_NE(out.find(missing(1, 1, 2)), std::string::npos) << out;
    Magick::Image pic(work.file("out/0-2_1_00.png"));
    // Both channels of this slice are constant, so any pixel would do. Red is 0.48 * 65535 =
    // 31456.8, cut to 31456.
    const Magick::Color c = pic.pixelColor(3, 4);
    EXPECT_EQ(c.redQuantum(), Magick::Quantum(0.48 * 65535));
    EXPECT_EQ(c.blueQuantum(), 0);
    EXPECT_FALSE(std::filesystem::exists(work.file("out/0-2_1_01.png")));
}

TEST_F(SetReaders, IntensityDistributionCountsEverySliceUnderTheMask)
{
    std::string out;
    ASSERT_EQ(run("set-intensity-distribution", "-a 0 -c 2", out), 0) << out;
    // One bin for each of the values 0 to 4095 that a pixel in 0 to 1 is scaled to. A pixel of
    // 0.09 gives 368.55 and is counted in bin 369.
    std::vector<double> bins(4096, 0.0);
    for (int s : {0, 3, 12}) {
        image2d img = stored(db.path(), 0, s, 2);
        // The mask of set 0 is all ones, so every pixel is counted and no mask is applied here.
        for (size_t k = 0; k < img.npixels(); k++)
            bins[(size_t)std::round(4095 * img.data[k])] += 1;
    }
    // Finds the highest bin in use, which the program prints as "max". The loop ends because the
    // three slices put 576 pixels into the bins.
    int top = 4095;
    while (bins[top] == 0)
        top--;
    std::ostringstream want;
    want << checks(0) << mask_lines() << "calculating histogram\n0 12x16\n3 12x16\n12 12x16\nmax: " << top << "\n"
         << std::setprecision(20);
    // Bins are listed up to and including the top one, empty ones as 0, each followed by a space,
    // so the line ends in a space before its newline.
    for (int b = 0; b <= top; b++)
        want << bins[b] << " ";
    want << "\n";
    EXPECT_EQ(out, want.str());
    // The distribution goes to stdout alone, so the working directory must hold nothing new.
    EXPECT_TRUE(pictures_in(work.path()) == std::vector<std::string>{"out"});
}

// Runs that do not do all that was asked: their lines, status 1, and which pictures
// they leave in the working directory.
TEST_F(SetReaders, MissingSlicesRefusalsAndEmptyMasks)
{
    const std::string head0 = checks(0) + mask_lines() + "calculating histogram\n";
    // An empty out means that the text is not compared in the loop; the distribution of channel 1
    // is such a row and its output is examined after the table. The pictures must be listed in
    // sorted order.
    const struct {
        const char* what;
        const char* tool;
        std::string args;
        int status;
        std::string out;
        std::vector<std::string> pictures;
    } cases[] = {
        {"slice export of a channel lacking a slice", "set-slice-export", "-a 0 -c 1 -w out", 1,
         head0 + "0 12x16\n" + missing(0, 3, 1) + "12 12x16\nprinting images\n" + kNormalizing + kNormalizing,
         {"1_0_00.png", "1_0_12.png"}},
        {"composite with a red channel lacking a slice", "channel-composite-export", "-a 0 -r 1 -b 0 -w out", 1,
         checks(0) + mask_lines() + "calculating histogram\nprinting images\n" + kNormalizing + kNormalizing +
             missing(0, 3, 1) + kNormalizing + kNormalizing,
         {"1-0_0_00.png", "1-0_0_12.png"}},
        {"composite with a blue channel lacking a slice", "channel-composite-export", "-a 0 -r 0 -b 1 -w out", 1,
         checks(0) + mask_lines() + "calculating histogram\nprinting images\n" + kNormalizing + kNormalizing +
             kNormalizing + missing(0, 3, 1) + kNormalizing + kNormalizing,
         {"0-1_0_00.png", "0-1_0_12.png"}},
        {"distribution of a channel lacking a slice", "set-intensity-distribution", "-a 0 -c 1", 1, "", {}},
        {"distribution under a mask of zeros", "set-intensity-distribution", "-a 2 -c 0", 0,
         checks(2) + mask_lines(64) + "calculating histogram\n4 12x16\nmax: -1\n\n", {}},
        {"slice export of an unknown set", "set-slice-export", "-a 9 -c 0 -w out", 1,
         kOpening + "checking aid\ninvalid aid\nERROR there is no finished aligned set 9\n", {}},
        {"composite of an unknown set", "channel-composite-export", "-a 9 -r 0 -b 2 -w out", 1,
         kOpening + "checking aid\ninvalid aid\nERROR there is no finished aligned set 9\n", {}},
        {"distribution of an unknown set", "set-intensity-distribution", "-a 9 -c 0", 1,
         kOpening + "checking aid\ninvalid aid\nERROR there is no finished aligned set 9\n", {}},
        {"slice export of a channel the set lacks", "set-slice-export", "-a 0 -c 5 -w out", 1,
         checks(0) + "invalid channel\nERROR set 0 has no channel 5\n", {}},
        {"composite with a blue channel the set lacks", "channel-composite-export", "-a 1 -r 0 -b 1 -w out", 1,
         checks(1) + "invalid channel\nERROR set 1 has no channel 1\n", {}},
        {"distribution of a channel the set lacks", "set-intensity-distribution", "-a 0 -c 3", 1,
         checks(0) + "invalid channel\nERROR set 0 has no channel 3\n", {}},
        {"slice export into a missing directory", "set-slice-export", "-a 0 -c 0 -w nothere", 1,
         checks(0) + mask_lines() + "calculating histogram\n0 12x16\n3 12x16\n12 12x16\nprinting images\n"
                                     "ERROR moving to working directory\n",
         {}},
        {"composite into a missing directory", "channel-composite-export", "-a 0 -r 0 -b 2 -w nothere", 1,
         checks(0) + mask_lines() + "calculating histogram\nprinting images\nERROR moving to working directory\n",
         {}},
        {"slice export of a set without a mask", "set-slice-export", "-a 3 -c 0 -w out", 1,
         checks(3) + "getting mask\nfailed to get aligned map\n3\nERROR: key not found\n4\nret: -30988\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each row with an empty directory, so that pictures left by the row before are not
        // counted.
        std::filesystem::remove_all(work.file("out"));
        std::filesystem::create_directory(work.file("out"));
        std::string out;
        EXPECT_EQ(run(c.tool, c.args, out), c.status);
        if (!c.out.empty()) {
            EXPECT_EQ(out, c.out);
        }
        EXPECT_EQ(pictures_in(work.file("out")), c.pictures);
        // Also shows that a refused run with "-w nothere" neither creates that directory nor drops
        // pictures in the working directory.
        EXPECT_EQ(pictures_in(work.path()), std::vector<std::string>{"out"});
    }

    // The distribution without the missing slice: slices 0 and 12 only.
    std::string out;
    ASSERT_EQ(run("set-intensity-distribution", "-a 0 -c 1", out), 1);
    const std::string lead = checks(0) + mask_lines() + "calculating histogram\n0 12x16\n" + missing(0, 3, 1) +
                             "12 12x16\nmax: ";
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
    ASSERT_EQ(out.rfind(lead, 0), 0u) << out;
    std::istringstream counts(out.substr(lead.size()));
    int top;
    // The lead ends just before the number after "max: ", so that number has to be taken off first
    // or it would be added to the counts.
    counts >> top;
    double total = 0;
    for (double v; counts >> v;)
        total += v;
    // Two slices of 192 pixels under a mask of ones give 384 counts; a third slice, or one counted
    // twice, would change the sum.
    EXPECT_EQ(total, 2.0 * kRows * kCols);
}

// A picture that cannot be saved (a file size limit stands in for a full disk) is
// reported with an ERROR line naming it, the run ends with status 1, the picture of an
// earlier run under that name stays byte for byte and no partial file is left.
TEST_F(SetReaders, AFailedSaveKeepsTheEarlierPictures)
{
    const struct {
        const char* tool;
        std::string args;
        std::vector<std::string> pictures;
    } cases[] = {
        {"set-slice-export", "-a 0 -c 2 -w out", {"2_0_00.png", "2_0_03.png", "2_0_12.png"}},
        {"channel-composite-export", "-a 0 -r 0 -b 2 -w out", {"0-2_0_00.png", "0-2_0_03.png", "0-2_0_12.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // A first run makes whatever its own files take on a first open.
        std::string out;
        ASSERT_EQ(run(c.tool, c.args, out), 0) << out;
        // Clears the pictures of the successful run, so that those compared below are the ones set
        // up by earlier_files.
        std::filesystem::remove_all(work.file("out"));
        std::filesystem::create_directory(work.file("out"));
        earlier_files earlier(work.file("out"), c.pictures);
        held_database hold(db.path());
        EXPECT_EQ(run_with_file_limit(work.path(), program(c.tool) + " -d " + db.path() + " " + c.args, 0, &out), 1)
            << out;
        // Every picture must be named, which shows that the run goes on after its first failed
        // save. The leading newline ties the match to the start of a line.
        for (const std::string& name : c.pictures)
            EXPECT_NE(out.find("\nERROR writing " + name + ": "), std::string::npos) << name << "\n" << out;
        EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
        EXPECT_EQ(partial_files(work.file("out")), std::vector<std::string>{});
        // Together with the check on changed files this shows that the directory holds the same
        // names as before the failed run, with no extra file of any kind.
        EXPECT_EQ(pictures_in(work.file("out")), c.pictures);
    }
}

}  // namespace
