// The stored co-occurrence record: byte for byte against a record written out by hand
// from its layout, round trips of real windows, and the length check of the reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GLCP.h"
#include "databuffer.h"
#include "glcp_reference.h"
#include "image2d.h"
#include "stdout_death.h"

namespace {

std::vector<unsigned char> bytes_of(databuffer& b)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.getptr());
    return std::vector<unsigned char>(p, p + b.size());
}

// The record of deltas {2, 4}, theta {900}, mean 1.5; entropy, contrast, correlation
// and power 2, 0.25, NaN, -1 under (2, 900) and 0.5, 0, 1, 2 under (4, 900).
const std::vector<unsigned char> kHandRecord = {
    0x01, 0x00, 0x00, 0x00,                          // nthetas 1
    0x02, 0x00, 0x00, 0x00,                          // ndeltas 2
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f,  // mean 1.5
    0x02, 0x00, 0x00, 0x00,                          // delta 2
    0x84, 0x03, 0x00, 0x00,                          // theta 900
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // entropy 2
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd0, 0x3f,  // contrast 0.25
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x7f,  // correlation NaN
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0xbf,  // power -1
    0x04, 0x00, 0x00, 0x00,                          // delta 4
    0x84, 0x03, 0x00, 0x00,                          // theta 900
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f,  // entropy 0.5
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // contrast 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f,  // correlation 1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // power 2
};

TEST(CooccurrenceRecord, WritesTheLayoutByteForByteAndReadsItBack)
{
    const double nan = std::nan("");
    GLCP g;
    g.deltas.insert(2);
    g.deltas.insert(4);
    g.thetas.insert(900);
    const GLCP::key a(2, 900), b(4, 900);
    g.entropymap[a] = 2;
    g.contrastmap[a] = 0.25;
    g.correlationmap[a] = nan;
    g.powermap[a] = -1;
    g.entropymap[b] = 0.5;
    g.contrastmap[b] = 0;
    g.correlationmap[b] = 1;
    g.powermap[b] = 2;
    g.mean = 1.5;
    databuffer out;
    out.append("junk", 4);  // emptied first
    g.serialize(out);
    EXPECT_EQ(out.segs.size(), 1u);
    EXPECT_EQ(bytes_of(out), kHandRecord);

    GLCP r;
    r.x = 3;
    std::vector<unsigned char> copy = kHandRecord;
    r.deserialize(reinterpret_cast<char*>(copy.data()), int(copy.size()));
    EXPECT_EQ(r.x, 3);  // the window fields are not the record's
    EXPECT_EQ(std::vector<int>(r.deltas.begin(), r.deltas.end()), (std::vector<int>{2, 4}));
    EXPECT_EQ(std::vector<int>(r.thetas.begin(), r.thetas.end()), (std::vector<int>{900}));
    EXPECT_TRUE(r.comatrices.empty());
    EXPECT_EQ(r.mean, 1.5);
    EXPECT_EQ(r.entropymap[a], 2);
    EXPECT_EQ(r.contrastmap[a], 0.25);
    EXPECT_TRUE(std::isnan(r.correlationmap[a]));
    EXPECT_EQ(r.powermap[a], -1);
    EXPECT_EQ(r.entropymap[b], 0.5);
    EXPECT_EQ(r.contrastmap[b], 0);
    EXPECT_EQ(r.correlationmap[b], 1);
    EXPECT_EQ(r.powermap[b], 2);
}

// Window size 14: 8 thetas and 3 deltas, 976 bytes, entries (2, 0), (2, 225), ...
TEST(CooccurrenceRecord, AWindowOf14RoundTripsIn976Bytes)
{
    image2d img;
    img.create(40, 40);
    std::mt19937 rng(6);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (size_t k = 0; k < img.npixels(); k++)
        img.data[k] = u(rng);
    for (int i = 0; i < 15; i++)
        for (int j = 0; j < 15; j++)
            img.data[size_t(i) * 40 + j] = 1.0;  // one window of one grey level: NaN correlations

    for (int row : {20, 7}) {
        GLCP g;
        ASSERT_EQ(g.init(&img, row, 7 + (row == 20 ? 15 : 0), 14), 0);
        databuffer out;
        g.serialize(out);
        ASSERT_EQ(out.size(), 976);
        const char* p = out.getptr();
        int32_t nthetas, ndeltas, delta0, theta0, theta1;
        std::memcpy(&nthetas, p, 4);
        std::memcpy(&ndeltas, p + 4, 4);
        std::memcpy(&delta0, p + 16, 4);
        std::memcpy(&theta0, p + 20, 4);
        std::memcpy(&theta1, p + 60, 4);
        EXPECT_EQ(nthetas, 8);
        EXPECT_EQ(ndeltas, 3);
        EXPECT_EQ(delta0, 2);
        EXPECT_EQ(theta0, 0);
        EXPECT_EQ(theta1, 225);

        GLCP r;
        r.deserialize(out.getptr(), out.size());
        EXPECT_EQ(captured_stdout([&] { g.checkequal(r); }), "");
        for (auto& item : g.entropymap) {
            const GLCP::key& k = item.first;
            EXPECT_TRUE(same_bits(r.entropymap[k], item.second));
            EXPECT_TRUE(same_bits(r.contrastmap[k], g.contrastmap[k]));
            EXPECT_TRUE(same_bits(r.correlationmap[k], g.correlationmap[k]));
            EXPECT_TRUE(same_bits(r.powermap[k], g.powermap[k]));
        }
        EXPECT_EQ(row == 7, std::isnan(r.correlationmap[GLCP::key(4, 450)]));
        GLCP::mask all = {1, 1, 1, 1, 1};
        std::vector<double*> a, b;
        int na, nb;
        g.getfeaturets(a, all, na);
        r.getfeaturets(b, all, nb);
        ASSERT_EQ(na, 13);
        ASSERT_EQ(nb, 13);
        for (int t = 0; t < 8; t++) {
            EXPECT_EQ(std::memcmp(a[t], b[t], 13 * sizeof(double)), 0);
            delete[] a[t];
            delete[] b[t];
        }
    }
}

