#include "kldivergence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stdout_death.h"

namespace {

const double kLn2 = std::log(2.0);

// The divergence of two normalised histograms, written out from its definition.
double jensen_shannon(const std::vector<double>& p, const std::vector<double>& q)
{
    double d = 0;
    for (size_t i = 0; i < p.size(); i++) {
        const double m = 0.5 * (p[i] + q[i]);
        if (p[i] > 0)
            d += 0.5 * p[i] * std::log(p[i] / m);
        if (q[i] > 0)
            d += 0.5 * q[i] * std::log(q[i] / m);
    }
    return d;
}

TEST(Divergence, BinsAndHistogramsOfSmallSamples)
{
    const struct {
        const char* name;
        std::vector<double> p, q;
        double width;
        double nbins, scale, jsd;
        std::vector<double> probp, probq;
    } cases[] = {
        // Each sample in a bin of its own at the two ends of the range.
        {"far apart", {0, 0}, {10, 10}, 1, 10, 0.9, kLn2,
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // Value 1 lands on the last bin with fraction 0.
        {"equal pairs", {0, 1}, {0, 1}, 0.5, 2, 1, 0, {0.5, 0.5}, {0.5, 0.5}},
        // A width beyond the range: one bin, scale 0.
        {"one bin", {0, 3, 1}, {2, 2.5}, 100, 1, 0, 0, {1}, {1}},
        // Positions 0, 1, 2 and 0.5, 1.5: votes split between neighbouring bins.
        {"split votes", {0, 1.5, 3}, {0.75, 2.25}, 1, 3, 2.0 / 3, -1, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.25, 0.5, 0.25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kldivergence kl;
        const std::vector<double> p = c.p, q = c.q;
        const double d = kl.calc(p, q, c.width);
        EXPECT_EQ(p, c.p);  // taken by value
        EXPECT_EQ(kl.nbins, c.nbins);
        EXPECT_DOUBLE_EQ(kl.scale, c.scale);
        if (!c.probp.empty()) {
            ASSERT_EQ(kl.probp.size(), c.probp.size());
            for (size_t i = 0; i < c.probp.size(); i++) {
                EXPECT_DOUBLE_EQ(kl.probp[i], c.probp[i]) << i;
                EXPECT_DOUBLE_EQ(kl.probq[i], c.probq[i]) << i;
                EXPECT_DOUBLE_EQ(kl.probm[i], 0.5 * (c.probp[i] + c.probq[i])) << i;
            }
        }
        if (c.jsd >= 0) {
            EXPECT_NEAR(d, c.jsd, 1e-12);
        }
        EXPECT_NEAR(d, jensen_shannon(kl.probp, kl.probq), 1e-12);
    }
}

TEST(Divergence, SoftBinningSplitsAVoteOverTwoBins)
{
    kldivergence kl;
    std::vector<double> values = {2.25};
    std::vector<double> hist(5, 7.0);  // cleared first
    kl.calcprob(values, hist);
    EXPECT_EQ(hist, (std::vector<double>{0, 0, 0.75, 0.25, 0}));

    // At the last bin the fraction is dropped before the histogram is normalised.
    values = {4.5, 0};
    kl.calcprob(values, hist);
    EXPECT_EQ(hist, (std::vector<double>{2.0 / 3, 0, 0, 0, 1.0 / 3}));
}

TEST(Divergence, EqualSamplesGiveZeroAndDisjointOnesLn2)
{
    std::vector<double> a, b;
    for (int i = 0; i < 200; i++) {
        a.push_back(std::sin(i * 0.37));
        b.push_back(5 + std::sin(i * 0.37));
    }
    kldivergence kl;
    EXPECT_NEAR(kl.calc(a, a, 0.1), 0, 1e-12);
    const double d = kl.calc(a, b, 0.1);
    // Bins of one sample never meet the other's.
    EXPECT_NEAR(d, kLn2, 1e-12);
    EXPECT_LE(kl.calc(a, b, 3), kLn2);
}

// No histogram can be made: the process ends with the overflow line and status 1,
// before anything is sized.
TEST(DivergenceDeathTest, DataWithoutBinsEndWithOverflow)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::vector<double> p, q;
        double width;
    } cases[] = {
        {"all values equal", {2, 2, 2}, {2, 2}, 1},
        {"NaN opening the range", {nan, 1}, {0, 3}, 1},
        {"NaN inside a sample", {0, nan}, {3, 1}, 1},
        {"infinite value", {0, 1}, {inf}, 1},
        {"zero width", {0, 1}, {2, 3}, 0},
        {"negative width", {0, 1}, {2, 3}, -0.5},
        {"NaN width", {0, 1}, {2, 3}, nan},
        {"more bins than an int counts", {0, 1}, {2, 3}, 1e-300},
        {"empty sample", {}, {2, 3}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto divergence = [&] {
            kldivergence kl;
            kl.calc(c.p, c.q, c.width);
        };
        EXPECT_FATAL_STDOUT(divergence(), "^ERROR over flow\n$");
    }
}

TEST(DivergenceDeathTest, PositionsOutsideTheBinsEndWithOverflow)
{
    for (double v : {-1.5, 5.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(v);
        auto histogram = [&] {
            kldivergence kl;
            std::vector<double> values = {1, v};
            std::vector<double> hist(5);
            kl.calcprob(values, hist);
        };
        EXPECT_FATAL_STDOUT(histogram(), "^ERROR over flow\n$");
    }
}

}  // namespace
