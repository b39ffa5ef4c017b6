/*
 * These tests train a small Gaussian model per feature on hand-made rows and compare the stored
 * mean, variance and norm, the score and the printed text with worked values. Training comes first
 * in each case, since the score and the print read the entries it leaves in models. The second
 * argument of train sets how many leading columns of each row are used.
 */
#include "naivebayes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stdout_death.h"

namespace {

const double kPi = 3.14159265358979323846;

// Samples as the trainer takes them: pointers into rows the test owns.
struct sampleset {
    std::vector<std::vector<double>> rows;
    std::vector<double*> ptrs;
    // The pointers aim into the buffers held by rows, so rows must not be resized afterwards, and
    // a copied sampleset would still point into the one it was copied from.
    explicit sampleset(std::vector<std::vector<double>> r) : rows(std::move(r))
    {
        for (auto& row : rows)
            ptrs.push_back(row.data());
    }
};

TEST(NaiveBayes, OneFeatureFromTwoSamples)
{
    sampleset s({{1}, {3}});
    naivebayes nb;
    EXPECT_EQ(nb.train(s.ptrs, 1), 0);
    ASSERT_EQ(nb.models.size(), 1u);
    EXPECT_EQ(nb.nfeatures, 1);
    EXPECT_EQ(nb.nsamples, 2);
    EXPECT_DOUBLE_EQ(nb.models[0].mean, 2);
    EXPECT_DOUBLE_EQ(nb.models[0].variance, 2);  // divisor n - 1
    // 1 / sqrt(2 * pi * 2) = 0.28209479. At x = 2, the mean, the exponent is 0, so the score below
    // is just the logarithm of this norm.
    EXPECT_NEAR(nb.models[0].norm, 0.28209479, 1e-8);
    double x = 2;
    EXPECT_NEAR(static_cast<double>(nb.prob(&x)), -1.2655121, 1e-7);
}

TEST(NaiveBayes, TheScoreIsTheSumOfTheFeaturesLogDensities)
{
    sampleset s({{0, 10, 4}, {2, 14, 4.5}, {1, 12, 5}, {3, 16, 4.5}});
    naivebayes nb;
    nb.train(s.ptrs, 3);
    std::vector<double> x = {1.5, 11, 4.2};
    long double want = 0;
    for (int j = 0; j < 3; j++) {
        double m = 0, v = 0;
        for (auto& r : s.rows)
            m += r[j] / 4;
        for (auto& r : s.rows)
            v += (r[j] - m) * (r[j] - m) / 3;
        want += -0.5 * std::log(2 * kPi * v) - (x[j] - m) * (x[j] - m) / (2 * v);
    }
    EXPECT_NEAR(static_cast<double>(nb.prob(x)), static_cast<double>(want), 1e-12);
    EXPECT_EQ(nb.prob(x), nb.prob(x.data()));
}

// Exponential first, then the logarithm: far from the mean the score is -inf, and a
// feature without spread makes it NaN.
TEST(NaiveBayes, UnderflowGivesMinusInfinityAndZeroVarianceNaN)
{
    sampleset s({{1, 7}, {3, 7}});
    naivebayes nb;
    nb.train(s.ptrs, 2);
    EXPECT_TRUE(std::isinf(nb.models[1].norm));
    std::vector<double> x = {2, 7};
    EXPECT_TRUE(std::isnan(nb.prob(x)));
    // At the mean the exponent was 0 / 0, already NaN. One unit away it is minus infinity, so the
    // exponential is 0 and the infinite norm times 0 gives NaN again.
    x = {2, 8};
    EXPECT_TRUE(std::isnan(nb.prob(x)));

    nb.train(s.ptrs, 1);  // only the first feature
    // The exponent is -40 * 40 / 2 = -800, and exp(-800) is below the smallest double, so it
    // becomes 0 and its logarithm minus infinity.
    double far = 2 + 40 * std::sqrt(2.0);  // 40 standard deviations
    EXPECT_EQ(nb.prob(&far), -HUGE_VALL);

    // One sample: no variance at all.
    sampleset one(std::vector<std::vector<double>>{{5}});
    nb.train(one.ptrs, 1);
    EXPECT_TRUE(std::isnan(nb.models[0].variance));
}

TEST(NaiveBayes, RetrainingResizesTheEntries)
{
    sampleset s({{1, 2, 3}, {3, 6, 9}});
    naivebayes nb;
    nb.train(s.ptrs, 3);
    ASSERT_EQ(nb.models.size(), 3u);
    nb.train(s.ptrs, 1);
    ASSERT_EQ(nb.models.size(), 1u);
    EXPECT_EQ(nb.nfeatures, 1);
    EXPECT_DOUBLE_EQ(nb.models[0].mean, 2);
    nb.train(s.ptrs, 2);
    ASSERT_EQ(nb.models.size(), 2u);
    // Column 1 holds 2 and 6: mean 4, variance (4 + 4) / 1 = 8.
    EXPECT_DOUBLE_EQ(nb.models[1].mean, 4);
    EXPECT_DOUBLE_EQ(nb.models[1].variance, 8);
}

TEST(NaiveBayes, PrintsMeanAndVarianceOfEveryFeature)
{
    sampleset s({{1, 10}, {3, 20}});
    naivebayes nb;
    nb.train(s.ptrs, 2);
    int ret = 0;
    EXPECT_EQ(captured_stdout([&] { ret = nb.print(); }), "====\n  2\n  2\n====\n  15\n  50\n");
    EXPECT_EQ(ret, 1);
}

}  // namespace
