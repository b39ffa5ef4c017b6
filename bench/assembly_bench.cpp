// Assembly of one level-0 set of four 512 x 512 raw tiles (a 2 x 2 grid, 15 slices,
// 4 channels), in full and split into its phases: blending (marking, the two
// smoothing threads, normalising), composing (decoding the tile images and adding
// them up), encoding and storing, reading the stored image back, and writing the
// pictures.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "alignimage.h"
#include "bdbenv.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "image2d.h"
#include "picturefile.h"
#include "tile.h"
#include "tests/align/blend_fixture.h"

namespace {

const int kTile = 512;
const int kStep = 452;  // 60 pixels of overlap between neighbours
const int kSlices = 15;
const int kChannels = 4;

// Swallows what the library prints while a phase is timed.
class silence {
public:
    silence() : saved(std::cout.rdbuf(&sink)) {}
    ~silence() { std::cout.rdbuf(saved); }

private:
    struct nullbuf : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } sink;
    std::streambuf* saved;
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A smooth texture of one slice and channel at canvas pixel (x, y).
double texture(int x, int y, int slice, int channel)
{
    const double a = 0.013 * (channel + 1), b = 0.021 + 0.002 * slice;
    return 0.5 + 0.2 * std::sin(a * x + b * y) + 0.15 * std::cos(0.007 * x * (slice % 3 + 1)) +
           0.1 * std::sin(0.031 * y + channel);
}

// The environment with the raw mosaic, made once for every benchmark of the run.
struct mosaic {
    std::string dir;
    std::string cwd;
    bdbenv env;
    dbimage raw;
    dbalnimage aln;

