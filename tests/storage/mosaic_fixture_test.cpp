/*
 * Checks that tile mosaics, cut from a generated canvas or read from picture files, end up stored
 * with the right places, pixels and keys. The layout and canvas tests work in memory; the others
 * let a function or the command write a database into a temporary directory, then read it back
 * through a separate reader opened once the writing has returned. The truth returned by the writer
 * links the two sides: tile pixel (i, j) shows canvas pixel (x + i, y + j). Throughout, x and dx
 * count rows while y and dy count columns.
 */
#include "mosaic_fixture.h"

#include <Magick++.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "record_digest.h"
#include "tempdir.h"

namespace {

// Opens the raw table of dir for reading back what a fixture wrote.
struct opened {
    // The environment must be open before the table is initialised on its handle, and the table is
    // registered with it last. The destructor goes the other way: table first, then environment.
    explicit opened(const std::string& dir)
    {
        // Keeps whatever opening prints out of the test's own output; the capture lasts until the
        // constructor returns.
        stdout_capture quiet;
        env.open(dir);
        table.init(env.envptr());
        env.adddb(&table);
    }
    ~opened()
    {
        stdout_capture quiet;
        table.close();
        env.close();
    }
    // Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. A failed
    // read therefore marks the test failed but still returns img, so callers that index the pixels
    // check the size first.
    image2d get(int row, int col, int slice, int channel)
    {
        stdout_capture quiet;
        image2d img;
        EXPECT_EQ(table.getimage(row, col, slice, channel, img), 0);
        return img;
    }
    // Declared before table so that it is destroyed after it: members go in reverse order of
    // declaration.
    bdbenv env;
    dbimage table;
};

// Pearson correlation between each pixel and the one shift columns to its right in the same row.
// At width 300 and shift 60 each row gives 240 pairs. A shift of the width or more leaves n at 0
// and the result NaN, which fails a greater-than and a less-than expectation alike.
double correlation(const image2d& c, int shift)
{
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    for (int i = 0; i < c.height; i++) {
        for (int j = 0; j + shift < c.width; j++) {
            const double a = c.data[(size_t)i * c.width + j], b = c.data[(size_t)i * c.width + j + shift];
            sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, n++;
        }
    }
    // Evaluated left to right, the second term is mean(a) * mean(b), so this is E[ab] - E[a]E[b].
    const double cov = sab / n - sa / n * sb / n;
    return cov / std::sqrt((saa / n - sa * sa / n / n) * (sbb / n - sb * sb / n / n));
}

TEST(MosaicFixture, DefaultLayoutSuitsNeighbourRegistration)
{
    for (int size : {512, 256}) {
        mosaic_options opt;
        opt.tilerows = opt.tilecols = size;
        mosaic_truth truth = mosaic_layout(opt);
        ASSERT_EQ(truth.tiles.size(), 6u);
        for (int r = 0; r < 2; r++) {
            // Three columns give two right-hand pairs per row, (0, 1) and (1, 2).
            for (int c = 0; c + 1 < 3; c++) {
                int dx, dy;
                truth.offset(r, c, r, c + 1, dx, dy);
                EXPECT_LE(std::abs(dx), 9) << size;  // kept by the graph join
                EXPECT_GT(dy, 50) << size;
                EXPECT_LE(dy, 500) << size;          // inside the swarm's column window
                // Pixels shared by the two tiles. This binds tighter than the limit of 500 above:
                // with dx at 9 and size 512, dy may be at most 459 (503 * 53 = 26659), and at size
                // 256 at most 149 (247 * 107 = 26429).
                EXPECT_GT((long)(size - std::abs(dx)) * (size - dy), 26213) << size;
            }
            // Rows below each other overlap by a tenth to nine tenths of a tile.
            int dx, dy;
            truth.offset(0, 1, 1, 1, dx, dy);
            // With integer division, dx must lie in 51..460 for size 512 and in 25..230 for size
            // 256.
            EXPECT_GE(dx, size / 10);
            EXPECT_LE(dx, size * 9 / 10);
        }
        // Each tile must lie wholly on the canvas, since its pixels are read from there without
        // any other source.
        for (const mosaic_tile& t : truth.tiles) {
            EXPECT_GE(t.x, 0);
            EXPECT_GE(t.y, 0);
            EXPECT_LE(t.x + size, truth.canvasrows);
            EXPECT_LE(t.y + size, truth.canvascols);
        }
    }
}

TEST(MosaicFixture, ThreeByThreeSmallTilesOverlapEnoughToRegister)
{
    // Every right-hand and lower neighbour shares more pixels than the masked
    // registration score needs (26213), whatever the jitter did.
    mosaic_options opt;
    opt.gridrows = opt.gridcols = 3;
    opt.tilerows = opt.tilecols = 320;
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        opt.seed = seed;
        mosaic_truth truth = mosaic_layout(opt);
        ASSERT_EQ(truth.tiles.size(), 9u);
        for (const mosaic_tile& t : truth.tiles) {
            int dx, dy;
            // The last column has no right-hand neighbour, and below the last row has no lower
            // one, so 9 tiles give 6 pairs of each sort.
            if (t.col + 1 < 3) {
                truth.offset(t.row, t.col, t.row, t.col + 1, dx, dy);
                EXPECT_LE(std::abs(dx), 9);
                EXPECT_GT(dy, 50);
                // With dx at 9 the shared area is 311 * (320 - dy), so dy may reach 235: 311 * 85
                // = 26435 passes, 311 * 84 = 26124 does not.
                EXPECT_GT((long)(320 - std::abs(dx)) * (320 - dy), 26213) << seed;
            }
            if (t.row + 1 < 3) {
                truth.offset(t.row, t.col, t.row + 1, t.col, dx, dy);
                // For a lower neighbour the long step is dx and the sideways drift is dy, so the
                // absolute value moves to dy.
                EXPECT_GT((long)(320 - dx) * (320 - std::abs(dy)), 26213) << seed;
            }
        }
    }
}

