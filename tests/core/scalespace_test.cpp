// The scale-space detector: derivative images and the curvature test worked out by
// hand, the 26-neighbour search against a plain walk of the levels, the filter's
// statistics and removals, the circles, and a whole run on a picture with one blob.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "image2d.h"
#include "scalespace.h"
#include "stdout_death.h"

namespace {

class MagickOnce : public ::testing::Environment {
public:
    void SetUp() override { Magick::InitializeMagick(nullptr); }
};
const ::testing::Environment* const magick_once = ::testing::AddGlobalTestEnvironment(new MagickOnce);

image2d filled(int rows, int cols, double v)
{
    image2d img;
    img.create(rows, cols);
    img.setall(v);
    return img;
}

// Pixel (x, y) = x^2 + 10 y^2 + x y: second differences of the central kind are
// constant inside (dxx 8, dyy 80, dxy 4 with the sign-inverted steps).
image2d quadratic(int rows, int cols)
{
    image2d img;
    img.create(rows, cols);
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < cols; y++)
            img.data[(size_t)x * cols + y] = x * x + 10.0 * y * y + x * y;
    return img;
}

// A scale space whose levels are set by hand: every dxy is r, dxx and dyy are c.
void uniform_derivatives(scalespace& s, int rows, int cols, double r, double c)
{
    for (auto& d : s.diff) {
        d.dxy = filled(rows, cols, r);
        d.dxx = filled(rows, cols, c);
        d.dyy = filled(rows, cols, c);
    }
    s.extrema.create(rows, cols);
}

// Runs f in a fresh working directory, then comes back and removes it.
void in_scratch_directory(const std::function<void(const std::string&)>& f)
{
    char tmpl[] = "/tmp/scalespace_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char back[4096];
    ASSERT_NE(getcwd(back, sizeof back), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    f(tmpl);
    ASSERT_EQ(chdir(back), 0);
    std::system((std::string("rm -rf ") + tmpl).c_str());
}

TEST(ScaleSpace, ScaleFactorsGrowBySevenTenths)
{
    EXPECT_EQ(scalespace::scalefactor(0), 1.0);
    EXPECT_DOUBLE_EQ(scalespace::scalefactor(1), 1.7);
    EXPECT_DOUBLE_EQ(0.005 * scalespace::scalefactor(2), 0.01445);
    EXPECT_NEAR(0.005 * scalespace::scalefactor(8), 0.3488, 5e-5);
}

TEST(ScaleSpace, DerivativeImagesKeepTheSourceCoordinates)
{
    scalespace s;
    image2d src = quadratic(5, 6);
    image2d dx, dy;
    s.dximage(src, dx);
    s.dyimage(src, dy);
    ASSERT_EQ(dx.height, 4);
    ASSERT_EQ(dx.width, 6);
    ASSERT_EQ(dy.height, 5);
    ASSERT_EQ(dy.width, 5);
    for (int y = 0; y < 6; y++)
        EXPECT_EQ(dx.getpixel(0, y), 0.0);  // row 0 stays 0
    for (int x = 1; x <= 3; x++)
        for (int y = 0; y < 6; y++)
            EXPECT_EQ(dx.getpixel(x, y), src.getpixel(x - 1, y) - src.getpixel(x + 1, y)) << x << " " << y;
    for (int x = 0; x < 5; x++) {
        EXPECT_EQ(dy.getpixel(x, 0), 0.0);
        for (int y = 1; y <= 4; y++)
            EXPECT_EQ(dy.getpixel(x, y), src.getpixel(x, y - 1) - src.getpixel(x, y + 1)) << x << " " << y;
    }

    image2d dxx, dyy, dxy, dyx;
    s.hessian(src, dxx, dyy, dxy, dyx);
    EXPECT_EQ(dxx.height, 3);
    EXPECT_EQ(dxx.width, 6);
    EXPECT_EQ(dyy.height, 5);
    EXPECT_EQ(dyy.width, 4);
    EXPECT_EQ(dxy.height, 4);
    EXPECT_EQ(dxy.width, 5);
    EXPECT_EQ(dyx.height, 4);
    EXPECT_EQ(dyx.width, 5);
    // Away from the zero first row and column: twice-applied central steps.
    EXPECT_EQ(dxx.getpixel(2, 3), 8.0);
    EXPECT_EQ(dyy.getpixel(2, 3), 80.0);
    EXPECT_EQ(dxy.getpixel(2, 3), 4.0);
    EXPECT_EQ(dyx.getpixel(2, 3), 4.0);

    // Too small for a central step: the sizes shrink, nothing is computed.
    image2d one = filled(1, 2, 0.5);
    s.dximage(one, dx);
    s.dyimage(one, dy);
    EXPECT_EQ(dx.npixels(), 0u);
    EXPECT_EQ(dy.height, 1);
    EXPECT_EQ(dy.width, 1);
    EXPECT_EQ(dy.getpixel(0, 0), 0.0);
}

// The second differences are those of the two steps through dximage and dyimage,
// bit for bit, on pictures of every shape down to the smallest.
TEST(ScaleSpace, SecondDifferencesEqualTheTwoSteps)
{
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (auto [rows, cols] : {std::pair<int, int>{1, 1}, {2, 5}, {5, 2}, {3, 3}, {3, 8}, {9, 3}, {4, 4}, {17, 23}}) {
        image2d src;
        src.create(rows, cols);
        for (size_t k = 0; k < src.npixels(); k++)
            src.data[k] = u(rng);
        scalespace s;
        image2d c, d, want[4], got[4];
        s.dximage(src, c);
        s.dyimage(src, d);
        s.dximage(c, want[0]);  // dxx
        s.dyimage(d, want[1]);  // dyy
        s.dyimage(c, want[2]);  // dxy
        s.dximage(d, want[3]);  // dyx
        s.hessian(src, got[0], got[1], got[2], got[3]);
        for (int k = 0; k < 4; k++) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " image " + std::to_string(k));
            ASSERT_EQ(got[k].height, want[k].height);
            ASSERT_EQ(got[k].width, want[k].width);
            ASSERT_EQ(got[k].npixels(), want[k].npixels());
            for (size_t i = 0; i < want[k].npixels(); i++)
                ASSERT_EQ(std::memcmp(&got[k].data[i], &want[k].data[i], sizeof(double)), 0) << "pixel " << i;
        }
    }
}

