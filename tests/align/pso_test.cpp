/*
 * Tests the particle swarm that searches for the translation between paired image slices, first
 * step by step and then as whole runs. The step tests call initparticles to create particles and
 * caches, overwrite positions, clusters or counters by hand, and then run one step such as
 * calcparticle, findbestcluster or updateparticle. The whole runs go through optimize, which
 * scores locally when given a null manager and through a clustermanager otherwise. A fixed clock
 * supplies the seed, so that two runs can be compared number by number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clustermanager.h"
#include "clusterworker.h"
#include "mutualinformation.h"
#include "pso.h"
#include "swarm_fixture.h"
#include "tcpconnection.h"
#include "tempdir.h"
#include "transcache.h"
#include "transformation.h"

namespace {

// Takes the place of time() as the source of the seed, so searches that set no seed themselves can
// be repeated exactly. Like time(), it also fills the pointer when one is given.
time_t clock42(time_t* t)
{
    if (t) *t = 42;
    return 42;
}

// A swarm over a small known pair: slice 2 is slice 1 moved by (5, -7).
class SingleSwarm : public ::testing::Test {
protected:
    // The stacks are built once for the suite and shared through st, while gtest makes a new
    // fixture object, and with it a new swarm, for each test.
    static void SetUpTestSuite()
    {
        st = new swarmstacks();
        make_swarmstacks(*st, 3, 200, 200, 5, -7);
    }
    static void TearDownTestSuite()
    {
        delete st;
        st = nullptr;
    }
    void SetUp() override
    {
        swarm.seedclock = clock42;
        swarm.init(st->stack1, st->stack2, st->mask1, st->mask2);
    }
    static swarmstacks* st;
    pso swarm;
};
swarmstacks* SingleSwarm::st = nullptr;

// In a cluster record score holds the number of member particles, not a match score.
psoparticle counted(double count, double x = 0, double y = 0)
{
    psoparticle c;
    c.score = count;
    c.x = x;
    c.y = y;
    return c;
}

}  // namespace

TEST_F(SingleSwarm, PlacementDrawsFourValuesPerParticleInOrder)
{
    swarm.xmin = -10;
    swarm.ymin = 300;
    // The width of 20.9 is cut to 20, as the expected output shows, so x starts at one of the
    // whole steps -10 to 9.
    swarm.xmax = 10.9;
    swarm.ymax = 330;
    swarm.seed(99);
    stdout_capture cap;
    ASSERT_EQ(0, swarm.initparticles(4));
    EXPECT_EQ("search window: -10 300 10.9 330\n\t20 30\n", cap.text());
    // Restarting the C library's generator with the same seed replays the swarm's draws. The loops
    // must therefore visit slices, then particles, in the order in which initparticles filled
    // them.
    srandom(99);
    ASSERT_EQ(3u, swarm.particles.size());
    ASSERT_EQ(3u, swarm.caches.size());
    ASSERT_EQ(3u, swarm.slicebests.size());
    for (int s = 0; s < 3; s++) {
        for (int j = 0; j < 4; j++) {
            const psoparticle& p = swarm.particles[s][j];
            // The declarators are evaluated from left to right, which keeps the draws in the order
            // x, y, vx, vy.
            long a = random(), b = random(), c = random(), d = random();
            EXPECT_EQ(-10.0 + a % 20, p.x);
            EXPECT_EQ(300.0 + b % 30, p.y);
            EXPECT_EQ((double)(c % 10) - 5, p.vx);
            EXPECT_EQ((double)(d % 10) - 5, p.vy);
            EXPECT_EQ(j, p.index);
            EXPECT_EQ(s, p.slice);
            EXPECT_EQ(0.0, p.bestscore);
            // No cluster before the first assignment.
            EXPECT_EQ(-1, p.cluster);
        }
    }
}

// The swarm's generator gives the numbers of the C library's random() after the
// same srandom, so a run draws what it would draw from random().
TEST_F(SingleSwarm, GeneratorDrawsWhatRandomDraws)
{
    // Seed 0 is an edge case: glibc's srandom treats it as 1, and the swarm has to do the same.
    for (unsigned s : {0u, 1u, 7u, 99u, 1734567890u}) {
        swarm.seed(s);
        srandom(s);
        for (int k = 0; k < 1000; k++)
            ASSERT_EQ(random(), swarm.draw()) << "seed " << s << " draw " << k;
    }
}

TEST_F(SingleSwarm, RefusesAnEmptyWindowOrNoParticles)
{
    // Start positions are drawn modulo the whole part of the window's width and height, so a side
    // of 0.5, 0 or -6 leaves no usable divisor.
    struct {
        int n;
        double x0, y0, x1, y1;
        const char* message;
    } cases[] = {
        {10, 0, 0, 0.5, 10, "ERROR search window too small: 0 0 0.5 10\n"},
        {10, 0, 5, 10, 5, "ERROR search window too small: 0 5 10 5\n"},
        {10, 3, 0, -3, 10, "ERROR search window too small: 3 0 -3 10\n"},
        {0, 0, 0, 10, 10, "ERROR no particles: 0\n"},
        {-4, 0, 0, 10, 10, "ERROR no particles: -4\n"},
    };
    for (const auto& c : cases) {
        stdout_capture cap;
        EXPECT_EQ(-1, swarm.optimize(c.n, c.x0, c.y0, c.x1, c.y1, nullptr));
        EXPECT_EQ(-1, swarm.mpoptimize(c.n, c.x0, c.y0, c.x1, c.y1, "r", nullptr));
        // Both entry points refuse the input with the same line, hence the message twice.
        EXPECT_EQ(std::string(c.message) + c.message, cap.text());
    }
    // Without init there are no slice pairs, and a valid window and particle count do not help.
    pso empty;
    stdout_capture cap;
    EXPECT_EQ(-1, empty.optimize(10, 0, 0, 10, 10, nullptr));
    EXPECT_EQ("ERROR no slice pairs\n", cap.text());
}

// The single-threaded search scores the position rounded down, and keeps its bests
// at that scored position.
TEST_F(SingleSwarm, ScoresAndKeepsBestsAtThePositionRoundedDown)
{
    swarm.xmin = swarm.ymin = -20;
    swarm.xmax = swarm.ymax = 20;
    {
        stdout_capture cap;
        swarm.initparticles(2);
    }
    psoparticle& p = swarm.particles[1][0];
    // Rounding down moves -2.5 to -3 and 2.7 to 2; cutting towards zero would give -2 for x.
    p.x = -2.5;
    p.y = 2.7;
    swarm.calcparticle(&p, 1);
    mutualinformation mi;
    double want = mi.miscore(*st->stack1[1], *st->stack2[1], -3, 2);
    EXPECT_EQ(want, p.score);
    EXPECT_EQ(want, p.bestscore);
    EXPECT_EQ(-3.0, p.bestx);
    EXPECT_EQ(2.0, p.besty);
    EXPECT_EQ(-3.0, swarm.slicebests[1].bestx);
    EXPECT_EQ(2.0, swarm.slicebests[1].besty);
    EXPECT_EQ(want, swarm.slicebests[1].bestscore);
    ASSERT_EQ(1u, swarm.caches[1]->scores.size());
    // operator[] would insert a missing key with score 0, so the number of entries is checked
    // first.
    EXPECT_EQ(want, (swarm.caches[1]->scores[tctransform{-3, 2}]));

    // A second particle on the same whole pixel takes the cached score.
    psoparticle& q = swarm.particles[1][1];
    // -2.1 rounds down to -3 and 2.0 stays 2, the pixel scored above, so this counts as one cache
    // hit.
    q.x = -2.1;
    q.y = 2.0;
    swarm.calcparticle(&q, 1);
    EXPECT_EQ(want, q.score);
    EXPECT_EQ(1, swarm.caches[1]->hits.load());
}

// A reduction keeps the large clusters, wherever the small ones stand.
TEST_F(SingleSwarm, ClusterReductionDropsTheSmallClusters)
{
    swarm.xmin = swarm.ymin = -20;
    swarm.xmax = swarm.ymax = 20;
    {
        stdout_capture cap;
        swarm.initparticles(100);  // 300 particles: small means under 15
    }
    swarm.nparticles = 100;
    // The counts add up to the 300 particles, and x from 1 to 4 marks the records so that they can
    // be recognised after a reduction moves them. The records are set afresh before the second
    // call to findbestcluster.
    auto setclusters = [&]() {
        swarm.clusters = {counted(10, 1), counted(140, 2), counted(5, 3), counted(145, 4)};
        for (int j = 0; j < 4; j++) swarm.clusters[j].cluster = j;
        swarm.nclusters = 4;
    };

    setclusters();
    // A reduction is not due at 5 but is at 6, and carrying it out sets the counter back to 0.
    swarm.sincereduce = 5;
    {
        stdout_capture cap;
        swarm.findbestcluster();
    }
    EXPECT_EQ(4, swarm.nclusters);  // not due yet
    EXPECT_EQ(5, swarm.sincereduce);
    EXPECT_EQ(3, swarm.bestcluster);

    setclusters();
    swarm.sincereduce = 6;
    {
        stdout_capture cap;
        swarm.findbestcluster();
    }
    EXPECT_EQ(2, swarm.nclusters);
    EXPECT_EQ(0, swarm.sincereduce);
    EXPECT_EQ(140.0, swarm.clusters[0].score);
    EXPECT_EQ(145.0, swarm.clusters[1].score);
    // The largest cluster moves from index 3 to 1 when the records with 10 and 5 members go, and
    // bestcluster has to follow it.
    EXPECT_EQ(1, swarm.bestcluster);
    EXPECT_EQ(4.0, swarm.clusters[swarm.bestcluster].x);

    // The next clustering keeps the first nclusters records: the two large ones.
    {
        stdout_capture cap;
        swarm.kmeans();
    }
    EXPECT_EQ(2u, swarm.clusters.size());
    // The counts still add up to 300, so the particles of the dropped clusters have been assigned
    // to the two that remain.
    EXPECT_EQ(300.0, swarm.clusters[0].score + swarm.clusters[1].score);
}

TEST_F(SingleSwarm, ClusterStatisticsAndTies)
{
    swarm.xmin = swarm.ymin = -20;
    swarm.xmax = swarm.ymax = 20;
    {
        stdout_capture cap;
        swarm.initparticles(10);  // 30 particles
    }
    swarm.nparticles = 10;
    swarm.sincereduce = 0;
    // The counts lie 2.5 from their mean of 7.5, which is the figure printed. As shares of 30 they
    // are 1/6, 1/3, 1/3 and 1/6, and the entropy is the negated sum of p * ln(p), about 1.33.
    swarm.clusters = {counted(5), counted(10), counted(10), counted(5)};
    stdout_capture cap;
    swarm.findbestcluster();
    EXPECT_EQ(1, swarm.bestcluster);  // the first of two equal largest
    EXPECT_EQ(0, swarm.gooddistribution);
    double h = -2 * (1.0 / 6) * std::log(1.0 / 6) - 2 * (1.0 / 3) * std::log(1.0 / 3);
    EXPECT_DOUBLE_EQ(h, swarm.entropy);
    std::string out = cap.text();
    EXPECT_EQ(0u, out.find("finding best cluster\n\t\nvariance: 2.5 good distribution: 0\n\t"));
}

TEST_F(SingleSwarm, ParticlesStopAtTheWindowEdge)
{
    swarm.xmin = -4;
    swarm.ymin = -4;
    swarm.xmax = 4;
    swarm.ymax = 4;
    {
        stdout_capture cap;
        swarm.initparticles(1);
    }
    swarm.clusters = {counted(3, 0, 0)};
    swarm.bestcluster = 0;
    swarm.entropy = 0;
    psoparticle& p = swarm.particles[0][0];
    p.x = 3.5;
    p.y = -3.5;
    p.vx = 30;
    p.vy = -30;
    // With the particle's own best and the slice best at its present position, those two pulls are
    // zero, leaving the inertia and the cluster term.
    p.bestx = p.x;
    p.besty = p.y;
    swarm.slicebests[0].bestx = p.x;
    swarm.slicebests[0].besty = p.y;
    // The cluster term pulls back towards (0, 0) by at most |c r3 3.5| < 3.5, and
    // the inertia adds 7.5 outward.
    swarm.updateparticle(&p);
    // x would pass 3.5 + 7.5 - 3.5 = 7.5, beyond the edge at 4. The particle is put on the edge
    // and loses its speed in that direction; y mirrors this.
    EXPECT_EQ(4.0, p.x);
    EXPECT_EQ(0.0, p.vx);
    EXPECT_EQ(-4.0, p.y);
    EXPECT_EQ(0.0, p.vy);
}

TEST_F(SingleSwarm, FindsTheTranslationAndCountsEveryParticle)
{
    stdout_capture cap;
    ASSERT_EQ(0, swarm.optimize(60, -20, -20, 20, 20, nullptr));
    std::vector<transformation> out;
    swarm.getresult(out);
    std::string text = cap.text();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ((size_t)swarm.nclusters, out.size());
    double total = 0;
    for (size_t i = 0; i < out.size(); i++) {
        total += out[i].score;
        EXPECT_EQ(0.0, out[i].varx);
        EXPECT_EQ(0.0, out[i].vary);
        if (i > 0) {
            EXPECT_GE(out[i - 1].score, out[i].score);
        }
    }
    // A result's score is its cluster's member count, so the results add up to 60 particles in
    // each of 3 slices.
    EXPECT_EQ(180.0, total);
    EXPECT_EQ(5.0, out[0].x);
    EXPECT_EQ(-7.0, out[0].y);
    double x, y, score;
    // This overload gives the best single position found, not a cluster, so it is allowed to lie
    // up to 2 pixels off the true shift.
    ASSERT_EQ(0, swarm.getresult(x, y, score));
    EXPECT_LE(std::hypot(x - 5, y + 7), 2.0) << x << " " << y;
    // The best position is a scored one, with its score.
    int slice = -1;
    // Exact equality is right here: the reported score must be the very value that a slice's cache
    // holds for that position.
    for (int s = 0; s < 3; s++) {
        auto it = swarm.caches[s]->scores.find(tctransform{x, y});
        if (it != swarm.caches[s]->scores.end() && it->second == score) slice = s;
    }
    EXPECT_GE(slice, 0);
    EXPECT_NE(std::string::npos, text.find("search space covered:\n0 : "));
    EXPECT_NE(std::string::npos, text.find("getting " + std::to_string(out.size()) + " results\n"));
}

namespace {

// Runs on a thread of its own and connects to the manager over the loopback address.
void runworker(int port)
{
    clusterworker w;
    w.init("127.0.0.1", port);
    w.start(0);
}

}  // namespace

// Scoring through the work distributor: with masks that cover every pixel the
// workers' masked scores equal the local ones, so one seed gives the same run.
TEST_F(SingleSwarm, RemoteScoringGivesTheLocalRun)
{
    std::vector<transformation> local, remote;
    {
        stdout_capture cap;
        ASSERT_EQ(0, swarm.optimize(20, -12, -12, 12, 12, nullptr));
        swarm.getresult(local);
    }
    clustermanager manager;
    std::thread worker;
    {
        stdout_capture cap;
        ASSERT_EQ(0, manager.init("127.0.0.1", 0));
        // Port 0 lets the system choose a free port, so the worker can be launched only after
        // init, when server.port is known.
        worker = std::thread(runworker, manager.server.port);
        ASSERT_EQ(0, manager.start());
        pso other;
        // The same clock gives this swarm the seed of the local run; without it the two results
        // could not be compared.
        other.seedclock = clock42;
        other.init(st->stack1, st->stack2, st->mask1, st->mask2);
        ASSERT_EQ(0, other.optimize(20, -12, -12, 12, 12, &manager));
        other.getresult(remote);
        EXPECT_TRUE(manager.jobs.empty());
        // The manager is ended before the join below, which blocks until runworker returns.
        manager.end();
    }
    worker.join();
    ASSERT_EQ(local.size(), remote.size());
    for (size_t i = 0; i < local.size(); i++) {
        EXPECT_EQ(local[i].score, remote[i].score);
        EXPECT_EQ(local[i].x, remote[i].x);
        EXPECT_EQ(local[i].y, remote[i].y);
    }
}

// A worker that says it is ready and goes away leaves the distributor without
// workers: the positions queued cannot be scored, and the run ends with an error
// instead of going on with stale scores.
TEST_F(SingleSwarm, RemoteScoringWithoutWorkersEndsTheRun)
{
    clustermanager manager;
    std::string text;
    {
        stdout_capture cap;
        ASSERT_EQ(0, manager.init("127.0.0.1", 0));
        int port = manager.server.port;
        std::thread quitter([port]() {
            tcpconnection conn;
            if (conn.init("127.0.0.1", port) == 0) {
                int ready = 5;
                conn.write((const char*)&ready, 4);
            }
            conn.closesocket();
        });
        ASSERT_EQ(0, manager.start());
        // Joining first makes sure that the connection is closed before the search queues its
        // first positions.
        quitter.join();
        EXPECT_EQ(-1, swarm.optimize(10, -12, -12, 12, 12, &manager));
        // The failed run must not leave its positions queued in the manager.
        EXPECT_TRUE(manager.jobs.empty());
        manager.end();
        // The text is copied out because cap ends with this block.
        text = cap.text();
    }
    EXPECT_NE(std::string::npos, text.find("ERROR no worker left, "));
}
