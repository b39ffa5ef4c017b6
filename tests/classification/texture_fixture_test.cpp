// The two-texture canvas the classification tests learn from: its range, its truth
// mask, and textures that the co-occurrence statistics tell apart.
#include <gtest/gtest.h>

#include <cmath>

#include "GLCP.h"
#include "stdout_death.h"
#include "texture_fixture.h"

namespace {

TEST(TextureCanvas, TwoTexturesInKnownRegionsThatTheStatisticsSeparate)
{
    texture_canvas t = two_texture_canvas(96, 128);
    ASSERT_EQ(t.slice.height, 96);
    ASSERT_EQ(t.slice.width, 128);
    EXPECT_GE(t.slice.min(), 0.0);
    EXPECT_LE(t.slice.max(), 0.0625);
    EXPECT_EQ(t.truth.getpixel(47, 63), 1.0);  // centre
    EXPECT_EQ(t.truth.getpixel(5, 5), 0.0);    // corner
    EXPECT_EQ(t.truth.getpixel(47, 63 - 30), 0.0);  // radius 0.3 x 96 = 28.8
    EXPECT_EQ(t.truth.getpixel(47, 63 - 27), 1.0);

    image2d slice = t.slice;
    captured_stdout([&] { slice.normalize(0, 0.0625); });
    // Mean contrast at distance 2 over windows well inside each region.
    auto contrast = [&](int x, int y) {
        GLCP g;
        EXPECT_EQ(g.init(&slice, x, y, 14), 0);
        double sum = 0;
        for (auto& item : g.contrastmap)
            if (item.first.first == 2)
                sum += item.second / 8;
        return sum;
    };
    const double fine = (contrast(47, 63) + contrast(40, 56)) / 2;
    const double coarse = (contrast(10, 10) + contrast(85, 117)) / 2;
    EXPECT_GT(fine, 4 * coarse) << fine << " " << coarse;
    // About the same grey levels: the means alone do not tell them apart.
    GLCP a, b;
    a.init(&slice, 47, 63, 14);
    b.init(&slice, 10, 10, 14);
    EXPECT_LT(std::fabs(a.mean - b.mean), 6) << a.mean << " " << b.mean;
}

}  // namespace
