// The image volume: voxel layout and guarded access, the two-thread median filter
// against a plain sort of every window, the histogram and the 0.1% contrast stretch
// worked out by hand, and the 8-bit TIFF slices read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <Magick++.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image2d.h"
#include "image3d.h"
#include "stdout_death.h"

namespace {

// Registered as a global environment, its SetUp runs once before the first test, so the TIFF tests
// find Magick++ initialised.
class MagickOnce : public ::testing::Environment {
public:
    void SetUp() override { Magick::InitializeMagick(nullptr); }
};
// googletest takes ownership of the environment and deletes it, so nothing here may. The variable
// exists to make the registration run during static initialisation, ahead of RUN_ALL_TESTS.
const ::testing::Environment* const magick_once = ::testing::AddGlobalTestEnvironment(new MagickOnce);

// A volume whose voxels are drawn from [0, 1) with a few repeated values.
void random_volume(image3d& v, int rows, int cols, int slices, unsigned seed)
{
    // create prints an allocation line, so it runs under captured_stdout and the text is dropped.
    captured_stdout([&] { v.create(rows, cols, slices); });
    std::mt19937 rng(seed);
    // Levels 0 to 40 over 41 stay below 1. The 7 x 9 x 5 volume has 315 voxels for 41 levels, so
    // values must repeat and the median meets ties.
    std::uniform_int_distribution<int> level(0, 40);
    for (size_t i = 0; i < v.nvoxels(); i++)
        v.data[i] = level(rng) / 41.0;
}

// The median of every window by a full sort, as the filter is defined.
std::vector<double> reference_median(const image3d& v, int w)
{
    std::vector<double> out(v.nvoxels());
    // Both buffers hold a full window of w * w * w voxels; a window clipped at the border fills
    // only the first k entries.
    std::vector<double> a((size_t)w * w * w), b((size_t)w * w * w);
    size_t i = 0;
    // Slice, row, column is the storage order of v.data, so i runs in step with it and the result
    // can be compared element by element.
    for (int z = 0; z < v.sizez; z++)
        for (int x = 0; x < v.sizex; x++)
            for (int y = 0; y < v.sizey; y++) {
                const int k = pthread_getpixels(v.data, x, y, z, w, v.sizex, v.sizey, v.sizez, a.data());
                // The sort gets the same k values in both arrays, as in the other calls of
                // pthread_sort here, and leaves the sorted run in the second.
                std::copy(a.begin(), a.begin() + k, b.begin());
                pthread_sort(a.data(), b.data(), 0, k);
                // An even count takes the upper middle value: k = 8 reads b[4], the fifth
                // smallest.
                out[i++] = b[(size_t)k / 2];
            }
    return out;
}

// getline drops the newline, and a final newline adds no empty entry, so the size of the result is
// the number of printed lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(ImageVolume, CreateAnnouncesItsSizeAndZeroesEveryVoxel)
{
    image3d v;
    // 24 voxels of 8 bytes are 192 bytes, and 192 / 1024 = 0.1875.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(v.create(2, 3, 4), 0); }), "allocating 0.1875 kbytes of data\n");
    EXPECT_EQ(v.sizex, 2);
    EXPECT_EQ(v.sizey, 3);
    EXPECT_EQ(v.sizez, 4);
    // Fatal on purpose: the loop below reads 24 voxels and must not run on a smaller buffer.
    ASSERT_EQ(v.nvoxels(), 24u);
    for (size_t i = 0; i < 24; i++)
        EXPECT_EQ(v.data[i], 0.0);

    // Refused sizes leave an empty volume.
    EXPECT_NE(captured_stdout([&] { EXPECT_EQ(v.create(2, -3, 4), -1); }).find("ERROR "), std::string::npos);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.nvoxels(), 0u);
    // The product is about 9.9e27, far beyond what a 64-bit size_t holds, so a wrapped voxel count
    // must not pass for a valid one.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(v.create(2147483647, 2147483647, 2147483647), -1); })
                  .substr(0, 6),
              "ERROR ");
    EXPECT_EQ(v.nvoxels(), 0u);
}

