// End-to-end runs of pair-register-check (the pyramid search on one slice of two raw
// tiles) and stack-pair-register (the single-threaded swarm on twenty blurred
// slices), on raw tiles of the synthetic mosaic.
#include <Magick++.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbimage.h"
#include "frame.h"
#include "histequalize.h"
#include "image2d.h"
#include "imagealign.h"
#include "mosaic_fixture.h"
#include "full_disk.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

struct picturesize {
    int rows = -1, cols = -1;
};

picturesize sizeof_picture(const std::string& file)
{
    picturesize s;
    if (!std::filesystem::exists(file)) return s;
    Magick::Image img(file);
    s.rows = (int)img.rows();
    s.cols = (int)img.columns();
    return s;
}

image2d read_picture(const std::string& file)
{
    Magick::Image pic(file);
    stdout_capture quiet;
    image2d img;
    img.load(pic, 4);
    return img;
}

// Slice s of channel 2 of tile (row, col), as the table gives it back.
image2d stored(const std::string& dir, int row, int col, int slice)
{
    stdout_capture quiet;
    bdbenv env;
    dbimage table;
    open_database(env, dir, {&table});
    image2d img;
    table.getimage(row, col, slice, 2, img);
    close_database(env, {&table});
    return img;
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string missing(int row, int col, int slice)
{
    std::ostringstream s;
    s << "failed to get\nstack " << row << ":" << col << " slice " << slice << " channel 2\nret: -30988\n"
      << "ERROR tile " << row << " " << col << " has no slice " << slice << " channel 2\n";
    return s.str();
}

class PyramidTools : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Magick::InitializeMagick(nullptr);
        // Two 128 x 128 tiles of one row, slice 1 of channel 2, the second 2 rows down
        // and 56 columns right of the first.
        pair = new tempdir;
        mosaic_options opt;
        opt.gridrows = 1;
        opt.gridcols = 2;
        opt.tilerows = opt.tilecols = 128;
        opt.slices = {1};
        opt.channels = {2};
        opt.seed = 3;
        truth = make_synthetic_mosaic(pair->path(), opt);
        // Two 64 x 64 tiles with slices 15 to 34 of channel 2.
        stacks = new tempdir;
        opt.tilerows = opt.tilecols = 64;
        opt.slices.clear();
        for (int s = 15; s <= 34; s++) opt.slices.push_back(s);
        make_synthetic_mosaic(stacks->path(), opt);
    }
    static void TearDownTestSuite()
    {
        delete pair;
        delete stacks;
        pair = stacks = nullptr;
    }
    static tempdir* pair;
    static tempdir* stacks;
    static mosaic_truth truth;
    tempdir work;
    std::string out, err;
};
tempdir* PyramidTools::pair = nullptr;
tempdir* PyramidTools::stacks = nullptr;
mosaic_truth PyramidTools::truth;

}  // namespace

