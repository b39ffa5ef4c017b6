// Scores two 512x512 images at a shift that leaves a 400x400 overlap, with and
// without masks, through the fused score and through the step-by-step reference.
#include <benchmark/benchmark.h>

#include <random>

#include "mutualinformation.h"

namespace {

// Seed 1 is fixed, so a given standard library fills the images with the same values on each run.
// One generator feeds a, b and ma in turn, pixel by pixel, so adding or reordering a draw changes
// all three.
struct pictures {
    image2d a, b, ma, mb;
    pictures()
    {
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (image2d* img : {&a, &b, &ma, &mb})
            img->create(512, 512);
        for (int i = 0; i < 512 * 512; i++) {
            a.data[i] = u(rng);
            b.data[i] = u(rng);
            // About one pixel in twenty of ma is zero, scattered singly; mb is all ones, so only
            // ma takes pixels out of the masked scores.
            ma.data[i] = u(rng) < 0.05 ? 0.0 : 1.0;
            mb.data[i] = 1.0;
        }
    }
};

// Built on the first call, which each benchmark makes before its timed loop; all four then score
// the same pixels.
pictures& pics()
{
    static pictures p;
    return p;
}

void BM_Score(benchmark::State& state)
{
    pictures& p = pics();
    mutualinformation mi;
    for (auto _ : state)
        benchmark::DoNotOptimize(mi.miscore(p.a, p.b, 112, 112));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Score)->Unit(benchmark::kMicrosecond);

void BM_ScoreMasked(benchmark::State& state)
{
    pictures& p = pics();
    mutualinformation mi;
    // The second shift is negative here, yet the overlap keeps its size: 512 - 112 = 400 on both
    // axes.
    for (auto _ : state)
        benchmark::DoNotOptimize(mi.miscore(p.a, p.b, p.ma, p.mb, 112, -112));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScoreMasked)->Unit(benchmark::kMicrosecond);

void BM_ScoreReference(benchmark::State& state)
{
    pictures& p = pics();
    mutualinformation mi;
    for (auto _ : state)
        benchmark::DoNotOptimize(mi.miscore_reference(p.a, p.b, 112, 112));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScoreReference)->Unit(benchmark::kMicrosecond);

void BM_ScoreMaskedReference(benchmark::State& state)
{
    pictures& p = pics();
    mutualinformation mi;
    for (auto _ : state)
        benchmark::DoNotOptimize(mi.miscore_reference(p.a, p.b, p.ma, p.mb, 112, -112));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScoreMaskedReference)->Unit(benchmark::kMicrosecond);

}  // namespace
