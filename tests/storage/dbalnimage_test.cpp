/*
 * Checks the aligned-set tables through a real database environment opened in a temporary
 * directory, mostly by comparing stored bytes, printed lines and returned lists with hand-written
 * values. Most tests build an alntables, which opens the environment and then the tables, write
 * through the public calls or directly into the set table, and read back through another path.
 * Expected records are spelled out with bytes(), so the on-disk layout is pinned independently of
 * the encoder. Conditions that end the process are checked with EXPECT_FATAL_STDOUT, which also
 * pins the printed text. Printed output is part of the tested behaviour, so calls whose output
 * does not matter run under a quiet capture.
 */
#include "dbalnimage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "image2d.h"
#include "wltcompress.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

// Spells out integers as 32-bit little-endian words, whatever the byte order of the host. 258
// becomes 02 01 00 00 and -12 becomes f4 ff ff ff.
std::string bytes(std::initializer_list<int> words)
{
    std::string out;
    for (int w : words) {
        // The conversion to unsigned gives a negative word its two's complement bits and keeps the
        // right shifts free of sign extension.
        unsigned int u = static_cast<unsigned int>(w);
        for (int b = 0; b < 4; b++) out.push_back(static_cast<char>((u >> (8 * b)) & 0xff));
    }
    return out;
}

// An open environment with the aligned-set tables in a fresh directory.
struct alntables {
    // Declared before env and aln, so it is destroyed after both and the directory outlives
    // everything that has files open in it.
    tempdir dir;
    bdbenv env;
    dbalnimage aln;
    // The flags are assigned before open, and the tables are initialised only once the environment
    // is open, because init needs its handle. adddb gets a plain pointer; aln stays a member of
    // this struct.
    explicit alntables(unsigned int openflags = 2833)
    {
        stdout_capture quiet;
        env.openflags = openflags;
        env.open(dir.path());
        aln.init(env.envptr());
        env.adddb(&aln);
    }
    // Table handles must be closed before the environment they belong to, so the order of these
    // two calls matters.
    ~alntables()
    {
        stdout_capture quiet;
        aln.close();
        env.close();
    }
    // The raw bytes stored under key in one file, or "<missing>".
    static std::string raw(Db* file, const std::string& key)
    {
        // Dbt takes a non-const pointer, hence the cast. With DB_DBT_USERMEM the library is told
        // the buffer size through ulen, which here equals the key size.
        Dbt k(const_cast<char*>(key.data()), static_cast<u_int32_t>(key.size()));
        k.set_ulen(k.get_size());
        k.set_flags(DB_DBT_USERMEM);
        Dbt d;
        // The library allocates the value with malloc, so its size need not be known beforehand;
        // the bytes are copied into the string and then released with free.
        d.set_flags(DB_DBT_MALLOC);
        // Every nonzero return gives the same text, not just DB_NOTFOUND.
        if (file->get(nullptr, &k, &d, 0) != 0) return "<missing>";
        std::string out(static_cast<char*>(d.get_data()), d.get_size());
        free(d.get_data());
        return out;
    }
    // Writes a set under a chosen id and iteration, going around the id assignment of
    // create_align. That lets a test leave gaps in the ids or write them out of order. The put
    // goes to the primary table, and the iteration index associated with it is updated along with
    // it, so get_align_sets finds these sets too.
    void putset(int aid, int iteration, std::vector<int> members)
    {
        std::vector<int> xs(members.size(), 0), ys(members.size(), 0);
        char* record = nullptr;
        int length = 0;
        // The encoder allocates the record with new[] and hands it over through the pointer; the
        // caller releases it after the put.
        aln.create_alignset_data(iteration, members, xs, ys, record, length);
        std::string key = bytes({aid});
        Dbt k(const_cast<char*>(key.data()), 4);
        Dbt d(record, static_cast<u_int32_t>(length));
        aln.db->put(nullptr, &k, &d, 0);
        delete[] record;
    }
};

// Fills an image with a repeating ramp of 97 steps, from 0 up to just below scale. With scale
// 0.75, pixels 1 and 98 both hold 0.75/97. Such values are generally not multiples of 1/16777216,
// so the round trip below is compared with a tolerance.
image2d ramp(int rows, int cols, double scale)
{
    image2d img;
    img.create(rows, cols);
    for (int i = 0; i < rows * cols; i++) img.data[i] = (i % 97) * scale / 97.0;
    return img;
}

