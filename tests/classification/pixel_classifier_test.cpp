// The eight-thread per-pixel classifier on the two-texture canvas: the class map
// against the truth mask, the fast path against the plain path (the plain window
// and dbhmm::classify_t, pixel by pixel), the threads' share of the pixels, its
// refusals and a thread that cannot be started; and the class map operations
// (vote, load, overlay, separation) on small maps worked by hand.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <Magick++.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "GLCP.h"
#include "GLCPimage.h"
#include "classifierdb.h"
#include "dbhmm.h"
#include "glcp_reference.h"
#include "hmm_fixture.h"
#include "image2d.h"
#include "matrix.h"
#include "parallel.h"
#include "stdout_death.h"
#include "tempdir.h"
#include "texture_fixture.h"

namespace {

const GLCP::mask kSeven = {1, 1, 0, 0, 1};  // entropy, contrast and the mean: 7 a step

time_t fixed_clock(time_t* t)
{
    if (t)
        *t = 1000;
    return 1000;
}

// The masked series of the plain window, as matrices.
std::vector<matrix> plain_series(glcp_reference& r, const GLCP::mask& m)
{
    std::vector<matrix> out;
    for (int theta = 0; theta <= 1575; theta += 225) {
        std::vector<double> v;
        for (int delta = 2; delta <= 6; delta += 2) {
            const glcp_reference::key k(delta, theta);
            if (m.entropy)
                v.push_back(r.entropymap.at(k));
            if (m.contrast)
                v.push_back(r.contrastmap.at(k));
            if (m.correlation)
                v.push_back(r.correlationmap.at(k));
            if (m.power)
                v.push_back(r.powermap.at(k));
        }
        if (m.mean)
            v.push_back(r.mean);
        out.emplace_back();
        out.back().init(v.data(), static_cast<int>(v.size()), 1);
    }
    return out;
}

// The plain classification path: every pixel's plain window and classify_t, on the
// machine's cores.
image2d plain_classmap(image2d& img, dbhmm& set, const GLCP::mask& m)
{
    image2d map;
    map.create(img.height, img.width);
    std::vector<dbhmm::thread_d> scratch;
    const int threads = machine_threads();
    set.prepthread(threads, 30, scratch);
    const size_t n = img.npixels();
    parallel_for(static_cast<size_t>(threads), threads, [&](size_t t) {
        for (size_t f = t; f < n; f += threads) {
            glcp_reference r;
            const int x = static_cast<int>(f / img.width), y = static_cast<int>(f % img.width);
            if (r.init(&img, x, y, 14) != 0) {
                map.data[f] = -1;
                continue;
            }
            std::vector<matrix> s = plain_series(r, m);
            map.data[f] = set.classify_t(s, scratch[t]) != 0 ? 1 : -1;
        }
    });
    set.cleanthreaddata(scratch);
    return map;
}

// Two classes of three states trained on the canvas: class 0 on windows of the fine
// texture (truth 1, "good"), class 1 on the coarse one (truth 0, "bad").
class PixelClassifier : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        canvas = new texture_canvas(two_texture_canvas(64, 72, 1));
        slice = new image2d(canvas->slice);
        captured_stdout([] { slice->normalize(0, 0.0625); });
        dir = new tempdir;
        store = new classifierdb;
        ASSERT_EQ(store->open(dir->file("store.sqlite")), 0);
        set = new dbhmm;
        set->seedclock = fixed_clock;
        std::map<int, std::vector<double*>> good, bad;
        GLCP g;
        GLCP::mask m = kSeven;
        for (int i = 8; i < 56; i += 2) {
            for (int j = 8; j < 64; j += 2) {
                if (g.init(slice, i, j, 14) != 0)
                    continue;
                std::vector<double*> s;
                int n;
                g.getfeaturets(s, m, n);
                (canvas->truth.getpixel(i, j) > 0.5 ? good : bad)[i * 100 + j] = s;
            }
        }
        captured_stdout([&] {
            set->init(store, 0, 1, 1, 1);
            set->train(0, good, 7, 3, 1);
            set->train(1, bad, 7, 3, 1);
        });
    }
    static void TearDownTestSuite()
    {
        delete set;
        delete store;
        delete dir;
        delete slice;
        delete canvas;
    }

    static texture_canvas* canvas;
    static image2d* slice;
    static tempdir* dir;
    static classifierdb* store;
    static dbhmm* set;
};