// The run prints the database's opening lines and then exactly the search of the
// library on the two equalised tiles, which finds the tiles' true offset.
TEST_F(PyramidTools, PairRegisterCheckFindsTheOffsetOfTwoTiles)
{
    ASSERT_EQ(0, run_in(work.path(), program("pair-register-check") + " -d " + pair->path() + " -r 0 -a 0 -b 1 -s 1",
                        &out, &err))
        << out << err;

    image2d a = stored(pair->path(), 0, 0, 1), b = stored(pair->path(), 0, 1, 1);
    histequalize eq;
    eq.init(16777216);
    eq.addimage(&a);
    eq.addimage(&b);
    eq.equalize(&a);
    eq.equalize(&b);
    imagealign al;
    al.init(a, b, 0);
    imagealign::transform t;
    std::string search;
    {
        stdout_capture cap;
        al.searchmultires(t);
        search = cap.text();
    }
    EXPECT_EQ(kOpening + search, out);
    int dx, dy;
    truth.offset(0, 0, 0, 1, dx, dy);
    std::ostringstream best;
    best << "best transform: " << dx << " " << dy << "\n";
    EXPECT_EQ(out.size() - best.str().size(), out.rfind(best.str())) << best.str();

    EXPECT_EQ((std::vector<std::string>{"ima.jpg", "imb.jpg", "result.png"}), files_in(work.path()));
    image2d ima = read_picture(work.file("ima.jpg"));
    ASSERT_EQ(128, ima.height);
    ASSERT_EQ(128, ima.width);
    double diff = 0;
    for (size_t k = 0; k < ima.npixels(); k++) diff += std::fabs(ima.data[k] - a.data[k]);
    EXPECT_LT(diff / ima.npixels(), 0.02);
    // The overlay: A red from the top-left corner, B blue dx rows down and dy right.
    Magick::Image result(work.file("result.png"));
    ASSERT_EQ(256u, result.rows());
    ASSERT_EQ(256u, result.columns());
    const Magick::PixelPacket* p = result.getConstPixels(0, 0, 256, 256);
    auto at = [&](int r, int c) { return p[r * 256 + c]; };
    EXPECT_NEAR(a.getpixel(10, 20) * 65535, at(10, 20).red, 1);
    EXPECT_NEAR(b.getpixel(10, 20) * 65535, at(10 + dx, 20 + dy).blue, 1);
    EXPECT_EQ(0, at(dx - 1, 200).blue);
    EXPECT_EQ(0, at(130, 20).red);
}

// Runs that cannot search: a tile that is not there (A or B: nothing is written),
// tiles too small for the coarse levels (the equalised inputs are written, no result),
// and a missing option.
TEST_F(PyramidTools, PairRegisterCheckRefusals)
{
    tempdir small;
    {
        mosaic_options opt;
        opt.gridrows = 1;
        opt.gridcols = 2;
        opt.tilerows = 6;
        opt.tilecols = 40;
        opt.slices = {1};
        opt.channels = {2};
        make_synthetic_mosaic(small.path(), opt);
    }
    struct row {
        const char* name;
        std::string args;
        int status;
        std::function<void(const std::string&)> check;
        std::vector<std::string> files;
    } rows[] = {
        {"tile A missing", " -d " + pair->path() + " -r 0 -a 4 -b 1 -s 1", 1,
         [](const std::string& o) { EXPECT_EQ(kOpening + missing(0, 4, 1), o); }, {}},
        {"tile B missing", " -d " + pair->path() + " -r 0 -a 0 -b 5 -s 1", 1,
         [](const std::string& o) { EXPECT_EQ(kOpening + missing(0, 5, 1), o); }, {}},
        {"tiles too small", " -d " + small.path() + " -r 0 -a 0 -b 1 -s 1", 1,
         [](const std::string& o) {
             EXPECT_EQ(kOpening + "loading low res...\n0 1 2 3 \n"
                                  "ERROR images of 6x40 and 6x40 are too small for the pyramid search (8 x 8 at least)\n",
                       o);
         },
         {}},
        {"no slice given", " -d " + pair->path() + " -r 0 -a 0 -b 1", 1,
         [](const std::string& o) { EXPECT_EQ("", o); }, {}},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        tempdir where;
        EXPECT_EQ(r.status, run_in(where.path(), program("pair-register-check") + r.args, &out, &err)) << out << err;
        r.check(out);
        EXPECT_EQ(r.files, files_in(where.path()));
    }
}