// Pins the record layout: iteration, member count, then member code, x and y for each member. Two
// members take 8 + 2 * 12 = 32 bytes. The decoder is fed the hand-written bytes rather than the
// encoder's output, so an error shared by both directions cannot cancel out.
TEST(AlnSetRecord, MatchesHandWrittenBytesBothWays)
{
    dbalnimage aln;
    std::vector<int> members{36, 37}, xs{0, -12}, ys{0, 490};
    char* record = nullptr;
    int length = 0;
    aln.create_alignset_data(3, members, xs, ys, record, length);
    // Takes over the array at once, since a failing ASSERT returns from the test early.
    std::unique_ptr<char[]> owned(record);
    const std::string expected = bytes({3, 2, 36, 0, 0, 37, -12, 490});
    ASSERT_EQ(length, 32);
    EXPECT_EQ(std::string(record, length), expected);

    std::string hand = expected;
    int iteration = -1;
    // The vectors start with a stale 99 to show that reading replaces their contents instead of
    // appending.
    std::vector<int> m{99}, x{99}, y{99};
    aln.read_alignset_data(&hand[0], static_cast<int>(hand.size()), iteration, m, x, y);
    EXPECT_EQ(iteration, 3);
    EXPECT_EQ(m, members);
    EXPECT_EQ(x, xs);
    EXPECT_EQ(y, ys);
}

// A record is accepted only if its length fits its member count, 8 + 12 * count bytes, and offsets
// must be given for every member.
TEST(AlnSetRecord, BadLengthsAndMissingOffsetsAreFatal)
{
    dbalnimage aln;
    int iteration;
    std::vector<int> m, x, y;
    // One member needs 20 bytes; the trailing word makes it 24.
    std::string longer = bytes({0, 1, 5, 0, 0, 7});
    EXPECT_FATAL_STDOUT(aln.read_alignset_data(&longer[0], 24, iteration, m, x, y),
                     "read align data len error\nERROR an aligned-set record of 24 bytes is damaged: it does "
                     "not hold the 1 members it counts\n");
    // The explicit length keeps the zero byte, at which a plain C string would end. Two bytes
    // cannot hold even the iteration word.
    std::string stub("\x01\x00", 2);
    EXPECT_FATAL_STDOUT(aln.read_alignset_data(&stub[0], 2, iteration, m, x, y),
                     "read align data len error\nERROR an aligned-set record of 2 bytes is damaged: too short");
    // The 8-byte head is complete here, but a count of -1 has to be refused before it is used as a
    // size.
    std::string negative = bytes({0, -1});
    EXPECT_FATAL_STDOUT(aln.read_alignset_data(&negative[0], 8, iteration, m, x, y),
                     "read align data len error");

    // Two members with a single x offset: the encoder has to stop before it reads past the end of
    // xs.
    std::vector<int> members{1, 2}, xs{0}, ys{0, 0};
    char* record = nullptr;
    int length = 0;
    EXPECT_FATAL_STDOUT(aln.create_alignset_data(0, members, xs, ys, record, length),
                     "ERROR set record: 2 members but 1 x and 2 y offsets");
}

// A new set gets the highest stored id plus one, and 0 in an empty table. Gaps are not filled:
// with 0, 1, 5 and 256 stored, the next id is 257.
TEST(AlnSets, IdsGrowNumericallyFromZero)
{
    alntables t;
    std::vector<int> m{1}, x{0}, y{0};
    {
        stdout_capture cap;
        EXPECT_EQ(t.aln.create_align(0, m, x, y), 0);
        // The 20 bytes are the 8-byte head plus 12 bytes for the one member.
        EXPECT_EQ(cap.text(),
                  "inserting first item\ninserting data of length 20\ninserting 0\n"
                  "inserted new setid 0\n");
    }
    stdout_capture quiet;
    EXPECT_EQ(t.aln.create_align(0, m, x, y), 1);
    // 256 is 00 01 00 00: in byte order it would sort before 5.
    t.putset(5, 0, {1});
    t.putset(256, 0, {1});
    EXPECT_EQ(t.aln.create_align(0, m, x, y), 257);
    EXPECT_EQ(t.aln.checkaid(256), 1);
    EXPECT_EQ(t.aln.checkaid(4), 0);
}

