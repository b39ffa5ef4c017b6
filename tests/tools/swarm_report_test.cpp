// End-to-end runs of swarm-run-report on trackers written by hand through the
// tracker's writing calls, and on one filled by a short tracked swarm run.
#include <Magick++.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pso.h"
#include "psotracker.h"
#include "full_disk.h"
#include "programrun.h"
#include "tempdir.h"
#include "tests/align/swarm_fixture.h"

namespace {

// The window of the hand-made runs: 41 x 493 coverage cells (area 20213), score
// pictures of 40 x 492 cells and a search space of 40 x 492.5.
const box kWindow = {-20, 7.5, 20, 500};
const int kArea = 41 * 493;

struct picturesize {
    int rows = -1, cols = -1;
};

picturesize sizeof_picture(const std::string& file)
{
    picturesize s;
    if (!std::filesystem::exists(file))
        return s;
    Magick::Image img(file);
    s.rows = (int)img.rows();
    s.cols = (int)img.columns();
    return s;
}

// Every pixel of a picture is black.
bool allblack(const std::string& file)
{
    Magick::Image img(file);
    const Magick::PixelPacket* p = img.getConstPixels(0, 0, img.columns(), img.rows());
    for (size_t k = 0; k < img.columns() * img.rows(); k++)
        if (p[k].red || p[k].green || p[k].blue) return false;
    return true;
}

psoparticle particle(int slice, int index, double x, double y)
{
    psoparticle p;
    p.slice = slice;
    p.index = index;
    p.x = x;
    p.y = y;
    p.vx = 1;
    p.vy = 0;
    return p;
}

// A run of two slice pairs of three particles, recorded by hand: iterations 0, 1
// and 2 and, when extra is given, what it adds.
//   iteration 0: six particles on four coverage cells;
//   iteration 1: two new cells;
//   iteration 2: nothing new;
//   scores: shift (0, 10) by both slice pairs (1.25, 1.75), (5, 20) by slice pair 0 (1).
void handrun(const std::string& dir, const std::function<void(psotracker&)>& extra = nullptr)
{
    stdout_capture quiet;
    psotracker t;
    t.init(dir, 0);
    std::vector<psotrack_slice> s = {{0, 5, -1, -1, 3, -1, -1, 4, 1}, {1, 6, -1, -1, 3, -1, -1, 4, 0}};
    t.set_runconfig(s, 3, kWindow);
    std::vector<psoparticle> ps = {particle(0, 0, 0.5, 10.2),  particle(0, 1, 0.9, 10.9), particle(0, 2, -3, 8),
                                   particle(1, 0, -3.5, 8.1),  particle(1, 1, 12, 400),   particle(1, 2, 12.7, 401.5)};
    std::vector<psotrack_cluster> clusters = {{0, 10}};
    std::vector<psotrack_cachestat> caches = {{0, 1, 0.5}, {1, 1, 0.5}};
    for (int it = 0; it < 3; it++) {
        if (it == 1) {
            ps[4].x = -19.5;  // cell (1, 0)
            ps[4].y = 7.5;
            ps[5].x = 19;     // cell (39, 491)
            ps[5].y = 499.9;
        }
        std::vector<psoparticle*> list;
        for (psoparticle& p : ps) list.push_back(&p);
        std::vector<transformation> scored[2];
        if (it == 0) {
            transformation a, b, c;
            a.x = 0, a.y = 10, a.score = 1.25;
            b.x = 0, b.y = 10, b.score = 1.75;
            c.x = 5, c.y = 20, c.score = 1;
            scored[0] = {a, c};
            scored[1] = {b};
        }
        t.save_iterationdata(it, list, clusters, caches, scored);
    }
    if (extra) extra(t);
    t.close();
}

// Three clouds of nine particles in iteration 400.
void particlecloud(psotracker& t)
{
    const double centres[3][2] = {{-10, 100}, {0, 300}, {12, 420}};
    for (int g = 0; g < 3; g++)
        for (int k = 0; k < 9; k++) {
            // Particle ids 0 .. 26: the report reads the states of an iteration,
            // whatever the run's set-up says.
            psoparticle p = particle(0, g * 9 + k, centres[g][0] + k % 3, centres[g][1] + k / 3);
            t.save_pso_particles(400, &p);
        }
}

const std::string kTrackerOpen =
    "switching flags\nopening with flags\ndatabase opened\n"
    "associating secondary index trans_cache_itridx\n"
    "associating secondary index trans_cache_sliceidx\n"
    "associating secondary index trans_cache_sizeidx\n"
    "associating secondary index trans_cache_hitidx\n"
    "associating secondary index mi_score_sliceidx\n"
    "associating secondary index mi_score_xyidx\n"
    "associating secondary index mi_score_scoreidx\n"
    "associating secondary index particle_setup_psosliceidx\n"
    "associating secondary index particle_state_vxidx\n"
    "associating secondary index particle_state_vyidx\n"
    "associating secondary index particle_state_speedidx\n"
    "associating secondary index particle_state_itridx\n"
    "associating secondary index particle_state_pididx\n";

// What the report prints for the hand-made run, after opening the tracker, up to the
// coverage lines.
std::string handreport()
{
    const std::string grid = "-20 7.5 : 20 500\n";
    return "generating avg and std images...\n" + std::string(40, '.') +
           "\nmin score: 1\n"
           "image size: 40 492 min: 1 scale: 2\n" + grid +
           "image size: 40 492 min: 0 scale: 8\n" + grid +
           "getting overlapping search regions\n"
           "image size: 41 493 min: 0 scale: 0.5\n" + grid +
           "average speed: -nan\nfiltered to: 0\ndeleting: 0\nfiltered list to: 0\n"
           "too few particles left in iteration 400 to cluster: 0\n";
}

// The coverage lines: cells visited up to each iteration, given by iteration.
std::string coverage(const std::vector<int>& cells)
{
    std::ostringstream s;
    for (int i = 0; i < 400; i++)
        s << i << ": " << (double)cells[std::min<size_t>(i, cells.size() - 1)] / kArea << "\n";
    return s.str();
}

// The value printed for iteration i.
std::string share(const std::string& out, int i)
{
    const std::string head = "\n" + std::to_string(i) + ": ";
    const size_t at = out.find(head);
    if (at == std::string::npos) return "";
    const size_t from = at + head.size();
    return out.substr(from, out.find('\n', from) - from);
}

std::string searchedline(double share)
{
    std::ostringstream s;
    s << "SEARCHED REGION: " << share << "\n";
    return s.str();
}

class SwarmRunReport : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Magick::InitializeMagick(nullptr); }
    tempdir work;
    tempdir tracker;
    std::string out, err;
    int report(const std::string& args = "")
    {
        return run_in(work.path(), program("swarm-run-report") + " -t " + tracker.path() + args, &out, &err);
    }
};

}  // namespace

