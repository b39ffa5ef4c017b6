/*
 * Pins down gaussianmodel's density, in places to the last bit, together with its cache, locks and
 * byte format. A model gets its size, mean and covariance; a factor of the covariance is then
 * cached by cachecholesky or by the first prob, and setmean or zero drops it again. prob_t on a
 * cached model takes no lock, so threads can share the model. Single-point densities are the
 * reference for the series forms, and the plain loop for the faster quadratic forms. Long doubles
 * are compared over 10 bytes, the x87 value without its padding.
 */
#include "gaussianmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "matrix_fixture.h"
#include "stdout_death.h"

namespace {

void setup(gaussianmodel& g, int d, std::initializer_list<double> mean, std::initializer_list<double> cov)
{
    // init comes first because it fixes the size that the mean (d x 1) and the covariance (d x d)
    // have to match. Calling setup again on a used model replaces all three, which the tests rely
    // on.
    g.init(d);
    matrix m = make(d, 1, mean), c = make(d, d, cov);
    g.setmean(m);
    g.setvariance(c);
}

// The density through each of its three entry points, which must agree exactly.
long double all_three(gaussianmodel& g, std::initializer_list<double> x)
{
    matrix xm = make(static_cast<int>(x.size()), 1, x);
    std::vector<double> xv(x);
    const long double a = g.prob(xm);
    const long double b = g.prob(xv.data());
    // prob_t uses the cache only if it is already there, so it is built here. The two calls below
    // cover a caller's buffer and a null one.
    g.cachecholesky();
    std::vector<long double> buf(x.size());
    const long double c = g.prob_t(xm, buf.data());
    const long double d = g.prob_t(xm, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, d);
    return a;
}

bool lock_is_free(const matrix& m)
{
    // A nonzero result means the lock is still held. Trying instead of waiting turns a would-be
    // deadlock into a failed check, and a lock that was taken is given back at once.
    if (pthread_mutex_trylock(&m.lock) != 0)
        return false;
    pthread_mutex_unlock(&m.lock);
    return true;
}

// With 3.1415 for pi this is about 3e-5 above -ln(2 pi), which moves a density of 0.159 by about
// 5e-6, far more than the tolerances below. Expected values have to use the same figure.
const double kConst = -1.83784757342081;  // -ln(2 x 3.1415)

}  // namespace

TEST(GaussianDensity, HandWorkedValuesOfTheSystemsForm)
{
    gaussianmodel g;
    setup(g, 2, {0, 0}, {1, 0, 0, 1});
    EXPECT_NEAR(all_three(g, {0, 0}), std::exp(kConst), 1e-16);
    EXPECT_NEAR(all_three(g, {0, 0}), 0.1591596, 1e-7);

    // Covariance [[4,2],[2,3]]: factor diagonal (2, sqrt 2); the quadratic form
    // uses the diagonal only, so at (2, 0) q = (2/2)^2 = 1.
    setup(g, 2, {0, 0}, {4, 2, 2, 3});
    // ln(2 sqrt 2) is half the logarithm of the determinant 8. With the full inverse q would be
    // 1.5 at this point, not 1, so 0.0341303 holds for the diagonal form alone.
    const double expect = std::exp(kConst - std::log(2 * std::sqrt(2.0)) - 0.5);
    EXPECT_NEAR(all_three(g, {2, 0}), expect, 1e-15);
    EXPECT_NEAR(expect, 0.0341303, 1e-7);

    // 3 x 3: factor [[2,6,-8],[0,1,5],[0,0,3]]; x - mean = (1, -2, -2).
    setup(g, 3, {1, 2, 3}, {4, 12, -16, 12, 37, -43, -16, -43, 98});
    // Each difference is divided by its diagonal entry and squared: (1/2)^2 + (-2/1)^2 + (-2/3)^2,
    // about 4.694. In lognorm, 1.5 is d / 2 and 6 is the product 2 x 1 x 3.
    const double q = 0.25 + 4 + 4.0 / 9;
    const double lognorm = 1.5 * kConst - std::log(6.0);
    EXPECT_NEAR(all_three(g, {2, 0, 1}), std::exp(lognorm - 0.5 * q), 1e-17);
    EXPECT_NEAR(static_cast<double>(g.lognorm), lognorm, 1e-14);

    // Far from the mean the density is floored at exactly 1e-14 (d > 1).
    setup(g, 2, {0, 0}, {1, 0, 0, 1});
    // Here q = 10000, and exp(-5000) is above 0 as a long double but below the floor. The floor is
    // the double 1e-14 widened, which need not equal 1e-14L, hence the cast.
    EXPECT_EQ(all_three(g, {100, 0}), static_cast<long double>(1e-14));
}