// A raw tile is stored as the member code row * 32 + column, so row 1 with columns 4 and 5 gives
// 36 and 37. This limits columns to 0 to 31.
TEST(AlnSets, FirstLevelMemberCodesAndRefusal)
{
    alntables t;
    std::vector<int> rows{1, 1}, cols{4, 5}, xs{0, 3}, ys{0, 498};
    int aid;
    {
        stdout_capture quiet;
        aid = t.aln.create_firstaln_set(rows, cols, xs, ys);
    }
    EXPECT_EQ(alntables::raw(t.aln.db, bytes({aid})), bytes({0, 2, 36, 0, 0, 37, 3, 498}));

    // Column 32 would collide with the next row's column 0.
    std::vector<int> badcols{31, 32};
    // Row 1 with column 32 would give 64, the code of row 2 with column 0. The valid column 31
    // before it does not save the call.
    EXPECT_FATAL_STDOUT(t.aln.create_firstaln_set(rows, badcols, xs, ys),
                     "ERROR raw tile row 1 column 32 cannot be stored in a set");
    std::vector<int> negrows{-1, 0};
    EXPECT_FATAL_STDOUT(t.aln.create_firstaln_set(negrows, cols, xs, ys),
                     "ERROR raw tile row -1 column 4 cannot be stored");
    // The largest code that fits an int is 67108863 * 32 + 31 = 2147483647. One row further
    // overflows, and membercode answers -1 instead of wrapping around.
    EXPECT_EQ(dbalnimage::membercode(67108863, 31), 2147483647);
    EXPECT_EQ(dbalnimage::membercode(67108864, 0), -1);
    EXPECT_EQ(t.aln.checkaid(aid + 1), 0);  // nothing written by the refusals
}

// Reading starts with a buffer that is too small for this record and grows it once. A hundred
// members take 8 + 100 * 12 = 1208 bytes, and the new buffer is twice that, 2416.
TEST(AlnSets, LargeRecordIsReadAfterOneRegrowth)
{
    alntables t;
    std::vector<int> m, x, y;
    // Codes, x and y follow different patterns, so swapped or shifted fields would show up in the
    // comparison.
    for (int i = 0; i < 100; i++) {
        m.push_back(i);
        x.push_back(-i);
        y.push_back(i * 3);
    }
    stdout_capture cap;
    int aid = t.aln.create_align(2, m, x, y);
    int iteration = -1;
    std::vector<int> rm, rx, ry;
    // A second capture inside the first one, so the text compared below holds the lines of the
    // read without those of create_align.
    stdout_capture read;
    t.aln.get_alignedset_data(aid, iteration, rm, rx, ry);
    EXPECT_EQ(read.text(),
              "reading aligned set data 0\nreallocating 2416\nread 1208 bytes\n");
    EXPECT_EQ(iteration, 2);
    EXPECT_EQ(rm, m);
    EXPECT_EQ(rx, x);
    EXPECT_EQ(ry, y);
}

TEST(AlnSets, MissingSetIsFatal)
{
    alntables t;
    int iteration;
    std::vector<int> m, x, y;
    EXPECT_FATAL_STDOUT(t.aln.get_alignedset_data(9, iteration, m, x, y), "aid not found: 9\nERROR aligned set 9 has no record\n");
}

// Sets of one iteration are listed in the order they were written, not by id: 3, 7, 4. Code that
// relies on this order needs it to survive closing and reopening as well.
TEST(AlnSets, IterationIndexKeepsWritingOrderAcrossReopen)
{
    alntables t;
    t.putset(3, 1, {1});
    t.putset(7, 1, {1});
    t.putset(4, 1, {1});
    t.putset(5, 0, {1});
    // The stale 42 shows that get_align_sets replaces the list; an iteration without sets leaves
    // it empty.
    std::vector<int> aids{42};
    t.aln.get_align_sets(1, aids);
    EXPECT_EQ(aids, (std::vector<int>{3, 7, 4}));
    t.aln.get_align_sets(2, aids);
    EXPECT_TRUE(aids.empty());
    {
        // The same object is closed and initialised again on the environment that stayed open, so
        // the order must come from the files and not from memory.
        stdout_capture quiet;
        t.aln.close();
        t.aln.init(t.env.envptr());
    }
    t.aln.get_align_sets(1, aids);
    EXPECT_EQ(aids, (std::vector<int>{3, 7, 4}));
    // Every iteration holding sets once, in numeric order, also above one without.
    t.putset(8, 256, {1});
    // Two sets in iteration 3 must give one entry, and 2 must be skipped. In plain byte order 256
    // (00 01 00 00) would come before 1 (01 00 00 00), so the expected list also proves a numeric
    // comparison.
    t.putset(9, 3, {1});
    t.putset(10, 3, {1});
    std::vector<int> iterations{42};
    t.aln.get_iterations(iterations);
    EXPECT_EQ(iterations, (std::vector<int>{0, 1, 3, 256}));
}

