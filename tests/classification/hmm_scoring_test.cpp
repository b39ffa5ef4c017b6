// The three forward scorers, on models worked by hand and against the NumPy
// scaled forward pass of tests/data/hmm_reference.py.

#include "hmm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "hmm_fixture.h"
#include "stdout_death.h"

namespace {

const std::vector<std::vector<double>> kSeries1d = {{0.0}, {0.4}, {4.1}, {5.3}, {-0.2}};
const std::vector<std::vector<double>> kSeries2d = {{0.1, -0.3}, {2.5, -0.8}, {3.3, -1.2},
                                                    {-1.5, 3.0}, {-2.2, 4.4}, {0.4, 0.2}};

struct scores {
    double with_pi, guarded, threaded;
};

scores score_all(hmm& h, const std::vector<std::vector<double>>& rows)
{
    std::vector<matrix> obs = columns(rows);
    int N, D;
    h.size(N, D);
    std::vector<long double> alpha(rows.size() * N), scratch(D);
    h.prepthread();
    return {h.match(obs.data(), static_cast<int>(obs.size())), h.match(obs),
            h.match_t(obs, alpha.data(), scratch.data())};
}

}  // namespace

TEST(HmmScoring, OneStepDiffersByTheInitialProbabilities)
{
    hmm h;
    set_model(h, two_state_1d());
    // b0(0) = 1 / sqrt(2 x 3.1415), b1(0) = b0(0) x exp(-12.5).
    const double b0 = 1 / std::sqrt(2 * 3.1415), b1 = b0 * std::exp(-12.5);
    const scores s = score_all(h, {{0.0}});
    EXPECT_NEAR(s.with_pi, std::log(0.5 * b0 + 0.5 * b1), 1e-14);
    EXPECT_NEAR(s.guarded, std::log(b0 + b1), 1e-14);
    EXPECT_NEAR(s.guarded - s.with_pi, std::log(2.0), 1e-14);
    EXPECT_EQ(s.threaded, s.guarded);
}

TEST(HmmScoring, SeriesAgreeWithTheNumpyForwardPass)
{
    const struct {
        const char* what;
        hmm_params params;
        std::vector<std::vector<double>> series;
        double with_pi, without_pi;  // tests/data/hmm_reference.py
    } cases[] = {
        {"two states, one value, five steps", two_state_1d(), kSeries1d, -10.077884134193324, -9.3847369536333787},
        {"three states, two correlated values, six steps", three_state_2d(), kSeries2d, -20.61827122070547,
         -19.009323943399487},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hmm h;
        set_model(h, c.params);
        const scores s = score_all(h, c.series);
        EXPECT_NEAR(s.with_pi, c.with_pi, 1e-12);
        EXPECT_NEAR(s.guarded, c.without_pi, 1e-12);
        // Same densities, same arithmetic: the threaded form gives the same bits.
        EXPECT_EQ(s.threaded, s.guarded);
    }
}

