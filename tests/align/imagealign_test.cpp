// The pyramid search: its 16-bin score, the level search, the multi-resolution
// search on synthetic pairs with known shifts, the overlays, the column-offset scan
// and the polynomial fit.
#include <Magick++.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "imagealign.h"
#include "stdout_death.h"
#include "swarm_fixture.h"
#include "tempdir.h"

namespace {

image2d fromvalues(int rows, int cols, const std::vector<double>& v)
{
    image2d img;
    img.create(rows, cols);
    for (int k = 0; k < rows * cols; k++) img.data[k] = v[(size_t)k % v.size()];
    return img;
}

// A smooth texture in [0, 1) and the same texture seen from a window moved by
// (dx, dy): pixel (r, c) of a is pixel (r - dx, c - dy) of b.
void texturepair(int rows, int cols, int dx, int dy, image2d& a, image2d& b, uint32_t seed = 7)
{
    swarmstacks st;
    make_swarmstacks(st, 1, rows, cols, dx, dy, seed, 5);
    a = *st.stack1[0];
    b = *st.stack2[0];
}

// Deterministic values spread over [lo, hi).
image2d spread(int rows, int cols, double lo, double hi, uint32_t seed)
{
    image2d img;
    img.create(rows, cols);
    uint32_t s = seed;
    for (size_t k = 0; k < img.npixels(); k++) {
        s = s * 1664525u + 1013904223u;
        img.data[k] = lo + (hi - lo) * ((s >> 8) / 16777216.0);
    }
    return img;
}

}  // namespace

TEST(PyramidScore, SoftBinsSplitEachValueBetweenTwoBins)
{
    imagealign al;
    double pmf[16];
    // 0 puts 1 into bin 0; 15.5 puts 0.5 into bin 15 and drops the other half; 2.25
    // splits 0.75 / 0.25 between bins 2 and 3.
    image2d img = fromvalues(1, 3, {0, 15.5, 2.25});
    al.calcpmf(pmf, img);
    const double total = 1 + 0.5 + 1;
    EXPECT_DOUBLE_EQ(1 / total, pmf[0]);
    EXPECT_DOUBLE_EQ(0.75 / total, pmf[2]);
    EXPECT_DOUBLE_EQ(0.25 / total, pmf[3]);
    EXPECT_DOUBLE_EQ(0.5 / total, pmf[15]);
    // Values outside [0, 16) count whole in the end bins: nothing is written outside
    // the 16 bins.
    image2d out = fromvalues(1, 4, {-3, 20, std::numeric_limits<double>::quiet_NaN(), 16});
    al.calcpmf(pmf, out);
    EXPECT_DOUBLE_EQ(0.5, pmf[0]);
    EXPECT_DOUBLE_EQ(0.5, pmf[15]);
    double joint[256];
    image2d other = fromvalues(1, 4, {1.5, -1, 40, 0});
    al.calcjpmf(joint, out, other);
    double sum = 0;
    for (double j : joint) sum += j;
    EXPECT_DOUBLE_EQ(1, sum);
    EXPECT_DOUBLE_EQ(0.125, joint[0 * 16 + 1]);   // -3 against 1.5
    EXPECT_DOUBLE_EQ(0.125, joint[0 * 16 + 2]);
    EXPECT_DOUBLE_EQ(0.25, joint[0 * 16 + 15]);   // NaN against 40
    EXPECT_DOUBLE_EQ(0.5, joint[15 * 16 + 0]);    // 20 against -1, 16 against 0

    // The masked forms count only pixels whose mask is above 0.5.
    image2d mask = fromvalues(1, 3, {1, 0.5, 0.6});
    al.calcpmf(pmf, img, mask);
    EXPECT_DOUBLE_EQ(0.5, pmf[0]);
    EXPECT_DOUBLE_EQ(0.375, pmf[2]);
    EXPECT_DOUBLE_EQ(0.125, pmf[3]);
    EXPECT_EQ(0.0, pmf[15]);
}

TEST(PyramidScore, ScoreOfAnImageAgainstItself)
{
    imagealign al;
    // Whole numbers: the joint histogram is diagonal and the score is exactly 2.
    image2d whole = fromvalues(30, 30, {0, 3, 3, 7, 15, 1, 1, 1});
    EXPECT_DOUBLE_EQ(2.0, al.miscore(whole, whole, 0, 0));
    // Fractions spread weight off the diagonal.
    image2d frac = spread(30, 30, 0, 1, 5);
    const double s = al.miscore(frac, frac, 0, 0);
    EXPECT_GT(s, 1.0);
    EXPECT_LT(s, 2.0);
}

