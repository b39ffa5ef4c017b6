/*
 * Checks which pairs of aligned sets alignimage joins by links and which search range a link gets.
 * createlinks compares the tiles of one set with those of another in one direction, createsetlinks
 * does so for a whole level, and addconnection merges repeated links to the same set. savelinks
 * then stores a level's links through dbalnimage, from which the tests read them back. The ranges
 * follow from the sizes given to addset, and the link seen from the other set has its bounds
 * negated and swapped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "align_fixture.h"
#include "alignimage.h"

namespace {

using alignedset = alignimage::alignedset;

// Matches may overlap, since the search goes on one character after the last hit: "aa" counts
// twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Comparing doubles exactly works here because the expected bounds are whole numbers.
void expect_range(const alignimage::setconn& l, int other, double xmin, double ymin, double xmax,
                  double ymax)
{
    EXPECT_EQ(l.aid, other);
    EXPECT_EQ(l.range.xmin, xmin);
    EXPECT_EQ(l.range.ymin, ymin);
    EXPECT_EQ(l.range.xmax, xmax);
    EXPECT_EQ(l.range.ymax, ymax);
}

TEST(Links, RowNeighboursBothWays)
{
    alignimage a;
    alignedset* s0 = addset(a, 0, 0, 512, 2000, {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 2, 0, 0}, {0, 3, 0, 0}});
    alignedset* s1 = addset(a, 0, 1, 512, 2000, {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0, 0}, {1, 3, 0, 0}});
    stdout_capture cap;
    // The tiles differ by one row, whatever their columns, so 4 x 4 = 16 pairs report a match and
    // merge into one link. x runs from round(0.1 * 512) = 51 to round(0.9 * 512) = 461, and y
    // reaches 0.6 * 2000 = 1200 either way.
    a.createlinks(0, 0, 1);
    a.createlinks(0, 1, 0);
    std::string out = cap.text();
    EXPECT_EQ(count(out, "image 0 and 1 row adjcent\n"), 16u);
    EXPECT_EQ(count(out, "image 1 and 0 row adjcent\n"), 16u);
    ASSERT_EQ(s0->links.size(), 1u);
    expect_range(s0->links[0], 1, 51, -1200, 461, 1200);
    ASSERT_EQ(s1->links.size(), 1u);
    expect_range(s1->links[0], 0, -461, -1200, -51, 1200);
}

TEST(Links, ColumnNeighboursAndDistantSets)
{
    alignimage a;
    // Between these two sets only (2, 4) and (2, 5) are one column apart, which gives one message
    // per direction.
    alignedset* left = addset(a, 0, 0, 512, 2548, {{2, 0, 0, 0}, {2, 4, 0, 0}});
    alignedset* right = addset(a, 0, 1, 512, 2548, {{2, 5, 0, 0}, {2, 9, 0, 0}});
    // Row 4 is two rows away from row 2, too far for a link.
    alignedset* far = addset(a, 0, 2, 512, 2548, {{4, 0, 0, 0}});
    {
        stdout_capture cap;
        a.createsetlinks(0);
        EXPECT_EQ(count(cap.text(), "col adjcent\n"), 2u);
    }
    ASSERT_EQ(left->links.size(), 1u);
    expect_range(left->links[0], 1, -32, 255, 32, 2293);  // round(254.8), round(2293.2)
    ASSERT_EQ(right->links.size(), 1u);
    expect_range(right->links[0], 0, -32, -2293, 32, -255);
    EXPECT_TRUE(far->links.empty());
}

TEST(Links, RepeatedLinksWiden)
{
    alignimage a;
    alignedset* s = addset(a, 0, 0, 10, 10, {});
    a.addconnection(s, 4, {1, 2, 3, 4});
    a.addconnection(s, 5, {0, 0, 0, 0});
    // Merging takes the smaller minima and the larger maxima: x from min(1, -1) to max(3, 2), y
    // from min(2, 5) to max(4, 9). The link keeps its place in the list.
    a.addconnection(s, 4, {-1, 5, 2, 9});
    ASSERT_EQ(s->links.size(), 2u);
    expect_range(s->links[0], 4, -1, 2, 3, 9);
}

TEST(Links, TwoByTwoGridOfSets)
{
    // One set per tile of a 2 x 2 grid, 64 x 80 each. Sets in different rows count
    // as row neighbours whatever their columns; sets of one row as column neighbours.
    alnenv e;
    alignimage a;
    a.init(&e.aln);
    addset(a, 0, 0, 64, 80, {{0, 0, 0, 0}});
    addset(a, 0, 1, 64, 80, {{0, 1, 0, 0}});
    addset(a, 0, 2, 64, 80, {{1, 0, 0, 0}});
    addset(a, 0, 3, 64, 80, {{1, 1, 0, 0}});
    {
        stdout_capture quiet;
        a.createsetlinks(0);
    }
    a.savelinks(0);
    std::vector<dbalnimage::image_conn> links;
    ASSERT_EQ(e.aln.get_imconnection(0, links), 0);
    // Below: x 6..58 (round of 6.4 and 57.6), y -48..48; above: x -58..-6.
    // Right: x -32..32, y 8..72; left: y -72..-8.
    const std::vector<std::vector<int>> want = {
        {0, 1, -32, 8, 32, 72},    {0, 2, 6, -48, 58, 48},    {0, 3, 6, -48, 58, 48},
        {1, 0, -32, -72, 32, -8},  {1, 2, 6, -48, 58, 48},    {1, 3, 6, -48, 58, 48},
        {2, 0, -58, -48, -6, 48},  {2, 1, -58, -48, -6, 48},  {2, 3, -32, 8, 32, 72},
        {3, 0, -58, -48, -6, 48},  {3, 1, -58, -48, -6, 48},  {3, 2, -32, -72, 32, -8},
    };
    // Records come back by ascending aid, then other: 4 sets with 3 links each. The sizes must
    // agree before the loop indexes links.
    ASSERT_EQ(links.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const auto& l = links[i];
        EXPECT_EQ((std::vector<int>{l.aid, l.other, l.xmin, l.ymin, l.xmax, l.ymax}), want[i]) << i;
    }
}

TEST(Links, SavedBoundsAreTruncatedAndASingleSetSavesTheEmptyList)
{
    alnenv e;
    alignimage a;
    a.init(&e.aln);
    alignedset* s = addset(a, 0, 0, 10, 2001, {{0, 0, 0, 0}});
    s->links.push_back({1, {51, -1201, 461, 1200}});
    // Saving cuts towards zero: 0.9 and -0.9 both become 0, and -10.5 becomes -10.
    s->links.push_back({2, {0.9, -0.9, 10.5, -10.5}});
    a.savelinks(0);
    std::vector<dbalnimage::image_conn> links;
    ASSERT_EQ(e.aln.get_imconnection(0, links), 0);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].ymin, -1201);
    EXPECT_EQ(links[0].xmax, 461);
    EXPECT_EQ(links[1].xmin, 0);
    EXPECT_EQ(links[1].ymin, 0);
    EXPECT_EQ(links[1].xmax, 10);
    EXPECT_EQ(links[1].ymax, -10);

    alignimage single;
    single.init(&e.aln);
    addset(single, 3, 9, 10, 10, {{0, 0, 0, 0}});
    {
        stdout_capture quiet;
        single.createsetlinks(3);
    }
    single.savelinks(3);
    // links still holds two entries from the read above, so this also shows that reading replaces
    // them. The return value 0 means that a record exists although its list is empty.
    ASSERT_EQ(e.aln.get_imconnection(3, links), 0);
    EXPECT_TRUE(links.empty());
    // -0.6 * 2001 is -1200.6, which rounds to the lower bound -1201 used above.
    EXPECT_EQ(std::round(-0.6 * 2001), -1201);
}

}  // namespace
