// Descriptors of two images and their matching: gradient images worked out by hand,
// candidate lists and their cut, the mutual check, the two-cluster split of the
// distances, the vote and the pictures on descriptors placed by hand, and a whole run
// that finds the shift between a textured picture and a shifted copy of it.
#include "imagesift.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>

#include <cmath>
#include <cstdlib>
#include <list>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "featuresift.h"
#include "image2d.h"
#include "shifted_texture.h"
#include "stdout_death.h"

namespace {

class MagickOnce : public ::testing::Environment {
public:
    void SetUp() override { Magick::InitializeMagick(nullptr); }
};
const ::testing::Environment* const magick_once = ::testing::AddGlobalTestEnvironment(new MagickOnce);

// A fresh working directory for the life of the object; the old one comes back and
// the new one goes with everything in it.
class scratch_directory {
public:
    scratch_directory()
    {
        char tmpl[] = "/tmp/imagesift_test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr || getcwd(back, sizeof back) == nullptr || chdir(tmpl) != 0)
            ADD_FAILURE() << "no scratch directory";
        dir = tmpl;
    }
    ~scratch_directory()
    {
        if (chdir(back) != 0)
            ADD_FAILURE() << "cannot return to " << back;
        std::system(("rm -rf " + dir).c_str());
    }
    bool has(const std::string& name) const
    {
        struct stat st;
        return stat((dir + "/" + name).c_str(), &st) == 0 && st.st_size > 0;
    }

private:
    char back[4096] = "";
    std::string dir;
};

// A descriptor at (row, column) with side s whose normalised values are v (the
// rest 0).
featuresift* described(int row, int column, int s, const std::map<int, double>& v)
{
    featuresift* f = new featuresift;
    f->row = row;
    f->column = column;
    f->size = s;
    for (const auto& [i, x] : v)
        f->desc[i] = x;
    return f;
}

double scores(const std::vector<imagesift::featurepair>& l, size_t i)
{
    return i < l.size() ? l[i].score : -1;
}

TEST(ImageSift, GradientImagesByCentralDifferences)
{
    // A ramp 2x + 3y: every difference, one-sided at the borders too, is -2 down the
    // rows and -3 along the columns.
    image2d ramp;
    ramp.create(4, 5);
    for (int x = 0; x < 4; x++)
        for (int y = 0; y < 5; y++)
            ramp.data[x * 5 + y] = 2 * x + 3 * y;
    imagesift s;
    image2d mag, ori;
    ASSERT_EQ(s.calc_magori(ramp, &mag, &ori), 0);
    ASSERT_EQ(mag.height, 4);
    ASSERT_EQ(mag.width, 5);
    for (size_t i = 0; i < 20; i++) {
        EXPECT_DOUBLE_EQ(mag.data[i], std::sqrt(13.0)) << i;
        EXPECT_DOUBLE_EQ(ori.data[i], std::atan2(-2.0, -3.0)) << i;
    }

    // Unequal steps: the central difference halves the step across two pixels, the
    // border difference takes one.
    image2d steps;
    const double v[] = {0, 1, 4, 9};  // one column, rows 0..3
    steps.loadcopy(v, 4, 1);
    ASSERT_EQ(s.calc_magori(steps, &mag, &ori), 0);
    const double gy[] = {-1, -2, -4, -5};
    for (int i = 0; i < 4; i++) {
        EXPECT_DOUBLE_EQ(mag.data[i], std::fabs(gy[i])) << i;
        EXPECT_DOUBLE_EQ(ori.data[i], -M_PI / 2) << i;  // atan2(negative, 0)
    }

    // One row: no difference across it (0, not 0 / 0); intensity rising along the
    // row points at exactly pi.
    image2d row;
    const double r[] = {0.1, 0.2, 0.3};
    row.loadcopy(r, 1, 3);
    ASSERT_EQ(s.calc_magori(row, &mag, &ori), 0);
    for (int j = 0; j < 3; j++) {
        EXPECT_DOUBLE_EQ(mag.data[j], 0.1) << j;
        EXPECT_EQ(ori.data[j], M_PI) << j;
    }
}

TEST(ImageSift, AnOrientationOfExactlyPiIsBinZero)
{
    // Intensity rising along every row and flat down the columns: every orientation is
    // exactly pi, the same direction as -pi, so every cell has all its weight in bin 0.
    image2d ramp;
    ramp.create(100, 100);
    for (int x = 0; x < 100; x++)
        for (int y = 0; y < 100; y++)
            ramp.data[x * 100 + y] = y / 100.0;
    imagesift s;
    image2d mag, ori;
    s.calc_magori(ramp, &mag, &ori);
    featuresift f;
    ASSERT_EQ(f.init(&mag, &ori, 50, 50, 69), 0);
    for (int cell = 0; cell < 16; cell++)
        for (int b = 0; b < 8; b++)
            EXPECT_EQ(f.desc[8 * cell + b] > 0, b == 0) << cell << " " << b;
}

TEST(ImageSift, CandidateListsKeepTheNearestWithinOneDeviation)
{
    struct Case {
        std::vector<double> distances;  // from the one descriptor to each target
        size_t kept;
    };
    const Case cases[] = {
        {{1, 2, 10}, 2},       // mean 13/3, sd 4.03: 2 < 5.03, and j stops at n - 1 = 2
        {{10, 1, 2}, 2},       // the same in another order
        {{5}, 1},              // the best is always kept
        {{1, 2}, 1},           // the worst is never kept
        {{1, 1.1, 1.2, 10}, 3},  // sd 3.85: all below 4.85 up to n - 1
        {{1, 4, 4.5, 5}, 1},   // sd 1.5: 4 is not below 2.5
    };
    for (const Case& c : cases) {
        imagesift s;
        std::vector<featuresift*> from{described(0, 0, 69, {})}, to;
        // A target at distance d: the square root of d in one value of its own.
        for (size_t i = 0; i < c.distances.size(); i++)
            to.push_back(described(0, 0, 69, {{(int)i, std::sqrt(c.distances[i])}}));
        std::map<unsigned long, std::vector<imagesift::featurepair>> out;
        const std::string text = captured_stdout([&]() { EXPECT_EQ(s.match(from, to, out), 0); });
        EXPECT_EQ(text, "matched: 1 features\n");
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out.count((unsigned long)from[0]), 1u);
        const std::vector<imagesift::featurepair>& l = out[(unsigned long)from[0]];
        ASSERT_EQ(l.size(), c.kept) << c.distances.size() << " targets";
        std::vector<double> sorted = c.distances;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < c.kept; i++) {
            EXPECT_NEAR(scores(l, i), sorted[i], 1e-12);
            EXPECT_EQ(l[i].feata, from[0]);
        }
        for (featuresift* f : from)
            delete f;
        for (featuresift* f : to)
            delete f;
    }

    // Nothing to match against: no entries.
    imagesift s;
    std::vector<featuresift*> from{described(0, 0, 69, {{0, 1}})}, none;
    std::map<unsigned long, std::vector<imagesift::featurepair>> out;
    EXPECT_EQ(captured_stdout([&]() { s.match(from, none, out); }), "matched: 0 features\n");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(captured_stdout([&]() { s.match(none, from, out); }), "matched: 0 features\n");
    delete from[0];
}

