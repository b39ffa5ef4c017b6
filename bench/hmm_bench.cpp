// Markov model scoring and training at the texture classifier's sizes: series of
// 8 steps (one per direction) of 7 values (two statistics with their mean), 3
// states per class.
//
// The sequences come from a three-state model (means 0, 2 and 4 in every value,
// unit variance, each state kept with probability 0.8), drawn with splitmix64 and
// Box-Muller. Environment:
//   HMM_BENCH_SEQUENCES=file  also writes the 1,000 training sequences there, one
//                             sequence a line (8 x 7 values, step by step), for
//                             bench/hmm_pomegranate_compare.py
//   HMM_BENCH_STORE=file      after the training benchmark, trains a two-class set
//                             into a classifier store at file (sizes for the note)

#include "classifierdb.h"
#include "dbhmm.h"
#include "hmm.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSteps = 8, kValues = 7, kStates = 3, kSequences = 1000;

struct splitmix64 {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
    double normal()
    {
        const double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};

// kSequences sequences of kSteps arrays of kValues doubles; shift moves every mean.
std::vector<std::vector<double*>> draw_sequences(uint64_t seed, double shift)
{
    splitmix64 r{seed};
    std::vector<std::vector<double*>> out(kSequences);
    for (auto& seq : out) {
        int state = static_cast<int>(r.next() % kStates);
        for (int t = 0; t < kSteps; t++) {
            double* o = new double[kValues];
            for (int k = 0; k < kValues; k++)
                o[k] = 2.0 * state + shift + r.normal();
            seq.push_back(o);
            if (r.uniform() >= 0.8)
                state = (state + 1 + static_cast<int>(r.next() % (kStates - 1))) % kStates;
        }
    }
    return out;
}

const std::vector<std::vector<double*>>& training_sequences()
{
    static const std::vector<std::vector<double*>> seqs = [] {
        auto s = draw_sequences(2024, 0.0);
        if (const char* path = std::getenv("HMM_BENCH_SEQUENCES")) {
            std::ofstream out(path);
            out.precision(17);
            for (auto& seq : s) {
                for (int t = 0; t < kSteps; t++)
                    for (int k = 0; k < kValues; k++)
                        out << seq[t][k] << ((t == kSteps - 1 && k == kValues - 1) ? "\n" : " ");
            }
        }
        return s;
    }();
    return seqs;
}

time_t fixed_clock(time_t* t)
{
    if (t)
        *t = 20240101;
    return 20240101;
}

// Standard output into a file while the library talks; gives back what it wrote.
class quiet {
public:
    quiet()
    {
        std::fflush(stdout);
        std::cout.flush();
        char name[] = "/tmp/hmmbench.XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    std::string done()
    {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        unlink(path_.c_str());
        return ss.str();
    }

private:
    int fd_, saved_;
    std::string path_;
};

int count_iterations(const std::string& log)
{
    int n = 0;
    for (size_t p = log.find("iter: "); p != std::string::npos; p = log.find("iter: ", p + 1))
        n++;
    return n;
}

// Trains N states on seqs with the fixed clock; returns the number of iterations.
int train_quietly(hmm& h, const std::vector<std::vector<double*>>& seqs)
{
    for (auto& s : seqs)
        h.adddata(const_cast<std::vector<double*>&>(s), kValues);
    h.cluster.seedclock = fixed_clock;
    quiet q;
    h.train(kStates);
    const int n = count_iterations(q.done());
    h.cleardata();
    return n;
}

// Two trained classes (class 0 on the sequences as drawn, class 1 on sequences
// whose means are 0.5 higher), eight thread records and the series as columns,
// made once.
struct scoring_fixture {
    dbhmm set;
    std::vector<dbhmm::thread_d> records;
    std::vector<std::vector<matrix>> series;

    scoring_fixture()
    {
        const auto& seqs = training_sequences();
        auto shifted = draw_sequences(7, 0.5);
        set.models[0] = new hmm;
        set.models[1] = new hmm;
        train_quietly(*set.models[0], seqs);
        train_quietly(*set.models[1], shifted);
        for (auto& s : shifted)
            for (double* p : s)
                delete[] p;
        set.prepthread(8, kSteps, records);
        for (auto& s : seqs) {
            std::vector<matrix> cols(kSteps);
            for (int t = 0; t < kSteps; t++)
                cols[t].init(s[t], kValues);
            series.push_back(cols);
        }
    }
    ~scoring_fixture() { set.cleanthreaddata(records); }
};

scoring_fixture& fixture()
{
    static scoring_fixture f;
    return f;
}

}  // namespace

// One series scored under one 3-state model on one thread's buffers.
static void BM_MatchT(benchmark::State& state)
{
    scoring_fixture& f = fixture();
    hmm& h = *f.set.models[0];
    dbhmm::thread_d& rec = f.records[0];
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.match_t(f.series[k], rec.alpha, rec.scratch));
        k = (k + 1) % f.series.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchT);

// The same series scored by match (initial probabilities, locking densities).
static void BM_Match(benchmark::State& state)
{
    scoring_fixture& f = fixture();
    hmm& h = *f.set.models[0];
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.match(f.series[k].data(), kSteps));
        k = (k + 1) % f.series.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Match);

// Two classes, every thread on its own record: the time per series from 1 and
// from 8 threads shows whether the threads meet on a lock or a written line.
static void BM_ClassifyT(benchmark::State& state)
{
    scoring_fixture& f = fixture();
    dbhmm::thread_d& rec = f.records[state.thread_index()];
    size_t k = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.set.classify_t(f.series[k % f.series.size()], rec));
        k++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyT)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The whole training of one class: 1,000 sequences of 8 x 7, 3 states, from the
// mixture start to the kept iteration.
static void BM_Train(benchmark::State& state)
{
    const auto& seqs = training_sequences();
    int iterations = 0;
    for (auto _ : state) {
        hmm h;
        iterations = train_quietly(h, seqs);
    }
    state.counters["baum_welch_iterations"] = iterations;

    if (const char* path = std::getenv("HMM_BENCH_STORE")) {
        classifierdb store;
        if (store.open(path) != 0)
            return;
        auto shifted = draw_sequences(7, 0.5);
        std::map<int, std::vector<double*>> a, b;
        for (int i = 0; i < kSequences; i++) {
            a[i] = seqs[i];
            b[i] = shifted[i];
        }
        quiet q;
        dbhmm set;
        set.seedclock = fixed_clock;
        set.init(&store, 0, 1, 1, 1);
        set.train(0, a, kValues, kStates, 0);
        set.train(1, b, kValues, kStates, 1);
        q.done();
    }
}
BENCHMARK(BM_Train)->Unit(benchmark::kMillisecond)->Iterations(3);
