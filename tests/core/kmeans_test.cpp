/*
 * Checks kmeans on small point sets whose clusters can be worked out by hand. Some tests run the
 * whole of cluster(), while others set centres and sizes themselves and step through group(),
 * which assigns the points, and recalcenter(), which moves the centres, so that one pass can be
 * inspected. Results are read back from centres, assignment and clustersize. The last test drives
 * two implementations of the assignment pass side by side.
 */
#include "kmeans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "stdout_death.h"

TEST(KMeans, TwoGroupsWhateverTheStart)
{
    // Over many seeds both centres sometimes start on the same point; the empty
    // cluster is re-seeded and the result is the same.
    const double x[] = {0, 1, 10, 11};
    for (unsigned seed = 1; seed <= 40; seed++) {
        srandom(seed);
        kmeans km;
        km.load(x, 4);
        ASSERT_EQ(km.cluster(2), 0);
        double c0 = km.centres[0][0], c1 = km.centres[1][0];
        // Which centre gets index 0 depends on the start, so the pair is ordered before it is
        // compared with the means 0.5 and 10.5.
        if (c0 > c1)
            std::swap(c0, c1);
        EXPECT_EQ(c0, 0.5) << seed;
        EXPECT_EQ(c1, 10.5) << seed;
        EXPECT_EQ(km.clustersize(0), 2);
        EXPECT_EQ(km.clustersize(1), 2);
        EXPECT_EQ(km.classify(x), km.assignment[0]);
        EXPECT_NE(km.assignment[0], km.assignment[2]);
    }
}

TEST(KMeans, TiesGoToTheLowerIndex)
{
    kmeans km;
    const double x[] = {0.5};
    km.load(x, 1);
    km.centres = {new double[1]{0}, new double[1]{1}};
    km.sizes = {0, 0};
    // 0.5 lies equally far from centres 0 and 1, so only the index decides.
    EXPECT_EQ(km.classify(x), 0);
    EXPECT_EQ(km.group(), 0);
    EXPECT_EQ(km.assignment[0], 0);
    // A point nearer centre 1 changes its assignment.
    km.centres[1][0] = 0.6;
    // The squared distances are now 0.25 and 0.01, and the return value reports the change.
    EXPECT_EQ(km.group(), 1);
    EXPECT_EQ(km.assignment[0], 1);
}

TEST(KMeans, EmptyClusterIsReseededAndReportsSizeOne)
{
    kmeans km;
    const double x[] = {0, 1, 2};
    km.load(x, 3);
    // All three points are within 1 of the first centre and at least 98 from the second, which
    // therefore gets none.
    km.centres = {new double[1]{1}, new double[1]{100}};
    km.sizes = {0, 0};
    km.group();
    km.recalcenter();
    // The re-seeded cluster takes no point away from this one, so the reported sizes add up to 4
    // for three points.
    EXPECT_EQ(km.clustersize(0), 3);
    EXPECT_EQ(km.clustersize(1), 1);
    EXPECT_EQ(km.centres[0][0], 1);
    EXPECT_TRUE(km.centres[1][0] == 0 || km.centres[1][0] == 1 || km.centres[1][0] == 2);
    EXPECT_EQ(km.clustersize(7), 0);
}

TEST(KMeans, OneClusterIsTheMean)
{
    double p0[] = {0, 0}, p1[] = {2, 0}, p2[] = {1, 3};
    double* p[] = {p0, p1, p2};
    kmeans km;
    km.load(p, 3, 2);
    ASSERT_EQ(km.cluster(1), 0);
    EXPECT_EQ(km.centres[0][0], 1);
    EXPECT_EQ(km.centres[0][1], 1);
    EXPECT_EQ(km.clustersize(0), 3);
    EXPECT_EQ(km.group(), 0);
    // The distance is left squared: 1 + 9, with no root taken.
    EXPECT_EQ(km.distance(p1, p2), 10);
}

TEST(KMeans, LoadCopiesAndLoadNoCopyUsesTheCallersArrays)
{
    std::vector<double*> v{new double[1]{0}, new double[1]{1}, new double[1]{10}};
    {
        // The inner scope destroys km before the caller's arrays are read again.
        kmeans km;
        km.load(v.data(), 3, 1);
        EXPECT_NE(km.points[0], v[0]);
        km.loadnocopy(v, 1);
        EXPECT_EQ(km.points[2], v[2]);
        EXPECT_EQ(km.nocopy, 1);
        km.cluster(2);
    }
    // The caller's arrays are still there (and freed once, here).
    EXPECT_EQ(v[2][0], 10);
    for (double* d : v)
        delete[] d;
}

TEST(KMeans, RefusesImpossibleClusterings)
{
    kmeans km;
    EXPECT_EQ(km.classify(nullptr), -1);
    std::string said = captured_stdout([&] { EXPECT_EQ(km.cluster(2), -1); });
    EXPECT_EQ(said, "ERROR cannot make 2 clusters of 0 points\n");
    const double x[] = {1, 2};
    km.load(x, 2);
    said = captured_stdout([&] { EXPECT_EQ(km.cluster(3), -1); });
    EXPECT_EQ(said, "ERROR cannot make 3 clusters of 2 points\n");
    said = captured_stdout([&] { EXPECT_EQ(km.cluster(0), -1); });
    EXPECT_EQ(said, "ERROR cannot make 0 clusters of 2 points\n");
    EXPECT_TRUE(km.centres.empty());
}

TEST(KMeans, NanCentreEndsTheProcess)
{
    const double x[] = {0, std::nan(""), 3};
    kmeans km;
    km.load(x, 3);
    // The single cluster's mean includes the NaN point, so the centre itself becomes NaN.
    EXPECT_FATAL_STDOUT(km.cluster(1), "ERROR got nan as final in kmeans\n0\n");
}

// The two-centre assignment pass sums both distances together: it must assign
// exactly as the plain pass, ties, NaN and all.
TEST(KMeans, TwoCentreAssignmentIsThePlainOne)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0, 1);
    const int n = 3000, d = 7;
    std::vector<std::vector<double>> data(n, std::vector<double>(d));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < d; j++)
            data[i][j] = g(rng) + (i % 2 ? 1.5 : 0);
    // Each of the 7 coordinates adds exactly 0.25 to either squared distance, so the tie at 1.75
    // has no rounding in it.
    data[5] = std::vector<double>(d, 0.5);   // equally far from both centres below
    data[6][3] = std::nan("");
    std::vector<double*> p;
    for (auto& v : data)
        p.push_back(v.data());
    kmeans fast, plain;
    fast.loadnocopy(p, d);
    plain.loadnocopy(p, d);
    for (kmeans* k : {&fast, &plain}) {
        k->centres = {new double[d], new double[d]};
        k->sizes = {0, 0};
        for (int j = 0; j < d; j++) {
            k->centres[0][j] = 0;
            k->centres[1][j] = 1;
        }
    }
    // Each object moves its own centres, so a difference in one round would carry into the next.
    for (int round = 0; round < 4; round++) {
        EXPECT_EQ(fast.group(), plain.groupplain());
        EXPECT_EQ(fast.assignment, plain.assignment);
        fast.recalcenter();
        plain.recalcenter();
    }
    EXPECT_EQ(plain.assignment[5], 0);
}
