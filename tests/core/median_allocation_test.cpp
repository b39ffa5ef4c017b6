// Both median filters visit every pixel with one window buffer per call (per thread
// for the volume): the allocations of a call do not grow with the number of pixels.
// Counted through the global allocation functions of this test binary, replaced
// here for all of it (not in sanitizer builds, whose runtime owns them).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "allocation_count.h"
#include "image2d.h"
#include "image3d.h"
#include "stdout_death.h"

#if COUNTS_ALLOCATIONS
std::atomic<long> core_test_allocations{0};

void* operator new(std::size_t n)
{
    core_test_allocations++;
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

#if COUNTS_ALLOCATIONS
TEST(MedianAllocation, ThePictureFilterAllocatesPerCallNotPerPixel)
{
    long counts[2];
    int k = 0;
    for (int side : {12, 48}) {
        image2d img;
        img.create(side, side);
        for (size_t i = 0; i < img.npixels(); i++)
            img.data[i] = (i * 37 % 101) / 100.0;
        counts[k++] = allocations_of([&] { img.median(2); });
    }
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_LE(counts[1], 2);
}

TEST(MedianAllocation, TheVolumeFilterAllocatesPerCallNotPerVoxel)
{
    long counts[2];
    int k = 0;
    for (int side : {6, 30}) {
        image3d v;
        captured_stdout([&] { v.create(side, side, 4); });
        for (size_t i = 0; i < v.nvoxels(); i++)
            v.data[i] = (i * 37 % 101) / 100.0;
        testing::internal::CaptureStdout();
        counts[k++] = allocations_of([&] { v.medianfilter(3); });
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_LE(counts[1], 3);  // the new volume and one window per thread
}
#else
TEST(MedianAllocation, NotCountedUnderTheSanitizer)
{
    GTEST_SKIP() << "the sanitizer runtime owns the allocation functions";
}
#endif

}  // namespace
