#include <gtest/gtest.h>
#include <unistd.h>

#include <bzlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image2d.h"
#include "stdout_death.h"
#include "tempdir.h"
#include "wavelet.h"
#include "wltcompress.h"

namespace {

// Test pictures with values that are multiples of 2^-24 in [0, 1).
image2d picture(int rows, int cols, const std::string& kind, unsigned seed = 7)
{
    image2d img;
    img.create(rows, cols);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, 16777215);
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) {
            double v = 0;
            if (kind == "ramp")
                v = std::floor((double)(i * cols + j) / (rows * cols) * 16777216.0) / 16777216.0;
            else if (kind == "noise")
                v = any(rng) / 16777216.0;
            else if (kind == "checker")  // extremes next to each other: the largest details
                v = ((i + j) % 2) ? 16777215.0 / 16777216.0 : 0.0;
            img.data[(size_t)i * cols + j] = v;
        }
    }
    return img;
}

// The encode and decode roads of every image table.
std::string encode(image2d& img)
{
    wltcompress c;
    c.compressimage(img, false);
    return std::string(c.compressdata(), c.compresssize());
}

image2d decode(std::string record)
{
    wltcompress c;
    image2d out;
    EXPECT_EQ(c.decompressimage(out, record.data(), (int)record.size()), 0);
    return out;
}

int32_t le32(const std::string& s, size_t at)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
}

std::string le32bytes(int32_t v)
{
    std::string s(4, '\0');
    for (int k = 0; k < 4; k++)
        s[k] = (char)(((uint32_t)v >> (8 * k)) & 0xff);
    return s;
}

std::string bunzip(const std::string& in)
{
    std::vector<char> out(64 << 20);
    unsigned int len = (unsigned)out.size();
    EXPECT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &len, const_cast<char*>(in.data()),
                                         (unsigned)in.size(), 0, 0),
              BZ_OK);
    return std::string(out.data(), len);
}

std::string bzip(const std::string& in)
{
    std::vector<char> out(in.size() + in.size() / 100 + 1000);
    unsigned int len = (unsigned)out.size();
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()),
                                       (unsigned)in.size(), 9, 0, 60),
              BZ_OK);
    return std::string(out.data(), len);
}

TEST(Wavelet, OneDimensionalPairs)
{
    wavelet w;
    w.intmode = 1;
    double a[2] = {3, 8}, b[2] = {8, 3}, out[2], back[2];
    w.strans(a, out, 2);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 5);
    w.istrans(out, out + 1, back, 1);
    EXPECT_EQ(back[0], 3);
    EXPECT_EQ(back[1], 8);
    w.strans(b, out, 2);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], -5);
    w.istrans(out, out + 1, back, 1);
    EXPECT_EQ(back[0], 8);
    EXPECT_EQ(back[1], 3);
}

void forward_half()
{
    wavelet w;
    w.intmode = 1;
    double in[2] = {0.5, 1.5}, out[2];
    w.strans(in, out, 2);
}

TEST(Wavelet, IntegerModeRefusesFractions)
{
    EXPECT_FATAL_STDOUT(forward_half(), "^ERROR strans input2 0.5\n0.5 1.5 \n");
    // A fraction of -0.5 passes the checks (the C library gives it a negative fraction).
    wavelet w;
    w.intmode = 1;
    double in[2] = {-0.5, 0.5}, out[2];
    w.strans(in, out, 2);
    EXPECT_EQ(out[0], -1);  // round(floor(0.5) - 0.5) = round(-0.5)
    EXPECT_EQ(out[1], 1);
}

TEST(Wavelet, DiagonalDetailsOfACheckerboardReachTwiceTheRange)
{
    image2d img = picture(72, 72, "checker");
    img.multquantize(16777216);
    wavelet w;
    w.analyze(img, 1);
    double top = 0;
    for (size_t k = 0; k < w.levels[0]->hh->npixels(); k++)
        top = std::max(top, std::fabs(w.levels[0]->hh->data[k]));
    EXPECT_EQ(top, 2.0 * 16777215);  // beyond 2^24: the record must not clip it
}