TEST(ImageSift, TheDistanceSplitRemovesTheUpperCluster)
{
    struct Case {
        std::vector<double> scores;
        std::vector<double> left;
        const char* text;
    };
    const Case cases[] = {
        {{0.1, 0.9, 0.12, 0.95, 0.11}, {0.1, 0.12, 0.11},
         "clustering\nset points done\ndelete 2\n5 to 3\n"},
        {{0, 0, 0}, {0, 0, 0}, "clustering\nset points done\ndelete 0\n3 to 3\n"},
        {{0.3, 0.4}, {0.3}, "clustering\nset points done\ndelete 1\n2 to 1\n"},
        // Too few for two clusters: left as they are.
        {{0.3}, {0.3}, ""},
        {{}, {}, ""},
    };
    for (const Case& c : cases)
        for (long seed : {1, 2, 3, 4}) {  // whatever the clustering's random start
            srandom(seed);
            imagesift s;
            std::list<imagesift::featurepair> pairs;
            for (double x : c.scores)
                pairs.push_back({nullptr, nullptr, x});
            EXPECT_EQ(captured_stdout([&]() { EXPECT_EQ(s.cluster_filter(pairs), 0); }), c.text);
            std::vector<double> left;
            for (const imagesift::featurepair& p : pairs)
                left.push_back(p.score);
            EXPECT_EQ(left, c.left) << c.scores.size() << " scores, seed " << seed;
        }
}

