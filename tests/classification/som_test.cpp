// The self-organising map: the new map's walk over its grid, winner search, the
// training step and its schedule, the cache of records, a training run without
// records to train on, marked nodes, and the threaded path against the plain one.
// New-map weights are not reproducible across runs of a program: tests check their
// structure, or seed random() themselves where two maps must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbtmpfeature.h"
#include "som.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

// A map of the given dims and sz whose weights are set from f(id, k).
void handmade(som& map, std::vector<int> dims, int sz, double (*f)(int, int))
{
    captured_stdout([&] { map.init(nullptr, sz, dims); });
    for (int id = 0; id < map.nodecount; id++)
        for (int k = 0; k < sz; k++)
            map.nodetable[id][k] = f(id, k);
}

std::vector<double> weights(const som& map)
{
    std::vector<double> all;
    for (int id = 0; id < map.nodecount; id++)
        all.insert(all.end(), map.nodetable[id], map.nodetable[id] + map.sz);
    return all;
}

// The vector kernels or the plain loops for the winner search and the training
// step while it lives; both must give the results of the step as written.
struct kernels {
    bool saved;
    explicit kernels(bool vector) : saved(som::usevectorkernels(true)) { som::usevectorkernels(vector); }
    ~kernels() { som::usevectorkernels(saved); }
};

// A record file of vectors of sz doubles in a fresh environment.
struct recordfile {
    tempdir dir;
    bdbenv env;
    dbtmpfeature file;

    explicit recordfile(const std::vector<std::vector<double>>& vectors, int sz)
    {
        captured_stdout([&] {
            env.open(dir.path());
            file.setrecsize(sz * 8);
            file.init(env.envptr(), 1);
            for (auto v : vectors)
                file.insert(reinterpret_cast<char*>(v.data()));
        });
    }
    ~recordfile()
    {
        file.close();
        env.close();
    }
};

TEST(Som, ANewMapWalksItsGridWithTheFirstCoordinateFastest)
{
    som map;
    std::vector<int> dims = {2, 3};
    const std::string out = captured_stdout([&] { EXPECT_EQ(map.init(nullptr, 4, dims), 0); });
    EXPECT_EQ(out,
              "dims: 2 3 \ndimmult: 3 1 \n"
              "inserting 0 0  : 0\ninserting 1 0  : 3\ninserting 0 1  : 1\n"
              "inserting 1 1  : 4\ninserting 0 2  : 2\ninserting 1 2  : 5\n"
              "initializing som grid: 6\n");
    EXPECT_EQ(map.nodecount, 6);
    EXPECT_EQ(map.time, 0);
    EXPECT_EQ(map.maxtime, 60000000);
    EXPECT_EQ(map.ndims, 2);
    ASSERT_EQ(map.nodes.size(), 6u);
    for (int id = 0; id < 6; id++) {
        ASSERT_EQ(map.nodetable[id], map.nodes.at(id).get());
        for (int k = 0; k < 4; k++)
            EXPECT_TRUE(std::isfinite(map.nodetable[id][k]) && map.nodetable[id][k] >= 0) << id << " " << k;
    }
}

