// Filters, resampling, quantising and the 64-bin mutual information of image2d,
// checked against values worked out from the formulas on tiny non-square images
// (the first coordinate is the row).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "image2d.h"
#include "stdout_death.h"

namespace {

// 3 x 4 image with pixel (x, y) = 10 x + y.
image2d ramp(int rows = 3, int cols = 4, double scale = 1.0)
{
    image2d img;
    img.create(rows, cols);
    // Up to ten columns, the tens give the row and the units the column, so expected values can be
    // read off. The Gaussian tests pass a scale to stay within 1: 23 * 0.04 = 0.92.
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < cols; y++)
            img.data[x * cols + y] = (10 * x + y) * scale;
    return img;
}

// The Gaussian filter computed straight from its definition, without FFTW: the
// image zero-padded to 2R x 2C, a plain DFT, the product with the frequency filter
// exp(-2 s R'C' ((k'/R')^2 + (l'/C')^2)) (R', C' the padded sizes), the inverse DFT
// divided by R'C'.
std::vector<double> reference_gaussian(const image2d& img, double s)
{
    const int R = img.height, C = img.width, PR = 2 * R, PC = 2 * C;
    const double pi = std::acos(-1.0);
    std::vector<std::complex<double>> F(PR * PC);
    for (int k = 0; k < PR; k++)
        for (int l = 0; l < PC; l++) {
            // The padding is zero and adds nothing to the sum, so only the R x C real pixels are
            // visited.
            std::complex<double> acc = 0;
            for (int u = 0; u < R; u++)
                for (int v = 0; v < C; v++)
                    acc += img.data[u * C + v] *
                           std::polar(1.0, -2 * pi * ((double)k * u / PR + (double)l * v / PC));
            // Indices above the middle stand for negative frequencies and fold back: with PR = 6,
            // k = 5 becomes 1.
            const int kk = k <= PR / 2 ? k : PR - k;
            const int ll = l <= PC / 2 ? l : PC - l;
            const double h = std::exp(-2 * s * PR * PC *
                                      (((double)kk / PR) * ((double)kk / PR) + ((double)ll / PC) * ((double)ll / PC)));
            F[k * PC + l] = acc * h;
        }
    // Only the R x C corner of the padded result is worked out, the part that covers the image.
    std::vector<double> out(R * C);
    for (int x = 0; x < R; x++)
        for (int y = 0; y < C; y++) {
            std::complex<double> acc = 0;
            for (int k = 0; k < PR; k++)
                for (int l = 0; l < PC; l++)
                    acc += F[k * PC + l] * std::polar(1.0, 2 * pi * ((double)k * x / PR + (double)l * y / PC));
            // Neither transform is scaled, hence the division by PR * PC. The filter is symmetric
            // and the image real, so the imaginary part is only rounding and is dropped.
            out[x * C + y] = acc.real() / (PR * PC);
        }
    return out;
}

// Moves each test into its own temporary directory, because the pictures it checks are written
// under relative names. The working directory belongs to the whole process, so it must be restored
// after every test.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/image_filters_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Remembered before the chdir, since TearDown needs it to get back.
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        // Leaves the directory before deleting it; otherwise later tests would run in a directory
        // that no longer exists.
        ASSERT_EQ(chdir(old_), 0);
        std::system(("rm -rf " + dir_).c_str());
    }
    static bool exists(const char* name)
    {
        struct stat st;
        // An empty file does not count, so a picture that was only opened and never filled is
        // reported as absent.
        return stat(name, &st) == 0 && st.st_size > 0;
    }
    std::string dir_;
    char old_[4096];
};

}  // namespace

TEST(ImageGaussian, FrequencyFilterFormula)
{
    const int R = 6, C = 8;
    std::vector<double> H(R * C);
    // The sizes are used as given, without doubling: 6 x 8 is already the padded size of a 3 x 4
    // image.
    image2d::creategaussf(H.data(), 0.01, R, C);
    // The zero frequency keeps weight 1, so the filter preserves the sum over the padded image.
    EXPECT_EQ(H[0], 1.0);
    // k = 1, l = 2: exp(-2 * 0.01 * 48 * (1/36 + 4/64)).
    EXPECT_DOUBLE_EQ(H[1 * C + 2], std::exp(-0.96 * (1.0 / 36 + 4.0 / 64)));
    // k = 5 folds to 1, l = 6 folds to 2.
    EXPECT_DOUBLE_EQ(H[5 * C + 6], H[1 * C + 2]);
    // Halves fold to themselves: k = 3, l = 4.
    EXPECT_DOUBLE_EQ(H[3 * C + 4], std::exp(-0.96 * (9.0 / 36 + 16.0 / 64)));
}

