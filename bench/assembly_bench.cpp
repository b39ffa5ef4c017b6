// Assembly of one level-0 set of four 512 x 512 raw tiles (a 2 x 2 grid, 15 slices,
// 4 channels), in full and split into its phases: blending (marking, the smoothing
// threads, normalising), composing (decoding the tile images and adding them up),
// encoding and storing, reading the stored image back, and writing the pictures.
//
// BM_JoinCodecOneCore times, on one thread, the record decodes and encodes that
// grid-graph-join and set-graph-join need for a database they have built (every raw
// record of the level-0 sets' tiles decoded once, every level-0 image and mask
// encoded; every level-0 image and mask decoded once, every level-1 image and mask
// encoded): the reference the joins are measured against. Give the database with
//     ASSEMBLY_BENCH_DB=DIR assembly_bench --benchmark_filter=JoinCodec

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "alignimage.h"
#include "bdbenv.h"
#include "dbtable.h"
#include "wltcompress.h"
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

// Decodes and encodes of one level of a built database, timed on this thread.
struct codectimes {
    double decode = 0;
    double encode = 0;
    int decodes = 0;
    int encodes = 0;
};

void time_decode(const storedrecord& record, image2d& img, codectimes& t)
{
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    wltcompress::decodeimage(img, record.bytes.get(), record.size, error);
    t.decode += seconds_since(t0);
    t.decodes++;
}

void time_encode(image2d& img, bool checkwhole, codectimes& t)
{
    wltcompress c;
    std::ostringstream log;
    const auto t0 = std::chrono::steady_clock::now();
    c.compressimage(img, checkwhole, log);
    t.encode += seconds_since(t0);
    t.encodes++;
}

// Level 0 and level 1 of the database as the joins built them: for each set of the
// level, its members' records decoded once and its images and mask encoded (the
// stored images are decoded untimed first; they encode to the same bytes).
void join_codec(dbimage& raw, dbalnimage& aln, int level, codectimes& t)
{
    std::ostringstream log;
    std::vector<int> aids;
    aln.get_align_sets(level, aids);
    for (int aid : aids) {
        int iteration = 0;
        std::vector<int> members, xs, ys, slices, channels;
        aln.get_alignedset_data(aid, iteration, members, xs, ys);
        aln.getslices(aid, slices);
        aln.getchannels(aid, channels);
        for (int member : members) {
            if (level > 0) {
                // The mask table has no record reader of its own; the set's mask is
                // decoded as get_aligned_mask does, timed as a whole.
                image2d m;
                const auto t0 = std::chrono::steady_clock::now();
                aln.get_aligned_mask(member, &m);
                t.decode += seconds_since(t0);
                t.decodes++;
            }
            for (int channel : channels)
                for (int slice : slices) {
                    storedrecord record;
                    if (level == 0)
                        raw.getrecord(member / 32, member % 32, slice, channel, record, log);
                    else
                        aln.get_aligned_record(member, slice, channel, record, log);
                    if (!record.bytes) continue;
                    image2d img;
                    time_decode(record, img, t);
                }
        }
        for (int channel : channels)
            for (int slice : slices) {
                image2d img;
                if (aln.get_aligned_image(aid, slice, channel, &img) != 0) continue;
                time_encode(img, true, t);
            }
        image2d mask;
        aln.get_aligned_mask(aid, &mask);
        time_encode(mask, false, t);
    }
}

void BM_JoinCodecOneCore(benchmark::State& state)
{
    const char* dir = std::getenv("ASSEMBLY_BENCH_DB");
    if (!dir) {
        state.SkipWithError("ASSEMBLY_BENCH_DB names no database built by the joins");
        return;
    }
    codectimes level[2];
    for (auto _ : state) {
        silence quiet;
        bdbenv env;
        dbimage raw;
        dbalnimage aln;
        env.open(dir);
        raw.init(env.envptr());
        aln.init(env.envptr());
        env.adddb(&raw);
        env.adddb(&aln);
        for (int l = 0; l < 2; l++) {
            level[l] = codectimes();
            join_codec(raw, aln, l, level[l]);
        }
        aln.close();
        raw.close();
        env.close();
    }
    const char* names[2] = {"grid_", "set_"};
    for (int l = 0; l < 2; l++) {
        const std::string n = names[l];
        state.counters[n + "decodes"] = level[l].decodes;
        state.counters[n + "decode_s"] = level[l].decode;
        state.counters[n + "encodes"] = level[l].encodes;
        state.counters[n + "encode_s"] = level[l].encode;
        state.counters[n + "codec_s"] = level[l].decode + level[l].encode;
    }
}
BENCHMARK(BM_JoinCodecOneCore)->Unit(benchmark::kSecond)->Iterations(1);

// The weights of the four tiles as the assembly marks them, before smoothing.
marked fourtiles()
{
    return marked(kStep + kTile, kStep + kTile,
                  {{0, 0, kTile, kTile},
                   {0, kStep, kTile, kTile},
                   {kStep, 0, kTile, kTile},
                   {kStep, kStep, kTile, kTile}});
}

// The smoothing alone: the threads (bands on the machine's threads) against the
// one-thread sweep they reproduce.
void BM_BlendThreads(benchmark::State& state)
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
BENCHMARK(BM_BlendThreads)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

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