TEST(GaussianDensity, OneDimensionIsUnflooredAndUsesTheSameConstant)
{
    gaussianmodel g;
    setup(g, 1, {3}, {1});
    EXPECT_NEAR(all_three(g, {3}), 1 / std::sqrt(6.283), 1e-15);
    EXPECT_NEAR(all_three(g, {3}), 0.3989482, 1e-7);
    // Ten deviations out q is 100 and the density about 8e-23, which is returned as it is.
    const long double far = all_three(g, {13});
    EXPECT_GT(far, 0);
    EXPECT_LT(far, 1e-14L);
    setup(g, 1, {0}, {4});
    EXPECT_NEAR(all_three(g, {2}), 1 / std::sqrt(8 * 3.1415) * std::exp(-0.5), 1e-15);
}

TEST(GaussianCache, ChangesInvalidateAndTheFactorIsRebuilt)
{
    gaussianmodel g;
    setup(g, 3, {0, 0, 0}, {4, 12, -16, 12, 37, -43, -16, -43, 98});
    g.cachecholesky();
    EXPECT_EQ(g.cached, 1);
    matrix m = make(3, 1, {1, 1, 1});
    g.setmean(m);
    // The factor depends on the covariance alone, but a new mean drops the cache too; the next
    // prob rebuilds it unasked.
    EXPECT_EQ(g.cached, 0);
    g.prob(m);
    EXPECT_EQ(g.cached, 1);
    // The covariance kept its determinant from the first factorisation.
    EXPECT_EQ(g.covariance.detvalid, 1);
    EXPECT_TRUE(lock_is_free(g.covariance));
    EXPECT_TRUE(lock_is_free(g.chol));
    g.zero();
    EXPECT_EQ(g.cached, 0);
}

TEST(GaussianCache, SingularCovarianceIsWiggledUntilItFactorises)
{
    // A zero pivot used to pass as success and end later in "normal inf error";
    // now the factorisation fails, the diagonal is wiggled and the retry succeeds.
    srandom(5);
    gaussianmodel g;
    setup(g, 2, {0, 0}, {1, 1, 1, 1});
    const long double p = g.prob(make(2, 1, {0, 0}).data);
    EXPECT_TRUE(std::isfinite(static_cast<double>(p)));
    // [[1, 1], [1, 1]] has pivots 1 and 0. Getting the second above 0 may raise the first variance
    // by less than 0.006, so the model stays close to the one that was set.
    EXPECT_GT(g.chol.get(1, 1), 0);
    EXPECT_GE(g.covariance.get(0, 0), 1);
    EXPECT_LT(g.covariance.get(0, 0), 1 + 6 * 0.001);
}

TEST(GaussianCache, CovarianceThatCannotBeFactorisedEndsTheProcess)
{
    gaussianmodel g;
    // Small additions to the diagonal cannot lift -5 above 0, so the retries run out.
    setup(g, 3, {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, -5});
    EXPECT_FATAL_STDOUT(g.cachecholesky(), "covariance wiggled 5 times with out success\n"
                                           "ERROR a Gaussian model of 3 values has no usable covariance");
    gaussianmodel h;
    setup(h, 3, {0, 0, 0}, {-1, 0, 0, 0, -1, 0, 0, 0, 1});  // positive determinant, not definite
    // A check of the determinant's sign alone would let h pass; its first pivot, -1, is what rules
    // it out. This time the factorisation is reached through prob, which does it on demand.
    matrix origin = make(3, 1, {0, 0, 0});
    EXPECT_FATAL_STDOUT(h.prob(origin), "covariance wiggled 5 times with out success");
}