TEST(MosaicFixture, CanvasIsSmoothTexturedAndDiffersPerSliceAndChannel)
{
    // The arguments are rows, columns, seed, slice and channel: b below differs from a in the
    // slice alone, c in the channel alone.
    image2d a = mosaic_canvas(200, 300, 1, 5, 0);
    image2d again = mosaic_canvas(200, 300, 1, 5, 0);
    image2d b = mosaic_canvas(200, 300, 1, 6, 0);
    image2d c = mosaic_canvas(200, 300, 1, 5, 1);
    // The slack of 1e-12 only absorbs floating-point rounding at the ends of the range 0.02 to
    // 0.98.
    EXPECT_GE(a.min(), 0.02 - 1e-12);
    EXPECT_LE(a.max(), 0.98 + 1e-12);
    EXPECT_GT(a.stdvar(), 0.05);
    for (size_t k = 0; k < a.npixels(); k++)
        ASSERT_EQ(a.data[k], again.data[k]);
    // Index 1000 is row 3, column 100 of a canvas 300 wide; one differing pixel is enough to show
    // that the canvases are not the same.
    EXPECT_NE(a.data[1000], b.data[1000]);
    EXPECT_NE(a.data[1000], c.data[1000]);
    // Neighbouring pixels agree, distant ones do not: a score peak with a basin.
    EXPECT_GT(correlation(a, 1), 0.9);
    EXPECT_LT(correlation(a, 60), 0.5);
}

TEST(MosaicFixture, SyntheticTilesAreCutFromTheCanvasAtTheirPlaces)
{
    tempdir dir;
    mosaic_options opt;
    opt.tilerows = 48;
    opt.tilecols = 64;
    // Numbers with gaps, so that a writer storing positions in the list (0, 1) instead of the
    // numbers themselves would be caught.
    opt.slices = {0, 5};
    opt.channels = {0, 3};
    mosaic_truth truth = make_synthetic_mosaic(dir.path(), opt);

    opened db(dir.path());
    std::vector<int> rows, cols, slices, channels;
    db.table.rows(rows);
    db.table.getslices(slices);
    db.table.getchannels(channels);
    EXPECT_EQ(rows, (std::vector<int>{0, 1}));
    EXPECT_EQ(slices, (std::vector<int>{0, 5}));
    EXPECT_EQ(channels, (std::vector<int>{0, 3}));
    for (int r : rows) {
        db.table.rowstacks(r, cols);
        EXPECT_EQ(cols, (std::vector<int>{0, 1, 2}));
    }

    for (int slice : opt.slices) {
        for (int channel : opt.channels) {
            image2d canvas = mosaic_canvas(truth.canvasrows, truth.canvascols, opt.seed, slice, channel);
            for (const mosaic_tile& t : truth.tiles) {
                image2d tile = db.get(t.row, t.col, slice, channel);
                // The sizes are asserted before the loops because those index the data directly
                // with a row length of 64; another size would read the wrong pixels or run past
                // the end.
                ASSERT_EQ(tile.height, 48);
                ASSERT_EQ(tile.width, 64);
                // The tolerance is 2^-24, one step of the 24-bit values images are stored with, so
                // rounding passes and a tile cut one pixel off does not.
                for (int i = 0; i < 48; i++)
                    for (int j = 0; j < 64; j++)
                        ASSERT_NEAR(tile.data[i * 64 + j], canvas.getpixel(t.x + i, t.y + j), 1.0 / 16777216)
                            << t.row << " " << t.col;
            }
        }
    }
    // Neighbours show the same place at the true offset.
    int dx, dy;
    // The offset leads from tile (0, 0) to tile (0, 1), so pixel (r, c) of the first is pixel (r -
    // dx, c - dy) of the second.
    truth.offset(0, 0, 0, 1, dx, dy);
    image2d a = db.get(0, 0, 5, 3), b = db.get(0, 1, 5, 3);
    // The bounds keep both row indexes within 0..47 for either sign of dx: dx = 3 compares rows
    // 3..47 with 0..44, dx = -3 rows 0..44 with 3..47. Equality is exact because both tiles round
    // the same canvas value.
    for (int r = std::max(0, dx); r < std::min(48, 48 + dx); r++)
        for (int c = dy; c < 64; c++)
            ASSERT_EQ(a.getpixel(r, c), b.getpixel(r - dx, c - dy));
}

