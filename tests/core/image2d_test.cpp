// Buffers, copies, clamped pixel access and whole-image arithmetic of image2d.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Complex.h"
#include "image2d.h"
#include "stdout_death.h"
#include "subimage.h"

namespace {

// rows x cols image with pixel (x, y) = 10 x + y.
image2d ramp(int rows, int cols)
{
    // Up to ten columns a value names its position: 23 is row 2, column 3. With 12 columns values
    // repeat, as (0, 11) and (1, 1) both hold 11.
    image2d img;
    img.create(rows, cols);
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < cols; y++)
            img.data[x * cols + y] = 10 * x + y;
    return img;
}

}  // namespace

TEST(Image2dBuffers, RowMajorLayoutWithRowsFirst)
{
    image2d img;
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(img.create(3, 5), 0);
    EXPECT_EQ(img.height, 3);
    EXPECT_EQ(img.width, 5);
    // A new buffer starts at zero, which callers may rely on when they accumulate into it.
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(img.data[i], 0.0);
    img.data[1 * 5 + 4] = 7.0;
    EXPECT_EQ(img.getpixel(1, 4), 7.0);
}

TEST(Image2dBuffers, CopiesAreDeepAndSelfAssignmentIsSafe)
{
    image2d a = ramp(3, 4);
    image2d b(a);
    image2d c;
    c = a;
    // Pixel 0 was 0 when the copies were made, so a shared buffer would show up as -1 in b or c.
    a.data[0] = -1;
    EXPECT_EQ(b.data[0], 0.0);
    EXPECT_EQ(c.data[0], 0.0);
    EXPECT_EQ(c.getpixel(2, 3), 23.0);

    // From here on c is both source and target. Releasing the old buffer before reading from it
    // would lose the pixels.
    image2d& alias = c;
    c = alias;
    EXPECT_EQ(c.height, 3);
    EXPECT_EQ(c.getpixel(2, 3), 23.0);
    EXPECT_EQ(c.load(&c), 0);
    EXPECT_EQ(c.getpixel(1, 2), 12.0);
    EXPECT_EQ(c.loadcopy(c.data, 3, 4), 0);
    EXPECT_EQ(c.getpixel(1, 2), 12.0);
    EXPECT_EQ(c.load(c.data, 3, 4), 0);  // adopting its own buffer keeps it
    EXPECT_EQ(c.getpixel(1, 2), 12.0);
}

TEST(Image2dBuffers, FreedImageKeepsSizesButHasNoPixels)
{
    // After del the sizes still say 3 x 4 while npixels() is 0, so height * width must not be used
    // to bound a loop over data.
    image2d img = ramp(3, 4);
    EXPECT_EQ(img.del(), 0);
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(img.height, 3);
    EXPECT_EQ(img.width, 4);
    EXPECT_EQ(img.npixels(), 0u);

    // Every operation on the freed image is safe.
    EXPECT_EQ(img.getpixel(1, 1), 0.0);
    // NaN is normally fatal in setpixel; here the missing buffer has to be noticed before the
    // value is tested.
    img.setpixel(1, 1, std::nan(""));  // no buffer: nothing happens
    img.setall(2);
    img.clear();
    img.add(1.0);
    img.multiply(2.0);
    img.gamma(2.0);
    img.logscale(1.0);
    img.crop(2, 2);
    img.padzeros(5, 5);
    img.multquantize(16777216);
    img.checkint();
    img.median(1);
    EXPECT_EQ(img.sum(), 0.0);
    // The sum is 0 over 0 pixels, hence NaN, whereas max and min fall back to 0.
    EXPECT_TRUE(std::isnan(img.average()));
    EXPECT_EQ(img.max(), 0.0);
    EXPECT_EQ(img.min(), 0.0);
    // Calls that would have to produce a result from pixels report -1.
    EXPECT_EQ(img.gaussian(0.1), -1);
    Magick::Image pic;
    EXPECT_EQ(img.getimage(pic), -1);
    EXPECT_EQ(img.getimage_normalized(pic), -1);
    image2d copy(img);
    EXPECT_EQ(copy.data, nullptr);
    // Assigning from a freed image carries over the sizes without a buffer. The height of 3 also
    // shows that the earlier crop(2, 2) and padzeros(5, 5) left the sizes alone.
    copy = img;
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.height, 3);
    image2d low;
    EXPECT_EQ(low.loadlowres(&img, 2), -1);
}

