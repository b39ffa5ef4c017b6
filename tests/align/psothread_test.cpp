#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pso.h"
#include "psothread.h"
#include "psotracker.h"
#include "swarm_fixture.h"
#include "tempdir.h"
#include "transcache.h"
#include "transformation.h"

namespace {

time_t clock7(time_t* t)
{
    if (t) *t = 7;
    return 7;
}

// Slice 2 is slice 1 moved by (6, -9).
class EightThreadSwarm : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        st = new swarmstacks();
        make_swarmstacks(*st, 3, 200, 200, 6, -9);
    }
    static void TearDownTestSuite()
    {
        delete st;
        st = nullptr;
    }
    void SetUp() override
    {
        swarm.seedclock = clock7;
        swarm.init(st->stack1, st->stack2, st->mask1, st->mask2);
    }
    // Runs and returns standard output.
    std::string run(int n, double w = 20, psotracker* tracker = nullptr, int* result = nullptr)
    {
        stdout_capture cap;
        int r = swarm.mpoptimize(n, -w, -w, w, w, "pair", tracker);
        if (result) *result = r;
        return cap.text();
    }
    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
    static swarmstacks* st;
    pso swarm;
};
swarmstacks* EightThreadSwarm::st = nullptr;

}  // namespace

TEST_F(EightThreadSwarm, FindsTheTranslationAndCountsEveryParticle)
{
    int r = -1;
    std::string text = run(400, 20, nullptr, &r);
    ASSERT_EQ(0, r);
    std::vector<transformation> out;
    {
        stdout_capture cap;
        swarm.getresult(out);
    }
    ASSERT_EQ((size_t)swarm.nclusters, out.size());
    double total = 0;
    for (size_t i = 0; i < out.size(); i++) {
        total += out[i].score;
        if (i > 0) {
            EXPECT_GE(out[i - 1].score, out[i].score);
        }
    }
    EXPECT_EQ(1200.0, total);
    // The largest cluster is reported where the summed score peaks: the true shift.
    EXPECT_EQ(6.0, out[0].x);
    EXPECT_EQ(-9.0, out[0].y);

    // The best cluster is the largest of the final clustering.
    for (int c = 0; c < swarm.nclusters; c++)
        EXPECT_LE(swarm.clusters[c].score, swarm.clusters[swarm.bestcluster].score);
    EXPECT_EQ(out[0].score, swarm.clusters[swarm.bestcluster].score);
    // Its best member is a position with the score scored there, although the
    // particles moved after their last scoring.
    const psoparticle& best = swarm.clusters[swarm.bestcluster];
    bool scoredthere = false;
    for (int s = 0; s < 3; s++) {
        auto it = swarm.caches[s]->scores.find(tctransform{best.bestx, best.besty});
        scoredthere = scoredthere || (it != swarm.caches[s]->scores.end() && it->second == best.bestscore);
    }
    EXPECT_TRUE(scoredthere) << best.bestx << " " << best.besty << " " << best.bestscore;

    EXPECT_EQ(0u, text.find("search window: -20 -20 20 20\n\t40 40\nparticles inited\n0:50\n"
                            "thread 0 data set\n50:100\n"));
    EXPECT_NE(std::string::npos, text.find("threads started\nthread 0 running\nthread 1 running\n"
                                           "thread 2 running\nthread 3 running\nthread 4 running\n"
                                           "thread 5 running\nthread 6 running\nthread 7 running\n"));
    // Centres are drawn afresh at the start and after every cluster dropped.
    EXPECT_EQ(1 + 10 - swarm.nclusters, count(text, "resetting cluster\n"));
    EXPECT_EQ(count(text, "-pair-\n"), count(text, "contribution: "));
}

// One seed gives one run: the threads take their random numbers in a fixed order.
TEST_F(EightThreadSwarm, SameClockSameRun)
{
    run(96);
    std::vector<psoparticle> first(swarm.particles[0], swarm.particles[0] + 96);
    std::vector<psoparticle> clusters = swarm.clusters;
    for (int k = 0; k < 3; k++) {
        pso again;
        again.seedclock = clock7;
        again.init(st->stack1, st->stack2, st->mask1, st->mask2);
        {
            stdout_capture cap;
            ASSERT_EQ(0, again.mpoptimize(96, -20, -20, 20, 20, "pair", nullptr));
        }
        for (int j = 0; j < 96; j++) {
            EXPECT_EQ(first[j].x, again.particles[0][j].x);
            EXPECT_EQ(first[j].y, again.particles[0][j].y);
            EXPECT_EQ(first[j].bestscore, again.particles[0][j].bestscore);
        }
        ASSERT_EQ(clusters.size(), again.clusters.size());
        EXPECT_EQ(swarm.nclusters, again.nclusters);
        for (size_t c = 0; c < clusters.size(); c++) {
            EXPECT_EQ(clusters[c].x, again.clusters[c].x);
            EXPECT_EQ(clusters[c].score, again.clusters[c].score);
        }
    }
}

