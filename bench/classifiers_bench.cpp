// The library calls behind the sample-file classifiers, and the helpers of
// bench/classifier_timing.py, which times the programs against their peers.
//
// Benchmarks (synthetic vectors: two classes of 5-value feature vectors, 10,000 and
// 5,000 of them, as the averaged statistics of the good and bad sample files):
//   BM_NaiveBayesFit     one naive Bayes model fitted to 10,000 vectors
//   BM_NaiveBayesScore   15,000 vectors scored by one model
//   BM_TwoClassModels    what twofold-bayes-paint does with the samples: per class a
//                        k-means split and a model per cluster, then every vector
//                        scored against both classes
//   BM_Divergence        the divergence of 80,000 values against 40,000
//   BM_FannEpochs        10 epochs of FANN's default training of the 5-10-1 network
//                        of neural-net-train on the 15,000 vectors
//
// Helpers (the vectors as text, one a line, %.17g):
//   classifiers_bench --copy-records SRCENV SRC DSTENV DST N
//       appends records 1 .. N of the record file SRC to DST (created with SRC's
//       record length)
//   classifiers_bench --vectors ENV FILE OUT
//       the averaged vectors (all five statistics) of records 1 .. last - 1, as the
//       naive Bayes and network programs read them
//   classifiers_bench --bic-points ENV FILE OUT [MASK]
//       the points mixture-bic-scan fits; MASK gives its flags for entropy,
//       contrast, correlation, power and mean as five digits (default 11111)
//   classifiers_bench --models GOOD.txt BAD.txt
//       times the painter's model stage on those vectors, best of 5 for each step:
//       the k-means split, the naive Bayes fits, the scoring
//   classifiers_bench --fann-loop GOOD.txt BAD.txt EPOCHS
//       times the bare FANN loop: the network of neural-net-train trained on those
//       vectors for exactly EPOCHS epochs
#include <benchmark/benchmark.h>

#include <fann.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "GLCP.h"
#include "bdbenv.h"
#include "dbtmpfeature.h"
#include "kldivergence.h"
#include "kmeans.h"
#include "naivebayes.h"
#include "twofoldmodels.h"

