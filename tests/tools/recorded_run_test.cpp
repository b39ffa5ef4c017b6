// A recorded swarm run survives the programs that read it: a report killed while it
// reads, a damaged page, and a recording that did not finish cost nothing of what
// the tracker directory holds. Only the recording program starts a tracker afresh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "aligned_sets.h"
#include "damaged_file.h"
#include "killed_runs.h"
#include "programrun.h"
#include "psotracker.h"
#include "record_digest.h"
#include "tempdir.h"

namespace {

const box kWindow = {-20, 10, 20, 200};

// Records a run of two slice pairs of 100 particles over `iterations` iterations,
// every particle on a cell of its own, with a score for each particle's position in
// the first iteration. The particle_state file comes out at a few hundred KB.
void record(psotracker& t, const std::string& dir, int iterations)
{
    t.recorder = true;
    ASSERT_EQ(0, t.init(dir, 0));
    std::vector<psotrack_slice> s = {{0, 5, -1, -1, 3, -1, -1, 4, 1}, {1, 6, -1, -1, 3, -1, -1, 4, 0}};
    t.set_runconfig(s, 100, kWindow);
    std::vector<psoparticle> ps(200);
    for (int it = 0; it < iterations; it++) {
        std::vector<psoparticle*> list;
        std::vector<transformation> scored[2];
        for (int k = 0; k < 200; k++) {
            psoparticle& p = ps[k];
            p.slice = k / 100;
            p.index = k % 100;
            p.x = -19 + (k + it) % 38;
            p.y = 11 + (3 * k + 7 * it) % 180;
            p.vx = 0.5;
            p.vy = -0.25;
            list.push_back(&p);
            if (it == 0) {
                transformation tr;
                tr.x = p.x;
                tr.y = p.y;
                tr.score = 0.5 + k / 400.0;
                scored[p.slice].push_back(tr);
            }
        }
        std::vector<psotrack_cluster> clusters = {{0, 100}};
        std::vector<psotrack_cachestat> caches = {{0, 100, 0.5}, {1, 100, 0.5}};
        t.save_iterationdata(it, list, clusters, caches, scored);
    }
}

void recorded(const std::string& dir, int iterations = 30)
{
    stdout_capture quiet;
    psotracker t;
    record(t, dir, iterations);
    t.close();
}

// A digest of the bytes of every file in dir but the lock file, by name: what a
// program leaves in the tracker directory.
std::map<std::string, uint64_t> contents(const std::string& dir)
{
    std::map<std::string, uint64_t> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == "tracker.lock")
            continue;
        std::ifstream f(e.path(), std::ios::binary);
        fnv1a h;
        h.add(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
        files[name] = h.value();
    }
    return files;
}

bool hasregions(const std::string& dir)
{
    return bdbenv::hasregions(dir);
}

const char* const kPictures[] = {"avg.png", "std.png", "searchregion.png", "points.png"};

struct reportrun {
    int status;
    std::string out;
    std::map<std::string, uint64_t> pictures;
};

reportrun report(const std::string& work, const std::string& tracker, const std::string& args = "")
{
    reportrun r;
    std::string err;
    for (const char* p : kPictures)
        std::filesystem::remove(work + "/" + p);
    r.status = run_in(work, "timeout 120 " + program("swarm-run-report") + " -t " + tracker + args, &r.out, &err);
    for (const char* p : kPictures)
        if (std::filesystem::exists(work + "/" + p))
            r.pictures[p] = picture_digest(work + "/" + p);
    return r;
}

std::string unfinished(const std::string& dir)
{
    return "ERROR tracker " + dir + " holds a recording that did not finish: pair-register-tracked -t " + dir +
           " records it again\n";
}

// A recording program killed in the middle of its recording: the run configured and
// some iterations stored, never closed.
void killedrecording(const std::string& dir)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!freopen("/dev/null", "w", stdout))
            _exit(3);
        psotracker t;
        record(t, dir, 5);
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st));
}

}  // namespace

// A report killed while it reads leaves its regions behind. The next report clears
// them and reads the recording as it was: the same report, and not a byte of the
// recording changed.
TEST(RecordedRun, AReportKilledWhileReadingCostsNothing)
{
    tempdir tracker, work;
    recorded(tracker.path());
    const reportrun before = report(work.path(), tracker.path());
    ASSERT_EQ(0, before.status) << before.out;
    ASSERT_EQ(4u, before.pictures.size());
    const auto files = contents(tracker.path());

    for (const char* file : {"particle_state.db", "mi_score_xyidx.db"}) {
        SCOPED_TRACE(file);
        std::string out;
        EXPECT_EQ(137, run_killed(work.path(), "read", file, 2,
                                  program("swarm-run-report") + " -t " + tracker.path(), &out));
        ASSERT_TRUE(hasregions(tracker.path()));
        const reportrun after = report(work.path(), tracker.path());
        EXPECT_EQ(0, after.status) << after.out;
        EXPECT_EQ(before.out, after.out);
        EXPECT_EQ(before.pictures, after.pictures);
        EXPECT_EQ(files, contents(tracker.path()));
    }
}

// A rebuild of the index files killed half way is taken up again by the next
// report, which rebuilds them whole.
TEST(RecordedRun, ARebuildKilledHalfWayIsDoneAgainByTheNextReport)
{
    tempdir tracker, work;
    recorded(tracker.path());
    const reportrun before = report(work.path(), tracker.path());
    ASSERT_EQ(0, before.status) << before.out;
    std::string out;
    EXPECT_EQ(137, run_killed(work.path(), "sync", "particle_state_vyidx.db", 1,
                              program("swarm-run-report") + " -t " + tracker.path() + " -r 1", &out));
    const reportrun after = report(work.path(), tracker.path());
    EXPECT_EQ(0, after.status) << after.out;
    const std::string said = "index files of tracker " + tracker.path() + " were left half built: rebuilding them\n";
    // The report once the tracker's environment is open, then as before.
    const std::string opened = "database opened\n";
    ASSERT_EQ(after.out.find(opened) + opened.size(), after.out.find(said)) << after.out;
    EXPECT_EQ(before.out, after.out.substr(0, after.out.find(said)) + after.out.substr(after.out.find(said) + said.size()));
    EXPECT_EQ(before.pictures, after.pictures);
    // Done once: the next report says nothing of it.
    EXPECT_EQ(before.out, report(work.path(), tracker.path()).out);
}

