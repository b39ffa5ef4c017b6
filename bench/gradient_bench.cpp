// The gradient texture route's kernels: one training step of the 6 x 6 x 6 map of
// 38 values (som::update: winner search and neighbourhood move, its per-update line
// written to /dev/null and flushed as in a run; also without the line), the
// gradient texture vector of one
// pixel (texturefeature::calc) and the opening of an object (object::errode, then
// object::expand).
//
// Inputs, written by bench/gradient_compare.py, which times NumPy and SciPy on the
// same data:
//     GRADIENT_NODES    216 x 38 little-endian doubles, the map's weights
//     GRADIENT_RECORDS  n x 38 little-endian doubles, the training vectors
//     GRADIENT_VOXELS   14 x 1024 x 1024 bytes (slice, row, column), 1 = voxel
// Without them, synthetic data of the same sizes.
//
//     gradient_bench [benchmark options]
//     gradient_bench --som-trace NODES RECORDS N OUT
//         applies the steps of the benchmark to the first N records (x = 0.3 i / N)
//         and writes the 216 x 38 weights to OUT, for checking against NumPy
//     gradient_bench --opening VOXELS OUT
//         writes the opened voxels, clipped to the volume, to OUT (same layout)
//     gradient_bench --write-vectors OUT N
//         writes the gradient texture vectors of N pixels of the benchmark's texture
//         (N x 38 doubles), the training vectors of the comparison
//     gradient_bench --write-set DIR SLICES
//         stores a 1024 x 1024 texture of SLICES slices (ids 0, 1, ...) as channel 1
//         of a new aligned set in a new image database DIR (its raw tile table empty)
//         and writes DIR/mask.png, all
//         light (bench/gradient_timing.py)
#include <benchmark/benchmark.h>

#include <Magick++.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "gradientwindow.h"
#include "image2d.h"
#include "object.h"
#include "som.h"
#include "texturefeature.h"

namespace {

const int kSz = 38;
const int kNodes = 216;
const int kSlices = 14;
const int kSide = 1024;
const double kEarly = 0.3;  // schedule positions of the steps: 0 .. 0.3, every node moves

std::vector<double> read_doubles(const char* path, size_t count_multiple)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        std::exit(1);
    }
    const size_t bytes = size_t(in.tellg());
    std::vector<double> v(bytes / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(double)));
    if (v.empty() || v.size() % count_multiple != 0) {
        std::cerr << path << " does not hold rows of " << count_multiple << " doubles\n";
        std::exit(1);
    }
    return v;
}

std::vector<double> nodes_input(const char* path)
{
    if (path)
        return read_doubles(path, size_t(kNodes) * kSz);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0, 30);
    std::vector<double> v(size_t(kNodes) * kSz);
    for (double& x : v)
        x = u(rng);
    return v;
}

std::vector<double> records_input(const char* path)
{
    if (path)
        return read_doubles(path, kSz);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(0, 30);
    std::vector<double> v(size_t(20000) * kSz);
    for (double& x : v)
        x = u(rng);
    return v;
}

void load_map(som& map, const std::vector<double>& weights)
{
    std::vector<int> dims = {6, 6, 6};
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    map.init(nullptr, kSz, dims);
    std::cout.rdbuf(saved);
    for (int id = 0; id < kNodes; id++)
        std::copy(&weights[size_t(id) * kSz], &weights[size_t(id + 1) * kSz], map.nodetable[id]);
}

// The training steps over the records, from the given weights: every pass over
// the records starts again from them (outside the timing), as the NumPy side does,
// so that both sides make the same steps. line: the per-update line goes where a
// run's standard output would, flushed each time (/dev/null); without it the map
// writes to a stream without a buffer, which drops the line.
void som_steps(benchmark::State& state, bool line)
{
    static const std::vector<double> nodes = nodes_input(std::getenv("GRADIENT_NODES"));
    static std::vector<double> records = records_input(std::getenv("GRADIENT_RECORDS"));
    const size_t n = records.size() / kSz;
    som map;
    load_map(map, nodes);
    std::ofstream sink("/dev/null");
    std::streambuf* saved = std::cout.rdbuf(line ? sink.rdbuf() : nullptr);
    size_t i = 0;
    for (auto _ : state) {
        map.update(kEarly * double(i) / double(n), &records[i * kSz]);
        if (++i == n) {
            i = 0;
            state.PauseTiming();
            for (int id = 0; id < kNodes; id++)
                std::copy(&nodes[size_t(id) * kSz], &nodes[size_t(id + 1) * kSz], map.nodetable[id]);
            state.ResumeTiming();
        }
    }
    std::cout.rdbuf(saved);
    std::cout.clear();
    state.SetItemsProcessed(state.iterations());
}

