// Matrix kernels, the threaded density path and EM fits at the sizes the texture
// classifier uses (13-value feature vectors).
//
// The EM points are a mixture of four 13-dimensional Gaussians (spread 0.3 to
// 0.48 around centres 4 to 16 apart per axis) drawn with
// splitmix64 and Box-Muller, so a script can rebuild the same set: set
// NUMERICS_BENCH_POINTS=file to also write them there, one point a line.

#include "emcluster.h"
#include "gaussianmodel.h"
#include "matrix.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct splitmix64 {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
    double normal()
    {
        const double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};

// A symmetric positive definite n x n matrix: B B^T + n I.
matrix spd(int n, uint64_t seed)
{
    splitmix64 r{seed};
    matrix b(n, n);
    for (int i = 0; i < n * n; i++)
        b.data[i] = r.normal();
    matrix a;
    a.transposemult(b, b);
    for (int i = 0; i < n; i++)
        a.data[i * n + i] += n;
    return a;
}

const std::vector<double*>& em_points()
{
    static std::vector<double*> pts;
    if (!pts.empty())
        return pts;
    const int n = 10000, d = 13;
    splitmix64 r{42};
    for (int i = 0; i < n; i++) {
        const int k = i % 4;
        double* p = new double[d];
        for (int j = 0; j < d; j++)
            p[j] = 4.0 * ((k * 7 + j * 3) % 5) - 8.0 + 0.3 * (1.0 + 0.2 * k) * r.normal();
        pts.push_back(p);
    }
    if (const char* file = std::getenv("NUMERICS_BENCH_POINTS")) {
        if (FILE* f = std::fopen(file, "w")) {
            for (double* p : pts)
                for (int j = 0; j < d; j++)
                    std::fprintf(f, "%.17g%c", p[j], j + 1 < d ? ' ' : '\n');
            std::fclose(f);
        }
    }
    return pts;
}

void BM_Cholesky(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    matrix a = spd(n, 1), u;
    for (auto _ : state) {
        a.detvalid = 0;  // a new covariance every time: the determinant is part of the cost
        benchmark::DoNotOptimize(a.cholesky(u));
    }
}
BENCHMARK(BM_Cholesky)->Arg(7)->Arg(13);

void BM_Determinant(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    matrix a = spd(n, 2);
    for (auto _ : state) {
        a.detvalid = 0;
        benchmark::DoNotOptimize(a.determinant());
    }
}
BENCHMARK(BM_Determinant)->Arg(7)->Arg(13);

void BM_Invert(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    matrix a = spd(n, 3);
    for (auto _ : state) {
        matrix inv = a.invert();
        benchmark::DoNotOptimize(inv.data);
    }
}
BENCHMARK(BM_Invert)->Arg(7)->Arg(13);

// A 13-dimensional model and a point half a unit off its mean in every coordinate.
void model13(gaussianmodel& g, matrix& x)
{
    const int d = 13;
    g.init(d);
    matrix cov = spd(d, 4), mean(d, 1);
    x = matrix(d, 1);
    for (int i = 0; i < d; i++) {
        mean.data[i] = 0.1 * i;
        x.data[i] = 0.1 * i + 0.5;
    }
    g.setmean(mean);
    g.setvariance(cov);
}

void BM_ProbT(benchmark::State& state)
{
    const int d = 13;
    gaussianmodel g;
    matrix x;
    model13(g, x);
    g.cachecholesky();
    std::vector<long double> buf(d);
    for (auto _ : state)
        benchmark::DoNotOptimize(g.prob_t(x, buf.data()));
}
BENCHMARK(BM_ProbT)->Threads(1)->Threads(8)->UseRealTime();

void BM_Prob(benchmark::State& state)
{
    gaussianmodel g;
    matrix x;
    model13(g, x);
    for (auto _ : state)
        benchmark::DoNotOptimize(g.prob(x));
}
BENCHMARK(BM_Prob);

// A whole fit: k-means start, EM to convergence. The iteration count depends on
// the start (seeded from the clock), so it is reported alongside.
void BM_EmFit(benchmark::State& state)
{
    const int K = static_cast<int>(state.range(0));
    std::vector<double*> pts = em_points();
    emcluster em;
    em.loaddata(pts, 13, 1);
    long double L = 0;
    for (auto _ : state)
        L = em.run(K);
    state.counters["loglik"] = static_cast<double>(L);
}
BENCHMARK(BM_EmFit)->DenseRange(2, 6)->Unit(benchmark::kMillisecond)->Iterations(3);

// One E step, M step and log-likelihood: the cost of an EM iteration.
void BM_EmIteration(benchmark::State& state)
{
    const int K = static_cast<int>(state.range(0));
    std::vector<double*> pts = em_points();
    emcluster em;
    em.loaddata(pts, 13, 1);
    matrix I;
    em.initmodels(K, I);
    for (auto _ : state) {
        em.estep();
        em.mstep();
        benchmark::DoNotOptimize(em.loglikely());
    }
}
BENCHMARK(BM_EmIteration)->DenseRange(2, 6)->Unit(benchmark::kMillisecond);

}  // namespace