// A damaged page fails every report the same way, and no report touches a file of
// the recording: the damaged one stays for the user to look at, the others whole.
TEST(RecordedRun, ADamagedPageFailsEveryReportAndChangesNoFile)
{
    tempdir tracker, work;
    recorded(tracker.path());
    const std::string file = tracker.file("particle_state.db");
    ASSERT_GT(std::filesystem::file_size(file), 64u << 10);
    scramble(file, 32768, 4096, 11);
    const auto files = contents(tracker.path());

    const reportrun first = report(work.path(), tracker.path());
    EXPECT_EQ(1, first.status) << first.out;
    EXPECT_NE(std::string::npos, first.out.find("\nERROR tracker database read particle_state: ")) << first.out;
    EXPECT_EQ(files, contents(tracker.path()));
    const reportrun second = report(work.path(), tracker.path());
    EXPECT_EQ(1, second.status);
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(files, contents(tracker.path()));
}

// A recording whose program was killed is not whole: every report refuses it, the
// upgrade and the rebuild included, and deletes nothing. The recording program
// starts it afresh.
TEST(RecordedRun, AnUnfinishedRecordingIsRefusedUntilItIsRecordedAgain)
{
    tempdir tracker, work;
    killedrecording(tracker.path());
    const auto files = contents(tracker.path());
    for (const char* args : {"", " -u 1", " -r 1", " -u 1 -r 1"}) {
        SCOPED_TRACE(args);
        const reportrun r = report(work.path(), tracker.path(), args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(unfinished(tracker.path()), r.out);
        EXPECT_TRUE(r.pictures.empty());
        EXPECT_EQ(files, contents(tracker.path()));
    }

    // A program that only reads is refused too, before it opens anything.
    {
        stdout_capture said;
        psotracker t;
        EXPECT_EQ(-1, t.init(tracker.path(), 0));
        EXPECT_EQ(unfinished(tracker.path()), said.text());
    }
    EXPECT_EQ(files, contents(tracker.path()));

    // The recording program starts afresh, and once its recording is whole the
    // reports read it.
    {
        stdout_capture said;
        psotracker t;
        record(t, tracker.path(), 3);
        t.close();
        EXPECT_EQ(0u, said.text().find("tracker " + tracker.path() +
                                         " holds a recording that did not finish: starting it afresh\n"));
    }
    const reportrun r = report(work.path(), tracker.path());
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("SEARCHED REGION: ")) << r.out;
}

// The real recording program killed while it records: the tracker it leaves is
// refused by the report, which deletes nothing.
TEST(RecordedRun, PairRegisterTrackedKilledWhileRecordingLeavesATrackerTheReportRefuses)
{
    tempdir dir, work;
    // Sets too small to score: the swarm runs long, recording every iteration.
    write_sets(dir.path(), {{0, 0, 64, 64}, {40, 0, 64, 64}}, {{0, 1, 6, -38, 58, 38}});
    std::filesystem::create_directory(dir.file("tracker"));
    const std::string log = dir.file("pair.log");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir.path().c_str()) != 0 || !freopen(log.c_str(), "w", stdout))
            _exit(3);
        execl(program("pair-register-tracked").c_str(), "pair-register-tracked", "-d", ".", "-a", "0", "-b", "1",
              "-n", "killed", "-t", "tracker", (char*)nullptr);
        _exit(4);
    }
    // Killed once it has stored its second iteration.
    bool recording = false;
    for (int wait = 0; wait < 1200 && !recording; wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream f(log);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t first = text.find("iteration data saved\n");
        recording = first != std::string::npos && text.find("iteration data saved\n", first + 1) != std::string::npos;
    }
    kill(child, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(recording);
    ASSERT_TRUE(WIFSIGNALED(st));

    const auto files = contents(dir.file("tracker"));
    const reportrun r = report(work.path(), dir.file("tracker"));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(unfinished(dir.file("tracker")), r.out);
    EXPECT_EQ(files, contents(dir.file("tracker")));
}

// A tracked run the swarm refuses to start (a link whose window has no width) has
// emptied the tracker's tables all the same: the recording is not whole, and the
// report says so.
TEST(RecordedRun, ATrackedRunThatNeverStartsLeavesARecordingTheReportRefuses)
{
    tempdir dir, work;
    write_sets(dir.path(), {{0, 0, 64, 64}, {40, 0, 64, 64}}, {{0, 1, 6, -38, 6, 38}});
    std::filesystem::create_directory(dir.file("tracker"));
    std::string out, err;
    EXPECT_EQ(1, run_in(dir.path(), program("pair-register-tracked") + " -d . -a 0 -b 1 -n flat -t tracker", &out, &err));
    const std::string said = "ERROR search window too small: 6 -28.5 6 38\n"
                             "ERROR the swarm run recorded in tracker did not finish\n";
    ASSERT_GE(out.size(), said.size());
    EXPECT_EQ(said, out.substr(out.size() - said.size())) << out;
    EXPECT_FALSE(hasregions(dir.file("tracker")));
    const reportrun r = report(work.path(), dir.file("tracker"));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(unfinished(dir.file("tracker")), r.out);
}
