// The Magick++ bridges of image2d and subimage: reading every ordinary kind of
// file as grey shades, channel imports, clamped exports and file round trips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "image2d.h"
#include "subimage.h"

namespace {

// Runs once before the first test of the program, so every test body can build Magick images
// without initialising the library itself.
class MagickEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Magick::InitializeMagick(nullptr); }
};

// The pointer exists only so that its initialiser registers the environment during static
// initialisation, before the tests start. GoogleTest takes ownership of the object, so it must not
// be deleted here.
const ::testing::Environment* const magick_env =
    ::testing::AddGlobalTestEnvironment(new MagickEnvironment);

// One level of a 16-bit channel. A shade between two levels, such as 0.5 at 32767.5, can only be
// stored to within this step.
constexpr double kStep16 = 1.0 / 65535.0;

// A 5 x 7 image of distinct grey levels spread over [0, 1].
image2d gradient(int rows = 5, int cols = 7)
{
    image2d img;
    img.create(rows, cols);
    // Dividing by the pixel count less one makes the last pixel exactly 1: in the 5 x 7 default
    // the shades run 0/34, 1/34 .. 34/34. A 1 x 1 request would divide zero by zero.
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < cols; y++)
            img.data[x * cols + y] = (double)(x * cols + y) / (rows * cols - 1);
    return img;
}

// Gives each test a temporary directory of its own, so the fixed file names used below cannot
// collide between tests or runs; TearDown removes it with its contents.
class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/image_magick_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Writes img as a picture file and reads it back as grey shades.
    image2d roundtrip(const image2d& img, const std::string& name, int depth,
                      Magick::ImageType type = Magick::GrayscaleType)
    {
        Magick::Image pic;
        // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile
        // in a function returning an image2d.
        EXPECT_EQ(img.getimage(pic), 0);
        pic.depth(depth);
        pic.type(type);
        pic.write(path(name));
        Magick::Image back(path(name));
        // Checks that the file really kept the requested depth; otherwise the tolerances of the
        // callers would be measuring another format.
        EXPECT_EQ(back.depth(), (size_t)depth);
        image2d out;
        testing::internal::CaptureStdout();
        out.load(back, 4);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "loading image: " + std::to_string(img.height) + "x" +
                      std::to_string(img.width) + "\n");
        return out;
    }

    // The size checks come first and leave the helper on a mismatch, so the loop never indexes b
    // with the bounds of a differently sized a. They end only this helper, not the calling test.
    static void expect_near_image(const image2d& a, const image2d& b, double tol)
    {
        ASSERT_EQ(a.height, b.height);
        ASSERT_EQ(a.width, b.width);
        for (int i = 0; i < a.height * a.width; i++)
            EXPECT_NEAR(a.data[i], b.data[i], tol) << "pixel " << i;
    }

    std::string dir_;
};

}  // namespace

TEST_F(ImageFiles, Png16BitRoundTripIsExact)
{
    image2d img;
    img.create(3, 5);
    // Every shade is a whole 16-bit level, from 0 up to 14 * 4099 = 57386, so storing it loses
    // nothing and the tolerance covers only floating-point error.
    for (int i = 0; i < 15; i++)
        img.data[i] = (double)(i * 4099 % 65536) / 65535.0;
    image2d back = roundtrip(img, "g16.png", 16);
    expect_near_image(back, img, 1e-12);
}

TEST_F(ImageFiles, Png8BitRoundTripWithinOneLevel)
{
    image2d img = gradient();
    image2d back = roundtrip(img, "g8.png", 8);
    // The shades fall between 8-bit levels: pixel 1 is 1/34, or 7.5 of 255. A whole level of
    // tolerance admits either neighbour.
    expect_near_image(back, img, 1.0 / 255.0);
    // 8-bit levels read back on the 8-bit grid.
    for (int i = 0; i < back.height * back.width; i++)
        EXPECT_NEAR(back.data[i] * 255.0, std::round(back.data[i] * 255.0), 1e-6);
}

TEST_F(ImageFiles, PalettePngReadsEveryPixel)
{
    image2d img = gradient(4, 6);
    image2d back = roundtrip(img, "pal.png", 8, Magick::PaletteType);
    Magick::Image check(path("pal.png"));
    // Reopens the file to prove it is palette based; without this the test could pass on a
    // direct-colour PNG and never reach the palette case.
    EXPECT_EQ(check.classType(), Magick::PseudoClass);
    expect_near_image(back, img, 1.0 / 255.0);
}

