// The descriptor and matching loops allocate per call or per descriptor, never per
// pixel or per pair: a descriptor of any size allocates nothing, gradient images
// their two buffers, candidate lists the same whatever the number of targets, and
// the distance split the same whatever the number of pairs.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>
#include <vector>

#include "allocation_count.h"
#include "featuresift.h"
#include "image2d.h"
#include "imagesift.h"

namespace {

#if COUNTS_ALLOCATIONS
// n descriptors with values spread at random.
std::vector<featuresift*> descriptors(int n, unsigned seed)
{
    // A fixed seed gives the same descriptors on each run, so the counts can be compared. The
    // caller owns the pointers and releases them with free_all.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<featuresift*> out;
    for (int i = 0; i < n; i++) {
        featuresift* f = new featuresift;
        for (double& v : f->desc)
            v = u(rng) / featuresift::kLength;
        out.push_back(f);
    }
    return out;
}

void free_all(std::vector<featuresift*>& v)
{
    for (featuresift* f : v)
        delete f;
    v.clear();
}

TEST(DescriptorAllocation, ADescriptorAllocatesNothingWhateverItsSize)
{
    image2d mag, ori;
    mag.create(400, 400);
    ori.create(400, 400);
    for (size_t i = 0; i < mag.npixels(); i++) {
        mag.data[i] = (i * 37 % 101) / 100.0;
        ori.data[i] = (i * 53 % 628) / 100.0 - 3.14;
    }
    for (int s : {69, 118, 201, 342}) {
        featuresift f;
        int result = -1;
        // allocations_of receives the lambda already wrapped in a std::function, so storage for
        // the wrapper falls outside the count.
        EXPECT_EQ(allocations_of([&] { result = f.init(&mag, &ori, 200, 200, s); }), 0) << s;
        EXPECT_EQ(result, 0) << s;
    }
}

TEST(DescriptorAllocation, GradientImagesAllocateTheirTwoBuffers)
{
    for (int side : {16, 200}) {
        image2d img, mag, ori;
        img.create(side, side);
        for (size_t i = 0; i < img.npixels(); i++)
            img.data[i] = (i * 37 % 101) / 100.0;
        imagesift s;
        // Exactly 2 for 16 x 16 and 200 x 200 alike; an extra buffer per row would give a count
        // that grows with the side.
        EXPECT_EQ(allocations_of([&] { s.calc_magori(img, &mag, &ori); }), 2) << side;
    }
}

// The 12 source descriptors stay fixed while the targets go from 10 to 400, that is from 120 pairs
// to 4800, so a count that differs must come from the targets.
TEST(DescriptorAllocation, CandidateListsAllocatePerDescriptorNotPerPair)
{
    long counts[2];
    int k = 0;
    for (int targets : {10, 400}) {
        std::vector<featuresift*> from = descriptors(12, 1), to = descriptors(targets, 2);
        imagesift s;
        std::map<unsigned long, std::vector<imagesift::featurepair>> out;
        // The capture is started and ended outside the counted call, so its own allocations do not
        // enter the numbers.
        testing::internal::CaptureStdout();
        counts[k++] = allocations_of([&] { s.match(from, to, out); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.size(), 12u);
        // The pairs go before the descriptors are deleted, so the map is not left with pointers to
        // freed objects.
        out.clear();
        free_all(from);
        free_all(to);
    }
    EXPECT_EQ(counts[0], counts[1]);
}

TEST(DescriptorAllocation, TheDistanceSplitAllocatesPerCallNotPerPair)
{
    long counts[2];
    int k = 0;
    for (int n : {10, 1000}) {
        std::list<imagesift::featurepair> pairs;
        // Even indices lie just above 0.1 and odd ones just below 0.9. For n = 1000 the groups
        // reach 0.10998 and 0.89001, still far apart, so half of the pairs remain. The list is
        // filled before counting starts.
        for (int i = 0; i < n; i++)
            pairs.push_back({nullptr, nullptr, i % 2 == 0 ? 0.1 + i * 1e-5 : 0.9 - i * 1e-5});
        imagesift s;
        testing::internal::CaptureStdout();
        counts[k++] = allocations_of([&] { s.cluster_filter(pairs); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(pairs.size(), (size_t)n / 2);
    }
    EXPECT_EQ(counts[0], counts[1]);
}
#else
// Leaves a visible skip in the results where the counting tests are not built.
TEST(DescriptorAllocation, NotCountedUnderTheSanitizer)
{
    GTEST_SKIP() << "the sanitizer runtime owns the allocation functions";
}
#endif

}  // namespace