TEST(HmmScoring, EveryNumberOfStatesFollowsThePlainForwardPass)
{
    // Fixed-size passes serve 2 to 4 states, a general one the rest.
    for (int N = 1; N <= 6; N++) {
        SCOPED_TRACE(N);
        hmm_params params;
        for (int i = 0; i < N; i++) {
            std::vector<double> row(N);
            double sum = 0;
            for (int j = 0; j < N; j++)
                sum += row[j] = 1.0 + (i == j ? 4 : 0) + 0.3 * ((i * 7 + j * 3) % 5);
            for (double& v : row)
                v /= sum;
            params.trans.push_back(row);
            params.pi.push_back(1.0 / N);
            params.means.push_back({1.5 * i, -0.5 * i});
            params.covs.push_back({1.0 + 0.1 * i, 0.2, 0.2, 0.8});
        }
        hmm h;
        set_model(h, params);
        const std::vector<std::vector<double>> rows = {{0.2, 0.1}, {1.4, -0.7}, {3.0, -1.1}, {40.0, 40.0},
                                                       {2.9, -1.4}, {6.1, -2.4}, {0.5, 0.0}};
        std::vector<matrix> obs = columns(rows);
        // The pass as written: start from b(o0), floor, scale every step.
        const long double floor = std::ldexp(1.0L, -1000);
        std::vector<long double> a(N), next(N);
        long double L = 0;
        for (size_t t = 0; t < rows.size(); t++) {
            long double s = 0;
            for (int j = 0; j < N; j++) {
                long double v = 0;
                if (t == 0) {
                    v = 1;
                } else {
                    for (int i = 0; i < N; i++)
                        v += a[i] * params.trans[i][j];
                }
                v *= h.emissionprob(obs[t], j);
                next[j] = std::max(v, floor);
                s += next[j];
            }
            for (int j = 0; j < N; j++)
                a[j] = next[j] / s;
            L += std::log(s);
        }
        const scores got = score_all(h, rows);
        EXPECT_NEAR(got.guarded, static_cast<double>(L), 1e-12 * std::fabs(static_cast<double>(L)));
        EXPECT_EQ(got.threaded, got.guarded);
    }
}

TEST(HmmScoring, SeriesFarFromEveryStateScoresAtTheFloor)
{
    hmm h;
    set_model(h, two_state_1d());
    // One-dimensional densities are not floored: every density is 0, every forward
    // value is raised to 2^-1000, and each step adds ln(2 x 2^-1000).
    const scores s = score_all(h, {{1e6}, {1e6}, {1e6}, {1e6}});
    EXPECT_NEAR(s.guarded, 4 * std::log(2 * std::ldexp(1.0, -1000)), 1e-9);
    EXPECT_NEAR(s.guarded, -2769.8161335175414, 1e-9);
    EXPECT_EQ(s.threaded, s.guarded);
    // The unguarded scorer has nothing to hold it: the start sum is 0.
    EXPECT_FALSE(std::isfinite(s.with_pi));
}

TEST(HmmScoring, GuardedScorersStopOnANaNObservation)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        std::vector<std::vector<double>> series;
        const char* message;
    } cases[] = {
        {"at the start", {{nan}, {0.0}}, "MATCH nan/inf error\n"},
        {"at step 2", {{0.0}, {0.5}, {nan}}, "MATCH nan/inf error 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hmm h;
        set_model(h, two_state_1d());
        std::vector<matrix> obs = columns(c.series);
        EXPECT_FATAL_STDOUT(h.match(obs), c.message);
        std::vector<long double> alpha(c.series.size() * 2), scratch(1);
        h.prepthread();
        EXPECT_FATAL_STDOUT(h.match_t(obs, alpha.data(), scratch.data()), c.message);
    }
}

TEST(HmmScoring, ThreadsScoreOneModelAtOnceOnTheirOwnBuffers)
{
    hmm h;
    set_model(h, three_state_2d());
    h.prepthread();
    std::vector<std::vector<std::vector<double>>> series;
    for (int k = 0; k < 64; k++) {
        std::vector<std::vector<double>> rows;
        for (int t = 0; t < 8; t++)
            rows.push_back({std::sin(k + t) * 3, std::cos(k * t) * 3});
        series.push_back(rows);
    }
    std::vector<double> expected;
    for (auto& rows : series) {
        std::vector<matrix> obs = columns(rows);
        expected.push_back(h.match(obs));
    }
    std::vector<std::vector<double>> got(8, std::vector<double>(series.size()));
    std::vector<std::thread> threads;
    for (int th = 0; th < 8; th++)
        threads.emplace_back([&, th] {
            std::vector<long double> alpha(8 * 3), scratch(2);
            for (int rep = 0; rep < 50; rep++)
                for (size_t k = 0; k < series.size(); k++) {
                    std::vector<matrix> obs = columns(series[k]);
                    got[th][k] = h.match_t(obs, alpha.data(), scratch.data());
                }
        });
    for (auto& t : threads)
        t.join();
    for (int th = 0; th < 8; th++)
        EXPECT_EQ(got[th], expected) << "thread " << th;
}