// A set being built is stored under iteration -1 - level until it is finished: no
// iteration lists it, checkaid refuses it, and finishing stores exactly the bytes a
// finished set is written with.
TEST(AlnSets, UnfinishedSetsAreHiddenUntilFinishedAndRemovedWhole)
{
    alntables t;
    // Row 0 with columns 1 and 2 gives the member codes 1 and 2.
    std::vector<int> rows{0, 0}, cols{1, 2}, xs{0, 3}, ys{0, 104};
    std::vector<int> members{0, 1};
    int done0, open0, open1;
    {
        stdout_capture quiet;
        done0 = t.aln.create_firstaln_set(rows, cols, xs, ys);
        // An unfinished set takes the next id like any other, but its iteration word is -1 - 0 =
        // -1. The level 1 set below gets -1 - 1 = -2. The rest of the record is the same as for a
        // finished set.
        open0 = t.aln.create_firstaln_set(rows, cols, xs, ys, dbalnimage::setstate::unfinished);
        open1 = t.aln.create_align(1, members, xs, ys, dbalnimage::setstate::unfinished);
    }
    EXPECT_EQ(done0, 0);
    EXPECT_EQ(open0, 1);
    EXPECT_EQ(open1, 2);
    EXPECT_EQ(alntables::raw(t.aln.db, bytes({0})), bytes({0, 2, 1, 0, 0, 2, 3, 104}));
    EXPECT_EQ(alntables::raw(t.aln.db, bytes({1})), bytes({-1, 2, 1, 0, 0, 2, 3, 104}));
    EXPECT_EQ(alntables::raw(t.aln.db, bytes({2})), bytes({-2, 2, 0, 0, 0, 1, 3, 104}));

    std::vector<int> aids{42};
    t.aln.get_align_sets(0, aids);
    EXPECT_EQ(aids, (std::vector<int>{0}));
    t.aln.get_align_sets(1, aids);
    EXPECT_TRUE(aids.empty());
    // Negative index keys sort before every iteration, the highest level first.
    t.aln.get_unfinished_sets(aids);
    EXPECT_EQ(aids, (std::vector<int>{2, 1}));
    std::vector<int> iterations;
    t.aln.get_iterations(iterations);
    EXPECT_EQ(iterations, (std::vector<int>{0}));
    {
        // Both an unfinished and an unknown id give 0, but only the unfinished one prints a
        // reason.
        stdout_capture out;
        EXPECT_EQ(t.aln.checkaid(0), 1);
        EXPECT_EQ(t.aln.checkaid(1), 0);
        EXPECT_EQ(t.aln.checkaid(9), 0);
        EXPECT_EQ(out.text(),
                  "ERROR set 1 is incomplete: the run that built it stopped before all its "
                  "images were written\n");
    }

    // Finished: the bytes of a set written finished, listed after the sets before.
    {
        stdout_capture quiet;
        // Finishing turns the iteration word -1 back into 0. The set thereby moves to the index
        // entries of iteration 0 and is listed after set 0, which was there first.
        t.aln.finish_align(1);
        t.aln.finish_align(0);  // a finished set stays as it is
    }
    EXPECT_EQ(alntables::raw(t.aln.db, bytes({1})), alntables::raw(t.aln.db, bytes({0})));
    t.aln.get_align_sets(0, aids);
    EXPECT_EQ(aids, (std::vector<int>{0, 1}));
    EXPECT_EQ(t.aln.checkaid(1), 1);

    // Removal takes the unfinished set's images, mask and record, nothing else.
    image2d img = ramp(4, 5, 1.0);
    {
        stdout_capture quiet;
        // Different slices and channels make sure that removal finds the images by set id. Set 1
        // gets an image and a mask as well, to show that a finished set keeps them.
        t.aln.add_aligned_image(2, 0, 0, &img);
        t.aln.add_aligned_image(2, 5, 1, &img);
        t.aln.set_aligned_mask(2, &img);
        t.aln.add_aligned_image(1, 0, 0, &img);
        t.aln.set_aligned_mask(1, &img);
    }
    {
        stdout_capture out;
        // The return value counts removed sets, not images. The printed iteration 1 is recovered
        // from the stored -2.
        EXPECT_EQ(t.aln.remove_unfinished(), 1);
        EXPECT_EQ(out.text(), "removing unfinished set 2 of iteration 1: 2 images\n");
    }
    EXPECT_EQ(alntables::raw(t.aln.db, bytes({2})), "<missing>");
    EXPECT_EQ(alntables::raw(t.aln.maskdb, bytes({2})), "<missing>");
    EXPECT_FALSE(t.aln.has_aligned_image(2, 0, 0));
    EXPECT_FALSE(t.aln.has_aligned_image(2, 5, 1));
    EXPECT_TRUE(t.aln.has_aligned_image(1, 0, 0));
    EXPECT_NE(alntables::raw(t.aln.maskdb, bytes({1})), "<missing>");
    t.aln.get_unfinished_sets(aids);
    EXPECT_TRUE(aids.empty());
    {
        stdout_capture quiet;
        EXPECT_EQ(t.aln.remove_unfinished(), 0);
    }

    // No set is stored finished under a negative iteration.
    EXPECT_FATAL_STDOUT(t.aln.create_align(-1, members, xs, ys),
                        "ERROR a set cannot be stored in iteration -1");
}