TEST(Wavelet, PyramidShapeFollowsPaddingAndEvenSides)
{
    image2d img = picture(130, 130, "noise");
    img.multiply(16777216);
    for (size_t k = 0; k < img.npixels(); k++)
        img.data[k] = std::floor(img.data[k]);
    wavelet direct;
    direct.intmode = 1;
    direct.strans(img);
    ASSERT_EQ(direct.levels.size(), 2u);  // one split: 65 is odd
    EXPECT_EQ(direct.levels[0]->hl->height, 65);
    EXPECT_EQ(direct.head->hl->height, 65);

    wavelet padded;
    padded.analyze(img, 1);  // 136 x 136: 68, then 34
    ASSERT_EQ(padded.levels.size(), 3u);
    EXPECT_EQ(padded.levels[0]->hh->width, 68);
    EXPECT_EQ(padded.levels[1]->hh->width, 34);
    EXPECT_EQ(padded.head->hl->width, 34);
    EXPECT_EQ(padded.head->lh, nullptr);
    EXPECT_EQ(padded.head->next, padded.levels[1]);

    image2d back;
    ASSERT_EQ(padded.istrans(back, 1), 0);
    ASSERT_EQ(back.height, 130);
    ASSERT_EQ(back.width, 130);
    for (size_t k = 0; k < img.npixels(); k++)
        ASSERT_EQ(back.data[k], img.data[k]) << k;
}

TEST(Wavelet, DetailViews)
{
    image2d img = picture(136, 136, "noise");
    img.multquantize(16777216);
    wavelet w;
    w.analyze(img, 1);  // details of 68 and 34, low-pass 34
    ASSERT_EQ(w.levels.size(), 3u);
    image2d mag, dir, level0, level1, map;
    ASSERT_EQ(w.calcgradmag(0, mag), 0);
    ASSERT_EQ(w.calcgradvector(1, dir), 0);
    const wavelet::wavelettree* f = w.levels[0];
    const wavelet::wavelettree* c = w.levels[1];
    EXPECT_EQ(mag.height, 68);
    EXPECT_DOUBLE_EQ(mag.data[100], std::sqrt(f->hl->data[100] * f->hl->data[100] + f->lh->data[100] * f->lh->data[100]));
    EXPECT_EQ(dir.height, 34);
    EXPECT_DOUBLE_EQ(dir.data[7], std::atan2(c->hl->data[7], c->lh->data[7]));

    // Magnitude maps have the padded image's size; the map sums levels 1 to 3 of
    // those present (here level 1 alone).
    ASSERT_EQ(w.gethplevel(level0, 0), 0);
    ASSERT_EQ(w.gethplevel(level1, 1), 0);
    ASSERT_EQ(w.gethpmap(map), 0);
    EXPECT_EQ(level0.height, 136);
    EXPECT_EQ(level0.width, 136);
    EXPECT_GE(level0.min(), 0.0);
    EXPECT_EQ(level0.data[0], std::fabs(f->hl->data[0]) + std::fabs(f->lh->data[0]) + std::fabs(f->hh->data[0]));
    for (size_t k = 0; k < map.npixels(); k++)
        ASSERT_EQ(map.data[k], level1.data[k]);

    // The low-pass node and indexes past the pyramid have no details.
    EXPECT_EQ(w.calcgradmag(2, mag), -1);
    EXPECT_EQ(w.gethplevel(mag, 7), -1);
    EXPECT_EQ(w.calcgradvector(-1, mag), -1);
}

// Sizes that exercise padding and zero to five detail levels; the checkerboard (whose
// diagonal details are the largest there are) and noise at every depth.
TEST(StoredImageRecord, RoundTripsExactlyForEveryKindOfPicture)
{
    struct { int rows, cols; size_t blocks; std::vector<const char*> kinds; } cases[] = {
        {8, 8, 1, {"ramp", "noise", "checker"}},
        {50, 40, 1, {"ramp", "noise", "checker"}},
        {65, 70, 2, {"ramp", "noise", "checker"}},      // padded to 72 x 72
        {130, 136, 3, {"ramp", "noise", "checker"}},    // padded to 136 x 136
        {512, 512, 4, {"noise", "checker"}},
        {1001, 1024, 4, {"noise"}},                     // padded to 1008 x 1032
        {1024, 1024, 5, {"checker"}},
        {2048, 2048, 6, {"checker"}},
    };
    for (auto& c : cases) {
        for (const char* kind : c.kinds) {
            image2d img = picture(c.rows, c.cols, kind);
            const std::string rec = encode(img);
            EXPECT_EQ((size_t)le32(rec, 8), c.blocks) << c.rows << "x" << c.cols;
            image2d back = decode(rec);
            ASSERT_EQ(back.height, c.rows);
            ASSERT_EQ(back.width, c.cols);
            size_t wrong = 0;
            for (size_t k = 0; k < img.npixels(); k++)
                wrong += back.data[k] != img.data[k];
            EXPECT_EQ(wrong, 0u) << kind << " " << c.rows << "x" << c.cols;
        }
    }
}