TEST(PyramidScore, OverlapsUnderFivePercentScoreZero)
{
    imagealign al;
    image2d a = spread(20, 20, 0, 1, 1), b = spread(20, 20, 0, 1, 2);
    // 5% of 400 pixels is 20: one row of 20 is scored, one of 19 is not.
    EXPECT_GT(al.miscore(a, b, 19, 0), 0.0);
    EXPECT_EQ(0.0, al.miscore(a, b, 19, 1));
    EXPECT_EQ(0.0, al.miscore(a, b, -19, -1));
    EXPECT_EQ(0.0, al.miscore(a, b, 20, 0));
    EXPECT_EQ(0.0, al.miscore(a, b, std::numeric_limits<int>::min(), 0));
    image2d empty;
    EXPECT_EQ(0.0, al.miscore(empty, b, 0, 0));
    EXPECT_EQ(0.0, al.miscore(a, empty, 0, 0));
}

// The score over windows in place gives exactly what copies of the windows scored
// with calcpmf and calcjpmf give, for images of different sizes and shifts of every
// sign: for values in [0, 1) (summed in registers) and for any others.
TEST(PyramidScore, ScoringInPlaceMatchesCopiedWindows)
{
    imagealign al;
    struct pairs {
        image2d a, b;
    } cases[] = {{spread(37, 41, 0, 1, 3), spread(37, 41, 0, 1, 4)},
                 {spread(37, 41, 0, 1, 3), spread(29, 50, 0, 1, 9)},
                 {spread(33, 33, -2, 18, 5), spread(40, 31, 0, 15.9, 6)}};
    for (auto& c : cases) {
        for (int dx : {-12, -3, 0, 5, 11})
            for (int dy : {-17, -1, 0, 2, 20}) {
                const double fast = al.miscore(c.a, c.b, dx, dy);
                EXPECT_EQ(al.miscore_copied(c.a, c.b, dx, dy), fast) << dx << " " << dy;
            }
    }
}

TEST(PyramidScore, MaskedScoreNeedsMoreThan26213CommonPixels)
{
    imagealign al;
    image2d a = spread(200, 200, 0, 1, 1), b = spread(200, 200, 0, 1, 2);
    image2d ma, mb;
    ma.create(200, 200);
    mb.create(200, 200);
    ma.setall(1);
    mb.setall(1);
    // Common pixels of the unshifted pair: 26213 score 0, 26214 are scored.
    for (int k = 0; k < 200 * 200; k++) mb.data[k] = k < 26213 ? 1 : 0;
    EXPECT_EQ(0.0, al.miscore(a, b, ma, mb, 0, 0));
    mb.data[26213] = 0.75;
    const double masked = al.miscore(a, b, ma, mb, 0, 0);
    EXPECT_GT(masked, 1.0);
    // Only the common pixels count: changing a pixel outside them changes nothing.
    a.data[30000] = 0.999;
    EXPECT_EQ(masked, al.miscore(a, b, ma, mb, 0, 0));
    image2d small;
    small.create(10, 10);
    std::string text = captured_stdout([&] { EXPECT_EQ(0.0, al.miscore(a, b, small, mb, 0, 0)); });
    EXPECT_EQ(0u, text.find("ERROR masks of 10x10 and 200x200 do not fit images of 200x200 and 200x200\n"));
}

TEST(PyramidScore, JointHistogramOfImagesOfDifferentSizesEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    imagealign al;
    image2d a = spread(4, 4, 0, 1, 1), b = spread(4, 5, 0, 1, 1);
    double joint[256];
    EXPECT_FATAL_STDOUT(al.calcjpmf(joint, a, b), "ERROR size in joint pmf calculation failed\n");
}