TEST(ImageGaussian, MatchesDefinitionOnTinyImage)
{
    for (double s : {0.002, 0.02, 0.2}) {
        image2d img = ramp(3, 4, 0.04);
        // The reference must come first, since gaussian overwrites img.
        const std::vector<double> want = reference_gaussian(img, s);
        const std::string out = captured_stdout([&] { EXPECT_EQ(img.gaussian(s), 0); });
        // Built with a stream so that s appears in default stream formatting, such as 0.002.
        std::ostringstream head;
        head << "calculating gaussian " << s << " image sz: 3x4\n";
        EXPECT_EQ(out, head.str());
        ASSERT_EQ(img.height, 3);
        ASSERT_EQ(img.width, 4);
        for (int i = 0; i < 12; i++)
            EXPECT_NEAR(img.data[i], want[i], 1e-12) << "s " << s << " pixel " << i;
    }
}

TEST(ImageGaussian, ZeroParameterIsIdentity)
{
    image2d img = ramp(3, 4, 0.03);
    image2d orig(img);
    // With s = 0 the exponent is 0 and every weight is 1. What remains is the transform and its
    // inverse, which differ from the input only by rounding.
    captured_stdout([&] { img.gaussian(0.0); });
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(img.data[i], orig.data[i], 1e-14);
}

TEST(ImageGaussian, ConstantImageDarkensTowardsTheZeroPadding)
{
    // Standard deviation sqrt(s * 80 * 120) / pi = 2 pixels.
    const double pi = std::acos(-1.0);
    // A Gaussian of deviation d has the spectrum exp(-2 pi^2 d^2 f^2). Matching it with exp(-2 s
    // R'C' f^2) gives d = sqrt(s R'C') / pi, solved here for d = 2 with the padded sizes 80 and
    // 120.
    const double s = (2 * pi) * (2 * pi) / (80.0 * 120.0);
    image2d img;
    img.create(40, 60);
    img.setall(0.5);
    captured_stdout([&] { img.gaussian(s); });
    // The nearest border is 19 or more pixels away, over nine deviations, so the zero padding has
    // no visible effect.
    EXPECT_NEAR(img.getpixel(20, 30), 0.5, 1e-6);
    // On the border the kernel's half on the image weighs 1/2 + g(0)/2, with
    // g(0) = 1 / (sqrt(2 pi) 2) the centre tap of the sampled unit Gaussian.
    const double half = 0.5 + 0.5 / (std::sqrt(2 * pi) * 2);
    // half is about 0.5997, so a pixel on an edge drops from 0.5 to about 0.30.
    EXPECT_NEAR(img.getpixel(0, 30), 0.5 * half, 0.002);
    EXPECT_NEAR(img.getpixel(20, 0), 0.5 * half, 0.002);
    // The Gaussian is a product of a row and a column part, so a corner loses along both: 0.5 *
    // 0.5997^2 is about 0.18.
    EXPECT_NEAR(img.getpixel(0, 0), 0.5 * half * half, 0.002);
    EXPECT_NEAR(img.getpixel(39, 59), 0.5 * half * half, 0.002);
}

TEST(ImageGaussian, InputRangeChecks)
{
    image2d img;
    img.create(3, 4);
    img.setall(1.00005);
    // s = 0 leaves the pixels alone apart from rounding, so what brings 1.00005 down to 1 or less
    // is the range handling. An excess this small is tolerated, while 1.01 below ends the run.
    captured_stdout([&] { img.gaussian(0.0); });
    for (int i = 0; i < 12; i++)
        EXPECT_LE(img.data[i], 1.0);

    img.setall(0.5);
    img.data[5] = 1.01;
    EXPECT_FATAL_STDOUT(img.gaussian(0.01), "ERROR range1: 1.01");
}

TEST(ImageGaussian, MultiScaleMatchesSingleScale)
{
    image2d img = ramp(5, 7, 0.01);
    const image2d orig(img);
    double scales[3] = {0.001, 0.01, 0.1};
    image2d o0, o1, o2;
    image2d* outs[3] = {&o0, &o1, &o2};
    // This overload writes to the images in outs. The padding line appears once for all three
    // scales, followed by one line per scale.
    const std::string out = captured_stdout([&] { EXPECT_EQ(img.gaussian(scales, outs, 3), 0); });
    EXPECT_EQ(out, "padding to 10 14\ngauss: 0.001\ngauss: 0.01\ngauss: 0.1\n");
    // Unlike the single-scale call, this one must leave its input as it was.
    for (int i = 0; i < 35; i++)
        EXPECT_EQ(img.data[i], orig.data[i]);
    for (int k = 0; k < 3; k++) {
        // The single-scale call works in place, so every scale starts from a fresh copy.
        image2d single(orig);
        captured_stdout([&] { single.gaussian(scales[k]); });
        ASSERT_EQ(outs[k]->height, 5);
        ASSERT_EQ(outs[k]->width, 7);
        for (int i = 0; i < 35; i++)
            EXPECT_NEAR(outs[k]->data[i], single.data[i], 1e-14) << k << " " << i;
    }
}