TEST(Image2dBuffers, Loads)
{
    int ints[6] = {1, -2, 3, 4, 5, 6};
    image2d a;
    a.load(ints, 2, 3);
    EXPECT_EQ(a.height, 2);
    EXPECT_EQ(a.width, 3);
    EXPECT_EQ(a.getpixel(0, 1), -2.0);
    EXPECT_EQ(a.getpixel(1, 2), 6.0);

    // Complex input is stored as its magnitude: 3 + 4i becomes 5 and -2i becomes 2.
    Complex cs[2] = {Complex(3, 4), Complex(0, -2)};
    image2d b;
    b.load(cs, 1, 2);
    EXPECT_EQ(b.getpixel(0, 0), 5.0);
    EXPECT_EQ(b.getpixel(0, 1), 2.0);

    // This overload keeps the very pointer it is given instead of copying, so the test must not
    // delete the array itself.
    double* owned = new double[6]{1, 2, 3, 4, 5, 6};
    image2d c;
    c.load(owned, 3, 2);
    EXPECT_EQ(c.data, owned);
    EXPECT_EQ(c.getpixel(2, 1), 6.0);

    image2d parent = ramp(10, 12);
    subimage w;
    // The bounds are half-open, rows 2 to 4 and columns 1 to 3 of a 10 x 12 parent, so the window
    // runs from 21 to 43.
    w.init(parent.data, 2, 5, 1, 4, 10, 12);
    image2d d;
    d.load(&w);
    EXPECT_EQ(d.height, 3);
    EXPECT_EQ(d.width, 3);
    EXPECT_EQ(d.getpixel(0, 0), 21.0);
    EXPECT_EQ(d.getpixel(2, 2), 43.0);

    // The caller supplies room for all 10 * 12 values; pixel (5, 7) comes out at index 67.
    std::vector<double> out(120);
    parent.getimage(out.data());
    EXPECT_EQ(out[5 * 12 + 7], 57.0);
}

TEST(Image2dBuffers, CropAndPadzeros)
{
    image2d img = ramp(4, 5);
    // One unsuitable dimension cancels the whole call: the 5 columns would fit the crop and the 6
    // columns would allow padding, yet neither is applied.
    img.crop(5, 5);  // more rows than the image: no change
    img.padzeros(3, 6);  // fewer rows than the image: no change
    EXPECT_EQ(img.height, 4);
    EXPECT_EQ(img.width, 5);

    // Cropping keeps the top left corner, so (1, 2) still holds 12; a centred crop would have put
    // 23 there.
    img.crop(2, 3);
    ASSERT_EQ(img.height, 2);
    ASSERT_EQ(img.width, 3);
    EXPECT_EQ(img.getpixel(1, 2), 12.0);

    // Padding adds zeros on the right and below. The wider rows move pixel (1, 2) from index 5 to
    // index 7, so rows have to be copied one by one.
    img.padzeros(3, 5);
    ASSERT_EQ(img.height, 3);
    ASSERT_EQ(img.width, 5);
    EXPECT_EQ(img.getpixel(1, 2), 12.0);
    EXPECT_EQ(img.getpixel(1, 3), 0.0);
    EXPECT_EQ(img.getpixel(2, 0), 0.0);
}

TEST(Image2dBuffers, PixelBoxIsClippedAtTheBorders)
{
    image2d img = ramp(4, 6);
    // A box of radius 1 needs room for 3 * 3 values. At a border fewer are written, packed without
    // gaps in row order, and the return value says how many.
    double box[9];
    ASSERT_EQ(img.getpixelbox(0, 0, 1, box), 4);
    EXPECT_EQ(box[0], 0.0);
    EXPECT_EQ(box[1], 1.0);
    EXPECT_EQ(box[2], 10.0);
    EXPECT_EQ(box[3], 11.0);
    // Rows 1 to 3 and columns 4 to 5 remain, giving 14, 15, 24, 25, 34, 35.
    ASSERT_EQ(img.getpixelbox(2, 5, 1, box), 6);
    EXPECT_EQ(box[0], 14.0);
    EXPECT_EQ(box[5], 35.0);
    EXPECT_EQ(img.getpixelbox(1, 1, 1, box), 9);
}