TEST(MosaicFixture, RecordsAreTheKnownBytes)
{
    // Digests of every stored record, in key order, from a known-good run: the same
    // options always write the same bytes, however the work is spread.
    struct fixture {
        const char* name;
        int gridrows, gridcols, tilerows, tilecols, jitter;
        unsigned seed;
        std::vector<int> slices, channels;
        uint64_t digest;
    } cases[] = {
        {"two by three", 2, 3, 48, 64, 4, 1, {0, 5}, {0, 3}, 0x41a27fcffb9b4d9full},
        {"one row, no jitter", 1, 2, 96, 96, 0, 7, {0}, {1}, 0xc73e8a126cdbf82bull},
        {"three by three", 3, 3, 40, 40, 2, 11, {2}, {0, 1, 2}, 0x50095a681c663bbeull},
    };
    for (const fixture& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so records of an earlier case cannot enter this digest.
        tempdir dir;
        // Options not set below keep their defaults, so changing a default that affects the tiles
        // changes these digests too.
        mosaic_options opt;
        opt.gridrows = c.gridrows;
        opt.gridcols = c.gridcols;
        opt.tilerows = c.tilerows;
        opt.tilecols = c.tilecols;
        opt.jitter = c.jitter;
        opt.seed = c.seed;
        opt.slices = c.slices;
        opt.channels = c.channels;
        make_synthetic_mosaic(dir.path(), opt);
        opened db(dir.path());
        EXPECT_EQ(records_digest(db.table.db), c.digest);
    }
}

