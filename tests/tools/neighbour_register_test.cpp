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
#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "mosaic_fixture.h"
#include "full_disk.h"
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
// skipped without loading its images.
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
    // The pair lacking images is reported before anything of it is loaded.
    EXPECT_EQ(out.find("loading tile 1 1\n"), std::string::npos);
    EXPECT_NE(out.find("aligning 0 1\n"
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

// A mosaic of two rows of one 64 x 64 tile each, slice 0 of channel 0 only.
void two_single_tile_rows(const std::string& dir)
{
    mosaic_options opt;
    opt.gridrows = 2;
    opt.gridcols = 1;
    opt.tilerows = opt.tilecols = 64;
    opt.slices = {0};
    opt.channels = {0};
    stdout_capture quiet;
    make_synthetic_mosaic(dir, opt);
}

// Rows of one tile register nothing: the XML holds the bare grid. An XML path in a
// missing directory, or naming a directory, is refused before any work.
TEST(MosaicNeighbourRegister, SingleTileRowsGiveTheBareGridAndUnwritablePathsAreRefused)
{
    tempdir dir;
    two_single_tile_rows(dir.path());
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

// An offsets XML that cannot be saved (a file size limit stands in for a full disk):
// the run ends with status 1 after an ERROR line, the XML goes to standard output, the
// XML of an earlier run stays byte for byte and no partial file is left.
TEST(MosaicNeighbourRegister, AFailedSaveKeepsTheEarlierXml)
{
    tempdir dir;
    two_single_tile_rows(dir.path());
    // A first run makes whatever its own files take on a first open.
    std::string out, err;
    ASSERT_EQ(run_in(dir.path(), program("mosaic-neighbour-register") + " -d . -x offsets.xml", &out, &err), 0)
        << out << err;
    earlier_files earlier(dir.path(), {"offsets.xml"});
    held_database hold(dir.path());
    EXPECT_EQ(run_with_file_limit(dir.path(), program("mosaic-neighbour-register") + " -d . -x offsets.xml", 0, &out),
              1)
        << out;
    const std::string tail = "<image>\n<rows>1 1 </rows>\n</image>\nERROR writing offsets.xml: File too large\n";
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
    EXPECT_EQ(partial_files(dir.path()), std::vector<std::string>{});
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

namespace {

// 64 x 64 tiles of one canvas per (slice, channel), channels 0 to 2 of the slices
// each tile lists, laid 50 columns apart along a row.
struct slicedtile {
    int row, col;
    std::vector<int> slices;
};

void write_sliced_tiles(const std::string& dir, const std::vector<slicedtile>& tiles)
{
    stdout_capture quiet;
    bdbenv env;
    dbimage table;
    open_database(env, dir, {&table});
    for (const slicedtile& t : tiles)
        for (int slice : t.slices)
            for (int channel = 0; channel <= 2; channel++) {
                image2d canvas = mosaic_canvas(200, 300, 7, slice, channel);
                image2d img;
                img.create(64, 64);
                for (int i = 0; i < 64; i++)
                    for (int j = 0; j < 64; j++)
                        img.data[size_t(i) * 64 + j] = canvas.data[size_t(t.row * 60 + i) * 300 + t.col * 50 + j];
                table.addimage(t.row, t.col, slice, channel, img);
            }
    close_database(env, {&table});
}

// The members of every set of level 0, in the order the sets were written.
std::vector<std::vector<int>> level0_members(const std::string& dir)
{
    stdout_capture quiet;
    bdbenv env;
    dbalnimage sets;
    open_database(env, dir, {&sets});
    std::vector<int> aids;
    sets.get_align_sets(0, aids);
    std::vector<std::vector<int>> out;
    for (int aid : aids) {
        int iteration = 0;
        std::vector<int> members, xs, ys;
        sets.get_alignedset_data(aid, iteration, members, xs, ys);
        out.push_back(members);
    }
    close_database(env, {&sets});
    return out;
}

}  // namespace

// Row 0 of a 2 x 3 grid lacks tile 0 1, row 1 holds tiles 1 0 and 1 1, the second
// without slice 0. The offsets XML names the real tiles (row 0 is three places wide,
// so grid-graph-join reads tile 0 2 as tile 0 2); the pair across the hole and the
// pair with the tile lacking slice 0 are reported and not registered. grid-graph-join
// then reports the hole and the tile without slice 0, makes no set of either, builds
// the others and ends with status 1.
TEST(MosaicNeighbourRegister, HolesAndTilesWithoutSliceZeroAreReportedThroughGraphJoin)
{
    tempdir dir;
    const std::vector<int> all = {0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const std::vector<int> nozero(all.begin() + 1, all.end());
    write_sliced_tiles(dir.path(), {{0, 0, all}, {0, 2, all}, {1, 0, all}, {1, 1, nozero}});

    std::string out, err;
    EXPECT_EQ(run_in(dir.path(), program("mosaic-neighbour-register") + " -d . -x offsets.xml", &out, &err), 1)
        << out << err;
    EXPECT_EQ(out, kOpening +
                       "generating stacks\n0 1 \n0 2 \n0 1 in tile::align ts 0\n\n"
                       "ERROR tile 1 1 has no slice 0 channel 0\n"
                       "ERROR tiles 0 0 and 0 2 not registered: tile 0 1 between them is not in the database\n"
                       "aligning 0 1\n"
                       "ERROR skipping tiles 1 0 and 1 1\n"
                       "ERROR 2 tile pairs not registered\n");
    std::ifstream f(dir.file("offsets.xml"));
    std::string xml((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(xml, "<image>\n<rows>3 2 </rows>\n</image>\n");

    EXPECT_EQ(run_in(dir.path(), program("grid-graph-join") + " -d . -x offsets.xml", &out, &err), 1) << out << err;
    const std::string joined = kOpening +
                               "ERROR tile 0 1 has no slice 0 channel 0\n"
                               "ERROR tile 0 1 is not in the database: no set is made of it\n"
                               "digraph align{\nrankdir=LR\n"
                               "N0 [shape=\"box\" label=\"0 0\"];\n"
                               "N1 [shape=\"box\" label=\"0 2\"];\n"
                               "N2 [shape=\"box\" label=\"1 0\"];\n"
                               "N3 [shape=\"box\" label=\"1 1\"];\n"
                               "}\n";
    EXPECT_EQ(out.substr(0, joined.size()), joined) << out;
    EXPECT_NE(out.find("ERROR tile 1 1 has no slice 0 channel 0\n"), std::string::npos) << out;
    // Sets of tiles 0 0, 0 2 and 1 0 (a member is row * 32 + column); none of 0 1 or 1 1.
    EXPECT_EQ(level0_members(dir.path()), (std::vector<std::vector<int>>{{0}, {2}, {32}}));
}
