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
#include "dbhmm.h"
#include "hmm_fixture.h"
#include "image2d.h"

#if defined(__SANITIZE_ADDRESS__)
#define COUNTS_ALLOCATIONS 0
#else
#define COUNTS_ALLOCATIONS 1

namespace {
std::atomic<long> allocations{0};
}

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
        hmm_spec spec;
        for (int i = 0; i < 3; i++) {
            spec.trans.push_back({i == 0 ? 0.8 : 0.1, i == 1 ? 0.8 : 0.1, i == 2 ? 0.8 : 0.1});
            spec.pi.push_back(1.0 / 3);
            spec.means.push_back(std::vector<double>(7, 2.0 * i + 0.5 * c));
            std::vector<double> cov(49, 0.1);
            for (int k = 0; k < 7; k++)
                cov[k * 8] = 1.0 + 0.1 * i;
            spec.covs.push_back(cov);
        }
        set.models[c] = new hmm;
        set_model(*set.models[c], spec);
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

}  // namespace
