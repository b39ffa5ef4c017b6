// The moving co-occurrence window of the per-pixel classifier against the plain
// window written step by step: every statistic within 1e-12 relative, NaN where the
// plain window gives NaN, the mean bit for bit; and the same statistics whatever
// path the window took to a place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "GLCP.h"
#include "GLCPsliding.h"
#include "glcp_reference.h"
#include "image2d.h"
#include "matrix.h"
#include "stdout_death.h"
#include "texture_fixture.h"

namespace {

// Relative difference of two statistics; 0 for two NaN, infinite for one NaN. scale
// is the least magnitude the difference is taken relative to: the plain window sums
// a correlation from terms up to 1 in size, so its own rounding is about 1e-16 in
// absolute terms, and a correlation near 0 is compared relative to 1e-3.
double relative(double a, double b, double scale = 0)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) ? 0 : INFINITY;
    if (a == b)
        return 0;
    return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), scale});
}

struct worst {
    double rel = 0;
    int nanwindows = 0;
    int windows = 0;
};

// Compares the window at (x, y) with the plain one; returns false when the mean
// differs in any bit or a statistic differs by more than 1e-12 relative.
::testing::AssertionResult matches_plain(GLCPsliding& s, image2d& img, int x, int y, worst& w)
{
    glcp_reference r;
    if (r.init(&img, x, y, 14) != 0)
        return ::testing::AssertionFailure() << "plain window refused " << x << " " << y;
    w.windows++;
    if (!same_bits(s.mean(), r.mean))
        return ::testing::AssertionFailure() << "mean " << s.mean() << " " << r.mean << " at " << x << " " << y;
    bool nan = false;
    for (int k = 0; k < s.nkeys(); k++) {
        const GLCP::key at = s.keyat(k);
        const double pairs[4][2] = {{s.entropy(k), r.entropymap.at(at)},
                                    {s.contrast(k), r.contrastmap.at(at)},
                                    {s.correlation(k), r.correlationmap.at(at)},
                                    {s.power(k), r.powermap.at(at)}};
        for (int st = 0; st < 4; st++) {
            const double d = relative(pairs[st][0], pairs[st][1], st == 2 ? 1e-3 : 0);
            w.rel = std::max(w.rel, d);
            nan = nan || std::isnan(pairs[st][1]);
            if (d > 1e-12)
                return ::testing::AssertionFailure()
                       << "statistic " << st << " of key " << at.first << " " << at.second << " at " << x << " "
                       << y << ": " << pairs[st][0] << " plain " << pairs[st][1] << " (" << d << ")";
        }
    }
    w.nanwindows += nan;
    return ::testing::AssertionSuccess();
}

image2d normalised_canvas(int rows, int cols, unsigned seed)
{
    texture_canvas t = two_texture_canvas(rows, cols, seed);
    image2d img = t.slice;
    captured_stdout([&] { img.normalize(0, 0.0625); });
    return img;
}

// 16-bit grey levels as pictures give them, with a saturated block (one grey level
// of 31: correlation NaN) and a flat block at a level between two grey levels.
image2d quantised_picture(int rows, int cols)
{
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> level(0, 65535);
    image2d img;
    img.create(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) {
            double v = level(rng) / 65535.0;
            if (i < 24 && j < 24)
                v = 1.0;
            if (i >= rows - 20 && j < 20)
                v = 0.5;
            img.data[size_t(i) * cols + j] = v;
        }
    return img;
}

