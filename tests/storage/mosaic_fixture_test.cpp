#include "mosaic_fixture.h"

#include <Magick++.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "tempdir.h"

namespace {

// Opens the raw table of dir for reading back what a fixture wrote.
struct opened {
    explicit opened(const std::string& dir)
    {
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
    image2d get(int row, int col, int slice, int channel)
    {
        stdout_capture quiet;
        image2d img;
        EXPECT_EQ(table.getimage(row, col, slice, channel, img), 0);
        return img;
    }
    bdbenv env;
    dbimage table;
};

double correlation(const image2d& c, int shift)
{
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    for (int i = 0; i < c.height; i++) {
        for (int j = 0; j + shift < c.width; j++) {
            const double a = c.data[(size_t)i * c.width + j], b = c.data[(size_t)i * c.width + j + shift];
            sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, n++;
        }
    }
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
            for (int c = 0; c + 1 < 3; c++) {
                int dx, dy;
                truth.offset(r, c, r, c + 1, dx, dy);
                EXPECT_LE(std::abs(dx), 9) << size;  // kept by the graph join
                EXPECT_GT(dy, 50) << size;
                EXPECT_LE(dy, 500) << size;          // inside the swarm's column window
                EXPECT_GT((long)(size - std::abs(dx)) * (size - dy), 26213) << size;
            }
            // Rows below each other overlap by a tenth to nine tenths of a tile.
            int dx, dy;
            truth.offset(0, 1, 1, 1, dx, dy);
            EXPECT_GE(dx, size / 10);
            EXPECT_LE(dx, size * 9 / 10);
        }
        for (const mosaic_tile& t : truth.tiles) {
            EXPECT_GE(t.x, 0);
            EXPECT_GE(t.y, 0);
            EXPECT_LE(t.x + size, truth.canvasrows);
            EXPECT_LE(t.y + size, truth.canvascols);
        }
    }
}

TEST(MosaicFixture, CanvasIsSmoothTexturedAndDiffersPerSliceAndChannel)
{
    image2d a = mosaic_canvas(200, 300, 1, 5, 0);
    image2d again = mosaic_canvas(200, 300, 1, 5, 0);
    image2d b = mosaic_canvas(200, 300, 1, 6, 0);
    image2d c = mosaic_canvas(200, 300, 1, 5, 1);
    EXPECT_GE(a.min(), 0.02 - 1e-12);
    EXPECT_LE(a.max(), 0.98 + 1e-12);
    EXPECT_GT(a.stdvar(), 0.05);
    for (size_t k = 0; k < a.npixels(); k++)
        ASSERT_EQ(a.data[k], again.data[k]);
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
                ASSERT_EQ(tile.height, 48);
                ASSERT_EQ(tile.width, 64);
                for (int i = 0; i < 48; i++)
                    for (int j = 0; j < 64; j++)
                        ASSERT_NEAR(tile.data[i * 64 + j], canvas.getpixel(t.x + i, t.y + j), 1.0 / 16777216)
                            << t.row << " " << t.col;
            }
        }
    }
    // Neighbours show the same place at the true offset.
    int dx, dy;
    truth.offset(0, 0, 0, 1, dx, dy);
    image2d a = db.get(0, 0, 5, 3), b = db.get(0, 1, 5, 3);
    for (int r = std::max(0, dx); r < std::min(48, 48 + dx); r++)
        for (int c = dy; c < 64; c++)
            ASSERT_EQ(a.getpixel(r, c), b.getpixel(r - dx, c - dy));
}

TEST(MosaicFixture, PicturesAreStoredUnderTheirKeys)
{
    tempdir dir;
    std::vector<mosaic_picture> list;
    for (int k = 0; k < 2; k++) {
        Magick::Image pic(Magick::Geometry(20, 10), Magick::Color("black"));
        pic.type(Magick::GrayscaleType);
        pic.pixelColor(3, 2, Magick::ColorGray(k ? 1.0 : 0.5));
        const std::string file = dir.file("p" + std::to_string(k) + ".png");
        pic.write(file);
        list.push_back({0, k, 0, 2, file});
    }
    tempdir dbdir;
    EXPECT_EQ(make_mosaic_from_pictures(dbdir.path(), list), 0);
    {
        opened db(dbdir.path());
        image2d img = db.get(0, 1, 0, 2);
        ASSERT_EQ(img.height, 10);
        ASSERT_EQ(img.width, 20);
        EXPECT_NEAR(img.getpixel(2, 3), 1.0, 1e-6);
        EXPECT_EQ(img.getpixel(0, 0), 0.0);
        EXPECT_NEAR(db.get(0, 0, 0, 2).getpixel(2, 3), 0.5, 0.01);
    }

    stdout_capture cap;
    list.push_back({1, 0, 0, 0, dir.file("missing.png")});
    EXPECT_EQ(make_mosaic_from_pictures(dbdir.path(), list), -1);
    EXPECT_NE(cap.text().find("ERROR cannot read picture " + dir.file("missing.png")), std::string::npos);
}

}  // namespace