TEST(GaussianDensity, NonFiniteDensityEndsTheProcessWithAReport)
{
    gaussianmodel g;
    setup(g, 2, {0, 0}, {1, 0, 0, 1});
    matrix x = make(2, 1, {std::nan(""), 0});
    // A NaN must not be taken for a small density and floored. The pattern accepts nan with or
    // without a minus, as the printed sign depends on how the NaN arose.
    EXPECT_FATAL_STDOUT(g.prob(x), "normal inf error\n-?nan\n.* - 0.5 \\* -?nan\n.*data points:\n-?nan \n0 \n\nmean\n0 \n0 \n\n"
                                       "ERROR the density of a Gaussian model of 2 values at a data point is not a number\n");
}

TEST(GaussianParameters, SplitFixAndCopies)
{
    gaussianmodel g, other;
    setup(g, 2, {0, 0}, {4, 0, 0, 9});
    other.init(2);
    // The two means move one standard deviation apart from the old one, sqrt(4) = 2 and sqrt(9) =
    // 3: up in g, down in other, which also receives the covariance.
    g.split(other);
    EXPECT_EQ(g.mean.get(0, 0), 2);
    EXPECT_EQ(g.mean.get(1, 0), 3);
    EXPECT_EQ(other.mean.get(0, 0), -2);
    EXPECT_EQ(other.mean.get(1, 0), -3);
    EXPECT_EQ(other.covariance.get(1, 1), 9);
    g.split(g);  // with itself: nothing changes, no deadlock
    EXPECT_EQ(g.mean.get(0, 0), 2);

    setup(g, 2, {1, 2}, {0, 0.5, 0.5, 5});
    // Only the variance 0 is raised, to 1e-4. The result [[1e-4, 0.5], [0.5, 5]] has a negative
    // determinant, yet isgood returns 1: that answer does not promise a covariance that can be
    // factorised.
    g.fixcovariance();
    EXPECT_EQ(g.covariance.get(0, 0), 1e-4);
    EXPECT_EQ(g.covariance.get(0, 1), 0.5);
    EXPECT_EQ(g.covariance.get(1, 1), 5);
    EXPECT_EQ(g.isgood(), 1);

    gaussianmodel a, b;
    a = g;
    g.copy(b);
    for (gaussianmodel* m : {&a, &b}) {
        EXPECT_EQ(m->size(), 2);
        EXPECT_EQ(m->cached, 0);
        EXPECT_EQ(m->mean.get(1, 0), 2);
        EXPECT_EQ(m->covariance.get(1, 0), 0.5);
    }
    a = a;
    g.copy(g);

    matrix bad = make(2, 1, {std::nan(""), 0});
    a.setmean(bad);
    EXPECT_EQ(a.isgood(), 0);

    std::ostringstream os;
    setup(g, 2, {1, 2}, {4, 2, 2, 3});
    os << g;
    // One line for each value: its mean, a tab, then its row of the covariance.
    EXPECT_EQ(os.str(), "1\t4 2 \n2\t2 3 \n");
}

