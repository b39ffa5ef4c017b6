// Registering two 10-slice, 3-channel stacks of 512 x 512 tiles (30 slice pairs)
// with 800 particles per slice pair in eight threads, as pair-register-tracked does,
// with and without the swarm-run tracker. Each benchmark is one whole run; the
// counters give the time per iteration and in total, the scores computed per
// second of scoring, and the tracker's time per recorded iteration.
//
// With PSO_BENCH_DUMP=dir set, the 30 slice pairs are also written to dir as raw
// doubles (pair_NN_a.raw, pair_NN_b.raw, 512 x 512 row-major), so that another
// registration method can be timed on the same pair.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "pso.h"
#include "psotracker.h"
#include "timer.h"
#include "tests/align/swarm_fixture.h"
#include "transcache.h"

namespace {

const int kSlices = 30;
const int kSize = 512;
const int kParticles = 800;
const int kShiftX = 12;
const int kShiftY = -30;

time_t fixedclock(time_t* t)
{
    if (t) *t = 20240601;
    return 20240601;
}

swarmstacks& stacks()
{
    static swarmstacks* st = nullptr;
    if (!st) {
        st = new swarmstacks();
        make_swarmstacks(*st, kSlices, kSize, kSize, kShiftX, kShiftY, 3, 5);
        if (const char* dir = std::getenv("PSO_BENCH_DUMP")) {
            for (int s = 0; s < kSlices; s++) {
                char name[64];
                std::snprintf(name, sizeof name, "/pair_%02d_a.raw", s);
                std::ofstream(std::string(dir) + name, std::ios::binary)
                    .write((const char*)st->stack1[s]->data, sizeof(double) * kSize * kSize);
                std::snprintf(name, sizeof name, "/pair_%02d_b.raw", s);
                std::ofstream(std::string(dir) + name, std::ios::binary)
                    .write((const char*)st->stack2[s]->data, sizeof(double) * kSize * kSize);
            }
        }
    }
    return *st;
}

// Standard output of the run, kept in a file.
struct capture {
    int saved;
    std::string path;
    capture()
    {
        char tmpl[] = "/tmp/psobenchXXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        std::fflush(stdout);
        saved = dup(1);
        dup2(fd, 1);
        ::close(fd);
    }
    std::string text()
    {
        std::fflush(stdout);
        std::cout.flush();
        dup2(saved, 1);
        ::close(saved);
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        std::remove(path.c_str());
        return ss.str();
    }
};

// Sum of the seconds that follow each occurrence of key.
double sumafter(const std::string& text, const std::string& key, int& n)
{
    double sum = 0;
    n = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        sum += std::atof(text.c_str() + at + key.size());
        n++;
    }
    return sum;
}

void run(benchmark::State& state, bool tracked)
{
    swarmstacks& st = stacks();
    for (auto _ : state) {
        pso swarm;
        swarm.seedclock = fixedclock;
        swarm.init(st.stack1, st.stack2, st.mask1, st.mask2);
        psotracker tracker;
        char dirt[] = "/tmp/psobenchtrkXXXXXX";
        std::string dir;
        capture cap;
        if (tracked) {
            dir = mkdtemp(dirt);
            tracker.init(dir, 0);
            std::vector<psotrack_slice> slices;
            for (int s = 0; s < kSlices; s++)
                slices.push_back(psotrack_slice{s, 5 + s % 10, -1, -1, 1, -1, -1, 2, s / 10});
            tracker.set_runconfig(slices, kParticles, box{-40, -60, 40, 60});
        }
        timer wall;
        wall.start();
        swarm.mpoptimize(kParticles, -40, -60, 40, 60, "bench", tracked ? &tracker : nullptr);
        wall.stop();
        std::vector<transformation> out;
        swarm.getresult(out);
        tracker.close();
        std::string text = cap.text();
        if (tracked)
            if (std::system(("rm -rf " + dir).c_str()) != 0) state.SkipWithError("cleanup");

        int iterations = 0, scorings = 0, saves = 0;
        sumafter(text, "/500 average speed: ", iterations);
        double scoring = sumafter(text, "mi finished in: ", scorings);
        double tracking = sumafter(text, " particles in ", saves);
        double scores = 0;
        for (transcache* c : swarm.caches) scores += (double)c->scores.size();
        state.counters["iterations"] = iterations;
        state.counters["total_s"] = wall.getseconds();
        state.counters["s_per_iteration"] = wall.getseconds() / iterations;
        state.counters["scoring_s_per_iteration"] = scoring / iterations;
        state.counters["scores"] = scores;
        state.counters["scores_per_s"] = scores / scoring;
        if (tracked)
            state.counters["tracker_s_per_iteration"] = tracking / saves;
        state.counters["result_x"] = out.empty() ? 0 : out[0].x;
        state.counters["result_y"] = out.empty() ? 0 : out[0].y;
    }
}

// The tracker alone: one iteration of 30 x 800 particles at random positions, 2000
// fresh scores, ten clusters and 30 cache statistics, recorded again and again, by
// the given number of writer threads (0: as many as the tracker picks).
void BM_TrackerIteration(benchmark::State& state)
{
    char dirt[] = "/tmp/psobenchtrkXXXXXX";
    std::string dir = mkdtemp(dirt);
    psotracker tracker;
    if (state.range(0) > 0)
        tracker.writers = (int)state.range(0);
    std::vector<psoparticle> ps(kSlices * kParticles);
    std::vector<psoparticle*> pointers;
    std::vector<psotrack_cluster> clusters(10, psotrack_cluster{1, 2});
    std::vector<psotrack_cachestat> caches;
    std::vector<std::vector<transformation>> scored(kSlices);
    {
        capture cap;
        tracker.init(dir, 0);
        std::vector<psotrack_slice> slices;
        for (int s = 0; s < kSlices; s++) slices.push_back(psotrack_slice{s, s, -1, -1, 1, -1, -1, 2, 0});
        tracker.set_runconfig(slices, kParticles, box{-40, -60, 40, 60});
        cap.text();
    }
    for (int s = 0; s < kSlices; s++) {
        caches.push_back(psotrack_cachestat{s, 100, 0.5});
        for (int j = 0; j < kParticles; j++) {
            psoparticle& p = ps[s * kParticles + j];
            p.slice = s;
            p.index = j;
            pointers.push_back(&p);
        }
    }
    srandom(5);
    int iteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (psoparticle& p : ps) {
            p.x = -40 + (random() % 8000) / 100.0;
            p.y = -60 + (random() % 12000) / 100.0;
            p.vx = (random() % 2000) / 100.0 - 10;
            p.vy = (random() % 2000) / 100.0 - 10;
        }
        for (int k = 0; k < 2000; k++) {
            transformation t;
            t.x = -40 + random() % 80;
            t.y = -60 + random() % 120;
            t.score = 0.5 + (random() % 1000) / 1e5;
            scored[random() % kSlices].push_back(t);
        }
        capture cap;
        state.ResumeTiming();
        tracker.save_iterationdata(iteration++, pointers, clusters, caches, scored.data());
        state.PauseTiming();
        cap.text();
        for (auto& v : scored) v.clear();
        state.ResumeTiming();
    }
    tracker.close();
    if (std::system(("rm -rf " + dir).c_str()) != 0) state.SkipWithError("cleanup");
}
BENCHMARK(BM_TrackerIteration)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SwarmEightThreads(benchmark::State& state) { run(state, false); }
void BM_SwarmEightThreadsTracked(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_SwarmEightThreads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SwarmEightThreadsTracked)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