TEST(ScaleSpace, CurvatureTestOfKeypoints)
{
    struct {
        double dxx, dyy, dxy;
        int edge;
    } cases[] = {
        {10, 1, 0, 0},   // ratio 12.1 exactly: not an edge
        {11, 1, 0, 1},   // 144 / 11
        {2, 2, 1, 0},    // 16 / 3
        {1, 1, 1, 1},    // a zero denominator: infinite ratio
        {3, -1, 0, 0},   // negative denominator: the point stays
        {-3, -3, 4, 0},  // 36 / -7
    };
    for (const auto& c : cases) {
        scalespace s;
        s.extrema = filled(3, 3, 0);
        s.extrema.data[4] = 2;
        s.diff[2].dxx = filled(3, 3, c.dxx);
        s.diff[2].dyy = filled(3, 3, c.dyy);
        s.diff[2].dxy = filled(3, 3, c.dxy);
        s.diff[2].dyx = filled(3, 3, 1e9);  // not read
        EXPECT_EQ(s.checkedge(1, 1), c.edge) << c.dxx << " " << c.dyy << " " << c.dxy;
    }
}

TEST(ScaleSpace, TheFilterRemovesWeakEdgeAndLowResponses)
{
    scalespace s;
    uniform_derivatives(s, 4, 6, 0, 10);
    // Responses |dxy|: keypoints of 1, 2 and -3 at level 1, 4 and 2, and one of 1e-7.
    s.diff[1].dxy.data[1 * 6 + 1] = 1;
    s.extrema.data[1 * 6 + 1] = 1;
    s.diff[4].dxy.data[1 * 6 + 2] = 2;
    s.extrema.data[1 * 6 + 2] = 4;
    s.diff[2].dxy.data[2 * 6 + 4] = -3;
    s.extrema.data[2 * 6 + 4] = 2;
    s.diff[5].dxy.data[2 * 6 + 1] = 1e-7;
    s.extrema.data[2 * 6 + 1] = 5;
    EXPECT_EQ(captured_stdout([&] { s.filter(); }),
              "average 2 sd 0.666667\nremoved: 1 edge points\nremoving below 1.1835\nmin, max 1 3\n"
              "removed: 1 points\n");
    std::vector<scalespace::feature> kept;
    s.getfeatures(kept);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].row, 1);
    EXPECT_EQ(kept[0].column, 2);
    EXPECT_EQ(kept[0].scale, scalespace::scalefactor(4));
    EXPECT_EQ(kept[1].row, 2);
    EXPECT_EQ(kept[1].column, 4);
    EXPECT_EQ(kept[1].scale, scalespace::scalefactor(2));

    // The curvature test in the last pass: at level 3 with dxx 11 and dyy 1, a
    // response of 5 gives 144 / (11 - 25) < 0 and the points stay; 0.5 gives
    // 144 / 10.75 > 12.1 and they go, although no response is below the threshold.
    scalespace e;
    uniform_derivatives(e, 4, 6, 0, 2);
    e.diff[3].dxx = filled(4, 6, 11);
    e.diff[3].dyy = filled(4, 6, 1);
    for (int k : {7, 8, 9}) {
        e.diff[3].dxy.data[k] = 5;
        e.extrema.data[k] = 3;
    }
    EXPECT_EQ(captured_stdout([&] { e.filter(); }),
              "average 5 sd 0\nremoved: 0 edge points\nremoving below 5\nmin, max 5 5\nremoved: 0 points\n");
    for (int k : {7, 8, 9})
        e.diff[3].dxy.data[k] = 0.5;
    EXPECT_EQ(captured_stdout([&] { e.filter(); }),
              "average 0.5 sd 0\nremoved: 0 edge points\nremoving below 0.5\nmin, max 0.5 0.5\n"
              "removed: 3 points\n");
}