void BM_SomUpdate(benchmark::State& state)
{
    som_steps(state, true);
}
BENCHMARK(BM_SomUpdate)->Unit(benchmark::kMicrosecond);

void BM_SomUpdateWithoutLine(benchmark::State& state)
{
    som_steps(state, false);
}
BENCHMARK(BM_SomUpdateWithoutLine)->Unit(benchmark::kMicrosecond);

// A prepared slice of the benchmark's texture.
image2d texture_slice(int s)
{
    image2d img;
    img.create(kSide, kSide);
    std::mt19937 rng(100 + s);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int r = 0; r < kSide; r++)
        for (int c = 0; c < kSide; c++)
            img.data[size_t(r) * kSide + c] = 0.006 + 0.0025 * std::sin(0.05 * r + 0.031 * c + 0.4 * s) +
                                              0.0015 * std::sin(0.0007 * r * c + s) + 0.0008 * u(rng);
    return img;
}

// Three prepared slices of the texture and a mask of ones.
std::vector<image2d>& prepared_triple()
{
    static std::vector<image2d> slices = [] {
        std::vector<image2d> v;
        std::streambuf* saved = std::cout.rdbuf(nullptr);
        for (int s = 0; s < 3; s++) {
            v.push_back(texture_slice(s));
            prepare_gradient_slice(v.back());
        }
        std::cout.rdbuf(saved);
        return v;
    }();
    return slices;
}

image2d& ones()
{
    static image2d mask = [] {
        image2d m;
        m.create(kSide, kSide);
        m.setall(1);
        return m;
    }();
    return mask;
}

void BM_TextureFeatureCalc(benchmark::State& state)
{
    std::vector<image2d>& slices = prepared_triple();
    image2d& mask = ones();
    image2d* window[3] = {&slices[0], &slices[1], &slices[2]};
    texturefeature f;
    f.init(window, &mask);
    double v[texturefeature::kLength];
    int r = 5, c = 5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.calc(r, c, v));
        c += 2;
        if (c > kSide - 5) {
            c = 5;
            r = r + 2 > kSide - 5 ? 5 : r + 2;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextureFeatureCalc)->Unit(benchmark::kMicrosecond);

std::vector<unsigned char> voxels_input(const char* path)
{
    std::vector<unsigned char> v(size_t(kSlices) * kSide * kSide);
    if (path) {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size()));
        if (!in) {
            std::cerr << "cannot read " << v.size() << " bytes from " << path << "\n";
            std::exit(1);
        }
        return v;
    }
    // Blobs: a smooth field thresholded so that about a third of the voxels are in.
    for (int z = 0; z < kSlices; z++)
        for (int r = 0; r < kSide; r++)
            for (int c = 0; c < kSide; c++)
                v[(size_t(z) * kSide + r) * kSide + c] =
                    std::sin(0.021 * r + 0.3 * z) + std::sin(0.017 * c - 0.2 * z) > 0.95 ? 1 : 0;
    return v;
}

void fill(object& o, const std::vector<unsigned char>& v)
{
    for (int z = 0; z < kSlices; z++)
        for (int r = 0; r < kSide; r++)
            for (int c = 0; c < kSide; c++)
                if (v[(size_t(z) * kSide + r) * kSide + c])
                    o.addpixel(r, c, z);  // row, column, slice id, as the tally
}