TEST(StoredImageRecord, QuantisesToTwentyFourBits)
{
    image2d img;
    img.create(8, 8);
    img.data[0] = 1.0;
    img.data[1] = -0.3;
    img.data[2] = 0.5;
    img.data[3] = 0.25 + 0.4 / 16777216.0;    // rounds down
    img.data[4] = 1.0 - 0.25 / 16777216.0;    // at or above 1 - 2^-25
    img.data[5] = 1.7;
    image2d back = decode(encode(img));
    EXPECT_EQ(back.data[0], 16777215.0 / 16777216.0);
    EXPECT_EQ(back.data[1], 0.0);
    EXPECT_EQ(back.data[2], 0.5);
    EXPECT_EQ(back.data[3], 0.25);
    EXPECT_EQ(back.data[4], 16777215.0 / 16777216.0);
    EXPECT_EQ(back.data[5], 16777215.0 / 16777216.0);
}

TEST(StoredImageRecord, EncoderHandsOutTheImageItsRecordDecodesTo)
{
    // The stored image the encoder gives must be the decoded record, bit for bit:
    // pictures of stored slices are made from it instead of a decode.
    struct { const char* name; int rows, cols; std::vector<double> extra; } cases[] = {
        {"in range, square", 64, 64, {}},
        {"padded and split", 130, 77, {}},
        {"one level, odd sides", 9, 13, {}},
        {"no pixels", 0, 0, {}},
        {"out of range and signed zeros", 40, 56,
         {-0.0, -1e-9, -0.3, 1.0, 1.7, 1.0 - 0.25 / 16777216.0, 0.5 / 16777216.0, 1e300, -1e300}},
    };
    std::mt19937 rng(19);
    std::uniform_real_distribution<double> any(0.0, 1.0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        image2d img;
        img.create(c.rows, c.cols);
        for (size_t k = 0; k < img.npixels(); k++) img.data[k] = any(rng);
        for (size_t k = 0; k < c.extra.size(); k++) img.data[7 * k] = c.extra[k];
        image2d before(img);
        wltcompress w;
        std::ostringstream log;
        image2d stored;
        w.compressimage(img, true, log, &stored);
        const std::string rec(w.compressdata(), w.compresssize());
        EXPECT_EQ(rec, encode(before));
        EXPECT_EQ(log.str().rfind("compressed ", 0), 0u);
        for (size_t k = 0; k < img.npixels(); k++) ASSERT_EQ(img.data[k], before.data[k]);
        image2d back;
        std::string error;
        ASSERT_EQ(wltcompress::decodeimage(back, rec.data(), (int)rec.size(), error), 0) << error;
        ASSERT_EQ(stored.height, back.height);
        ASSERT_EQ(stored.width, back.width);
        ASSERT_EQ(stored.npixels(), back.npixels());
        if (back.npixels()) {
            EXPECT_EQ(std::memcmp(stored.data, back.data, back.npixels() * sizeof(double)), 0);
        }
    }
}

TEST(StoredImageRecord, DecodeImagePrintsNothingAndReportsDamage)
{
    image2d img = picture(64, 64, "noise");
    std::string rec = encode(img);
    image2d out;
    std::string error;
    {
        stdout_capture cap;
        EXPECT_EQ(wltcompress::decodeimage(out, rec.data(), (int)rec.size(), error), 0);
        rec[20] ^= 0x55;
        image2d untouched;
        EXPECT_EQ(wltcompress::decodeimage(untouched, rec.data(), (int)rec.size(), error), -1);
        EXPECT_EQ(untouched.npixels(), 0u);
        EXPECT_EQ(cap.text(), "");
    }
    EXPECT_EQ(error.rfind("ERROR", 0), 0u) << error;
    for (size_t k = 0; k < img.npixels(); k++) ASSERT_EQ(out.data[k], img.data[k]);
}

TEST(StoredImageRecord, AnImageWithoutPixelsIsStoredEmpty)
{
    image2d none;
    image2d freed = picture(16, 16, "noise");
    freed.del();  // sizes stay, pixels are gone
    for (image2d* img : {&none, &freed}) {
        const std::string rec = encode(*img);
        EXPECT_EQ(le32(rec, 0), 0);
        EXPECT_EQ(le32(rec, 4), 0);
        image2d back = decode(rec);
        EXPECT_EQ(back.npixels(), 0u);
    }
}