TEST_F(EightThreadSwarm, ParticleRangesOfTheThreads)
{
    swarmstacks one;
    make_swarmstacks(one, 1, 200, 200, 6, -9);
    swarm.init(one.stack1, one.stack2, one.mask1, one.mask2);
    std::string text = run(803);
    EXPECT_NE(std::string::npos,
              text.find("0:100\nthread 0 data set\n100:200\nthread 1 data set\n"));
    EXPECT_NE(std::string::npos, text.find("600:700\nthread 6 data set\n700:803\nthread 7 data set\n"));
    double total = 0;
    for (int c = 0; c < swarm.nclusters; c++) total += swarm.clusters[c].score;
    EXPECT_EQ(803.0, total);

    // Under eight particles threads 0 to 6 own none.
    text = run(5);
    std::string want;
    for (int m = 0; m < 7; m++) want += "0:0\nthread " + std::to_string(m) + " data set\n";
    want += "0:5\nthread 7 data set\n";
    EXPECT_NE(std::string::npos, text.find(want));
    total = 0;
    for (int c = 0; c < swarm.nclusters; c++) total += swarm.clusters[c].score;
    EXPECT_EQ(5.0, total);
}

// The scorer, the cache and the recorded positions all round halves away from zero.
TEST_F(EightThreadSwarm, ScoringAndCacheUseOneRounding)
{
    swarm.xmin = swarm.ymin = -20;
    swarm.xmax = swarm.ymax = 20;
    {
        stdout_capture cap;
        swarm.initparticles(3);
    }
    mutualinformation mi;
    std::vector<std::vector<transformation>> fresh(3);
    std::vector<psotrack_cachestat> stats(3);
    psothreadd td;
    td.stack1 = swarm.stack1;
    td.stack2 = swarm.stack2;
    td.mask1 = &swarm.mask1;
    td.mask2 = &swarm.mask2;
    td.particles = swarm.particles;
    td.caches = swarm.caches;
    td.nparticles = 3;
    td.mi = &mi;
    td.newscores = &fresh;
    td.cachestats = &stats;

    psoparticle* arr = swarm.particles[2];
    arr[0].x = 2.5;
    arr[0].y = -2.5;
    arr[1].x = 3.4;
    arr[1].y = -3.4;
    arr[2].x = -0.5;
    arr[2].y = 0.5;
    pthread_psoparticle(&td, &arr[0], 2);
    double want = mi.miscore(*swarm.stack1[2], *swarm.stack2[2], swarm.mask1, swarm.mask2, 3, -3);
    EXPECT_EQ(1, arr[0].computed);
    EXPECT_EQ(want, arr[0].score);
    EXPECT_EQ(3.0, arr[0].bestx);
    EXPECT_EQ(-3.0, arr[0].besty);
    pthread_psoparticle(&td, &arr[2], 2);
    pthread_psotcache(&td, 2);
    ASSERT_EQ(2u, fresh[2].size());
    EXPECT_EQ(3.0, fresh[2][0].x);
    EXPECT_EQ(-3.0, fresh[2][0].y);
    EXPECT_EQ(-1.0, fresh[2][1].x);
    EXPECT_EQ(1.0, fresh[2][1].y);
    EXPECT_EQ(2, stats[2].cachesize);
    EXPECT_EQ(0.0, stats[2].hitfrequency);

    // (3.4, -3.4) is the whole pixel (3, -3) scored above: a cache hit.
    pthread_psoparticle(&td, &arr[1], 2);
    EXPECT_EQ(0, arr[1].computed);
    EXPECT_EQ(want, arr[1].score);
    EXPECT_EQ(1.0, swarm.caches[2]->hitfrequency());
}

