// The sorted value set: sums under ids in ascending unsigned order, its text form,
// a random run against std::map, and degenerate trees walked on a small stack.
#include "dset.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "stdout_death.h"

namespace {

typedef std::vector<std::pair<float, unsigned>> listing;

// Runs f in a thread whose stack is small: a walk that recursed once per tree level
// would overflow it on the degenerate trees below.
void on_small_stack(const std::function<void()>& f)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t t;
    std::function<void()> job = f;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                      (*static_cast<std::function<void()>*>(p))();
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(SortedValueSet, SumsUnderIdsInAscendingOrder)
{
    dset s;
    double sum = -1;
    EXPECT_EQ(s.insert(5, 1.0, &sum), 0);
    EXPECT_EQ(sum, 1.0);
    EXPECT_EQ(s.insert(3, 2.0, &sum), 0);
    EXPECT_EQ(sum, 2.0);
    EXPECT_EQ(s.insert(5, 0.5, &sum), 0);
    EXPECT_EQ(sum, 1.5);
    EXPECT_EQ(s.desclist(), (listing{{2.0f, 3}, {1.5f, 5}}));
    EXPECT_EQ(captured_stdout([&]() { EXPECT_EQ(s.print(), 0); }), "2\t3\n1.5\t5\n");

    EXPECT_EQ(s.insert(3, 0.25), 0);  // without the second result
    EXPECT_EQ(s.desclist(), (listing{{2.25f, 3}, {1.5f, 5}}));
}

TEST(SortedValueSet, IdsCompareAsUnsignedNumbers)
{
    struct Case {
        std::vector<unsigned> inserted;
        std::vector<unsigned> listed;
    };
    const Case cases[] = {
        {{4294967295u, 0u}, {0u, 4294967295u}},
        {{0u, 4294967295u}, {0u, 4294967295u}},
        // Ids above the signed range sort after those below it.
        {{2147483648u, 2147483647u, 1u}, {1u, 2147483647u, 2147483648u}},
        {{7u}, {7u}},
    };
    for (const Case& c : cases) {
        dset s;
        for (unsigned id : c.inserted)
            s.insert(id, 1.0);
        listing l = s.desclist();
        ASSERT_EQ(l.size(), c.listed.size());
        for (size_t i = 0; i < l.size(); i++)
            EXPECT_EQ(l[i].second, c.listed[i]) << "case " << c.inserted.size() << ", entry " << i;
    }
}

TEST(SortedValueSet, ClearEmptiesAndTheSetStaysUsable)
{
    dset s;
    EXPECT_EQ(s.clear(), 0);  // an empty set
    EXPECT_TRUE(s.desclist().empty());
    EXPECT_EQ(captured_stdout([&]() { s.print(); }), "");
    s.insert(9, 2.0);
    s.insert(1, 3.0);
    EXPECT_EQ(s.clear(), 0);
    EXPECT_TRUE(s.desclist().empty());
    s.insert(9, 4.0);
    EXPECT_EQ(s.desclist(), (listing{{4.0f, 9}}));
}

TEST(SortedValueSet, RandomIdsAgreeWithAnOrderedMap)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<unsigned> ids(0, 3000);  // many repeats
    std::uniform_real_distribution<double> values(-1, 1);
    dset s;
    std::map<unsigned, double> want;
    for (int i = 0; i < 20000; i++) {
        const unsigned id = i % 3 == 0 ? 4294967295u - ids(rng) : ids(rng);
        const double v = values(rng);
        double sum;
        s.insert(id, v, &sum);
        want[id] += v;
        ASSERT_EQ(sum, want[id]);
    }
    listing l = s.desclist();
    ASSERT_EQ(l.size(), want.size());
    std::ostringstream text;
    size_t i = 0;
    for (const auto& [id, v] : want) {
        EXPECT_EQ(l[i].second, id);
        EXPECT_EQ(l[i].first, static_cast<float>(v));
        text << v << "\t" << id << "\n";
        i++;
    }
    EXPECT_EQ(captured_stdout([&]() { s.print(); }), text.str());
}

TEST(SortedValueSet, DegenerateTreesAreWalkedWithoutRecursion)
{
    // Ids in ascending order build a chain of right children, in descending order a
    // chain of left children: 12,000 levels, far more than 128 KiB of stack holds
    // frames of a recursive walk.
    const int n = 12000;
    for (bool ascending : {true, false}) {
        listing listed;
        std::string printed;
        double last_sum = 0;
        testing::internal::CaptureStdout();
        on_small_stack([&]() {
            dset s;
            for (int i = 0; i < n; i++) {
                const unsigned id = ascending ? i : n - 1 - i;
                s.insert(id, id * 0.5);
            }
            s.insert(ascending ? n - 1 : 0, 1.0, &last_sum);  // the far end of the chain
            listed = s.desclist();
            s.print();
            s.clear();
            s.insert(3, 1.0);
            // The destructor frees the rest.
        });
        printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(listed.size(), (size_t)n) << ascending;
        for (int i = 0; i < n; i++)
            ASSERT_EQ(listed[i].second, (unsigned)i) << ascending;
        EXPECT_EQ(last_sum, ascending ? (n - 1) * 0.5 + 1.0 : 1.0);
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), n);
        EXPECT_EQ(printed.substr(0, 10), ascending ? "0\t0\n0.5\t1\n" : "1\t0\n0.5\t1\n");
    }
}

}  // namespace
