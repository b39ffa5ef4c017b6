// Feature vectors, series and comparisons of a co-occurrence window. They read only
// the statistic maps and the mean, so most cases fill those by hand: statistic s of
// key (delta, theta) is a number that names it.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "GLCP.h"
#include "image2d.h"
#include "matrix.h"
#include "stdout_death.h"

namespace {

// Directions in tenths of a degree, ascending: 225 is 22.5 degrees. The series come out in this
// order, so kThetas[t] is the direction of series t.
const int kThetas[] = {0, 225, 450, 675, 900, 1125, 1350, 1575};

// Entropy delta + theta / 10000, contrast that + 0.1, correlation + 0.2, power + 0.3.
double named(int delta, int theta, int stat)
{
    return delta + theta / 10000.0 + stat / 10.0;
}

// Rebuilds g by hand with an entry in all four maps for every (delta, theta) pair; a direction
// inserted again for the next delta leaves the set unchanged. No matrices are built, so only
// operations that read the statistics can follow.
void fill(GLCP& g, const std::vector<int>& deltas, const std::vector<int>& thetas, double mean)
{
    g.del();
    for (int d : deltas) {
        g.deltas.insert(d);
        for (int t : thetas) {
            g.thetas.insert(t);
            const GLCP::key k(d, t);
            g.entropymap[k] = named(d, t, 0);
            g.contrastmap[k] = named(d, t, 1);
            g.correlationmap[k] = named(d, t, 2);
            g.powermap[k] = named(d, t, 3);
        }
    }
    g.mean = mean;
}

std::vector<double> values(const double* v, int n)
{
    return std::vector<double>(v, v + n);
}

// The double* series are arrays from new[] that the caller owns. Clearing the vector afterwards
// matters because getfeaturets appends: stale pointers would stay in front of the next result.
void free_all(std::vector<double*>& series)
{
    for (double* v : series)
        delete[] v;
    series.clear();
}

TEST(CooccurrenceFeatures, MaskedSeriesHoldTheSelectedStatisticsOfEveryDeltaPerDirection)
{
    GLCP g;
    fill(g, {2, 4, 6}, {0, 225, 450, 675, 900, 1125, 1350, 1575}, 15.5);
    struct {
        GLCP::mask mask;
        // Values per direction: 3 deltas times the selected statistics, plus one if the mean is
        // selected. All five flags give 3 x 4 + 1 = 13; contrast, power and mean give 3 x 2 + 1 =
        // 7.
        int n;
    } cases[] = {
        {{1, 1, 1, 1, 1}, 13},
        {{1, 1, 1, 1, 0}, 12},
        {{0, 1, 0, 1, 1}, 7},  // what the per-pixel classifier takes
        {{0, 0, 0, 0, 1}, 1},
        {{0, 0, 0, 0, 0}, 0},
    };
    for (auto& c : cases) {
        std::vector<double*> series;
        series.push_back(new double[1]);  // appended to, not replaced
        int n = -1;
        g.getfeaturets(series, c.mask, n);
        ASSERT_EQ(n, c.n);
        // The placeholder plus eight directions; it shifts the arrays by one, which is why
        // direction t is read from series[t + 1] but from asmatrices[t].
        ASSERT_EQ(series.size(), 9u);
        std::vector<matrix> asmatrices(3);  // emptied first
        int m = -1;
        g.getfeaturets(asmatrices, c.mask, m);
        ASSERT_EQ(m, c.n);
        ASSERT_EQ(asmatrices.size(), 8u);
        for (int t = 0; t < 8; t++) {
            std::vector<double> want;
            for (int d : {2, 4, 6}) {
                const int flags[] = {c.mask.entropy, c.mask.contrast, c.mask.correlation, c.mask.power};
                for (int s = 0; s < 4; s++)
                    if (flags[s])
                        want.push_back(named(d, kThetas[t], s));
            }
            if (c.mask.mean)
                want.push_back(15.5);
            EXPECT_EQ(values(series[t + 1], n), want) << "direction " << t;
            ASSERT_EQ(asmatrices[t].rows(), n);
            ASSERT_EQ(asmatrices[t].cols(), 1);
            for (int r = 0; r < n; r++)
                EXPECT_EQ(asmatrices[t].get(r, 0), want[r]);
        }
        free_all(series);
    }
}

TEST(CooccurrenceFeatures, UnmaskedSeriesVectorsAndAverages)
{
    GLCP g;
    fill(g, {2, 4}, {0, 225, 450, 675, 900, 1125, 1350, 1575}, 3.0);

    std::vector<double*> series;
    int n = 0;
    g.getfeaturets(series, n);
    ASSERT_EQ(n, 9);
    ASSERT_EQ(series.size(), 8u);
    // Index 2 is direction 450. Delta changes slowest, and within a delta the order is entropy,
    // contrast, correlation, power.
    EXPECT_EQ(values(series[2], 9), (std::vector<double>{named(2, 450, 0), named(2, 450, 1), named(2, 450, 2),
                                                         named(2, 450, 3), named(4, 450, 0), named(4, 450, 1),
                                                         named(4, 450, 2), named(4, 450, 3), 3.0}));
    free_all(series);

    // Averaged over the deltas: each selected statistic of a direction, then the mean
    // once.
    GLCP::mask m = {1, 0, 1, 0, 1};
    g.getfeaturetsavg(series, m, n);
    // Entropy and correlation averaged over both deltas, then the mean: 2 + 1 values, however many
    // deltas there are.
    ASSERT_EQ(n, 3);
    ASSERT_EQ(series.size(), 8u);
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(values(series[t], 3),
                  (std::vector<double>{(named(2, kThetas[t], 0) + named(4, kThetas[t], 0)) / 2,
                                       (named(2, kThetas[t], 2) + named(4, kThetas[t], 2)) / 2, 3.0}));
    free_all(series);

    std::vector<double> flat = {-1};
    g.getfeaturevector(flat);  // appends
    ASSERT_EQ(flat.size(), 1u + g.size());
    // 2 deltas x 8 directions = 16 keys with four statistics each, plus the mean: 65.
    EXPECT_EQ(g.size(), 4 * 16 + 1);
    EXPECT_EQ(flat[1], named(2, 0, 0));
    // Index 0 still holds the -1 put there before the call, so the four statistics of (2, 0) take
    // 1 to 4 and those of (2, 225) start at 5.
    EXPECT_EQ(flat[4], named(2, 0, 3));
    EXPECT_EQ(flat[5], named(2, 225, 0));
    EXPECT_EQ(flat.back(), 3.0);
    std::vector<double> raw(g.size());
    g.getfeaturevector(raw.data());
    EXPECT_EQ(raw, std::vector<double>(flat.begin() + 1, flat.end()));

    // Over all 16 keys: sums of 16 values.
    double sums[4] = {0, 0, 0, 0};
    // Added up in key order, delta before theta, because the comparison below is exact and another
    // order could round differently.
    for (int d : {2, 4})
        for (int t : kThetas)
            for (int s = 0; s < 4; s++)
                sums[s] += named(d, t, s);
    GLCP::mask all = {1, 1, 1, 1, 1};
    std::vector<double> out = {99};
    g.meanthetadelta(all, out);
    // The 99 is gone: meanthetadelta replaces the contents of out, unlike getfeaturevector, which
    // appends.
    EXPECT_EQ(out, (std::vector<double>{sums[0] / 16, sums[1] / 16, sums[2] / 16, sums[3] / 16, 3.0}));
    GLCP::mask two = {0, 1, 0, 1, 1};
    g.varthetadelta(two, out);  // each average divided by twice the key count; no mean
    EXPECT_EQ(out, (std::vector<double>{sums[1] / 16 / 32, sums[3] / 16 / 32}));
}

// A window without keys (size 4) gives series of the mean alone.
TEST(CooccurrenceFeatures, AWindowWithoutKeysGivesTheMeanAlone)
{
    image2d img;
    img.create(10, 10);
    img.setall(0.25);
    GLCP g;
    ASSERT_EQ(g.init(&img, 5, 5, 4), 0);
    GLCP::mask all = {1, 1, 1, 1, 1};
    std::vector<double*> series;
    int n = -1;
    g.getfeaturets(series, all, n);
    ASSERT_EQ(n, 1);
    // Grey levels run from 0 to 31, so a pixel of 0.25 is level 0.25 x 31 = 7.75.
    for (double* v : series)
        EXPECT_EQ(v[0], 7.75);
    free_all(series);
    g.getfeaturets(series, n);
    EXPECT_EQ(n, 1);
    free_all(series);
    std::vector<double> flat;
    g.getfeaturevector(flat);
    EXPECT_EQ(flat, std::vector<double>{7.75});
}

TEST(CooccurrenceFeatures, PrintDistanceAndCheckequal)
{
    GLCP a, b;
    fill(a, {2}, {0, 900}, 1.5);
    a.x = 12;
    a.y = 34;
    // Statistics come key by key, (2, 0) before (2, 900), and the bracket holds 4 x 2 + 1 = 9, the
    // count that size() gives.
    EXPECT_EQ(captured_stdout([&] { a.print(); }), "::12 34:: 2 2.1 2.2 2.3 2.09 2.19 2.29 2.39 [9]\n");

    fill(b, {2}, {0, 900}, 1.5);
    EXPECT_EQ(a.distance(b), 0);
    EXPECT_EQ(captured_stdout([&] { a.checkequal(b); }), "");
    b.contrastmap[GLCP::key(2, 900)] += 1.5;   // 2.25, truncated to 2
    b.powermap[GLCP::key(2, 0)] += 0.00005;    // within the tolerance of checkequal
    // The squared differences are summed and cut to an int: 1.5 x 1.5 = 2.25, plus a negligible
    // 0.00005 squared, gives 2.
    EXPECT_EQ(a.distance(b), 2);
    EXPECT_EQ(captured_stdout([&] { a.checkequal(b); }), "[2, 900] 2.19 3.69\n");

    // A key the other lacks reads there as 0 (and is inserted).
    GLCP empty;
    EXPECT_EQ(a.distance(empty), int(2 * 2 + 2.1 * 2.1 + 2.2 * 2.2 + 2.3 * 2.3 + 2.09 * 2.09 + 2.19 * 2.19 +
                                     2.29 * 2.29 + 2.39 * 2.39));
    EXPECT_EQ(empty.entropymap.size(), 2u);

    // A NaN correlation (a window of one grey level) compares silently in checkequal
    // and has no int distance.
    a.correlationmap[GLCP::key(2, 0)] = std::nan("");
    b.correlationmap[GLCP::key(2, 0)] = std::nan("");
    // The NaN pair under (2, 0) adds no line, so the changed contrast of (2, 900) is still the
    // only difference reported.
    EXPECT_EQ(captured_stdout([&] { a.checkequal(b); }), "[2, 900] 2.19 3.69\n");
    EXPECT_EQ(a.distance(b), INT_MAX);
}

TEST(CooccurrenceFeaturesDeathTest, MaskValuesOtherThan0Or1EndTheProcess)
{
    GLCP g;
    fill(g, {2}, {0, 225, 450, 675, 900, 1125, 1350, 1575}, 0);
    std::vector<double*> series;
    std::vector<matrix> matrices;
    std::vector<double> out;
    int n;
    const std::function<void(GLCP::mask&)> operations[] = {
        [&](GLCP::mask& m) { g.getfeaturets(series, m, n); },
        [&](GLCP::mask& m) { g.getfeaturets(matrices, m, n); },
        [&](GLCP::mask& m) { g.getfeaturetsavg(series, m, n); },
        [&](GLCP::mask& m) { g.meanthetadelta(m, out); },
        [&](GLCP::mask& m) { g.varthetadelta(m, out); },
    };
    for (const auto& op : operations) {
        GLCP::mask two = {1, 2, 0, 0, 0};
        // The bad value sits in the mean flag, which varthetadelta does not use for its result but
        // still checks.
        GLCP::mask negative = {0, 0, 0, 0, -1};
        EXPECT_FATAL_STDOUT(op(two), "^mask error\n$");
        EXPECT_FATAL_STDOUT(op(negative), "^mask error\n$");
    }
}

// The masked series needs every (delta, direction) in all four maps, checked in the
// order entropy, contrast, correlation, power whatever the mask selects.
TEST(CooccurrenceFeaturesDeathTest, AMissingKeyEndsAMaskedSeries)
{
    const struct {
        flatmap<GLCP::key, double> GLCP::*map;
        const char* message;
    } cases[] = {
        {&GLCP::entropymap, "^ERROR entropy map does not contain 4 675\n$"},
        {&GLCP::contrastmap, "^ERROR contrast map does not contain 4 675\n$"},
        {&GLCP::correlationmap, "^ERROR correlation map does not contain 4 675\n$"},
        {&GLCP::powermap, "^ERROR power map does not contain 4 675\n$"},
    };
    for (const auto& c : cases) {
        GLCP g;
        // Directions 675 and 900 are left out here and go into the maps by hand below, so g.thetas
        // never holds them. The error still names 675: the masked series goes through directions
        // of its own, not through g.thetas.
        fill(g, {2, 4}, {0, 225, 450, 1125, 1350, 1575}, 0);
        // The map under test gets neither (4, 675) nor (4, 900); the other three get both. The
        // first gap met is 675, which the message names.
        for (int t : {675, 900})
            for (auto map : {&GLCP::entropymap, &GLCP::contrastmap, &GLCP::correlationmap, &GLCP::powermap})
                if (map != c.map)
                    (g.*map)[GLCP::key(4, t)] = 1;
        // Delta 2 is complete in all four maps, so the walk gets past it and stops at delta 4.
        for (int t : {675, 900})
            for (auto map : {&GLCP::entropymap, &GLCP::contrastmap, &GLCP::correlationmap, &GLCP::powermap})
                (g.*map)[GLCP::key(2, t)] = 1;
        GLCP::mask power = {0, 0, 0, 1, 0};
        std::vector<double*> series;
        int n;
        EXPECT_FATAL_STDOUT(g.getfeaturets(series, power, n), c.message);
    }
}

}  // namespace