TEST_F(ImageFiles, GreyJpegWithinTolerance)
{
    // A smooth image, as JPEG keeps smooth content well.
    image2d img;
    img.create(16, 24);
    // x + y runs from 0 to 15 + 23 = 38, so the shades span 0.2 to 0.8.
    for (int x = 0; x < 16; x++)
        for (int y = 0; y < 24; y++)
            img.data[x * 24 + y] = 0.2 + 0.6 * (x + y) / 38.0;
    Magick::Image pic;
    img.getimage(pic);
    pic.type(Magick::GrayscaleType);
    pic.quality(95);
    pic.write(path("g.jpg"));
    Magick::Image back(path("g.jpg"));
    EXPECT_EQ(back.type(), Magick::GrayscaleType);
    image2d out;
    testing::internal::CaptureStdout();
    out.load(back, 4);
    testing::internal::GetCapturedStdout();
    expect_near_image(out, img, 0.03);
}

TEST_F(ImageFiles, TiffRoundTrip)
{
    image2d img;
    img.create(4, 3);
    // The largest level is 11 * 5003 = 55033, so all are whole 16-bit levels and must survive
    // exactly.
    for (int i = 0; i < 12; i++)
        img.data[i] = (double)(i * 5003) / 65535.0;
    image2d back = roundtrip(img, "g.tif", 16);
    expect_near_image(back, img, 1e-12);
}

TEST(ImageBridges, ColourChannelImports)
{
    // Column 0 pure blue, column 1 rgb(1, 0.5, 0.5), column 2 grey 0.6.
    Magick::Image pic(Magick::Geometry(3, 2), Magick::Color("black"));
    for (int r = 0; r < 2; r++) {
        // pixelColor takes column then row, the reverse of getpixel below.
        pic.pixelColor(0, r, Magick::ColorRGB(0, 0, 1));
        pic.pixelColor(1, r, Magick::ColorRGB(1, 0.5, 0.5));
        pic.pixelColor(2, r, Magick::ColorRGB(0.6, 0.6, 0.6));
    }
    struct Case {
        int type;
        double want[3];
    } cases[] = {
        {1, {0.0, 1.0, 0.6}},
        {2, {0.0, 0.5, 0.6}},
        {3, {1.0, 0.5, 0.6}},
        // The grey shade of a colour taken as ColorGray is its green level.
        {4, {0.0, 0.5, 0.6}},
        // Grey less saturation: blue 0 - 1 -> 0; pink 0.5 - (1 - 0.5) = 0; grey 0.6.
        {5, {0.0, 0.0, 0.6}},
    };
    for (const auto& c : cases) {
        image2d img;
        testing::internal::CaptureStdout();
        ASSERT_EQ(img.load(pic, c.type), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "loading image: 2x3\n");
        ASSERT_EQ(img.height, 2);
        ASSERT_EQ(img.width, 3);
        for (int y = 0; y < 3; y++) {
            EXPECT_NEAR(img.getpixel(1, y), c.want[y], kStep16) << "type " << c.type << " col " << y;
            // Both rows were painted alike, so a wrong row offset in the import shows up here.
            EXPECT_EQ(img.getpixel(0, y), img.getpixel(1, y));
        }
    }
}

TEST(ImageBridges, GreyMinusSaturationIsClampedAtZero)
{
    Magick::Image pic(Magick::Geometry(1, 1), Magick::ColorRGB(1.0, 0.2, 0.5));
    image2d img;
    testing::internal::CaptureStdout();
    img.load(pic, 5);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(img.getpixel(0, 0), 0.0);  // 0.2 - (1 - 0.2) < 0
}

TEST(ImageBridges, MidGrey16BitReadsAsHalf)
{
    Magick::Image pic(Magick::Geometry(4, 2), Magick::ColorGray(0.5));
    image2d img;
    testing::internal::CaptureStdout();
    img.load(pic, 4);
    testing::internal::GetCapturedStdout();
    // Geometry is width by height: the picture has 2 rows and 4 columns, and (1, 3) is its last
    // pixel.
    EXPECT_NEAR(img.getpixel(1, 3), 0.5, kStep16);
}

TEST(ImageBridges, ExportClampsInsteadOfWrapping)
{
    image2d img;
    img.create(1, 5);
    img.data[0] = -0.2;
    img.data[1] = 1.7;
    img.data[2] = std::nan("");
    img.data[3] = 0.25;
    img.data[4] = 1.0;
    Magick::Image pic;
    ASSERT_EQ(img.getimage(pic), 0);
    EXPECT_EQ(pic.columns(), 5u);
    EXPECT_EQ(pic.rows(), 1u);
    const Magick::PixelPacket* p = pic.getConstPixels(0, 0, 5, 1);
    EXPECT_EQ(p[0].red, 0);
    EXPECT_EQ(p[1].red, 65535);
    EXPECT_EQ(p[1].green, 65535);
    EXPECT_EQ(p[1].blue, 65535);
    EXPECT_EQ(p[2].red, 0);
    // 0.25 * 65535 is 16383.75 and the cast drops the fraction: the export is expected to truncate
    // to 16383, not round to 16384.
    EXPECT_EQ(p[3].green, (int)(0.25 * 65535));
    EXPECT_EQ(p[4].blue, 65535);
}