TEST(SlidingWindow, EveryMoveMatchesThePlainWindow)
{
    struct picture {
        const char* name;
        image2d img;
    };
    std::vector<picture> pictures;
    pictures.push_back({"two textures", normalised_canvas(48, 56, 1)});
    pictures.push_back({"quantised with flat blocks", quantised_picture(48, 52)});
    worst w;
    for (auto& p : pictures) {
        SCOPED_TRACE(p.name);
        image2d& img = p.img;
        GLCPsliding s;
        ASSERT_EQ(s.bind(&img, 14), 0);
        ASSERT_EQ(s.nkeys(), 24);
        // Down each column (the classifier's usual move), across each row, then
        // diagonal steps and jumps.
        for (int y = 7; y < img.width - 7; y += 5)
            for (int x = 7; x < img.height - 7; x++) {
                ASSERT_EQ(s.moveto(x, y), 0);
                ASSERT_TRUE(matches_plain(s, img, x, y, w));
            }
        for (int x = 7; x < img.height - 7; x += 9)
            for (int y = 7; y < img.width - 7; y++) {
                ASSERT_EQ(s.moveto(x, y), 0);
                ASSERT_TRUE(matches_plain(s, img, x, y, w));
            }
        for (int k = 0; k < 30; k++) {
            const int x = 7 + (k * 3) % (img.height - 14), y = 7 + (k * 5 + k * k) % (img.width - 14);
            ASSERT_EQ(s.moveto(x, y), 0);
            ASSERT_TRUE(matches_plain(s, img, x, y, w));
        }
    }
    EXPECT_GT(w.nanwindows, 0);  // the saturated block's windows were compared
    std::cout << w.windows << " windows, largest relative difference " << w.rel << "\n";
}

// The statistics of a place do not depend on the moves that led there: a window
// reached by a long walk and one counted afresh agree in every bit.
TEST(SlidingWindow, StatisticsDoNotDependOnThePath)
{
    image2d img = normalised_canvas(40, 40, 3);
    GLCPsliding walked, fresh;
    ASSERT_EQ(walked.bind(&img, 14), 0);
    for (int x = 7; x < 33; x++)
        for (int y = 7 + x % 3; y < 33; y += 4)
            ASSERT_EQ(walked.moveto(x, y), 0);
    ASSERT_EQ(walked.moveto(20, 21), 0);
    ASSERT_EQ(fresh.bind(&img, 14), 0);
    ASSERT_EQ(fresh.moveto(20, 21), 0);
    for (int k = 0; k < walked.nkeys(); k++) {
        EXPECT_TRUE(same_bits(walked.entropy(k), fresh.entropy(k))) << k;
        EXPECT_TRUE(same_bits(walked.contrast(k), fresh.contrast(k))) << k;
        EXPECT_TRUE(same_bits(walked.correlation(k), fresh.correlation(k))) << k;
        EXPECT_TRUE(same_bits(walked.power(k), fresh.power(k))) << k;
    }
}

// A window bound for some statistics keeps those bit for bit as a window keeping
// all four, and reads NaN for the others.
TEST(SlidingWindow, OnlyTheStatisticsAskedForAreKept)
{
    image2d img = normalised_canvas(36, 36, 7);
    GLCPsliding all;
    ASSERT_EQ(all.bind(&img, 14), 0);
    const GLCP::mask masks[] = {{1, 1, 0, 0, 1}, {0, 1, 1, 0, 1}, {0, 0, 0, 1, 0}, {0, 1, 0, 0, 0}};
    for (const GLCP::mask& m : masks) {
        GLCPsliding some;
        ASSERT_EQ(some.bind(&img, 14, &m), 0);
        for (int x = 7; x < 29; x += 3)
            for (int y = 7; y < 29; y++) {
                ASSERT_EQ(some.moveto(x, y), 0);
                ASSERT_EQ(all.moveto(x, y), 0);
                for (int k = 0; k < all.nkeys(); k++) {
                    const double want[4] = {all.entropy(k), all.contrast(k), all.correlation(k), all.power(k)};
                    const double got[4] = {some.entropy(k), some.contrast(k), some.correlation(k), some.power(k)};
                    const int asked[4] = {m.entropy, 1, m.correlation, m.power};  // contrast is always kept
                    for (int st = 0; st < 4; st++) {
                        if (asked[st]) {
                            ASSERT_TRUE(same_bits(got[st], want[st])) << st << " " << x << " " << y;
                        } else {
                            ASSERT_TRUE(std::isnan(got[st])) << st;
                        }
                    }
                }
                EXPECT_TRUE(same_bits(some.mean(), all.mean()));
            }
    }
}