namespace {

using vectors = std::vector<std::vector<double>>;

vectors synthetic(size_t n, double shift, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    const double centre[5] = {4.5, 40, 0.3, 0.02, 15};
    const double spread[5] = {0.4, 8, 0.1, 0.005, 2};
    vectors v(n, std::vector<double>(5));
    for (auto& x : v)
        for (int j = 0; j < 5; j++)
            x[j] = centre[j] * (1 + shift) + spread[j] * g(rng);
    return v;
}

std::vector<double*> pointers(vectors& v)
{
    std::vector<double*> p;
    for (auto& x : v)
        p.push_back(x.data());
    return p;
}

// --------------------------------------------------------------- the painter's models

class nullbuf : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

// What twofold-bayes-paint does with its samples, through its own functions: both
// classes fitted, then every vector scored against both. Returns the hits. The
// models' printed lines are swallowed.
int twoclassmodels(vectors& good, vectors& bad)
{
    std::vector<double*> g = pointers(good), b = pointers(bad);
    nullbuf sink;
    std::streambuf* saved = std::cout.rdbuf(&sink);
    classmodels goodmodels, badmodels;
    trainnb(g, 5, goodmodels);
    trainnb(b, 5, badmodels);
    std::cout.rdbuf(saved);
    int hits = 0, misses = 0;
    countcorrect(good, goodmodels, badmodels, hits, misses);
    countcorrect(bad, badmodels, goodmodels, hits, misses);
    return hits;
}

// --------------------------------------------------------------- FANN

struct fannnet {
    struct fann* ann;
    struct fann_train_data* data;
};

// The network and data of neural-net-train: bad vectors first (target -1), then
// good (+1), shuffled; weights in [-1, 1].
fannnet makenet(const vectors& good, const vectors& bad)
{
    const unsigned n = 5;
    fannnet f;
    f.ann = fann_create_standard(3, n, 2 * n, 1);
    fann_set_activation_function_hidden(f.ann, FANN_SIGMOID_SYMMETRIC);
    fann_set_activation_function_output(f.ann, FANN_SIGMOID_SYMMETRIC);
    fann_randomize_weights(f.ann, -1, 1);
    f.data = fann_create_train(static_cast<unsigned>(good.size() + bad.size()), n, 1);
    size_t k = 0;
    for (const auto* side : {&bad, &good})
        for (const auto& x : *side) {
            for (unsigned j = 0; j < n; j++)
                f.data->input[k][j] = static_cast<fann_type>(x[j]);
            f.data->output[k][0] = side == &good ? 1 : -1;
            k++;
        }
    fann_shuffle_train_data(f.data);
    return f;
}

void freenet(fannnet& f)
{
    fann_destroy_train(f.data);
    fann_destroy(f.ann);
}

// --------------------------------------------------------------- benchmarks

void BM_NaiveBayesFit(benchmark::State& state)
{
    vectors v = synthetic(10000, 0, 1);
    std::vector<double*> p = pointers(v);
    naivebayes nb;
    for (auto _ : state) {
        nb.train(p, 5);
        benchmark::DoNotOptimize(nb.models[0].mean);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_NaiveBayesFit)->Unit(benchmark::kMicrosecond);

void BM_NaiveBayesScore(benchmark::State& state)
{
    vectors v = synthetic(15000, 0, 1);
    std::vector<double*> p = pointers(v);
    naivebayes nb;
    nb.train(p, 5);
    for (auto _ : state) {
        long double s = 0;
        for (double* x : p)
            s += nb.prob(x);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * 15000);
}
BENCHMARK(BM_NaiveBayesScore)->Unit(benchmark::kMicrosecond);

void BM_TwoClassModels(benchmark::State& state)
{
    vectors good = synthetic(10000, 0, 1), bad = synthetic(5000, 0.3, 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(twoclassmodels(good, bad));
}
BENCHMARK(BM_TwoClassModels)->Unit(benchmark::kMillisecond);

void BM_Divergence(benchmark::State& state)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> p(80000), q(40000);
    for (double& x : p)
        x = g(rng);
    for (double& x : q)
        x = 0.5 + 1.2 * g(rng);
    // Bins of a fifth of the pooled standard deviation, as divergence-report uses.
    const double width = 1.1 / 5;
    for (auto _ : state) {
        kldivergence kl;
        benchmark::DoNotOptimize(kl.calc(p, q, width));
    }
}
BENCHMARK(BM_Divergence)->Unit(benchmark::kMillisecond);

void BM_FannEpochs(benchmark::State& state)
{
    vectors good = synthetic(10000, 0, 1), bad = synthetic(5000, 0.3, 2);
    fannnet f = makenet(good, bad);
    for (auto _ : state)
        for (int e = 0; e < 10; e++)
            benchmark::DoNotOptimize(fann_train_epoch(f.ann, f.data));
    freenet(f);
}
BENCHMARK(BM_FannEpochs)->Unit(benchmark::kMillisecond);

// --------------------------------------------------------------- helpers

// Opens a record file for reading (length from the file), the library's lines
// swallowed. Ends the helper when the file cannot be opened.
struct recordfile {
    bdbenv env;
    dbtmpfeature file;
    recordfile(const std::string& dir, const std::string& name, int create_length = 0)
    {
        nullbuf sink;
        std::streambuf* saved = std::cout.rdbuf(&sink);
        env.open(dir);
        file.setname(name);
        file.setrecsize(create_length);
        const long ret = file.init(env.envptr(), 0);
        std::cout.rdbuf(saved);
        if (ret != 0) {
            std::cerr << "cannot open " << dir << "/" << name << "\n";
            std::exit(1);
        }
    }
    ~recordfile()
    {
        nullbuf sink;
        std::streambuf* saved = std::cout.rdbuf(&sink);
        file.close();
        env.close();
        std::cout.rdbuf(saved);
    }
};

int copyrecords(const std::string& srcenv, const std::string& src, const std::string& dstenv,
                const std::string& dst, unsigned n)
{
    recordfile in(srcenv, src);
    recordfile out(dstenv, dst, in.file.recsize);
    std::vector<char> buffer(in.file.recsize);
    for (unsigned id = 1; id <= n; id++) {
        if (in.file.get(id, buffer.data()) != 0 || out.file.insert(buffer.data()) == 0) {
            std::cerr << "copy stopped at record " << id << "\n";
            return 1;
        }
    }
    std::cout << n << " records of " << in.file.recsize << " bytes copied to " << dst << "\n";
    return 0;
}

void writevectors(const std::string& path, const std::vector<std::vector<double>>& v)
{
    FILE* f = std::fopen(path.c_str(), "w");
    for (const auto& x : v) {
        for (size_t j = 0; j < x.size(); j++)
            std::fprintf(f, j ? " %.17g" : "%.17g", x[j]);
        std::fprintf(f, "\n");
    }
    std::fclose(f);
}

vectors readvectors(const std::string& path)
{
    vectors v;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream s(line);
        v.emplace_back();
        for (double x; s >> x;)
            v.back().push_back(x);
    }
    return v;
}

int dumpvectors(const std::string& dir, const std::string& name, const std::string& out)
{
    recordfile in(dir, name);
    const unsigned maxid = in.file.maxid();
    std::vector<char> buffer(in.file.recsize);
    GLCP g;
    GLCP::mask m = {1, 1, 1, 1, 1};
    vectors all;
    for (unsigned id = 1; id < maxid; id++) {
        in.file.get(id, buffer.data());
        g.del();
        g.deserialize(buffer.data(), in.file.recsize);
        all.emplace_back();
        g.meanthetadelta(m, all.back());
    }
    writevectors(out, all);
    std::cout << all.size() << " vectors\n";
    return 0;
}

int dumpbicpoints(const std::string& dir, const std::string& name, const std::string& out, const std::string& flags)
{
    recordfile in(dir, name);
    const unsigned maxid = in.file.maxid();
    std::vector<char> buffer(in.file.recsize);
    GLCP g;
    if (flags.size() != 5) {
        std::cerr << "mask: five digits 0 or 1\n";
        return 1;
    }
    GLCP::mask m = {flags[0] - '0', flags[1] - '0', flags[2] - '0', flags[3] - '0', flags[4] - '0'};
    std::vector<double*> series;
    int k = 0;
    for (unsigned r = 1; r < maxid; r += 100) {
        in.file.get(r, buffer.data());
        g.del();
        g.deserialize(buffer.data(), in.file.recsize);
        g.getfeaturets(series, m, k);
    }
    vectors points;
    for (size_t i = 0; i < series.size(); i += 5)
        points.emplace_back(series[i], series[i] + k);
    for (double* s : series)
        delete[] s;
    writevectors(out, points);
    std::cout << points.size() << " points of " << k << " values\n";
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The painter's model stage in its three steps, timed apart: the k-means split of
// each class (as trainnb does it), the naive Bayes fits of the clusters, and the
// scoring of every vector against both classes (countcorrect).
int timemodels(const std::string& goodpath, const std::string& badpath)
{
    vectors good = readvectors(goodpath), bad = readvectors(badpath);
    std::vector<double*> g = pointers(good), b = pointers(bad);
    double split = 1e30, fit = 1e30, score = 1e30;
    int hits = 0;
    for (int k = 0; k < 5; k++) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::vector<double*>> groups;
        for (std::vector<double*>* samples : {&g, &b}) {
            kmeans km;
            km.loadnocopy(*samples, 5);
            km.cluster(2);
            std::vector<int> label(samples->size());
            for (size_t i = 0; i < samples->size(); i++)
                label[i] = km.classify((*samples)[i]);
            for (int c = 0; c < 2; c++) {
                groups.emplace_back();
                for (size_t i = 0; i < samples->size(); i++)
                    if (label[i] == c)
                        groups.back().push_back((*samples)[i]);
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        classmodels goodmodels(2), badmodels(2);
        for (int c = 0; c < 4; c++) {
            if (groups[c].size() < 11)
                continue;
            auto& m = (c < 2 ? goodmodels : badmodels)[c % 2];
            m = std::make_unique<naivebayes>();
            m->train(groups[c], 5);
        }
        const auto t2 = std::chrono::steady_clock::now();
        int misses = 0;
        hits = 0;
        countcorrect(good, goodmodels, badmodels, hits, misses);
        countcorrect(bad, badmodels, goodmodels, hits, misses);
        score = std::min(score, seconds_since(t2));
        split = std::min(split, std::chrono::duration<double>(t1 - t0).count());
        fit = std::min(fit, std::chrono::duration<double>(t2 - t1).count());
    }
    std::printf("split %.6f s fit %.6f s score %.6f s hits %d of %zu\n", split, fit, score, hits,
                good.size() + bad.size());
    return 0;
}

int fannloop(const std::string& goodpath, const std::string& badpath, unsigned epochs)
{
    vectors good = readvectors(goodpath), bad = readvectors(badpath);
    const auto t0 = std::chrono::steady_clock::now();
    fannnet f = makenet(good, bad);
    // Desired error 0: exactly the given number of epochs.
    fann_train_on_data(f.ann, f.data, epochs, 0, 0.0f);
    const double dt = seconds_since(t0);
    const float mse = fann_get_MSE(f.ann);
    freenet(f);
    std::printf("fann %.6f s epochs %u mse %.6f\n", dt, epochs, mse);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--copy-records" && argc == 7)
        return copyrecords(argv[2], argv[3], argv[4], argv[5], static_cast<unsigned>(std::atol(argv[6])));
    if (mode == "--vectors" && argc == 5)
        return dumpvectors(argv[2], argv[3], argv[4]);
    if (mode == "--bic-points" && (argc == 5 || argc == 6))
        return dumpbicpoints(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "11111");
    if (mode == "--models" && argc == 4)
        return timemodels(argv[2], argv[3]);
    if (mode == "--fann-loop" && argc == 5)
        return fannloop(argv[2], argv[3], static_cast<unsigned>(std::atol(argv[4])));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