TEST(ImageSift, OnlyMutualCandidatesArePaired)
{
    // a2's one candidate is b1, but b1's one candidate is a1: (a2, b1) is not kept.
    // Distances: a1-b1 0; a2-b1 0.32, a2-b2 and a2-b3 1.52; a1-b2, a1-b3 2.
    scratch_directory here;
    imagesift a, b;
    a.features = {described(10, 10, 8, {{0, 1}}), described(20, 20, 8, {{0, 0.6}, {5, 0.4}})};
    b.features = {described(15, 3, 8, {{0, 1}}), described(30, 30, 8, {{7, 1}}), described(40, 40, 8, {{8, 1}})};
    Magick::Image pa(Magick::Geometry(64, 64), Magick::Color("grey")), pb = pa;
    std::list<imagesift::featurepair> out;
    out.push_back({nullptr, nullptr, 7});  // what was there goes
    const std::string text = captured_stdout([&]() { EXPECT_EQ(a.match(b, out, pa, pb), 0); });
    EXPECT_EQ(text, "matched: 2 features\nmatched: 3 features\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().feata, a.features[0]);
    EXPECT_EQ(out.front().featb, b.features[0]);
    EXPECT_EQ(out.front().score, 0.0);
}

TEST(ImageSift, MatchedPairsVoteForTheirDisplacement)
{
    // Twins by descriptor: three displaced by (-5, 7) rows and columns, class (-1, 1);
    // two by (-3, 2) and (3, -2), both class (0, 0) by division toward zero; one
    // alone by (20, 20).
    scratch_directory here;
    struct Twin {
        int row, column, drow, dcol;
    };
    const Twin twins[] = {{20, 20, -5, 7}, {40, 30, -5, 7}, {60, 50, -5, 7},
                          {30, 70, -3, 2}, {70, 70, 3, -2}, {50, 50, 20, 20}};
    imagesift a, b;
    int bin = 0;
    for (const Twin& t : twins) {
        a.features.push_back(described(t.row, t.column, 20, {{bin, 1}}));
        b.features.push_back(described(t.row - t.drow, t.column - t.dcol, 20, {{bin, 1}}));
        bin += 3;
    }
    // One descriptor of the first image without a twin.
    a.features.push_back(described(80, 20, 20, {{100, 1}}));
    Magick::Image pa(Magick::Geometry(110, 100), Magick::Color("black")), pb = pa;  // 110 columns
    std::list<imagesift::featurepair> out;
    const std::string text = captured_stdout([&]() { EXPECT_EQ(a.match(b, out, pa, pb), 0); });
    EXPECT_EQ(text,
              "matched: 7 features\nmatched: 6 features\nclustering\nset points done\ndelete 0\n6 to 6\n"
              "-4 4 : 3\n0 0 : 2\n");
    EXPECT_EQ(out.size(), 6u);

    // The pictures: green circles of radius 2 round every descriptor, red ones of
    // radius size / 2 round the matched ones; the caller's pictures are unchanged.
    Magick::Image ima("ima.png"), imb("imb.png");
    ASSERT_EQ(ima.columns(), 110u);
    ASSERT_EQ(ima.rows(), 100u);
    ASSERT_EQ(imb.columns(), 110u);
    const auto colour_near = [](Magick::Image& img, int row, int column, bool red) {
        for (int x = row - 1; x <= row + 1; x++)
            for (int y = column - 1; y <= column + 1; y++) {
                Magick::ColorRGB c = img.pixelColor(y, x);
                if (red ? (c.red() > 0.5 && c.green() < 0.2) : (c.green() > 0.5 && c.red() < 0.2))
                    return true;
            }
        return false;
    };
    for (const Twin& t : twins) {
        EXPECT_TRUE(colour_near(ima, t.row + 10, t.column, true)) << t.row << " " << t.column;
        EXPECT_TRUE(colour_near(ima, t.row + 2, t.column, false)) << t.row << " " << t.column;
        EXPECT_TRUE(colour_near(imb, t.row - t.drow + 10, t.column - t.dcol, true));
        EXPECT_TRUE(colour_near(imb, t.row - t.drow + 2, t.column - t.dcol, false));
    }
    EXPECT_TRUE(colour_near(ima, 82, 20, false));  // the one without a twin: green only
    EXPECT_FALSE(colour_near(ima, 90, 20, true));
    Magick::ColorRGB untouched = pa.pixelColor(20, 30);
    EXPECT_EQ(untouched.red(), 0.0);
}

TEST(ImageSift, APictureThatCannotBeWrittenIsThrownOnceTheWorkIsDone)
{
    // A directory stands where a picture should go.
    scratch_directory here;
    ASSERT_EQ(mkdir("imb.png", 0700), 0);
    imagesift a, b;
    a.features = {described(20, 20, 8, {{0, 1}}), described(40, 40, 8, {{3, 1}})};
    b.features = {described(15, 25, 8, {{0, 1}}), described(35, 45, 8, {{3, 1}})};
    Magick::Image pa(Magick::Geometry(64, 64), Magick::Color("grey")), pb = pa;
    std::list<imagesift::featurepair> out;
    std::string text;
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(a.match(b, out, pa, pb));
    text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.size(), 2u);
    EXPECT_NE(text.find("4 -4 : 2\n"), std::string::npos) << text;  // the vote is out
    EXPECT_TRUE(here.has("ima.png"));

    ASSERT_EQ(mkdir("scale3.png", 0700), 0);
    image2d flat;
    flat.create(64, 64);
    flat.setall(0.5);
    imagesift s;
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(s.init(flat));
    text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("inserted 0 features\navg score: "), std::string::npos) << text;
    EXPECT_EQ(s.magnitudes.size(), 9u);
    EXPECT_TRUE(here.has("scale8.png"));
}

