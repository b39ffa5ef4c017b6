// Timings of the image filters on a 2048 x 2048 image, so later changes can be
// compared: the frequency-domain Gaussian (single and three scales from one
// transform) and the low-resolution reduction.
#include <benchmark/benchmark.h>

#include <iostream>

#include "image2d.h"

namespace {

constexpr int kSize = 2048;

image2d test_picture()
{
    image2d img;
    img.create(kSize, kSize);
    unsigned state = 12345;
    for (size_t i = 0; i < img.npixels(); i++) {
        state = state * 1103515245u + 12345u;
        img.data[i] = (double)((state >> 8) & 0xffff) / 65535.0;
    }
    return img;
}

// The filters report their work on standard output; keep it out of the timings'
// output while a benchmark runs.
class QuietStdout {
public:
    QuietStdout() { std::cout.setstate(std::ios::badbit); }
    ~QuietStdout() { std::cout.clear(); }
};

void BM_Gaussian(benchmark::State& state)
{
    image2d img = test_picture();
    QuietStdout quiet;
    for (auto _ : state) {
        img.gaussian(1e-6);
        benchmark::DoNotOptimize(img.data[kSize + 1]);
    }
}
BENCHMARK(BM_Gaussian)->Unit(benchmark::kMillisecond);

void BM_GaussianThreeScales(benchmark::State& state)
{
    image2d img = test_picture();
    double scales[3] = {1e-7, 1e-6, 1e-5};
    image2d a, b, c;
    image2d* outs[3] = {&a, &b, &c};
    QuietStdout quiet;
    for (auto _ : state) {
        img.gaussian(scales, outs, 3);
        benchmark::DoNotOptimize(c.data[kSize + 1]);
    }
}
BENCHMARK(BM_GaussianThreeScales)->Unit(benchmark::kMillisecond);

void BM_LoadLowres(benchmark::State& state)
{
    const image2d img = test_picture();
    image2d low;
    const int factor = (int)state.range(0);
    for (auto _ : state) {
        low.loadlowres(&img, factor);
        benchmark::DoNotOptimize(low.data[0]);
    }
}
BENCHMARK(BM_LoadLowres)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
