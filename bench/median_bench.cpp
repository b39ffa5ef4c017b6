// Timings of the two median filters: image2d::median(2) (5 x 5 windows) on a
// 1024 x 1024 slice and image3d::medianfilter(3) (3 x 3 x 3 windows, two threads) on a
// 256 x 256 x 32 volume, both of noise-like values with flat patches (so windows
// hold ties, as quantised slices do).
//
//     median_bench [benchmark options]
//     median_bench --dump DIR
//         writes the two inputs and the filters' results as little-endian doubles
//         (picture.raw, picture_median.raw: 1024 x 1024 row-major; volume.raw,
//         volume_median.raw: 32 slices of 256 x 256) for bench/median_scipy_compare.py.
//     median_bench --write-set DIR PICTURE ROWS COLS SLICES
//         stores PICTURE (ROWS x COLS little-endian doubles) as slices 0 .. SLICES - 1
//         of channel 0 of a new aligned set with an all-ones mask in the environment
//         DIR, slice k shifted k pixels to the right (bench/slice_export_timing.py,
//         bench/extrema_timing.py); prints the set's id.
#include <benchmark/benchmark.h>

#include <Magick++.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbalnimage.h"
#include "image2d.h"
#include "image3d.h"

namespace {

const int kSide = 1024;
const int kVolumeSide = 256;
const int kVolumeSlices = 32;

// Values in [0, 1): smooth waves, noise, and every seventh 8 x 8 block flat.
double sample(std::mt19937& rng, int i, int j, int k)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (((i / 8) * 3 + (j / 8) * 5 + k) % 7 == 0)
        return 0.25;
    const double v = 0.5 + 0.2 * std::sin(i * 0.05 + k * 0.3) * std::cos(j * 0.07) + 0.25 * (u(rng) - 0.5);
    return std::min(std::max(v, 0.0), 0.999);
}

image2d picture()
{
    image2d img;
    img.create(kSide, kSide);
    std::mt19937 rng(7);
    for (int i = 0; i < kSide; i++)
        for (int j = 0; j < kSide; j++)
            img.data[(size_t)i * kSide + j] = sample(rng, i, j, 0);
    return img;
}

void volume(image3d& v)
{
    std::cout.setstate(std::ios::badbit);
    v.create(kVolumeSide, kVolumeSide, kVolumeSlices);
    std::cout.clear();
    std::mt19937 rng(8);
    for (int z = 0; z < kVolumeSlices; z++)
        for (int x = 0; x < kVolumeSide; x++)
            for (int y = 0; y < kVolumeSide; y++)
                v.data[(size_t)y + kVolumeSide * ((size_t)x + (size_t)kVolumeSide * z)] = sample(rng, x, y, z);
}

// The filters report their work on standard output; keep it out of the timings'
// output while a benchmark runs.
class QuietStdout {
public:
    QuietStdout() { std::cout.setstate(std::ios::badbit); }
    ~QuietStdout() { std::cout.clear(); }
};

void BM_PictureMedian(benchmark::State& state)
{
    const image2d source = picture();
    image2d img;
    for (auto _ : state) {
        state.PauseTiming();
        img = source;
        state.ResumeTiming();
        img.median(2);
        benchmark::DoNotOptimize(img.data[kSide + 1]);
    }
}
BENCHMARK(BM_PictureMedian)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VolumeMedian(benchmark::State& state)
{
    image3d source;
    volume(source);
    image3d v;
    QuietStdout quiet;
    v.create(kVolumeSide, kVolumeSide, kVolumeSlices);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(source.data, source.data + source.nvoxels(), v.data);
        state.ResumeTiming();
        v.medianfilter(3);
        benchmark::DoNotOptimize(v.data[kVolumeSide + 1]);
    }
}
BENCHMARK(BM_VolumeMedian)->Unit(benchmark::kMillisecond)->UseRealTime();

bool write_raw(const std::string& path, const double* values, size_t n)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values), std::streamsize(n * sizeof(double)));
    return bool(out);
}

int dump(const std::string& dir)
{
    image2d img = picture();
    bool ok = write_raw(dir + "/picture.raw", img.data, img.npixels());
    img.median(2);
    ok = ok && write_raw(dir + "/picture_median.raw", img.data, img.npixels());
    image3d v;
    volume(v);
    ok = ok && write_raw(dir + "/volume.raw", v.data, v.nvoxels());
    {
        QuietStdout quiet;
        v.medianfilter(3);
    }
    ok = ok && write_raw(dir + "/volume_median.raw", v.data, v.nvoxels());
    if (!ok)
        std::cerr << "cannot write the raw files into " << dir << "\n";
    return ok ? 0 : 1;
}

int write_set(const std::string& dir, const std::string& path, int rows, int cols, int slices)
{
    std::vector<double> values((size_t)rows * cols);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
    if (!in) {
        std::cerr << "cannot read " << rows << " x " << cols << " doubles from " << path << "\n";
        return 1;
    }
    bdbenv env;
    dbalnimage sets;
    int aid;
    {
        QuietStdout quiet;
        env.open(dir);
        sets.init(env.envptr());
        env.adddb(&sets);
        std::vector<int> members = {0}, xs = {0}, ys = {0};
        aid = sets.create_align(0, members, xs, ys);
        image2d mask;
        mask.create(rows, cols);
        mask.setall(1);
        sets.set_aligned_mask(aid, &mask);
        for (int k = 0; k < slices; k++) {
            image2d img;
            img.create(rows, cols);
            for (int i = 0; i < rows; i++)
                for (int j = 0; j < cols; j++)
                    img.data[(size_t)i * cols + j] = values[(size_t)i * cols + (j + cols - k % cols) % cols];
            sets.add_aligned_image(aid, k, 0, &img);
        }
        sets.close();
        env.close();
    }
    std::cout << aid << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Magick::InitializeMagick(argv[0]);
    if (argc == 3 && std::string(argv[1]) == "--dump")
        return dump(argv[2]);
    if (argc == 7 && std::string(argv[1]) == "--write-set")
        return write_set(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]), std::stoi(argv[6]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