TEST(GaussianSerialize, HandWrittenBytesAndRoundTrip)
{
    gaussianmodel g;
    setup(g, 2, {1, 2}, {4, 2, 2, 3});
    // 4 bytes for d plus d + d x d doubles: 4 + 6 x 8 = 52 here, 4 + 12 x 8 = 100 for three
    // values. No padding follows the int32, so the doubles start at offset 4 and are copied as
    // bytes.
    ASSERT_EQ(g.getserializedsize(), 52);
    // int32 d = 2, mean (1, 2), covariance row by row (4, 2, 2, 3).
    char expect[52];
    const int32_t d = 2;
    const double v[6] = {1, 2, 4, 2, 2, 3};
    std::memcpy(expect, &d, 4);
    std::memcpy(expect + 4, v, 48);
    char out[52];
    g.serialize(out);
    EXPECT_EQ(0, std::memcmp(out, expect, 52));

    gaussianmodel back;
    setup(back, 3, {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    back.cachecholesky();
    // The target starts with another size and a filled cache, so a stale factor or dimension would
    // show. Doubles pass through the bytes unchanged, which allows the exact comparison of
    // densities.
    back.deserialize(expect, 52);
    EXPECT_EQ(back.size(), 2);
    EXPECT_EQ(back.cached, 0);
    EXPECT_EQ(back.prob(make(2, 1, {2, 0}).data), g.prob(make(2, 1, {2, 0}).data));

    gaussianmodel three;
    three.init(3);
    EXPECT_EQ(three.getserializedsize(), 100);
}

TEST(GaussianSerialize, ShortOrMismatchedBlobsEndTheProcess)
{
    char blob[52] = {};
    const int32_t d = 2;
    std::memcpy(blob, &d, 4);
    gaussianmodel g;
    // Lengths 0 and 3 cannot even hold the int32, so the length has to be checked before d is
    // read; 51 is one byte short for d = 2.
    EXPECT_FATAL_STDOUT(g.deserialize(blob, 0), "ERROR unexpected size in serializing...");
    EXPECT_FATAL_STDOUT(g.deserialize(blob, 3), "ERROR unexpected size in serializing...");
    EXPECT_FATAL_STDOUT(g.deserialize(blob, 51), "ERROR unexpected size in serializing...");
    // For 2^30 values a size worked out in 32 bits would wrap round to 4, less than the 52 bytes
    // given, so the check has to hold up against overflow.
    const int32_t huge = 1 << 30;
    std::memcpy(blob, &huge, 4);
    EXPECT_FATAL_STDOUT(g.deserialize(blob, 52), "ERROR unexpected size in serializing...");
    // A mean of the wrong shape would overrun the caller's buffer.
    gaussianmodel h;
    h.init(2);
    matrix m = make(3, 1, {1, 2, 3});
    h.setmean(m);
    char out[52];
    EXPECT_FATAL_STDOUT(h.serialize(out), "ERROR unexpected size in serializing...");
}

TEST(GaussianThreads, ProbTTakesNoLockAndMatchesProb)
{
    const int d = 13;
    srandom(17);
    matrix a;
    a.initrand(d, d);
    a.divide(1e9);
    matrix cov;
    // A matrix times its own transpose has no negative eigenvalues; the 1 added to each diagonal
    // entry below makes it positive definite, so it can be factorised as it stands.
    cov.transposemult(a, a);
    for (int i = 0; i < d; i++)
        cov.set(cov.get(i, i) + 1, i, i);
    matrix mean;
    mean.initrand(d, 1);
    mean.divide(1e8);

    gaussianmodel g;
    g.init(d);
    g.setmean(mean);
    g.setvariance(cov);

    std::vector<matrix> points(200);
    std::vector<long double> expect(points.size());
    for (size_t i = 0; i < points.size(); i++) {
        points[i].initrand(d, 1);
        points[i].divide(1e10);
        points[i].add(mean);
        // The reference values are taken before the locks are held, because the locked path could
        // not finish afterwards.
        expect[i] = g.prob(points[i]);
        ASSERT_GT(expect[i], 1e-14L);  // real values, not the floor
    }
    // An uncached model falls back to the locked path.
    gaussianmodel fresh;
    fresh = g;
    EXPECT_EQ(fresh.prob_t(points[0], nullptr), expect[0]);

    g.cachecholesky();
    // Hold every lock prob_t could want: the threads still finish.
    pthread_mutex_lock(&g.lock);
    pthread_mutex_lock(&g.invchol.lock);
    pthread_mutex_lock(&g.mean.lock);
    for (matrix& p : points)
        pthread_mutex_lock(&p.lock);
    // One slot for each thread, so the counters need neither a lock nor atomics.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            std::vector<long double> buf(d);
            for (int rep = 0; rep < 50; rep++)
                for (size_t i = 0; i < points.size(); i++)
                    if (g.prob_t(points[i], buf.data()) != expect[i])
                        mismatches[t]++;
        });
    // Joining while the locks are still held is the heart of the test: a thread that wanted one
    // would hang here, whereas unlocking first would let it through.
    for (std::thread& t : threads)
        t.join();
    for (matrix& p : points)
        pthread_mutex_unlock(&p.lock);
    pthread_mutex_unlock(&g.mean.lock);
    pthread_mutex_unlock(&g.invchol.lock);
    pthread_mutex_unlock(&g.lock);
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

TEST(GaussianDensity, DiagonalQuadraticFormMatchesThePlainLoopBitForBit)
{
    srandom(29);
    for (int d = 1; d <= 17; d++)
        for (int rep = 0; rep < 50; rep++) {
            std::vector<long double> diff(d);
            std::vector<double> x(d), m(d), ic(d * d), icd(d);
            for (int k = 0; k < d; k++) {
                x[k] = static_cast<double>(random() % 2000001 - 1000000) / 3333.0;
                m[k] = static_cast<double>(random() % 2001 - 1000) / 77.0;
                diff[k] = x[k] - m[k];
            }
            // What invertU makes of a factor: the reciprocal diagonal, +0 above it
            // and -0 below it.
            for (int r = 0; r < d; r++)
                for (int c = 0; c < d; c++)
                    ic[r * d + c] = r < c ? 0.0 : -0.0;
            // The + 1 keeps the divisor above 0. Both forms get the same reciprocals, so they can
            // differ only in rounding and in how zeros are treated.
            for (int k = 0; k < d; k++)
                icd[k] = ic[k * d + k] = 1.0 / (static_cast<double>(random() % 100000 + 1) / 7777.0);
            if (rep % 5 == 0) {
                // An exact zero difference at a position that moves with rep; rep % d keeps it in
                // range.
                x[rep % d] = m[rep % d];
                diff[rep % d] = 0;
            }
            const long double plain = gaussian_quadform_plain(diff.data(), ic.data(), d);
            const long double diag = gaussian_quadform_diagonal(x.data(), m.data(), icd.data(), d);
            ASSERT_EQ(std::memcmp(&plain, &diag, 10), 0) << "d " << d;
        }
}

TEST(GaussianDensity, CacheKeepsTheReciprocalDiagonalAndNonFinitePointsStillFail)
{
    gaussianmodel g;
    g.init(3);
    matrix mean, cov;
    const double m[] = {1, 2, 3}, c[] = {4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2};
    mean.init(m, 3, 1);
    cov.init(c, 3, 3);
    g.setmean(mean);
    g.setvariance(cov);
    g.cachecholesky();
    ASSERT_EQ(g.invdiag.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(g.invdiag[i], g.invchol.get(i, i));
    // The full form gives NaN for an infinite coordinate (inf x 0): the failure
    // report, not the floor.
    const double far[] = {1, std::numeric_limits<double>::infinity(), 3};
    // With the diagonal alone q would be infinite, and exp(-inf) = 0 would be raised to 1e-14 as
    // if the point were merely far away.
    EXPECT_FATAL_STDOUT(g.prob(far), "normal inf error");
}

TEST(GaussianDensity, SeriesFormGivesEachPointsDensityBitForBit)
{
    srandom(31);
    for (int d : {1, 2, 7, 13, 40}) {
        gaussianmodel g;
        g.init(d);
        matrix mean(d, 1), b(d, d), cov;
        for (int i = 0; i < d; i++)
            mean.data[i] = static_cast<double>(random() % 2001 - 1000) / 300.0;
        for (int i = 0; i < d * d; i++)
            b.data[i] = static_cast<double>(random() % 2001 - 1000) / 1000.0;
        cov.transposemult(b, b);
        for (int i = 0; i < d; i++)
            cov.data[i * d + i] += 0.5;
        g.setmean(mean);
        g.setvariance(cov);
        g.cachecholesky();
        // Points near the mean and far from it (floored), an exact hit, strided output.
        std::vector<matrix> pts(30, matrix(d, 1));
        // Points before 20 lie within about 1.1 of the mean in each value, later ones up to 50
        // away; at point 3 q is 0.
        for (size_t k = 0; k < pts.size(); k++)
            for (int i = 0; i < d; i++)
                pts[k].data[i] = mean.data[i] + (k == 3 ? 0.0 : static_cast<double>(random() % 2001 - 1000) / (k < 20 ? 900.0 : 20.0));
        std::vector<long double> out(pts.size() * 3, -1), buf(d);
        // Results go to indices 1, 4, 7 and so on; the -1 kept at index 3k shows that the slot
        // before each result is left alone.
        g.prob_t(pts.data(), static_cast<int>(pts.size()), out.data() + 1, 3, buf.data());
        for (size_t k = 0; k < pts.size(); k++) {
            const long double one = g.prob_t(pts[k], buf.data());
            ASSERT_EQ(std::memcmp(&one, &out[k * 3 + 1], 10), 0) << "d " << d << " point " << k;
            EXPECT_EQ(out[k * 3], -1);
        }
    }
}

TEST(GaussianDensity, FastQuadraticFormMatchesThePlainLoopBitForBit)
{
    srandom(23);
    for (int d = 1; d <= 17; d++)
        for (int rep = 0; rep < 20; rep++) {
            std::vector<long double> diff(d);
            std::vector<double> ic(d * d);
            for (int k = 0; k < d; k++)
                diff[k] = static_cast<double>(random() % 20001 - 10000) / 3333.0;
            for (double& v : ic)
                v = static_cast<double>(random() % 20001 - 10000) / 7777.0;
            // The matrix is dense here, so entries off the diagonal count too. Floating-point
            // addition is not associative: a faster loop that adds in another order can change the
            // last bits and fail.
            const long double plain = gaussian_quadform_plain(diff.data(), ic.data(), d);
            const long double fast = gaussian_quadform(diff.data(), ic.data(), d);
            ASSERT_EQ(std::memcmp(&plain, &fast, 10), 0) << "d " << d;
        }
}

TEST(GaussianDensity, SeriesFormKeepsEveryRoundingOfThePlainForm)
{
    // Each scaled difference (x - m) / u(j,j) is rounded to a long double and then
    // to a double. The cases where that differs from one rounding to a double are
    // rare (about one product in two thousand), so points are made of them here,
    // beside differences of 0, tiny and huge differences (squares beyond the
    // range of doubles) and points far enough for the floor, for dimensions on and
    // off every width a fast form may work in.
    srandom(37);
    for (int d : {2, 3, 4, 5, 7, 8, 9, 13, 32, 33}) {
        gaussianmodel g;
        g.init(d);
        matrix mean(d, 1), b(d, d), cov;
        for (int i = 0; i < d; i++)
            mean.data[i] = i == 1 ? 0.0 : static_cast<double>(random() % 2001 - 1000) / 300.0;
        for (int i = 0; i < d * d; i++)
            b.data[i] = static_cast<double>(random() % 2001 - 1000) / 1000.0;
        cov.transposemult(b, b);
        for (int i = 0; i < d; i++)
            cov.data[i * d + i] += 0.5;
        g.setmean(mean);
        g.setvariance(cov);
        g.cachecholesky();
        ASSERT_EQ(static_cast<int>(g.invdiag.size()), d);
        int twice = 0;
        std::vector<matrix> pts(41, matrix(d, 1));
        for (size_t k = 0; k < pts.size(); k++)
            for (int i = 0; i < d; i++) {
                const double m = mean.data[i], r = g.invdiag[i];
                double x = m + static_cast<double>(random() % 2001 - 1000) / 700.0;
                // Using k + i shifts the cases by one value from point to point, so a kind of
                // difference meets changing positions; remainder 6 keeps the ordinary value.
                switch ((k + i) % 7) {
                case 0:
                case 1:
                case 2:
                    // Search for a value whose product rounds twice differently.
                    for (;;) {
                        const double diff = x - m;
                        // The left side rounds to a long double and then to a double, the right
                        // side straight to a double. They part when the first rounding lands on
                        // the midpoint between two doubles.
                        if (static_cast<double>(static_cast<long double>(diff) * r) != diff * r)
                            break;
                        x = m + static_cast<double>(random() % 2000001 - 1000000) / 400000.0;
                    }
                    twice++;
                    break;
                case 3:
                    if (k % 3 == 0)
                        x = m;
                    break;
                case 4:
                    // The mean of value 1 is 0: differences down to subnormal ones.
                    if (i == 1 && k % 5 == 0)
                        x = 1e-300 * (1 + static_cast<double>(random() % 100));
                    else if (i == 1 && k % 5 == 1)
                        x = -4e-320;
                    break;
                case 5:
                    // The squares 1e400 and 1e320 exceed a double's range of about 1.8e308 but fit
                    // a long double, so a kernel that squares in doubles has to cope with
                    // infinity. The offset 40 is for the floor.
                    if (k % 4 == 0)
                        x = (k % 8 == 0 ? 1e200 : 1e160) * (1 + static_cast<double>(random() % 100));
                    else if (k % 4 == 1)
                        x = m + 40;
                    break;
                }
                pts[k].data[i] = x;
            }
        // Cases 0 to 2 cover about 3/7 of the 41 x d values, near 17.6 d, so this bound notices if
        // the hard cases drop out of the data.
        EXPECT_GT(twice, 10 * d);
        std::vector<long double> out(pts.size(), -1), buf(d);
        g.prob_t(pts.data(), static_cast<int>(pts.size()), out.data(), 1, buf.data());
        for (size_t k = 0; k < pts.size(); k++) {
            const long double one = g.prob_t(pts[k], buf.data());
            ASSERT_EQ(std::memcmp(&one, &out[k], 10), 0) << "d " << d << " point " << k;
        }
    }
}

TEST(GaussianDensity, SeriesFormOfManyModelsGivesEachModelsDensity)
{
    // Models of one dimension go through the series kernel together (up to four a
    // pass); any other mix, one value, more values than the kernel holds, or a
    // model without a cache, is served point by point. Every density is a double.
    const struct {
        const char* what;
        std::vector<int> dims;
        bool cacheall;
    } cases[] = {
        {"three of 7 values", {7, 7, 7}, true},        {"six of 5 values: two passes", {5, 5, 5, 5, 5, 5}, true},
        {"dimensions differ", {7, 3, 7}, true},         {"one value among two", {2, 1, 2}, true},
        {"more values than the kernel holds", {40, 40}, true}, {"a model without its cache", {4, 4}, false},
        {"one model of 9 values", {9}, true},
    };
    srandom(41);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int nm = static_cast<int>(c.dims.size());
        const int dmax = *std::max_element(c.dims.begin(), c.dims.end());
        std::vector<gaussianmodel> g(nm);
        for (int i = 0; i < nm; i++) {
            const int d = c.dims[i];
            g[i].init(d);
            matrix mean(d, 1), b(d, d), cov;
            for (int k = 0; k < d; k++)
                mean.data[k] = static_cast<double>(random() % 2001 - 1000) / 300.0;
            for (int k = 0; k < d * d; k++)
                b.data[k] = static_cast<double>(random() % 2001 - 1000) / 1000.0;
            cov.transposemult(b, b);
            for (int k = 0; k < d; k++)
                cov.data[k * d + k] += 0.5;
            g[i].setmean(mean);
            g[i].setvariance(cov);
            if (c.cacheall || i == 0)
                g[i].cachecholesky();
        }
        // Points near the first model's mean, some on it, some far, 19 of them (two
        // chunks and a part); the values past a smaller model's dimension are unused.
        std::vector<matrix> pts(19, matrix(dmax, 1));
        for (size_t k = 0; k < pts.size(); k++)
            for (int j = 0; j < dmax; j++) {
                const double m = j < c.dims[0] ? g[0].mean.data[j] : 0.0;
                // Points 0, 6, 12 and 18 sit exactly on the first model's mean. The others spread
                // by up to 2.5 in each value, or about 67 where k is a multiple of 4.
                pts[k].data[j] = k % 6 == 0 ? m : m + static_cast<double>(random() % 2001 - 1000) / (k % 4 ? 400.0 : 15.0);
            }
        // One column more than there are models. It has to keep its -1, so a pass with fewer than
        // four models must not write results for the places it leaves empty.
        const long stride = nm + 1;
        std::vector<double> out(pts.size() * stride, -1);
        std::vector<long double> buf(dmax);
        gaussianmodel::prob_t(g.data(), nm, pts.data(), static_cast<int>(pts.size()), out.data(), stride, buf.data());
        for (size_t k = 0; k < pts.size(); k++) {
            for (int i = 0; i < nm; i++) {
                // The single density is a long double; rounding it once to a double has to give
                // the very bits the series form stored.
                const double one = static_cast<double>(g[i].prob_t(pts[k], buf.data()));
                ASSERT_EQ(std::memcmp(&one, &out[k * stride + i], 8), 0) << "point " << k << " model " << i;
            }
            EXPECT_EQ(out[k * stride + nm], -1);
        }
    }
}
