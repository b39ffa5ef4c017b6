// A classifier computes one co-occurrence window per pixel and scores its series
// from worker threads: once an object has seen a window of a size, further windows
// of that size allocate nothing, and threaded scoring allocates nothing at all.
// Counted through the global allocation functions of this test binary (not in
// sanitizer builds, whose runtime owns them).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>

#include "GLCP.h"
#include "GLCPsliding.h"
#include "dbhmm.h"
#include "hmm_fixture.h"
#include "matrix.h"
#include "stdout_death.h"
#include "image2d.h"

#if defined(__SANITIZE_ADDRESS__)
#define COUNTS_ALLOCATIONS 0
#else
#define COUNTS_ALLOCATIONS 1

namespace {
std::atomic<long> allocations{0};
}

// The replacements pair malloc with free; once inlined into a caller the compiler
// sees new paired with free and would warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n)
{
    allocations++;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
// Memory from these operator new is malloc's, so free is its match; the compiler
// cannot see that once it inlines both ends into one test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

TEST(CooccurrenceWindow, FurtherWindowsOfOneSizeAllocateNothing)
{
#if COUNTS_ALLOCATIONS
    image2d img;
    img.create(64, 64);
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (size_t k = 0; k < img.npixels(); k++)
        img.data[k] = u(rng);
    GLCP g;
    ASSERT_EQ(g.init(&img, 20, 20, 14), 0);
    const long before = allocations.load();
    for (int x = 7; x < 57; x += 3)
        for (int y = 7; y < 57; y += 5)
            ASSERT_EQ(g.init(&img, x, y, 14), 0);
    EXPECT_EQ(allocations.load() - before, 0);
#else
    GTEST_SKIP() << "the sanitizer runtime owns the allocation functions";
#endif
}

TEST(ThreadedScoring, ClassifyAndMatchAllocateNothing)
{
#if COUNTS_ALLOCATIONS
    // Two classes of three states of seven values, series of eight steps.
    dbhmm set;
    for (int c = 0; c < 2; c++) {
        hmm_params params;
        for (int i = 0; i < 3; i++) {
            params.trans.push_back({i == 0 ? 0.8 : 0.1, i == 1 ? 0.8 : 0.1, i == 2 ? 0.8 : 0.1});
            params.pi.push_back(1.0 / 3);
            params.means.push_back(std::vector<double>(7, 2.0 * i + 0.5 * c));
            std::vector<double> cov(49, 0.1);
            for (int k = 0; k < 7; k++)
                cov[k * 8] = 1.0 + 0.1 * i;
            params.covs.push_back(cov);
        }
        set.models[c] = new hmm;
        set_model(*set.models[c], params);
    }
    std::vector<dbhmm::thread_d> list;
    set.prepthread(1, 8, list);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 5.0);
    std::vector<std::vector<matrix>> series(50, std::vector<matrix>(8, matrix(7, 1)));
    for (auto& s : series)
        for (matrix& m : s)
            for (int k = 0; k < 7; k++)
                m.data[k] = u(rng);
    hmm& h = *set.models[0];
    const long before = allocations.load();
    int classes = 0;
    double sum = 0;
    for (auto& s : series) {
        classes += set.classify_t(s, list[0]);
        sum += h.match_t(s, list[0].alpha, list[0].scratch);
    }
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_TRUE(std::isfinite(sum));
    EXPECT_GT(classes, 0);
    set.cleanthreaddata(list);
#else
    GTEST_SKIP() << "the sanitizer runtime owns the allocation functions";
#endif
}

// The classifier's pixel loop: moving the window, taking its series and scoring it
// under the model set allocate nothing once the thread's storage is made.
TEST(CooccurrenceWindow, TheClassifiersPixelLoopAllocatesNothing)
{
#if COUNTS_ALLOCATIONS
    image2d img;
    img.create(48, 48);
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (size_t k = 0; k < img.npixels(); k++)
        img.data[k] = u(rng);
    hmm_params params = three_state_2d();
    params.means.assign(3, std::vector<double>(7, 0.5));
    params.covs.assign(3, std::vector<double>(49, 0.0));
    for (auto& c : params.covs)
        for (int k = 0; k < 7; k++)
            c[k * 8] = 1.0;
    dbhmm set;
    for (int id : {0, 1}) {
        set.models[id] = new hmm;
        set_model(*set.models[id], params);
    }
    std::vector<dbhmm::thread_d> scratch;
    set.prepthread(1, 30, scratch);
    GLCPsliding window;
    ASSERT_EQ(window.bind(&img, 14), 0);
    std::vector<matrix> series(8);
    const GLCP::mask m = {1, 1, 0, 0, 1};
    ASSERT_EQ(window.moveto(7, 7), 0);
    ASSERT_EQ(window.series(m, series), 7);
    const long before = allocations.load();
    int classes = 0;
    for (int y = 7; y < 41; y += 3)
        for (int x = 7; x < 41; x++) {
            ASSERT_EQ(window.moveto(x, y), 0);
            window.series(m, series);
            classes += set.classify_t(series, scratch[0]);
        }
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_GE(classes, 0);
    set.cleanthreaddata(scratch);
#else
    GTEST_SKIP() << "the sanitizer runtime owns the allocation functions";
#endif
}

}  // namespace