// Follows one image into the image table, its channel index and back. Channel 258 is 02 01 00 00
// as a word, so its two low bytes differ and a wrong half or a swapped byte order would be
// noticed.
TEST(AlnImages, KeysAndRecordsMatchTheLayoutAndRoundTrip)
{
    alntables t;
    image2d img = ramp(20, 24, 0.75);
    {
        stdout_capture cap;
        t.aln.add_aligned_image(6, 2, 258, &img);
        std::string out = cap.text();
        // The line goes on with the compressed size, which is not fixed here, so the text is
        // searched rather than compared whole.
        EXPECT_NE(out.find("adding aligned image: 6 slice 2 channel 258 20x24 "), std::string::npos)
            << out;
        EXPECT_NE(out.find("SET: 6 2 258\n"), std::string::npos) << out;
    }
    // Key {aid, slice, channel}; the record is the stored image record (rows, cols).
    std::string record = alntables::raw(t.aln.imagedb, bytes({6, 2, 258}));
    ASSERT_NE(record, "<missing>");
    EXPECT_EQ(record.substr(0, 8), bytes({20, 24}));
    // The channel index holds the low half of the channel: 02 01.
    Dbc* cursor = nullptr;
    t.aln.imagechanneldb->cursor(nullptr, &cursor, 0);
    Dbt k, pk, d;
    // pget on the index returns the index key, the primary key and the record. Each is allocated
    // by the library and has to be freed separately.
    k.set_flags(DB_DBT_MALLOC);
    pk.set_flags(DB_DBT_MALLOC);
    d.set_flags(DB_DBT_MALLOC);
    ASSERT_EQ(cursor->pget(&k, &pk, &d, DB_FIRST), 0);
    EXPECT_EQ(std::string(static_cast<char*>(k.get_data()), k.get_size()),
              std::string("\x02\x01", 2));
    EXPECT_EQ(std::string(static_cast<char*>(pk.get_data()), pk.get_size()), bytes({6, 2, 258}));
    free(k.get_data());
    free(pk.get_data());
    free(d.get_data());
    // The cursor has to be closed before the destructor of t closes the table under it.
    cursor->close();

    image2d back;
    {
        stdout_capture quiet;
        ASSERT_EQ(t.aln.get_aligned_image(6, 2, 258, &back), 0);
    }
    ASSERT_EQ(back.height, 20);
    ASSERT_EQ(back.width, 24);
    // Storing rounds the pixels, so each may come back up to 1/16777216 away from its original.
    for (int i = 0; i < 20 * 24; i++)
        EXPECT_NEAR(back.data[i], img.data[i], 1.0 / 16777216) << i;
}