TEST(ScaleSpace, WithoutKeypointsTheStatisticsAreNotANumberAndNothingGoes)
{
    scalespace s;
    uniform_derivatives(s, 3, 3, 0, 2);
    const std::string out = captured_stdout([&] { s.filter(); });
    EXPECT_TRUE(std::regex_match(out, std::regex("average -?nan sd -?nan\nremoved: 0 edge points\n"
                                                 "removing below -?nan\nmin, max 1000 0\nremoved: 0 points\n")))
        << out;
}

// The search as the levels are walked upwards, each found extremum overwriting.
image2d reference_extrema(const scalespace& s, int rows, int cols)
{
    image2d map = filled(rows, cols, 0);
    for (int level = 1; level <= 6; level++)
        for (int x = 1; x < rows - 1; x++)
            for (int y = 1; y < cols - 1; y++) {
                const double a = s.diff[level].dog.getpixel(x, y);
                bool greater = false, smaller = false;
                for (int l = level - 1; l <= level + 1; l++)
                    for (int m = x - 1; m <= x + 1; m++)
                        for (int n = y - 1; n <= y + 1; n++) {
                            const double v = s.diff[l].dog.getpixel(m, n);
                            greater = greater || v > a;
                            smaller = smaller || v < a;
                        }
                if (!greater || !smaller)
                    map.data[(size_t)x * cols + y] = level;
            }
    return map;
}

