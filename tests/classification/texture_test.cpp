// The pixel-pair orientation descriptor: the pairs of small windows worked out by
// hand, clipping at the image's edges, orientation differences, the soft histogram
// over Gaussian models (also more than a hundred of them), the point list, the text
// form, the class ids, and a window too large to hold.
#include "texture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gaussianmodel.h"
#include "image2d.h"
#include "stdout_death.h"

namespace {

image2d filled(int rows, int cols, double v)
{
    image2d img;
    img.create(rows, cols);
    img.setall(v);
    return img;
}

image2d from_values(int rows, int cols, const std::vector<double>& v)
{
    image2d img;
    img.loadcopy(v.data(), rows, cols);
    return img;
}

// A two-dimensional model with the given mean and a diagonal covariance.
std::unique_ptr<gaussianmodel> model2(double ma, double md, double va, double vd)
{
    auto g = std::make_unique<gaussianmodel>();
    g->init(2);
    const double mean[] = {ma, md};
    const double cov[] = {va, 0, 0, vd};
    matrix m, c;
    m.init(mean, 2, 1);
    c.init(cov, 2, 2);
    g->setmean(m);
    g->setvariance(c);
    return g;
}

TEST(PixelPairTexture, TheTwelvePairsOfATwoByTwoWindow)
{
    // Window rows 1..2, columns 1..2 of a 4 x 4 image round centre (2, 2) with r = 1.
    image2d orient = filled(4, 4, 0);
    orient.data[1 * 4 + 1] = 0.5;  // (1, 1)
    orient.data[1 * 4 + 2] = 1.0;  // (1, 2)
    orient.data[2 * 4 + 1] = 1.5;  // (2, 1)
    orient.data[2 * 4 + 2] = 0.25; // (2, 2)
    image2d weight = filled(4, 4, 1);
    weight.data[1 * 4 + 1] = 2;
    weight.data[2 * 4 + 2] = 3;

    texture t;
    ASSERT_EQ(t.init(2, 2, 1, orient, weight), 0);
    EXPECT_EQ(t.x, 2);
    EXPECT_EQ(t.y, 2);
    ASSERT_EQ(t.descriptors.size(), 12u);

    const double D = std::sqrt(8.0);
    // Pixels numbered in row-major order: (1, 1) (1, 2) (2, 1) (2, 2).
    const double ori[] = {0.5, 1.0, 1.5, 0.25};
    const double wgt[] = {2, 1, 1, 3};
    size_t i = 0;
    for (int p = 0; p < 4; p++)
        for (int q = 0; q < 4; q++) {
            if (p == q)
                continue;
            const texture::descriptor& d = t.descriptors[i++];
            const double dr = p / 2 - q / 2, dc = p % 2 - q % 2;
            EXPECT_DOUBLE_EQ(d.angle, std::fabs(ori[p] - ori[q])) << p << " " << q;
            EXPECT_DOUBLE_EQ(d.dist, std::sqrt(dr * dr + dc * dc) / D) << p << " " << q;
            EXPECT_EQ(d.weight, wgt[p] * wgt[q]) << p << " " << q;
        }
    // The two horizontal neighbours of the first row.
    EXPECT_DOUBLE_EQ(t.descriptors[0].dist, 1 / std::sqrt(8.0));
    // The diagonal neighbours: the window's diagonal counts whole pixels, sqrt(8).
    EXPECT_DOUBLE_EQ(t.descriptors[2].dist, 0.5);

    // init adds to what is there.
    ASSERT_EQ(t.init(2, 2, 1, orient, weight), 0);
    EXPECT_EQ(t.descriptors.size(), 24u);
    EXPECT_EQ(t.descriptors[12].angle, t.descriptors[0].angle);
}

TEST(PixelPairTexture, OrientationDifferencesFoldIntoZeroToPi)
{
    struct Case {
        double a, b, angle;
    };
    const double pi = M_PI;
    const Case cases[] = {
        {0.1, 2 * pi + 0.1, 0.0},  // a whole turn apart
        {0.0, pi, pi},
        {0.3, -0.3, 0.6},
        {3.0, -3.0, 2 * pi - 6.0},  // the short way round
        {-pi, pi, 0.0},
    };
    for (const Case& c : cases) {
        image2d orient = from_values(1, 2, {c.a, c.b});
        image2d weight = filled(1, 2, 1);
        texture t;
        ASSERT_EQ(t.init(0, 0, 2, orient, weight), 0);
        ASSERT_EQ(t.descriptors.size(), 2u);
        EXPECT_NEAR(t.descriptors[0].angle, c.angle, 1e-7) << c.a << " " << c.b;
        EXPECT_EQ(t.descriptors[1].angle, t.descriptors[0].angle);
        EXPECT_DOUBLE_EQ(t.descriptors[0].dist, 1 / std::sqrt(5.0));  // 1 x 2 window
    }
}

TEST(PixelPairTexture, WindowsAreClippedToTheImage)
{
    struct Case {
        int x, y, r;
        int rows, cols;  // of the clipped window
    };
    const Case cases[] = {
        {0, 0, 2, 2, 2},    // a corner: rows and columns 0..1
        {4, 4, 2, 3, 3},    // the far corner: rows and columns 2..4
        {2, 2, 2, 4, 4},    // inside: rows and columns 0..3
        {2, 5, 2, 4, 2},    // past the right edge: rows 0..3, columns 3..4
        {2, 2, 0, 0, 0},    // no radius, no window
        {9, 9, 2, 0, 0},    // outside the image
    };
    for (const Case& c : cases) {
        image2d orient = filled(5, 5, 0.5);
        image2d weight = filled(5, 5, 1);
        texture t;
        ASSERT_EQ(t.init(c.x, c.y, c.r, orient, weight), 0);
        const int k = c.rows * c.cols;
        ASSERT_EQ(t.descriptors.size(), (size_t)(k * (k - 1))) << c.x << " " << c.y << " " << c.r;
        if (k < 2)
            continue;
        // Distances are relative to the clipped window's diagonal; the largest is that
        // of opposite corners.
        const double diagonal = std::sqrt((double)c.rows * c.rows + (double)c.cols * c.cols);
        double largest = 0;
        for (const texture::descriptor& d : t.descriptors)
            largest = std::max(largest, d.dist);
        EXPECT_DOUBLE_EQ(largest, std::hypot(c.rows - 1, c.cols - 1) / diagonal);
        EXPECT_DOUBLE_EQ(t.descriptors[0].dist, 1 / diagonal);  // horizontal neighbours
    }
}

TEST(PixelPairTexture, APairWithoutAnAngleIsReportedAndLeftOut)
{
    image2d orient = from_values(1, 3, {0.0, NAN, 1.0});
    image2d weight = filled(1, 3, 1);
    texture t;
    const std::string out = captured_stdout([&]() { EXPECT_EQ(t.init(0, 0, 3, orient, weight), 0); });
    EXPECT_EQ(out, "ERROR\nERROR\nERROR\nERROR\n");  // every pair with the middle pixel
    ASSERT_EQ(t.descriptors.size(), 2u);
    EXPECT_DOUBLE_EQ(t.descriptors[0].angle, 1.0);
    EXPECT_DOUBLE_EQ(t.descriptors[0].dist, 2 / std::sqrt(10.0));
}

TEST(PixelPairTexture, AWindowTooLargeToHoldIsRefusedBeforeAllocating)
{
    // 1000 x 1000 pixels give about 10^12 pairs, 24 TB of descriptors.
    image2d orient = filled(1000, 1000, 0.5);
    image2d weight = filled(1000, 1000, 1);
    texture t;
    t.addvalue(1, 0.5, 1);
    const std::string out = captured_stdout([&]() { EXPECT_EQ(t.init(500, 500, 500, orient, weight), -1); });
    EXPECT_EQ(out, "ERROR window of 1000000 pixels has too many pixel pairs to hold\n");
    EXPECT_EQ(t.descriptors.size(), 1u);
    EXPECT_LT(t.descriptors.capacity(), 1000u);
}

TEST(PixelPairTexture, AddAppendsAndClearEmpties)
{
    texture a, b;
    a.addvalue(0.5, 0.25, 1);
    b.addvalue(1.0, 0.125, 2);
    b.addvalue(1.5, 0.5, 3);
    EXPECT_EQ(a.add(b), 0);
    ASSERT_EQ(a.descriptors.size(), 3u);
    EXPECT_EQ(a.descriptors[2].weight, 3);
    EXPECT_EQ(a.add(a), 0);  // itself: doubled
    ASSERT_EQ(a.descriptors.size(), 6u);
    EXPECT_EQ(a.descriptors[5].angle, 1.5);
    EXPECT_EQ(a.clear(), 0);
    EXPECT_TRUE(a.descriptors.empty());
    EXPECT_TRUE(a.hist.empty());
}

TEST(PixelPairTexture, SoftHistogramOverModels)
{
    texture t;
    t.addvalue(0.5, 0.2, 2.0);
    t.addvalue(2.5, 0.8, 1.0);
    t.addvalue(1.5, 0.5, 0.5);
    auto near = model2(0.5, 0.2, 0.1, 0.01);
    auto far = model2(2.5, 0.8, 0.1, 0.01);

    // One model takes every weight.
    ASSERT_EQ(t.quantize({near.get()}), 0);
    ASSERT_EQ(t.hist.size(), 1u);
    EXPECT_DOUBLE_EQ(t.hist[0], 3.5);

    // Two models share each weight in proportion to the densities.
    ASSERT_EQ(t.quantize({near.get(), far.get()}), 0);
    ASSERT_EQ(t.hist.size(), 2u);
    double want0 = 0, want1 = 0;
    for (const texture::descriptor& d : t.descriptors) {
        const double x[] = {d.angle, d.dist};
        const long double p0 = near->prob(x), p1 = far->prob(x);
        want0 += (double)(p0 / (p0 + p1) * d.weight);
        want1 += (double)(p1 / (p0 + p1) * d.weight);
    }
    EXPECT_DOUBLE_EQ(t.hist[0], want0);
    EXPECT_DOUBLE_EQ(t.hist[1], want1);
    EXPECT_GT(t.hist[0], 1.99);  // the first descriptor is the first model's
    EXPECT_GT(t.hist[1], 0.99);
    EXPECT_DOUBLE_EQ(t.hist[0] + t.hist[1], 3.5);

    std::vector<double> out(2, -1);
    EXPECT_EQ(t.getvec(out.data()), 0);
    EXPECT_EQ(out, t.hist);

    // No models: an empty histogram.
    ASSERT_EQ(t.quantize({}), 0);
    EXPECT_TRUE(t.hist.empty());
}

TEST(PixelPairTexture, MoreThanAHundredModels)
{
    texture t;
    for (int i = 0; i < 40; i++)
        t.addvalue(i * 0.075, (i % 10) * 0.1, 1.0);
    std::vector<std::unique_ptr<gaussianmodel>> owned;
    std::vector<gaussianmodel*> models;
    for (int j = 0; j < 150; j++) {
        owned.push_back(model2((j % 15) * 0.2, (j / 15) * 0.1, 0.05, 0.01));
        models.push_back(owned.back().get());
    }
    ASSERT_EQ(t.quantize(models), 0);
    ASSERT_EQ(t.hist.size(), 150u);
    double total = 0;
    for (double h : t.hist)
        total += h;
    EXPECT_NEAR(total, 40.0, 1e-9);
    // The last models hold weight too.
    double tail = 0;
    for (int j = 100; j < 150; j++)
        tail += t.hist[j];
    EXPECT_GT(tail, 1.0);
}

TEST(PixelPairTexture, ModelsOfAnotherDimensionAreRefused)
{
    texture t;
    t.addvalue(0.5, 0.2, 1.0);
    auto good = model2(0.5, 0.2, 0.1, 0.1);
    gaussianmodel three;
    three.init(3);
    const std::string out = captured_stdout([&]() { EXPECT_EQ(t.quantize({good.get(), &three}), -1); });
    EXPECT_EQ(out, "ERROR model 1 is not of dimension 2\n");
    EXPECT_EQ(t.hist, (std::vector<double>{0, 0}));
}

TEST(PixelPairTexture, PointsForClustering)
{
    texture t;
    int n = -1, d = -1;
    double** none = t.getemdata(n, d);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(d, 2);
    delete[] none;

    t.addvalue(0.5, 0.25, 7);
    t.addvalue(1.5, 0.75, 8);
    double** pts = t.getemdata(n, d);
    ASSERT_EQ(n, 2);
    ASSERT_EQ(d, 2);
    EXPECT_EQ(pts[0][0], 0.5);
    EXPECT_EQ(pts[0][1], 0.25);
    EXPECT_EQ(pts[1][0], 1.5);
    EXPECT_EQ(pts[1][1], 0.75);
    for (int i = 0; i < n; i++)
        delete[] pts[i];
    delete[] pts;
}

TEST(PixelPairTexture, TextForm)
{
    texture t;
    EXPECT_EQ(captured_stdout([&]() { t.print(); }), "c()\nc()\n");
    t.addvalue(0.5, 0.25, 1);
    t.addvalue(3.14159265, 0.125, 2);
    EXPECT_EQ(captured_stdout([&]() { EXPECT_EQ(t.print(), 0); }), "c(0.5 3.14159 )\nc(0.25 0.125 )\n");
}

TEST(PixelPairTexture, ClassIds)
{
    struct Case {
        int a, b, id;
        const char* message;
    };
    const Case cases[] = {
        {0, 0, 0, ""},
        {17, 3, 71, ""},
        {18, 0, 72, "ERROR bins1\n"},
        {0, 4, 4, "ERROR bins2\n"},
        {-1, -1, -5, "ERROR bins1\nERROR bins2\n"},
    };
    texture t;
    EXPECT_EQ(t.bins1, 18);
    EXPECT_EQ(t.bins2, 4);
    for (const Case& c : cases) {
        int id = 0;
        EXPECT_EQ(captured_stdout([&]() { id = t.generateid(c.a, c.b); }), c.message) << c.a << " " << c.b;
        EXPECT_EQ(id, c.id) << c.a << " " << c.b;
    }
}

}  // namespace
