// A classifier computes one co-occurrence window per pixel: once an object has seen
// a window of a size, further windows of that size allocate nothing. Counted through
// the global allocation functions of this test binary (not in sanitizer builds, whose
// runtime owns them).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "GLCP.h"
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

}  // namespace
