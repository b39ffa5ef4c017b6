// End-to-end runs of the raw database tools (grid-list, mosaic-inventory,
// tile-slice-export, tile-export) and resample-check on real temporary databases.
#include <Magick++.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbimage.h"
#include "frame.h"
#include "full_disk.h"
#include "histequalize.h"
#include "image2d.h"
#include "mosaic_fixture.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

// Reads a picture written by a tool back as grey shades.
image2d read_picture(const std::string& file)
{
    Magick::Image pic;
    pic.read(file);
    // Holds back whatever the image classes print while loading, so it stays out of the test's own
    // output until the function returns.
    stdout_capture quiet;
    image2d img;
    img.load(pic, 4);
    return img;
}

// Lists the .png names lying directly in dir. Other extensions are left out, so an exported
// sub.tif does not show up here.
std::vector<std::string> pictures_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".png")
            names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; the tests compare against literal lists and need a
    // sorted one.
    std::sort(names.begin(), names.end());
    return names;
}

// A raw database holding the given images, written through the table.
struct rawdb {
    struct entry {
        int row, col, slice, channel;
        image2d img;
    };
    // Opens, fills and closes the database within the constructor, so a tool started afterwards
    // finds it complete and not held by this process. An empty list still opens the table, which
    // gives a database without images rather than a directory without a database.
    explicit rawdb(const std::vector<entry>& entries)
    {
        stdout_capture quiet;
        bdbenv env;
        dbimage table;
        open_database(env, dir.path(), {&table});
        // The copy gives addimage a modifiable image although entries is const.
        for (auto e : entries)
            table.addimage(e.row, e.col, e.slice, e.channel, e.img);
        close_database(env, {&table});
    }
    tempdir dir;
};

// Fills an image with evenly spaced shades from lo to hi in scattered order. Stepping by 7 modulo
// the pixel count n meets every value 0 to n-1 once as long as n is no multiple of 7, so both lo
// and hi occur. For 8x8, k = 1 gives lo + (hi - lo) * 7 / 63 and k = 9 gives hi. It needs at least
// two pixels, since it divides by n - 1.
image2d span(int rows, int cols, double lo, double hi)
{
    image2d img;
    img.create(rows, cols);
    for (int k = 0; k < rows * cols; k++)
        img.data[k] = lo + (hi - lo) * ((k * 7) % (rows * cols)) / (rows * cols - 1);
    return img;
}

// The tests share one mosaic, built once because they just read it, while each gets a fresh work
// directory. That is why a test can check for the absence of pictures without clearing up after
// another.
class RawTools : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Magick++ has to be initialised before the first image is used, here or in a test.
        Magick::InitializeMagick(nullptr);
        mosaic = new tempdir;
        mosaic_options opt;
        // Unequal sides let the later size checks notice height and width being swapped.
        opt.tilerows = 24;
        opt.tilecols = 32;
        opt.slices = {0, 5};
        opt.channels = {0, 3};
        make_synthetic_mosaic(mosaic->path(), opt);
    }
    static void TearDownTestSuite()
    {
        delete mosaic;
        mosaic = nullptr;
    }
    // A pointer, so that the directory is made in SetUpTestSuite and not during static
    // initialisation.
    static tempdir* mosaic;
    tempdir work;
};
tempdir* RawTools::mosaic = nullptr;

TEST_F(RawTools, GridListPrintsRowsThenColumnsOfEachRow)
{
    std::string out, err;
    EXPECT_EQ(run_in(work.path(), program("grid-list") + " -d " + mosaic->path(), &out, &err), 0) << err;
    EXPECT_EQ(out, kOpening + "0 1 \n0 1 2 \n0 1 2 \n");
    EXPECT_TRUE(pictures_in(work.path()).empty());

    // Row keys sort by their little-endian bytes; rows without slice 0 list no column.
    rawdb db({{98, 49, 0, 0, span(8, 8, 0, 1)},
              {97, 48, 0, 1, span(8, 8, 0, 1)},
              {97, 49, 0, 0, span(8, 8, 0, 1)},
              {256, 1, 3, 0, span(8, 8, 0, 1)}});
    // 256 is stored as bytes 00 01 and 97 as 61 00, so 256 comes first. Its one image is in slice
    // 3, hence the blank line. Column 48 of row 97 is listed though its image is in channel 1: the
    // channel does not matter.
    EXPECT_EQ(run_in(work.path(), program("grid-list") + " -d " + db.dir.path(), &out), 0);
    EXPECT_EQ(out, kOpening + "256 97 98 \n\n48 49 \n49 \n");
}

