// The reports on a recorded swarm run, on trackers written by hand through the
// tracker's own writing calls and on one filled by a short tracked swarm run.
#include <Magick++.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "align_fixture.h"
#include "pso.h"
#include "psotracker.h"
#include "swarm_fixture.h"
#include "tempdir.h"

namespace {

time_t clock11(time_t* t)
{
    if (t) *t = 11;
    return 11;
}

// The working directory, where the reports write their pictures, is a fresh one
// while the object lives.
struct workdir {
    tempdir dir;
    std::string old;
    workdir()
    {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : ".";
        if (chdir(dir.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir.path();
    }
    ~workdir()
    {
        if (chdir(old.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old;
    }
    bool has(const std::string& name) const { return access(dir.file(name).c_str(), F_OK) == 0; }
};

// A picture as 16-bit red, green and blue values, row by row.
struct picture {
    int rows = 0, cols = 0;
    std::vector<Magick::PixelPacket> px;
    explicit picture(const std::string& file)
    {
        Magick::Image img(file);
        rows = (int)img.rows();
        cols = (int)img.columns();
        const Magick::PixelPacket* p = img.getConstPixels(0, 0, cols, rows);
        px.assign(p, p + (size_t)rows * cols);
    }
    const Magick::PixelPacket& at(int r, int c) const { return px[(size_t)r * cols + c]; }
    bool black(int r, int c) const { return at(r, c).red == 0 && at(r, c).green == 0 && at(r, c).blue == 0; }
};

psoparticle particle(int slice, int index, double x, double y, double vx = 1, double vy = 0)
{
    psoparticle p;
    p.slice = slice;
    p.index = index;
    p.x = x;
    p.y = y;
    p.vx = vx;
    p.vy = vy;
    return p;
}

// A tracker in a fresh directory, configured with two slice pairs of n particles
// and the given window; records are added through the writing calls.
class HandTracker : public ::testing::Test {
protected:
    tempdir dir;
    psotracker tracker;
    int n = 20;

    void open(box window, int particles = 20)
    {
        n = particles;
        stdout_capture quiet;
        tracker.init(dir.path(), 0);
        tracker.seedclock = clock11;
        std::vector<psotrack_slice> s = {{0, 5, -1, -1, 4, -1, -1, 9, 1}, {1, 6, -1, -1, 4, -1, -1, 9, 2}};
        tracker.set_runconfig(s, n, window);
    }
    void state(int iteration, psoparticle p)
    {
        stdout_capture quiet;
        tracker.save_pso_particles(iteration, &p);
    }
    void score(int slice, int x, int y, double s)
    {
        transformation t = at(x, y, s);
        stdout_capture quiet;
        tracker.savemutualinformation(t, slice);
    }
    std::string run(const std::function<void()>& f)
    {
        stdout_capture cap;
        f();
        return cap.text();
    }
};

}  // namespace

TEST(TrackerColours, EnoughDistinctColoursThatAreNotGrey)
{
    psotracker t;
    std::vector<Magick::ColorRGB> six;
    EXPECT_EQ("colors\n(0 0 1)\n(0 1 0)\n(0 1 1)\n(1 0 0)\n(1 0 1)\n(1 1 0)\ngenerated 6 colors\n",
              captured_stdout([&] { t.generatecolors(six, 3); }));
    const int want[6][3] = {{0, 0, 65535}, {0, 65535, 0}, {0, 65535, 65535},
                            {65535, 0, 0}, {65535, 0, 65535}, {65535, 65535, 0}};
    ASSERT_EQ(6u, six.size());
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(want[k][0], six[k].redQuantum()) << k;
        EXPECT_EQ(want[k][1], six[k].greenQuantum()) << k;
        EXPECT_EQ(want[k][2], six[k].blueQuantum()) << k;
        EXPECT_EQ(0, six[k].alphaQuantum());  // opaque
    }
    // The cube's side grows until it holds n colours besides its greys: 2 -> 6,
    // 3 -> 24, 4 -> 60.
    for (auto [asked, made] : std::vector<std::pair<int, size_t>>{{1, 6}, {6, 6}, {7, 24}, {24, 24}, {25, 60}}) {
        std::vector<Magick::ColorRGB> c = {Magick::ColorRGB(0.5, 0.5, 0.5)};
        std::string out = captured_stdout([&] { t.generatecolors(c, asked); });
        ASSERT_EQ(made + 1, c.size()) << asked;
        EXPECT_NE(std::string::npos, out.find("generated " + std::to_string(made + 1) + " colors\n"));
        std::set<std::tuple<int, int, int>> seen;
        for (size_t k = 1; k < c.size(); k++) {
            EXPECT_FALSE(c[k].redQuantum() == c[k].greenQuantum() && c[k].greenQuantum() == c[k].blueQuantum());
            seen.insert({c[k].redQuantum(), c[k].greenQuantum(), c[k].blueQuantum()});
        }
        EXPECT_EQ(made, seen.size()) << asked;
    }
}

TEST(TrackerStatistics, MeanAndSampleVariance)
{
    psotracker t;
    struct row {
        std::vector<double> v;
        double mean, var;
    } rows[] = {{{}, 0, 0}, {{2}, 2, 0}, {{1, 3}, 2, 2}, {{1, 2, 3, 6}, 3, 14.0 / 3}};
    for (row& r : rows) {
        double mean = -1, var = -1;
        t.avgstd(r.v, mean, var);
        EXPECT_DOUBLE_EQ(r.mean, mean) << r.v.size();
        EXPECT_DOUBLE_EQ(r.var, var) << r.v.size();
    }
}

TEST_F(HandTracker, ParticleFilterKeepsSlowParticlesInsideTheWindow)
{
    open(box{-10, 0, 10, 40});
    state(3, particle(0, 0, 0, 20, 1, 1));       // speed 2: kept
    state(3, particle(0, 1, -9, 1, 2, 0));       // on the inner border, speed 4: kept
    state(3, particle(0, 2, -9.5, 20, 0, 0));    // under lx + 1
    state(3, particle(0, 3, 5, 39.5, 0, 0));     // above hy - 1
    state(3, particle(1, 0, 9, 39, 0, 3));       // on the inner border, speed 9
    state(3, particle(1, 1, 1, 5, 40, 0));       // speed 1600: never kept
    state(4, particle(0, 0, 2, 2, 0, 0));

    std::list<psotracker::particle_state_value> out;
    EXPECT_EQ("", run([&] { tracker.filterparticles(3, 5, out); }));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(0.0, out.front().x);
    EXPECT_EQ(2.0, out.front().speed);
    EXPECT_EQ(-9.0, out.back().x);

    // With limit < 0 every speed below 1000 counts, and those faster than the
    // average (5 here) go, also those that were in the list before.
    out.clear();
    out.push_back({0, 0, 0, 0, 7});
    out.push_back({0, 0, 0, 0, 1});
    EXPECT_EQ("average speed: 5\nfiltered to: 3\n", run([&] { tracker.filterparticles(3, -1, out); }));
    std::vector<double> speeds;
    for (auto& v : out) speeds.push_back(v.speed);
    EXPECT_EQ((std::vector<double>{1, 2, 4}), speeds);

    // An iteration without records averages 0 / 0 and removes nothing.
    EXPECT_EQ("average speed: -nan\nfiltered to: 3\n", run([&] { tracker.filterparticles(9, -1, out); }));
    EXPECT_EQ(3u, out.size());
}

TEST_F(HandTracker, OutlierFilterNeedsCompanyWithinTheRadius)
{
    psotracker& t = tracker;
    using v = psotracker::particle_state_value;
    // A cell of three keeps all three. Alone in its cell, (12, 8) has one occupied
    // cell within two cells and goes; each of (50, 50), (52, 50) and (51, 52) has
    // two and stays; the pair at (80, 80) and (82, 82) goes.
    std::list<v> list = {{10, 10, 0, 0, 0},  {10.2, 9.8, 0, 0, 0}, {9.6, 10.4, 0, 0, 0},
                         {12, 8, 0, 0, 0},   {50, 50, 0, 0, 0},    {52.4, 50, 0, 0, 0},
                         {51, 52, 0, 0, 0},  {80, 80, 0, 0, 0},    {81.5, 81.5, 0, 0, 0}};
    EXPECT_EQ("deleting: 3\nfiltered list to: 6\n", run([&] { t.filteroutliers(2, list); }));
    std::vector<std::pair<double, double>> kept;
    for (auto& p : list) kept.push_back({p.x, p.y});
    EXPECT_EQ((std::vector<std::pair<double, double>>{
                  {10, 10}, {10.2, 9.8}, {9.6, 10.4}, {50, 50}, {52.4, 50}, {51, 52}}),
              kept);
}

// The fit starts from k-means with centres drawn at random: a fixed clock makes it
// repeat exactly.
TEST_F(HandTracker, ClusteringRepeatsWithAFixedClock)
{
    using v = psotracker::particle_state_value;
    const double centres[3][2] = {{-5, 10}, {4, 30}, {6, 12}};
    std::list<v> list;
    for (int g = 0; g < 3; g++)
        for (int k = 0; k < 12; k++)
            list.push_back({centres[g][0] + 0.3 * (k % 4) - 0.45, centres[g][1] + 0.4 * (k / 4) - 0.4, 0, 0, 1});
    tracker.seedclock = clock11;
    std::vector<gaussianmodel*> models, again;
    std::string first = run([&] { tracker.clusterparticles(list, models); });
    std::string second = run([&] { tracker.clusterparticles(list, again); });
    EXPECT_EQ(0u, first.find("located 3\n"));
    EXPECT_NE(std::string::npos, first.find("pi: "));
    EXPECT_EQ(first, second);
    ASSERT_EQ(3u, models.size());
    ASSERT_EQ(3u, again.size());
    matrix m1, m2;
    for (int k = 0; k < 3; k++) {
        models[k]->getmean(m1);
        again[k]->getmean(m2);
        EXPECT_EQ(m1.get(0, 0), m2.get(0, 0));
        EXPECT_EQ(m1.get(1, 0), m2.get(1, 0));
    }
    for (gaussianmodel* g : models) delete g;
    for (gaussianmodel* g : again) delete g;

    // Fewer points than models: no fit, no models.
    std::list<v> two = {{0, 0, 0, 0, 0}, {1, 1, 0, 0, 0}};
    std::vector<gaussianmodel*> none;
    run([&] { tracker.clusterparticles(two, none); });
    EXPECT_TRUE(none.empty());
}

TEST(TrackerClusters, ClosestGaussianIsTheDensestFirstOfEquals)
{
    std::vector<gaussianmodel*> models;
    const double means[3][2] = {{0, 0}, {10, 0}, {0, 10}};
    for (auto& m : means) {
        gaussianmodel* g = new gaussianmodel;
        g->init(2);
        matrix mean, cov;
        mean.init(m, 2);
        cov.initidentity(1.0, 2);
        g->setmean(mean);
        g->setvariance(cov);
        models.push_back(g);
    }
    psotracker t;
    EXPECT_EQ(0, t.closestgaussian(1, 1, models));
    EXPECT_EQ(1, t.closestgaussian(9, -2, models));
    EXPECT_EQ(2, t.closestgaussian(-1, 9, models));
    EXPECT_EQ(1, t.closestgaussian(5.5, 0.5, models));  // nearer the second by a little
    EXPECT_EQ(0, t.closestgaussian(5, 5, models));      // as near the first two: the first
    EXPECT_EQ(0, t.closestgaussian(100, 90, models));   // all at the density floor
    std::vector<gaussianmodel*> none;
    EXPECT_EQ(-1, t.closestgaussian(0, 0, none));
    for (gaussianmodel* g : models) delete g;
}

TEST_F(HandTracker, PointsPictureColoursEachGroupByItsCluster)
{
    open(box{-20, 10, 20, 500});
    const double centres[3][2] = {{-10, 100}, {0, 300}, {12, 420}};
    for (int g = 0; g < 3; g++)
        for (int k = 0; k < 9; k++)
            state(7, particle(g % 2, (g == 2 ? 9 : 0) + k, centres[g][0] + k % 3, centres[g][1] + k / 3));
    workdir wd;
    std::string out = run([&] { EXPECT_EQ(0, tracker.printpoints(7)); });
    EXPECT_NE(std::string::npos, out.find("average speed: 1\nfiltered to: 27\ndeleting: 0\nfiltered list to: 27\n")) << out;
    EXPECT_NE(std::string::npos, out.find("cluster sizes\n"));
    EXPECT_EQ(std::string::npos, out.find("ERROR"));
    std::multiset<int> sizes;
    for (size_t at = out.find("size: "); at != std::string::npos; at = out.find("size: ", at + 1))
        sizes.insert(std::stoi(out.substr(at + 6)));
    EXPECT_EQ((std::multiset<int>{9, 9, 9}), sizes);

    picture p("points.png");
    EXPECT_EQ(41, p.rows);   // trunc(hx - lx + 1)
    EXPECT_EQ(491, p.cols);  // trunc(hy - ly + 1)
    // Every group in one colour of its own, different from the others'.
    std::set<std::tuple<int, int, int>> colours;
    for (int g = 0; g < 3; g++) {
        const Magick::PixelPacket& c = p.at((int)centres[g][0] + 1 + 20, (int)centres[g][1] + 1 - 10);
        colours.insert({c.red, c.green, c.blue});
        EXPECT_FALSE(c.red == 0 && c.green == 0 && c.blue == 0);
    }
    EXPECT_EQ(3u, colours.size());
    EXPECT_TRUE(p.black(35, 30));
}

// Fewer than three particles cannot be clustered: one line, no fit, and the
// picture of the window's size stays black.
TEST_F(HandTracker, PointsPictureWithTooFewParticlesStaysBlack)
{
    open(box{-20, 10, 20, 60});
    state(2, particle(0, 0, 0, 30));
    state(2, particle(0, 1, 1, 30));
    workdir wd;
    std::string out = run([&] { EXPECT_EQ(0, tracker.printpoints(2)); });
    EXPECT_EQ("average speed: 1\nfiltered to: 2\ndeleting: 2\nfiltered list to: 0\n"
              "too few particles left in iteration 2 to cluster: 0\n",
              out);
    picture p("points.png");
    EXPECT_EQ(41, p.rows);
    EXPECT_EQ(51, p.cols);
    for (const auto& px : p.px) EXPECT_TRUE(px.red == 0 && px.green == 0 && px.blue == 0);
}

// Each cell of the score pictures holds the mean and variance of the scores of its
// key (trunc(i + lx), trunc(j + ly)); with fractional bounds, cells on both sides
// of 0 share a key.
TEST_F(HandTracker, ScoreGridMapsCellsToTruncatedKeys)
{
    open(box{-1.5, 2, 2.5, 5});
    score(0, 0, 2, 0.5);
    score(1, 0, 2, 0.75);
    score(0, 1, 4, 0.25);
    score(1, -1, 3, 0.8);
    score(0, 9, 9, 0.9);  // outside the window
    image2d avg, var;
    double lowest;
    run([&] { tracker.scoregrid(4, 3, -1.5, 2, avg, var, lowest); });
    // Rows: i = 0 -> key -1, 1 -> 0 (trunc(-0.5)), 2 -> 0, 3 -> 1.
    const double wantavg[4][3] = {{0, 0.8, 0}, {0.625, 0, 0}, {0.625, 0, 0}, {0, 0, 0.25}};
    const double wantvar[4][3] = {{0, 0, 0}, {0.03125, 0, 0}, {0.03125, 0, 0}, {0, 0, 0}};
    ASSERT_EQ(4, avg.height);
    ASSERT_EQ(3, avg.width);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 3; j++) {
            EXPECT_DOUBLE_EQ(wantavg[i][j], avg.getpixel(i, j)) << i << " " << j;
            EXPECT_DOUBLE_EQ(wantvar[i][j], var.getpixel(i, j)) << i << " " << j;
        }
    EXPECT_EQ(0.25, lowest);
    image2d avg2, var2;
    double lowest2;
    std::string dots = run([&] { tracker.scoregrid_lookup(4, 3, -1.5, 2, avg2, var2, lowest2); });
    EXPECT_EQ("....", dots);
    for (int k = 0; k < 12; k++) {
        EXPECT_EQ(avg.data[k], avg2.data[k]);
        EXPECT_EQ(var.data[k], var2.data[k]);
    }
}

TEST_F(HandTracker, ScorePicturesHaveTheWindowsSizeAndRaiseEmptyCells)
{
    open(box{-20, 10, 20, 500});
    workdir wd;
    // No score at all: every cell is raised to 10000, a constant picture written
    // black.
    std::string out = run([&] { EXPECT_EQ(0, tracker.printavgmiscore()); });
    EXPECT_EQ(0u, out.find("generating avg and std images...\n" + std::string(40, '.') +
                           "\nmin score: 10000\n"))
        << out;
    picture avg("avg.png");
    EXPECT_EQ(40, avg.rows);
    EXPECT_EQ(490, avg.cols);
    EXPECT_TRUE(avg.black(36, 450));
    EXPECT_TRUE(avg.black(2, 290));
    picture sd("std.png");
    EXPECT_EQ(40, sd.rows);
    EXPECT_EQ(490, sd.cols);

    score(0, -18, 300, 1.25);
    score(1, -18, 300, 1.75);
    score(0, 16, 450, 1.0);
    out = run([&] { tracker.printavgmiscore(); });
    EXPECT_NE(std::string::npos, out.find("\nmin score: 1\n")) << out;
    picture avg2("avg.png"), sd2("std.png");
    // Stretched from the lowest mean (empty cells raised to it) to the highest.
    EXPECT_EQ(65535, avg2.at(2, 290).red);
    EXPECT_TRUE(avg2.black(36, 440));
    EXPECT_TRUE(avg2.black(36, 450));
    EXPECT_EQ(65535, sd2.at(2, 290).green);
    EXPECT_TRUE(sd2.black(36, 440));
}

TEST_F(HandTracker, SearchRegionCountsTheSlicePairsThatScoredEachShift)
{
    open(box{-20, 10, 20, 500});
    score(0, -18, 300, 1.25);
    score(1, -18, 300, 1.75);
    score(1, 16, 450, 1.0);
    workdir wd;
    std::string out = run([&] { EXPECT_EQ(0, tracker.printsearched()); });
    EXPECT_EQ(0u, out.find("getting overlapping search regions\nimage size: 41 491 min: 0 scale: 0.5\n")) << out;
    picture p("searchregion.png");
    EXPECT_EQ(41, p.rows);
    EXPECT_EQ(491, p.cols);
    EXPECT_EQ(65535, p.at(2, 290).red);
    EXPECT_NEAR(32768, p.at(36, 440).red, 200);
    EXPECT_TRUE(p.black(36, 450));
    // The grid: red lines at rows 10, 20 and 30, green ones at columns 122, 245, 368.
    for (int row : {10, 20, 30}) {
        EXPECT_EQ(65535, p.at(row, 470).red) << row;
        EXPECT_EQ(0, p.at(row, 470).green) << row;
    }
    for (int col : {122, 245, 368}) {
        EXPECT_EQ(0, p.at(38, col).red) << col;
        EXPECT_GT(p.at(38, col).green, 30000) << col;
    }
    // Labels: "0.0" written above the middle red line, from column 0 (the image
    // library's default font; the suite's dependencies install fonts).
    int marked = 0;
    for (int r = 6; r < 16; r++)
        for (int c = 0; c < 30; c++) marked += !p.black(r, c);
    EXPECT_GT(marked, 5);
}

// A tracker that was never configured has no window: each parameter read prints
// its error line and reads 0. The score pictures would have no cell and are not
// written; the others have one.
TEST_F(HandTracker, TrackerWithoutAWindowWritesNoEmptyPicture)
{
    {
        stdout_capture quiet;
        tracker.init(dir.path(), 0);
    }
    workdir wd;
    const std::string noparams =
        "ERROR can not find param\"searchlx\"\nERROR can not find param\"searchhx\"\n"
        "ERROR can not find param\"searchly\"\nERROR can not find param\"searchhy\"\n";
    EXPECT_EQ(noparams + "ERROR search window 0 0 : 0 0 has no cells to draw: avg.png and std.png not written\n",
              run([&] { EXPECT_EQ(-1, tracker.printavgmiscore()); }));
    EXPECT_FALSE(wd.has("avg.png"));
    EXPECT_FALSE(wd.has("std.png"));
    run([&] { EXPECT_EQ(0, tracker.printsearched()); });
    EXPECT_EQ(1, picture("searchregion.png").rows);
    run([&] { EXPECT_EQ(0, tracker.printpoints(400)); });
    EXPECT_EQ(1, picture("points.png").cols);
}

TEST_F(HandTracker, SlicePicturesMarkEveryParticleOfTheIteration)
{
    open(box{-10, 0, 10, 30}, 3);
    state(1, particle(0, 0, -10, 0));
    state(1, particle(0, 2, 2.4, 7.6));
    state(1, particle(1, 1, 10, 30));
    state(1, particle(1, 2, 5, 5));
    state(2, particle(1, 2, 0, 0));
    // Particle 4 (slice pair 1, index 1) loses its set-up record: it is skipped.
    {
        int id = 4;
        Dbt k(&id, 4);
        tracker.particle_setup->del(nullptr, &k, 0);
    }
    workdir wd;
    std::string out = run([&] { EXPECT_EQ(0, tracker.printsliceparticles(1)); });
    EXPECT_EQ("found pso slice: 0\nfound pso slice: 1\n"
              "ERROR skipped 1 particles whose state or set-up record cannot be read\n"
              "0 : 5 4 9 1\n1 : 6 4 9 2\n",
              out);
    picture a("5-4-9-1.png"), b("6-4-9-2.png");
    EXPECT_EQ(21, a.rows);
    EXPECT_EQ(31, a.cols);
    std::set<std::pair<int, int>> marked;
    for (int r = 0; r < a.rows; r++)
        for (int c = 0; c < a.cols; c++)
            if (!a.black(r, c)) marked.insert({r, c});
    EXPECT_EQ((std::set<std::pair<int, int>>{{0, 0}, {12, 8}}), marked);
    EXPECT_FALSE(b.black(15, 5));
    EXPECT_TRUE(b.black(20, 30));  // particle 4 was not drawn
}

// Coverage counts the cells reached by iteration i, a cell once, at the first
// iteration that reached it; positions outside the window count on its border, and
// iterations outside 0 .. iterations - 1 not at all.
TEST_F(HandTracker, CoverageCountsCellsByTheFirstIterationThatReachedThem)
{
    open(box{-10, 0.5, 10, 30}, 5);
    state(0, particle(0, 0, 0.7, 10.9));  // cell (10, trunc(10 - 0.5) = 9)
    state(0, particle(0, 1, 0.2, 10));    // the same cell
    state(1, particle(0, 0, 0.7, 10.9));  // already counted
    state(1, particle(1, 0, -40, 12));    // row 0
    state(3, particle(1, 1, 10.3, 99));   // cell (20, 30): the corner
    state(3, particle(1, 2, 50, 1000));   // also the corner
    state(4, particle(0, 2, 1, 1));       // beyond the iterations asked for
    state(-1, particle(0, 3, 2, 2));      // never read
    std::vector<long> walk, lookup;
    EXPECT_EQ(0, tracker.coverage(4, -10, 0.5, 21, 31, walk));
    EXPECT_EQ(0, tracker.coverage_lookup(4, -10, 0.5, 21, 31, lookup));
    EXPECT_EQ((std::vector<long>{1, 2, 2, 3}), walk);
    EXPECT_EQ(walk, lookup);
    EXPECT_EQ(-1, tracker.coverage(4, -10, 0.5, 0, 31, walk));
    EXPECT_TRUE(walk.empty());
}

// On a tracker filled by a short tracked run of the eight-thread swarm, the walks of
// the score and state tables give the same grid and coverage, value for value, as
// lookups through the indexes; and the pictures of the run are drawn.
TEST(TrackedRun, ScoreGridWalkMatchesTheIndexLookup)
{
    swarmstacks st;
    make_swarmstacks(st, 2, 200, 200, 6, -9);
    tempdir dir;
    psotracker tracker;
    pso swarm;
    swarm.seedclock = clock11;
    {
        stdout_capture quiet;
        tracker.init(dir.path(), 0);
        std::vector<psotrack_slice> s = {{0, 5, -1, -1, 1, -1, -1, 2, 1}, {1, 6, -1, -1, 1, -1, -1, 2, 1}};
        tracker.set_runconfig(s, 60, box{-20.5, -19.5, 20, 20});
        swarm.init(st.stack1, st.stack2, st.mask1, st.mask2);
        ASSERT_EQ(0, swarm.mpoptimize(60, -20.5, -19.5, 20, 20, "run", &tracker));
    }
    image2d a1, v1, a2, v2;
    double l1, l2;
    {
        stdout_capture quiet;
        tracker.scoregrid(40, 39, -20.5, -19.5, a1, v1, l1);
        tracker.scoregrid_lookup(40, 39, -20.5, -19.5, a2, v2, l2);
    }
    EXPECT_EQ(l1, l2);
    int scored = 0;
    for (size_t k = 0; k < a1.npixels(); k++) {
        EXPECT_EQ(a1.data[k], a2.data[k]) << k;
        EXPECT_EQ(v1.data[k], v2.data[k]) << k;
        scored += a1.data[k] > 0;
    }
    EXPECT_GT(scored, 40);
    EXPECT_LT(l1, 10000);

    std::vector<long> walk, lookup;
    tracker.coverage(400, -20.5, -19.5, 41, 40, walk);
    tracker.coverage_lookup(400, -20.5, -19.5, 41, 40, lookup);
    EXPECT_EQ(walk, lookup);
    EXPECT_GT(walk.back(), 100);

    workdir wd;
    stdout_capture quiet;
    EXPECT_EQ(0, tracker.printavgmiscore());
    EXPECT_EQ(0, tracker.printsearched());
    EXPECT_EQ(0, tracker.printpoints(0));
    EXPECT_EQ(0, tracker.printsliceparticles(0));
    std::string out = quiet.text();
    EXPECT_NE(std::string::npos, out.find("found pso slice: 1\n"));
    for (const char* f : {"avg.png", "std.png", "searchregion.png", "points.png", "5-1-2-1.png", "6-1-2-1.png"})
        EXPECT_TRUE(wd.has(f)) << f;
}