TEST(ImageVolume, VoxelsLieRowMajorSliceAfterSlice)
{
    image3d v;
    captured_stdout([&] { v.create(2, 3, 4); });
    v.setpixel(1, 2, 3, 0.5);
    // The index is y + sizey * (x + sizex * z): 2 + 3 * (1 + 2 * 3) = 23, the last of the 24
    // voxels.
    EXPECT_EQ(v.data[2 + 3 * (1 + 2 * 3)], 0.5);
    EXPECT_EQ(v.getpixel(1, 2, 3), 0.5);

    // Slice z of the volume is image (x, y) of what loadd copied there.
    image2d img;
    img.create(2, 3);
    // Six different values, so swapped rows and columns would show in the comparison.
    for (int k = 0; k < 6; k++)
        img.data[k] = k / 10.0;
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(v.loadd(img, 1), 0); }), "loading to slice: 1\n");
    for (int x = 0; x < 2; x++)
        for (int y = 0; y < 3; y++)
            EXPECT_EQ(v.getpixel(x, y, 1), img.getpixel(x, y));
}

TEST(ImageVolume, AccessOutsideTheVolumeIsRefused)
{
    image3d v;
    captured_stdout([&] { v.create(2, 3, 4); });
    image2d wrong;
    // 3 x 2 has as many pixels as a 2 x 3 slice, so comparing pixel counts alone would let it in.
    wrong.create(3, 2);
    image2d right;
    right.create(2, 3);
    // The volume is all zeros, so a refused loadd that copied anyway would show up as 0.7 in the
    // voxel check further down.
    right.setall(0.7);
    // Each case pairs a call with its exact output. The lambdas hold references to v and the
    // images and run only in the loop below, so v must keep its buffer until then.
    struct {
        const char* what;
        std::function<void()> call;
        std::string printed;
    } cases[] = {
        {"read past the last slice", [&] { EXPECT_EQ(v.getpixel(0, 0, 4), 0.0); }, "offset error\nERROR getpixel\n"},
        {"read of a negative row", [&] { EXPECT_EQ(v.getpixel(-1, 0, 0), 0.0); }, "offset error\nERROR getpixel\n"},
        {"write past the last column", [&] { EXPECT_EQ(v.setpixel(0, 3, 0, 1.0), 0); },
         "offset error\nERROR getpixel\n"},
        {"slice of the wrong size", [&] { EXPECT_EQ(v.loadd(wrong, 0), -1); }, "ERROR size\n2x3\n3x2\n"},
        {"slice index past the volume", [&] { EXPECT_EQ(v.loadd(right, 4), -1); },
         "ERROR slice 4 is not in the volume of 4 slices\n"},
        {"negative slice index", [&] { EXPECT_EQ(v.loadd(right, -1), -1); },
         "ERROR slice -1 is not in the volume of 4 slices\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(captured_stdout(c.call), c.printed) << c.what;
    for (size_t i = 0; i < v.nvoxels(); i++)
        EXPECT_EQ(v.data[i], 0.0) << "voxel " << i;

    // Without a buffer nothing is read, written or announced.
    v.del();
    EXPECT_EQ(captured_stdout([&] {
                  EXPECT_EQ(v.getpixel(0, 0, 0), 0.0);
                  v.setpixel(0, 0, 0, 1.0);
              }),
              "");
    // loadd differs from the pixel accessors here: after del the volume counts 0 slices, so even
    // index 0 is refused with a message.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(v.loadd(right, 0), -1); }),
              "ERROR slice 0 is not in the volume of 0 slices\n");
}

TEST(ImageVolumeMedian, SmallWindowsWorkedOutByHand)
{
    image3d v;
    captured_stdout([&] { v.create(3, 3, 1); });
    // Row-major values 1 to 9 in a single slice: the window of the centre voxel holds all nine,
    // and the sorted entry 9 / 2 = 4 is 5.
    for (int k = 0; k < 9; k++)
        v.data[k] = k + 1;
    captured_stdout([&] { EXPECT_EQ(v.medianfilter(3), 0); });
    EXPECT_EQ(v.getpixel(1, 1, 0), 5);  // all nine values
    EXPECT_EQ(v.getpixel(0, 0, 0), 4);  // 1, 2, 4, 5: the upper middle value

    // An even window reaches one voxel further below than above: x - 1 .. x.
    image3d c;
    captured_stdout([&] { c.create(3, 3, 3); });
    // Each voxel holds its own index, y + 3 * (x + 3 * z), so the window contents below read as
    // positions; the centre voxel is 13.
    for (size_t k = 0; k < 27; k++)
        c.data[k] = (double)k;
    double window[8];
    ASSERT_EQ(pthread_getpixels(c.data, 1, 1, 1, 2, 3, 3, 3, window), 8);
    std::vector<double> got(window, window + 8);
    // Slices 0 and 1, rows 0 and 1, columns 0 and 1.
    EXPECT_EQ(got, (std::vector<double>{0, 1, 3, 4, 9, 10, 12, 13}));
    // At the corner every lower neighbour lies outside the volume, which leaves the voxel itself.
    EXPECT_EQ(pthread_getpixels(c.data, 0, 0, 0, 2, 3, 3, 3, window), 1);
    EXPECT_EQ(window[0], 0);
}

TEST(ImageVolumeMedian, TwoThreadsGiveThePlainSortOfEveryWindow)
{
    // Odd and even widths, from a window of one voxel to one that spans all five slices around the
    // middle slice.
    for (int w : {1, 2, 3, 4, 5}) {
        image3d v;
        random_volume(v, 7, 9, 5, 11 + w);
        // Worked out before the filter runs, because medianfilter replaces the voxels of v.
        const std::vector<double> want = reference_median(v, w);
        captured_stdout([&] { v.medianfilter(w); });
        ASSERT_EQ(v.nvoxels(), want.size());
        // Exact equality is right here: a median is one of the input voxels, so no rounding
        // enters.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), v.data)) << "w = " << w;
    }
}

TEST(ImageVolumeMedian, HalvesOfTheSlicesAndTheirLines)
{
    image3d v;
    random_volume(v, 4, 4, 5, 3);
    const std::vector<std::string> lines = lines_of(captured_stdout([&] { v.medianfilter(3); }));
    // The threads' lines may interleave, each stays whole: the caller takes slices 0
    // and 1, the extra thread 2 to 4.
    std::vector<std::string> sorted = lines;
    // Sorting takes the interleaving of the two threads out of the comparison; the order inside
    // each thread is checked separately below.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"0", "0>2", "1", "2", "2>5", "3", "4"}));
    // Gives the position of a line in the order of printing; a line that was not printed gives
    // lines.size().
    const auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    // Only lines of the same thread are compared. Which thread prints first is left open.
    EXPECT_LT(at("0>2"), at("0"));
    EXPECT_LT(at("0"), at("1"));
    EXPECT_LT(at("2>5"), at("2"));
    EXPECT_LT(at("3"), at("4"));
}

// Has the signature of pthread_create so it can stand in for it. EAGAIN is the error for lacking
// resources; the thread id stays unset, so a caller must not join it.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    return EAGAIN;
}

