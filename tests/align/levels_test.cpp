/*
 * Checks how alignimage builds its levels of aligned sets and what it derives from them: the
 * printed listing, row alignment jobs, Graphviz text, deletion of an iteration and a preview with
 * boxes. Some tests store sets and links in the dbalnimage of an alnenv and let load read them
 * back after init; others build levels in memory with addset. Much of the outcome is visible as
 * printed text, so a stdout_capture has to exist before the call whose output is compared.
 */
#include <gtest/gtest.h>

#include <Magick++.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "align_fixture.h"
#include "alignimage.h"
#include "image2d.h"

namespace {

using alignedset = alignimage::alignedset;
using imageset = alignimage::imageset;

// Writes a set record under a chosen aid, and a small slice 0 of channel 0.
void putset(dbalnimage& aln, int aid, int iteration, std::vector<int> members,
            std::vector<int> xs, std::vector<int> ys)
{
    // create_alignset_data fills in the pointer and the length; the buffer is released here with
    // delete[] once put has used it.
    char* record = nullptr;
    int length = 0;
    aln.create_alignset_data(iteration, members, xs, ys, record, length);
    char key[4];
    std::memcpy(key, &aid, 4);  // the test machine is little-endian, as the layout
    Dbt k(key, 4);
    Dbt d(record, static_cast<u_int32_t>(length));
    aln.db->put(nullptr, &k, &d, 0);
    delete[] record;
    image2d img;
    // 6 and 9 come back as the height and width of a loaded set in the load test below.
    img.create(6, 9);
    stdout_capture quiet;
    aln.add_aligned_image(aid, 0, 0, &img);
}

TEST(Members, NewestFirstWithoutRepeats)
{
    alignedset s;
    // A repeat is judged by the tile (a, b) alone: {1, 1, 7, 7} is refused although its position
    // differs. New members go to the front, so the order ends as (2, 1), (1, 2), (1, 1).
    EXPECT_TRUE(s.addmember({1, 1, 0, 0}));
    EXPECT_TRUE(s.addmember({1, 2, 2, 480}));
    EXPECT_FALSE(s.addmember({1, 1, 7, 7}));
    EXPECT_TRUE(s.addmember({2, 1, 0, 0}));
    ASSERT_EQ(s.members.size(), 3u);
    EXPECT_EQ(s.members[0].a, 2);
    EXPECT_EQ(s.members[1].b, 2);
    EXPECT_EQ(s.members[2].x, 0);  // the first (1, 1) stays as it was
}

TEST(Levels, LoadListsRawTilesThroughTheLevels)
{
    alnenv e;
    // Members of an iteration 0 set are raw tile ids. The expected listing fits id = 32 * a + b,
    // so 33 is (1, 1), 34 is (1, 2) and 65 is (2, 1).
    putset(e.aln, 0, 0, {33, 34}, {0, 2}, {0, 480});
    putset(e.aln, 4, 0, {32}, {0}, {0});
    putset(e.aln, 5, 0, {64, 65}, {0, 1}, {0, 470});
    // Members of a later set are aids, with the offset at which that set is placed: tile (2, 1)
    // lies at (1, 470) in set 5, and adding (500, -3) gives (501, 467). Set 5 holds its tiles
    // newest first, and adding them to the front one by one turns them round again, hence (2, 0)
    // before (2, 1).
    putset(e.aln, 6, 1, {4, 5, 9}, {0, 500, 7}, {0, -3, 7});
    // The fields are aid, other, then xmin, ymin, xmax, ymax. No set 99 exists, so the second
    // record has no owner to attach to.
    std::vector<dbalnimage::image_conn> links{{0, 4, 10, -5, 400, 120}, {99, 0, 1, 1, 1, 1}};
    e.aln.set_imconnection(0, links);
    alignimage a;
    a.init(&e.aln);
    stdout_capture cap;
    a.load();
    std::string out = cap.text();
    EXPECT_NE(out.find("aid: 0 0 (1, 2 : 2 480) (1, 1 : 0 0)\n"), std::string::npos) << out;
    // Set 6: set 4's tile (1, 0) at (0, 0); set 5's tiles at (500, -3) and (501, 467);
    // the missing member set 9 adds nothing.
    EXPECT_NE(out.find("aid: 6 1 (2, 0 : 500 -3) (2, 1 : 501 467) (1, 0 : 0 0)\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(a.levels.size(), 2u);
    const alignedset* s6 = a.levels[1]->sets.at(6);
    ASSERT_EQ(s6->members.size(), 3u);
    EXPECT_EQ(s6->height, 6);
    EXPECT_EQ(s6->width, 9);
    // Links: the record naming a set not in the level is skipped.
    const alignedset* s0 = a.levels[0]->sets.at(0);
    ASSERT_EQ(s0->links.size(), 1u);
    EXPECT_EQ(s0->links[0].aid, 4);
    EXPECT_EQ(s0->links[0].range.ymin, -5.0);
    EXPECT_NE(out.find("digraph G{\n"), std::string::npos);
}

TEST(Levels, JobsTruncateTheRangesOfTheChosenLevel)
{
    alignimage a;
    // addset takes the level, aid, height and width. Levels 0 and 2 are filled here, which leaves
    // level 1 as a null pointer.
    addset(a, 0, 1, 10, 10, {})->links.push_back({2, {1, 1, 1, 1}});
    addset(a, 2, 8, 10, 10, {})->links.push_back({3, {10.9, -5.5, 400.2, 120.7}});
    addset(a, 2, 3, 10, 10, {})->links.push_back({8, {-10.9, 5.5, -400.2, -120.7}});
    // Five stale entries go in, so the size checks show that old contents are replaced, not
    // appended to.
    std::vector<alignimage::alignjob> jobs(5);
    // -1 chooses the last level, here 2. Bounds are cut towards zero: 10.9 gives 10 and -5.5 gives
    // -5, where rounding down would give -6.
    a.getrowalnjobs(jobs, -1);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].aid, 3);  // ascending aid
    EXPECT_EQ(jobs[0].xmin, -10);
    EXPECT_EQ(jobs[0].ymax, -120);
    EXPECT_EQ(jobs[1].aid, 8);
    EXPECT_EQ(jobs[1].other, 3);
    EXPECT_EQ(jobs[1].xmin, 10);
    EXPECT_EQ(jobs[1].ymin, -5);
    EXPECT_EQ(jobs[1].xmax, 400);
    EXPECT_EQ(jobs[1].ymax, 120);
    a.getrowalnjobs(jobs, 1);  // a null level
    EXPECT_TRUE(jobs.empty());
    // An index past the last level empties the list as well.
    a.getrowalnjobs(jobs, 5);
    EXPECT_TRUE(jobs.empty());
    a.getrowalnjobs(jobs, 0);
    EXPECT_EQ(jobs.size(), 1u);
}

TEST(Levels, GraphvizTextOfAHandMadeHierarchy)
{
    alignimage a;
    // Sets 3 and 7 link to each other, yet the expected text has one link node, TS3_7: the link
    // from the higher aid back to the lower one is not drawn. Its label gives the x range first,
    // then the y range.
    addset(a, 0, 3, 512, 974, {{1, 1, 0, 0}, {1, 2, 2, 480}})
        ->links.push_back({7, {51, -1200, 461, 1200.5}});
    addset(a, 0, 7, 512, 1000, {{2, 1, 0, 0}})->links.push_back({3, {-461, -1200, -51, 1200}});
    // Level 1 stays null and leaves no subgraph in the text.
    addset(a, 2, 9, 600, 900, {{4, -1, 0, 0}});
    stdout_capture cap;
    a.dotout();
    EXPECT_EQ(cap.text(),
              "digraph G{\n"
              "subgraph cluster_level0 {\n"
              "label=\"iteration 0\";\n"
              "S3 [shape=\"record\" label=\"{ {3 | size: 512x974} | { 1 2 | 1 1 | } }\"];\n"
              "S7 [shape=\"record\" label=\"{ {7 | size: 512x1000} | { 2 1 | } }\"];\n"
              "TS3_7 [shape=\"circle\" label=\"(51 461)\\n(-1200 1200.5)\"];\n"
              "S3 -> TS3_7;\n"
              "TS3_7 -> S7;\n"
              "}\n"
              "subgraph cluster_level2 {\n"
              "label=\"iteration 2\";\n"
              "S9 [shape=\"record\" label=\"{ {9 | size: 600x900} | { 4 -1 | } }\"];\n"
              "}\n"
              "}\n");
}

// The parameter goes to the alnenv constructor, so the deletion is tested under both values listed
// in the instantiation below.
class Purge : public ::testing::TestWithParam<unsigned int> {};

TEST_P(Purge, DeletesTheIterationAndItsLinks)
{
    alnenv e(GetParam());
    for (int aid = 0; aid < 5; aid++) putset(e.aln, aid, 0, {aid}, {0}, {0});
    putset(e.aln, 5, 1, {0, 1}, {0, 0}, {0, 60});
    std::vector<dbalnimage::image_conn> none;
    // An empty list is still stored as a record, so DB_NOTFOUND after the deletion means that the
    // record itself is gone.
    e.aln.set_imconnection(0, none);
    alignimage a;
    a.init(&e.aln);
    {
        stdout_capture cap;
        a.deliteration(0);
        std::string expected;
        for (int aid = 0; aid < 5; aid++)
            expected += "deleting stack: " + std::to_string(aid) + "\ndeleted 1 images\n";
        EXPECT_EQ(cap.text(), expected);
    }
    std::vector<dbalnimage::image_conn> links;
    EXPECT_EQ(e.aln.get_imconnection(0, links), DB_NOTFOUND);
    // Set 5 belongs to iteration 1 and must survive, although its members 0 and 1 are deleted.
    EXPECT_EQ(e.aln.checkaid(5), 1);
    {
        stdout_capture cap;
        // A second run finds nothing left to delete and prints nothing.
        a.deliteration(0);
        EXPECT_EQ(cap.text(), "");
    }
    {
        stdout_capture quiet;
        a.load();
    }
    // Set 5 is still stored, but without iteration 0 load builds no level.
    EXPECT_TRUE(a.levels.empty());
}

INSTANTIATE_TEST_SUITE_P(OpenFlags, Purge, ::testing::Values(2833u, 529u));

TEST(Overview, BoxesAndPreviewOfOneSet)
{
    alnenv e;
    {
        stdout_capture quiet;
        image2d red, blue;
        red.create(64, 64);
        red.setall(0.03125);  // half of the stretched range
        blue.create(64, 64);
        blue.setall(0.0625);
        // Tile (0, 0) gets both raw images and tile (0, 1) gets none, yet a box is expected for
        // both.
        e.raw.addimage(0, 0, 10, 3, red);
        e.raw.addimage(0, 0, 10, 2, blue);
    }
    alignimage a;
    // The smallest x is 12000, above the starting minimum of 10000: boxes start 2000
    // rows down.
    addset(a, 0, 7, 2100, 700, {{0, 0, 12000, 0}, {0, 1, 12010, 100}});
    Magick::Image boxes, preview;
    stdout_capture cap;
    EXPECT_EQ(a.showbox(7, boxes, &e.raw, preview), 0);
    std::string out = cap.text();
    // rfind with start 0 can match at the very beginning alone, so this is a starts-with test.
    EXPECT_EQ(out.rfind("aid: 7 (2100 700)\n", 0), 0u) << out;
    // The column is printed before the row: y 100 stays, and x 12010 less 10000 becomes row 2010.
    EXPECT_NE(out.find("drawing box at 100 2010\n"), std::string::npos) << out;
    EXPECT_NE(out.find("drawing box at 0 2000\n"), std::string::npos) << out;
    ASSERT_TRUE(std::filesystem::exists("noblend.png"));
    Magick::Image written("noblend.png");
    EXPECT_EQ(written.columns(), 700u);
    EXPECT_EQ(written.rows(), 2100u);
    Magick::Color p = written.pixelColor(5, 2005);  // tile (0, 0): red 0.5, blue 1
    // Half of a 16-bit quantum range is 32767.5; the tolerance of 2 absorbs the rounding.
    EXPECT_NEAR(p.redQuantum(), 32767, 2);
    EXPECT_NEAR(p.blueQuantum(), 65535, 2);
    EXPECT_EQ(boxes.columns(), 700u);
    cap.text();

    // A preview that cannot be written fails the call after its ERROR line; the boxes
    // are drawn all the same.
    std::filesystem::remove("noblend.png");
    // A non-empty directory now holds the file's name, so the preview cannot be written there.
    std::filesystem::create_directories("noblend.png/in the way");
    Magick::Image boxes2, preview2;
    stdout_capture unwritable;
    const int drawn = a.showbox(7, boxes2, &e.raw, preview2);
    const std::string said = unwritable.text();
    EXPECT_EQ(drawn, -1);
    // The leading newline demands that the error starts a line; the reason after the colon is left
    // open.
    EXPECT_NE(said.find("\nERROR writing noblend.png: "), std::string::npos) << said;
    EXPECT_EQ(boxes2.columns(), 700u);

    stdout_capture missing;
    EXPECT_EQ(a.showbox(8, boxes, &e.raw, preview), -1);
    EXPECT_EQ(missing.text(),
              "did not fin anyting\naid = 8\nERROR set 8 is in no level of the aligned sets: nothing is drawn\n");
}

}  // namespace
