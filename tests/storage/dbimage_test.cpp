/*
 * Checks the raw image table, whose records are keyed by row, column, slice and channel, together
 * with the four indexes that serve its listings. The RawTable fixture opens an environment and the
 * table in a fresh directory, and its open and close can be called again inside a test to show
 * that data and indexes persist. Images are written with addimage and read back whole, as separate
 * read and decode steps, or by size alone. Test pixels lie on the storage grid, so round trips are
 * compared exactly.
 */
#include "dbimage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "tempdir.h"

namespace {

// Every pixel is k/16777216 with k from 0 to 16777215. A double holds such values exactly and
// storing does not round them, which is why the tests can compare with == and need no tolerance. A
// fixed seed gives the same image on each run.
image2d noise(int rows, int cols, unsigned seed)
{
    image2d img;
    img.create(rows, cols);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, 16777215);
    for (size_t k = 0; k < img.npixels(); k++)
        img.data[k] = any(rng) / 16777216.0;
    return img;
}

// An environment with the raw table open in a fresh directory.
class RawTable : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { close(); }
    // Can be called again in the middle of a test, after close(), and then finds the files of the
    // same directory. The flags have to be in place before the environment is opened.
    void open(unsigned flags = 2833)
    {
        stdout_capture quiet;
        env.reset(new bdbenv);
        env->openflags = flags;
        env->open(dir.path());
        table.reset(new dbimage);
        table->init(env->envptr());
        // The environment gets a plain pointer; the fixture keeps ownership of the table.
        env->adddb(table.get());
    }
    // The null checks let TearDown run after a test that has already closed everything. The table
    // is closed and released before the environment it lives in.
    void close()
    {
        stdout_capture quiet;
        if (table)
            table->close();
        if (env)
            env->close();
        table.reset();
        env.reset();
    }
    // Takes the image by value, so a temporary can be passed in and still be handed to addimage as
    // a named object.
    void add(int row, int col, int slice, int channel, image2d img)
    {
        stdout_capture quiet;
        table->addimage(row, col, slice, channel, img);
    }
    // For tests that look only at keys. The seed is row + col, so (1, 2) and (2, 1) hold the same
    // pixels.
    void add_small(int row, int col, int slice, int channel) { add(row, col, slice, channel, noise(8, 8, row + col)); }

    tempdir dir;
    std::unique_ptr<bdbenv> env;
    std::unique_ptr<dbimage> table;
};

// One "associating..." line is expected for each of the four index files, in addition to the image
// file itself.
TEST_F(RawTable, InitOpensFiveFilesAndAnnouncesItself)
{
    // Releases the fixture's handles first, as the test opens its own environment in the same
    // directory.
    close();
    stdout_capture cap;
    bdbenv e;
    e.open(dir.path());
    dbimage t;
    EXPECT_EQ(t.init(e.envptr()), 0);
    t.close();
    t.close();  // a closed table does nothing
    e.close();
    EXPECT_EQ(cap.text(),
              "opening with flags\nsetting no sync\ndatabase opened\n"
              "opening imagedb\nassociating...\nassociating...\nassociating...\nassociating...\n"
              "imagedb opened\n");
    for (const std::string& f : t.files)
        EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
    EXPECT_EQ(t.files, (std::vector<std::string>{"image.db", "image_lidx.db", "image_t1idx.db",
                                                 "image_t2idx.db", "image_cidx.db"}));
}

TEST_F(RawTable, StoresAndFetchesImagesExactlyAcrossReopening)
{
    image2d big = noise(300, 257, 1);  // a record far above the first 16 KB read
    image2d small = noise(40, 24, 2);
    add(3, 4, 7, 2, big);
    {
        stdout_capture cap;
        table->addimage(3, 5, 7, 2, small);
        const std::string out = cap.text();
        // rfind with position 0 tests for a prefix. The 3840 bytes are 40 * 24 pixels counted at 4
        // bytes each.
        EXPECT_EQ(out.rfind("compressed 3840 bytes to ", 0), 0u) << out;
        EXPECT_NE(out.find("\nwriting "), std::string::npos) << out;
        EXPECT_NE(out.find(" bytes to db\ncompression: "), std::string::npos) << out;
    }
    close();
    open();
    // One target serves images of different sizes, so getimage has to resize it from 300x257 to
    // 40x24 and back.
    image2d back;
    ASSERT_EQ(table->getimage(3, 4, 7, 2, back), 0);
    ASSERT_EQ(back.height, 300);
    ASSERT_EQ(back.width, 257);
    for (size_t k = 0; k < big.npixels(); k++)
        ASSERT_EQ(back.data[k], big.data[k]) << k;
    ASSERT_EQ(table->getimage(3, 5, 7, 2, back), 0);
    ASSERT_EQ(back.height, 40);
    for (size_t k = 0; k < small.npixels(); k++)
        ASSERT_EQ(back.data[k], small.data[k]) << k;

    // Overwriting a key replaces its image.
    add(3, 5, 7, 2, big);
    ASSERT_EQ(table->getimage(3, 5, 7, 2, back), 0);
    EXPECT_EQ(back.height, 300);
}

