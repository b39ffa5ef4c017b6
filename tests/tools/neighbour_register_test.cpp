// End-to-end runs of mosaic-neighbour-register on synthetic mosaics with known
// offsets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "mosaic_fixture.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Adds the given slice, channels 0 to 2, to the tiles of one grid row, cut from the
// fixture's canvases at the tiles' true places.
void add_slice_to_row(const std::string& dir, const mosaic_options& opt, const mosaic_truth& truth, int row,
                      int slice)
{
    stdout_capture quiet;
    bdbenv env;
    dbimage table;
    open_database(env, dir, {&table});
    for (int channel = 0; channel <= 2; channel++) {
        image2d canvas = mosaic_canvas(truth.canvasrows, truth.canvascols, opt.seed, slice, channel);
        for (const mosaic_tile& t : truth.tiles) {
            if (t.row != row) continue;
            image2d img = mosaic_tile_image(canvas, truth, t);
            table.addimage(t.row, t.col, slice, channel, img);
        }
    }
    close_database(env, {&table});
}

// Row 0 of a 2 x 2 mosaic of 256-pixel tiles holds every registered image; row 1
// lacks slice 14. The pair of row 0 is registered, the pair of row 1 reported and
// skipped.
TEST(MosaicNeighbourRegister, RegistersRowNeighboursAndSkipsPairsLackingAnImage)
{
    tempdir dir;
    mosaic_options opt;
    opt.gridrows = 2;
    opt.gridcols = 2;
    opt.tilerows = opt.tilecols = 256;
    opt.slices = {0, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    opt.channels = {0, 1, 2};
    mosaic_truth truth;
    {
        stdout_capture quiet;
        truth = make_synthetic_mosaic(dir.path(), opt);
    }
    add_slice_to_row(dir.path(), opt, truth, 0, 14);

    std::string out, err;
    EXPECT_EQ(run_in(dir.path(), program("mosaic-neighbour-register") + " -d . -x offsets.xml", &out, &err), 1)
        << out << err;

    EXPECT_NE(out.find("aligning 0 1\nloading tile 0 0\nloading tile 0 1\nfinished loading\nequalizing...\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("loading tile 1 1\n"), std::string::npos);
    EXPECT_NE(out.find("finished loading\n"
                       "ERROR tile 1 0 has no slice 14 channel 0\n"
                       "ERROR tile 1 0 has no slice 14 channel 1\n"
                       "ERROR tile 1 0 has no slice 14 channel 2\n"
                       "ERROR tile 1 1 has no slice 14 channel 0\n"
                       "ERROR tile 1 1 has no slice 14 channel 1\n"
                       "ERROR tile 1 1 has no slice 14 channel 2\n"
                       "ERROR skipping tiles 1 0 and 1 1\n"),
              std::string::npos)
        << out;
    size_t finished = out.find("ALIGNMENT FINISHED IN: ");
    ASSERT_NE(finished, std::string::npos);
    EXPECT_EQ(out.find("ALIGNMENT FINISHED IN: ", finished + 1), std::string::npos);
    const std::string tail = "ERROR 1 tile pairs not registered\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    // The offsets XML: the grid, then one alignment for the registered pair with its
    // translations, the largest cluster first.
    std::ifstream f(dir.file("offsets.xml"));
    std::string xml((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines = lines_of(xml);
    ASSERT_GE(lines.size(), 8u) << xml;
    EXPECT_EQ(xml.back(), '\n');
    EXPECT_EQ(lines[0], "<image>");
    EXPECT_EQ(lines[1], "<rows>2 2 </rows>");
    EXPECT_EQ(lines[2], "<alignment>");
    EXPECT_EQ(lines[3], "<tilea>0 0</tilea>");
    EXPECT_EQ(lines[4], "<tileb>0 1</tileb>");
    EXPECT_EQ(lines[lines.size() - 2], "</alignment>");
    EXPECT_EQ(lines.back(), "</image>");
    const std::regex transform(
        "<transform x=\"(-?[0-9]+)\" y=\"(-?[0-9]+)\" varx=\"(-?nan|-?[0-9]\\.[0-9]{6}e[-+][0-9]{2,})\" "
        "vary=\"(-?nan|-?[0-9]\\.[0-9]{6}e[-+][0-9]{2,})\">([0-9]\\.[0-9]{6}e[-+][0-9]{2,})</transform>");
    double previous = 1e300, total = 0;
    for (size_t k = 5; k + 2 < lines.size(); k++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k], m, transform)) << lines[k];
        double score = std::strtod(m[5].str().c_str(), nullptr);
        EXPECT_LE(score, previous);
        previous = score;
        total += score;
    }
    EXPECT_EQ(total, 80 * 30);  // every particle of every slice pair is in one cluster

    int dx, dy;
    truth.offset(0, 0, 0, 1, dx, dy);
    std::smatch best;
    ASSERT_TRUE(std::regex_match(lines[5], best, transform));
    EXPECT_EQ(std::atoi(best[1].str().c_str()), dx) << lines[5];
    EXPECT_EQ(std::atoi(best[2].str().c_str()), dy) << lines[5];
}

// Rows of one tile register nothing: the XML holds the bare grid. An XML path in a
// missing directory, or naming a directory, is refused before any work.
TEST(MosaicNeighbourRegister, SingleTileRowsGiveTheBareGridAndUnwritablePathsAreRefused)
{
    tempdir dir;
    mosaic_options opt;
    opt.gridrows = 2;
    opt.gridcols = 1;
    opt.tilerows = opt.tilecols = 64;
    opt.slices = {0};
    opt.channels = {0};
    {
        stdout_capture quiet;
        make_synthetic_mosaic(dir.path(), opt);
    }
    std::string out, err;
    for (const std::string path : {"nodir/offsets.xml", "."}) {
        EXPECT_EQ(run_in(dir.path(), program("mosaic-neighbour-register") + " -d . -x " + path, &out, &err), 1)
            << out << err;
        EXPECT_EQ(out, "ERROR cannot write the offsets XML to " + path + "\n");
    }
    EXPECT_EQ(run_in(dir.path(), program("mosaic-neighbour-register") + " -d . -x offsets.xml", &out, &err), 0)
        << out << err;
    EXPECT_EQ(out.find("aligning"), std::string::npos);
    std::ifstream f(dir.file("offsets.xml"));
    std::string xml((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(xml, "<image>\n<rows>1 1 </rows>\n</image>\n");
}

// Tiles cut from one canvas per (slice, channel) at given places and sizes: slice 0
// (by which the table lists a row's tiles) and slices 5 to 14, channels 0 to 2.
struct placedtile {
    int row, col, x, y, h, w;
};

void write_tiles(const std::string& dir, const std::vector<placedtile>& tiles)
{
    stdout_capture quiet;
    bdbenv env;
    dbimage table;
    open_database(env, dir, {&table});
    for (int slice : {0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})
        for (int channel = 0; channel <= 2; channel++) {
            image2d canvas = mosaic_canvas(300, 600, 5, slice, channel);
            for (const placedtile& t : tiles) {
                image2d img;
                img.create(t.h, t.w);
                for (int i = 0; i < t.h; i++)
                    for (int j = 0; j < t.w; j++)
                        img.data[size_t(i) * t.w + j] = canvas.data[size_t(t.x + i) * 600 + t.y + j];
                table.addimage(t.row, t.col, slice, channel, img);
            }
        }
    close_database(env, {&table});
}

// The score needs 26214 common pixels. Row 0's 256-row tiles overlap by 103
// columns (26368 pixels at the true shift, just above the minimum): registered at
// the truth. Row 1's tiles of 128 x 200 cannot overlap that much at any shift: no
// translation is found, the pair is reported and left out of the XML, the run goes
// on and ends with status 1.
TEST(MosaicNeighbourRegister, APairThatCannotScoreIsReportedAndNotWritten)
{
    tempdir dir;
    write_tiles(dir.path(), {{0, 0, 0, 0, 256, 256},
                             {0, 1, 0, 153, 256, 256},
                             {1, 0, 100, 0, 128, 200},
                             {1, 1, 100, 150, 128, 200}});
    std::string out, err;
    EXPECT_EQ(run_in(dir.path(), program("mosaic-neighbour-register") + " -d . -x offsets.xml", &out, &err), 1)
        << out << err;
    EXPECT_NE(out.find("ERROR tiles 1 0 and 1 1 not registered: no shift in the search window reached the "
                       "score's minimum overlap\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ERROR tiles 0 0 and 0 1"), std::string::npos) << out;
    const std::string tail = "ERROR 1 tile pairs not registered\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    std::ifstream f(dir.file("offsets.xml"));
    std::string xml((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines = lines_of(xml);
    ASSERT_GE(lines.size(), 7u) << xml;
    EXPECT_EQ(lines[1], "<rows>2 2 </rows>");
    EXPECT_EQ(lines[3], "<tilea>0 0</tilea>");
    EXPECT_EQ(lines[4], "<tileb>0 1</tileb>");
    EXPECT_EQ(lines[5].rfind("<transform x=\"0\" y=\"153\" ", 0), 0u) << lines[5];
    EXPECT_EQ(xml.find("<tilea>1 0</tilea>"), std::string::npos) << xml;
    EXPECT_EQ(lines.back(), "</image>");
}

}  // namespace