TEST(ImageVolumeMedian, AThreadThatCannotStartLeavesItsSlicesToTheCaller)
{
    image3d v;
    random_volume(v, 6, 5, 4, 9);
    const std::vector<double> want = reference_median(v, 3);
    image3d::medianthreadcreate = refuse_thread;
    const std::string out = captured_stdout([&] { v.medianfilter(3); });
    // The hook is a static member shared by every volume, so it has to be put back before the next
    // test filters anything.
    image3d::medianthreadcreate = pthread_create;
    // With a single thread the order is fixed, so the whole text can be compared: the caller's
    // half first, then the half the refused thread would have taken.
    EXPECT_EQ(out, "0>2\n0\n1\n2>4\n2\n3\n");
    EXPECT_TRUE(std::equal(want.begin(), want.end(), v.data));
}

TEST(ImageVolumeMedian, AnEmptyVolumeOrAWindowBelowOne)
{
    image3d v;
    // Both halves still announce their range, even though each is empty.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(v.medianfilter(3), 0); }), "0>0\n0>0\n");
    EXPECT_EQ(v.data, nullptr);
    // Sizes without a buffer: still no voxel to filter.
    captured_stdout([&] { v.create(2, 2, 6); });
    v.del();
    // After del the six slices no longer count: the ranges are 0>0, not 0>3 and 3>6.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(v.medianfilter(3), 0); }), "0>0\n0>0\n");
    EXPECT_EQ(v.data, nullptr);
    captured_stdout([&] { v.create(2, 2, 2); });
    // The size is refused before the work is split, so no range line appears.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(v.medianfilter(0), -1); }), "ERROR median filter of size 0\n");
}