// The column-offset scan: 512 x 512 images only, offsets 0 .. 511.
TEST(PyramidScan, ColumnOffsetScoreAndScan)
{
    imagealign al;
    image2d a, b;
    texturepair(512, 512, 0, 0, a, b);
    // b is a moved 37 columns left: column c + 37 of a is column c of b.
    image2d moved;
    moved.create(512, 512);
    for (int r = 0; r < 512; r++)
        for (int c = 0; c < 512; c++) moved.data[r * 512 + c] = a.getpixel(r, c + 37);
    al.init(a, moved, 37);
    al.setid('a', 3, 'b', 12);
    EXPECT_EQ("a3b12_37", al.name);
    const double at37 = al.miscore();
    EXPECT_EQ(at37, al.mi);
    al.setoffset(30);
    EXPECT_LT(al.miscore(), at37);

    std::vector<double> scores(40);
    captured_stdout([&] { EXPECT_EQ(37, al.search(20, 60, scores.data())); });
    double sum = 0;
    for (double s : scores) sum += s;
    EXPECT_DOUBLE_EQ(1.0, sum);
    // Best offset within 10 of an end: returned, but every score is zeroed.
    captured_stdout([&] { EXPECT_EQ(37, al.search(30, 45, scores.data())); });
    for (int k = 0; k < 15; k++) EXPECT_EQ(0.0, scores[k]);

    for (int o : {-1, 512}) {
        al.setoffset(o);
        std::string text = captured_stdout([&] { EXPECT_EQ(0.0, al.miscore()); });
        EXPECT_EQ(0u, text.find("ERROR column offset score needs two 512 x 512 images")) << o;
    }
    imagealign small;
    image2d s = spread(64, 64, 0, 1, 1);
    small.init(s, s, 0);
    std::string text = captured_stdout([&] { EXPECT_EQ(0.0, small.miscore()); });
    EXPECT_NE(std::string::npos, text.find("not 64x64 and 64x64 at 0\n"));
}

// One level: candidates collapse to distinct keys (0 and -0 are one), a negative
// column shift scores 0 without being scored, and the survivors come out with their
// eight neighbours half a pixel of this level away, after what out held already.
TEST(PyramidLevel, ScoresCandidatesAndKeepsSurvivorsWithNeighbours)
{
    imagealign al;
    image2d a, b;
    texturepair(64, 64, 0, 16, a, b);
    std::vector<imagealign::transform> cand = {{0, 0.25}, {-0.0, 0.25}, {0, 0.5},  {0, -0.0},
                                               {0, -0.25}, {0, 0.25},   {0.75, 0.9}};
    std::vector<imagealign::transform> out = {{9, 9}};
    imagealign::transform best = {0, 0};
    std::string text = captured_stdout([&] { al.search(a, b, cand, out, best); });
    const double s0 = al.miscore(a, b, 0, 0), s16 = al.miscore(a, b, 0, 16),
                 s32 = al.miscore(a, b, 0, 32);
    EXPECT_EQ(0.0, al.miscore(a, b, 48, 57));  // under 5% of a
    std::ostringstream want;
    want << "calculating... 64 64 0:-0.25 0::-16 0\n"
         << "calculating... 64 64 0:-0 0::-0 " << s0 << "\n"
         << "calculating... 64 64 0:0.25 0::16 " << s16 << "\n"
         << "calculating... 64 64 0:0.5 0::32 " << s32 << "\n"
         << "calculating... 64 64 0.75:0.9 48::57.6 0\n";
    const double avg = (s0 + s16 + s32) / 3;
    const double sd = std::sqrt(((avg - s0) * (avg - s0) + (avg - s16) * (avg - s16) + (avg - s32) * (avg - s32)) / 3);
    want << "number of alignments: 3 avg: " << avg << "\n"
         << "max: " << s16 << " cutoff: " << s16 - sd << "\n";
    EXPECT_EQ(want.str(), text);
    EXPECT_EQ(0.0, best.x);
    EXPECT_EQ(0.25, best.y);
    ASSERT_GT(s16, s0);
    ASSERT_GT(s16, s32);
    // out keeps what it held, then the neighbourhoods of the survivors in key order.
    ASSERT_GE(out.size(), 10u);
    EXPECT_EQ(9.0, out[0].x);
    bool centre = false;
    for (size_t k = 1; k < out.size(); k++) {
        if (k > 1) {
            EXPECT_TRUE(tcmp()(out[k - 1], out[k]));
        }
        centre |= out[k].x == 0 && out[k].y == 0.25;
    }
    EXPECT_TRUE(centre);
    const double h = 1.0 / 128;
    for (auto n : std::vector<imagealign::transform>{{-h, 0.25 - h}, {h, 0.25 + h}, {0, 0.25 + h}}) {
        bool found = false;
        for (auto& t : out) found |= t.x == n.x && t.y == n.y;
        EXPECT_TRUE(found) << n.x << " " << n.y;
    }

    // No positive score: nothing survives and best is left alone.
    std::vector<imagealign::transform> negative = {{0, -0.5}}, none;
    imagealign::transform kept = {3, 4};
    text = captured_stdout([&] { al.search(a, b, negative, none, kept); });
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(3.0, kept.x);
    EXPECT_NE(std::string::npos, text.find("number of alignments: 0 avg: -nan\n")) << text;
}

