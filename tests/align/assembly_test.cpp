/*
 * Runs the mosaic assembly of alignimage on small tile sets and checks the results in memory, in
 * the tables and as PNG files. The path under test goes from edges to coloured segments, to
 * placements chained from a start tile, to non-negative canvas positions, to composed slices, and
 * then to merged sets on a higher level that load() reads back. Expected pixels and offsets come
 * from the synthetic mosaic's own truth or from constant images. An alnenv makes a temporary
 * directory the working directory, so it has to exist before relative picture names are written,
 * blocked or looked up. Throughout, x counts rows downwards and y counts columns to the right.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <Magick++.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "align_fixture.h"
#include "alignimage.h"
#include "image2d.h"
#include "mosaic_fixture.h"
#include "record_digest.h"
#include "tile.h"

namespace {

using transrange = alignimage::transrange;
using setconn2 = alignimage::setconn2;

// The range has equal lower and upper bounds, so the placement is a single point: edge(1, 2, 3,
// 498) puts tile 2 exactly 3 rows down and 498 columns right of tile 1.
setconn2 edge(int from, int to, double dx, double dy)
{
    return setconn2{from, to, transrange{dx, dy, dx, dy}};
}

// Tiles owned by the test, handed to the assembly as raw pointers.
struct tiles {
    // Both vectors grow together in add(), so a tile's position in ptrs is the number that edges
    // use for it. The pointers stay valid while owned grows, because the vector moves the
    // unique_ptrs and not the tiles.
    std::vector<std::unique_ptr<tile>> owned;
    std::vector<tile*> ptrs;
    tile* add()
    {
        owned.emplace_back(new tile);
        ptrs.push_back(owned.back().get());
        return ptrs.back();
    }
};

// A relative name is resolved against the working directory, which is the temporary one while an
// alnenv lives.
bool exists(const std::string& name)
{
    return std::filesystem::exists(name);
}

// Splits at newlines. A final newline adds no empty last line, while an empty line in the middle
// is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The search resumes one character after the last hit, so overlapping occurrences count too: "aa"
// is found twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// A segment grows from a tile without incoming edges. Colours are numbered from 1 and 0 means no
// start reaches the tile, so the returned count is the number of starts plus one. In the fork,
// tiles 0 and 1 are both starts, giving colours 1 and 2 and a count of 3; tile 2 goes to the first
// of them.
TEST(Segments, ChainsForksCyclesAndRepeatedEdges)
{
    alignimage a;
    tiles t;
    for (int i = 0; i < 3; i++) t.add();
    struct {
        const char* name;
        std::vector<setconn2> edges;
        int count;
        std::vector<int> colour;
    } cases[] = {
        {"chain", {edge(0, 1, 0, 500), edge(1, 2, 3, 498)}, 2, {1, 1, 1}},
        {"fork into one", {edge(0, 2, 0, 500), edge(1, 2, 0, 20)}, 3, {1, 2, 1}},
        {"lone tile", {edge(0, 1, 0, 500)}, 3, {1, 1, 2}},
        {"cycle and a start", {edge(0, 1, 0, 1), edge(1, 0, 0, -1)}, 2, {0, 0, 1}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> colour(3, 0), indegree(3, 0);
        alignimage::linkmap links;
        for (const auto& e : c.edges) {
            links[{e.from, e.to}] = e.range;
            // colorsegments takes the incoming counts as an argument, so they have to agree with
            // links. A tile left at 0 here is a start.
            indegree[e.to]++;
        }
        stdout_capture quiet;
        EXPECT_EQ(a.colorsegments(colour, indegree, links), c.count);
        EXPECT_EQ(colour, c.colour);
    }

    // Placement chains the ranges from the start tile.
    std::vector<int> one(3, 1);
    // Offsets add up along the chain: tile 2 lands at x = 0 + 3 = 3 and y = 500 + 498 = 998.
    alignimage::linkmap links{{{0, 1}, {0, 500, 0, 500}}, {{1, 2}, {3, 498, 3, 498}}};
    alignimage::placedlist placed;
    a.caltransforms(0, t.ptrs, links, placed, one);
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[1].first, t.ptrs[1]);
    EXPECT_EQ(placed[2].second.xmin, 3);
    EXPECT_EQ(placed[2].second.ymin, 998);
    EXPECT_EQ(placed[2].second.ymax, 998);

    // Edges 0->2 and 1->2: tile 2 belongs to the segment of 0 only.
    std::vector<int> colour{1, 2, 1};
    alignimage::linkmap fork{{{0, 2}, {0, 500, 0, 500}}, {{1, 2}, {0, 20, 0, 20}}};
    // The same list is passed again while it still holds three entries from the chain. A size of 1
    // afterwards shows that the call replaces the contents instead of appending. Tile 2 is left
    // out because its colour is 1, although an edge leads to it from tile 1.
    a.caltransforms(1, t.ptrs, fork, placed, colour);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].first, t.ptrs[1]);
    a.caltransforms(0, t.ptrs, fork, placed, colour);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[1].first, t.ptrs[2]);
}

TEST(Assembly, NothingToBuildCreatesNothing)
{
    alnenv e;
    alignimage a;
    a.init(&e.aln);
    tiles t;
    t.add()->init(0, 0, &e.raw);
    t.add()->init(0, 1, &e.raw);
    // Both tiles have an incoming edge, so there is no start and the count stays at 1, the same as
    // for the empty tile list passed to mergesets.
    std::vector<setconn2> cycle{edge(0, 1, 0, 50), edge(1, 0, 0, -50)};
    std::vector<tile*> none;
    std::vector<setconn2> noedges;
    stdout_capture cap;
    a.createsets(t.ptrs, cycle);
    a.mergesets(none, noedges, 1);
    EXPECT_EQ(cap.text(),
              "copying edges\nfound 1 segments\nno segment without incoming edges, no set created\n"
              "copying edges\nfound 1 segments\nno segment without incoming edges, no set created\n");
    EXPECT_TRUE(a.levels.empty());
    std::vector<int> aids;
    e.aln.get_align_sets(0, aids);
    EXPECT_TRUE(aids.empty());
}

TEST(AssemblyDeathTest, BadInputIsRefusedBeforeAnythingIsWritten)
{
    alnenv e;
    alignimage a;
    a.init(&e.aln);
    tiles t;
    // A member code is row * 32 + column, so column 31 is the last that fits. Column 32 would give
    // 0 * 32 + 32 = 32, the same as 1 * 32 + 0 for tile (1, 0). The expected message therefore
    // names column 32 and not 31.
    t.add()->init(0, 31, &e.raw);
    t.add()->init(0, 32, &e.raw);  // its member code would be that of tile (1, 0)
    std::vector<setconn2> edges{edge(0, 1, 0, 50)};
    EXPECT_FATAL_STDOUT(a.createsets(t.ptrs, edges),
                     "ERROR raw tile row 0 column 32 cannot be stored in a set");
    // With two tiles the valid edge ends are 0 and 1, so 2 is the first number past the end.
    std::vector<setconn2> outside{edge(0, 2, 0, 50)};
    EXPECT_FATAL_STDOUT(a.mergesets(t.ptrs, outside, 1), "ERROR edge 0 -> 2 names no tile of 2");
    std::vector<int> aids;
    e.aln.get_align_sets(0, aids);
    EXPECT_TRUE(aids.empty());
}

TEST(Assembly, FixTransformsShiftsToNonNegativePlacements)
{
    alnenv e;
    mosaic_options opt;
    opt.gridrows = 1;
    opt.gridcols = 3;
    opt.tilerows = opt.tilecols = 64;
    opt.overlapcols = 16;
    opt.slices = {0};
    opt.channels = {0};
    make_synthetic_mosaic(e.raw, opt);
    tiles t;
    for (int c = 0; c < 3; c++) t.add()->init(0, c, &e.raw);
    // The smallest x is -12 and the smallest y is -3, found on different tiles, so the shift is
    // worked out per axis: 12 is added to every x and 3 to every y. Tile 2 goes from (5, -3) to
    // (17, 0).
    alignimage::placedlist placed{{t.ptrs[0], {0, 0, 0, 0}},
                                  {t.ptrs[1], {-12, 490, -12, 490}},
                                  {t.ptrs[2], {5, -3, 5, -3}}};
    // Each pair is the index of the tile that reaches furthest and the extent it reaches. The
    // starting index 9 names no tile here, so a value left unset would show.
    std::pair<int, double> hext(9, 0), wext(9, 0);
    alignimage a;
    {
        stdout_capture quiet;
        a.fixtransforms(placed, hext, wext);
    }
    const double want[3][2] = {{12, 3}, {0, 493}, {17, 0}};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(placed[k].second.xmin, want[k][0]);
        EXPECT_EQ(placed[k].second.xmax, want[k][0]);
        EXPECT_EQ(placed[k].second.ymin, want[k][1]);
        EXPECT_EQ(placed[k].second.ymax, want[k][1]);
    }
    EXPECT_EQ(hext, std::make_pair(2, 81.0));   // 17 + 64 rows, tile 2
    EXPECT_EQ(wext, std::make_pair(1, 557.0));  // 493 + 64 columns, tile 1
}

// A 2 x 2 mosaic of 64 x 64 tiles cut from one canvas, two slices and two channels.
class MosaicAssembly : public ::testing::Test {
protected:
    // Declared before the tiles so that it is destroyed after them: the tiles were initialised
    // with a pointer to its raw table.
    alnenv e;
    mosaic_options opt;
    mosaic_truth truth;
    tiles t;

    void SetUp() override
    {
        opt.gridrows = 2;
        opt.gridcols = 2;
        opt.tilerows = opt.tilecols = 64;
        opt.overlapcols = 18;
        opt.overlaprows = 14;
        opt.jitter = 3;
        opt.seed = 5;
        opt.slices = {0, 1};
        opt.channels = {0, 1};
        truth = make_synthetic_mosaic(e.raw, opt);
        // Filled row by row, so index k is mosaic row k / 2 and column k % 2. truthedge, extent
        // and expect_composed all depend on this order.
        for (int r = 0; r < 2; r++)
            for (int c = 0; c < 2; c++) t.add()->init(r, c, &e.raw);
    }

    // Uses the offset the mosaic was really cut with, jitter included, so tiles placed by these
    // edges show identical canvas content where they overlap.
    setconn2 truthedge(int from, int to)
    {
        int dx, dy;
        truth.offset(from / 2, from % 2, to / 2, to % 2, dx, dy);
        return edge(from, to, dx, dy);
    }

    // The canvas rectangle the tiles of indexes cover: top-left and size.
    void extent(std::vector<int> indexes, int& x0, int& y0, int& rows, int& cols)
    {
        int x1 = -1000000, y1 = -1000000;
        // The starting values lie far outside the canvas, so the first tile replaces them; indexes
        // must not be empty. Tiles with x at 0 and 50 would give x0 = 0 and x1 = 50 + 64 = 114, so
        // 114 rows.
        x0 = y0 = 1000000;
        for (int k : indexes) {
            const mosaic_tile& m = truth.at(k / 2, k % 2);
            x0 = std::min(x0, m.x);
            y0 = std::min(y0, m.y);
            x1 = std::max(x1, m.x + 64);
            y1 = std::max(y1, m.y + 64);
        }
        rows = x1 - x0;
        cols = y1 - y0;
    }

    // Every stored slice and channel of the set equals the canvas where the tiles
    // have content (all tiles show the same canvas, and the weights sum to 1).
    void expect_composed(int aid, std::vector<int> indexes)
    {
        int x0, y0, rows, cols;
        extent(indexes, x0, y0, rows, cols);
        std::vector<int> slices, channels;
        {
            stdout_capture quiet;
            e.aln.getslices(aid, slices);
            e.aln.getchannels(aid, channels);
        }
        EXPECT_EQ(slices, opt.slices);
        EXPECT_EQ(channels, opt.channels);
        image2d mask;
        {
            stdout_capture quiet;
            e.aln.get_aligned_mask(aid, &mask);
        }
        // The sizes are asserted before the pixel loops, which index mask and set by the expected
        // rows and cols.
        ASSERT_EQ(mask.height, rows);
        ASSERT_EQ(mask.width, cols);
        for (int slice : opt.slices)
            for (int channel : opt.channels) {
                // The canvas is generated again from the seed, so the reference does not pass
                // through the tables being tested.
                image2d canvas =
                    mosaic_canvas(truth.canvasrows, truth.canvascols, opt.seed, slice, channel);
                image2d set;
                {
                    stdout_capture quiet;
                    ASSERT_EQ(e.aln.get_aligned_image(aid, slice, channel, &set), 0);
                }
                ASSERT_EQ(set.height, rows);
                ASSERT_EQ(set.width, cols);
                // Wrong pixels are counted and reported once per picture, which keeps a bad
                // composition from printing thousands of failures.
                int covered = 0, wrong = 0;
                for (int i = 0; i < rows; i++)
                    for (int j = 0; j < cols; j++) {
                        bool inside = false;
                        for (int k : indexes) {
                            const mosaic_tile& m = truth.at(k / 2, k % 2);
                            if (x0 + i >= m.x && x0 + i < m.x + 64 && y0 + j >= m.y &&
                                y0 + j < m.y + 64)
                                inside = true;
                        }
                        // A stored 1 comes back as 16777215 / 2^24, slightly below 1, so the mask
                        // is compared with a threshold and not with 1.
                        EXPECT_EQ(mask.getpixel(i, j) > 0.5, inside) << i << " " << j;
                        // Jitter can leave parts of the bounding rectangle that no tile covers,
                        // and the canvas says nothing about those pixels.
                        if (!inside) continue;
                        covered++;
                        // Stored pixels are rounded to steps of 2^-24, about 6e-8. The tolerance
                        // of 1e-6 leaves room for that rounding in the tiles and in the set, plus
                        // the blending arithmetic.
                        if (std::fabs(set.getpixel(i, j) - canvas.getpixel(x0 + i, y0 + j)) > 1e-6)
                            wrong++;
                    }
                // More than 64 * 64 covered pixels means that more than one tile's area was
                // compared, so the check on wrong cannot pass on an empty loop.
                EXPECT_GT(covered, 64 * 64);
                EXPECT_EQ(wrong, 0) << "slice " << slice << " channel " << channel;
                char name[64];
                // The picture name puts the channel before the slice, while get_aligned_image
                // takes the slice first.
                std::snprintf(name, sizeof name, "%i_%i_%i.png", aid, channel, slice);
                EXPECT_TRUE(exists(name)) << name;
            }
    }
};

TEST_F(MosaicAssembly, OneSetOfFourTiles)
{
    alignimage a;
    a.init(&e.aln);
    // The edges form a tree in which tile 0 alone has no incoming edge, so all four tiles fall
    // into one segment and the printed count is 1 + 1 = 2.
    std::vector<setconn2> edges{truthedge(0, 1), truthedge(0, 2), truthedge(2, 3)};
    stdout_capture cap;
    a.createsets(t.ptrs, edges);
    std::string out = cap.text();
    EXPECT_NE(out.find("copying edges\nfound 2 segments\nprocessing color 1\n"), std::string::npos);
    EXPECT_NE(out.find("number of channels: 2 number of slices: 2\n"), std::string::npos);
    EXPECT_EQ(count(out, "contribution check passed\n"), 1u);
    EXPECT_NE(out.find("creating links\n"), std::string::npos);
    EXPECT_NE(out.find("digraph G{\n"), std::string::npos);

    // The record: members in placing order, offsets relative to the start tile.
    int iteration;
    std::vector<int> members, xs, ys;
    {
        stdout_capture quiet;
        e.aln.get_alignedset_data(0, iteration, members, xs, ys);
    }
    EXPECT_EQ(iteration, 0);
    // The codes are row * 32 + column, so tiles (1, 0) and (1, 1) are 32 and 33.
    EXPECT_EQ(members, (std::vector<int>{0, 1, 32, 33}));
    for (int k = 0; k < 4; k++) {
        int dx, dy;
        // The recorded offsets are measured from tile (0, 0), not from the corner of the set
        // image, so jitter may make some of them negative.
        truth.offset(0, 0, k / 2, k % 2, dx, dy);
        EXPECT_EQ(xs[k], dx);
        EXPECT_EQ(ys[k], dy);
    }
    // In memory: newest first.
    ASSERT_EQ(a.levels.size(), 1u);
    const alignimage::alignedset* set = a.levels[0]->sets.at(0);
    ASSERT_EQ(set->members.size(), 4u);
    EXPECT_EQ(set->members[0].a, 1);
    EXPECT_EQ(set->members[0].b, 1);
    EXPECT_EQ(set->members[3].b, 0);
    int x0, y0, rows, cols;
    extent({0, 1, 2, 3}, x0, y0, rows, cols);
    EXPECT_EQ(set->height, rows);
    EXPECT_EQ(set->width, cols);

    expect_composed(0, {0, 1, 2, 3});
    for (const char* name : {"immap.png", "imoverlap.png", "contribute0_0.png", "contribute0_3.png"})
        EXPECT_TRUE(exists(name)) << name;
    // A level of one set stores the empty link list.
    std::vector<dbalnimage::image_conn> links{{1, 1, 1, 1, 1, 1}};
    EXPECT_EQ(e.aln.get_imconnection(0, links), 0);
    EXPECT_TRUE(links.empty());
}

TEST_F(MosaicAssembly, RowSetsLinkedThenMergedIntoTheNextLevel)
{
    alignimage a;
    a.init(&e.aln);
    // No edge joins the two mosaic rows, so tiles 0 and 2 are both starts and each row becomes a
    // set of its own, with aids 0 and 1.
    std::vector<setconn2> rowedges{truthedge(0, 1), truthedge(2, 3)};
    {
        stdout_capture quiet;
        a.createsets(t.ptrs, rowedges);
    }
    ASSERT_EQ(a.levels.size(), 1u);
    ASSERT_EQ(a.levels[0]->sets.size(), 2u);
    expect_composed(0, {0, 1});
    expect_composed(1, {2, 3});

    // Set 1 holds the row below set 0: one link each way.
    const alignimage::alignedset* s0 = a.levels[0]->sets.at(0);
    const alignimage::alignedset* s1 = a.levels[0]->sets.at(1);
    std::vector<dbalnimage::image_conn> links;
    EXPECT_EQ(e.aln.get_imconnection(0, links), 0);
    ASSERT_EQ(links.size(), 2u);
    // Links are stored as integers, so the expected bounds are rounded the same way. For a height
    // of 64, 0.1 * 64 = 6.4 gives 6 and 0.9 * 64 = 57.6 gives 58.
    auto r = [](double v) { return static_cast<int>(std::round(v)); };
    EXPECT_EQ(links[0].aid, 0);
    EXPECT_EQ(links[0].other, 1);
    EXPECT_EQ(links[0].xmin, r(0.1 * s0->height));
    EXPECT_EQ(links[0].xmax, r(0.9 * s0->height));
    EXPECT_EQ(links[0].ymin, r(-0.6 * s1->width));
    EXPECT_EQ(links[0].ymax, r(0.6 * s0->width));
    EXPECT_EQ(links[1].aid, 1);
    EXPECT_EQ(links[1].other, 0);
    // The way back mirrors the x range of the first link: both bounds change sign and swap places,
    // and they still scale with the height of set 0.
    EXPECT_EQ(links[1].xmin, r(-0.9 * s0->height));
    EXPECT_EQ(links[1].xmax, r(-0.1 * s0->height));

    // Level 1: the two row sets seen as tiles, set 1 placed by its image origin.
    int ax, ay, bx, by, rows, cols;
    // The corner of a set image is the smallest x and y over its tiles, which with jitter need not
    // belong to the row's first tile. The merge edge therefore uses the distance between the two
    // corners. rows and cols are just placeholders for the call here.
    extent({0, 1}, ax, ay, rows, cols);
    extent({2, 3}, bx, by, rows, cols);
    tiles sets;
    sets.add()->init(0, &e.aln);
    sets.add()->init(1, &e.aln);
    std::vector<setconn2> merge{edge(0, 1, bx - ax, by - ay)};
    {
        stdout_capture cap;
        a.mergesets(sets.ptrs, merge, 1);
        EXPECT_NE(cap.text().find("creating links 1\n"), std::string::npos);
    }
    ASSERT_EQ(a.levels.size(), 2u);
    ASSERT_EQ(a.levels[1]->sets.size(), 1u);
    // Aids go on counting across levels: 0 and 1 were taken on level 0, so the merged set is 2.
    const alignimage::alignedset* merged = a.levels[1]->sets.at(2);
    ASSERT_EQ(merged->members.size(), 2u);
    EXPECT_EQ(merged->members[0].a, 1);  // newest first: set 1, then set 0
    // For a member that is itself a set, a holds its aid and b is -1; for a raw tile they are its
    // row and column.
    EXPECT_EQ(merged->members[0].b, -1);
    EXPECT_EQ(merged->members[0].x, bx - ax);
    expect_composed(2, {0, 1, 2, 3});

    // Loading lists the raw tiles of the merged set with their offsets added up.
    alignimage loaded;
    loaded.init(&e.aln);
    {
        stdout_capture quiet;
        loaded.load();
    }
    ASSERT_EQ(loaded.levels.size(), 2u);
    const alignimage::alignedset* l = loaded.levels[1]->sets.at(2);
    ASSERT_EQ(l->members.size(), 4u);
    int x00, y00, x10, y10;
    // The second tile of each row, relative to the first. In the table below it is added to the
    // offset of the set: a set at (50, 2) with a tile at (1, 46) inside it gives (51, 48).
    truth.offset(0, 0, 0, 1, x00, y00);
    truth.offset(1, 0, 1, 1, x10, y10);
    // Each member set is walked newest first and each entry put in front: set 1's
    // tiles (1, 0), (1, 1), then set 0's (0, 0), (0, 1).
    const int want[4][4] = {{1, 0, bx - ax, by - ay},
                            {1, 1, bx - ax + x10, by - ay + y10},
                            {0, 0, 0, 0},
                            {0, 1, x00, y00}};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(l->members[k].a, want[k][0]) << k;
        EXPECT_EQ(l->members[k].b, want[k][1]) << k;
        EXPECT_EQ(l->members[k].x, want[k][2]) << k;
        EXPECT_EQ(l->members[k].y, want[k][3]) << k;
    }
    EXPECT_EQ(l->height, merged->height);
}

// Two 40 x 40 tiles side by side, slices 0 to 3 of channels 0 and 1, ready for
// createsets.
struct pairmosaic {
    alnenv e;
    tiles t;
    std::vector<setconn2> edges;
    pairmosaic()
    {
        mosaic_options opt;
        opt.gridrows = 1;
        opt.gridcols = 2;
        opt.tilerows = opt.tilecols = 40;
        opt.overlapcols = 12;
        opt.jitter = 0;
        opt.slices = {0, 1, 2, 3};
        opt.channels = {0, 1};
        mosaic_truth truth = make_synthetic_mosaic(e.raw, opt);
        t.add()->init(0, 0, &e.raw);
        t.add()->init(0, 1, &e.raw);
        int dx, dy;
        // The truth is local to the constructor, so the one offset the tests need is kept as an
        // edge.
        truth.offset(0, 0, 0, 1, dx, dy);
        edges.push_back(edge(0, 1, dx, dy));
    }
};

// Sets alignimage::threads for one scope.
struct poolsize {
    // The setting is static and shared by every alignimage, so it is in place before createsets
    // runs.
    explicit poolsize(int n) { alignimage::threads = n; }
    // Writes 0 and not the value found on entry, so nested scopes would lose the outer setting.
    ~poolsize() { alignimage::threads = 0; }
};

TEST(Composition, ThePoolSizeChangesNoByteAndNoLine)
{
    std::string firsttext;
    uint64_t firstimages = 0;
    // Four slices in two channels make 8 pictures, so the list covers one thread, counts that do
    // not divide 8 evenly, and more threads than pictures. The run with one thread is the
    // reference for the others.
    for (int threads : {1, 2, 3, 5, 16}) {
        SCOPED_TRACE(threads);
        poolsize pool(threads);
        pairmosaic m;
        // A picture that cannot be written is reported in its place.
        ASSERT_EQ(mkdir("0_1_2.png", 0700), 0);
        alignimage a;
        a.init(&m.e.aln);
        stdout_capture cap;
        a.createsets(m.t.ptrs, m.edges);
        std::string text;
        // Lines of the blending threads carry handles and arrive in varying order, so they are
        // dropped before the texts are compared.
        for (const std::string& line : lines(cap.text()))
            if (line.rfind("thread: ", 0) != 0 && line.rfind("\t", 0) != 0) text += line + "\n";
        const size_t set = text.find("SET: 0 2 1\n");
        ASSERT_NE(set, std::string::npos);
        const size_t error = text.find("ERROR writing 0_1_2.png");
        EXPECT_GT(error, set);
        // "SET: 0 2 1\n" is 11 characters long, so set + 11 is where the next line begins. Its
        // newline must sit directly before the error text, which leaves exactly one line between
        // the two. A missing error line also fails here.
        EXPECT_EQ(text.find("\n", set + 11), error - 1) << "the error follows its slice";
        const uint64_t images = records_digest(m.e.aln.imagedb);
        if (firsttext.empty()) {
            firsttext = text;
            firstimages = images;
            continue;
        }
        EXPECT_EQ(text, firsttext);
        EXPECT_EQ(images, firstimages);
    }
}

TEST(CompositionDeathTest, ARecordThatDoesNotDecodeEndsTheRunInItsPlace)
{
    poolsize pool(4);
    pairmosaic m;
    // Slice 2 of channel 0 of the second tile.
    spoil_record_body(m.e.raw.db, le32_key({2, 0, 0, 1}));
    alignimage a;
    a.init(&m.e.aln);
    // Slices 0 and 1 are stored and pictured, then the damage ends the run with
    // status 1: nothing of slice 2 or later was stored or printed.
    EXPECT_FATAL_STDOUT(a.createsets(m.t.ptrs, m.edges),
                        "SET: 0 1 0\nimage size: [^\n]*\nERROR [^\n]*\n$");
}

// Stores constant images of one slice and channel for the given tiles.
void constant_tiles(dbimage& raw, std::initializer_list<std::pair<int, int>> places, double v)
{
    stdout_capture quiet;
    image2d img;
    img.create(32, 32);
    img.setall(v);
    for (const auto& p : places) raw.addimage(p.first, p.second, 0, 0, img);
}

TEST(Assembly, TouchingTilesAreNotBlendedAndConstantSlicesAreBlack)
{
    alnenv e;
    constant_tiles(e.raw, {{0, 0}, {0, 1}}, 0.5);
    alignimage a;
    a.init(&e.aln);
    tiles t;
    t.add()->init(0, 0, &e.raw);
    t.add()->init(0, 1, &e.raw);
    // The offset equals the tile width of 32, so the tiles share an edge but no pixel. The set is
    // 32 + 32 = 64 columns wide and there is nothing to blend.
    std::vector<setconn2> edges{edge(0, 1, 0, 32)};
    // A picture that cannot be written is reported and the assembly goes on.
    ASSERT_EQ(mkdir("imoverlap.png", 0700), 0);
    stdout_capture cap;
    a.createsets(t.ptrs, edges);
    std::string out = cap.text();
    EXPECT_EQ(out.find("allocating memory to start"), std::string::npos);
    EXPECT_EQ(out.find("thread: "), std::string::npos);
    EXPECT_NE(out.find("ERROR writing imoverlap.png"), std::string::npos);

    image2d set;
    {
        stdout_capture quiet;
        ASSERT_EQ(e.aln.get_aligned_image(0, 0, 0, &set), 0);
    }
    ASSERT_EQ(set.width, 64);
    EXPECT_NEAR(set.min(), 0.5, 1e-6);
    EXPECT_NEAR(set.max(), 0.5, 1e-6);
    Magick::Image picture("0_0_0.png");
    EXPECT_EQ(picture.columns(), 64u);
    EXPECT_EQ(picture.rows(), 32u);
    // pixelColor takes the column first, so this is row 10, column 40, inside the second tile. The
    // picture is black although the stored pixels are 0.5: a constant slice has no range to
    // stretch.
    Magick::ColorGray grey = picture.pixelColor(40, 10);
    EXPECT_DOUBLE_EQ(grey.shade(), 0.0);
}

TEST(Assembly, SetOfOneTileUsesItsMap)
{
    alnenv e;
    constant_tiles(e.raw, {{2, 3}}, 0.25);
    alignimage a;
    a.init(&e.aln);
    tiles t;
    t.add()->init(2, 3, &e.raw);
    // Without edges the single tile has nothing incoming and is its own start, so it still becomes
    // a set.
    std::vector<setconn2> none;
    {
        stdout_capture quiet;
        a.createsets(t.ptrs, none);
    }
    int iteration;
    std::vector<int> members, xs, ys;
    {
        stdout_capture quiet;
        e.aln.get_alignedset_data(0, iteration, members, xs, ys);
    }
    EXPECT_EQ(members, std::vector<int>{2 * 32 + 3});
    image2d mask;
    {
        stdout_capture quiet;
        e.aln.get_aligned_mask(0, &mask);
    }
    // Every mask pixel is 1 before storage and comes back as 16777215 / 2^24. Over 1024 pixels the
    // sum falls about 6.1e-5 short of 1024, far more than the tolerance, so the expected value has
    // to include this factor.
    EXPECT_NEAR(mask.sum(), 32 * 32 * (16777215.0 / 16777216), 1e-9);
}

}  // namespace
