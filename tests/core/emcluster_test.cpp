/*
 * Exercises emcluster from loading points to choosing the number of mixtures. Data goes in through
 * loaddata; run fits a given count and returns the log-likelihood, while bicrun fits each count of
 * a range and returns the best one. The step tests call initmodels and then estep, mstep or
 * loglikely by hand, so that one rule shows at a time. Refusals and reports go to standard output,
 * which is why that text is captured and compared.
 */
#include "emcluster.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <regex>

#include "stdout_death.h"

namespace {

// Two well-separated clusters of 100 points each, interleaved (even indices
// around (0, 0), odd ones around (20, 10)): a sunflower pattern with Gaussian
// radial quantiles, sheared differently per cluster. tests/data/em_reference.py
// builds the same points and computes the reference values used below.
class EmTwoClusters : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 100; i++) {
            const double a = i * 2.399963229728653;
            // The quantile argument (i + 0.5) / 100 runs from 0.005 to 0.995, so the logarithm
            // never sees 0: r grows from about 0.1 at i = 0 to about 3.26 at i = 99. No random
            // numbers are involved, which lets the tests compare against fixed decimals.
            const double r = std::sqrt(-2.0 * std::log(1.0 - (i + 0.5) / 100));
            const double u = r * std::cos(a), v = r * std::sin(a);
            pts.push_back(new double[2]{1.5 * u, 0.5 * u + 0.8 * v});
            pts.push_back(new double[2]{20.0 + 0.7 * u, 10.0 - 0.3 * u + 1.2 * v});
        }
    }
    void TearDown() override
    {
        for (double* p : pts)
            delete[] p;
    }
    std::vector<double*> pts;
};

}  // namespace

TEST(EmLoad, StepKeepsEveryStepthPoint)
{
    std::vector<double*> v;
    for (int i = 0; i < 10; i++)
        v.push_back(new double[2]{static_cast<double>(i), static_cast<double>(-i)});
    emcluster em;
    // Indices 0 and 5 are kept from ten points. Step 20 below passes the end after index 0 and so
    // keeps one point; step 0 is refused with -1 and leaves no points, not those of the earlier
    // load.
    em.loaddata(v, 2, 5);
    ASSERT_EQ(em.npoints, 2);
    EXPECT_EQ(em.points[0].get(0, 0), 0);
    EXPECT_EQ(em.points[1].get(0, 0), 5);
    EXPECT_EQ(em.points[1].get(1, 0), -5);
    EXPECT_EQ(em.dimension, 2);
    em.loaddata(v, 2, 20);
    EXPECT_EQ(em.npoints, 1);
    EXPECT_EQ(em.loaddata(v, 2, 0), -1);
    EXPECT_EQ(em.npoints, 0);
    const double x[] = {1, 2, 3};
    em.loaddata(x, 3);
    EXPECT_EQ(em.npoints, 3);
    EXPECT_EQ(em.dimension, 1);
    EXPECT_EQ(em.points[2].get(0, 0), 3);
    for (double* p : v)
        delete[] p;
}

