// The per-pixel classifier on a textured picture, every pixel classified with the
// eight threads, against the plain path on the same picture and models: the plain
// window (tests/support/glcp_reference.h) and dbhmm::classify_t for every pixel,
// with the same eight threads and the same share of pixels per thread. Also the
// costs of one window (moved, and plain) and of one model's score.
//
// Environment (set by bench/label_timing.sh):
//   LABEL_PICTURE=file  the picture (its grey shades are classified)
//   LABEL_STORE=file    the classifier store; LABEL_MID=id its model row
//   (the mask is entropy, contrast and the mean: 7 values a step)
// Both whole-picture runs print how many pixels the two class maps differ in.

#include <Magick++.h>
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/glcp_reference.h"
#include "GLCPimage.h"
#include "GLCPsliding.h"
#include "classifierdb.h"
#include "dbhmm.h"
#include "image2d.h"
#include "matrix.h"

namespace {

const GLCP::mask kMask = {1, 1, 0, 0, 1};

struct inputs {
    image2d picture;
    classifierdb store;
    dbhmm models;
    bool ready = false;
    std::string problem;
    image2d fastmap;  // kept for the comparison with the plain path
    bool havefast = false;
};

// Reads the picture and the model row once; their lines go to a string.
inputs& shared()
{
    static inputs in;
    static bool loaded = false;
    if (loaded)
        return in;
    loaded = true;
    const char* picture = std::getenv("LABEL_PICTURE");
    const char* store = std::getenv("LABEL_STORE");
    const char* mid = std::getenv("LABEL_MID");
    if (!picture || !store || !mid) {
        in.problem = "set LABEL_PICTURE, LABEL_STORE and LABEL_MID (bench/label_timing.sh does)";
        return in;
    }
    Magick::InitializeMagick(nullptr);
    std::ostringstream quiet;
    std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
    Magick::Image p(picture);
    in.picture.load(p, 4);
    if (in.store.open(store) == 0) {
        in.models.init(&in.store, std::atoi(mid), 0, 0, 0);
        in.ready = true;
    } else {
        in.problem = std::string("cannot open ") + store;
    }
    std::cout.rdbuf(saved);
    return in;
}

struct plainwork {
    image2d* source;
    image2d* map;
    dbhmm* models;
    dbhmm::thread_d scratch;
    int start;
};

// One thread of the plain path: the indices start, start + 8, ... of the picture.
void* plain_thread(void* arg)
{
    plainwork* w = static_cast<plainwork*>(arg);
    const long total = static_cast<long>(w->source->height) * w->source->width;
    glcp_reference r;
    for (long f = w->start; f < total; f += 8) {
        const int x = static_cast<int>(f / w->source->width), y = static_cast<int>(f % w->source->width);
        if (r.init(w->source, x, y, 14) != 0) {
            w->map->data[f] = -1;
            continue;
        }
        std::vector<matrix> series;
        for (int theta = 0; theta <= 1575; theta += 225) {
            double v[7];
            int n = 0;
            for (int delta = 2; delta <= 6; delta += 2) {
                const glcp_reference::key k(delta, theta);
                v[n++] = r.entropymap.at(k);
                v[n++] = r.contrastmap.at(k);
            }
            v[n++] = r.mean;
            series.emplace_back();
            series.back().init(v, 7, 1);
        }
        w->map->data[f] = w->models->classify_t(series, w->scratch) != 0 ? 1 : -1;
    }
    return nullptr;
}

void BM_ClassifyImage(benchmark::State& state)
{
    inputs& in = shared();
    if (!in.ready) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    for (auto _ : state) {
        GLCPimage classes;
        GLCP::mask m = kMask;
        std::ostringstream quiet;
        std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
        classes.classifyimage(&in.picture, &in.models, m, 1, nullptr);
        std::cout.rdbuf(saved);
        in.fastmap = classes.classmap;
        in.havefast = true;
    }
    state.counters["pixels"] = static_cast<double>(in.picture.npixels());
}
BENCHMARK(BM_ClassifyImage)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_PlainPath(benchmark::State& state)
{
    inputs& in = shared();
    if (!in.ready) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    image2d map;
    for (auto _ : state) {
        map.create(in.picture.height, in.picture.width);
        std::vector<dbhmm::thread_d> scratch;
        in.models.prepthread(8, 30, scratch);
        std::vector<plainwork> work(8);
        std::vector<pthread_t> ids(8);
        for (int t = 0; t < 8; t++) {
            work[t] = {&in.picture, &map, &in.models, scratch[t], t};
            pthread_create(&ids[t], nullptr, plain_thread, &work[t]);
        }
        for (int t = 0; t < 8; t++)
            pthread_join(ids[t], nullptr);
        in.models.cleanthreaddata(scratch);
    }
    if (in.havefast) {
        long differ = 0;
        for (size_t f = 0; f < map.npixels(); f++)
            differ += map.data[f] != in.fastmap.data[f];
        state.counters["differing_pixels"] = static_cast<double>(differ);
    }
}
BENCHMARK(BM_PlainPath)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One window moved one row down, as a thread walks a column, on one core.
void BM_WindowMove(benchmark::State& state)
{
    inputs& in = shared();
    if (!in.ready) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    GLCPsliding window;
    window.bind(&in.picture, 14, &kMask);
    std::vector<matrix> series(8);
    const int rows = in.picture.height;
    int x = 7, y = 7;
    for (auto _ : state) {
        window.moveto(x, y);
        window.series(kMask, series);
        if (++x >= rows - 7) {
            x = 7;
            y = (y + 37) % (in.picture.width - 14) + 7;
        }
    }
}
BENCHMARK(BM_WindowMove)->Unit(benchmark::kMicrosecond);

// One plain window, as the plain path computes it, on one core.
void BM_PlainWindow(benchmark::State& state)
{
    inputs& in = shared();
    if (!in.ready) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    glcp_reference r;
    int k = 0;
    for (auto _ : state) {
        const int x = 7 + (k * 13) % (in.picture.height - 14), y = 7 + (k * 29) % (in.picture.width - 14);
        r.init(&in.picture, x, y, 14);
        k++;
    }
}
BENCHMARK(BM_PlainWindow)->Unit(benchmark::kMicrosecond);

// One series scored under the whole set (two models of three states), on one core.
void BM_ClassifySeries(benchmark::State& state)
{
    inputs& in = shared();
    if (!in.ready) {
        state.SkipWithError(in.problem.c_str());
        return;
    }
    GLCPsliding window;
    window.bind(&in.picture, 14);
    std::vector<matrix> series(8);
    window.moveto(100, 100);
    window.series(kMask, series);
    std::vector<dbhmm::thread_d> scratch;
    in.models.prepthread(1, 30, scratch);
    int c = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(c += in.models.classify_t(series, scratch[0]));
    in.models.cleanthreaddata(scratch);
    state.counters["models"] = static_cast<double>(in.models.models.size());
}
BENCHMARK(BM_ClassifySeries)->Unit(benchmark::kMicrosecond);

}  // namespace