void BM_ObjectOpening(benchmark::State& state)
{
    static const std::vector<unsigned char> voxels = voxels_input(std::getenv("GRADIENT_VOXELS"));
    for (auto _ : state) {
        state.PauseTiming();
        object o;
        fill(o, voxels);
        state.ResumeTiming();
        o.errode();
        o.expand();
        benchmark::DoNotOptimize(o.size());
        state.PauseTiming();
        o.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ObjectOpening)->Unit(benchmark::kMillisecond);

void BM_ObjectFill(benchmark::State& state)
{
    static const std::vector<unsigned char> voxels = voxels_input(std::getenv("GRADIENT_VOXELS"));
    for (auto _ : state) {
        object o;
        fill(o, voxels);
        benchmark::DoNotOptimize(o.size());
    }
}
BENCHMARK(BM_ObjectFill)->Unit(benchmark::kMillisecond);

int som_trace(const char* nodes, const char* records, long n, const char* out)
{
    som map;
    load_map(map, read_doubles(nodes, size_t(kNodes) * kSz));
    std::vector<double> r = read_doubles(records, kSz);
    if (n > long(r.size() / kSz))
        n = long(r.size() / kSz);
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    for (long i = 0; i < n; i++)
        map.update(kEarly * double(i) / double(n), &r[size_t(i) * kSz]);
    std::cout.rdbuf(saved);
    std::ofstream o(out, std::ios::binary);
    for (int id = 0; id < kNodes; id++)
        o.write(reinterpret_cast<const char*>(map.nodetable[id]), kSz * sizeof(double));
    return o ? 0 : 1;
}

int opening(const char* in, const char* out)
{
    const std::vector<unsigned char> v = voxels_input(in);
    object o;
    fill(o, v);
    o.errode();
    o.expand();
    std::vector<unsigned char> result(v.size(), 0);
    for (const object::point3d& p : o.points())
        if (p.x >= 0 && p.x < kSide && p.y >= 0 && p.y < kSide && p.z >= 0 && p.z < kSlices)
            result[(size_t(p.z) * kSide + p.x) * kSide + p.y] = 1;
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(result.data()), std::streamsize(result.size()));
    return f ? 0 : 1;
}

int write_vectors(const char* out, long n)
{
    std::vector<image2d>& slices = prepared_triple();
    image2d* window[3] = {&slices[0], &slices[1], &slices[2]};
    texturefeature f;
    f.init(window, &ones());
    std::ofstream o(out, std::ios::binary);
    double v[texturefeature::kLength];
    // Pixels spread over the slice: every 7th row and 5th column.
    long written = 0;
    for (int r = 5; r <= kSide - 5 && written < n; r += 7)
        for (int c = 5; c <= kSide - 5 && written < n; c += 5)
            if (f.calc(r, c, v) == 0) {
                o.write(reinterpret_cast<const char*>(v), sizeof v);
                written++;
            }
    return o && written == n ? 0 : 1;
}

int write_set(const std::string& dir, int nslices)
{
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    // An image database as the tools expect one: the raw tile table (empty here)
    // beside the aligned-set tables.
    bdbenv env;
    dbimage tiles;
    dbalnimage sets;
    env.open(dir);
    tiles.init(env.envptr());
    env.adddb(&tiles);
    sets.init(env.envptr());
    env.adddb(&sets);
    std::vector<int> members = {0}, xs = {0}, ys = {0};
    const int aid = sets.create_align(0, members, xs, ys);
    image2d ones;
    ones.create(kSide, kSide);
    ones.setall(1);
    sets.set_aligned_mask(aid, &ones);
    for (int s = 0; s < nslices; s++) {
        image2d img = texture_slice(s);
        sets.add_aligned_image(aid, s, 1, &img);
    }
    sets.close();
    tiles.close();
    env.close();
    std::cout.rdbuf(saved);
    Magick::Image mask;
    ones.getimage(mask);
    mask.write(dir + "/mask.png");
    std::cout << "aid " << aid << ": " << nslices << " slices of " << kSide << "x" << kSide << " in channel 1\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Magick::InitializeMagick(argv[0]);
    if (argc == 6 && std::string(argv[1]) == "--som-trace")
        return som_trace(argv[2], argv[3], std::atol(argv[4]), argv[5]);
    if (argc == 4 && std::string(argv[1]) == "--opening")
        return opening(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--write-vectors")
        return write_vectors(argv[2], std::atol(argv[3]));
    if (argc == 4 && std::string(argv[1]) == "--write-set")
        return write_set(argv[2], std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