// Scales are filtered side by side; each is reported once, already complete.
TEST(ImageGaussian, EveryFinishedScaleIsReportedOnce)
{
    image2d img = ramp(6, 5, 0.01);
    double scales[5] = {0.001, 0.004, 0.01, 0.04, 0.1};
    image2d outs[5], alone[5];
    image2d* outp[5];
    image2d* alonep[5];
    for (int k = 0; k < 5; k++) {
        outp[k] = &outs[k];
        alonep[k] = &alone[k];
    }
    // The callback may be entered from several threads at once, and they all append to calls.
    std::mutex m;
    std::vector<int> calls;
    std::vector<std::vector<double>> seen(5);
    captured_stdout([&] {
        EXPECT_EQ(img.gaussian(scales, outp, 5, [&](int k) {
            std::lock_guard<std::mutex> hold(m);
            calls.push_back(k);
            // Copies the pixels at the moment of the report. The comparison below then proves that
            // the output was already complete, not merely finished later.
            seen[k].assign(outs[k].data, outs[k].data + outs[k].npixels());
        }),
                  0);
        img.gaussian(scales, alonep, 5);
    });
    // The order in which scales finish is open, so it is sorted away; a scale reported twice or
    // left out still changes the list.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 3, 4}));
    for (int k = 0; k < 5; k++) {
        ASSERT_EQ(seen[k].size(), 30u);
        // Exact equality: asking for reports must not alter a single pixel compared with the run
        // without a callback.
        EXPECT_TRUE(std::equal(seen[k].begin(), seen[k].end(), alone[k].data)) << k;
    }
}

TEST(ImageConvolution, AllPassTableIsIdentity)
{
    image2d img = ramp(3, 4, 0.02);
    const image2d orig(img);
    // The table covers the padded size, 6 x 8 for a 3 x 4 image. All ones let every frequency
    // through.
    std::vector<double> H(6 * 8, 1.0);
    ASSERT_EQ(img.convolute(H.data()), 0);
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(img.data[i], orig.data[i], 1e-14);
}

TEST(ImageConvolution, DogIsCircularConvolutionWithTheAnchoredKernel)
{
    const double a = 0.5, b = 2.0;
    image2d img = ramp(3, 4, 0.03);
    const image2d orig(img);
    const int R = 3, C = 4, PR = 6, PC = 8;
    std::vector<double> K(PR * PC);
    // The kernel is laid out at the padded size with its centre at entry (0, 0); d is the squared
    // distance from there.
    image2d::createdog(K.data(), a, b, PR, PC);
    // Kernel entry (1, 2) by hand: d = 5.
    EXPECT_DOUBLE_EQ(K[1 * PC + 2], std::exp(-5 / 1.0) / (2 * M_PI * 0.5) - std::exp(-5 / 4.0) / (2 * M_PI * 2));

    const std::string out = captured_stdout([&] { EXPECT_EQ(img.dog(a, b), 0); });
    EXPECT_EQ(out, "calculating dog 0.5 2 image sz: 3x4\n");
    for (int x = 0; x < R; x++)
        for (int y = 0; y < C; y++) {
            double acc = 0;
            // x - u may be negative, and % would keep the sign, so the size is added first: x = 0,
            // u = 2 gives (0 - 2 + 6) % 6 = 4, the far side of the kernel.
            for (int u = 0; u < R; u++)
                for (int v = 0; v < C; v++)
                    acc += orig.data[u * C + v] * K[((x - u + PR) % PR) * PC + (y - v + PC) % PC];
            // dog stores magnitudes. The kernel itself goes negative further out: at d = 5 it is
            // about 0.0021 - 0.0228.
            EXPECT_NEAR(img.getpixel(x, y), std::fabs(acc), 1e-12) << x << " " << y;
        }
}