// Shifts within the search's reach (rows within 7 pixels, columns not negative) are
// found exactly, in level-0 pixels.
TEST(PyramidSearch, FindsKnownShifts)
{
    struct row {
        int size, dx, dy;
    } rows[] = {{128, 0, 0}, {128, 3, 40}, {256, -5, 100}, {256, 7, 8}, {256, -2, 161}};
    for (const row& r : rows) {
        image2d a, b;
        texturepair(r.size, r.size, r.dx, r.dy, a, b, 7 + r.dx);
        imagealign al;
        al.init(a, b, 0);
        imagealign::transform t = {-1, -1};
        std::string text = captured_stdout([&] { EXPECT_EQ(0, al.searchmultires(t)); });
        EXPECT_EQ(r.dx, t.x) << r.size << " " << r.dx << " " << r.dy;
        EXPECT_EQ(r.dy, t.y) << r.size << " " << r.dx << " " << r.dy;
        std::ostringstream want;
        want << "best transform: " << r.dx << " " << r.dy << "\n";
        EXPECT_EQ(text.size() - want.str().size(), text.rfind(want.str()));
        // The first level scans every column shift of the third reduction at row
        // shift 0, listed four times per row of that level.
        const int c3 = r.size / 8;
        std::ostringstream first;
        first << "loading low res...\n0 1 2 3 \nseearching level: 2 : " << 4 * c3 * c3 << " " << c3 << ":" << c3
              << "\n";
        EXPECT_EQ(0u, text.find(first.str())) << text.substr(0, 200);
        EXPECT_NE(std::string::npos, text.find("\nseearching level: 1 : "));
        EXPECT_NE(std::string::npos, text.find("\nseearching level: 0 : "));
    }
}

TEST(PyramidSearch, ImagesTooSmallForTheCoarseLevelsGiveZero)
{
    for (auto [rows, cols] : std::vector<std::pair<int, int>>{{7, 100}, {100, 7}, {0, 0}}) {
        image2d a = spread(rows, cols, 0, 1, 1);
        imagealign al;
        al.init(a, a, 0);
        imagealign::transform t = {5, 5};
        std::string text = captured_stdout([&] { EXPECT_EQ(-1, al.searchmultires(t)); });
        EXPECT_EQ(0.0, t.x);
        EXPECT_EQ(0.0, t.y);
        EXPECT_NE(std::string::npos, text.find("are too small for the pyramid search (8 x 8 at least)\n"))
            << rows << " " << cols;
    }
    // An empty second image (a tile that could not be read) is too small as well.
    image2d a = spread(64, 64, 0, 1, 1), empty;
    imagealign al;
    al.init(a, empty, 0);
    imagealign::transform t;
    captured_stdout([&] { EXPECT_EQ(-1, al.searchmultires(t)); });
}