texture_canvas* PixelClassifier::canvas = nullptr;
image2d* PixelClassifier::slice = nullptr;
tempdir* PixelClassifier::dir = nullptr;
classifierdb* PixelClassifier::store = nullptr;
dbhmm* PixelClassifier::set = nullptr;

TEST_F(PixelClassifier, ClassMapFindsTheTexturesAndEqualsThePlainPath)
{
    GLCPimage classes;
    GLCP::mask m = kSeven;
    std::string out = captured_stdout([&] { ASSERT_EQ(classes.classifyimage(slice, set, m, 1, nullptr), 0); });
    const image2d& map = classes.classmap;
    ASSERT_EQ(map.height, 64);
    ASSERT_EQ(map.width, 72);

    // The border of 7 pixels is -1 (the window leaves the image); every pixel is +1
    // or -1; inside, the fine texture is class 0 (-1) and the coarse one class 1.
    long right = 0, inside = 0;
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 72; j++) {
            const double c = map.getpixel(i, j);
            ASSERT_TRUE(c == 1 || c == -1) << i << " " << j;
            if (i < 7 || i >= 57 || j < 7 || j >= 65) {
                EXPECT_EQ(c, -1) << i << " " << j;
                continue;
            }
            inside++;
            right += (c < 0) == (canvas->truth.getpixel(i, j) > 0.5);
        }
    }
    EXPECT_GT(double(right) / inside, 0.9) << right << " of " << inside;

    image2d plain = plain_classmap(*slice, *set, m);
    long differ = 0;
    for (size_t f = 0; f < map.npixels(); f++)
        differ += map.data[f] != plain.data[f];
    EXPECT_EQ(differ, 0);

    // The run's own lines, each thread's lines among them.
    EXPECT_EQ(out.rfind("images initialized\nselected metrics\nmean\nentropy\ncontrast\ninit 8 threads\n"
                        "db preped\nstarting thread 0\n",
                        0),
              0u)
        << out;
    for (const char* line : {"threads startec\n", "thread 0 starting 64 72 step 1 mod 8\n",
                             "thread 7 starting 64 72 step 1 mod 8\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7 + 16 + 1 + 8 * 3) << out;
}

// With a region, each thread counts the pixels of its share outside it; with a step,
// pixels off the step stay 0 and the others keep their class.
TEST_F(PixelClassifier, RegionAndStepFollowTheThreadsShares)
{
    GLCPimage whole;
    GLCP::mask m = kSeven;
    captured_stdout([&] { ASSERT_EQ(whole.classifyimage(slice, set, m, 1, nullptr), 0); });

    image2d roi;
    roi.create(64, 72);
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 72; j++)
            roi.data[i * 72 + j] = j < 30 ? 1.0 : (j == 30 ? 0.5 : 0.0);  // 0.5 is outside
    GLCPimage region;
    std::string out = captured_stdout([&] { ASSERT_EQ(region.classifyimage(slice, set, m, 1, &roi), 0); });
    std::multiset<long> want, got;
    for (int t = 0; t < 8; t++) {
        long outside = 0;
        for (long f = t; f < 64 * 72; f += 8)
            outside += roi.data[f] <= 0.5;
        want.insert(outside);
    }
    std::regex skipped("skipped (\\d+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), skipped); it != std::sregex_iterator(); ++it)
        got.insert(std::stol((*it)[1]));
    EXPECT_EQ(got, want);
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 72; j++)
            ASSERT_EQ(region.classmap.getpixel(i, j), j < 30 ? whole.classmap.getpixel(i, j) : -1) << i << " " << j;

    // Step 3: every third linear index, thread t from 3 t on.
    GLCPimage stepped;
    out = captured_stdout([&] { ASSERT_EQ(stepped.classifyimage(slice, set, m, 3, nullptr), 0); });
    EXPECT_NE(out.find("thread 21 starting 64 72 step 3 mod 8\n"), std::string::npos) << out;
    for (size_t f = 0; f < stepped.classmap.npixels(); f++)
        ASSERT_EQ(stepped.classmap.data[f], f % 3 == 0 ? whole.classmap.data[f] : 0.0) << f;
}