TEST(Image2dPixels, CoordinatesAreClamped)
{
    image2d img = ramp(4, 6);
    // Each coordinate is clamped by itself: (-5, 3) reads (0, 3), (2, 100) reads (2, 5) and (100,
    // -100) reads (3, 0).
    EXPECT_EQ(img.getpixel(-5, 3), 3.0);
    EXPECT_EQ(img.getpixel(2, 100), 25.0);
    EXPECT_EQ(img.getpixel(100, -100), 30.0);
    // Writes are clamped too, so a write outside the image changes a border pixel instead of being
    // dropped.
    img.setpixel(10, 10, 0.5);
    EXPECT_EQ(img.getpixel(3, 5), 0.5);
    img.setpixel(-1, 2, 0.25);
    EXPECT_EQ(img.getpixel(0, 2), 0.25);
}

TEST(Image2dPixels, NaNWriteEndsTheProcess)
{
    image2d img = ramp(4, 6);
    EXPECT_FATAL_STDOUT(img.setpixel(1, 1, std::nan("")),
                        "ERROR IMAGE trying to set nan value to image");
}

TEST(Image2dArithmetic, PointOperations)
{
    image2d img;
    img.create(2, 3);
    // The values run 2, 3, 6, 1.5, 0.5, 0.25, all exact in binary, which is why exact comparison
    // works.
    img.setall(2.0);
    img.add(1.0);
    img.multiply(2.0);
    EXPECT_EQ(img.getpixel(1, 2), 6.0);
    EXPECT_EQ(captured_stdout([&] { img.divide(4.0); }), "dividing by 4\n");
    EXPECT_EQ(img.getpixel(0, 0), 1.5);
    img.dividefactor(3);
    EXPECT_EQ(img.getpixel(0, 0), 0.5);
    img.gamma(2.0);
    EXPECT_EQ(img.getpixel(0, 0), 0.25);
    // 0.25 - 0.5 would be negative; the result is held at 0.
    img.subtract_lowerbound(0.5);
    EXPECT_EQ(img.getpixel(0, 0), 0.0);
    img.setall(3.0);
    img.clear();
    EXPECT_EQ(img.sum(), 0.0);
}