TEST(StoredImageRecord, LayoutOfHeadAndBlocks)
{
    // 50 x 40 is padded to 56 x 48, which does not split: one block.
    image2d img = picture(50, 40, "noise");
    std::string rec = encode(img);
    ASSERT_GE(rec.size(), 16u);
    EXPECT_EQ(le32(rec, 0), 50);
    EXPECT_EQ(le32(rec, 4), 40);
    EXPECT_EQ(le32(rec, 8), 1);
    EXPECT_EQ((size_t)le32(rec, 12), rec.size() - 16);
    std::string block = bunzip(rec.substr(16));
    ASSERT_EQ(block.size(), 8u + 4 * 56 * 48);
    EXPECT_EQ(le32(block, 0), 56);
    EXPECT_EQ(le32(block, 4), 48);
    // Row-major values; the padding is zero.
    EXPECT_EQ(le32(block, 8 + 4 * (55 * 48 + 47)), 0);

    // 1024 x 1024: five blocks, coarsest first.
    image2d big = picture(1024, 1024, "ramp");
    rec = encode(big);
    ASSERT_EQ(le32(rec, 8), 5);
    size_t at = 32;
    const size_t expect[5] = {8 + 4 * 64 * 64, 8 + 12 * 64 * 64, 8 + 12 * 128 * 128,
                              8 + 12 * 256 * 256, 8 + 12 * 512 * 512};
    for (int i = 0; i < 5; i++) {
        const size_t len = le32(rec, 12 + 4 * i);
        EXPECT_EQ(bunzip(rec.substr(at, len)).size(), expect[i]) << i;
        at += len;
    }
    EXPECT_EQ(at, rec.size());
}

// A record put together by hand from the layout: head, then a low-pass stream and a
// detail stream. 72 x 72 has one level: 36 x 36 sub-bands.
TEST(StoredImageRecord, DecodesBytesWrittenByHand)
{
    const int R = 36, C = 36;
    std::string low = le32bytes(R) + le32bytes(C), detail = le32bytes(R) + le32bytes(C);
    for (int k = 0; k < R * C; k++)
        low += le32bytes(1000);  // flat low-pass
    for (int plane = 0; plane < 3; plane++)
        for (int k = 0; k < R * C; k++)
            detail += le32bytes(plane == 2 && k == 0 ? 2 : 0);  // hh(0, 0) = 2
    std::string b0 = bzip(low), b1 = bzip(detail);
    std::string rec = le32bytes(72) + le32bytes(72) + le32bytes(2) + le32bytes((int)b0.size()) +
                      le32bytes((int)b1.size()) + b0 + b1;

    image2d out = decode(rec);
    ASSERT_EQ(out.height, 72);
    ASSERT_EQ(out.width, 72);
    // hh = 2 at (0, 0): rows first give the bottom half -1, 1 there; the columns then
    // give the 2 x 2 block {{1001, 1000}, {1000, 1001}}; everything else is the
    // low-pass value.
    const double q = 16777216.0;
    EXPECT_EQ(out.data[0] * q, 1001);
    EXPECT_EQ(out.data[1] * q, 1000);
    EXPECT_EQ(out.data[72] * q, 1000);
    EXPECT_EQ(out.data[73] * q, 1001);
    EXPECT_EQ(out.data[2] * q, 1000);
    EXPECT_EQ(out.data[72 * 72 - 1] * q, 1000);

    // The encoder writes the same bytes for that image (its streams are bzip2's own
    // output for the same input, so they match byte for byte).
    EXPECT_EQ(encode(out), rec);
}

// Runs the checking decoder on damaged bytes: it must answer with an ERROR line,
// never crash, hang or read outside the record.
std::string damaged(const std::string& rec)
{
    // Copy into an exactly sized heap block so a read past its end is caught.
    std::vector<char> bytes(rec.begin(), rec.end());
    wavelet w;
    wltcompress c;
    std::string error;
    if (c.decode(w, bytes.data(), (int)bytes.size(), error) == 0)
        return "";
    return error;
}