TEST_F(PixelClassifier, RefusalsComeBeforeAnyThreadStarts)
{
    // A set whose model reads 2 values a step.
    dbhmm narrow;
    narrow.models[0] = new hmm;
    set_model(*narrow.models[0], three_state_2d());
    image2d small_roi;
    small_roi.create(64, 71);
    const struct {
        const char* name;
        dbhmm* models;
        int step;
        image2d* roi;
        std::string message;
    } cases[] = {
        {"model dimension", &narrow, 1, nullptr,
         "ERROR the model of class 0 reads 2 values a step, the mask selects 7\n"},
        {"region size", set, 1, &small_roi, "ERROR region of 64x71 does not match the image of 64x72\n"},
        {"step", set, 0, nullptr, "ERROR pixel step 0 is below 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GLCPimage classes;
        GLCP::mask m = kSeven;
        std::string out = captured_stdout([&] { EXPECT_EQ(classes.classifyimage(slice, c.models, m, c.step, c.roi), -1); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("starting thread"), std::string::npos) << out;
    }
}

// A mask that does not give 7 values a step ends the run in the threads, with the
// report printed once.
TEST_F(PixelClassifier, OtherSeriesWidthsEndTheRunWithOneReport)
{
    auto once = [](const std::string& text) {
        const std::string report = "ERROR fj;klafkldns\n1\n1\n1\n1\n1\n\n\n13 1\n";
        const size_t at = text.find(report);
        return at != std::string::npos && text.find(report, at + 1) == std::string::npos &&
               text.find("ERROR fj;klafkldns", at + 1) == std::string::npos;
    };
    auto run = [] {
        GLCPimage classes;
        GLCP::mask all = {1, 1, 1, 1, 1};
        classes.classifyimage(slice, set, all, 1, nullptr);
    };
    EXPECT_FATAL_STDOUT(run(), ::testing::Truly(once));
}

int fail_fourth_start(pthread_t* id, const pthread_attr_t* attr, void* (*entry)(void*), void* arg)
{
    static int calls = 0;
    if (++calls % 8 == 4)
        return EAGAIN;
    return pthread_create(id, attr, entry, arg);
}

TEST_F(PixelClassifier, AThreadThatCannotStartAbandonsTheRun)
{
    GLCPimage classes;
    classes.threadstart = fail_fourth_start;
    GLCP::mask m = kSeven;
    std::string out = captured_stdout([&] { EXPECT_EQ(classes.classifyimage(slice, set, m, 1, nullptr), -1); });
    EXPECT_NE(out.find("starting thread 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR could not start classification thread 3\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("threads startec"), std::string::npos);
    EXPECT_EQ(out.find("starting thread 4"), std::string::npos);
}

// ---- class map operations

image2d map_of(const std::vector<std::string>& rows)
{
    image2d m;
    m.create(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
    for (int i = 0; i < m.height; i++)
        for (int j = 0; j < m.width; j++)
            m.data[i * m.width + j] = rows[i][j] == '+' ? 1 : (rows[i][j] == '-' ? -1 : 0);
    return m;
}

TEST(ClassMapVote, BordersTiesAndDiscs)
{
    // Radius 3 on 10 x 12: rows 3 to 6 and columns 4 to 8 are voted.
    GLCPimage c;
    c.classmap.create(10, 12);
    c.classmap.setall(1);
    captured_stdout([&] { c.classify_vote(3); });
    const struct {
        int x, y;
        double value;
    } cells[] = {{3, 3, 0}, {3, 4, 1}, {6, 4, 1}, {7, 4, 0}, {2, 5, 0}, {5, 8, 1}, {5, 9, 0}};
    for (const auto& cell : cells)
        EXPECT_EQ(c.classmap.getpixel(cell.x, cell.y), cell.value) << cell.x << " " << cell.y;

    // Radius 1: the disc is the pixel itself; the frame (top and bottom rows, two
    // left columns, right column) turns 0.
    GLCPimage one;
    one.classmap = map_of({"+-+-+", "-+-+-", "++--+", "--++-"});
    std::string out = captured_stdout([&] { one.classify_vote(1); });
    EXPECT_EQ(out, "voteing 4 5\n");
    EXPECT_EQ(one.classmap.data[1 * 5 + 2], -1);
    EXPECT_EQ(one.classmap.data[1 * 5 + 3], 1);
    EXPECT_EQ(one.classmap.data[2 * 5 + 2], -1);
    EXPECT_EQ(one.classmap.data[2 * 5 + 3], -1);
    for (int j = 0; j < 5; j++) {
        EXPECT_EQ(one.classmap.data[j], 0);
        EXPECT_EQ(one.classmap.data[3 * 5 + j], 0);
    }
    EXPECT_EQ(one.classmap.data[1 * 5 + 1], 0);
    EXPECT_EQ(one.classmap.data[1 * 5 + 4], 0);

    // Radius 2 round (2, 3) of a 5 x 6 map: the disc is the 3 x 3 block of rows 1
    // to 3 and columns 2 to 4 (distance 2 is not below 2). Equal counts, and no
    // count, give -1.
    const struct {
        const char* name;
        std::vector<std::string> rows;
        double value;
    } ties[] = {
        {"more positive", {"000000", "00+000", "00+++0", "000-00", "000000"}, 1},
        {"tie", {"000000", "00+-00", "00-+00", "000000", "0+++++"}, -1},
        {"nothing counted", {"000000", "000000", "000000", "000000", "++++++"}, -1},
    };
    for (const auto& t : ties) {
        SCOPED_TRACE(t.name);
        GLCPimage v;
        v.classmap = map_of(t.rows);
        captured_stdout([&] { v.classify_vote(2); });
        EXPECT_EQ(v.classmap.getpixel(2, 3), t.value);
    }
}

TEST(ClassMapPictures, LoadOverlayAndSeparation)
{
    const struct {
        const char* colour;
        double value;
    } loads[] = {{"red", 1}, {"grey", -1}, {"black", -1}, {"blue", -1}, {"magenta", -1}, {"orange", 1}};
    for (const auto& l : loads) {
        SCOPED_TRACE(l.colour);
        Magick::Image picture(Magick::Geometry(3, 2), Magick::Color(l.colour));
        GLCPimage c;
        std::string out = captured_stdout([&] { c.load(picture); });
        EXPECT_EQ(out, "loading classmap 2 3\n");
        for (size_t k = 0; k < 6; k++)
            EXPECT_EQ(c.classmap.data[k], l.value);
    }

    GLCPimage c;
    c.classmap = map_of({"+-0", "0+-"});
    Magick::Image picture(Magick::Geometry(4, 3), Magick::ColorGray(0.4));
    std::string out = captured_stdout([&] { EXPECT_EQ(c.overlay(picture), 0); });
    EXPECT_EQ(out, "GLCP overlay size 2 3\n");
    auto colour = [&](int x, int y) { return std::string(picture.pixelColor(y, x)); };
    const std::string red = Magick::Color("red"), blue = Magick::Color("blue"),
                      grey = Magick::ColorGray(0.4);
    EXPECT_EQ(colour(0, 0), red);
    EXPECT_EQ(colour(0, 1), blue);
    EXPECT_EQ(colour(0, 2), grey);
    EXPECT_EQ(colour(1, 1), red);
    EXPECT_EQ(colour(2, 3), grey);  // beyond the map

    Magick::Image shades(Magick::Geometry(3, 2), Magick::ColorGray(0.4));
    EXPECT_EQ(c.seperate_histogram(shades), 0);
    EXPECT_NEAR(Magick::ColorGray(shades.pixelColor(0, 0)).shade(), 0.7, 1e-4);  // class +1
    EXPECT_NEAR(Magick::ColorGray(shades.pixelColor(1, 0)).shade(), 0.2, 1e-4);  // class -1
    EXPECT_NEAR(Magick::ColorGray(shades.pixelColor(2, 0)).shade(), 0.2, 1e-4);  // 0

    Magick::Image tiny(Magick::Geometry(2, 2), Magick::Color("black"));
    out = captured_stdout([&] { EXPECT_EQ(c.overlay(tiny), -1); });
    EXPECT_NE(out.find("ERROR picture of 2x2 is smaller than the class map\n"), std::string::npos) << out;
    out = captured_stdout([&] { EXPECT_EQ(c.seperate_histogram(tiny), -1); });
    EXPECT_NE(out.find("ERROR picture of 2x2 is smaller than the class map\n"), std::string::npos) << out;
}

}  // namespace