TEST(MosaicFixture, NoiseAndGainMakeEveryTileItsOwn)
{
    // One canvas, two overlapping tiles: without noise and gain they agree on the
    // overlap; noise makes them differ by about its size, gains scale each tile.
    struct variant {
        const char* name;
        double noise, gain;
    } variants[] = {{"noise", 0.01, 0}, {"gain", 0, 0.2}, {"both", 0.02, 0.1}};
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        mosaic_options opt;
        opt.gridrows = 1;
        opt.gridcols = 2;
        opt.tilerows = opt.tilecols = 64;
        opt.overlapcols = 24;
        opt.slices = {3};
        opt.channels = {1};
        opt.noise = v.noise;
        opt.gain = v.gain;
        tempdir dir;
        mosaic_truth truth = make_synthetic_mosaic(dir.path(), opt);
        mosaic_options plain = opt;
        plain.noise = plain.gain = 0;
        // The same layout without noise and gain: turning them on must not shift the places, which
        // would happen if they disturbed the random draws behind the jitter.
        mosaic_truth places = mosaic_layout(plain);
        opened db(dir.path());
        image2d canvas = mosaic_canvas(truth.canvasrows, truth.canvascols, opt.seed, 3, 1);
        for (size_t k = 0; k < 2; k++) {
            const mosaic_tile& t = truth.tiles[k];
            EXPECT_EQ(t.x, places.tiles[k].x);
            EXPECT_EQ(t.y, places.tiles[k].y);
            // For a gain option of 0.2 the factor lies in 0.8..1.2; for 0 both bounds are 1, so
            // the factor must be exactly 1.
            EXPECT_GE(t.gain, 1 - opt.gain);
            EXPECT_LE(t.gain, 1 + opt.gain);
            image2d stored = db.get(t.row, t.col, 3, 1);
            image2d expected = mosaic_tile_image(canvas, truth, t, opt, 3, 1);
            double sq = 0;
            int n = 0;
            for (int i = 0; i < 64; i++)
                for (int j = 0; j < 64; j++) {
                    const double got = stored.getpixel(i, j);
                    ASSERT_NEAR(got, expected.getpixel(i, j), 1.0 / 16777216);
                    ASSERT_GE(got, 0.0);
                    ASSERT_LE(got, 1.0);
                    // The noise added, seen against the scaled canvas where no clamp
                    // can have cut it.
                    const double scaled = canvas.getpixel(t.x + i, t.y + j) * t.gain;
                    // Clamping to 0..1 would shrink the measured noise, so pixels within five
                    // times the noise of either end are left out. For noise 0.02 only scaled
                    // values in 0.1..0.9 count.
                    if (scaled < 5 * opt.noise || scaled > 1 - 5 * opt.noise) continue;
                    sq += (got - scaled) * (got - scaled);
                    n++;
                }
            // More than half of the 4096 pixels must remain for the estimate to mean something;
            // this also keeps the division below from dividing by zero.
            ASSERT_GT(n, 64 * 32);
            // The root mean square must be within 15 percent: 0.0085 to 0.0115 for noise 0.01. The
            // extra 1e-6 serves the variant without noise, where only the rounding of storage,
            // about 6e-8, is left.
            EXPECT_NEAR(std::sqrt(sq / n), opt.noise, 0.15 * opt.noise + 1e-6);
        }
        // Without gain both factors are 1, so they can only be expected to differ here.
        if (opt.gain > 0) {
            EXPECT_NE(truth.tiles[0].gain, truth.tiles[1].gain);
        }
        // Another run gives the same bytes.
        tempdir again;
        make_synthetic_mosaic(again.path(), opt);
        opened db2(again.path());
        EXPECT_EQ(records_digest(db2.table.db), records_digest(db.table.db));
    }
}

TEST(MosaicFixture, CommandTakesNoiseAndGainAndRefusesNonsense)
{
    tempdir dir;
    std::string out;
    EXPECT_EQ(run_command(std::string(PROGRAM_DIR) + "/mosaic-fixture -d " + dir.path() +
                              " -r 1 -c 2 -t 48 -l 0 -n 0.01 -g 0.2",
                          &out),
              0);
    // rfind with position 0 matches only at the start, so this tests a prefix.
    EXPECT_EQ(out.rfind("tile 0 0 at ", 0), 0u) << out;
    EXPECT_NE(out.find("offset 0 0 0 1 "), std::string::npos) << out;
    // A gain of 1 would allow a factor of 1 - 1 = 0, a black tile, so it is refused along with
    // negative amounts and with slice lists holding a non-number, no number or a negative one.
    for (const char* bad : {"-g 1", "-g -0.1", "-n -0.5", "-l 0,x", "-l ,", "-l -1"}) {
        EXPECT_EQ(run_command(std::string(PROGRAM_DIR) + "/mosaic-fixture -d " + dir.path() +
                                  " -r 1 -c 2 -t 48 " + bad,
                              &out),
                  1)
            << bad;
        EXPECT_EQ(out.rfind("ERROR ", 0), 0u) << bad << ": " << out;
    }
}

TEST(MosaicFixture, PicturesAreStoredUnderTheirKeys)
{
    tempdir dir;
    std::vector<mosaic_picture> list;
    for (int k = 0; k < 2; k++) {
        Magick::Image pic(Magick::Geometry(20, 10), Magick::Color("black"));
        pic.type(Magick::GrayscaleType);
        // Magick takes column before row, so this dot is at row 2, column 3 and is read back below
        // as getpixel(2, 3).
        pic.pixelColor(3, 2, Magick::ColorGray(k ? 1.0 : 0.5));
        const std::string file = dir.file("p" + std::to_string(k) + ".png");
        pic.write(file);
        list.push_back({0, k, 0, 2, file});
    }
    tempdir dbdir;
    EXPECT_EQ(make_mosaic_from_pictures(dbdir.path(), list), 0);
    {
        // The enclosing block closes this reader before the same directory is written to again
        // below.
        opened db(dbdir.path());
        image2d img = db.get(0, 1, 0, 2);
        ASSERT_EQ(img.height, 10);
        ASSERT_EQ(img.width, 20);
        // Full white is stored as 1 - 2^-24, hence near and not equal.
        EXPECT_NEAR(img.getpixel(2, 3), 1.0, 1e-6);
        EXPECT_EQ(img.getpixel(0, 0), 0.0);
        // Integer grey levels have no exact half: with 8 bits the nearest are 127/255 = 0.498 and
        // 128/255 = 0.502.
        EXPECT_NEAR(db.get(0, 0, 0, 2).getpixel(2, 3), 0.5, 0.01);
    }

    stdout_capture cap;
    // The two readable pictures stay in the list, so one missing file among good ones must fail
    // the whole call.
    list.push_back({1, 0, 0, 0, dir.file("missing.png")});
    EXPECT_EQ(make_mosaic_from_pictures(dbdir.path(), list), -1);
    EXPECT_NE(cap.text().find("ERROR cannot read picture " + dir.file("missing.png")), std::string::npos);
}

