// The sorted value set filled with 10^6 random 32-bit ids (about 116 of them drawn
// twice, which add to their sums), and for scale the same insertions into a
// std::map<unsigned, double>, the balanced tree of the standard library:
//
//     build/bench/dset_bench [benchmark options]
//
// Each iteration fills an empty set; freeing it is not timed. BM_DsetList times the
// ascending walk of the filled set (desclist). Random ids give a tree of depth about
// 2 ln n (near 50); ids in ascending order would build a list, and an insertion
// would then walk all of it (see the class's comment).
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "dset.h"

namespace {

const int kIds = 1000000;

const std::vector<unsigned>& ids()
{
    static const std::vector<unsigned> v = []() {
        std::mt19937 rng(17);
        std::vector<unsigned> out(kIds);
        for (unsigned& id : out)
            id = (unsigned)rng();
        return out;
    }();
    return v;
}

void BM_DsetInsertRandom(benchmark::State& state)
{
    const std::vector<unsigned>& v = ids();
    for (auto _ : state) {
        dset s;
        for (unsigned id : v)
            s.insert(id, 1.0);
        state.PauseTiming();
        s.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kIds);
}
BENCHMARK(BM_DsetInsertRandom)->Unit(benchmark::kMillisecond);

void BM_StdMapInsertRandom(benchmark::State& state)
{
    const std::vector<unsigned>& v = ids();
    for (auto _ : state) {
        std::map<unsigned, double> m;
        for (unsigned id : v)
            m[id] += 1.0;
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kIds);
}
BENCHMARK(BM_StdMapInsertRandom)->Unit(benchmark::kMillisecond);

void BM_DsetList(benchmark::State& state)
{
    dset s;
    for (unsigned id : ids())
        s.insert(id, 1.0);
    size_t n = 0;
    for (auto _ : state) {
        std::vector<std::pair<float, unsigned>> l = s.desclist();
        n = l.size();
        benchmark::DoNotOptimize(l.data());
    }
    state.counters["ids"] = (double)n;
}
BENCHMARK(BM_DsetList)->Unit(benchmark::kMillisecond);

}  // namespace