TEST(Som, GridOfTheTrainingToolAndItsSchedule)
{
    som map;
    std::vector<int> dims = {6, 6, 6};
    const std::string out = captured_stdout([&] { map.init(nullptr, 38, dims); });
    EXPECT_EQ(out.substr(0, 29), "dims: 6 6 6 \ndimmult: 36 6 1 ");
    EXPECT_EQ(map.dimmult, (std::vector<int>{36, 6, 1}));
    int c[3];
    map.decode(51, c);
    EXPECT_EQ(std::vector<int>(c, c + 3), (std::vector<int>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(map.griddiag, 10.392304845413264);
    EXPECT_DOUBLE_EQ(map.radiusat(0), 12.470765814495916);
    EXPECT_GT(map.radiusat(0.8797), 1.5);
    EXPECT_EQ(map.radiusat(0.88), 1.5);
    EXPECT_DOUBLE_EQ(map.rateat(0), 0.8);
    EXPECT_DOUBLE_EQ(map.rateat(1), 0.05);
}

TEST(Som, RefusesGridsWithoutNodes)
{
    const std::vector<std::vector<int>> bad = {{}, {0, 3}, {-2}, {65536, 65536}};
    for (auto dims : bad) {
        som map;
        std::string out = captured_stdout([&] { EXPECT_EQ(map.init(nullptr, 3, dims), -1); });
        EXPECT_EQ(out.substr(0, 13), "ERROR map of ") << out;
        EXPECT_EQ(map.nodecount, 0);
    }
}

TEST(Som, TheWinnerIsTheFirstNearestNode)
{
    som map;
    // Node id holds (id, 0): vectors between two nodes tie.
    handmade(map, {2, 3}, 2, [](int id, int k) { return k == 0 ? double(id) : 0.0; });
    std::vector<int> c;
    double v[2] = {3.2, 0};
    EXPECT_EQ(map.classify(v, c), 3);
    EXPECT_EQ(c, (std::vector<int>{1, 0}));
    EXPECT_NEAR(map.bestdist, 0.04, 1e-12);
    double tie[2] = {2.5, 1};
    EXPECT_EQ(map.classify(tie, c), 2);  // 2 and 3 at 1.25: the lower id
    EXPECT_EQ(c, (std::vector<int>{0, 2}));
    EXPECT_DOUBLE_EQ(map.bestdist, 1.25);

    som empty;
    EXPECT_EQ(empty.classify(v, c), 0);
    EXPECT_EQ(empty.bestdist, -1);
}

// The winner search works on blocks of nodes side by side and gives up on blocks
// that cannot hold the winner; it must find what the plain search finds: the first
// node at the smallest distance, summed component by component.
TEST(Som, TheWinnerSearchFindsWhatThePlainSearchFinds)
{
    const struct {
        std::vector<int> dims;
        int sz;
    } cases[] = {{{6, 6, 6}, 38}, {{3, 5}, 5}, {{2, 3, 4}, 4}, {{7}, 1}, {{4, 4}, 9}, {{17}, 38}};
    for (bool vector : {true, false}) {
        std::mt19937 rng(3);
        for (auto c : cases) {
            SCOPED_TRACE(std::string(vector ? "vector kernels, " : "plain loops, ") + std::to_string(c.dims.size()) +
                         " dims, " + std::to_string(c.sz));
            kernels use(vector);
            som map;
            captured_stdout([&] { map.init(nullptr, c.sz, c.dims); });
            // Values from a few levels, so that distances tie; some nodes repeat others.
            std::uniform_int_distribution<int> level(0, 3);
            for (int id = 0; id < map.nodecount; id++)
                for (int k = 0; k < c.sz; k++)
                    map.nodetable[id][k] = id % 5 == 4 ? map.nodetable[id - 1][k] : level(rng) * 0.5;
            for (int trial = 0; trial < 300; trial++) {
                std::vector<double> v(c.sz);
                for (double& x : v)
                    x = level(rng) * 0.5 + (trial % 3 == 0 ? 0.25 : 0.0);
                int want = 0;
                double best = 0;
                for (int id = 0; id < map.nodecount; id++) {
                    double d = 0;
                    for (int k = 0; k < c.sz; k++)
                        d += (map.nodetable[id][k] - v[k]) * (map.nodetable[id][k] - v[k]);
                    if (id == 0 || d < best) {
                        want = id;
                        best = d;
                    }
                }
                std::vector<int> coords;
                ASSERT_EQ(map.classify(v.data(), coords), want) << trial;
                ASSERT_EQ(map.bestdist, best) << trial;
                // A guessed node only bounds the search, whatever it is.
                for (int guess :
                     {-1, 0, map.nodecount - 1, want, want + 1, trial % map.nodecount, map.nodecount, 9999}) {
                    double d = -5;
                    ASSERT_EQ(map.nearest(v.data(), d, guess), want) << trial << " " << guess;
                    ASSERT_EQ(d, best) << trial << " " << guess;
                }
            }
        }
    }
}

// A line of five nodes of one value: griddiag 5, so the radius is 6 at x = 0 and
// 1.5 from x = 0.75 on.
TEST(Som, ATrainingStepMovesTheNeighbourhoodTowardsTheVector)
{
    som map;
    handmade(map, {5}, 1, [](int id, int) { return 10.0 + id; });
    double v[1] = {12.25};
    std::string out = captured_stdout([&] { map.update(0, v); });
    EXPECT_EQ(out, ": 2 | 2 \n");
    EXPECT_EQ(map.curvec, v);
    // The winner moves by the whole rate, 0.8; the others by the sinc of their
    // distance over the radius.
    EXPECT_DOUBLE_EQ(map.nodetable[2][0], 12 + 0.8 * 0.25);
    for (int id : {0, 1, 3, 4}) {
        const double r = std::abs(id - 2) / 6.0;
        const double h = 0.8 * std::sin(M_PI * r) / (M_PI * r);
        EXPECT_NEAR(map.nodetable[id][0], 10 + id + h * (12.25 - (10 + id)), 1e-12) << id;
    }

    som late;
    handmade(late, {5}, 1, [](int id, int) { return 10.0 + id; });
    captured_stdout([&] { late.update(0.95, v); });
    EXPECT_NEAR(late.nodetable[2][0], 12 + 0.0875 * 0.25, 1e-12);  // rate 0.75 x 0.05 + 0.05
    EXPECT_GT(late.nodetable[1][0], 11);  // distance 1: inside the radius of 1.5
    EXPECT_EQ(late.nodetable[0][0], 10);  // distance 2: outside
    EXPECT_EQ(late.nodetable[4][0], 14);

    // A weight that would fall below 0 is set to 0.
    double below[1] = {-100};
    captured_stdout([&] { late.update(0, below); });
    EXPECT_EQ(late.nodetable[0][0], 0);
    EXPECT_EQ(late.nodetable[1][0], 0);
}

// The training step as written, one node after another: the winner is the first
// node at the smallest distance summed component by component; every node inside
// the radius moves by rate x sin(pi r) / (pi r) of its own grid distance.
struct plainmap {
    std::vector<int> dims;
    int sz;
    std::vector<std::vector<double>> w;

    int winner(const double* v) const
    {
        int best = 0;
        double bestd = 0;
        for (size_t i = 0; i < w.size(); i++) {
            double s = 0;
            for (int k = 0; k < sz; k++) {
                const double t = w[i][k] - v[k];
                s += t * t;
            }
            if (i == 0 || s < bestd) {
                best = int(i);
                bestd = s;
            }
        }
        return best;
    }

    std::vector<int> coords(int id) const
    {
        std::vector<int> c(dims.size());
        for (int j = int(dims.size()) - 1; j >= 0; j--) {
            c[j] = id % dims[j];
            id /= dims[j];
        }
        return c;
    }

    void update(double x, const double* v)
    {
        double diag = 0;
        for (int d : dims)
            diag += double(d) * d;
        const double rate = std::max(0.025, 0.75 * (1 - x) + 0.05);
        const double radius = std::max(1.5, (1 - x) * 1.2 * std::sqrt(diag));
        const std::vector<int> wc = coords(winner(v));
        for (size_t i = 0; i < w.size(); i++) {
            const std::vector<int> ci = coords(int(i));
            double s = 0;
            for (size_t j = 0; j < ci.size(); j++)
                s += double(ci[j] - wc[j]) * double(ci[j] - wc[j]);
            const double d = std::sqrt(s);
            if (!(d < radius))
                continue;
            const double r = d / radius;
            const double h = d == 0 ? rate : rate * std::sin(M_PI * r) / (M_PI * r);
            for (int k = 0; k < sz; k++) {
                w[i][k] += h * (v[k] - w[i][k]);
                if (w[i][k] < 0)
                    w[i][k] = 0;
            }
        }
    }
};

bool samebits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The step works on blocks of nodes, orders them by grid distance and computes one
// factor per distance: winners and weights must be those of the step as written, bit
// for bit, over grids of several shapes, vector lengths around the vector width and
// the whole schedule (the radius from beyond the grid down to its floor).
TEST(Som, TrainingStepsGiveTheWeightsOfTheStepAsWritten)
{
    const struct {
        std::vector<int> dims;
        int sz;
        int steps;
    } cases[] = {{{6, 6, 6}, 38, 400}, {{6, 6, 6}, 37, 100}, {{3, 5}, 5, 300}, {{2, 3, 4}, 4, 300},
                 {{7}, 1, 300},        {{4, 4}, 9, 300},     {{17}, 38, 200}, {{2, 2, 2, 3}, 2, 300},
                 {{5, 4}, 41, 200},    {{33, 33}, 3, 40}};
    for (bool vector : {true, false}) {
        std::mt19937 rng(21);
        for (auto c : cases) {
            SCOPED_TRACE(std::string(vector ? "vector kernels, " : "plain loops, ") + std::to_string(c.dims.size()) +
                         " dims, " + std::to_string(c.sz) + " values");
            kernels use(vector);
            som map;
            captured_stdout([&] { map.init(nullptr, c.sz, c.dims); });
            plainmap plain{c.dims, c.sz, {}};
            // Weights and vectors from a few levels, so that winners tie, and vectors below
            // 0, so that weights are clamped.
            std::uniform_int_distribution<int> level(-2, 6);
            for (int id = 0; id < map.nodecount; id++) {
                for (int k = 0; k < c.sz; k++)
                    map.nodetable[id][k] = std::max(0, level(rng)) * 0.25 + (id % 3 == 0 ? 0 : 1e-3 * (id % 7));
                plain.w.emplace_back(map.nodetable[id], map.nodetable[id] + c.sz);
            }
            std::uniform_real_distribution<double> jitter(0, 1);
            std::string lines, plainlines;
            for (int step = 0; step < c.steps; step++) {
                std::vector<double> v(c.sz);
                for (double& x : v)
                    x = level(rng) * 0.25 + (step % 4 == 0 ? 0 : jitter(rng));
                const double x = double(step) / c.steps;
                const int want = plain.winner(v.data());
                lines += captured_stdout([&] { map.update(x, v.data()); });
                plainlines += ": " + std::to_string(want) + " | ";
                for (int j : plain.coords(want))
                    plainlines += std::to_string(j) + " ";
                plainlines += "\n";
                plain.update(x, v.data());
                for (int id = 0; id < map.nodecount; id++)
                    for (int k = 0; k < c.sz; k++)
                        ASSERT_TRUE(samebits(map.nodetable[id][k], plain.w[id][k]))
                            << "step " << step << " node " << id << " value " << k << ": " << map.nodetable[id][k]
                            << " against " << plain.w[id][k];
            }
            EXPECT_EQ(lines, plainlines);
        }
    }
}

TEST(Som, TheCacheHoldsTheRecordsTheFileHas)
{
    std::vector<std::vector<double>> vectors;
    for (int i = 0; i < 5; i++)
        vectors.push_back({double(i), -double(i)});
    recordfile f(vectors, 2);
    som map;
    handmade(map, {2}, 2, [](int, int) { return 0.0; });
    map.featuredb = &f.file;
    std::string out = captured_stdout([&] { EXPECT_EQ(map.loadcache(1, 9), 0); });
    EXPECT_EQ(out, "loading cache 1 9\nestsz: 0 mb\n\ncache size: 0 mb\n");
    ASSERT_EQ(map.cache.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(std::vector<double>(map.cache[i], map.cache[i] + 2), vectors[i]);
    captured_stdout([&] { map.loadcache(4, 6); });  // appended: records 4 and 5
    ASSERT_EQ(map.cache.size(), 7u);
    EXPECT_EQ(map.cache[6][0], 4);
    // A range of 100000 numbers and more: a dot for every multiple of 100000 in it,
    // held or not, and the estimate of the whole range.
    out = captured_stdout([&] { map.loadcache(50000, 450001); });
    EXPECT_EQ(out, "loading cache 50000 450001\nestsz: 6 mb\n....\ncache size: 0 mb\n");
    map.clearcache();
    EXPECT_TRUE(map.cache.empty());

    // A record that is not numbers is refused, and the cache stays as it was.
    {
        recordfile bad({{1, 2}, {3, NAN}, {5, 6}}, 2);
        map.featuredb = &bad.file;
        captured_stdout([&] { map.loadcache(1, 2); });
        ASSERT_EQ(map.cache.size(), 1u);
        out = captured_stdout([&] { EXPECT_EQ(map.loadcache(1, 4), -1); });
        EXPECT_EQ(out, "loading cache 1 4\nestsz: 0 mb\nERROR record 2 of tmpfeature.db holds a value that is not a "
                       "finite number\n");
        ASSERT_EQ(map.cache.size(), 1u);
        EXPECT_EQ(map.cache[0][1], 2);
        map.clearcache();
    }

    som wide;
    handmade(wide, {2}, 3, [](int, int) { return 0.0; });
    wide.featuredb = &f.file;
    out = captured_stdout([&] { EXPECT_EQ(wide.loadcache(1, 3), -1); });
    EXPECT_EQ(out, "loading cache 1 3\nestsz: 0 mb\nERROR records of 16 bytes in tmpfeature.db do not hold vectors of 3 values\n");
    EXPECT_TRUE(wide.cache.empty());
}

// The cache starts at record 2100000: a small file gives an empty cache, no cycle,
// and the map saved as it was.
TEST(Som, ARunWithoutRecordsInTheCacheRangeSavesTheMapUnchanged)
{
    recordfile f({{1, 2}, {3, 4}}, 2);
    som map;
    handmade(map, {3}, 2, [](int id, int k) { return id + 0.5 * k; });
    map.featuredb = &f.file;
    map.time = 7;
    const std::vector<double> before = weights(map);
    const std::string file = f.dir.file("map.xml");
    std::string out = captured_stdout([&] { EXPECT_EQ(map.run(file), 0); });
    EXPECT_EQ(out, "getting maxid\nids [1, 2]\nloading cache 2100000 4600000\nestsz: 38 mb\n" +
                       std::string(25, '.') + "\ncache size: 0 mb\ncache loaded\n\n");
    EXPECT_EQ(weights(map), before);
    EXPECT_EQ(map.time, 7);
    EXPECT_TRUE(map.cache.empty());
    som back;
    captured_stdout([&] { back.init(nullptr, file); });
    EXPECT_EQ(back.time, 7);
    EXPECT_EQ(back.maxtime, 60000000);
    EXPECT_EQ(weights(back), before);
}

// Trained through the cache and the step, as a run does over its cache: two kinds
// of vectors end up with winners apart on the grid, and the vectors lie nearer to
// their winners than before.
TEST(Som, TrainingOnTwoKindsOfVectorsSeparatesTheirWinners)
{
    std::vector<std::vector<double>> vectors;
    for (int i = 0; i < 200; i++) {
        const double jitter = (i % 7) * 0.01;
        vectors.push_back(i % 2 ? std::vector<double>{1 + jitter, 0.1, 0.2} : std::vector<double>{0.1, 1 - jitter, 0.9});
    }
    recordfile f(vectors, 3);
    srandom(11);
    som map;
    std::vector<int> dims = {4, 4};
    captured_stdout([&] { map.init(&f.file, 3, dims); });
    captured_stdout([&] { map.loadcache(1, 201); });
    ASSERT_EQ(map.cache.size(), 200u);
    auto spread = [&] {
        double s = 0;
        std::vector<int> c;
        for (double* v : map.cache) {
            map.classify(v, c);
            s += map.bestdist;
        }
        return s;
    };
    const double start = spread();
    captured_stdout([&] {
        for (int cycle = 0; cycle < 5; cycle++)
            for (size_t i = 0; i < map.cache.size(); i++)
                map.update((cycle * 200.0 + i) / 1000.0, map.cache[i]);
    });
    EXPECT_LT(spread(), start / 10);
    std::set<int> first, second;
    std::vector<int> c;
    for (size_t i = 0; i < map.cache.size(); i++)
        (i % 2 ? first : second).insert(map.classify(map.cache[i], c));
    for (int w : first)
        EXPECT_EQ(second.count(w), 0u) << w;
}

TEST(Som, MarkedNodes)
{
    som map;
    handmade(map, {6, 6, 6}, 1, [](int, int) { return 0.0; });
    map.excludes = {{1, 2, 3}};
    map.specials = {{1, 2, 3}, {4, 4, 4}, {5, 5}};
    const struct {
        std::vector<int> coords;
        int mark;
    } cases[] = {
        {{1, 2, 3}, -1},  // exclusion wins over special
        {{4, 4, 4}, 1},
        {{5, 5, 0}, 1},  // a shorter entry is compared over its own length
        {{5, 4, 5}, 0},
        {{0, 0, 0}, 0},
        {{5}, 0},  // an entry longer than the point does not match it
    };
    for (auto c : cases)
        EXPECT_EQ(map.checkspecial(c.coords), c.mark) << c.coords[0];
    map.excludes.push_back({});  // an empty entry lies on every point
    std::vector<int> p = {4, 4, 4};
    EXPECT_EQ(map.checkspecial(p), -1);
}

// The threaded winner search finds what the plain one finds; the threaded step
// moves the nodes as the plain step does (up to the order of one product).
TEST(Som, TheThreadedPathAgreesWithThePlainOne)
{
    std::vector<int> dims = {6, 6, 6};
    som threaded, plain;
    srandom(5);
    captured_stdout([&] { threaded.init(nullptr, 38, dims); });
    srandom(5);
    captured_stdout([&] { plain.init(nullptr, 38, dims); });
    ASSERT_EQ(weights(threaded), weights(plain));

    std::vector<std::vector<double>> vectors(40, std::vector<double>(38));
    srandom(9);
    for (auto& v : vectors)
        for (double& x : v)
            x = double(random()) / double(random());
    EXPECT_EQ(threaded.startthreads(4), 0);
    for (auto& v : vectors) {
        std::vector<int> a, b;
        EXPECT_EQ(threaded.classifyt(v.data(), a), plain.classify(v.data(), b));
        EXPECT_EQ(a, b);
        EXPECT_EQ(threaded.bestdist, plain.bestdist);
    }
    std::string tout, pout;
    for (size_t i = 0; i < vectors.size(); i++) {
        const double x = i / 40.0;
        tout += captured_stdout([&] { threaded.updatet(x, vectors[i].data()); });
        pout += captured_stdout([&] { plain.update(x, vectors[i].data()); });
    }
    EXPECT_EQ(tout, pout);
    const std::vector<double> t = weights(threaded), p = weights(plain);
    for (size_t k = 0; k < t.size(); k++)
        ASSERT_NEAR(t[k], p[k], 1e-12 * (1 + std::abs(p[k]))) << k;
    EXPECT_EQ(threaded.endthreads(), 0);
    EXPECT_TRUE(threaded.classifytds.empty());
    // Threads again, more workers than nodes: a worker without nodes has no winner.
    som small;
    handmade(small, {2}, 1, [](int id, int) { return 5.0 * id; });
    EXPECT_EQ(small.startthreads(5), 0);
    std::vector<int> c;
    double v[1] = {4};
    EXPECT_EQ(small.classifyt(v, c), 1);
    EXPECT_EQ(small.bestdist, 1);
    small.endthreads();
    EXPECT_EQ(small.startthreads(2), 0);
    EXPECT_EQ(small.classifyt(v, c), 1);
}  // the destructor ends the threads still running

TEST(SomDeathTest, ThreadsStartedTwiceEndTheRun)
{
    som map;
    handmade(map, {3}, 1, [](int id, int) { return double(id); });
    EXPECT_FATAL_STDOUT(
        {
            map.startthreads(2);
            map.startthreads(2);
        },
        "^ERROR threads not ended\n$");
}

}  // namespace