TEST(ScaleSpace, ExtremaAmongTwentySixNeighboursKeepTheHighestLevel)
{
    const int rows = 9, cols = 11;
    scalespace s;
    // dxx = dyy = 2, dxy = 1 everywhere: every keypoint passes the filter.
    uniform_derivatives(s, rows, cols, 1, 2);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> level(0, 6);
    for (auto& d : s.diff) {
        d.dog.create(rows, cols);
        for (size_t i = 0; i < d.dog.npixels(); i++)
            d.dog.data[i] = level(rng);  // few values: ties and flat spots happen
    }
    // A flat patch found at level 2 and again at level 3: the map holds 3.
    for (int l = 1; l <= 4; l++)
        for (int m = 5; m <= 7; m++)
            for (int n = 7; n <= 9; n++)
                s.diff[l].dog.data[(size_t)m * cols + n] = 3;
    const image2d want = reference_extrema(s, rows, cols);
    captured_stdout([&] { s.findextrema(); });
    int found = 0;
    for (size_t i = 0; i < want.npixels(); i++) {
        EXPECT_EQ(s.extrema.data[i], want.data[i]) << "pixel " << i;
        found += want.data[i] != 0;
    }
    EXPECT_GT(found, 5);
    // Flat in levels 1 to 4 round it: levels 2 and 3 find it, the map holds 3.
    EXPECT_EQ(s.extrema.getpixel(6, 8), 3);
    EXPECT_EQ(s.extrema.getpixel(0, 3), 0);  // borders are never searched
}

TEST(ScaleSpace, CirclesRoundKeypointsWhoseLowestPointIsInside)
{
    scalespace s;
    s.extrema = filled(100, 80, 0);
    s.extrema.data[50 * 80 + 40] = 1;  // radius 17
    s.extrema.data[80 * 80 + 20] = 2;  // radius 28.9: its lowest point is below the last row
    s.extrema.data[83 * 80 + 60] = 1;  // 83 + 17 = 100: not above the last row either
    Magick::Image pic(Magick::Geometry(80, 100), Magick::Color("black"));
    EXPECT_EQ(captured_stdout([&] { s.print(pic); }), "drew 1 circles\n");
    const Magick::Color top = pic.pixelColor(40, 50 - 17);
    EXPECT_GT(top.redQuantum(), 30000u);
    EXPECT_EQ(top.greenQuantum(), 0u);
    EXPECT_EQ(pic.pixelColor(40, 50).redQuantum(), 0u);  // the fill is fully transparent
    // Nothing is drawn away from the one circle.
    for (int x = 0; x < 100; x++)
        for (int y = 0; y < 80; y++)
            if ((x - 50) * (x - 50) + (y - 40) * (y - 40) > 20 * 20) {
                ASSERT_EQ(pic.pixelColor(y, x).redQuantum(), 0u) << x << " " << y;
            }

    scalespace none;
    Magick::Image blank(Magick::Geometry(8, 8), Magick::Color("black"));
    EXPECT_EQ(captured_stdout([&] { none.print(blank); }), "drew 0 circles\n");
}

// A dark picture with one bright Gaussian blob, standard deviations a and b pixels
// along the diagonals. The detector's strength is |dxy|, which a round blob lacks
// at its centre; a blob drawn out along a diagonal has it.
image2d blob_picture(int rows, int cols, double cx, double cy, double a, double b)
{
    image2d img;
    img.create(rows, cols);
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < cols; y++) {
            const double u = ((x - cx) + (y - cy)) / std::sqrt(2.0);
            const double v = ((x - cx) - (y - cy)) / std::sqrt(2.0);
            img.data[(size_t)x * cols + y] = 0.1 + 0.8 * std::exp(-u * u / (2 * a * a) - v * v / (2 * b * b));
        }
    return img;
}