TEST_F(RawTools, ListingsOfAnEmptyDatabase)
{
    rawdb empty({});
    std::string out;
    EXPECT_EQ(run_in(work.path(), program("grid-list") + " -d " + empty.dir.path(), &out), 0);
    // The empty line is the list of row keys; with no rows, no column lines follow.
    EXPECT_EQ(out, kOpening + "\n");
    EXPECT_EQ(run_in(work.path(), program("mosaic-inventory") + " -d " + empty.dir.path(), &out), 0);
    EXPECT_EQ(out, kOpening + "channels: \nslices: \n");
    EXPECT_TRUE(pictures_in(work.path()).empty());
}

// A mistyped directory (empty, or missing) given to a reading program is refused
// and nothing is created in it or in the working directory.
TEST_F(RawTools, ReadingProgramsRefuseADirectoryWithoutAnImageDatabase)
{
    tempdir empty;
    // The missing path lies inside the empty directory, so the one emptiness check at the end
    // covers both cases.
    const std::string missing = empty.file("nothing-here");
    for (const std::string& dir : {empty.path(), missing}) {
        for (const std::string& run :
             {std::string("grid-list -d "), std::string("mosaic-inventory -d "), std::string("tile-export -x 1 -y 2 -i 5 -c 3 -d "),
              std::string("tile-slice-export -r a -c 0 -s 0 -l 0 -d ")}) {
            std::string out;
            // Splits each entry at its first blank: "grid-list -d " becomes the program grid-list
            // and the arguments " -d ", to which the directory is appended.
            EXPECT_EQ(run_in(work.path(), program(run.substr(0, run.find(' '))) + run.substr(run.find(' ')) + dir, &out), 1)
                << run;
            // The whole output is the refusal, without kOpening: the tools give up before they
            // report a database opened.
            EXPECT_EQ(out, "ERROR no image database in " + dir + "\n") << run;
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
    EXPECT_TRUE(pictures_in(work.path()).empty());
}

TEST_F(RawTools, MosaicInventoryPrintsTheGridAndWritesPreviews)
{
    std::string out, err;
    EXPECT_EQ(run_in(work.path(), program("mosaic-inventory") + " -d " + mosaic->path(), &out, &err), 0) << err;
    EXPECT_EQ(out, kOpening + "0\t| 0 1 2 \n1\t| 0 1 2 \nchannels: 0 3 \nslices: 0 5 \n");
    EXPECT_EQ(pictures_in(work.path()),
              (std::vector<std::string>{"0_0.png", "0_1.png", "0_2.png", "1_0.png", "1_1.png", "1_2.png"}));
    image2d preview = read_picture(work.file("1_2.png"));
    EXPECT_EQ(preview.height, 24);
    EXPECT_EQ(preview.width, 32);
    // Equalised by the image library: the full range is used.
    EXPECT_LT(preview.min(), 0.05);
    EXPECT_GT(preview.max(), 0.95);
}

// A preview that cannot be written (a file size limit stands in for a full disk) ends
// the run inside its table row: the ERROR line starts a line of its own. (The held
// environment's checkpoint meets the limit too, and says so.)
TEST_F(RawTools, MosaicInventoryEndsItsRowBeforeTheErrorOfAPreview)
{
    std::string out;
    {
        held_database hold(mosaic->path());
        EXPECT_EQ(run_in(work.path(), with_file_limit(0, program("mosaic-inventory") + " -d " + mosaic->path()), &out), 1);
    }
    // The image library's words follow, on the ERROR line.
    const std::string head =
        kOpening + "ERROR: DbEnv::txn_checkpoint: File too large\n0\t| 0 \nERROR mosaic-inventory: ";
    // Must be an assertion that stops the test: with a shorter output, the substr below would
    // throw.
    ASSERT_EQ(out.substr(0, head.size()), head);
    // The pattern has to match the entire rest, so exactly one line naming 0_0.png may follow; the
    // library's wording is left open.
    EXPECT_TRUE(std::regex_match(out.substr(head.size()), std::regex("[^\n]*0_0\\.png[^\n]*\n"))) << out;
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

TEST_F(RawTools, MosaicInventorySkipsThePreviewOfATileWithoutChannelThree)
{
    rawdb db({{97, 48, 0, 3, span(8, 8, 0.2, 0.6)}, {97, 49, 0, 1, span(8, 8, 0.2, 0.6)}});
    std::string out;
    EXPECT_EQ(run_in(work.path(), program("mosaic-inventory") + " -d " + db.dir.path(), &out), 0);
    // The failed lookup of 97:49 prints in the middle of the table row, yet the run goes on to the
    // channel and slice lists and returns 0. Channel 1 is listed although its tile got no preview.
    EXPECT_EQ(out, kOpening + "97\t| 48 49 failed to get\nstack 97:49 slice 0 channel 3\nret: -30988\n\n"
                              "channels: 1 3 \nslices: 0 \n");
    EXPECT_EQ(pictures_in(work.path()), (std::vector<std::string>{"97_48.png"}));
}

TEST_F(RawTools, TileSliceExportWritesStretchedAndEqualisedPictures)
{
    image2d tile = span(6, 8, 0.2, 0.6);
    rawdb db({{'a', '3', 12, 2, tile}, {'a', '0', 0, 0, span(4, 4, 0, 1)}});

    // What the table gives back, and the suite's own equalisation of it.
    image2d stored;
    {
        stdout_capture quiet;
        bdbenv env;
        dbimage table;
        open_database(env, db.dir.path(), {&table});
        // Expected values come from the image read back, not from tile, so any change made by
        // storing it affects both sides alike.
        table.getimage('a', '3', 12, 2, stored);
        close_database(env, {&table});
    }
    std::ostringstream size;
    // Default stream formatting, six significant digits, has to agree with the tool's. For shades
    // 0.2 to 0.6 the scale is about 2.5.
    size << "image size: 6 8 min: " << stored.min() << " scale: " << 1.0 / (stored.max() - stored.min()) << "\n";

    std::string out, err;
    EXPECT_EQ(run_in(work.path(),
                     program("tile-slice-export") + " -d " + db.dir.path() + " -r a -c 3 -s 12 -l 2", &out, &err),
              0)
        << err;
    EXPECT_EQ(out, kOpening + size.str());
    EXPECT_EQ(pictures_in(work.path()),
              (std::vector<std::string>{"equalized_a_3_12_2.png", "original_a_3_12_2.png"}));

    image2d original = read_picture(work.file("original_a_3_12_2.png"));
    ASSERT_EQ(original.height, 6);
    ASSERT_EQ(original.width, 8);
    EXPECT_EQ(original.min(), 0.0);  // [0.2, 0.6] stretched to black .. white
    EXPECT_EQ(original.max(), 1.0);

    histequalize eq;
    eq.init(16777216);
    eq.addimage(&stored);
    // Works in place: from here on stored holds the equalised shades, so the size line and its
    // minimum and maximum had to be taken earlier.
    eq.equalize(&stored);
    image2d equalized = read_picture(work.file("equalized_a_3_12_2.png"));
    // 6 x 8 pixels; stops the test before the loop could read past a smaller picture.
    ASSERT_EQ(equalized.npixels(), 48u);
    for (size_t k = 0; k < 48; k++)
        EXPECT_NEAR(equalized.data[k], stored.data[k], 1.0 / 255) << k;

    // The defaults a and 0 name row key 97 and column key 48.
    EXPECT_EQ(run_in(work.path(), program("tile-slice-export") + " -d " + db.dir.path() + " -r a -c 0 -s 0 -l 0",
                     &out),
              0);
    EXPECT_TRUE(std::filesystem::exists(work.file("original_a_0_0_0.png")));
}

TEST_F(RawTools, TileSliceExportOfAMissingTileFailsWithoutPictures)
{
    std::string out;
    // b and 1 are the character codes 98 and 49, while the mosaic's keys are 0 to 2. The table's
    // message shows the numbers, the tool's own the letters.
    EXPECT_EQ(run_in(work.path(), program("tile-slice-export") + " -d " + mosaic->path() + " -r b -c 1 -s 0 -l 0",
                     &out),
              1);
    EXPECT_EQ(out, kOpening + "failed to get\nstack 98:49 slice 0 channel 0\nret: -30988\n"
                              "ERROR no image of tile b1 slice 0 channel 0 in the database\n");
    EXPECT_TRUE(pictures_in(work.path()).empty());
}

TEST_F(RawTools, TileExportWritesTheEqualisedTile)
{
    std::string out, err;
    // A 3x3 picture already bears the default output name; the 24x32 size found later shows that
    // it was overwritten.
    std::filesystem::path old = work.file("output.png");
    {
        Magick::Image stale(Magick::Geometry(3, 3), Magick::Color("white"));
        stale.write(old.string());
    }
    EXPECT_EQ(run_in(work.path(), program("tile-export") + " -d " + mosaic->path() + " -x 1 -y 2 -i 5 -c 3", &out,
                     &err),
              0)
        << err;
    EXPECT_EQ(out, kOpening);
    image2d pic = read_picture(work.file("output.png"));  // replaced
    EXPECT_EQ(pic.height, 24);
    EXPECT_EQ(pic.width, 32);
    EXPECT_LT(pic.min(), 0.05);
    EXPECT_GT(pic.max(), 0.95);

    EXPECT_EQ(run_in(work.path(),
                     program("tile-export") + " -d " + mosaic->path() + " -x 0 -y 0 -i 0 -c 0 -o sub.tif", &out),
              0);
    EXPECT_EQ(read_picture(work.file("sub.tif")).width, 32);
}

TEST_F(RawTools, TileExportRefusesMissingTilesAndNamesWithoutExtension)
{
    std::string out, err;
    EXPECT_EQ(run_in(work.path(), program("tile-export") + " -d " + mosaic->path() + " -x 0 -y 7 -i 0 -c 0", &out),
              1);
    EXPECT_EQ(out, kOpening + "failed to get\nstack 0:7 slice 0 channel 0\nret: -30988\n"
                              "ERROR no image of stack 0:7 slice 0 channel 0 in the database\n");
    EXPECT_EQ(run_in(work.path(),
                     program("tile-export") + " -d " + mosaic->path() + " -x 0 -y 0 -i 0 -c 0 -o picture", &out,
                     &err),
              1);
    // No kOpening here: the name is refused before the database is opened, even though the tile
    // exists.
    EXPECT_EQ(out, "ERROR output name picture has no extension to choose a picture format\n");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(pictures_in(work.path()).empty());
    EXPECT_FALSE(std::filesystem::exists(work.file("picture")));
}

TEST_F(RawTools, ResampleCheckReducesAndSamplesBack)
{
    image2d img = span(64, 48, 0, 1);
    {
        Magick::Image pic;
        img.getimage(pic);
        // Neighbouring shades of this image differ by 1/3071, finer than the 1/255 steps of an
        // 8-bit file; the tolerance of 1/65535 below needs 16 bits.
        pic.depth(16);
        pic.write(work.file("in.png"));
    }
    std::string out, err;
    EXPECT_EQ(run_in(work.path(), program("resample-check") + " -r 1 -i in.png", &out, &err), 0) << err;
    EXPECT_EQ(out, "loading image: 64x48\n");
    image2d same = read_picture(work.file("lowresitr.png"));
    // The comparison uses the file read back, so rounding in writing in.png is on both sides.
    image2d input = read_picture(work.file("in.png"));
    ASSERT_EQ(same.npixels(), input.npixels());
    for (size_t k = 0; k < same.npixels(); k++)
        ASSERT_NEAR(same.data[k], input.data[k], 1.0 / 65535) << k;

    // Ratio 4: a 16 x 12 reduction sampled back to 64 x 48.
    EXPECT_EQ(run_in(work.path(), program("resample-check") + " -r 4 -i in.png", &out), 0);
    // The second run replaces the picture of the first, which was already loaded into same.
    image2d back = read_picture(work.file("lowresitr.png"));
    ASSERT_EQ(back.height, 64);
    ASSERT_EQ(back.width, 48);
    image2d low;
    low.loadlowres(&input, 4);
    ASSERT_EQ(low.height, 16);
    // Pixel (8, 4) falls on (2, 1) of the 16x12 reduction, a whole position; (30, 41) falls on
    // (7.5, 10.25), between pixels, and so tests the interpolation.
    EXPECT_NEAR(back.getpixel(8, 4), low.getpixelb(8.0 / 64 * 16, 4.0 / 48 * 12), 1.0 / 65535);
    EXPECT_NEAR(back.getpixel(30, 41), low.getpixelb(30.0 / 64 * 16, 41.0 / 48 * 12), 1.0 / 65535);
}

TEST_F(RawTools, ResampleCheckRefusesUselessRatiosAndUnreadableFiles)
{
    std::string out;
    // This test's work directory has no in.png, so the message also shows that the ratio is
    // checked before the file is read.
    EXPECT_EQ(run_in(work.path(), program("resample-check") + " -r 0 -i in.png", &out), 1);
    EXPECT_EQ(out, "ERROR ratio 0 is below 1\n");
    {
        Magick::Image pic(Magick::Geometry(6, 6), Magick::Color("gray"));
        pic.write(work.file("small.png"));
    }
    EXPECT_EQ(run_in(work.path(), program("resample-check") + " -r 7 -i small.png", &out), 1);
    // 6 / 7 is 0 in whole numbers; this check needs the size, so it comes after the loading line.
    EXPECT_EQ(out, "loading image: 6x6\nERROR ratio 7 leaves nothing of a 6x6 image\n");
    EXPECT_EQ(run_in(work.path(), program("resample-check") + " -r 2 -i nothing.png", &out), 1);
    EXPECT_EQ(out.rfind("ERROR ", 0), 0u) << out;
    EXPECT_FALSE(std::filesystem::exists(work.file("lowresitr.png")));
}

TEST_F(RawTools, DatabaseToolsNeedTheirDatabaseOption)
{
    for (const char* tool : {"grid-list", "mosaic-inventory", "tile-export", "tile-slice-export"}) {
        std::string out, err;
        EXPECT_EQ(run_in(work.path(), program(tool), &out, &err), 1) << tool;
        EXPECT_EQ(out, "") << tool;
        // A missing option is reported on the error stream, whereas the refusals in the tests
        // above appear on standard output.
        EXPECT_NE(err.find("db"), std::string::npos) << tool << err;
    }
}

}  // namespace