// A missing image is an ordinary result: the call prints the key, returns DB_NOTFOUND and leaves
// the target's size and pixels as they were. A missing mask or set record ends the process
// instead.
TEST(AlnImages, MissingImageIsReportedAndLeavesTheTarget)
{
    alntables t;
    image2d keep = ramp(3, 3, 0.5);
    stdout_capture cap;
    EXPECT_EQ(t.aln.get_aligned_image(1, 4, 0, &keep), DB_NOTFOUND);
    EXPECT_EQ(cap.text(), "failed to get aligned image\n1 slice: 4 channel: 0\nret: -30988\n");
    EXPECT_EQ(keep.height, 3);
    EXPECT_DOUBLE_EQ(keep.data[4], 4 * 0.5 / 97);
}

// Encoding, storing, reading and decoding can be done as separate steps, and they must give the
// same bytes, pixels and messages as the combined calls. The separate read writes its messages to
// the stream it is given, while get_aligned_size uses standard output.
TEST(AlnImages, RecordsStoredAndReadInStepsAndSizesFromTheHead)
{
    alntables t;
    image2d img = ramp(30, 41, 0.75);
    // A record encoded elsewhere, stored with the lines add_aligned_image prints.
    wltcompress c;
    std::ostringstream encodelog;
    c.compressimage(img, true, encodelog);
    {
        stdout_capture cap;
        t.aln.put_aligned_record(5, 1, 2, 30, 41, c.compressdata(), c.compresssize());
        EXPECT_EQ(cap.text(), "adding aligned image: 5 slice 1 channel 2 30x41 " +
                                  std::to_string(c.compresssize()) + " bytes\nSET: 5 1 2\n");
    }
    // The record is stored byte for byte as it was passed in.
    EXPECT_EQ(alntables::raw(t.aln.imagedb, bytes({5, 1, 2})),
              std::string(c.compressdata(), c.compresssize()));

    storedrecord record;
    std::ostringstream log;
    ASSERT_EQ(t.aln.get_aligned_record(5, 1, 2, record, log), 0);
    EXPECT_EQ(log.str(), "");
    image2d back, whole;
    std::string error;
    ASSERT_EQ(dbalnimage::decode_aligned_record(record, back, error), 0);
    {
        stdout_capture quiet;
        ASSERT_EQ(t.aln.get_aligned_image(5, 1, 2, &whole), 0);
    }
    ASSERT_EQ(back.npixels(), whole.npixels());
    // Exact equality is right here, unlike in a comparison with the source image: both results are
    // decoded from the same stored bytes.
    EXPECT_EQ(std::memcmp(back.data, whole.data, whole.npixels() * sizeof(double)), 0);
    int rows = 0, cols = 0;
    {
        stdout_capture cap;
        EXPECT_EQ(t.aln.get_aligned_size(5, 1, 2, rows, cols), 0);
        EXPECT_EQ(cap.text(), "");
    }
    EXPECT_EQ(rows, 30);
    EXPECT_EQ(cols, 41);

    const std::string missing = "failed to get aligned image\n5 slice: 9 channel: 2\nret: -30988\n";
    storedrecord none;
    std::ostringstream missinglog;
    EXPECT_EQ(t.aln.get_aligned_record(5, 9, 2, none, missinglog), DB_NOTFOUND);
    EXPECT_EQ(missinglog.str(), missing);
    {
        stdout_capture cap;
        EXPECT_EQ(t.aln.get_aligned_size(5, 9, 2, rows, cols), DB_NOTFOUND);
        EXPECT_EQ(cap.text(), missing);
    }

    // A record of no bytes is the error get_aligned_image ends the process with.
    storedrecord empty;
    // With a buffer present, the refusal rests on the size of 0 and not on a null pointer.
    empty.bytes.reset(new char[1]);
    EXPECT_EQ(dbalnimage::decode_aligned_record(empty, back, error), -1);
    EXPECT_EQ(error, "ERROR record size = 0\n");
}