// A second check, of the tiles the other way round, whose overlay does not fit (a file
// size limit stands in for a full disk: its equalised slices fit): it ends with status
// 1 and an ERROR line naming result.png, and replaces none of the first check's three
// pictures, not even the two it wrote whole; no partial file is left.
TEST_F(PyramidTools, AFailedSaveReplacesNoPictureOfTheEarlierCheck)
{
    const long kLimitKib = 8;
    const std::vector<std::string> pictures = {"ima.jpg", "imb.jpg", "result.png"};
    const std::string check = program("pair-register-check") + " -d " + pair->path() + " -r 0 -s 1";
    ASSERT_EQ(0, run_in(work.path(), check + " -a 0 -b 1", &out, &err)) << out << err;
    const earlier_files earlier = earlier_files::taken(work.path(), pictures);
    const std::string second = check + " -a 1 -b 0";
    {
        // Where nothing limits it, that check writes pictures of its own: the slices
        // within the limit, the overlay beyond it.
        tempdir elsewhere;
        ASSERT_EQ(0, run_in(elsewhere.path(), second, &out, &err)) << out << err;
        ASSERT_EQ(earlier.differing_in(elsewhere.path()), pictures);
        for (const std::string& name : pictures)
            EXPECT_EQ(std::filesystem::file_size(elsewhere.file(name)) <= size_t(kLimitKib * 1024),
                      name != "result.png")
                << name << " " << std::filesystem::file_size(elsewhere.file(name));
    }
    held_database hold(pair->path());
    EXPECT_EQ(1, run_with_file_limit(work.path(), second, kLimitKib, &out)) << out;
    EXPECT_NE(out.find("\nERROR writing result.png: "), std::string::npos) << out;
    EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
    EXPECT_EQ(partial_files(work.path()), std::vector<std::string>{});
}

// The swarm's result depends on the clock it is seeded from, and the strong blur
// leaves little to register on tiles this small: the run is checked by its lines and
// files.
TEST_F(PyramidTools, StackPairRegisterWritesPreviewsAndResults)
{
    ASSERT_EQ(0, run_in(work.path(), program("stack-pair-register") + " -d " + stacks->path() + " -r 0 -a 0 -b 1",
                        &out, &err))
        << out << err;
    EXPECT_EQ(0u, out.find(kOpening + "calculating gaussian 25 image sz: 64x64\n")) << out.substr(0, 400);
    size_t blurs = 0;
    for (size_t at = out.find("calculating gaussian 25 image sz: 64x64\n"); at != std::string::npos;
         at = out.find("calculating gaussian 25 image sz: 64x64\n", at + 1))
        blurs++;
    EXPECT_EQ(40u, blurs);

    // The end: the library's "getting N results" and its N clusters, then the member
    // counts of the results, most first, then the best position of the largest.
    const size_t results = out.rfind("getting ");
    ASSERT_NE(std::string::npos, results);
    std::istringstream tail(out.substr(results));
    std::string word, line;
    int n = 0;
    tail >> word >> n >> word;
    std::getline(tail, line);
    ASSERT_GT(n, 0);
    std::vector<double> counts;
    for (int k = 0; k < n; k++) {
        double x, y, c;
        tail >> x >> y >> c;
        counts.push_back(c);
    }
    std::sort(counts.rbegin(), counts.rend());
    for (int k = 0; k < n; k++) {
        double c;
        tail >> c;
        EXPECT_EQ(counts[k], c) << k;
    }
    std::getline(tail, line);
    std::getline(tail, line);
    double x, y, score;
    ASSERT_EQ(3, std::sscanf(line.c_str(), "transformation: %lf %lf %lf", &x, &y, &score)) << line;
    EXPECT_GE(x, -32);
    EXPECT_LE(x, 32);
    EXPECT_GE(y, 10);
    EXPECT_LE(y, 500);
    EXPECT_FALSE(std::getline(tail, line));

    std::vector<std::string> want = {"abc1.jpg", "abc2.jpg"};
    for (int j = 0; j < 20; j++) want.push_back("result_" + std::to_string(j) + ".png");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, files_in(work.path()));
    for (int j : {0, 19}) {
        picturesize s = sizeof_picture(work.file("result_" + std::to_string(j) + ".png"));
        EXPECT_EQ(128, s.rows);
        EXPECT_EQ(128, s.cols);
    }
    // The previews show slice 34 blurred, kept in [0, 1] and equalised with its pair.
    image2d a = stored(stacks->path(), 0, 0, 34), b = stored(stacks->path(), 0, 1, 34);
    {
        stdout_capture quiet;
        a.gaussian(25);
        b.gaussian(25);
    }
    for (image2d* img : {&a, &b})
        for (size_t k = 0; k < img->npixels(); k++) img->data[k] = std::clamp(img->data[k], 0.0, 1.0);
    histequalize eq;
    eq.equalizejointly({&a, &b}, 16777216);
    image2d abc1 = read_picture(work.file("abc1.jpg")), abc2 = read_picture(work.file("abc2.jpg"));
    ASSERT_EQ(a.npixels(), abc1.npixels());
    ASSERT_EQ(b.npixels(), abc2.npixels());
    double d1 = 0, d2 = 0;
    for (size_t k = 0; k < a.npixels(); k++) {
        d1 += std::fabs(abc1.data[k] - a.data[k]);
        d2 += std::fabs(abc2.data[k] - b.data[k]);
    }
    EXPECT_LT(d1 / a.npixels(), 0.03);
    EXPECT_LT(d2 / b.npixels(), 0.03);
}

