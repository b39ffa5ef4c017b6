/*
 * Checks a cache of scores keyed by a transformation's row and column: what a hit and a miss do to
 * the transformation passed in, and how the lookup and hit counters give the hit frequency.
 * Entries go in through add and come back through get or getkeys; the last test lets eight threads
 * look up in one cache.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "align_fixture.h"
#include "transcache.h"

TEST(TransCache, MissLeavesMapAndScoreButCountsLookup)
{
    transcache c;
    EXPECT_EQ(0.0, c.hitfrequency());
    transformation t = at(2, 3, 0.77);
    EXPECT_EQ(-1, c.get(t));
    EXPECT_EQ(0.77, t.score);
    EXPECT_EQ(0u, c.scores.size());
    EXPECT_EQ(1, c.lookups.load());
    EXPECT_EQ(0, c.hits.load());
    EXPECT_EQ(0.0, c.hitfrequency());
}

TEST(TransCache, KeysCompareExactlyByRowThenColumn)
{
    transcache c;
    transformation a = at(2, 3, 0.5);
    c.add(a);
    transformation b = at(2.0, 3.0, 0.9);
    c.add(b);  // the same key: replaces
    transformation d = at(3, 2, 0.1);
    c.add(d);
    EXPECT_EQ(2u, c.scores.size());

    transformation q = at(2, 3);
    EXPECT_EQ(0, c.get(q));
    EXPECT_EQ(0.9, q.score);
    transformation r = at(3, 2);
    EXPECT_EQ(0, c.get(r));
    EXPECT_EQ(0.1, r.score);
    transformation miss = at(2, 3.5);
    EXPECT_EQ(-1, c.get(miss));
    // Three lookups so far: (2, 3) and (3, 2) hit, (2, 3.5) missed. The three add calls count as
    // none.
    EXPECT_DOUBLE_EQ(2.0 / 3.0, c.hitfrequency());

    c.resetfreq();
    EXPECT_EQ(0.0, c.hitfrequency());
    EXPECT_EQ(2u, c.scores.size());
}

TEST(TransCache, GetkeysAddsToWhatTheSetHolds)
{
    transcache c;
    for (auto p : {std::make_pair(1.0, 5.0), std::make_pair(-4.0, 2.0), std::make_pair(1.0, -1.0)}) {
        transformation t = at(p.first, p.second, 0.6);
        c.add(t);
    }
    std::set<std::pair<double, double>> keys = {{1.0, 5.0}, {9.0, 9.0}};
    c.getkeys(keys);
    std::set<std::pair<double, double>> want = {{-4.0, 2.0}, {1.0, -1.0}, {1.0, 5.0}, {9.0, 9.0}};
    EXPECT_EQ(want, keys);
}

namespace {

void* lookups(void* arg)
{
    transcache* c = (transcache*)arg;
    for (int i = 0; i < 20000; i++) {
        // Keys alternate between the stored (0, 0) and the absent (1, 0), so each thread makes
        // 10000 hits in 20000 lookups and eight threads make 80000 in 160000.
        transformation t = at(i % 2, 0);
        c->get(t);
    }
    return nullptr;
}

}  // namespace

// The swarm's threads all look up every cache at once; no count may be lost.
TEST(TransCache, ConcurrentLookupsCountWithoutLoss)
{
    transcache c;
    transformation t = at(0, 0, 0.5);
    c.add(t);
    pthread_t th[8];
    for (auto& h : th)
        pthread_create(&h, nullptr, lookups, &c);
    for (auto& h : th)
        pthread_join(h, nullptr);
    EXPECT_EQ(160000, c.lookups.load());
    EXPECT_EQ(80000, c.hits.load());
    EXPECT_EQ(0.5, c.hitfrequency());
}