// Both listings are limited to one set, name each value once and come out ascending although slice
// 2 was written first. Slice 0 exists in two channels and is listed once; slice 9 belongs to set 4
// and stays out. getslices appends, so the -1 remains in front.
TEST(AlnImages, SlicesAndChannelsAscending)
{
    alntables t;
    image2d img = ramp(8, 8, 0.5);
    stdout_capture quiet;
    for (int s : {2, 0, 1}) t.aln.add_aligned_image(3, s, 1, &img);
    t.aln.add_aligned_image(3, 0, 0, &img);
    t.aln.add_aligned_image(4, 9, 9, &img);
    std::vector<int> slices{-1}, channels;
    t.aln.getslices(3, slices);
    t.aln.getchannels(3, channels);
    EXPECT_EQ(slices, (std::vector<int>{-1, 0, 1, 2}));
    EXPECT_EQ(channels, (std::vector<int>{0, 1}));
}

// The parameter is the flag word with which the environment is opened.
class AlnDelete : public ::testing::TestWithParam<unsigned int> {};

// deleteaid removes a set's images, its record and its index entries, but leaves the mask, whereas
// remove_unfinished takes the mask too.
TEST_P(AlnDelete, DeletesImagesAndRecordButKeepsTheMask)
{
    alntables t(GetParam());
    image2d img = ramp(8, 8, 0.5);
    std::vector<int> m{1}, x{0}, y{0};
    int aid;
    {
        stdout_capture quiet;
        aid = t.aln.create_align(0, m, x, y);
        t.aln.create_align(0, m, x, y);
        // Three channels of 20 slices make the 60 images reported below. The neighbouring set aid
        // + 1 gets one image, which has to survive.
        for (int c = 0; c < 3; c++)
            for (int s = 0; s < 20; s++) t.aln.add_aligned_image(aid, s, c, &img);
        t.aln.add_aligned_image(aid + 1, 0, 0, &img);
        t.aln.set_aligned_mask(aid, &img);
    }
    {
        stdout_capture cap;
        t.aln.deleteaid(aid);
        EXPECT_EQ(cap.text(), "deleted 60 images\n");
    }
    EXPECT_EQ(t.aln.checkaid(aid), 0);
    EXPECT_EQ(t.aln.checkaid(aid + 1), 1);
    std::vector<int> aids;
    t.aln.get_align_sets(0, aids);
    EXPECT_EQ(aids, std::vector<int>{aid + 1});
    std::vector<int> slices;
    t.aln.getslices(aid, slices);
    EXPECT_TRUE(slices.empty());
    t.aln.getslices(aid + 1, slices);
    EXPECT_EQ(slices, std::vector<int>{0});
    image2d mask;
    {
        stdout_capture quiet;
        t.aln.get_aligned_mask(aid, &mask);
    }
    EXPECT_EQ(mask.height, 8);

    stdout_capture cap;
    // An id without any records is not an error; the count is simply 0.
    t.aln.deleteaid(77);
    EXPECT_EQ(cap.text(), "deleted 0 images\n");
}

// With and without transactions in the environment.
INSTANTIATE_TEST_SUITE_P(OpenFlags, AlnDelete, ::testing::Values(2833u, 529u));

// Masks go through the same kind of stored record as images, starting with rows and columns.
TEST(AlnMasks, RoundTripAndMissingMaskIsFatal)
{
    alntables t;
    image2d mask;
    mask.create(10, 12);
    for (int i = 0; i < 10 * 12; i++) mask.data[i] = (i % 3 == 0) ? 1.0 : 0.0;
    {
        stdout_capture cap;
        t.aln.set_aligned_mask(2, &mask);
        EXPECT_NE(cap.text().find("adding mask image: 2 10x12 "), std::string::npos);
    }
    EXPECT_EQ(alntables::raw(t.aln.maskdb, bytes({2})).substr(0, 8), bytes({10, 12}));
    image2d back;
    {
        stdout_capture cap;
        t.aln.get_aligned_mask(2, &back);
        std::string out = cap.text();
        EXPECT_NE(out.find("got record of size: "), std::string::npos);
        EXPECT_NE(out.find("imagesz: 10 12\n"), std::string::npos);
    }
    ASSERT_EQ(back.height, 10);
    // A mask value of 1.0 comes back as 16777215/16777216, the largest storable value below 1, so
    // code reading masks must not test for equality with 1.0.
    for (int i = 0; i < 10 * 12; i++)
        EXPECT_NEAR(back.data[i], mask.data[i] ? 16777215.0 / 16777216 : 0.0, 1e-12);
    EXPECT_FATAL_STDOUT(t.aln.get_aligned_mask(3, &back),
                     "failed to get aligned map\n3\nERROR: key not found\n4\nret: -30988\n");
}