TEST_F(SwarmRunReport, ReportsAHandMadeRun)
{
    handrun(tracker.path());
    ASSERT_EQ(0, report()) << out << err;
    EXPECT_EQ(kTrackerOpen + handreport() + coverage({4, 6}) + searchedline(2 / (40 * 492.5)), out);
    EXPECT_EQ(40, sizeof_picture(work.file("avg.png")).rows);
    EXPECT_EQ(492, sizeof_picture(work.file("avg.png")).cols);
    EXPECT_EQ(492, sizeof_picture(work.file("std.png")).cols);
    EXPECT_EQ(41, sizeof_picture(work.file("searchregion.png")).rows);
    EXPECT_EQ(493, sizeof_picture(work.file("searchregion.png")).cols);
    EXPECT_EQ(493, sizeof_picture(work.file("points.png")).cols);
    EXPECT_TRUE(allblack(work.file("points.png")));
}

namespace {

// The report's edge cases, one row each: what the run prints around the report of
// the hand-made run (or instead of it), its status, and the pictures it leaves.
struct edgecase {
    const char* name;
    std::function<void(const std::string&)> make;  // fills the tracker directory
    std::string args;
    int status;
    std::function<void(const std::string& out)> check;
    bool pictures;  // the four pictures written (all or none)
};

std::string plainreport()
{
    return kTrackerOpen + handreport() + coverage({4, 6}) + searchedline(2 / (40 * 492.5));
}

const std::vector<edgecase>& edgecases()
{
    static const std::vector<edgecase> rows = {
        {"NoWindow",
         [](const std::string& d) {
             stdout_capture quiet;
             psotracker t;
             t.init(d, 0);
             t.close();
         },
         "", 1,
         [](const std::string& o) {
             // A tracker never written by a run: every parameter reads 0.
             EXPECT_EQ(0u, o.find(kTrackerOpen + "ERROR can not find param\"searchlx\"\n")) << o;
             EXPECT_NE(std::string::npos,
                       o.find("ERROR search window 0 0 : 0 0 has no cells to draw: avg.png and std.png not written\n"));
             EXPECT_NE(std::string::npos, o.find("\n0: 0\n"));
             EXPECT_NE(std::string::npos, o.find("\n399: 0\n"));
             EXPECT_NE(std::string::npos, o.find("ERROR can not find param\"searchspace\"\nSEARCHED REGION: "));
         },
         false},
        {"TooFewParticles",
         [](const std::string& d) {
             handrun(d, [](psotracker& t) {
                 psoparticle a = particle(0, 0, 1, 100), b = particle(1, 0, 1.2, 100.5), c = particle(0, 1, 15, 300);
                 t.save_pso_particles(400, &a);
                 t.save_pso_particles(400, &b);
                 t.save_pso_particles(400, &c);
             });
         },
         "", 0,
         [](const std::string& o) {
             EXPECT_NE(std::string::npos,
                       o.find("average speed: 1\nfiltered to: 3\ndeleting: 3\nfiltered list to: 0\n"
                              "too few particles left in iteration 400 to cluster: 0\n0: "))
                 << o;
         },
         true},
        {"UnrecordedIterationsRepeatTheLastShare", [](const std::string& d) { handrun(d); }, "", 0,
         [](const std::string& o) {
             EXPECT_NE(share(o, 1), share(o, 0));
             EXPECT_EQ(share(o, 1), share(o, 2));
             EXPECT_EQ(share(o, 2), share(o, 399));
         },
         true},
        {"UpgradeBeforeOpening", [](const std::string& d) { handrun(d); }, " -u 1", 0,
         [](const std::string& o) {
             EXPECT_EQ("upgrading database\nopening with flags\ndatabase opened\nupgrade done\n" + plainreport(), o);
         },
         true},
        {"RebuildMakesMissingIndexFilesAgain",
         [](const std::string& d) {
             handrun(d);
             std::filesystem::remove(d + "/particle_state_iteridx.db");
             std::filesystem::remove(d + "/mi_score_xyidx.db");
         },
         " -r 1", 0, [](const std::string& o) { EXPECT_EQ(plainreport(), o); }, true},
        {"OtherUpgradeAndRebuildValuesAreIgnored", [](const std::string& d) { handrun(d); }, " -u 2 -r 7", 0,
         [](const std::string& o) { EXPECT_EQ(plainreport(), o); }, true},
    };
    return rows;
}

class SwarmRunReportEdge : public ::testing::TestWithParam<size_t> {
protected:
    static void SetUpTestSuite() { Magick::InitializeMagick(nullptr); }
};

}  // namespace