TEST(ImageBridges, NormalizedExportStretchesToFullRange)
{
    image2d img;
    img.create(2, 3);
    for (int i = 0; i < 6; i++)
        img.data[i] = 2.0 + i;  // 2 .. 7
    Magick::Image pic;
    testing::internal::CaptureStdout();
    ASSERT_EQ(img.getimage_normalized(pic), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "image size: 2 3 min: 2 scale: 0.2\n");
    EXPECT_EQ(pic.depth(), 8u);
    EXPECT_EQ(pic.type(), Magick::GrayscaleType);
    image2d back;
    testing::internal::CaptureStdout();
    back.load(pic, 4);
    testing::internal::GetCapturedStdout();
    // The stretch maps 2 + i to i / 5, which is the 8-bit level 51 * i.
    for (int i = 0; i < 6; i++)
        EXPECT_NEAR(back.data[i], i / 5.0, 1.0 / 255.0) << i;

    // A constant image has no spread: it exports as black, not as NaN shades.
    img.setall(0.4);
    testing::internal::CaptureStdout();
    ASSERT_EQ(img.getimage_normalized(pic), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pic.getConstPixels(0, 0, 1, 1)->red, 0);
}

TEST(ImageBridges, WindowExportHasTwoPixelMargin)
{
    image2d img;
    img.create(6, 8);
    // The largest shade is 47/64, below 1, and all are distinct, so a window shifted by a pixel
    // would be noticed.
    for (int x = 0; x < 6; x++)
        for (int y = 0; y < 8; y++)
            img.data[x * 8 + y] = (x * 8 + y) / 64.0;
    img.data[0] = 3.0;  // out of range: exported as white
    Magick::Image pic;
    testing::internal::CaptureStdout();
    // Rows 1 to 3 and columns 2 to 5, ends excluded, plus two pixels on each side: 6 rows by 7
    // columns. The top row falls at image row -1 and so repeats row 0.
    ASSERT_EQ(img.getimage(pic, 1, 2, 3, 5), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "getting cropped image\n");
    ASSERT_EQ(pic.rows(), 3u - 1 + 4);
    ASSERT_EQ(pic.columns(), 5u - 2 + 4);
    image2d back;
    testing::internal::CaptureStdout();
    back.load(pic, 4);
    testing::internal::GetCapturedStdout();
    // Picture (r, c) shows image (1 - 2 + r, 2 - 2 + c), clamped.
    EXPECT_NEAR(back.getpixel(0, 0), 1.0, kStep16);  // image (0, 0) = 3.0 clamped
    EXPECT_NEAR(back.getpixel(3, 4), img.getpixel(2, 4), kStep16);
    EXPECT_NEAR(back.getpixel(5, 6), img.getpixel(4, 6), kStep16);
}

TEST(ImageBridges, SubimageExportsAbsoluteShades)
{
    image2d img;
    img.create(4, 5);
    img.data[1 * 5 + 2] = -0.3;
    img.data[1 * 5 + 3] = 1.7;
    img.data[2 * 5 + 2] = 0.5;
    subimage w;
    // The window covers rows 1 and 2 and columns 2 and 3 of the 4 x 5 image.
    w.init(img.data, 1, 3, 2, 4, 4, 5);
    Magick::Image pic;
    ASSERT_EQ(w.getimage(pic), 0);
    ASSERT_EQ(pic.rows(), 2u);
    ASSERT_EQ(pic.columns(), 2u);
    image2d back;
    testing::internal::CaptureStdout();
    back.load(pic, 4);
    testing::internal::GetCapturedStdout();
    // -0.3 comes out as 0.3, whereas image2d::getimage turns negative shades black. 1.7 is still
    // limited to 1.
    EXPECT_NEAR(back.getpixel(0, 0), 0.3, kStep16);
    EXPECT_NEAR(back.getpixel(0, 1), 1.0, kStep16);
    EXPECT_NEAR(back.getpixel(1, 0), 0.5, kStep16);
    // Image pixel (2, 3) is never assigned, so this relies on create leaving pixels at zero.
    EXPECT_EQ(back.getpixel(1, 1), 0.0);

    // A subimage without init has no window to export and must report -1.
    subimage none;
    EXPECT_EQ(none.getimage(pic), -1);
}