TEST(ImageVolumeMedian, TheMergeSortTakesTheRightHalfFirstOnTies)
{
    std::mt19937 rng(4);
    // Only eleven different values exist, so the inputs of 27 and 64 entries must contain ties.
    std::uniform_int_distribution<int> d(-5, 5);
    for (int n : {0, 1, 2, 3, 7, 27, 64}) {
        std::vector<double> a(n);
        for (double& x : a)
            x = d(rng);
        std::vector<double> src = a, dst = a;
        pthread_sort(src.data(), dst.data(), 0, n);
        std::sort(a.begin(), a.end());
        EXPECT_EQ(dst, a) << n << " values";
    }
    // 0.0 and -0.0 compare equal: the right half's comes first.
    double src[2] = {0.0, -0.0}, dst[2] = {0.0, -0.0};
    // == cannot tell the two zeros apart, hence the sign bits below. With two values each half
    // holds one, and -0.0 is the right one.
    pthread_sort(src, dst, 0, 2);
    EXPECT_TRUE(std::signbit(dst[0]));
    EXPECT_FALSE(std::signbit(dst[1]));
    // A sub-range leaves the rest alone.
    double s2[5] = {9, 3, 2, 1, 0}, d2[5] = {9, 3, 2, 1, 0};
    // The range is half open: indices 1 to 3 are sorted. The 9 and the 0 would both have to move
    // if the ends were included.
    pthread_sort(s2, d2, 1, 4);
    EXPECT_EQ(std::vector<double>(d2, d2 + 5), (std::vector<double>{9, 1, 2, 3, 0}));
}

TEST(ImageVolumeStretch, HistogramBinsAndItsEnds)
{
    image3d v;
    captured_stdout([&] { v.create(1, 5, 1); });
    // With four bins a value lands in bin floor(4 v): 0.24 gives 0.96 and bin 0, 0.25 gives bin 1.
    // 1.0 would give 4 and is counted in bin 3.
    const double values[5] = {0.0, 0.24, 0.25, 1.0, -0.5};
    std::copy(values, values + 5, v.data);
    double h[4];
    EXPECT_EQ(v.calcpmf(h, 4), 0);
    // 0, 0.24 and -0.5 in bin 0; 0.25 in bin 1; 1 in the last bin.
    EXPECT_DOUBLE_EQ(h[0], 0.6);
    EXPECT_DOUBLE_EQ(h[1], 0.2);
    EXPECT_EQ(h[2], 0.0);
    EXPECT_DOUBLE_EQ(h[3], 0.2);
    EXPECT_EQ(v.calcpmf(h, 0), -1);
}

TEST(ImageVolumeStretch, EvenlySpreadVoxelsCutFiveBinsAtEachEnd)
{
    image3d v;
    captured_stdout([&] { v.create(16, 16, 16); });
    // With 4096 voxels evenly spread, each of the 4096 bins receives one voxel, a mass of 1 / 4096
    // = 0.000244141.
    for (size_t i = 0; i < 4096; i++)
        v.data[i] = 0.25 + i / 8192.0;  // min 0.25, max 0.25 + 4095 / 8192
    const std::string out = captured_stdout([&] { EXPECT_EQ(v.normalizeminmax(), 0); });
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(lines[0], "[0.25, 0.749878]");
    // Bins are cut until their mass reaches 0.001: four bins hold 0.000977, which is too little,
    // five hold 0.00122. The lower limit is then 5 / 4096.
    EXPECT_EQ(lines[1], "1 2 3 4 5 ");
    EXPECT_EQ(lines[2], "4095(0.000244141) 4094(0.000244141) 4093(0.000244141) 4092(0.000244141) "
                        "4091(0.000244141) ");
    EXPECT_EQ(lines[3], "[0.0012207, 0.998535]");
    // Voxel i lies at i / 4095 after the min-max step, then (v - 5/4096) / (4085/4096).
    const double lo = 5.0 / 4096, hi = 4090.0 / 4096;
    // The indices sit on both sides of each limit: 4 / 4095 falls below lo and becomes 0, 5 / 4095
    // lies just above it; 4089 / 4095 is just under hi, 4090 / 4095 is clamped to 1.
    for (size_t i : {0, 4, 5, 6, 2000, 4089, 4090, 4095}) {
        const double m = i / 4095.0;
        EXPECT_NEAR(v.data[i], std::clamp((m - lo) / (hi - lo), 0.0, 1.0), 1e-12) << i;
    }
}

