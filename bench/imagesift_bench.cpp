// Gradient descriptors matched between two 512 x 512 textured images, the second a
// shifted copy of the first, against scikit-image's SIFT on the same pair, both in
// one run:
//
//     build/bench/imagesift_bench [benchmark options]
//
// BM_ImageSiftMatch times what a caller does to match the pair: imagesift::init of
// both images (the scale space with its pictures, the gradient images and the
// descriptors) and imagesift::match (candidate lists both ways, the mutual check,
// the distance split, "ima.png" and "imb.png", the vote), in a scratch working
// directory. BM_SkimageSift runs bench/sift_skimage_peer.py with /usr/bin/python3
// on the same two images; the script times SIFT detection and extraction of both
// images plus match_descriptors, and that time (without the interpreter's start and
// imports) is the benchmark's. After the benchmarks the two times are printed side
// by side with their ratio, with whether each found the shift: the imagesift vote
// whose class holds the shift has the most votes, and the displacement that most of
// skimage's matches share (within 1.5 pixels, its keypoints lying at fractions of a
// pixel) is the shift.
//
// The peak memory of the imagesift side alone:
//     /usr/bin/time -v build/bench/imagesift_bench --benchmark_filter=ImageSift
// (with the peer in the same process tree, /usr/bin/time reports the larger of the
// two).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "image2d.h"
#include "imagesift.h"
#include "tests/support/shifted_texture.h"

namespace {

const int kSide = 512;
// The second image's content lies this many rows and columns further on: a
// descriptor at (r, c) of the first image is at (r - kShiftRow, c - kShiftColumn) of
// the second, which votes for the class (kShiftRow / 4, kShiftColumn / 4). Neither
// is a multiple of 4, so a keypoint found one pixel off stays in the same class.
const int kShiftRow = 22;
const int kShiftColumn = -34;
const unsigned kSeed = 4;  // of the texture (tests/support/shifted_texture.h)

struct pair_of_images {
    image2d a, b;
    Magick::Image pa, pb;
};

const pair_of_images& images()
{
    static pair_of_images p = []() {
        pair_of_images q;
        shifted_pair t = shifted_texture(kSide, kShiftRow, kShiftColumn, kSeed);
        q.a = t.a;
        q.b = t.b;
        q.a.getimage(q.pa);
        q.b.getimage(q.pb);
        return q;
    }();
    return p;
}

// A scratch directory, made once and removed at exit.
const std::string& scratch()
{
    static std::string dir = []() {
        char tmpl[] = "/tmp/imagesift_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return std::string(tmpl);
    }();
    return dir;
}

// Times and outcomes of the two sides, for the summary.
struct outcome {
    double best = 0;   // seconds, fastest iteration
    double total = 0;  // seconds, all iterations
    long runs = 0;
    bool found = false;
    std::string detail;
    void add(double t)
    {
        best = runs == 0 ? t : std::min(best, t);
        total += t;
        runs++;
    }
};
outcome ours, peer;

// Whether the vote lines "4u 4v : count" give the shift's class the most votes.
bool vote_finds_shift(const std::string& text, std::string& detail)
{
    std::istringstream in(text);
    std::string line;
    int best = 0, bu = 0, bv = 0;
    while (std::getline(in, line)) {
        int u, v, n;
        char colon;
        std::istringstream l(line);
        if (l >> u >> v >> colon >> n && colon == ':' && l.eof() && n > best) {
            best = n;
            bu = u;
            bv = v;
        }
    }
    detail = "top vote " + std::to_string(bu) + " " + std::to_string(bv) + " : " + std::to_string(best);
    return best > 0 && bu == kShiftRow / 4 * 4 && bv == kShiftColumn / 4 * 4;
}

void BM_ImageSiftMatch(benchmark::State& state)
{
    const pair_of_images& p = images();
    char back[4096];
    if (getcwd(back, sizeof back) == nullptr || chdir(scratch().c_str()) != 0) {
        state.SkipWithError("no scratch directory");
        return;
    }
    for (auto _ : state) {
        std::ostringstream text;
        std::streambuf* saved = std::cout.rdbuf(text.rdbuf());
        const auto t0 = std::chrono::steady_clock::now();
        imagesift sa, sb;
        image2d a = p.a, b = p.b;
        sa.init(a);
        sb.init(b);
        std::list<imagesift::featurepair> pairs;
        sa.match(sb, pairs, p.pa, p.pb);
        const auto t1 = std::chrono::steady_clock::now();
        std::cout.rdbuf(saved);
        ours.add(std::chrono::duration<double>(t1 - t0).count());
        std::string detail;
        ours.found = vote_finds_shift(text.str(), detail);
        ours.detail = std::to_string(sa.features.size()) + " and " + std::to_string(sb.features.size()) +
                      " descriptors, " + std::to_string(pairs.size()) + " pairs, " + detail;
        state.counters["found_shift"] = ours.found ? 1 : 0;
        state.counters["pairs"] = (double)pairs.size();
    }
    if (chdir(back) != 0)
        state.SkipWithError("cannot return to the working directory");
}
BENCHMARK(BM_ImageSiftMatch)->Unit(benchmark::kMillisecond)->Iterations(3);

void write_raw(const image2d& img, const std::string& path)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(img.data), sizeof(double) * img.npixels());
}