TEST(DropSmallestCluster, KeepsTheLargerClustersAndFollowsTheBest)
{
    struct {
        std::vector<double> counts;
        int best;
        std::vector<double> kept;  // the active records after the drop
        int newbest;
    } cases[] = {
        {{50, 2, 40, 8}, 0, {50, 8, 40}, 0},
        {{50, 2, 40, 8}, 2, {50, 8, 40}, 2},
        {{3, 50, 40}, 1, {40, 50}, 1},
        {{60, 40, 1}, 0, {60, 40}, 0},
        {{1, 60, 40}, 1, {40, 60}, 1},
    };
    for (const auto& c : cases) {
        std::vector<psoparticle> clusters(10);
        for (size_t i = 0; i < c.counts.size(); i++) clusters[i].score = c.counts[i];
        int n = (int)c.counts.size();
        int best = c.best;
        EXPECT_EQ(0, dropsmallestcluster(clusters, n, best));
        ASSERT_EQ((int)c.kept.size(), n);
        for (int i = 0; i < n; i++) EXPECT_EQ(c.kept[i], clusters[i].score);
        EXPECT_EQ(c.newbest, best);
        EXPECT_EQ(10u, clusters.size());
    }
    std::vector<psoparticle> one(10);
    int n = 1, best = 0;
    EXPECT_EQ(-1, dropsmallestcluster(one, n, best));
    EXPECT_EQ(1, n);
}

namespace {

int starts = 0;
int failfourth(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg)
{
    if (starts++ == 3)
        return EAGAIN;
    return pthread_create(t, a, f, arg);
}

}  // namespace

// A thread that cannot start ends the run with an error; the threads already
// started go home instead of waiting at a barrier for the missing one.
TEST_F(EightThreadSwarm, FailedThreadStartEndsTheRun)
{
    starts = 0;
    swarm.threadstart = failfourth;
    int r = 0;
    std::string text = run(40, 20, nullptr, &r);
    EXPECT_EQ(-1, r);
    EXPECT_NE(std::string::npos,
              text.find("started thread: 2 return: 0\nstarted thread: 3 return: 11\n"
                        "ERROR could not start swarm thread 3\n"));
    EXPECT_EQ(std::string::npos, text.find("running"));
    std::vector<transformation> out;
    stdout_capture cap;
    swarm.getresult(out);
    EXPECT_TRUE(out.empty());
}

namespace {

bool mi_record(psotracker& t, int slice, int x, int y, double& score)
{
    int key[3] = {slice, x, y};
    Dbt k;
    k.set_data(key);
    k.set_size(12);
    k.set_ulen(12);
    k.set_flags(DB_DBT_USERMEM);
    Dbt d;
    d.set_data(&score);
    d.set_ulen(8);
    d.set_flags(DB_DBT_USERMEM);
    return t.mi_score->get(nullptr, &k, &d, 0) == 0 && d.get_size() == 8;
}

u_int32_t records(Db* db)
{
    DB_BTREE_STAT* bs = nullptr;
    db->stat(nullptr, &bs, 0);
    u_int32_t n = bs->bt_ndata;
    free(bs);
    return n;
}

}  // namespace