TEST(ImageVolumeStretch, VolumesWithoutARangeToStretch)
{
    // No voxels: nothing printed, nothing read.
    image3d empty;
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(empty.normalizeminmax(), 0); }), "");
    captured_stdout([&] { empty.create(3, 3, 3); });
    empty.del();
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(empty.normalizeminmax(), 0); }), "");

    // All voxels equal: the range line, then nothing changes (no NaN).
    image3d flat;
    captured_stdout([&] { flat.create(2, 2, 2); });
    std::fill(flat.data, flat.data + 8, 0.3);
    // The range is 0 here, so a min-max step would compute 0 / 0; the volume is left as it is
    // after the first line.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(flat.normalizeminmax(), 0); }), "[0.3, 0.3]\n");
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(flat.data[i], 0.3);

    // More than the cut in one middle bin: the limits cross (lower 2049 / 4096, upper
    // 2047 / 4096) and the stretch is left out; the min-max step stays.
    image3d peak;
    // One voxel of 2000 weighs 0.0005, below the cut of 0.001. The outermost bin at either end is
    // therefore not enough, and both cuts run on into bin 2048, where the 0.5 voxels lie.
    captured_stdout([&] { peak.create(10, 10, 20); });
    std::fill(peak.data, peak.data + 2000, 0.5);
    peak.data[0] = 0.0;
    peak.data[1999] = 1.0;
    const std::vector<std::string> lines = lines_of(captured_stdout([&] { EXPECT_EQ(peak.normalizeminmax(), 0); }));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "[0.500244, 0.499756]");
    EXPECT_EQ(peak.data[0], 0.0);
    EXPECT_EQ(peak.data[1], 0.5);
    EXPECT_EQ(peak.data[1999], 1.0);
}

TEST(ImageVolume, GammaRaisesEveryVoxel)
{
    image3d v;
    captured_stdout([&] { v.create(1, 2, 1); });
    v.data[0] = 0.25;
    v.data[1] = 1.0;
    // The argument is the exponent itself: 0.25 to the power 0.5 is 0.5, while its inverse as
    // exponent would give 0.0625.
    v.gamma(0.5);
    EXPECT_EQ(v.data[0], 0.5);
    EXPECT_EQ(v.data[1], 1.0);
}

class VolumeFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/image3d_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
};

TEST_F(VolumeFiles, EverySliceIsAnEightBitGreyTiff)
{
    image3d v;
    captured_stdout([&] { v.create(4, 6, 3); });
    // Slice 0 runs from 0 to 0.5 and slice 1 from 0 to 1; slice 2 is 1.5 throughout, to show that
    // values above 1 are written as white.
    for (int z = 0; z < 3; z++)
        for (int x = 0; x < 4; x++)
            for (int y = 0; y < 6; y++)
                v.setpixel(x, y, z, z == 2 ? 1.5 : (x * 6 + y) / 23.0 * (z + 1) / 2.0);
    v.data[0] = std::nan("");
    EXPECT_EQ(v.write(dir + "/vol"), 0);
    for (int z = 0; z < 3; z++) {
        Magick::Image pic(dir + "/vol_" + std::to_string(z) + ".tiff");
        // Rows become the picture's height and columns its width, so a 4 x 6 slice is 6 wide and 4
        // high.
        EXPECT_EQ(pic.columns(), 6u);
        EXPECT_EQ(pic.rows(), 4u);
        EXPECT_EQ(pic.depth(), 8u);
        for (int x = 0; x < 4; x++)
            for (int y = 0; y < 6; y++) {
                // NaN is expected as black and anything above 1 as full white.
                const double want = z == 0 && x == 0 && y == 0 ? 0.0 : std::min(v.getpixel(x, y, z), 1.0);
                // pixelColor takes the column first, then the row.
                Magick::ColorGray g = pic.pixelColor(y, x);
                // Rounding to 8 bits is off by at most half a step, 0.5 / 255.
                EXPECT_NEAR(g.shade(), want, 0.5 / 255 + 1e-9) << z << " " << x << " " << y;
            }
    }
    EXPECT_NE(access((dir + "/vol_2.tiff").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir + "/vol_3.tiff").c_str(), F_OK), -1);

    // A picture of another size is refused.
    Magick::Image other(Magick::Geometry(4, 6), Magick::Color("black"));
    // Geometry is width by height, so this picture has 4 columns and 6 rows: as many pixels as a
    // slice, but turned on its side.
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(v.getslice(other, 0), -1); }).substr(0, 6), "ERROR ");
}

TEST_F(VolumeFiles, AnEmptyVolumeWritesNothing)
{
    image3d v;
    EXPECT_EQ(v.write(dir + "/vol"), 0);
    captured_stdout([&] { v.create(2, 2, 2); });
    v.del();
    EXPECT_EQ(v.write(dir + "/vol"), 0);
    // Checked after both writes, so it covers the volume that never had a buffer and the one that
    // lost it.
    EXPECT_EQ(access((dir + "/vol_0.tiff").c_str(), F_OK), -1);
}

}  // namespace