void BM_SkimageSift(benchmark::State& state)
{
    const pair_of_images& p = images();
    const std::string a = scratch() + "/a.raw", b = scratch() + "/b.raw";
    write_raw(p.a, a);
    write_raw(p.b, b);
    const std::string cmd = "/usr/bin/python3 " BENCH_SOURCE_DIR "/sift_skimage_peer.py " + a + " " + b + " " +
                            std::to_string(kSide) + " " + std::to_string(kShiftRow) + " " +
                            std::to_string(kShiftColumn);
    for (auto _ : state) {
        FILE* run = popen(cmd.c_str(), "r");
        if (run == nullptr) {
            state.SkipWithError("cannot start the peer");
            return;
        }
        std::string text;
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, run)) > 0)
            text.append(buf, got);
        if (pclose(run) != 0) {
            state.SkipWithError(("the peer failed: " + text).c_str());
            return;
        }
        std::istringstream in(text);
        std::string key;
        double seconds = -1;
        int found = 0;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            l >> key;
            if (key == "seconds")
                l >> seconds;
            else if (key == "found")
                l >> found;
            else if (key == "detail")
                peer.detail = line.substr(7);
        }
        if (seconds < 0) {
            state.SkipWithError(("no time from the peer: " + text).c_str());
            return;
        }
        state.SetIterationTime(seconds);
        peer.add(seconds);
        peer.found = found == 1;
        state.counters["found_shift"] = found;
    }
}
BENCHMARK(BM_SkimageSift)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    Magick::InitializeMagick(argv[0]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    struct rusage use;
    getrusage(RUSAGE_SELF, &use);
    std::printf("\n%-44s %10s %10s %s\n", "", "best s", "mean s", "shift found");
    if (ours.runs > 0)
        std::printf("%-44s %10.3f %10.3f %s (%s)\n", "imagesift init of both + match", ours.best,
                    ours.total / ours.runs, ours.found ? "yes" : "no", ours.detail.c_str());
    if (peer.runs > 0)
        std::printf("%-44s %10.3f %10.3f %s (%s)\n", "skimage SIFT of both + match_descriptors", peer.best,
                    peer.total / peer.runs, peer.found ? "yes" : "no", peer.detail.c_str());
    if (ours.runs > 0 && peer.runs > 0)
        std::printf("ratio imagesift / skimage: best %.3f, mean %.3f\n", ours.best / peer.best,
                    (ours.total / ours.runs) / (peer.total / peer.runs));
    std::printf("peak resident memory of this process (not the peer's): %.0f MB\n", use.ru_maxrss / 1024.0);
    std::system(("rm -rf " + scratch()).c_str());
    return 0;
}
