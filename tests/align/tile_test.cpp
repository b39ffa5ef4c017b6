/*
 * Checks that a tile answers the same questions whether it is bound to a table of raw images or to
 * a set of aligned ones. Most tests store small flat images through the tables of an alnenv, bind
 * a tile with init (a grid position for raw images, a set id for aligned ones) and read back
 * through the tile. The captured standard output is muted in some places and compared in others,
 * since the messages are part of what is checked.
 */
#include "tile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "align_fixture.h"
#include "dbtable.h"
#include "image2d.h"
#include "mosaic_fixture.h"

namespace {

image2d flat(int rows, int cols, double v)
{
    image2d img;
    img.create(rows, cols);
    img.setall(v);
    return img;
}

TEST(Tile, LetterDigitNotation)
{
    // The letter gives the row in either case and the digit gives the column counted from 1, so
    // 'C','1' is row 2, column 0 and 'a','9' is row 0, column 8.
    struct {
        char letter, digit;
        int row, col;
    } cases[] = {{'C', '1', 2, 0}, {'a', '9', 0, 8}, {'b', '3', 1, 2}};
    dbimage table;
    for (const auto& c : cases) {
        tile t;
        t.init(c.letter, c.digit, &table);
        EXPECT_EQ(t.stack1, c.row) << c.letter << c.digit;
        EXPECT_EQ(t.stack2, c.col) << c.letter << c.digit;
        EXPECT_EQ(t.raw, &table);
        EXPECT_EQ(t.aln, nullptr);
    }
    tile t;
    dbalnimage aln;
    t.init(2, 3, &table);
    // Binding to a set must drop the earlier raw table, so that only one of raw and aln is set at
    // a time.
    t.init(7, &aln);
    EXPECT_EQ(t.raw, nullptr);
    EXPECT_EQ(t.aid, 7);
}

TEST(Tile, RawImagesMapAndSizes)
{
    alnenv e;
    mosaic_options opt;
    opt.gridrows = 1;
    opt.gridcols = 1;
    opt.tilerows = 24;
    opt.tilecols = 40;
    opt.slices = {5};
    opt.channels = {0, 1, 2};
    make_synthetic_mosaic(e.raw, opt);
    {
        stdout_capture quiet;
        image2d s6 = flat(24, 40, 0.25);
        e.raw.addimage(0, 0, 6, 0, s6);
        e.raw.addimage(0, 0, 6, 2, s6);
        // Size and map are read from slice 0, channel 0, so that record has to exist before getmap
        // and getsize are called.
        image2d zero = flat(24, 40, 0.5);
        e.raw.addimage(0, 0, 0, 0, zero);
    }
    tile t;
    t.init(0, 0, &e.raw);
    std::vector<int> slices{5, 6};
    std::vector<image2d*> out;
    {
        stdout_capture quiet;
        t.getimages(slices, out);
    }
    // Results run channel by channel, slices within each: channel 1, slice 6 is at 1 * 2 + 1 = 3.
    // A missing image keeps its place as a null pointer, so later positions do not shift.
    ASSERT_EQ(out.size(), 6u);
    for (int k : {0, 1, 2, 4, 5}) ASSERT_NE(out[k], nullptr) << k;
    EXPECT_EQ(out[3], nullptr);  // channel 1 has no slice 6
    EXPECT_DOUBLE_EQ(out[1]->getpixel(3, 3), 0.25);
    EXPECT_EQ(out[0]->height, 24);
    for (image2d* p : out) delete p;

    // Each pair is {slice, channel}. The call returns 2 although only the second pair is stored.
    std::vector<std::pair<int, int>> ids{{6, 1}, {5, 2}};
    // The images were just deleted, so their pointers must not stay in the vector.
    out.clear();
    {
        stdout_capture quiet;
        EXPECT_EQ(t.getimages(ids, out), 2);
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], nullptr);
    ASSERT_NE(out[1], nullptr);
    delete out[1];

    image2d map;
    {
        stdout_capture cap;
        t.getmap(&map);
        EXPECT_EQ(cap.text().rfind("setting all to 1\n", 0), 0u);
    }
    ASSERT_EQ(map.height, 24);
    ASSERT_EQ(map.width, 40);
    // The map is all ones: the stored slice 0 holds 0.5 and would sum to 480, not 960.
    EXPECT_DOUBLE_EQ(map.sum(), 24.0 * 40);

    int h = 0, w = 0;
    {
        stdout_capture quiet;
        t.getsize(h, w);
    }
    EXPECT_EQ(h, 24);
    EXPECT_EQ(w, 40);

    std::vector<int> s, c;
    t.getids(s, c);
    EXPECT_EQ(s, (std::vector<int>{0, 5, 6}));
    EXPECT_EQ(c, (std::vector<int>{0, 1, 2}));
}