// The command's -p list: every line that is not blank must be "row column slice channel
// file" (the file the rest of the line); a list with a line it cannot read, or naming
// no picture at all, is refused line by line with status 1 and nothing is stored.
TEST(MosaicFixture, CommandStoresAPictureListAndRefusesLinesItCannotRead)
{
    Magick::InitializeMagick(nullptr);
    tempdir dir;
    const std::string a = dir.file("a.png"), b = dir.file("with blank.png");
    for (const std::string& file : {a, b}) {
        Magick::Image pic(Magick::Geometry(6, 4), Magick::Color("white"));
        pic.type(Magick::GrayscaleType);
        pic.write(file);
    }
    const struct {
        const char* what;
        std::string list;  // the text of the list file
        int status;
        std::string out;   // with L for the list's path
    } cases[] = {
        {"plain paths", a + "\n" + b + "\n", 1,
         "ERROR L line 1: \"" + a + "\" is not \"row column slice channel file\" (whole numbers from 0)\n"
         "ERROR L line 2: \"" + b + "\" is not \"row column slice channel file\" (whole numbers from 0)\n"},
        {"one good line among bad ones", "0 0 0 2 " + a + "\n0 x 0 2 " + a + "\n0 1 0 2\n-1 0 0 2 " + a + "\n", 1,
         "ERROR L line 2: \"0 x 0 2 " + a + "\" is not \"row column slice channel file\" (whole numbers from 0)\n"
         "ERROR L line 3: \"0 1 0 2\" is not \"row column slice channel file\" (whole numbers from 0)\n"
         "ERROR L line 4: \"-1 0 0 2 " + a + "\" is not \"row column slice channel file\" (whole numbers from 0)\n"},
        {"nothing but blank lines", "\n  \n", 1, "ERROR L names no pictures\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts empty for every case, so the check at the end shows that a refused list leaves
        // not even an environment file behind.
        tempdir db;
        const std::string list = dir.file("list.txt");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the command reads it.
        std::ofstream(list, std::ios::binary) << c.list;
        std::string out;
        EXPECT_EQ(run_command(std::string(PROGRAM_DIR) + "/mosaic-fixture -d " + db.path() + " -p " + list, &out),
                  c.status);
        std::string want = c.out;
        // Replaces the placeholder only where it follows "ERROR ", at offset 6 of the match, so a
        // capital L inside a path stays as it is.
        for (size_t at = want.find("ERROR L "); at != std::string::npos; at = want.find("ERROR L ", at + 1))
            want.replace(at + 6, 1, list);
        EXPECT_EQ(out, want);
        EXPECT_TRUE(std::filesystem::is_empty(db.path()));
    }

    // A good list, with a blank line and a file name holding a blank.
    tempdir db;
    const std::string list = dir.file("good.txt");
    // The blank inside the second name belongs to the name, while the two blanks after it must be
    // dropped for the file to be found.
    std::ofstream(list, std::ios::binary) << "0 0 0 2 " + a + "\n\n0 1 0 2 " + b + "  \n";
    std::string out;
    EXPECT_EQ(run_command(std::string(PROGRAM_DIR) + "/mosaic-fixture -d " + db.path() + " -p '" + list + "'", &out),
              0)
        << out;
    opened stored(db.path());
    // The pictures are 6 wide and 4 high; reading each key shows that both lines were stored
    // despite the blank line between them.
    EXPECT_EQ(stored.get(0, 0, 0, 2).width, 6);
    EXPECT_EQ(stored.get(0, 1, 0, 2).height, 4);
}

}  // namespace