TEST(HmmScoring, EmissionDensitiesAreTheStatesOwn)
{
    hmm h;
    set_model(h, two_state_1d());
    matrix x;
    const double v = 0.0;
    x.init(&v, 1);
    EXPECT_DOUBLE_EQ(h.emissionprob(x, 0), 1 / std::sqrt(2 * 3.1415));
    EXPECT_DOUBLE_EQ(h.logemissionprob(x, 1), std::log(1 / std::sqrt(2 * 3.1415)) - 12.5);
    long double scratch[1];
    EXPECT_EQ(h.emissionprob(x, 1, scratch), h.emissionprob(x, 1));
}

namespace {

// The density of state g at x as the system defines it, written plainly from the
// model's parameters: differences in double, y(j) = sum over k of diff(k) x
// invchol(k, j) with each product in long double and each partial sum rounded to
// double, q a long double sum of the y(j)^2 taken in double, exp of the long
// double argument rounded to double, floored at 1e-14; one value has its own
// unfloored form.
long double plain_density(gaussianmodel& g, const matrix& x)
{
    const int d = g.dimension;
    if (d == 1) {
        const double v = g.covariance.data[0];
        const double diff = x.data[0] - g.mean.data[0];
        const long double a = 1.0 / std::sqrt(2 * v * 3.1415);
        const long double b = std::exp(diff * diff / (v * -2));
        return a * b;
    }
    g.cachecholesky();
    std::vector<long double> diff(d);
    for (int k = 0; k < d; k++)
        diff[k] = x.data[k] - g.mean.data[k];
    long double q = 0;
    for (int j = 0; j < d; j++) {
        double y = 0;
        for (int k = 0; k < d; k++)
            y = static_cast<double>(y + diff[k] * static_cast<long double>(g.invchol.data[k * d + j]));
        q += y * y;
    }
    const double p = std::exp(static_cast<double>(g.lognorm - 0.5L * q));
    return std::max(p, 1e-14);
}

// The guarded forward pass without initial probabilities, step by step: forward
// values in long double, each raised to 2^-1000 when below it, c = 1 / s of every
// step, and the log-likelihood the long double sum of -ln c, each logarithm taken
// of c rounded to double.
double plain_guarded_forward(hmm& h, std::vector<matrix>& obs)
{
    const int N = h.nhidden, T = static_cast<int>(obs.size());
    const long double floor = std::ldexp(1.0L, -1000);
    std::vector<long double> a(N), next(N);
    long double L = 0;
    for (int t = 0; t < T; t++) {
        long double s = 0;
        for (int j = 0; j < N; j++) {
            long double v = plain_density(h.current.states[j], obs[t]);
            if (t > 0) {
                long double sum = 0;
                for (int i = 0; i < N; i++)
                    sum += a[i] * h.current.trans[i][j];
                v = sum * v;
            }
            next[j] = v < floor ? floor : v;
            s += next[j];
        }
        const long double c = 1 / s;
        for (int j = 0; j < N; j++)
            a[j] = next[j] * c;
        L -= std::log(static_cast<double>(c));
    }
    return static_cast<double>(L);
}

// A random model of N states of D values: transitions drawn and normalised,
// means spread over a few units, covariances B B^T plus a ridge (full, so the
// factor has off-diagonal terms).
hmm_params random_params(std::mt19937& gen, int N, int D)
{
    std::uniform_real_distribution<double> u(-1, 1);
    hmm_params params;
    for (int i = 0; i < N; i++) {
        std::vector<double> row(N);
        double sum = 0;
        for (int j = 0; j < N; j++)
            sum += row[j] = (i == j ? 4.0 : 0.0) + 1.0 + u(gen);
        for (double& v : row)
            v /= sum;
        params.trans.push_back(row);
        params.pi.push_back(1.0 / N);
        std::vector<double> mean(D), b(D * D), cov(D * D, 0.0);
        for (double& v : mean)
            v = 2.0 * i + u(gen);
        for (double& v : b)
            v = 0.6 * u(gen);
        for (int r = 0; r < D; r++)
            for (int c = 0; c < D; c++) {
                for (int k = 0; k < D; k++)
                    cov[r * D + c] += b[r * D + k] * b[c * D + k];
                if (r == c)
                    cov[r * D + c] += 0.3 + 0.5 * (u(gen) + 1);
            }
        params.means.push_back(mean);
        params.covs.push_back(cov);
    }
    return params;
}

// A value x near m whose scaled difference (x - m) x r, rounded first to a long
// double and then to a double, differs from the product rounded once to a double:
// the rare case a fast density must not miss.
double double_rounding_value(std::mt19937& gen, double m, double r)
{
    std::uniform_real_distribution<double> u(-3, 3);
    for (;;) {
        const double x = m + u(gen);
        const double diff = x - m;
        if (static_cast<double>(static_cast<long double>(diff) * r) != diff * r)
            return x;
    }
}

}  // namespace