TEST(ImageSift, SelfDistanceOverAllOrderedPairs)
{
    imagesift s;
    s.features = {described(0, 0, 8, {{0, 1}}), described(0, 0, 8, {{1, 1}})};
    // (0, 0) 0, (0, 1) 2, (1, 0) 2, (1, 1) 0: 4 / 4.
    EXPECT_EQ(captured_stdout([&]() { EXPECT_EQ(s.selfsearch(), 0); }), "avg score: 1\n");
    s.clear();
    EXPECT_TRUE(std::regex_match(captured_stdout([&]() { s.selfsearch(); }), std::regex("avg score: -?nan\n")));
}

TEST(ImageSift, APictureWithoutPixelsIsRefused)
{
    scratch_directory here;
    imagesift s;
    image2d empty;
    EXPECT_EQ(s.init(empty), -1);
    EXPECT_TRUE(s.features.empty());
    EXPECT_TRUE(s.scales.empty());
}

TEST(ImageSift, AFlatPictureHasNoDescriptors)
{
    scratch_directory here;
    image2d flat;
    flat.create(64, 64);
    flat.setall(0.5);
    imagesift s;
    std::string text = captured_stdout([&]() { EXPECT_EQ(s.init(flat), 0); });
    EXPECT_NE(text.find("copying scale\ngetting features\ncalculating scales\nscale 0 1\ncalculating\n"
                        "finished calculating\nscale 1 1.7\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("scale 8 69.7576\ncalculating\nfinished calculating\ninserted 0 features\navg score: "),
              std::string::npos)
        << text;
    EXPECT_TRUE(s.features.empty());
    EXPECT_EQ(s.scales.size(), 9u);
    EXPECT_EQ(s.blurs.size(), 9u);
    EXPECT_EQ(s.magnitudes.size(), 9u);
    EXPECT_EQ(s.orientations.size(), 9u);
    for (int k = 0; k < 9; k++) {
        EXPECT_TRUE(here.has("scale" + std::to_string(k) + ".png")) << k;
        EXPECT_TRUE(here.has("sspscale" + std::to_string(k) + ".png")) << k;
        EXPECT_EQ(s.blurs.count(scalespace::scalefactor(k)), 1u) << k;
    }
}

TEST(ImageSift, FindsTheShiftOfATexturedPicture)
{
    // The second picture's content lies 22 rows and 34 columns the other way on: a
    // descriptor at (r, c) of the first is at (r - 22, c + 34) of the second, in the
    // displacement class (22 / 4, -34 / 4) = (5, -8), printed "20 -32". Keypoints a
    // pixel or two off stay in that class.
    scratch_directory here;
    shifted_pair p = shifted_texture(512, 22, -34, 4);
    imagesift a, b;
    std::string text = captured_stdout([&]() {
        ASSERT_EQ(a.init(p.a), 0);
        ASSERT_EQ(b.init(p.b), 0);
    });
    ASSERT_GE(a.features.size(), 3u);
    ASSERT_GE(b.features.size(), 3u);
    for (const imagesift* s : {&a, &b})
        for (const featuresift* f : s->features) {
            EXPECT_TRUE(f->size == 69 || f->size == 118 || f->size == 201 || f->size == 342) << f->size;
            double sum = 0;
            for (double v : f->desc)
                sum += v;
            EXPECT_NEAR(sum, 1.0, 1e-12);
        }
    EXPECT_NE(text.find("inserted " + std::to_string(a.features.size()) + " features\navg score: "),
              std::string::npos);

    Magick::Image pa, pb;
    p.a.getimage(pa);
    p.b.getimage(pb);
    std::list<imagesift::featurepair> out;
    text = captured_stdout([&]() { EXPECT_EQ(a.match(b, out, pa, pb), 0); });
    // The vote lines, and the class with the most votes.
    std::istringstream lines(text);
    std::string line;
    std::string top;
    int most = 0;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_match(line, m, std::regex("(-?\\d+ -?\\d+) : (\\d+)")) && std::stoi(m[2]) > most) {
            most = std::stoi(m[2]);
            top = m[1];
        }
    EXPECT_EQ(top, "20 -32") << text;
    EXPECT_GE(most, 2) << text;
    EXPECT_TRUE(here.has("ima.png"));
    EXPECT_TRUE(here.has("imb.png"));

    // clearimages keeps the descriptors; clear frees the rest.
    const size_t n = a.features.size();
    EXPECT_EQ(a.clearimages(), 0);
    EXPECT_TRUE(a.scales.empty() && a.blurs.empty() && a.magnitudes.empty() && a.orientations.empty());
    EXPECT_EQ(a.features.size(), n);
    EXPECT_EQ(a.clear(), 0);
    EXPECT_TRUE(a.features.empty());
}

}  // namespace