// The stored key differs from the requested one only in the channel, 4 against 5, so a lookup that
// ignored the last part would wrongly succeed.
TEST_F(RawTable, MissingImageIsReportedAndLeavesTheTargetAlone)
{
    add_small(1, 2, 3, 4);
    image2d out = noise(5, 6, 9);
    const double first = out.data[0];
    stdout_capture cap;
    EXPECT_EQ(table->getimage(1, 2, 3, 5, out), DB_NOTFOUND);
    EXPECT_EQ(cap.text(), "failed to get\nstack 1:2 slice 3 channel 5\nret: " + std::to_string(DB_NOTFOUND) + "\n");
    EXPECT_EQ(out.height, 5);
    EXPECT_EQ(out.data[0], first);
}

TEST_F(RawTable, RecordsReadHereDecodeAnywhereAndSizesComeFromTheHead)
{
    image2d big = noise(300, 257, 3);
    add(0, 1, 2, 3, big);
    // The two steps of getimage: the read, the decoding.
    storedrecord record;
    std::ostringstream log;
    // A successful read leaves the log empty.
    ASSERT_EQ(table->getrecord(0, 1, 2, 3, record, log), 0);
    EXPECT_EQ(log.str(), "");
    image2d back;
    std::string error;
    ASSERT_EQ(dbimage::decoderecord(0, 1, 2, 3, record, back, error), 0) << error;
    ASSERT_EQ(back.height, 300);
    for (size_t k = 0; k < big.npixels(); k++) ASSERT_EQ(back.data[k], big.data[k]) << k;
    int rows = 0, cols = 0;
    {
        stdout_capture cap;
        ASSERT_EQ(table->getsize(0, 1, 2, 3, rows, cols), 0);
        EXPECT_EQ(cap.text(), "");
    }
    EXPECT_EQ(rows, 300);
    EXPECT_EQ(cols, 257);

    // Missing: the lines getimage prints, on the log or on standard output.
    const std::string missing =
        "failed to get\nstack 0:1 slice 2 channel 4\nret: " + std::to_string(DB_NOTFOUND) + "\n";
    storedrecord none;
    std::ostringstream missinglog;
    // The same message goes to the given stream here and to standard output in getsize.
    EXPECT_EQ(table->getrecord(0, 1, 2, 4, none, missinglog), DB_NOTFOUND);
    EXPECT_EQ(missinglog.str(), missing);
    EXPECT_EQ(none.bytes, nullptr);
    // The preset 7 shows that a failed getsize leaves its outputs alone.
    rows = cols = 7;
    {
        stdout_capture cap;
        EXPECT_EQ(table->getsize(0, 1, 2, 4, rows, cols), DB_NOTFOUND);
        EXPECT_EQ(cap.text(), missing);
    }
    EXPECT_EQ(rows, 7);

    // Damage is reported with the lines getimage ends the process with.
    record.bytes[20] ^= 0x55;
    image2d untouched;
    // Decoding returns -1 and fills in the error text instead of ending the process, and the
    // target image stays empty.
    EXPECT_EQ(dbimage::decoderecord(0, 1, 2, 3, record, untouched, error), -1);
    EXPECT_EQ(error.rfind("ERROR", 0), 0u) << error;
    EXPECT_EQ(untouched.npixels(), 0u);
}

// Rows come out in the byte order of their little-endian keys, not numerically: 256 is 00 01 00 00
// and so precedes 1 (01 00 00 00), 2 and 200 (c8 00 00 00). A caller that needs numeric order has
// to sort.
TEST_F(RawTable, ListingsComeInByteOrderOfTheKeys)
{
    for (int row : {2, 256, 1, 200})
        add_small(row, 0, 0, 0);
    std::vector<int> rows = {-7};
    EXPECT_EQ(table->rows(rows), 0);
    EXPECT_EQ(rows, (std::vector<int>{-7, 256, 1, 2, 200}));  // appends

    add_small(1, 0, 5, 3);
    add_small(1, 0, 6, 1);
    std::vector<int> slices = {99}, channels;
    table->getslices(slices);
    table->getchannels(channels);
    // Slice 0 is stored in four rows but listed once, and the 99 shows that getslices appends.
    EXPECT_EQ(slices, (std::vector<int>{99, 0, 5, 6}));
    EXPECT_EQ(channels, (std::vector<int>{0, 1, 3}));
}