TEST(HmmScoring, ThreadedScorerGivesThePlainForwardPassBitForBit)
{
    // Sizes around the classifier's (8 steps of 7 values, 3 states), one step,
    // long series, one value, many values, one state and many.
    // Straight through: every state leads only to later ones and the last nowhere,
    // so after N steps every forward value is 0, raised to the floor.
    const struct {
        int N, D, T;
        bool through;
    } sizes[] = {{3, 7, 8, false}, {3, 7, 1, false}, {3, 7, 2, false}, {3, 7, 19, false}, {2, 7, 8, false},
                 {4, 7, 8, false}, {1, 5, 6, false}, {6, 3, 9, false}, {3, 2, 8, false}, {2, 1, 7, false},
                 {3, 13, 8, false}, {2, 40, 5, false}, {5, 9, 33, false}, {3, 7, 8, true}, {4, 7, 40, true},
                 {1, 3, 9, true}, {2, 3, 17, true}, {5, 7, 12, true}};
    std::mt19937 gen(4711);
    std::uniform_real_distribution<double> u(-1, 1);
    int roundings = 0;
    for (const auto& sz : sizes) {
        SCOPED_TRACE(testing::Message() << "N " << sz.N << " D " << sz.D << " T " << sz.T << " straight through "
                                        << sz.through);
        hmm h;
        hmm_params params = random_params(gen, sz.N, sz.D);
        if (sz.through)
            for (int i = 0; i < sz.N; i++)
                for (int j = 0; j <= i; j++)
                    params.trans[i][j] = 0;
        set_model(h, params);
        h.prepthread();
        std::vector<long double> alpha(static_cast<size_t>(sz.T) * sz.N), scratch(sz.D);
        for (int rep = 0; rep < 60; rep++) {
            // Steps near one state's mean (spread 1 to 4 units), exact hits of a
            // mean, steps far from every state (densities at their floors), and
            // values whose scaled difference rounds twice differently.
            std::vector<std::vector<double>> rows(sz.T, std::vector<double>(sz.D));
            for (int t = 0; t < sz.T; t++) {
                const int state = static_cast<int>(gen() % sz.N);
                const int kind = static_cast<int>(gen() % 8);
                for (int k = 0; k < sz.D; k++) {
                    const double m = params.means[state][k];
                    double x = m + (1 + rep % 4) * u(gen);
                    if (kind == 0)
                        x = m;
                    else if (kind == 1)
                        x = m + 60 + 5 * u(gen);
                    else if (kind == 2 && sz.D > 1 && k == t % sz.D) {
                        h.current.states[state].cachecholesky();
                        x = double_rounding_value(gen, m, h.current.states[state].invchol.data[k * sz.D + k]);
                        roundings++;
                    }
                    rows[t][k] = x;
                }
            }
            std::vector<matrix> obs = columns(rows);
            const double want = plain_guarded_forward(h, obs);
            const double got = h.match_t(obs, alpha.data(), scratch.data());
            ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << "series " << rep << ": " << want << " " << got;
            // The vector form reads its densities through emissionprob, as doubles;
            // the one-value density is a long double product, so only there the two
            // may part in the last bits.
            if (sz.D > 1) {
                ASSERT_EQ(h.match(obs), got);
            }
        }
    }
    EXPECT_GT(roundings, 300);
}

