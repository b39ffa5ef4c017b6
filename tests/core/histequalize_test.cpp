/*
 * Checks how grey levels are counted into a histogram, how the cumulative map is built from the
 * counts, and how that map rewrites pixels in place. Images are added first. The first
 * equalisation then builds the map and sets cdfvalid, and the next added image clears that flag.
 * The joint route, which takes all images in one call, is held to exactly the values and fatal
 * messages of the add-then-equalise route. Fatal cases are matched on what the process prints to
 * stdout before it ends.
 */
#include "histequalize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <vector>

#include "stdout_death.h"

namespace {

// The rows argument must divide the number of values: the width comes from an integer division,
// while the loop writes all of v.
image2d pixels(const std::vector<double>& v, int rows = 1)
{
    image2d img;
    img.create(rows, (int)v.size() / rows);
    for (size_t k = 0; k < v.size(); k++)
        img.data[k] = v[k];
    return img;
}

std::vector<double> values(const image2d& img)
{
    return std::vector<double>(img.data, img.data + img.npixels());
}

TEST(HistEqualize, FourBinExample)
{
    // With 4 bins, level v falls in bin 3v, so 1/3 lands in bin 1. The cumulative shares are 0.5,
    // 0.75, 0.75 and 1. Times 3 and rounded they give 2, 2, 2, 3, and divided by 4 the expected
    // map.
    histequalize h;
    h.init(4);
    image2d img = pixels({0, 0, 1.0 / 3, 1});
    h.addimage(&img);
    EXPECT_EQ(std::vector<double>(h.hist, h.hist + 4), (std::vector<double>{2, 1, 0, 1}));
    EXPECT_EQ(h.cdfvalid, 0);
    h.equalize(&img);
    EXPECT_EQ(h.cdfvalid, 1);
    EXPECT_EQ(h.npixels, 4);
    EXPECT_EQ(std::vector<double>(h.levelmap, h.levelmap + 4), (std::vector<double>{0.5, 0.5, 0.5, 0.75}));
    EXPECT_EQ(values(img), (std::vector<double>{0.5, 0.5, 0.5, 0.75}));
}

TEST(HistEqualize, ImagesOfOneHistogramShareTheMap)
{
    histequalize h;
    h.init(8);
    image2d a = pixels({0, 0.25, 0.5}), b = pixels({0.5, 1, 1});
    // Both images must be counted before the first equalisation, or the map would rest on a alone.
    h.addimage(&a);
    h.addimage(&b);
    h.equalize(&a);
    // The map stays until the next image is added: equalising b uses the same one.
    const double mapped_half = a.data[2];
    h.equalize(&b);
    EXPECT_EQ(b.data[0], mapped_half);
    EXPECT_EQ(b.data[1], 7.0 / 8);  // the brightest level maps to (n - 1) / n
    image2d c = pixels({1});
    h.addimage(&c);
    EXPECT_EQ(h.cdfvalid, 0);
}

TEST(HistEqualize, MaskedHistogramCountsOnlyMaskedPixels)
{
    // The mask values 0.6 and 0.5 both sit over a level of 0.3, but only the first is counted, so
    // a mask pixel must exceed 0.5. That leaves 0.1, 0.3 and 0.7, the levels of the plain
    // histogram.
    image2d img = pixels({0.1, 0.9, 0.3, 0.3, 0.7, 0.2}, 2), mask = pixels({1, 0, 0.6, 0.5, 1, 0}, 2);
    histequalize masked, plain;
    masked.init(16);
    plain.init(16);
    masked.addimage(&img, &mask);
    image2d chosen = pixels({0.1, 0.3, 0.7});
    plain.addimage(&chosen);
    EXPECT_EQ(masked.npixels, 6);  // every pixel, counted or not
    // Two copies are needed because equalize overwrites its image. Equal results although npixels
    // is 6 in one histogram and 3 in the other show that the map is scaled by the counted pixels,
    // not by npixels.
    image2d probe1 = pixels({0, 0.1, 0.3, 0.5, 0.7, 1}), probe2 = probe1;
    masked.equalize(&probe1);
    plain.equalize(&probe2);
    EXPECT_EQ(values(probe1), values(probe2));
}

void count_out_of_range()
{
    histequalize h;
    h.init(4);
    image2d img = pixels({0.5, 1.2});
    h.addimage(&img);
}

void equalize_out_of_range()
{
    histequalize h;
    h.init(4);
    image2d ok = pixels({0.5});
    image2d bad = pixels({1.2});
    // Only 0.5 is counted, so the bad level is first met while equalising, which has a message of
    // its own.
    h.addimage(&ok);
    h.equalize(&bad);
}

TEST(HistEqualize, OutOfRangeValuesAreFatal)
{
    // The leading "0 1" is the row and column of the pixel holding 1.2.
    EXPECT_FATAL_STDOUT(count_out_of_range(),
                        "^0 1 : 1.2\nhist calc error\nERROR grey level 1.2 outside the histogram's range\n$");
    EXPECT_FATAL_STDOUT(equalize_out_of_range(), "^ERROR 0\n$");
}

// The dense path: one histogram of n bins over all images, then each equalised.
std::vector<image2d> dense(std::vector<image2d> images, int n)
{
    // Two separate loops: adding and equalising in turn would map the early images with a partial
    // histogram. The images come in by value, so the caller's stay unchanged for the other route.
    histequalize h;
    h.init(n);
    for (image2d& img : images)
        h.addimage(&img);
    for (image2d& img : images)
        h.equalize(&img);
    return images;
}

std::vector<image2d> jointly(std::vector<image2d> images, int n)
{
    // The pointers refer to elements of the local vector, which must not grow or shrink until the
    // call is done.
    std::vector<image2d*> pointers;
    for (image2d& img : images)
        pointers.push_back(&img);
    histequalize h;
    h.equalizejointly(pointers, n);
    return images;
}

image2d random_levels(int rows, int cols, int levels, unsigned seed)
{
    // The fixed seed makes runs repeatable. Dividing by levels - 1 makes both 0 and 1 reachable,
    // so levels must be at least 2; 9 levels give multiples of 1/8.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(0, levels - 1);
    image2d img;
    img.create(rows, cols);
    for (size_t k = 0; k < img.npixels(); k++)
        img.data[k] = (double)u(rng) / (levels - 1);
    return img;
}

TEST(HistEqualize, JointEqualisationGivesTheDenseValuesBitForBit)
{
    struct example {
        int bins;
        std::vector<image2d> images;
    };
    image2d rough = random_levels(37, 53, 65536, 1);  // stored 16-bit grey levels
    image2d coarse = random_levels(20, 31, 9, 2);     // few levels, many ties
    image2d fine = random_levels(64, 48, 1 << 24, 3);
    image2d ramp;
    ramp.create(1, 1000);
    for (int j = 0; j < 1000; j++)
        ramp.data[j] = j / 999.0;
    image2d none;
    // The cases cover bins far outnumbering pixels, 4096 bins shared by many neighbouring levels,
    // and a single bin that takes every level.
    const std::vector<example> examples = {
        {1 << 24, {rough, coarse}},
        {1 << 24, {fine, ramp}},
        {4096, {rough, fine, coarse}},
        {4, {pixels({0, 0, 1.0 / 3, 1})}},
        {1, {pixels({0, 0.25})}},
        {1 << 24, {none, coarse}},  // an image without pixels beside one with
    };
    for (const example& e : examples) {
        std::vector<image2d> want = dense(e.images, e.bins), got = jointly(e.images, e.bins);
        ASSERT_EQ(want.size(), got.size());
        for (size_t k = 0; k < want.size(); k++) {
            // The size check comes before the pixel loop because that loop indexes both images by
            // the size of the first.
            ASSERT_EQ(want[k].npixels(), got[k].npixels());
            for (size_t p = 0; p < want[k].npixels(); p++)
                ASSERT_EQ(want[k].data[p], got[k].data[p]) << e.bins << " bins, image " << k << " pixel " << p;
        }
    }
}

void jointly_out_of_range()
{
    image2d ok = pixels({0.5}), bad = pixels({0.5, 1.2});
    histequalize h;
    h.equalizejointly({&ok, &bad}, 4);
}

void jointly_without_pixels()
{
    image2d none;
    histequalize h;
    h.equalizejointly({&none}, 1 << 24);
}

TEST(HistEqualize, JointEqualisationStopsWithTheDenseMessages)
{
    EXPECT_FATAL_STDOUT(jointly_out_of_range(),
                        "^0 1 : 1.2\nhist calc error\nERROR grey level 1.2 outside the histogram's range\n$");
    // With no pixels the cumulative share is 0/0. The sign printed for that NaN differs between
    // platforms, so the pattern accepts both.
    EXPECT_FATAL_STDOUT(jointly_without_pixels(), "^ERROR cdf calc\n-?nan\n$");
}

TEST(HistEqualize, PrintRListsCountsUpToTheLastFilledBin)
{
    std::ostringstream out;
    // The buffer and precision of cout are process-wide. Both are put back before the checks,
    // since out dies with this test and printR leaves the precision at 10.
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    std::streamsize precision = std::cout.precision();
    histequalize h;
    h.init(3);
    // Bin 0 gets one pixel and bin 1 two, so the listing stops at index 1 and omits the empty bin
    // 2. With nothing counted the last index is -1 and the list is an empty line.
    image2d img = pixels({0, 0.5, 0.5});
    h.addimage(&img);
    h.printR();
    const std::streamsize after = std::cout.precision();
    histequalize empty;
    empty.init(5);
    empty.printR();
    std::cout.rdbuf(saved);
    std::cout.precision(precision);
    EXPECT_EQ(out.str(), "max: 1\n1 2 \nmax: -1\n\n");
    EXPECT_EQ(after, 10);
}

}  // namespace
