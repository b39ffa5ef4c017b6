// Encoding and decoding the stored image record of 512 x 512 and 2048 x 2048
// microscope-like pictures (smooth shading, fine grain, noise), alone and through
// the raw tile table. Bytes processed are the image's pixels as 32-bit values.
// The "Transform" cases time the integer wavelet alone, to show how much of a decode
// is bzip2.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <random>
#include <streambuf>
#include <string>

#include "bdbenv.h"
#include "dbimage.h"
#include "wavelet.h"
#include "wltcompress.h"

namespace {

image2d picture(int size)
{
    image2d img;
    img.create(size, size);
    std::mt19937 rng(5);
    std::normal_distribution<double> grain(0.0, 0.02);
    for (int i = 0; i < size; i++)
        for (int j = 0; j < size; j++)
            img.data[(size_t)i * size + j] = std::clamp(
                0.5 + 0.2 * std::sin(i * 0.031) * std::cos(j * 0.017) + 0.1 * std::sin((i + 2 * j) * 0.21) +
                    grain(rng),
                0.0, 1.0);
    return img;
}

// The table and the record print a line per image; benchmarks keep them off the
// report.
struct silence {
    // Both overrides report success: not_eof never returns the end-of-file value and xsputn claims
    // all n characters. A failure here would set an error state on std::cout that outlasts the
    // swap of buffers.
    struct nullbuf : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } sink;
    std::streambuf* saved;
    // rdbuf returns the buffer it replaces, which the destructor puts back while sink still
    // exists. The benchmarks declare this object first, so it is destroyed last and also covers
    // the output of a table_fixture closing.
    silence() : saved(std::cout.rdbuf(&sink)) {}
    ~silence() { std::cout.rdbuf(saved); }
};

// The record is copied out with its explicit length, since it is binary and c is gone after the
// return. That copy is part of the time BM_Encode measures.
std::string encode(image2d& img)
{
    wltcompress c;
    c.compressimage(img, false);
    return std::string(c.compressdata(), c.compresssize());
}

void BM_Encode(benchmark::State& state)
{
    silence quiet;
    image2d img = picture((int)state.range(0));
    size_t size = 0;
    for (auto _ : state)
        size = encode(img).size();
    // Four bytes a pixel: a 512 x 512 picture counts as 1,048,576 bytes per pass.
    state.SetBytesProcessed(state.iterations() * img.npixels() * 4);
    state.counters["record_bytes"] = (double)size;
}

void BM_Decode(benchmark::State& state)
{
    silence quiet;
    image2d img = picture((int)state.range(0));
    // Encoded once, ahead of the loop, so only decoding is timed. Each pass takes a new
    // wltcompress and a new output image, so their set-up counts too.
    std::string rec = encode(img);
    for (auto _ : state) {
        wltcompress c;
        image2d out;
        c.decompressimage(out, rec.data(), (int)rec.size());
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(state.iterations() * img.npixels() * 4);
}

void BM_InverseTransformOnly(benchmark::State& state)
{
    silence quiet;
    image2d img = picture((int)state.range(0));
    // Scaling by the record's own quantum and the forward analysis happen once, before timing;
    // each pass then runs istrans on the same w.
    img.multquantize(wltcompress::quantum);
    wavelet w;
    w.analyze(img, 1);
    for (auto _ : state) {
        image2d out;
        w.istrans(out, 1);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(state.iterations() * img.npixels() * 4);
}

// A table in a scratch environment of its own. The process id in the directory name keeps runs
// going on at the same time apart.
struct table_fixture {
    std::string dir;
    bdbenv env;
    dbimage table;
    table_fixture()
    {
        dir = (std::filesystem::temp_directory_path() / ("stored_image_bench." + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        env.open(dir);
        table.init(env.envptr());
        env.adddb(&table);
    }
    ~table_fixture()
    {
        // The table closes before the environment it was set up in, and the directory goes only
        // once both are done with its files.
        table.close();
        env.close();
        std::filesystem::remove_all(dir);
    }
};

void BM_TableAddImage(benchmark::State& state)
{
    silence quiet;
    table_fixture t;
    image2d img = picture((int)state.range(0));
    int slice = 0;
    // Slices cycle through 0 to 7: the ninth pass has slice 8, and 8 % 8 = 0, so it adds slice 0
    // again. Longer runs therefore mostly time adding an image at a position already used.
    for (auto _ : state)
        t.table.addimage(0, 0, slice++ % 8, 0, img);
    state.SetBytesProcessed(state.iterations() * img.npixels() * 4);
}

void BM_TableGetImage(benchmark::State& state)
{
    silence quiet;
    table_fixture t;
    image2d img = picture((int)state.range(0));
    // Stored before the loop so that each read has a record to find. The same one is read every
    // time, so the figure describes repeated reads, not first ones.
    t.table.addimage(0, 0, 0, 0, img);
    for (auto _ : state) {
        image2d out;
        t.table.getimage(0, 0, 0, 0, out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(state.iterations() * img.npixels() * 4);
}

}  // namespace

// The larger size has sixteen times the pixels of the smaller, so equal bytes per second at both
// means the cost grows in step with the image.
BENCHMARK(BM_Encode)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InverseTransformOnly)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableAddImage)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableGetImage)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
