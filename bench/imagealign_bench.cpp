// The pyramid search (imagealign::searchmultires) on a 512 x 512 and a 1024 x 1024
// pair: smooth textures equalised into [0, 1), the second image moved by a known
// shift within the search's reach (rows within 7 pixels, columns not negative).
// Each iteration is one whole search, its lines going to a file as the tools' go to
// their standard output; the counters give the shift found.
//
// With IMAGEALIGN_BENCH_DUMP=dir set, each pair is also written to dir as raw
// doubles (pair_<size>_a.raw, pair_<size>_b.raw, row-major) with the true shift in
// pair_<size>.txt, so that another registration method can be timed on the same
// pairs (bench/imagealign_skimage_compare.py does).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "imagealign.h"
#include "tests/align/swarm_fixture.h"

namespace {

struct alignpair {
    image2d a, b;
    int dx, dy;
};

// The pair of a size: row r, column c of a is row r - dx, column c - dy of b.
alignpair& pairof(int size)
{
    static std::map<int, alignpair*> pairs;
    alignpair*& p = pairs[size];
    if (!p) {
        p = new alignpair;
        p->dx = size == 512 ? 5 : -3;
        p->dy = size == 512 ? 137 : 290;
        swarmstacks st;
        make_swarmstacks(st, 1, size, size, p->dx, p->dy, 11, 5);
        p->a = *st.stack1[0];
        p->b = *st.stack2[0];
        if (const char* dir = std::getenv("IMAGEALIGN_BENCH_DUMP")) {
            const std::string base = std::string(dir) + "/pair_" + std::to_string(size);
            std::ofstream(base + "_a.raw", std::ios::binary)
                .write((const char*)p->a.data, sizeof(double) * size * size);
            std::ofstream(base + "_b.raw", std::ios::binary)
                .write((const char*)p->b.data, sizeof(double) * size * size);
            std::ofstream(base + ".txt") << size << " " << p->dx << " " << p->dy << "\n";
        }
    }
    return *p;
}

// Standard output goes to a scratch file while the search runs.
struct quiet {
    int saved;
    std::string path;
    quiet()
    {
        char tmpl[] = "/tmp/imagealignbenchXXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        std::cout.flush();
        std::fflush(stdout);
        saved = dup(1);
        dup2(fd, 1);
        ::close(fd);
    }
    ~quiet()
    {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved, 1);
        ::close(saved);
        std::remove(path.c_str());
    }
};

void BM_PyramidSearch(benchmark::State& state)
{
    alignpair& p = pairof((int)state.range(0));
    imagealign align;
    align.init(p.a, p.b, 0);
    imagealign::transform t = {0, 0};
    for (auto _ : state) {
        quiet q;
        align.searchmultires(t);
    }
    state.counters["true_x"] = p.dx;
    state.counters["true_y"] = p.dy;
    state.counters["found_x"] = t.x;
    state.counters["found_y"] = t.y;
}

}  // namespace

BENCHMARK(BM_PyramidSearch)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(2.0);