    mosaic()
    {
        char pattern[] = "/tmp/assemblybench.XXXXXX";
        dir = mkdtemp(pattern);
        char buf[4096];
        cwd = getcwd(buf, sizeof buf) ? buf : ".";
        silence quiet;
        env.open(dir);
        raw.init(env.envptr());
        aln.init(env.envptr());
        env.adddb(&raw);
        env.adddb(&aln);
        image2d img;
        img.create(kTile, kTile);
        for (int slice = 0; slice < kSlices; slice++)
            for (int channel = 0; channel < kChannels; channel++)
                for (int r = 0; r < 2; r++)
                    for (int c = 0; c < 2; c++) {
                        for (int i = 0; i < kTile; i++)
                            for (int j = 0; j < kTile; j++)
                                img.data[i * kTile + j] =
                                    texture(r * kStep + i, c * kStep + j, slice, channel);
                        raw.addimage(r, c, slice, channel, img);
                    }
        // The pictures go to the environment directory.
        if (chdir(dir.c_str()) != 0) std::perror(dir.c_str());
    }
    ~mosaic()
    {
        if (chdir(cwd.c_str()) != 0) std::perror(cwd.c_str());
        silence quiet;
        aln.close();
        raw.close();
        env.close();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void tiles(std::vector<std::unique_ptr<tile>>& owned, std::vector<tile*>& out)
    {
        for (int r = 0; r < 2; r++)
            for (int c = 0; c < 2; c++) {
                owned.emplace_back(new tile);
                owned.back()->init(r, c, &raw);
                out.push_back(owned.back().get());
            }
    }
    static std::vector<alignimage::setconn2> edges()
    {
        auto e = [](int from, int to, double x, double y) {
            return alignimage::setconn2{from, to, {x, y, x, y}};
        };
        return {e(0, 1, 0, kStep), e(0, 2, kStep, 0), e(2, 3, 0, kStep)};
    }
};

mosaic& shared()
{
    static mosaic m;
    return m;
}

void BM_AssembleLevel0(benchmark::State& state)
{
    mosaic& m = shared();
    for (auto _ : state) {
        std::vector<std::unique_ptr<tile>> owned;
        std::vector<tile*> tiles;
        m.tiles(owned, tiles);
        std::vector<alignimage::setconn2> edges = mosaic::edges();
        alignimage a;
        a.init(&m.aln);
        silence quiet;
        a.createsets(tiles, edges);
    }
}
BENCHMARK(BM_AssembleLevel0)->Unit(benchmark::kSecond)->Iterations(1);

void BM_AssemblyPhases(benchmark::State& state)
{
    mosaic& m = shared();
    double blend = 0, compose = 0, encode = 0, readback = 0, pictures = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<tile>> owned;
        std::vector<tile*> tiles;
        m.tiles(owned, tiles);
        std::vector<alignimage::setconn2> edges = mosaic::edges();
        alignimage a;
        a.init(&m.aln);
        silence quiet;
        alignimage::linkmap links;
        std::vector<int> colour(tiles.size(), 1);
        for (const auto& e : edges) links[{e.from, e.to}] = e.range;
        alignimage::placedlist placed;
        a.caltransforms(0, tiles, links, placed, colour);
        int aid = a.createalignset(0, placed);
        std::vector<int> slices, channels;
        tiles[0]->getids(slices, channels);
        std::pair<int, double> hext(0, 0.0), wext(0, 0.0);
        a.fixtransforms(placed, hext, wext);

        auto t0 = std::chrono::steady_clock::now();
        image2d mask, overlap;
        std::vector<image2d*> weights;
        a.preparemerge(placed, mask, overlap, hext, wext, weights);
        blend += seconds_since(t0);
        m.aln.set_aligned_mask(aid, &mask);

        for (int channel : channels)
            for (int slice : slices) {
                t0 = std::chrono::steady_clock::now();
                image2d out;
                out.create(weights[0]->height, weights[0]->width);
                for (size_t k = 0; k < placed.size(); k++) {
                    image2d img;
                    placed[k].first->getimage(slice, channel, &img);
                    a.addimage(&img, weights[k], placed[k].second, out);
                }
                compose += seconds_since(t0);
                t0 = std::chrono::steady_clock::now();
                m.aln.add_aligned_image(aid, slice, channel, &out);
                encode += seconds_since(t0);
                t0 = std::chrono::steady_clock::now();
                out.del();
                m.aln.get_aligned_image(aid, slice, channel, &out);
                readback += seconds_since(t0);
                t0 = std::chrono::steady_clock::now();
                Magick::Image picture;
                out.getimage_normalized(picture);
                picture.equalize();
                char name[256];
                std::snprintf(name, sizeof name, "%i_%i_%i.png", aid, channel, slice);
                writepicture(picture, name);
                pictures += seconds_since(t0);
            }
        for (image2d* w : weights) delete w;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["blend_s"] = blend / n;
    state.counters["compose_s"] = compose / n;
    state.counters["encode_s"] = encode / n;
    state.counters["readback_s"] = readback / n;
    state.counters["pictures_s"] = pictures / n;
}
BENCHMARK(BM_AssemblyPhases)->Unit(benchmark::kSecond)->Iterations(1);

// The weights of the four tiles as the assembly marks them, before smoothing.
marked fourtiles()
{
    return marked(kStep + kTile, kStep + kTile,
                  {{0, 0, kTile, kTile},
                   {0, kStep, kTile, kTile},
                   {kStep, 0, kTile, kTile},
                   {kStep, kStep, kTile, kTile}});
}

// The smoothing alone: the two threads against the one-thread sweep they reproduce.
void BM_BlendTwoThreads(benchmark::State& state)
{
    marked m = fourtiles();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<image2d>> keep;
        std::vector<image2d*> w = m.copies(keep);
        image2d mask(m.mask), overlap(m.overlap);
        alignimage a;
        state.ResumeTiming();
        silence quiet;
        a.addimag_calcblend(w, mask, overlap);
    }
}
BENCHMARK(BM_BlendTwoThreads)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

void BM_BlendReference(benchmark::State& state)
{
    marked m = fourtiles();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<image2d>> keep;
        std::vector<image2d*> w = m.copies(keep);
        image2d mask(m.mask), overlap(m.overlap);
        state.ResumeTiming();
        silence quiet;
        alignimage::blend_reference(w, overlap);
        alignimage::blend_normalize(w, mask);
    }
}
BENCHMARK(BM_BlendReference)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