// rowstacks lists a column only if the row holds slice 0 there, in whichever channel. Unlike
// rows(), it replaces the contents of the vector.
TEST_F(RawTable, RowStacksListColumnsHoldingSliceZero)
{
    // The three columns are even, so their images go to channel 3; the getimage call further down
    // relies on that.
    for (int col : {4, 0, 2})
        add_small(0, col, 0, col % 2 ? 1 : 3);  // slice 0 in some channel
    add_small(0, 7, 5, 0);   // no slice 0: not listed
    add_small(1, 1, 0, 0);   // another row
    add_small(9, 3, 6, 0);   // a row without slice 0 at all

    std::vector<int> cols = {42};
    EXPECT_EQ(table->rowstacks(0, cols), 0);
    EXPECT_EQ(cols, (std::vector<int>{0, 2, 4}));  // replaced, ascending
    table->rowstacks(1, cols);
    EXPECT_EQ(cols, (std::vector<int>{1}));
    table->rowstacks(9, cols);
    EXPECT_TRUE(cols.empty());
    // A row that is not in the table at all: empty, and the environment stays usable.
    cols = {1};
    table->rowstacks(5, cols);
    EXPECT_TRUE(cols.empty());
    // Writing to the very row that was just searched in vain could stall or fail if the search had
    // left a cursor or lock behind.
    add_small(5, 0, 0, 0);
    table->rowstacks(5, cols);
    EXPECT_EQ(cols, (std::vector<int>{0}));
    image2d img;
    EXPECT_EQ(table->getimage(0, 4, 0, 3, img), 0);
    close();
    open();
    table->rowstacks(0, cols);
    EXPECT_EQ(cols, (std::vector<int>{0, 2, 4}));
}

// Empty results come in two kinds, a table without records and a row without slice 0. Both give an
// empty list, and the old 3 in cols is cleared.
TEST_F(RawTable, EmptyTableAndSliceZeroMissingEverywhere)
{
    std::vector<int> rows, cols = {3}, slices, channels;
    EXPECT_EQ(table->rows(rows), 0);
    EXPECT_TRUE(rows.empty());
    table->rowstacks(0, cols);
    EXPECT_TRUE(cols.empty());
    table->getslices(slices);
    table->getchannels(channels);
    EXPECT_TRUE(slices.empty());
    EXPECT_TRUE(channels.empty());
    add_small(0, 0, 3, 0);
    table->rowstacks(0, cols);  // the row exists, slice 0 does not
    EXPECT_TRUE(cols.empty());
    table->rows(rows);
    EXPECT_EQ(rows, (std::vector<int>{0}));
}

// The fixture has already opened the environment with the default flags, so it is closed and
// reopened with the others before anything is written.
TEST_F(RawTable, WorksInAnEnvironmentWithoutTransactions)
{
    close();
    open(529);
    add_small(0, 1, 0, 2);
    std::vector<int> cols;
    table->rowstacks(0, cols);
    EXPECT_EQ(cols, (std::vector<int>{1}));
    image2d img;
    EXPECT_EQ(table->getimage(0, 1, 0, 2, img), 0);
}

TEST_F(RawTable, IndexesAreBuiltFromRecordsAlreadyStored)
{
    add_small(2, 3, 0, 1);
    close();
    // The files are deleted directly from the directory, which requires that table and environment
    // are closed. Opening again has to rebuild the four indexes from the one stored record: row 2,
    // column 3, slice 0, channel 1.
    for (const char* f : {"image_lidx.db", "image_t1idx.db", "image_t2idx.db", "image_cidx.db"})
        std::filesystem::remove(dir.file(f));
    open();
    std::vector<int> rows, cols, channels;
    table->rows(rows);
    table->rowstacks(2, cols);
    table->getchannels(channels);
    EXPECT_EQ(rows, (std::vector<int>{2}));
    EXPECT_EQ(cols, (std::vector<int>{3}));
    EXPECT_EQ(channels, (std::vector<int>{1}));
}

}  // namespace