TEST_F(EmTwoClusters, FitRecoversBothClusters)
{
    emcluster em;
    em.loaddata(pts, 2, 1);
    long double L = 0;
    EXPECT_EQ(captured_stdout([&] { L = em.run(2); }), "");
    EXPECT_NEAR(static_cast<double>(L), -727.220197825, 1e-6);
    ASSERT_EQ(em.nmodels, 2);
    std::vector<gaussianmodel*> models = em.getmodels();
    ASSERT_EQ(models.size(), 2u);
    // Which component lands on which cluster depends on the k-means start, so the one near (0, 0)
    // is looked up first; 10 lies midway between the cluster centres 0 and 20 in the first
    // coordinate.
    const int k0 = models[0]->mean.get(0, 0) < 10 ? 0 : 1;
    gaussianmodel& g = *models[k0];
    EXPECT_NEAR(g.mean.get(0, 0), 0.00242269, 1e-8);
    EXPECT_NEAR(g.mean.get(1, 0), -0.01390685, 1e-8);
    EXPECT_NEAR(g.covariance.get(0, 0), 2.23332777, 1e-8);
    EXPECT_NEAR(g.covariance.get(0, 1), 0.69424031, 1e-8);
    EXPECT_NEAR(g.covariance.get(1, 1), 0.85477267, 1e-8);
    EXPECT_NEAR(models[1 - k0]->mean.get(0, 0), 20, 0.01);
    EXPECT_NEAR(em.pi[0], 0.5, 1e-9);
    EXPECT_NEAR(em.pi[1], 0.5, 1e-9);

    // The mixture density at a point is its largest weighted component.
    const double at[] = {0, 0};
    EXPECT_EQ(em.prob(at), std::max(em.pi[0] * em.models[0].prob(at), em.pi[1] * em.models[1].prob(at)));

    const std::string printed = captured_stdout([&] { em.printmodels(); });
    // rfind with position 0 matches at the start or not at all, so this is a prefix test. The 100
    // after the weight equals 0.5 x 200 points.
    EXPECT_EQ(printed.rfind("===========================\npi: 0.5 100\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("\n---------------------------\n===========================\npi: 0.5 100\n"),
              std::string::npos);
    for (gaussianmodel* m : models)
        delete m;
}

namespace {

int clock_calls = 0;

// Has the signature of time, but the constant 99 gives both runs the same seed.
time_t counting_clock(time_t* t)
{
    clock_calls++;
    if (t)
        *t = 99;
    return 99;
}

}  // namespace

TEST_F(EmTwoClusters, FixedSeedClockRepeatsTheFit)
{
    EXPECT_EQ(emcluster().seedclock, &::time);
    // Four components for two clusters: where they end depends on the k-means start.
    std::vector<double> means[2];
    for (int run = 0; run < 2; run++) {
        emcluster em;
        em.seedclock = counting_clock;
        em.loaddata(pts, 2, 1);
        // Reset after loading, so that the expected count of 1 covers run alone: one fit reads the
        // clock once.
        clock_calls = 0;
        captured_stdout([&] { em.run(4); });
        EXPECT_EQ(clock_calls, 1);
        for (int k = 0; k < em.nmodels; k++)
            for (int j = 0; j < 2; j++)
                means[run].push_back(em.models[k].mean.get(j, 0));
    }
    ASSERT_EQ(means[0].size(), 8u);
    EXPECT_EQ(means[0], means[1]);
}

TEST_F(EmTwoClusters, BicScanPrintsEachScoreAndChoosesTwo)
{
    emcluster em;
    em.loaddata(pts, 2, 1);
    int chosen = 0;
    // Scores from tests/data/em_reference.py: K = 1: -5943.75, K = 2: -1581.6.
    EXPECT_EQ(captured_stdout([&] { chosen = em.bicrun(1, 2); }),
              "number of data points: 200\n"
              "trying 1 mixtures : -5943.75* \n"
              "trying 2 mixtures : -1581.6* \n");
    EXPECT_EQ(chosen, 2);

    // A third component splits a cluster and scores lower (its split depends on
    // the random start, so only the form of its line is fixed).
    const std::string out = captured_stdout([&] { chosen = em.bicrun(1, 3); });
    EXPECT_EQ(chosen, 2);
    // regex_match has to cover the whole output, so the missing asterisk in the third line is
    // itself a check: a score is starred when it beats those before it, and three mixtures must
    // stay below -1581.6.
    EXPECT_TRUE(std::regex_match(out, std::regex("number of data points: 200\n"
                                                 "trying 1 mixtures : -5943.75\\* \n"
                                                 "trying 2 mixtures : -1581.6\\* \n"
                                                 "trying 3 mixtures : -1[0-9]{3}(\\.[0-9]+)? \n")))
        << out;
}

TEST(EmScan, EmptyRangeAndRefusedCountsAreNeverChosen)
{
    emcluster em;
    const double x[] = {0, 0.1, 10, 10.1};
    em.loaddata(x, 4);
    int chosen = -1;
    // The range 3 to 2 holds no count, so only the header is printed and the result is 0, which is
    // not a count that can be fitted.
    EXPECT_EQ(captured_stdout([&] { chosen = em.bicrun(3, 2); }), "number of data points: 4\n");
    EXPECT_EQ(chosen, 0);
    // The first (and only) count has no fit: its NaN score is not chosen.
    EXPECT_EQ(captured_stdout([&] { chosen = em.bicrun(5, 5); }),
              "number of data points: 4\n"
              "trying 5 mixtures : ERROR cannot fit 5 mixtures to 4 points\n"
              "nan \n");
    EXPECT_EQ(chosen, 0);
    EXPECT_TRUE(em.getmodels().empty());
    // A range up to the largest count ends there.
    EXPECT_EQ(captured_stdout([&] { chosen = em.bicrun(INT_MAX - 1, INT_MAX); }),
              "number of data points: 4\n"
              "trying 2147483646 mixtures : ERROR cannot fit 2147483646 mixtures to 4 points\nnan \n"
              "trying 2147483647 mixtures : ERROR cannot fit 2147483647 mixtures to 4 points\nnan \n");
    EXPECT_EQ(chosen, 0);
}

TEST(EmRefusal, NoPointsOrMoreComponentsThanPoints)
{
    emcluster em;
    long double L = 0;
    EXPECT_EQ(captured_stdout([&] { L = em.run(2); }), "ERROR cannot fit 2 mixtures to 0 points\n");
    EXPECT_TRUE(std::isnan(static_cast<double>(L)));
    const double x[] = {1, 2};
    em.loaddata(x, 2);
    EXPECT_EQ(captured_stdout([&] { L = em.run(3); }), "ERROR cannot fit 3 mixtures to 2 points\n");
    EXPECT_TRUE(std::isnan(static_cast<double>(L)));
    // A refused run leaves no half-built models behind, even though points are loaded.
    EXPECT_EQ(em.nmodels, 0);
    EXPECT_EQ(em.models, nullptr);
    matrix I;
    EXPECT_EQ(captured_stdout([&] { EXPECT_EQ(em.initmodels(0, I), -1); }), "ERROR cannot fit 0 mixtures to 2 points\n");
}

TEST(EmSteps, LargeVarianceIsScaledAndTinyWeightsAreFloored)
{
    // One component over six points with variances 40000 and 1 and covariance 400/6.
    double p[6][2] = {{200, 1}, {-200, -1}, {200, 1}, {-200, -1}, {200, -1}, {-200, 1}};
    double* rows[6];
    for (int i = 0; i < 6; i++)
        rows[i] = p[i];
    emcluster em;
    em.loaddata(rows, 6, 2, 1);
    matrix I;
    ASSERT_EQ(em.initmodels(2, I), 0);
    EXPECT_TRUE(I.isidentity());
    // Filling resp by hand takes the place of estep: component 0 gets all six points in full,
    // component 1 a total of only 1e-9.
    for (int i = 0; i < 6; i++) {
        em.resp[i][0] = 1;
        em.resp[i][1] = 1e-9 / 6;
    }
    em.mstep();
    matrix c;
    em.models[0].getvariance(c);
    // The largest variance, 40000, is brought down to 10000 by a factor of 0.25 that applies to
    // the whole matrix, so the variance 1 becomes 0.25 and the covariance shrinks alike.
    EXPECT_DOUBLE_EQ(c.get(0, 0), 10000);
    EXPECT_DOUBLE_EQ(c.get(1, 1), 0.25);
    EXPECT_DOUBLE_EQ(c.get(0, 1), 400.0 / 6 * 0.25);
    EXPECT_DOUBLE_EQ(em.pi[0], 1.0);
    // The summed weight 1e-9 is raised to 1e-6 before the division by 6 points. pi[0] remains 6 /
    // 6 = 1, so the weights are not rescaled afterwards.
    EXPECT_EQ(em.pi[1], 1e-6 / 6);
}

TEST(EmSteps, PointThatNoComponentExplainsIsReported)
{
    // One dimension: a point 1000 deviations away has density 0 (no floor).
    const double x[] = {0, 1000};
    emcluster em;
    em.loaddata(x, 2);
    matrix I;
    ASSERT_EQ(em.initmodels(1, I), 0);
    matrix m(1, 1);
    m.data[0] = 0;
    em.models[0].setmean(m);
    em.models[0].setvariance(I);
    long double L = 0;
    EXPECT_EQ(captured_stdout([&] { L = em.loglikely(); }),
              "ERROR overall tmp is zero for datapoint\ndatapoint: 1\n1000 \n");
    // The point at the mean adds ln(1 / sqrt(6.283)), about -0.919. The other has exp(-500000),
    // which is 0 even as a long double, and counts as 1e-200, about -460.5, so the sum stays
    // finite.
    EXPECT_NEAR(static_cast<double>(L), std::log(1 / std::sqrt(6.283)) + std::log(1e-200), 1e-9);
}

TEST(EmSteps, NonFiniteVarianceEndsTheProcess)
{
    const double x[] = {0, 1, 5, 6};
    emcluster em;
    em.loaddata(x, 4);
    matrix I;
    ASSERT_EQ(em.initmodels(1, I), 0);
    em.estep();
    // One NaN responsibility spreads through the sums into both mean and variance. estep runs
    // first so that the other entries are ordinary values.
    em.resp[0][0] = std::nan("");
    EXPECT_FATAL_STDOUT(em.mstep(), "model 0 mean not good\nmodel 0 variance not good\n"
                                    "ERROR the fit of 1 mixtures failed: the variance of mixture 0 is not a number\n");
}