TEST(Image2dArithmetic, LogScale)
{
    image2d img;
    img.create(1, 3);
    img.data[0] = 1.0;
    img.data[1] = -1.0;
    img.data[2] = 0.0;
    // The scale is sign(v) * log(1 + 2|v|), so negative values keep their sign and 0 stays 0.
    img.logscale(2.0);
    EXPECT_DOUBLE_EQ(img.data[0], std::log(3.0));
    EXPECT_DOUBLE_EQ(img.data[1], -std::log(3.0));
    EXPECT_EQ(img.data[2], 0.0);

    // log(1 + (e - 1)) is 1, which matches the printed maximum; the input maximum is about 1.718.
    img.data[0] = std::exp(1.0) - 1.0;
    img.data[1] = 0.5;
    img.data[2] = 0.0;
    const std::string out = captured_stdout([&] { img.logscale(); });
    EXPECT_EQ(out, "logscale: min max0 1\n");

    img.data[0] = 0.0;
    img.data[1] = 1.0;
    img.data[2] = 3.0;
    // The printed text is captured only to keep it out of the test log. The values follow log(1 +
    // v) / log(1 + max), so 1 gives log 2 / log 4 = 0.5.
    testing::internal::CaptureStdout();
    img.logmult(1.0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(img.data[0], 0.0);
    EXPECT_DOUBLE_EQ(img.data[1], 0.5);
    EXPECT_DOUBLE_EQ(img.data[2], 1.0);
}

TEST(Image2dArithmetic, Statistics)
{
    image2d img;
    img.create(2, 2);
    const double v[4] = {1, 2, 3, 6};
    for (int i = 0; i < 4; i++)
        img.data[i] = v[i];
    EXPECT_EQ(img.sum(), 12.0);
    EXPECT_EQ(img.average(), 3.0);
    // The caller passes the mean, and the squares are divided by the pixel count 4, not by 3.
    // stdvar takes no mean and gives the root of the same 3.5.
    EXPECT_EQ(img.variance(3.0), (4 + 1 + 0 + 9) / 4.0);
    EXPECT_DOUBLE_EQ(img.stdvar(), std::sqrt(14.0 / 4.0));
    EXPECT_EQ(img.max(), 6.0);
    EXPECT_EQ(img.min(), 1.0);
}

TEST(Image2dArithmetic, Normalizations)
{
    image2d img;
    img.create(1, 3);
    img.data[0] = 2;
    img.data[1] = 4;
    img.data[2] = 6;
    EXPECT_EQ(captured_stdout([&] { img.normalizeminmax(); }), "min max: 2 6\n");
    EXPECT_EQ(img.data[0], 0.0);
    EXPECT_EQ(img.data[1], 0.5);
    EXPECT_EQ(img.data[2], 1.0);

    // Values map to (v - 1) / 2 and are then limited to 0..1: -1 would give -1 and 5 would give 2.
    img.data[0] = -1;
    img.data[1] = 1.5;
    img.data[2] = 5;
    EXPECT_EQ(captured_stdout([&] { img.normalize(1.0, 3.0); }), "normalizing: 1 3\n1x3\n");
    EXPECT_EQ(img.data[0], 0.0);
    EXPECT_EQ(img.data[1], 0.25);
    EXPECT_EQ(img.data[2], 1.0);

    // A flat image or equal bounds make the range zero, so 0.3 turns into 0/0, and the process
    // ends with the same message as a NaN write.
    img.setall(0.3);
    EXPECT_FATAL_STDOUT(img.normalizeminmax(), "ERROR IMAGE trying to set nan value to image");
    EXPECT_FATAL_STDOUT(img.normalize(0.3, 0.3), "ERROR IMAGE trying to set nan value to image");
}

TEST(Image2dArithmetic, AddAndSubOverTheCommonBlock)
{
    // The shapes differ on purpose: only the 2 x 2 block present in both is added, and each image
    // must be indexed with its own width.
    image2d a = ramp(3, 2);
    image2d b = ramp(2, 3);
    b.multiply(100.0);
    a.add(&b);
    EXPECT_EQ(a.getpixel(0, 1), 1 + 100.0);
    EXPECT_EQ(a.getpixel(1, 1), 11 + 1100.0);
    EXPECT_EQ(a.getpixel(2, 0), 20.0);  // row 2 is beyond b
    a.sub(&b);
    EXPECT_EQ(a.getpixel(1, 1), 11.0);

    // An image without a buffer takes on the size and values of the one added, so it can serve as
    // the start of a running sum.
    image2d empty;
    empty.add(&b);
    ASSERT_EQ(empty.height, 2);
    ASSERT_EQ(empty.width, 3);
    EXPECT_EQ(empty.getpixel(1, 2), 1200.0);

    image2d parent = ramp(6, 7);
    subimage w;
    // The window covers rows 1 to 3 and columns 2 to 4, the same 3 x 3 size as c.
    w.init(parent.data, 1, 4, 2, 5, 6, 7);
    image2d c;
    c.create(3, 3);
    c.add(&w);
    EXPECT_EQ(c.getpixel(0, 0), 12.0);
    EXPECT_EQ(c.getpixel(2, 2), 34.0);
}

TEST(Image2dArithmetic, LogicalAnd)
{
    image2d a, m;
    a.create(2, 3);
    m.create(2, 3);
    // A pixel is set when both values exceed 0.5. The pair 0.5 and 0.9 gives 0 while 0.9 and 0.51
    // gives 1, and the return value counts the pixels set.
    const double av[6] = {0.6, 0.6, 0.2, 1.0, 0.5, 0.9};
    const double mv[6] = {0.9, 0.1, 0.9, 0.7, 0.9, 0.51};
    for (int i = 0; i < 6; i++) {
        a.data[i] = av[i];
        m.data[i] = mv[i];
    }
    EXPECT_EQ(a.logicaland(m), 3);
    const double want[6] = {1, 0, 0, 1, 0, 1};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(a.data[i], want[i]) << i;

    // Both windows look into m, since a now holds only zeros and ones. They overlap in the middle
    // column, and the result takes the size of the windows. In the first row the value 0.1 is part
    // of both pairs, so both give 0.
    subimage wa, wm;
    wa.init(m.data, 0, 2, 0, 2, 2, 3);
    wm.init(m.data, 0, 2, 1, 3, 2, 3);
    image2d both;
    EXPECT_EQ(both.logicaland(wa, wm), 2);  // the second row: 0.7 & 0.9, 0.9 & 0.51
    ASSERT_EQ(both.height, 2);
    ASSERT_EQ(both.width, 2);
    EXPECT_EQ(both.getpixel(0, 0), 0.0);
    EXPECT_EQ(both.getpixel(0, 1), 0.0);
    EXPECT_EQ(both.getpixel(1, 0), 1.0);
    EXPECT_EQ(both.getpixel(1, 1), 1.0);
}