TEST_P(SwarmRunReportEdge, Case)
{
    const edgecase& r = edgecases()[GetParam()];
    tempdir where, dir;
    r.make(dir.path());
    std::string out, err;
    EXPECT_EQ(r.status, run_in(where.path(), program("swarm-run-report") + " -t " + dir.path() + r.args, &out, &err))
        << out << err;
    r.check(out);
    for (const char* name : {"avg.png", "std.png", "searchregion.png", "points.png"})
        EXPECT_EQ(r.pictures, std::filesystem::exists(where.file(name))) << name;
    if (r.pictures) {
        EXPECT_TRUE(allblack(where.file("points.png")));
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("particle_state_iteridx.db")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("mi_score_xyidx.db")));
}

INSTANTIATE_TEST_SUITE_P(Table, SwarmRunReportEdge, ::testing::Range<size_t>(0, edgecases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(edgecases()[info.param].name); });

// Pictures that cannot be saved, on a full disk (a small tmpfs: the tracker's
// environment is made afresh on every open, so a file size limit would stop it first):
// each is reported with an ERROR line naming it, the report goes on and ends with
// status 1; the pictures of an earlier run stay byte for byte and no partial file is
// left.
TEST_F(SwarmRunReport, AFailedSaveKeepsTheEarlierPictures)
{
    small_disk disk(256 << 10);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    handrun(tracker.path());
    const std::vector<std::string> pictures = {"avg.png", "points.png", "searchregion.png", "std.png"};
    earlier_files earlier(disk.path(), pictures);
    disk.fill();
    EXPECT_EQ(1, run_in(disk.path(), program("swarm-run-report") + " -t " + tracker.path(), &out, &err)) << out;
    for (const std::string& name : pictures)
        EXPECT_NE(out.find("\nERROR writing " + name + ": "), std::string::npos) << name << "\n" << out;
    EXPECT_NE(out.find("\n399: "), std::string::npos) << out;
    EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
    EXPECT_EQ(partial_files(disk.path()), std::vector<std::string>{});
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(disk.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = pictures;
    want.push_back("filler");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
}

// The report of another run, on a disk with room for its first three pictures but not
// for points.png: it ends with status 1 and an ERROR line naming points.png, and
// replaces none of the earlier report's four pictures, not even those it wrote whole;
// no partial file is left.
TEST_F(SwarmRunReport, AFailedSaveReplacesNoPictureOfTheEarlierReport)
{
    small_disk disk(1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::vector<std::string> pictures = {"avg.png", "std.png", "searchregion.png", "points.png"};
    handrun(tracker.path());
    ASSERT_EQ(0, run_in(disk.path(), program("swarm-run-report") + " -t " + tracker.path(), &out, &err)) << out;
    const earlier_files earlier = earlier_files::taken(disk.path(), pictures);

    // Another run: more scores, and particles in iteration 400. The new shift is
    // scored by both slice pairs, differently, so that every one of the four pictures
    // differs in its pixels, not only in the time written into it.
    tempdir other;
    handrun(other.path(), [](psotracker& t) {
        transformation a, b;
        a.x = -12, a.y = 300, a.score = 4;
        b.x = -12, b.y = 300, b.score = 2;
        t.savemutualinformation(a, 1);
        t.savemutualinformation(b, 0);
        particlecloud(t);
    });
    const std::string second = program("swarm-run-report") + " -t " + other.path();
    size_t room = 0;
    {
        // Where there is room, that report writes pictures of its own.
        tempdir elsewhere;
        ASSERT_EQ(0, run_in(elsewhere.path(), second, &out, &err)) << out;
        ASSERT_EQ(earlier.differing_in(elsewhere.path()), pictures);
        room = small_disk::room_for(elsewhere.path(), {"avg.png", "std.png", "searchregion.png"});
    }
    disk.fill(room);
    EXPECT_EQ(1, run_in(disk.path(), second, &out, &err)) << out;
    EXPECT_NE(out.find("\nERROR writing points.png: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n399: "), std::string::npos) << out;
    EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
    EXPECT_EQ(partial_files(disk.path()), std::vector<std::string>{});
}

TEST_F(SwarmRunReport, MissingTrackerDirectoryFails)
{
    ASSERT_EQ(1, run_in(work.path(), program("swarm-run-report") + " -t " + work.file("none"), &out, &err));
    EXPECT_EQ("ERROR no tracker in " + work.file("none") + "\n", out);
    EXPECT_FALSE(std::filesystem::exists(work.file("avg.png")));
    EXPECT_EQ(1, run_in(work.path(), program("swarm-run-report"), &out, &err));  // -t is required
    EXPECT_NE(std::string::npos, err.find("-t"));
}

// A cloud of particles in iteration 400 is clustered and drawn.
TEST_F(SwarmRunReport, DrawsTheParticlesOfIteration400)
{
    handrun(tracker.path(), particlecloud);
    ASSERT_EQ(0, report()) << out << err;
    EXPECT_NE(std::string::npos, out.find("average speed: 1\nfiltered to: 27\ndeleting: 0\nfiltered list to: 27\nlocated 3\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("cluster sizes\n"));
    EXPECT_FALSE(allblack(work.file("points.png")));
}

// A tracker filled by a short tracked run of the eight-thread swarm.
TEST_F(SwarmRunReport, ReportsATrackedSwarmRun)
{
    double searched = 0;
    {
        swarmstacks st;
        make_swarmstacks(st, 2, 200, 200, 6, -9);
        stdout_capture quiet;
        psotracker t;
        t.init(tracker.path(), 0);
        std::vector<psotrack_slice> s = {{0, 5, -1, -1, 1, -1, -1, 2, 1}, {1, 6, -1, -1, 1, -1, -1, 2, 1}};
        t.set_runconfig(s, 60, box{-20, -20, 20, 20});
        pso swarm;
        swarm.init(st.stack1, st.stack2, st.mask1, st.mask2);
        ASSERT_EQ(0, swarm.mpoptimize(60, -20, -20, 20, 20, "run", &t));
        searched = t.searched();
        t.close();
    }
    ASSERT_EQ(0, report()) << out << err;
    EXPECT_EQ(0u, out.find(kTrackerOpen + "generating avg and std images...\n" + std::string(40, '.') + "\nmin score: "));
    EXPECT_EQ(out.size() - searchedline(searched).size(), out.rfind(searchedline(searched)));
    // 400 coverage lines whose shares never fall.
    std::istringstream lines(out.substr(out.find("\n0: ") + 1));
    std::string line;
    double last = 0;
    for (int i = 0; i < 400; i++) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::string head = std::to_string(i) + ": ";
        ASSERT_EQ(0u, line.find(head)) << line;
        const double share = std::stod(line.substr(head.size()));
        EXPECT_GE(share, last);
        last = share;
    }
    EXPECT_GT(last, 0);
    EXPECT_EQ(41, sizeof_picture(work.file("searchregion.png")).rows);
    EXPECT_EQ(40, sizeof_picture(work.file("avg.png")).cols);
    EXPECT_EQ(41, sizeof_picture(work.file("points.png")).cols);
}