TEST(HmmScoring, ThreadedScorerReportsAFailureAsTheVectorFormDoes)
{
    // Two values a step, so match_t takes the densities as doubles. A NaN transition
    // makes step 1 NaN; transitions of 1e308 with a density of about 1.6e19 (a
    // variance of 1e-20) make a step sum near 1.6e327, whose scale, about 6e-328, is
    // a long double but 0 as a double: the report shows the long double.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        hmm_params params;
        const char* message;
    } cases[] = {
        {"NaN transition",
         {{{0.5, nan}, {0.5, 0.5}}, {0.5, 0.5}, {{0.0, 0.0}, {5.0, 5.0}}, {{1, 0, 0, 1}, {1, 0, 0, 1}}},
         "MATCH nan/inf error 1\n-?nan\n-?nan\n-?nan\n"},
        {"scale below every double",
         {{{1e308, 1e308}, {1e308, 1e308}}, {0.5, 0.5}, {{0.0, 0.0}, {5.0, 5.0}}, {{1e-20, 0, 0, 1e-20}, {1, 0, 0, 1}}},
         "MATCH nan/inf error 1\n6[.][0-9]+e-328\n-inf\ninf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hmm h;
        set_model(h, c.params);
        h.prepthread();
        std::vector<matrix> obs = columns({{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}});
        std::vector<long double> alpha(3 * 2), scratch(2);
        EXPECT_FATAL_STDOUT(h.match_t(obs, alpha.data(), scratch.data()), c.message);
        EXPECT_FATAL_STDOUT(h.match(obs), c.message);
    }
}

TEST(HmmScoring, ThreadedScorerTakesNoLock)
{
    // Every lock a density or a series could want is held while threads score.
    std::mt19937 gen(5);
    hmm h;
    set_model(h, random_params(gen, 3, 7));
    h.prepthread();
    std::vector<std::vector<matrix>> series;
    std::vector<double> expected;
    for (int k = 0; k < 20; k++) {
        std::vector<std::vector<double>> rows(8, std::vector<double>(7));
        for (auto& row : rows)
            for (double& v : row)
                v = std::uniform_real_distribution<double>(-1, 5)(gen);
        series.push_back(columns(rows));
        expected.push_back(h.match(series.back()));
    }
    std::vector<pthread_mutex_t*> held;
    for (int i = 0; i < 3; i++) {
        gaussianmodel& g = h.current.states[i];
        for (pthread_mutex_t* m : {&g.lock, &g.mean.lock, &g.covariance.lock, &g.chol.lock, &g.invchol.lock})
            held.push_back(m);
    }
    for (auto& s : series)
        for (matrix& m : s)
            held.push_back(&m.lock);
    for (pthread_mutex_t* m : held)
        pthread_mutex_lock(m);
    std::vector<std::vector<double>> got(4);
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; th++)
        threads.emplace_back([&, th] {
            std::vector<long double> alpha(8 * 3), scratch(7);
            for (auto& s : series)
                got[th].push_back(h.match_t(s, alpha.data(), scratch.data()));
        });
    for (auto& t : threads)
        t.join();
    for (pthread_mutex_t* m : held)
        pthread_mutex_unlock(m);
    for (int th = 0; th < 4; th++)
        EXPECT_EQ(got[th], expected) << "thread " << th;
}