// Windows that leave the image are refused and leave the statistics as they were;
// the first and last centres 7 pixels in from each side are accepted.
TEST(SlidingWindow, WindowsLeavingTheImageAreRefused)
{
    image2d img = normalised_canvas(30, 34, 2);
    GLCPsliding s;
    ASSERT_EQ(s.bind(&img, 14), 0);
    ASSERT_EQ(s.moveto(7, 7), 0);
    double before = s.entropy(0);
    const struct {
        int x, y, result;
    } cases[] = {{6, 7, -1}, {7, 6, -1}, {23, 7, -1}, {7, 27, -1}, {22, 26, 0}, {-3, 40, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(s.moveto(c.x, c.y), c.result) << c.x << " " << c.y;
        if (c.result != 0) {
            EXPECT_TRUE(same_bits(s.entropy(0), before));
        }
        before = s.entropy(0);
    }
    worst w;
    EXPECT_TRUE(matches_plain(s, img, 22, 26, w));
    EXPECT_EQ(s.bind(&img, 16), -1);
    image2d empty;
    GLCPsliding none;
    ASSERT_EQ(none.bind(&empty, 14), 0);
    EXPECT_EQ(none.moveto(7, 7), -1);
}

// An image with a NaN pixel goes through the plain window, which reports the pairs
// it cannot count: the statistics are those of GLCP::init, bit for bit.
TEST(SlidingWindow, NonFiniteImagesGoThroughThePlainWindow)
{
    image2d img = normalised_canvas(30, 30, 5);
    img.data[15 * 30 + 15] = NAN;
    GLCPsliding s;
    ASSERT_EQ(s.bind(&img, 14), 0);
    GLCP g;
    std::string out = captured_stdout([&] {
        ASSERT_EQ(s.moveto(12, 13), 0);
        ASSERT_EQ(g.init(&img, 12, 13, 14), 0);
    });
    EXPECT_NE(out.find("v1 v2 error\n"), std::string::npos);
    for (int k = 0; k < s.nkeys(); k++) {
        const GLCP::key at = s.keyat(k);
        EXPECT_TRUE(same_bits(s.entropy(k), g.entropymap[at]));
        EXPECT_TRUE(same_bits(s.correlation(k), g.correlationmap[at]));
    }
    EXPECT_TRUE(same_bits(s.mean(), g.mean));
}

// The masked series equals GLCP::getfeaturets of the same window, value for value
// within the statistics' tolerance; the mean last.
TEST(SlidingWindow, SeriesFollowsTheMaskAsGetfeaturetsDoes)
{
    image2d img = normalised_canvas(32, 32, 6);
    GLCPsliding s;
    ASSERT_EQ(s.bind(&img, 14), 0);
    ASSERT_EQ(s.moveto(16, 15), 0);
    GLCP g;
    ASSERT_EQ(g.init(&img, 16, 15, 14), 0);
    const GLCP::mask masks[] = {{1, 1, 0, 0, 1}, {0, 0, 1, 1, 1}, {1, 1, 1, 1, 1}, {0, 1, 0, 0, 0}, {0, 0, 0, 0, 1}};
    std::vector<matrix> series(8);
    for (GLCP::mask m : masks) {
        std::vector<matrix> want;
        int n;
        g.getfeaturets(want, m, n);
        EXPECT_EQ(s.series(m, series), n);
        for (int t = 0; t < 8; t++) {
            ASSERT_EQ(series[t].rows(), n);
            ASSERT_EQ(series[t].cols(), 1);
            for (int r = 0; r < n; r++)
                EXPECT_LE(relative(series[t].get(r, 0), want[t].get(r, 0), 1e-3), 1e-12) << t << " " << r;
        }
    }
}

}  // namespace
