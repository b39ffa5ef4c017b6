#include "scoretable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "mutualinformation.h"

namespace {

// A textured canvas in [0, 1): a few waves and some noise, so neighbouring crops
// score highest where they truly overlap.
image2d canvas(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double fr[3], fc[3], ph[3];
    for (int k = 0; k < 3; k++) {
        fr[k] = 0.02 + 0.2 * u(rng);
        fc[k] = 0.02 + 0.2 * u(rng);
        ph[k] = 6.28 * u(rng);
    }
    image2d img;
    img.create(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) {
            double v = 0.5 + 0.1 * u(rng);
            for (int k = 0; k < 3; k++)
                v += 0.12 * std::sin(fr[k] * i + fc[k] * j + ph[k]);
            img.data[i * cols + j] = std::min(0.999, std::max(0.0, v));
        }
    return img;
}

image2d crop(const image2d& img, int r0, int c0, int rows, int cols)
{
    image2d out;
    out.create(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++)
            out.data[i * cols + j] = img.data[(r0 + i) * img.width + c0 + j];
    return out;
}

image2d ones(int rows, int cols)
{
    image2d m;
    m.create(rows, cols);
    m.setall(1.0);
    return m;
}

// The table entry and the direct score agree within 1e-12 relative, and a shift
// scores exactly 0 in one exactly when it does in the other.
void expect_agrees(const scoretable& t, double direct, int x, int y)
{
    ASSERT_TRUE(t.has(x, y)) << x << " " << y;
    const double v = t.at(x, y);
    if (direct == 0.0 || v == 0.0) {
        EXPECT_EQ(v, direct) << "shift " << x << " " << y;
        return;
    }
    EXPECT_LE(std::fabs(v - direct), 1e-12 * std::fabs(direct)) << "shift " << x << " " << y;
}

void expect_table_is_direct(const scoretable& t, image2d& a, image2d& b, image2d* ma, image2d* mb)
{
    scoretable d = direct_score_table(a, b, ma, mb, t.xlo, t.ylo, t.xhi, t.yhi);
    for (int x = t.xlo; x <= t.xhi; x++)
        for (int y = t.ylo; y <= t.yhi; y++)
            expect_agrees(t, d.at(x, y), x, y);
}

TEST(ScoreTable, UnmaskedEqualsTheDirectScoreAtEveryShiftIncludingTheFivePercentEdge)
{
    // Non-square images of different sizes; the window covers every shift with any
    // overlap and beyond, so it holds the corners, the shifts whose overlap is exactly
    // 5% of a (0.05 * 40 * 50 = 100 pixels, e.g. 10 x 10 at (30, 40)) and those one
    // row or column short of it.
    image2d c = canvas(90, 90, 3);
    image2d a = crop(c, 10, 5, 40, 50);
    image2d b = crop(c, 14, 30, 45, 30);
    std::vector<image2d*> sa{&a}, sb{&b};
    auto tables = build_score_tables(sa, sb, nullptr, nullptr, -47, -32, 41, 52);
    ASSERT_TRUE(tables[0]);
    expect_table_is_direct(*tables[0], a, b, nullptr, nullptr);
    EXPECT_GT(tables[0]->at(30, 40), 0.0);
    EXPECT_EQ(tables[0]->at(31, 40), 0.0);
    EXPECT_EQ(tables[0]->at(30, 41), 0.0);
    // The true shift of b against a scores above its neighbours.
    for (auto d : {std::make_pair(-1, 0), std::make_pair(1, 0), std::make_pair(0, -1),
                   std::make_pair(0, 1)})
        EXPECT_GT(tables[0]->at(4, 25), tables[0]->at(4 + d.first, 25 + d.second));
}

TEST(ScoreTable, MaskedEqualsTheDirectScoreOnNonSquareImagesWithRaggedMasks)
{
    image2d c = canvas(260, 260, 5);
    image2d a = crop(c, 0, 0, 170, 190);
    image2d b = crop(c, 6, 11, 180, 165);
    image2d ma = ones(170, 190), mb = ones(180, 165);
    // Ragged masks: a missing corner, a hole, and a mask value of exactly 0.5 (not
    // counted) beside 0.51 (counted).
    for (int i = 0; i < 40; i++)
        for (int j = 0; j < 40 - i; j++)
            ma.data[i * 190 + j] = 0.0;
    for (int i = 80; i < 95; i++)
        for (int j = 100; j < 120; j++)
            mb.data[i * 165 + j] = (i + j) % 2 ? 0.5 : 0.51;
    // Values outside the masks do not count, whatever they are.
    ma.data[0] = 0.0;
    a.data[0] = 7.5;
    std::vector<image2d*> sa{&a}, sb{&b};
    auto tables = build_score_tables(sa, sb, &ma, &mb, -14, -20, 16, 24);
    ASSERT_TRUE(tables[0]);
    expect_table_is_direct(*tables[0], a, b, &ma, &mb);
    EXPECT_GT(tables[0]->at(6, 11), tables[0]->at(5, 11));
}

TEST(ScoreTable, MaskedMinimumIsAppliedToTheRoundedPixelCount)
{
    // 162 x 162 = 26244 pixels; clearing 30 (31) mask pixels leaves exactly 26214
    // (26213) common pixels at shift (0, 0): scored (0).
    image2d c = canvas(200, 200, 9);
    image2d a = crop(c, 0, 0, 162, 162);
    image2d b = crop(c, 0, 0, 162, 162);
    image2d mb = ones(162, 162);
    for (int cleared : {30, 31}) {
        image2d ma = ones(162, 162);
        for (int k = 0; k < cleared; k++)
            ma.data[5000 + 7 * k] = 0.0;
        std::vector<image2d*> sa{&a}, sb{&b};
        auto tables = build_score_tables(sa, sb, &ma, &mb, -2, -2, 2, 2);
        ASSERT_TRUE(tables[0]);
        expect_table_is_direct(*tables[0], a, b, &ma, &mb);
        if (cleared == 30)
            EXPECT_GT(tables[0]->at(0, 0), 0.0);
        else
            EXPECT_EQ(tables[0]->at(0, 0), 0.0);
        EXPECT_EQ(tables[0]->at(1, 0), 0.0);  // 161 x 162 - cleared: under the minimum
    }
}

TEST(ScoreTable, PairsWithCountedValuesOutsideTheUnitRangeAreLeftToTheDirectScore)
{
    image2d c = canvas(200, 200, 11);
    image2d a0 = crop(c, 0, 0, 170, 170), b0 = crop(c, 3, 4, 170, 170);
    image2d a1 = a0, b1 = b0, a2 = a0, b2 = b0, a3 = a0, b3 = b0;
    a1.data[100] = 1.0;                     // a value of exactly 1
    b2.data[200] = std::nan("");            // not a number
    b3.data[300] = -0.25;                   // below 0
    image2d ma = ones(170, 170), mb = ones(170, 170);
    std::vector<image2d*> sa{&a0, &a1, &a2, &a3}, sb{&b0, &b1, &b2, &b3};
    auto tables = build_score_tables(sa, sb, &ma, &mb, -3, -3, 3, 3);
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_TRUE(tables[0]);
    EXPECT_FALSE(tables[1]);
    EXPECT_FALSE(tables[2]);
    EXPECT_FALSE(tables[3]);
    // Unmasked, the same images are refused alike.
    auto plain = build_score_tables(sa, sb, nullptr, nullptr, -3, -3, 3, 3);
    EXPECT_TRUE(plain[0]);
    EXPECT_FALSE(plain[1]);
}

TEST(ScoreTable, ManyPairsGiveTheSameTablesOnOneThreadOrMany)
{
    std::vector<image2d> as, bs;
    for (unsigned s = 0; s < 6; s++) {
        image2d c = canvas(220, 220, 20 + s);
        as.push_back(crop(c, 0, 0, 170, 175));
        bs.push_back(crop(c, 2, 9, 170, 175));
    }
    std::vector<image2d*> sa, sb;
    for (size_t s = 0; s < as.size(); s++) {
        sa.push_back(&as[s]);
        sb.push_back(&bs[s]);
    }
    image2d ma = ones(170, 175), mb = ones(170, 175);
    auto one = build_score_tables(sa, sb, &ma, &mb, -5, 0, 5, 15, 1);
    auto many = build_score_tables(sa, sb, &ma, &mb, -5, 0, 5, 15, 4);
    for (size_t s = 0; s < sa.size(); s++) {
        ASSERT_TRUE(one[s] && many[s]);
        EXPECT_EQ(one[s]->scores, many[s]->scores);
        EXPECT_GT(one[s]->at(2, 9), one[s]->at(2, 8));
    }
    expect_table_is_direct(*one[3], as[3], bs[3], &ma, &mb);
}

TEST(ScoreTable, EmptyOrOversizedWindowsAndMismatchedSizesGiveNoTable)
{
    image2d c = canvas(200, 200, 13);
    image2d a = crop(c, 0, 0, 170, 170), b = crop(c, 0, 0, 170, 170);
    image2d small = crop(c, 0, 0, 160, 170);
    image2d ma = ones(170, 170), mb = ones(170, 170);
    std::vector<image2d*> sa{&a, &a}, sb{&b, &small};
    auto tables = build_score_tables(sa, sb, &ma, &mb, -3, -3, 3, 3);
    EXPECT_TRUE(tables[0]);
    EXPECT_FALSE(tables[1]);  // b of another size than its mask
    EXPECT_FALSE(build_score_tables(sa, sb, &ma, &mb, 3, 0, 2, 5)[0]);
    EXPECT_FALSE(build_score_tables(sa, sb, &ma, &mb, -100000, -100000, 100000, 100000)[0]);
}

TEST(ScoreTable, FastSizesHaveOnlySmallPrimeFactors)
{
    EXPECT_EQ(fft_fast_size(1), 1);
    EXPECT_EQ(fft_fast_size(531), 540);
    EXPECT_EQ(fft_fast_size(1011), 1024);
    EXPECT_EQ(fft_fast_size(1022), 1024);
    EXPECT_EQ(fft_fast_size(11), 12);
}

}  // namespace