TEST(ImageConvolution, ComplexSpectrumResultAboveOneEndsTheRun)
{
    image2d img;
    img.create(3, 4);
    img.setall(1.0);
    // A spectrum of 2 everywhere doubles the image.
    std::vector<double> S(6 * 5 * 2, 0.0);
    // The spectrum of a real image 8 columns wide keeps 8 / 2 + 1 = 5 complex columns, stored as
    // pairs of real and imaginary part. Only the even entries are set, so each value is 2 + 0i.
    for (size_t i = 0; i < S.size(); i += 2)
        S[i] = 2.0;
    EXPECT_FATAL_STDOUT(img.convolute(reinterpret_cast<const double(*)[2]>(S.data())), "ERROR 1 range: 2");
}

TEST(ImageDirectFilters, ConvfilterWithClampedBorders)
{
    image2d img = ramp();
    // The weights are not normalised, so the results are plain sums over the neighbourhood.
    const double box[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    image2d a(img);
    ASSERT_EQ(a.convfilter(box, 3, 3), 0);
    // Corner: rows 0, 0, 1 and columns 0, 0, 1 of the clamped neighbourhood.
    EXPECT_DOUBLE_EQ(a.getpixel(0, 0), 0 + 0 + 1 + 0 + 0 + 1 + 10 + 10 + 11);
    // On a linear ramp the neighbours cancel around the centre, leaving nine times its value of
    // 11.
    EXPECT_DOUBLE_EQ(a.getpixel(1, 1), 9 * 11.0);
    EXPECT_DOUBLE_EQ(a.getpixel(2, 3), 12 + 13 + 13 + 22 + 23 + 23 + 22 + 23 + 23);

    // A 1 x 3 kernel weighs the column to the left by 1, the right by 3.
    const double row[3] = {1, 2, 3};
    image2d b(img);
    ASSERT_EQ(b.convfilter(row, 1, 3), 0);
    // The kernel is applied without being mirrored: 10 + 22 + 36 = 68, where a mirrored one would
    // give 12 + 22 + 30 = 64.
    EXPECT_DOUBLE_EQ(b.getpixel(1, 1), 10 + 2 * 11 + 3 * 12);
    // In the last column the right neighbour is the pixel itself, so 23 counts with both weight 2
    // and weight 3.
    EXPECT_DOUBLE_EQ(b.getpixel(2, 3), 22 + 2 * 23 + 3 * 23);

    // A 3 x 1 kernel runs along the rows.
    image2d c(img);
    ASSERT_EQ(c.convfilter(row, 3, 1), 0);
    EXPECT_DOUBLE_EQ(c.getpixel(1, 2), 2 + 2 * 12 + 3 * 22);
}

TEST(ImageDirectFilters, ConvfilterRefusesEvenKernelsAndStopsOnNaN)
{
    image2d img = ramp();
    const double k4[4] = {1, 1, 1, 1};
    // An even kernel has no centre pixel. It is refused before anything is written, as the
    // unchanged last pixel shows.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(img.convfilter(k4, 2, 2), -1); }), "filter size error 2 2\n");
    EXPECT_EQ(img.getpixel(2, 3), 23.0);

    const double bad[3] = {1, std::nan(""), 1};
    // The message names the position of the bad weight, row 0 and column 1, then the kernel size 1
    // 3.
    EXPECT_FATAL_STDOUT(img.convfilter(bad, 1, 3), "filter error\n0 1\n1 3");
    // The 1 x 1 kernel of weight 1 copies every pixel, so the NaN reaches the result at the same
    // index, 4.
    img.data[4] = std::nan("");
    const double one[1] = {1};
    EXPECT_FATAL_STDOUT(img.convfilter(one, 1, 1), "gaussian filter invalid 4");
}

TEST(ImageDirectFilters, MedianTakesUpperMiddleOfClippedWindow)
{
    image2d img = ramp();
    img.data[1 * 4 + 1] = 100;  // an outlier the median removes
    // The argument is a radius: 1 means windows of 3 x 3. At the border the window is clipped, not
    // filled with repeated pixels as in convfilter, so the corner has just four values.
    ASSERT_EQ(img.median(1), 0);
    EXPECT_EQ(img.getpixel(0, 0), 10.0);  // window {0, 1, 10, 100}: upper middle
    EXPECT_EQ(img.getpixel(1, 1), 12.0);  // {0,1,2,10,100,12,20,21,22}
    EXPECT_EQ(img.getpixel(2, 3), 22.0);  // {12, 13, 22, 23}
    EXPECT_EQ(img.getpixel(0, 1), 10.0);  // {0, 1, 2, 10, 12, 100}

    image2d same = ramp();
    // Radius 0 leaves a window of one pixel, so nothing changes; a negative radius is refused.
    ASSERT_EQ(same.median(0), 0);
    EXPECT_EQ(same.getpixel(2, 1), 21.0);
    EXPECT_EQ(same.median(-1), -1);
}

// The full 5 x 5 windows take a selection network, several pixels at a time; every
// window must still give the value a sort of the clipped window puts in its middle,
// on pictures narrower than the network's blocks, not a multiple of them, and with
// ties.
TEST(ImageDirectFilters, MedianOfFiveByFiveWindowsAgreesWithASortedWindow)
{
    // A fixed seed makes a failure repeatable.
    std::srand(17);
    // 1 x 1 and 4 x 4 hold no full window at all and 5 x 5 holds exactly one; the larger sizes mix
    // full windows with clipped ones.
    for (auto [rows, cols] : {std::pair<int, int>{1, 1}, {4, 4}, {5, 5}, {6, 9}, {7, 12}, {13, 21}, {31, 40}}) {
        image2d img;
        img.create(rows, cols);
        // Only nine levels exist, so any full window of 25 pixels must contain ties.
        for (size_t k = 0; k < img.npixels(); k++)
            img.data[k] = (std::rand() % 9) / 8.0;
        std::vector<double> want(img.npixels());
        for (int x = 0; x < rows; x++)
            for (int y = 0; y < cols; y++) {
                std::vector<double> w;
                for (int i = std::max(x - 2, 0); i <= std::min(x + 2, rows - 1); i++)
                    for (int j = std::max(y - 2, 0); j <= std::min(y + 2, cols - 1); j++)
                        w.push_back(img.data[i * cols + j]);
                std::sort(w.begin(), w.end());
                // The same upper middle as for the small windows: 25 values take index 12, a
                // corner window of 9 takes index 4.
                want[x * cols + y] = w[w.size() / 2];
            }
        // The expected picture is finished by now, since median overwrites img.
        ASSERT_EQ(img.median(2), 0);
        for (size_t k = 0; k < want.size(); k++)
            ASSERT_EQ(img.data[k], want[k]) << rows << "x" << cols << " pixel " << k;
    }
}

TEST(ImageDirectFilters, EdgedetectAcceptsItselfAsOutput)
{
    image2d img;
    img.create(12, 16);
    // Columns 8 to 15 become 0.8 and the others stay as create left them, which puts a vertical
    // step between columns 7 and 8.
    for (int x = 0; x < 12; x++)
        for (int y = 8; y < 16; y++)
            img.data[x * 16 + y] = 0.8;
    image2d edges;
    // A failed ASSERT inside the lambda leaves only the lambda, so the checks below still run.
    const std::string out = captured_stdout([&] { ASSERT_EQ(img.edgedetect(&edges), 0); });
    EXPECT_NE(out.find("done\nbluring edges\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 5), "done\n");
    ASSERT_EQ(edges.height, 12);
    ASSERT_EQ(edges.width, 16);
    EXPECT_GT(edges.max(), 0.0);
    // With input and output the same image, no pixel may be overwritten while it is still needed.
    // The comparison also relies on the first call having left img unchanged.
    captured_stdout([&] { img.edgedetect(&img); });
    for (int i = 0; i < 12 * 16; i++)
        EXPECT_DOUBLE_EQ(img.data[i], edges.data[i]);
}

TEST(ImageSampling, Bilinear)
{
    image2d img = ramp(4, 6);
    // Whole coordinates give the pixel itself, exactly and without any blending error.
    EXPECT_EQ(img.getpixelb(2, 3), img.getpixel(2, 3));
    EXPECT_DOUBLE_EQ(img.getpixelb(2.5, 3), (img.getpixel(2, 3) + img.getpixel(3, 3)) / 2);
    EXPECT_DOUBLE_EQ(img.getpixelb(1.25, 2.5), 15.0);  // the ramp is linear
    EXPECT_DOUBLE_EQ(img.getpixelb(3.5, 1), 31.0);     // past the last row: border
    EXPECT_DOUBLE_EQ(img.getpixelb(-2.5, 7.5), 5.0);
    // Coordinates far outside the int range only reach the border.
    EXPECT_EQ(img.getpixelb(3e9, 2), 32.0);
    // An int ends near 2.1e9, and converting a larger double to it is undefined in C++, so a
    // coordinate has to be limited while it is still a double.
    EXPECT_EQ(img.getpixelb(-3e9, 2), 2.0);
    (void)img.getpixelb(1e300, -1e300);
    EXPECT_TRUE(std::isnan(img.getpixelb(1.5, std::nan(""))));
    // getpixeld takes fractions of the height and width: 0.5 * 4 is row 2 and 0.25 * 6 is column
    // 1.5, giving 20 + 1.5.
    EXPECT_DOUBLE_EQ(img.getpixeld(0.5, 0.25), 21.5);  // row 2, column 1.5
    EXPECT_DOUBLE_EQ(img.getpixeld(0.3125, 0.5), 15.5);  // row 1.25, column 3
}

TEST(ImageSampling, LoadLowres)
{
    image2d src;
    src.create(9, 9);
    // Deliberately not linear: on a ramp a wrong but symmetric set of rows would average to the
    // same value.
    for (int i = 0; i < 81; i++)
        src.data[i] = i * i % 17;
    image2d low;
    ASSERT_EQ(low.loadlowres(&src, 4), 0);
    ASSERT_EQ(low.height, 2);
    ASSERT_EQ(low.width, 2);
    double want = 0;
    // Output row 1 is centred on source row 4 and reaches 4 / 2 rows either way. The columns are
    // not averaged: output column 1 reads source column 4 * 1 - 2 = 2.
    for (int r = 2; r <= 6; r++)
        want += src.getpixel(r, 2);
    EXPECT_DOUBLE_EQ(low.getpixel(1, 1), want / 5);

    // Non-square: 9 x 13 by 4 gives 2 x 3; output (0, 0) averages rows 0 .. 2 of
    // column 0, (1, 2) rows 2 .. 6 of column 6.
    image2d wide = ramp(9, 13);
    ASSERT_EQ(low.loadlowres(&wide, 4), 0);
    ASSERT_EQ(low.height, 2);
    ASSERT_EQ(low.width, 3);
    // Column 0 would map to 4 * 0 - 2 and is held at 0, and the rows above the picture are left
    // out: rows 0, 1 and 2 average to 10.
    EXPECT_DOUBLE_EQ(low.getpixel(0, 0), 10.0);
    EXPECT_DOUBLE_EQ(low.getpixel(1, 2), 46.0);
    EXPECT_DOUBLE_EQ(low.getpixel(0, 1), 12.0);

    // Factor 3 of 7 rows: output row 1 averages rows 2 .. 4 (3 / 2 = 1).
    image2d tall = ramp(7, 5);
    ASSERT_EQ(low.loadlowres(&tall, 3), 0);
    // Sizes are rounded down: 7 / 3 = 2 and 5 / 3 = 1.
    ASSERT_EQ(low.height, 2);
    ASSERT_EQ(low.width, 1);
    EXPECT_DOUBLE_EQ(low.getpixel(1, 0), 30.0);
    EXPECT_DOUBLE_EQ(low.getpixel(0, 0), 5.0);  // rows 0 .. 1

    // Factor 1 copies; the source may be the image itself.
    image2d same = ramp(3, 4);
    ASSERT_EQ(same.loadlowres(&same, 1), 0);
    EXPECT_EQ(same.getpixel(2, 3), 23.0);
    // The image shrinks from 3 x 4 to 1 x 2 while being its own source, so the old pixels must
    // survive until the averages are done.
    ASSERT_EQ(same.loadlowres(&same, 2), 0);
    ASSERT_EQ(same.height, 1);
    ASSERT_EQ(same.width, 2);
    EXPECT_DOUBLE_EQ(same.getpixel(0, 1), 6.0);  // rows 0 .. 1 of column 1
}

TEST(ImageSampling, LoadLowresRefusesFactorsBelowOne)
{
    image2d src = ramp(4, 6);
    image2d low = ramp(2, 2);
    for (int f : {0, -2}) {
        std::string out = captured_stdout([&] { EXPECT_EQ(low.loadlowres(&src, f), -1); });
        EXPECT_EQ(out, "loadlowres: reduction factor " + std::to_string(f) + " is below 1\n");
        // A refused factor leaves the target as it was, both in size and in content.
        EXPECT_EQ(low.height, 2);
        EXPECT_EQ(low.getpixel(1, 1), 11.0);
    }
}

TEST(ImageSampling, Copysubim)
{
    std::vector<double> buf(5 * 6);
    for (int i = 0; i < 30; i++)
        buf[i] = i;
    image2d img;
    // The arguments are the window's first row and column, its size, then the size of the buffer.
    // Its first pixel is 1 * 6 + 2 = 8 and its last (1 + 2) * 6 + 2 + 3 = 23.
    ASSERT_EQ(img.copysubim(buf.data(), 1, 2, 3, 4, 5, 6), 0);
    ASSERT_EQ(img.height, 3);
    ASSERT_EQ(img.width, 4);
    EXPECT_EQ(img.getpixel(0, 0), 8.0);
    EXPECT_EQ(img.getpixel(2, 3), 23.0);
    EXPECT_FATAL_STDOUT(img.copysubim(buf.data(), 0, 0, 3, 7, 5, 6), "sub image copy size error");
    // A window that fits by size but not at its offset is refused too.
    EXPECT_FATAL_STDOUT(img.copysubim(buf.data(), 3, 0, 3, 4, 5, 6), "sub image copy size error");
}

TEST(ImageQuantising, Multquantize)
{
    image2d img;
    img.create(1, 5);
    const double v[5] = {0.5, 1.0, -0.1, 0.25 / 16777216, 2.0};
    for (int i = 0; i < 5; i++)
        img.data[i] = v[i];
    // n levels run from 0 to n - 1. So 1.0, which scales to 16777216, is held at 16777215,
    // negative values become 0, and a scaled value of 0.25 rounds down to 0.
    img.multquantize(16777216);
    EXPECT_EQ(img.data[0], 8388608.0);
    EXPECT_EQ(img.data[1], 16777215.0);
    EXPECT_EQ(img.data[2], 0.0);
    EXPECT_EQ(img.data[3], 0.0);
    EXPECT_EQ(img.data[4], 16777215.0);
    img.checkint();  // all integers now

    img.data[3] = 1.5 / 4;  // 0.375 * 4 = 1.5 rounds away from zero
    // The other pixels are already whole numbers from the first pass and are scaled again here;
    // only pixel 3 is of interest, and its 2 lies below the top level 3.
    img.multquantize(4);
    EXPECT_EQ(img.data[3], 2.0);
}

TEST(ImageQuantising, NaNIsStoppedAtTheQuantiser)
{
    image2d img;
    img.create(2, 3);
    // Every ordered comparison with NaN is false, so limits tested with < and > alone would let it
    // through to the integer conversion.
    img.data[4] = std::nan("");
    EXPECT_FATAL_STDOUT(img.multquantize(16777216), "ERROR quantize: nan value at pixel 4");
    int out[6];
    EXPECT_FATAL_STDOUT(img.getshortint(out), "ERROR quantize: nan value at pixel 4");
    EXPECT_FATAL_STDOUT(img.checkint(), "int check failed");
}

TEST(ImageQuantising, CheckintAndGetshortint)
{
    image2d img;
    img.create(1, 4);
    // One value for each path: a fraction, a negative fraction, a value above the limit and the
    // quantiser's highest level.
    const double v[4] = {3.7, -2.5, 2e7, 16777215};
    for (int i = 0; i < 4; i++)
        img.data[i] = v[i];
    int out[4];
    const std::string msg = captured_stdout([&] { img.getshortint(out); });
    // -2.5 gets no line of its own. The clipping line gives the value and its pixel index, 2.
    EXPECT_EQ(msg, "conversion to integers warning 3.7\ncliping error 2e+07 2\n");
    EXPECT_EQ(out[0], 3);
    // Cut off towards zero, not rounded down, which would give -3.
    EXPECT_EQ(out[1], -2);
    // The limit here is 16777216, one above the top level of the quantiser, so quantised values
    // pass unchanged.
    EXPECT_EQ(out[2], 16777216);
    EXPECT_EQ(out[3], 16777215);
    // The image still holds 3.7: getshortint writes to out and leaves its pixels alone.
    EXPECT_FATAL_STDOUT(img.checkint(), "int check failed\n3.7");
}

TEST(ImageMutualInformation, BlurredHistograms)
{
    double in[64] = {0}, out[64];
    in[0] = 1;
    image2d::pmfblur(in, out);
    // Taps inside the range: bin 0 keeps 0.4 of 0.7, bin 1 0.2 of 0.9, bin 2 0.1 of 1.
    const double a = 0.4 / 0.7, b = 0.2 / 0.9, c = 0.1, total = a + b + c;
    // The total is about 0.571 + 0.222 + 0.1 = 0.894; dividing by it makes the blurred histogram
    // sum to 1 again.
    EXPECT_DOUBLE_EQ(out[0], a / total);
    EXPECT_DOUBLE_EQ(out[1], b / total);
    EXPECT_DOUBLE_EQ(out[2], c / total);
    EXPECT_EQ(out[3], 0.0);

    // Static storage starts at zero and keeps these two tables, 32 KB each, off the stack.
    static double jin[64][64], jout[64][64];
    // A mass of 3, not 1, shows that the result is normalised as well as blurred.
    jin[10][20] = 3;
    image2d::jointpmfblur(jin, jout);
    // Away from the borders every weight counts: 0.2 / 0.05 / 0.025 of the mass.
    EXPECT_DOUBLE_EQ(jout[10][20], 0.2);
    // The weights add up to 1: 0.2 in the centre, eight neighbours of 0.05 and sixteen cells of
    // 0.025 in the ring around them.
    EXPECT_DOUBLE_EQ(jout[11][19], 0.05);
    EXPECT_DOUBLE_EQ(jout[8][22], 0.025);
    EXPECT_DOUBLE_EQ(jout[12][21], 0.025);
    // Three rows away, beyond the reach of two.
    EXPECT_EQ(jout[13][20], 0.0);
    double sum = 0;
    for (auto& r : jout)
        for (double v : r)
            sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(ImageMutualInformation, WindowsAndOutOfRangeValues)
{
    image2d a, b;
    a.create(6, 9);
    b.create(6, 9);
    // 7 and 11 share no factor with 54, so both images hold the values 0 to 53 / 54 once each, in
    // different orders.
    for (int i = 0; i < 54; i++) {
        a.data[i] = (i * 7 % 54) / 54.0;
        b.data[i] = (i * 11 % 54) / 54.0;
    }
    double self = 0, cross = 0, back = 0;
    const std::string out = captured_stdout([&] {
        self = a.mutualinformation(&a, 1, 5, 0, 8);
        cross = a.mutualinformation(&b, 1, 5, 0, 8);
        back = b.mutualinformation(&a, 1, 5, 0, 8);
    });
    EXPECT_EQ(out, "mi: 1 5 : 0 8\nmi: 1 5 : 0 8\nmi: 1 5 : 0 8\n");
    // Leaving the blur aside, an image's mutual information with itself is its entropy, which no
    // pairing with another image can exceed.
    EXPECT_GT(self, cross);
    // Mutual information is symmetric; the tolerance allows for sums taken in a different order.
    EXPECT_NEAR(cross, back, 1e-12);

    // Values below 0 (and NaN) count in bin 0, values of 1 and above in bin 63.
    image2d lo(a), hi(a), clamped(a);
    lo.data[10] = -0.5;
    hi.data[12] = 1.5;
    hi.data[13] = std::nan("");
    clamped.data[10] = 0.0;
    clamped.data[12] = 1.0;
    clamped.data[13] = 0.0;
    // both carries all three odd values at once, while clamped has in their place values that fall
    // into the expected bins: 0.0 for bin 0 and 1.0 for bin 63.
    image2d both(lo);
    both.data[12] = 1.5;
    both.data[13] = std::nan("");
    captured_stdout([&] {
        // 0, 6, 0, 9 spans the whole 6 x 9 image, so the upper bounds are one past the end. The
        // odd values are tried on either side of the call, as each side has its own binning.
        EXPECT_DOUBLE_EQ(both.mutualinformation(&b, 0, 6, 0, 9), clamped.mutualinformation(&b, 0, 6, 0, 9));
        EXPECT_DOUBLE_EQ(b.mutualinformation(&both, 0, 6, 0, 9), b.mutualinformation(&clamped, 0, 6, 0, 9));
    });
}

TEST_F(InTempDir, KernelPicturesAreWritten)
{
    std::vector<double> K(5 * 7);
    image2d img;
    // creategauss fills K and also writes a picture named after its parameter, 2.0 being printed
    // as 2.
    captured_stdout([&] { ASSERT_EQ(img.creategauss(K.data(), 2.0, 5, 7), 0); });
    EXPECT_DOUBLE_EQ(K[0], 1 / (2 * M_PI * 2.0));
    // The squared distance from entry (0, 0) is 4 + 9 = 13, divided by 2 * 2.0 = 4 in the
    // exponent.
    EXPECT_DOUBLE_EQ(K[2 * 7 + 3], std::exp(-13 / 4.0) / (2 * M_PI * 2.0));
    EXPECT_TRUE(exists("gaussian_2.png"));

    std::vector<double> S(4 * 5 * 2);
    // The values run from -17 to 22, so print has to cope with both signs.
    for (size_t i = 0; i < S.size(); i++)
        S[i] = (double)i - 17;
    // print is given the full width 8, while S holds the 8 / 2 + 1 = 5 complex columns of a real
    // transform; the pictures are 5 columns wide accordingly.
    const std::string out =
        captured_stdout([&] { ASSERT_EQ(img.print(reinterpret_cast<const double(*)[2]>(S.data()), 4, 8, 3.0), 0); });
    EXPECT_NE(out.find("real part\n"), std::string::npos);
    EXPECT_NE(out.find("img part\n"), std::string::npos);
    EXPECT_TRUE(exists("gaussreal3.png"));
    EXPECT_TRUE(exists("gausscomplex3.png"));
    Magick::Image pic("gaussreal3.png");
    EXPECT_EQ(pic.rows(), 4u);
    EXPECT_EQ(pic.columns(), 5u);
}