TEST(CooccurrenceRecord, OddButWellFormedRecords)
{
    // No keys: the counts and the mean.
    GLCP g;
    g.mean = 2.5;
    databuffer out;
    g.serialize(out);
    ASSERT_EQ(out.size(), 16);
    GLCP r;
    r.deserialize(out.getptr(), out.size());
    EXPECT_TRUE(r.entropymap.empty());
    EXPECT_TRUE(r.deltas.empty());
    EXPECT_EQ(r.mean, 2.5);

    // A key missing from a map is written as 0.
    g.deltas.insert(2);
    g.thetas.insert(0);
    g.serialize(out);
    ASSERT_EQ(out.size(), 56);
    r.deserialize(out.getptr(), out.size());
    EXPECT_EQ(r.entropymap[GLCP::key(2, 0)], 0);
    EXPECT_EQ(r.powermap[GLCP::key(2, 0)], 0);

    // Counts of 0 or below mean no entries; entries out of order are sorted, and of a
    // key stored twice the later entry wins.
    std::vector<unsigned char> rec(16, 0);
    rec[0] = 0xff, rec[1] = 0xff, rec[2] = 0xff, rec[3] = 0xff;  // nthetas -1
    rec[4] = 5;
    r.deserialize(reinterpret_cast<char*>(rec.data()), 16);
    EXPECT_TRUE(r.entropymap.empty());

    rec = kHandRecord;
    std::vector<unsigned char> entry(kHandRecord.begin() + 16, kHandRecord.begin() + 56);
    rec.insert(rec.end(), entry.begin(), entry.end());  // (2, 900) again, after (4, 900)
    rec[4] = 3;                                          // three entries
    rec[96 + 8 + 7] = 0xc0;                              // its entropy: -2 in place of 2
    r.deserialize(reinterpret_cast<char*>(rec.data()), int(rec.size()));
    EXPECT_EQ(std::vector<int>(r.deltas.begin(), r.deltas.end()), (std::vector<int>{2, 4}));
    EXPECT_EQ(r.entropymap.size(), 2u);
    EXPECT_EQ(r.entropymap.begin()->first, GLCP::key(2, 900));
    EXPECT_EQ(r.entropymap[GLCP::key(2, 900)], -2.0);
    EXPECT_EQ(r.entropymap[GLCP::key(4, 900)], 0.5);
}

// The length must be exactly 16 + 40 x ndeltas x nthetas, checked before any entry is
// read, in 64 bits.
TEST(CooccurrenceRecordDeathTest, ALengthThatDoesNotMatchTheCountsEndsTheProcess)
{
    const struct {
        int32_t nthetas, ndeltas;
        int size;
    } cases[] = {
        {8, 3, 975},
        {8, 3, 977},
        {0, 0, 15},                  // no room for the counts and the mean
        {0, 0, 17},
        {1, 1, 16},
        {65536, 65536, 56},          // 2^32 entries: wraps to 0 in 32 bits
        {2147483647, 2147483647, 56},
        {107374183, 1, 16},          // 40 x entries wraps to 8 in 32 bits
    };
    for (const auto& c : cases) {
        std::vector<char> rec(std::max(c.size, 16), 0);
        std::memcpy(rec.data(), &c.nthetas, 4);
        std::memcpy(rec.data() + 4, &c.ndeltas, 4);
        GLCP r;
        EXPECT_FATAL_STDOUT(r.deserialize(rec.data(), c.size), "^ERROR size does not match\n$")
            << c.nthetas << " " << c.ndeltas << " " << c.size;
    }
    GLCP r;
    EXPECT_FATAL_STDOUT(r.deserialize(nullptr, 0), "^ERROR size does not match\n$");
}

}  // namespace