// A link list is stored as bare links of six ints, 24 bytes each, with no count in front; two
// links make 48 bytes. The number of links therefore follows from the record length.
TEST(AlnLinks, ListBytesRoundTripAndEmptyList)
{
    alntables t;
    std::vector<dbalnimage::image_conn> links{{0, 1, 51, -1200, 461, 1200},
                                               {1, 0, -461, -1200, -51, 1200}};
    t.aln.set_imconnection(4, links);
    EXPECT_EQ(alntables::raw(t.aln.conndb, bytes({4})),
              bytes({0, 1, 51, -1200, 461, 1200, 1, 0, -461, -1200, -51, 1200}));
    std::vector<dbalnimage::image_conn> back{{9, 9, 9, 9, 9, 9}};
    EXPECT_EQ(t.aln.get_imconnection(4, back), 0);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(std::memcmp(back.data(), links.data(), 48), 0);

    std::vector<dbalnimage::image_conn> none;
    t.aln.set_imconnection(5, none);
    // An empty list is stored as four zero bytes, too short for a link, which keeps "no links"
    // distinct from "no record".
    EXPECT_EQ(alntables::raw(t.aln.conndb, bytes({5})), std::string(4, '\0'));
    back.assign(1, {});
    EXPECT_EQ(t.aln.get_imconnection(5, back), 0);
    EXPECT_TRUE(back.empty());
    back.assign(1, {});
    // The missing record is told apart from the empty list only by the return value; the output
    // vector is cleared in both cases.
    EXPECT_EQ(t.aln.get_imconnection(6, back), DB_NOTFOUND);
    EXPECT_TRUE(back.empty());

    EXPECT_EQ(t.aln.deleteconnection(4), 0);
    // The second call finds nothing left to delete and reports that without ending the process.
    EXPECT_EQ(t.aln.deleteconnection(4), DB_NOTFOUND);
}

// Forty links take 40 * 24 = 960 bytes. The fields depend on i in different ways, so a lost,
// repeated or shifted part of the list would be noticed.
TEST(AlnLinks, FortyLinksNeedOneRegrowth)
{
    alntables t;
    std::vector<dbalnimage::image_conn> links;
    for (int i = 0; i < 40; i++) links.push_back({i, i + 1, -i, i, 2 * i, 3 * i});
    t.aln.set_imconnection(0, links);
    std::vector<dbalnimage::image_conn> back;
    EXPECT_EQ(t.aln.get_imconnection(0, back), 0);
    ASSERT_EQ(back.size(), 40u);
    EXPECT_EQ(std::memcmp(back.data(), links.data(), 960), 0);
}

// The object knows its file names before any database is open, and closing it unopened succeeds.
// The order of the list is part of the check: primaries first, then indexes.
TEST(AlnTables, FileListAndIndexesRebuiltFromPrimary)
{
    dbalnimage aln;
    EXPECT_EQ(aln.dbname, "imagealn_set.db");
    EXPECT_EQ(aln.files,
              (std::vector<std::string>{"imagealn_set.db", "imagealn_mask.db", "imagealn_image.db",
                                        "imagealn_conn.db", "imagealn_set_iter_idx.db",
                                        "imagealn_image_id_idx.db",
                                        "imagealn_image_channel_idx.db"}));
    EXPECT_EQ(aln.db, nullptr);
    EXPECT_EQ(aln.close(), 0);

    // An index file that went missing is built again from its primary on open.
    alntables t;
    t.putset(8, 2, {1});
    {
        stdout_capture quiet;
        // The tables are closed before the index file is removed, while the environment stays open
        // to carry out the removal. init then creates the index anew and fills it from the set
        // records.
        t.aln.close();
        t.env.removedb("imagealn_set_iter_idx.db");
        t.aln.init(t.env.envptr());
    }
    std::vector<int> aids;
    t.aln.get_align_sets(2, aids);
    EXPECT_EQ(aids, std::vector<int>{8});
}

}  // namespace