// A slice missing in a stack: the table's lines, then the missing image named; the
// previews of the slices before it stay, no search runs and nothing else is written.
TEST_F(PyramidTools, StackPairRegisterStopsAtAMissingSlice)
{
    tempdir gap;
    {
        mosaic_options opt;
        opt.gridrows = 1;
        opt.gridcols = 2;
        opt.tilerows = opt.tilecols = 32;
        opt.channels = {2};
        opt.slices.clear();
        for (int s = 15; s <= 30; s++) opt.slices.push_back(s);
        make_synthetic_mosaic(gap.path(), opt);
    }
    EXPECT_EQ(1, run_in(work.path(), program("stack-pair-register") + " -d " + gap.path() + " -r 0 -a 1 -b 0", &out,
                        &err))
        << out << err;
    const std::string end = "calculating gaussian 25 image sz: 32x32\n" + missing(0, 1, 31);
    EXPECT_EQ(out.size() - end.size(), out.rfind(end)) << out;
    EXPECT_EQ(std::string::npos, out.find("search window"));
    EXPECT_EQ((std::vector<std::string>{"abc1.jpg", "abc2.jpg"}), files_in(work.path()));
}

// Pictures that cannot be saved (a file size limit stands in for a full disk): each is
// reported with an ERROR line naming it and the run ends with status 1; the pictures
// of an earlier run stay byte for byte and no partial file is left.
TEST_F(PyramidTools, AFailedSaveKeepsTheEarlierPictures)
{
    std::vector<std::string> results;
    for (int j = 0; j < 20; j++) results.push_back("result_" + std::to_string(j) + ".png");
    std::vector<std::string> stackpictures = {"abc1.jpg", "abc2.jpg"};
    stackpictures.insert(stackpictures.end(), results.begin(), results.end());
    const struct {
        std::string args;
        std::vector<std::string> pictures;
    } cases[] = {
        {program("pair-register-check") + " -d " + pair->path() + " -r 0 -a 0 -b 1 -s 1",
         {"ima.jpg", "imb.jpg", "result.png"}},
        {program("stack-pair-register") + " -d " + stacks->path() + " -r 0 -a 0 -b 1", stackpictures},
    };
    // The databases stay open meanwhile: the programs join their environments
    // instead of making them afresh under the limit.
    held_database holdpair(pair->path()), holdstacks(stacks->path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        tempdir here;
        earlier_files earlier(here.path(), c.pictures);
        EXPECT_EQ(1, run_with_file_limit(here.path(), c.args, 0, &out)) << out;
        for (const std::string& name : c.pictures)
            EXPECT_NE(out.find("\nERROR writing " + name + ": "), std::string::npos) << name << "\n" << out;
        EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
        EXPECT_EQ(partial_files(here.path()), std::vector<std::string>{});
        std::vector<std::string> sorted = c.pictures;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(files_in(here.path()), sorted);
    }
}