TEST(Tile, SizesAndRawMapsComeFromTheRecordHeadAlone)
{
    alnenv e;
    image2d img = flat(21, 34, 0.5);
    {
        stdout_capture quiet;
        e.raw.addimage(1, 2, 0, 0, img);
        e.aln.add_aligned_image(3, 0, 0, &img);
    }
    // Key layouts: {slice, channel, row, column} and {aid, slice, channel}.
    spoil_record_body(e.raw.db, le32_key({0, 0, 1, 2}));
    spoil_record_body(e.aln.imagedb, le32_key({3, 0, 0}));
    tile raw, set;
    raw.init(1, 2, &e.raw);
    set.init(3, &e.aln);
    for (tile* t : {&raw, &set}) {
        int h = 0, w = 0;
        stdout_capture cap;
        t->getsize(h, w);
        EXPECT_EQ(h, 21);
        EXPECT_EQ(w, 34);
        EXPECT_EQ(t->getheight(), 21);
        EXPECT_EQ(t->getwidth(), 34);
        EXPECT_EQ(cap.text(), "");
    }
    image2d map;
    {
        stdout_capture cap;
        raw.getmap(&map);
        EXPECT_EQ(cap.text(), "setting all to 1\n");
    }
    ASSERT_EQ(map.height, 21);
    ASSERT_EQ(map.width, 34);
    EXPECT_DOUBLE_EQ(map.sum(), 21.0 * 34);
}

TEST(Tile, RecordsReadThenDecodedGiveTheImage)
{
    alnenv e;
    image2d img = flat(9, 11, 0.25);
    // One pixel that differs makes a shifted or transposed decode visible.
    img.setpixel(3, 4, 0.75);
    {
        stdout_capture quiet;
        e.raw.addimage(0, 0, 2, 1, img);
        e.aln.add_aligned_image(6, 2, 1, &img);
    }
    tile raw, set;
    raw.init(0, 0, &e.raw);
    set.init(6, &e.aln);
    for (tile* t : {&raw, &set}) {
        storedrecord record;
        std::ostringstream log;
        ASSERT_EQ(t->getrecord(2, 1, record, log), 0);
        image2d decoded, read;
        std::string error;
        ASSERT_EQ(t->decoderecord(2, 1, record, decoded, error), 0) << error;
        {
            stdout_capture quiet;
            t->getimage(2, 1, &read);
        }
        ASSERT_EQ(decoded.npixels(), read.npixels());
        // Both sides come from the same stored record, so the comparison can be exact.
        for (size_t k = 0; k < read.npixels(); k++) EXPECT_EQ(decoded.data[k], read.data[k]);
        // A missing image: its lines on the log, no record, the target untouched.
        storedrecord none;
        std::ostringstream missing;
        EXPECT_NE(t->getrecord(5, 1, none, missing), 0);
        EXPECT_NE(missing.str().find("failed to get"), std::string::npos);
        // Decoding an empty record also returns 0, so only the result of getrecord tells whether
        // there was an image.
        EXPECT_EQ(t->decoderecord(5, 1, none, decoded, error), 0);
        EXPECT_EQ(decoded.npixels(), read.npixels());
    }
}

TEST(Tile, MissingSliceZeroGivesZeroSizeWithMessages)
{
    alnenv e;
    tile t;
    t.init(3, 3, &e.raw);
    stdout_capture cap;
    EXPECT_EQ(t.getheight(), 0);
    std::string out = cap.text();
    EXPECT_NE(out.find("error get tile image\n"), std::string::npos);
    EXPECT_NE(out.find("error get tile height\n"), std::string::npos);
}

TEST(Tile, AlignedSetForwardsToTheSetTables)
{
    alnenv e;
    image2d img = flat(10, 12, 0.5);
    {
        stdout_capture quiet;
        for (int s : {3, 1}) e.aln.add_aligned_image(4, s, 2, &img);
        e.aln.add_aligned_image(4, 0, 0, &img);
        e.aln.set_aligned_mask(4, &img);
    }
    tile t;
    t.init(4, &e.aln);
    // The 9 already in the vector shows that getids appends, and that only the new ids are put in
    // ascending order, without repeats.
    std::vector<int> s{9}, c;
    {
        stdout_capture quiet;
        t.getids(s, c);
    }
    EXPECT_EQ(s, (std::vector<int>{9, 0, 1, 3}));
    EXPECT_EQ(c, (std::vector<int>{0, 2}));
    int h = 0, w = 0;
    image2d got, map;
    {
        stdout_capture quiet;
        t.getsize(h, w);
        t.getimage(3, 2, &got);
        t.getmap(&map);
    }
    EXPECT_EQ(h, 10);
    EXPECT_EQ(w, 12);
    EXPECT_EQ(got.width, 12);
    // A set's map is not filled with ones as a raw tile's is.
    EXPECT_DOUBLE_EQ(map.getpixel(5, 5), 0.5);

    std::vector<transformation> three(3);
    stdout_capture cap;
    t.align(&t, three);
    // The number printed is the size of the transformation vector.
    EXPECT_EQ(cap.text(), "in tile::align ts 3\n");
}

}  // namespace
