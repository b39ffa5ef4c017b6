// Windows per second of the co-occurrence window (window size 14: 24 matrices over
// 15 x 15 pixels) on one core, in the library's form (GLCP::init) and in the plain
// step-by-step form the tests hold as reference, over the same textured 1024 x 1024
// picture. Before timing, both forms compute every window of the grid and must agree
// bit for bit; the run stops otherwise.
//
// The picture: 1024 x 1024 doubles in [0, 1], raw little-endian, from the file named
// in COOCCURRENCE_PICTURE (bench/cooccurrence_compare.py writes scikit-image's brick,
// grass and gravel tiled, and times scikit-image on the same windows); without it,
// a synthetic texture. Windows are centred on rows and columns 7, 23, 39, ... (step
// 16), 64 x 64 of them.
//
//     cooccurrence_bench [benchmark options]
//     cooccurrence_bench --write-slice DIR PICTURE MASK.png
//         stores the picture (scaled into [0, 0.0625], as slices are stored) as slice 0
//         of channel 0 of a new aligned set in the environment DIR, and writes a mask
//         light on the left half and dark on the right (bench/collector_timing.py).
#include <benchmark/benchmark.h>

#include <Magick++.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "GLCP.h"
#include "bdbenv.h"
#include "dbalnimage.h"
#include "image2d.h"
#include "../tests/support/glcp_reference.h"

namespace {

const int kSide = 1024;
const int kWindow = 14;
const int kFirst = 7;
const int kStep = 16;

image2d synthetic()
{
    image2d img;
    img.create(kSide, kSide);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < kSide; i++)
        for (int j = 0; j < kSide; j++)
            img.data[size_t(i) * kSide + j] =
                std::clamp(0.5 + 0.25 * std::sin((i + 2 * j) * 0.4) + 0.25 * (u(rng) - 0.5), 0.0, 1.0);
    return img;
}

// REQUIRES: the file holds kSide * kSide little-endian doubles.
image2d read_picture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<double> values(size_t(kSide) * kSide);
    in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
    if (!in) {
        std::cerr << "cannot read " << kSide << " x " << kSide << " doubles from " << path << "\n";
        std::exit(1);
    }
    image2d img;
    img.loadcopy(values.data(), kSide, kSide);
    return img;
}

image2d& picture()
{
    static image2d img = [] {
        const char* path = std::getenv("COOCCURRENCE_PICTURE");
        return path ? read_picture(path) : synthetic();
    }();
    return img;
}

std::vector<std::pair<int, int>> centres()
{
    std::vector<std::pair<int, int>> c;
    for (int x = kFirst; x + kWindow / 2 < kSide; x += kStep)
        for (int y = kFirst; y + kWindow / 2 < kSide; y += kStep)
            c.emplace_back(x, y);
    return c;
}

void BM_LibraryWindow(benchmark::State& state)
{
    image2d& img = picture();
    const auto c = centres();
    GLCP g;
    size_t k = 0;
    for (auto _ : state) {
        g.init(&img, c[k].first, c[k].second, kWindow);
        benchmark::DoNotOptimize(g.mean);
        k = (k + 1) % c.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryWindow)->Unit(benchmark::kMicrosecond);

void BM_PlainWindow(benchmark::State& state)
{
    image2d& img = picture();
    const auto c = centres();
    size_t k = 0;
    for (auto _ : state) {
        glcp_reference r;
        r.init(&img, c[k].first, c[k].second, kWindow);
        benchmark::DoNotOptimize(r.mean);
        k = (k + 1) % c.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWindow)->Unit(benchmark::kMicrosecond);

// Every window of the grid in both forms; prints the verdict, false on a difference.
bool check_identical()
{
    image2d& img = picture();
    GLCP g;
    size_t n = 0;
    for (auto [x, y] : centres()) {
        glcp_reference r;
        if (g.init(&img, x, y, kWindow) != 0 || r.init(&img, x, y, kWindow) != 0 || !same_window(g, r)) {
            std::cout << "library and plain windows differ at " << x << " " << y << "\n";
            return false;
        }
        n++;
    }
    std::cout << "bit-identical: " << n << " windows\n";
    return true;
}

class nullbuf : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

int write_slice(const std::string& dir, const std::string& path, const std::string& maskfile)
{
    image2d img = read_picture(path);
    img.multiply(0.0625);
    image2d allones;
    allones.create(kSide, kSide);
    allones.setall(1);
    nullbuf sink;
    std::streambuf* saved = std::cout.rdbuf(&sink);
    bdbenv env;
    dbalnimage sets;
    env.open(dir);
    sets.init(env.envptr());
    env.adddb(&sets);
    std::vector<int> members = {0}, xs = {0}, ys = {0};
    const int aid = sets.create_align(0, members, xs, ys);
    sets.set_aligned_mask(aid, &allones);
    sets.add_aligned_image(aid, 0, 0, &img);
    sets.close();
    env.close();
    std::cout.rdbuf(saved);

    image2d mask;
    mask.create(kSide, kSide);
    for (int i = 0; i < kSide; i++)
        for (int j = 0; j < kSide; j++)
            mask.data[size_t(i) * kSide + j] = j < kSide / 2 ? 1.0 : 0.0;
    Magick::Image out;
    mask.getimage(out);
    out.write(maskfile);
    std::cout << "aid " << aid << " slice 0 channel 0 of " << kSide << "x" << kSide << " in " << dir << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Magick::InitializeMagick(argv[0]);
    if (argc == 5 && std::string(argv[1]) == "--write-slice")
        return write_slice(argv[2], argv[3], argv[4]);
    if (!check_identical())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