TEST(ScaleSpace, AWholeRunOnOneBlob)
{
    in_scratch_directory([](const std::string& dir) {
        image2d img = blob_picture(96, 112, 40, 60, 5, 8);
        scalespace s;
        const std::string out = captured_stdout([&] { EXPECT_EQ(s.analyze(img, 0.005), 0); });

        // The nine blurs are the several-blurs filter's, written as pictures.
        double params[9];
        image2d blurs[9];
        image2d* outs[9];
        for (int k = 0; k < 9; k++) {
            params[k] = 0.005 * scalespace::scalefactor(k);
            outs[k] = &blurs[k];
        }
        const std::string blurlines = captured_stdout([&] { img.gaussian(params, outs, 9); });
        EXPECT_EQ(out.find("calculating gaussians\n" + blurlines + "calculating diffs\nfinding extremas\naverage "), 0u)
            << out;
        EXPECT_NE(blurlines.find("gauss: 0.0085\ngauss: 0.01445\n"), std::string::npos);
        for (int k = 0; k < 9; k++) {
            ASSERT_EQ(s.gauss[k].npixels(), blurs[k].npixels());
            EXPECT_TRUE(std::equal(blurs[k].data, blurs[k].data + blurs[k].npixels(), s.gauss[k].data));
            EXPECT_EQ(access((dir + "/sspscale" + std::to_string(k) + ".png").c_str(), F_OK), 0) << k;
            if (k < 8) {
                image2d want = blurs[k];
                want.sub(&blurs[k + 1]);
                EXPECT_TRUE(std::equal(want.data, want.data + want.npixels(), s.diff[k].dog.data));
            }
        }
        EXPECT_EQ(access((dir + "/sspscale9.png").c_str(), F_OK), -1);

        // The blob is found: a keypoint within a few pixels of its centre.
        std::vector<scalespace::feature> features;
        s.getfeatures(features);
        bool near = false;
        for (const auto& f : features)
            near = near || (std::abs(f.row - 40) <= 3 && std::abs(f.column - 60) <= 3);
        EXPECT_TRUE(near) << features.size() << " keypoints";

        // Blurs handed out are copies with the bare scale factors.
        std::vector<scalespace::scales*> scales;
        s.getscales(scales);
        ASSERT_EQ(scales.size(), 9u);
        for (int k = 0; k < 9; k++) {
            EXPECT_EQ(scales[k]->scale, scalespace::scalefactor(k));
            EXPECT_NE(scales[k]->image->data, s.gauss[k].data);
            EXPECT_TRUE(std::equal(s.gauss[k].data, s.gauss[k].data + s.gauss[k].npixels(), scales[k]->image->data));
            delete scales[k]->image;
            delete scales[k];
        }
        s.clear();
        EXPECT_EQ(s.extrema.data, nullptr);
        features.clear();
        s.getfeatures(features);
        EXPECT_TRUE(features.empty());
    });
}

TEST(ScaleSpace, APictureThatCannotBeWrittenIsThrownOnceTheDetectorIsDone)
{
    in_scratch_directory([](const std::string& dir) {
        // A directory where one picture should go.
        ASSERT_EQ(mkdir((dir + "/sspscale3.png").c_str(), 0700), 0);
        image2d img = blob_picture(40, 48, 20, 24, 4, 7);
        scalespace s;
        testing::internal::CaptureStdout();
        EXPECT_THROW(s.analyze(img, 0.005), Magick::Exception);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("removed: "), std::string::npos) << out;  // the detector ran to its end
        for (int k = 0; k < 9; k++) {
            if (k != 3) {
                EXPECT_EQ(access((dir + "/sspscale" + std::to_string(k) + ".png").c_str(), F_OK), 0) << k;
            }
        }
    });
}

TEST(ScaleSpace, PicturesTooSmallOrEmpty)
{
    in_scratch_directory([](const std::string&) {
        // Fewer than three rows: no search, statistics not a number.
        image2d thin = filled(2, 9, 0.5);
        scalespace s;
        const std::string out = captured_stdout([&] { EXPECT_EQ(s.analyze(thin, 0.005), 0); });
        EXPECT_TRUE(std::regex_search(out, std::regex("finding extremas\naverage -?nan sd -?nan\n"))) << out;
        std::vector<scalespace::feature> none;
        s.getfeatures(none);
        EXPECT_TRUE(none.empty());

        image2d empty;
        scalespace e;
        EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(e.analyze(empty, 0.005), -1); }),
                  "calculating gaussians\nERROR scale space of an image without pixels\n");
        EXPECT_EQ(access("sspscale0.png", F_OK), 0);  // from the first run only
    });
}

}  // namespace