// Thread 0 records every iteration: the tables hold every position scored, with
// its score, and every particle of every iteration.
TEST_F(EightThreadSwarm, TrackedRunRecordsWhatWasScored)
{
    tempdir dir;
    psotracker tracker;
    std::vector<psotrack_slice> slices;
    for (int s = 0; s < 3; s++) slices.push_back(psotrack_slice{s, 5 + s, -1, -1, 1, -1, -1, 2, 1});
    {
        stdout_capture cap;
        tracker.init(dir.path(), 0);
        tracker.set_runconfig(slices, 80, box{-20, -20, 20, 20});
    }
    int r = -1;
    std::string text = run(80, 20, &tracker, &r);
    ASSERT_EQ(0, r);
    int iterations = count(text, "/500 average speed: ");
    ASSERT_GE(iterations, 1);
    EXPECT_EQ(iterations, count(text, "iteration data saved\n"));
    EXPECT_EQ(iterations, count(text, "updated 240 particles in "));

    std::set<std::pair<int, int>> positions;
    size_t scored = 0;
    for (int s = 0; s < 3; s++) {
        for (const auto& e : swarm.caches[s]->scores) {
            double score = -1;
            ASSERT_TRUE(mi_record(tracker, s, (int)e.first.x, (int)e.first.y, score));
            EXPECT_EQ(e.second, score);
            positions.insert({(int)e.first.x, (int)e.first.y});
        }
        scored += swarm.caches[s]->scores.size();
    }
    EXPECT_EQ(scored, (size_t)records(tracker.mi_score_sliceidx));
    EXPECT_DOUBLE_EQ(positions.size() / 1600.0, tracker.searched());

    for (int i = 0; i < iterations; i++) {
        std::vector<psoparticle> ps;
        tracker.getparticles(i, ps);
        ASSERT_EQ(240u, ps.size());
        for (int j = 0; j < 240; j++) EXPECT_EQ(j, ps[j].pid);
        if (i == iterations - 1) {
            // The last iteration's particles sit where they were scored.
            for (const psoparticle& p : ps) {
                tctransform key{(double)pso::wholepixel(p.x), (double)pso::wholepixel(p.y)};
                EXPECT_EQ(1u, swarm.caches[p.pid / 80]->scores.count(key));
            }
        }
    }
    std::vector<psoparticle> none;
    tracker.getparticles(iterations, none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ((u_int32_t)(3 * iterations), records(tracker.trans_cache_iteridx));
    EXPECT_LE((u_int32_t)iterations, records(tracker.cluster_state));
    EXPECT_GE((u_int32_t)(10 * iterations), records(tracker.cluster_state));
}

namespace {

// A swarm whose one cluster has every particle at (x, y) (slice by slice, all three
// slice pairs), spreads vx, vy, and the personal bests given (slice 0's particles).
void craftcluster(pso& swarm, double x, double y, double vx, double vy,
                  const std::vector<std::pair<double, double>>& bests)
{
    swarm.xmin = swarm.ymin = -20;
    swarm.xmax = swarm.ymax = 20;
    {
        stdout_capture cap;
        swarm.initparticles(8);
    }
    swarm.nparticles = 8;
    swarm.nclusters = 1;
    swarm.clusters.assign(1, psoparticle());
    for (int s = 0; s < 3; s++)
        for (int j = 0; j < 8; j++) {
            psoparticle& p = swarm.particles[s][j];
            p.x = x;
            p.y = y;
            p.cluster = 0;
            p.bestscore = 0;
        }
    for (size_t k = 0; k < bests.size(); k++) {
        psoparticle& p = swarm.particles[0][k];
        p.bestx = bests[k].first;
        p.besty = bests[k].second;
        p.bestscore = 0.5;
    }
    swarm.clusters[0].x = x;
    swarm.clusters[0].y = y;
    swarm.clusters[0].vx = vx;
    swarm.clusters[0].vy = vy;
    swarm.clusters[0].score = 24;
}

}  // namespace

// A cluster is reported at its best candidate by the score summed over all slice
// pairs, not at its members' mean: a personal best at the peak wins over a mean
// 4 px off it; a spread wide enough brings the peak into the window round the mean;
// without either the best shift near the mean is reported.
TEST_F(EightThreadSwarm, ClustersAreReportedWhereTheSummedScorePeaks)
{
    struct example {
        double x, y, vx, vy;
        std::vector<std::pair<double, double>> bests;
        int wantx, wanty;
    };
    const std::vector<example> examples = {
        {10.2, -5.1, 0.5, 0.5, {{6, -9}, {11, -4}}, 6, -9},  // a member's best at the peak
        {8.4, -7.4, 1.0, 1.0, {{13, -1}}, 6, -9},           // the peak within +-2 of the mean
        {9.6, -9.3, 4.2, 0.1, {}, 6, -9},                  // +-4 rows (2 x spread 2.05) reach it
        {13.0, -9.0, 0.1, 0.1, {}, 11, -9},                // out of reach: the closest shift to it
    };
    mutualinformation mi;
    for (const example& e : examples) {
        craftcluster(swarm, e.x, e.y, e.vx, e.vy, e.bests);
        ASSERT_EQ(0, swarm.placeclusters(true));
        EXPECT_EQ(e.wantx, swarm.clusters[0].x) << e.x << " " << e.y;
        EXPECT_EQ(e.wanty, swarm.clusters[0].y) << e.x << " " << e.y;
        double sum = 0;
        for (int s = 0; s < 3; s++)
            sum += mi.miscore(*st->stack1[s], *st->stack2[s], st->mask1, st->mask2, e.wantx, e.wanty);
        ASSERT_EQ(1u, swarm.clustersums.size());
        EXPECT_DOUBLE_EQ(sum, swarm.clustersums[0]);
        // Member count and spreads stay.
        EXPECT_EQ(24, swarm.clusters[0].score);
        EXPECT_EQ(e.vx, swarm.clusters[0].vx);
    }
}