TEST(StoredImageRecord, DamagedRecordsAreDataErrors)
{
    image2d img = picture(136, 136, "noise");
    const std::string rec = encode(img);  // two levels: three blocks
    const int n = le32(rec, 8);
    ASSERT_EQ(n, 3);
    const size_t first = 12 + 4 * n;
    const size_t len0 = le32(rec, 12), len1 = le32(rec, 16);

    struct { const char* what; std::string bytes; const char* starts; } cases[] = {
        {"empty", "", "ERROR record of 0 bytes"},
        {"head only", rec.substr(0, 11), "ERROR record of 11 bytes"},
        {"no blocks", le32bytes(8) + le32bytes(8) + le32bytes(0), "ERROR record head of 0 blocks"},
        {"too many blocks", rec.substr(0, 8) + le32bytes(1 << 28) + rec.substr(12), "ERROR record head"},
        {"negative size", le32bytes(-5) + rec.substr(4), "ERROR record of a -5 x 136 image"},
        {"lengths past the end", rec.substr(0, rec.size() - 1), "ERROR record block lengths"},
        {"negative length", rec.substr(0, 12) + le32bytes(-1) + rec.substr(16), "ERROR record block lengths"},
        {"truncated stream", rec.substr(0, 12) + le32bytes((int)len0 - 40) + rec.substr(16, first - 16) +
                                 rec.substr(first, len0 - 40) + std::string(40, '\0') + rec.substr(first + len0),
         ""},
        {"zero-length block", rec.substr(0, 12) + le32bytes(0) + rec.substr(16, first - 16) + rec.substr(first),
         "ERROR"},
        {"not bzip2", rec.substr(0, first) + std::string(len0, 'x') + rec.substr(first + len0), "ERROR MAGIC"},
        {"image larger than its levels", le32bytes(137) + rec.substr(4), "ERROR record levels"},
        {"blocks swapped", rec.substr(0, 12) + le32bytes((int)len1) + le32bytes((int)len0) + rec.substr(20, 4) +
                               rec.substr(first + len0, len1) + rec.substr(first, len0) +
                               rec.substr(first + len0 + len1),
         "ERROR"},
    };
    for (auto& c : cases) {
        const std::string error = damaged(c.bytes);
        EXPECT_EQ(error.rfind("ERROR", 0), 0u) << c.what << ": " << error;
        EXPECT_EQ(error.rfind(c.starts, 0), 0u) << c.what << ": " << error;
    }

    // A stream cut short, the block's length shortened to match.
    image2d one = picture(50, 40, "noise");
    const std::string single = encode(one);
    const int half = le32(single, 12) / 2;
    std::string cut = single.substr(0, 12) + le32bytes(half) + single.substr(16, half);
    EXPECT_EQ(damaged(cut), "ERROR block ends before its compressed stream\n");

    // A valid stream of the wrong size for its R and C.
    std::string shortlow = le32bytes(36) + le32bytes(36);
    for (int k = 0; k < 10; k++)
        shortlow += le32bytes(0);
    std::string b0 = bzip(shortlow);
    EXPECT_EQ(damaged(le32bytes(36) + le32bytes(36) + le32bytes(1) + le32bytes((int)b0.size()) + b0),
              "ERROR expected data size not equal to actural size\n expect: 5192\n decompressed: 48\n");
}

TEST(StoredImageRecord, FlippedBytesNeverCrashOrHang)
{
    image2d img = picture(136, 72, "noise", 3);
    const std::string rec = encode(img);
    std::mt19937 rng(11);
    int errors = 0;
    for (int trial = 0; trial < 400; trial++) {
        std::string bad = rec;
        const int flips = 1 + trial % 4;
        for (int f = 0; f < flips; f++) {
            // Half the damage in the head, where the counts and lengths live.
            const size_t at = (trial % 2) ? rng() % 40 : rng() % bad.size();
            bad[at] = (char)(bad[at] ^ (1 + rng() % 255));
        }
        if (trial % 5 == 0)
            bad.resize(rng() % bad.size());
        const std::string error = damaged(bad);
        if (!error.empty()) {
            errors++;
            EXPECT_EQ(error.find("ERROR") != std::string::npos || error.find("ret not ok") == 0, true) << error;
        }
    }
    EXPECT_GT(errors, 300);
}

TEST(StoredImageRecord, DecompressEndsTheProcessOnDamage)
{
    image2d img = picture(64, 64, "noise");
    std::string rec = encode(img);
    rec[20] ^= 0x55;
    // The message goes to standard output; the dying child sends it to standard
    // error, where the death test can see it.
    EXPECT_FATAL_STDOUT(
        {
            wavelet w;
            wltcompress c;
            c.decompress(w, rec.data(), (int)rec.size());
        },
        "^ERROR");
}

}  // namespace