TEST(PyramidOverlay, PairOverlayPlacesBothImages)
{
    Magick::InitializeMagick(nullptr);
    imagealign al;
    image2d a = fromvalues(4, 6, {0.5}), b = fromvalues(5, 3, {1.0, 0.25, 1.5, -0.5});
    Magick::Image out;
    ASSERT_EQ(0, al.write(a, b, imagealign::transform{-3, 5}, out));
    ASSERT_EQ(9u, out.rows());
    ASSERT_EQ(9u, out.columns());
    const Magick::PixelPacket* p = out.getConstPixels(0, 0, 9, 9);
    auto px = [&](int r, int c) { return p[r * 9 + c]; };
    // a from row 3, column 0; b from row 0, column 5.
    EXPECT_EQ(32767, px(3, 0).red);
    EXPECT_EQ(32767, px(6, 5).red);
    EXPECT_EQ(0, px(2, 0).red);
    EXPECT_EQ(0, px(7, 0).red);
    EXPECT_EQ(65535, px(0, 5).blue);
    EXPECT_EQ(16383, px(0, 6).blue);
    EXPECT_EQ(65535, px(0, 7).blue);  // 1.5 is shown white, not wrapped around
    EXPECT_EQ(0, px(1, 5).blue);      // -0.5 black
    EXPECT_EQ(0, px(0, 4).blue);
    EXPECT_EQ(0, px(5, 5).blue);
    EXPECT_EQ(0, px(4, 5).green);
    EXPECT_EQ(0, px(8, 8).red + px(8, 8).blue);

    image2d none;
    Magick::Image kept(Magick::Geometry(2, 2), Magick::Color("white"));
    captured_stdout([&] { EXPECT_EQ(-1, al.write(none, none, imagealign::transform{0, 0}, kept)); });
    EXPECT_EQ(2u, kept.rows());
}

TEST(PyramidOverlay, ScanOverlayRefusesWhatItCannotAddress)
{
    Magick::InitializeMagick(nullptr);
    tempdir dir;
    char buf[4096];
    std::string old = getcwd(buf, sizeof buf) ? buf : ".";
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    image2d a = spread(10, 12, 0, 1, 1), b = spread(10, 12, 0, 1, 2), small = spread(9, 12, 0, 1, 3);
    imagealign al;
    al.init(a, b, 4);
    al.setid('x', 1, 'y', 2);
    EXPECT_EQ(0, al.write());
    Magick::Image pic(dir.file("x1y2_4.jpg"));
    EXPECT_EQ(10u, pic.rows());
    EXPECT_EQ(16u, pic.columns());
    al.setoffset(-1);
    captured_stdout([&] { EXPECT_EQ(-1, al.write()); });
    EXPECT_NE(0, access(dir.file("x1y2_-1.jpg").c_str(), F_OK));
    imagealign other;
    other.init(a, small, 0);
    std::string text = captured_stdout([&] { EXPECT_EQ(-1, other.write()); });
    EXPECT_EQ(0u, text.find("ERROR scan overlay needs a second image at least as large as the first"));
    ASSERT_EQ(0, chdir(old.c_str()));
}

TEST(PyramidFit, PolynomialThroughItsPoints)
{
    imagealign al;
    // y = 1 - 2x + 0.5x^2 at ten points.
    std::vector<imagealign::points> p;
    for (int i = 0; i < 10; i++) {
        const double x = -1 + 0.25 * i;
        p.push_back({x, 1 - 2 * x + 0.5 * x * x});
    }
    double coef[3];
    const double change = al.linearfit(p.data(), (int)p.size(), coef, 2);
    EXPECT_LT(change, 1e-4);
    EXPECT_NEAR(1.0, coef[0], 1e-3);
    EXPECT_NEAR(-2.0, coef[1], 1e-3);
    EXPECT_NEAR(0.5, coef[2], 1e-3);
}

// Jacobi sweeps stop on their own when they converge, and are stopped (with a line)
// when they never do or run off to infinity.
TEST(PyramidFit, JacobiSweepsAreBounded)
{
    imagealign al;
    struct row {
        double a[4], b[2];
        const char* line;
    } rows[] = {
        {{4, 1, 1, 3}, {1, 2}, ""},
        {{1, 2, 2, 1}, {1, 1}, "ERROR jacobi iteration diverged in sweep "},
        {{1, 1, 1, 1}, {1, 3}, "ERROR jacobi iteration stopped after 10000 sweeps without converging"},
        {{0, 1, 1, 1}, {1, 1}, "ERROR jacobi iteration diverged in sweep 1: change inf\n"},
    };
    for (const row& r : rows) {
        matrix A, x(2, 1), b;
        A.init(r.a, 2, 2);
        b.init(r.b, 2);
        double change = 0;
        std::string text = captured_stdout([&] { change = al.jacobi(A, x, b); });
        if (*r.line == 0) {
            EXPECT_EQ("", text);
            EXPECT_LT(change, 1e-4);
            EXPECT_NEAR(1.0 / 11, x.get(0, 0), 1e-4);
            EXPECT_NEAR(7.0 / 11, x.get(1, 0), 1e-4);
        } else {
            EXPECT_EQ(0u, text.find(r.line)) << text;
        }
    }
}
