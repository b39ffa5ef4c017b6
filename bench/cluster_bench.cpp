// Jobs per second through a distributor and two workers over loopback, the workers
// running on threads of this process. With 512 x 512 slices every job is a real
// score of a 400 x 400 overlap; with 64 x 64 slices the overlap is under the
// masked score's pixel count, so the figure is the protocol's own cost per job.
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <random>
#include <streambuf>
#include <thread>

#include "clustermanager.h"
#include "clusterworker.h"

namespace {

class nullbuf : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_LoopbackJobs(benchmark::State& state)
{
    const int size = (int)state.range(0);
    const int batch = 200;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::unique_ptr<image2d>> imgs;
    std::vector<image2d*> s1, s2;
    for (int k = 0; k < 4; k++) {
        imgs.push_back(std::make_unique<image2d>());
        imgs.back()->create(size, size);
        for (int i = 0; i < size * size; i++)
            imgs.back()->data[i] = u(rng);
        (k < 2 ? s1 : s2).push_back(imgs.back().get());
    }
    image2d m1, m2;
    m1.create(size, size);
    m2.create(size, size);
    m1.setall(1.0);
    m2.setall(1.0);

    nullbuf sink;
    std::streambuf* saved = std::cout.rdbuf(&sink);
    {
        clustermanager manager;
        manager.init("127.0.0.1", 0);
        const int port = manager.server.port;
        clusterworker w1, w2;
        std::thread t1([&] { w1.init("127.0.0.1", port); w1.start(0); });
        std::thread t2([&] { w2.init("127.0.0.1", port); w2.start(0); });
        manager.start();
        while (true) {
            std::lock_guard<std::mutex> lk(manager.listlock);
            if (manager.workers.size() >= 2)
                break;
        }
        manager.setdata(s1, s2, &m1, &m2);
        std::vector<workunit> units(batch);
        const int shift = size - size * 400 / 512;
        for (auto _ : state) {
            for (int i = 0; i < batch; i++) {
                units[i].init(shift - i % 3, shift - i % 5, i % 2, i);
                manager.addwork(&units[i]);
            }
            manager.runjoblist();
            std::vector<workunit*> done;
            manager.getfinished(done);
            benchmark::DoNotOptimize(done.data());
        }
        manager.end();
        t1.join();
        t2.join();
    }
    std::cout.rdbuf(saved);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_LoopbackJobs)->Arg(512)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
