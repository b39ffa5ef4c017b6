#include "tileimage.h"

#include <gtest/gtest.h>

#include "align_fixture.h"
#include "image2d.h"

namespace {

// Stores a small image of slice 0 for every (row, column) given.
void fill(dbimage& raw, std::initializer_list<std::pair<int, int>> places)
{
    stdout_capture quiet;
    image2d img;
    img.create(8, 8);
    img.setall(0.5);
    for (const auto& p : places) raw.addimage(p.first, p.second, 0, 0, img);
}

TEST(TileGrid, RowsAndPlacesFromTheTable)
{
    alnenv e;
    fill(e.raw, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}});
    tileimage grid;
    stdout_capture cap;
    grid.init(&e.raw);
    EXPECT_EQ(cap.text(),
              "generating stacks\n0 1 \n0 1 2 in tile::align ts 0\nin tile::align ts 0\n\n"
              "0 1 in tile::align ts 0\n\n");
    std::vector<int> sizes{7};
    grid.getsize(sizes);
    EXPECT_EQ(sizes, (std::vector<int>{3, 2}));
    EXPECT_EQ(grid.gettile(1, 2), nullptr);
    EXPECT_EQ(grid.gettile(2, 0), nullptr);
    EXPECT_EQ(grid.gettile(-1, 0), nullptr);
    EXPECT_EQ(grid.gettile(0, -1), nullptr);
    tile* t = grid.gettile(1, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->stack1, 1);
    EXPECT_EQ(t->stack2, 1);
    EXPECT_EQ(t->raw, &e.raw);
}

// Places are the tiles' own rows and columns, so the offsets XML names the real
// tiles: a row whose tiles are 2 and 5 is six places wide with holes at 0, 1, 3 and 4,
// and rows 0 to 2, which hold no tile, are empty. A tile without slice 0 is in the
// grid; tiles that no place can name are listed apart.
TEST(TileGrid, PlacesAreTheTilesOwnRowsAndColumns)
{
    alnenv e;
    fill(e.raw, {{3, 2}, {3, 5}, {4, -1}});
    {
        stdout_capture quiet;
        image2d img;
        img.create(8, 8);
        img.setall(0.5);
        e.raw.addimage(4, 1, 5, 0, img);
    }
    tileimage grid;
    {
        stdout_capture quiet;
        grid.init(&e.raw);
    }
    ASSERT_EQ(grid.rowsizes, (std::vector<int>{0, 0, 0, 6, 2}));
    EXPECT_EQ(grid.gettile(3, 2)->stack1, 3);
    EXPECT_EQ(grid.gettile(3, 2)->stack2, 2);
    EXPECT_EQ(grid.gettile(3, 5)->stack2, 5);
    for (int hole : {0, 1, 3, 4}) EXPECT_EQ(grid.gettile(3, hole), nullptr) << hole;
    EXPECT_EQ(grid.gettile(0, 0), nullptr);
    EXPECT_EQ(grid.gettile(4, 0), nullptr);
    ASSERT_NE(grid.gettile(4, 1), nullptr);
    EXPECT_EQ(grid.gettile(4, 1)->stack2, 1);
    EXPECT_EQ(grid.unplaced, (std::vector<std::pair<int, int>>{{4, -1}}));
    grid.del();
    EXPECT_TRUE(grid.tilerows.empty());
    EXPECT_TRUE(grid.unplaced.empty());
    EXPECT_EQ(grid.gettile(3, 2), nullptr);
}

TEST(OffsetsXml, ExactTextOfASmallGrid)
{
    tileimage grid;
    grid.rowsizes = {3, 2};
    std::vector<transformation> t{at(3.4, 487.5, 12, 0.25, 1.5)};
    grid.setalignments(0, 0, 0, 1, t);
    std::string out = "old";
    grid.outputtrans(out);
    EXPECT_EQ(out,
              "<image>\n"
              "<rows>3 2 </rows>\n"
              "<alignment>\n"
              "<tilea>0 0</tilea>\n"
              "<tileb>0 1</tileb>\n"
              "<transform x=\"3\" y=\"488\" varx=\"2.500000e-01\" vary=\"1.500000e+00\">"
              "1.200000e+01</transform>\n"
              "</alignment>\n"
              "</image>\n");
}

TEST(OffsetsXml, PairsReplacedOrderedAndEmpty)
{
    tileimage grid;
    std::string out;
    grid.outputtrans(out);
    EXPECT_EQ(out, "<image>\n<rows></rows>\n</image>\n");

    std::vector<transformation> t1{at(0, 0, 1), at(0, 0, 2)};
    std::vector<transformation> t2{at(-2.5, 2.5, 5)};
    std::vector<transformation> none;
    grid.setalignments(0, 1, 0, 2, t1);
    grid.setalignments(0, 1, 0, 2, t2);
    grid.setalignments(1, 0, 1, 1, none);
    grid.setalignments(0, 5, 0, 6, none);
    grid.outputtrans(out);
    EXPECT_EQ(out,
              "<image>\n<rows></rows>\n"
              "<alignment>\n<tilea>0 1</tilea>\n<tileb>0 2</tileb>\n"
              "<transform x=\"-3\" y=\"3\" varx=\"0.000000e+00\" vary=\"0.000000e+00\">"
              "5.000000e+00</transform>\n</alignment>\n"
              "<alignment>\n<tilea>0 5</tilea>\n<tileb>0 6</tileb>\n</alignment>\n"
              "<alignment>\n<tilea>1 0</tilea>\n<tileb>1 1</tileb>\n</alignment>\n"
              "</image>\n");
}

TEST(OffsetsXml, WideRowsKeepEveryPair)
{
    // With 64 or more places a row, a packed pair code would make (0, 0, 1, 0) and
    // (0, 0, 0, 64) one key; both pairs stay, in (rowa, cola, rowb, colb) order.
    tileimage grid;
    std::vector<transformation> a{at(0, 60, 1)};
    std::vector<transformation> b{at(60, 0, 2)};
    grid.setalignments(0, 0, 1, 0, b);
    grid.setalignments(0, 0, 0, 64, a);
    grid.setalignments(0, 64, 0, 65, a);
    ASSERT_EQ(grid.alignments.size(), 3u);
    std::string out;
    grid.outputtrans(out);
    size_t p1 = out.find("<tileb>0 64</tileb>");
    size_t p2 = out.find("<tileb>1 0</tileb>");
    size_t p3 = out.find("<tilea>0 64</tilea>");
    ASSERT_NE(p1, std::string::npos);
    ASSERT_NE(p2, std::string::npos);
    ASSERT_NE(p3, std::string::npos);
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
}

}  // namespace
