#include "clustermanager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "clusterworker.h"
#include "loopback.h"
#include "mutualinformation.h"
#include "serving_workers.h"

using namespace loopback;
using clk = std::chrono::steady_clock;

namespace {

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// Two stacks of n slice pairs with their masks; stack 2 (10 rows fewer, 10 columns
// more) is stack 1 moved by (5, -3) with noise, so scores differ from shift to shift.
struct stacks {
    std::vector<image2d> a, b;
    image2d ma, mb;
    std::vector<image2d*> pa, pb;
    explicit stacks(int n = 3, int rows = 200, int cols = 190) : a(n), b(n)
    {
        for (int k = 0; k < n; k++) {
            picture(a[k], rows, cols, 100 + k);
            picture(b[k], rows - 10, cols + 10, 200 + k);
            for (int i = 0; i < rows - 10; i++)
                for (int j = 0; j < cols; j++)
                    if (i + 5 < rows && j + 3 < cols + 10 && j - 3 >= 0)
                        b[k].data[i * (cols + 10) + j + 3] =
                            0.8 * a[k].data[(i + 5) * cols + j] +
                            0.2 * b[k].data[i * (cols + 10) + j + 3];
        }
        constant(ma, rows, cols, 1.0);
        constant(mb, rows - 10, cols + 10, 1.0);
        for (int i = 0; i < 30 && i < rows && i < cols; i++)
            ma.data[i * cols + i] = 0.0;
        for (auto& img : a)
            pa.push_back(&img);
        for (auto& img : b)
            pb.push_back(&img);
    }
    double score(const workunit& u)
    {
        mutualinformation mi;
        return mi.miscore(a[u.slice], b[u.slice], ma, mb, u.dx, u.dy);
    }
};

// A worker of this process on its own thread.
struct localworker {
    clusterworker w;
    std::thread t;
    explicit localworker(int port)
    {
        t = std::thread([this, port] {
            w.init("127.0.0.1", port);
            w.start(0);
        });
    }
    ~localworker()
    {
        if (t.joinable())
            t.join();
    }
};

class Distributor : public quiet {
protected:
    clustermanager manager;
    std::vector<std::unique_ptr<workunit>> units;

    void SetUp() override
    {
        quiet::SetUp();
        ASSERT_EQ(manager.init("127.0.0.1", 0), 0);
    }
    int port() { return manager.server.port; }
    // Listed workers whose thread still serves.
    size_t listed() { return serving_workers(manager); }
    void awaitlisted(size_t n) { ASSERT_GE(await_serving_workers(manager, n), n); }
    // Queues n units over the slices at assorted shifts.
    void queue(int n, int nslices = 3)
    {
        for (int i = 0; i < n; i++) {
            units.push_back(std::make_unique<workunit>());
            units.back()->init(i % 11 - 5, (i * 7) % 13 - 6, i % nslices, i);
            manager.addwork(units.back().get());
        }
    }
    // Every queued unit came back exactly once with the score of its shift.
    void checkfinished(stacks& s)
    {
        std::vector<workunit*> done;
        manager.getfinished(done);
        ASSERT_EQ(done.size(), units.size());
        std::map<workunit*, int> seen;
        for (workunit* u : done)
            seen[u]++;
        for (auto& u : units) {
            EXPECT_EQ(seen[u.get()], 1);
            EXPECT_EQ(u->result, s.score(*u)) << u->dx << " " << u->dy << " " << u->slice;
        }
    }
};

}  // namespace

TEST_F(Distributor, TwoWorkersScoreEveryUnitOnce)
{
    stacks s;
    localworker w1(port()), w2(port());
    ASSERT_EQ(manager.start(), 0);
    awaitlisted(2);
    manager.setdata(s.pa, s.pb, &s.ma, &s.mb);
    queue(60);
    manager.runjoblist();
    checkfinished(s);

    // An empty queue: each worker gets the word 9 and answers.
    manager.runjoblist();
    std::vector<workunit*> none;
    manager.getfinished(none);
    EXPECT_TRUE(none.empty());

    // A second round on new data.
    stacks t(2, 180, 200);
    manager.setdata(t.pa, t.pb, &t.ma, &t.mb);
    units.clear();
    queue(20, 2);
    manager.runjoblist();
    checkfinished(t);

    manager.end();
    w1.t.join();
    w2.t.join();
    std::string out = output();
    EXPECT_EQ(count(out, "queue finished\n"), 6u);
    EXPECT_EQ(count(out, "stopped by the distributor\n"), 2u);  // both workers stopped
    EXPECT_NE(out.find("0 workers left\n"), std::string::npos);
}

TEST_F(Distributor, WorkerJoiningLateGetsTheDataFirst)
{
    stacks s;
    localworker w1(port());
    ASSERT_EQ(manager.start(), 0);
    manager.setdata(s.pa, s.pb, &s.ma, &s.mb);
    localworker w2(port());
    awaitlisted(2);
    queue(40);
    manager.runjoblist();
    checkfinished(s);
    manager.end();
    w1.t.join();
    w2.t.join();
    EXPECT_EQ(count(output(), "recieving new data\n"), 2u);
}

// Conversation with a worker played by the test: the bytes of the data transfer,
// jobs sent last in first out, and the stop word.
TEST_F(Distributor, ConversationBytes)
{
    stacks s(2, 20, 20);
    int fd = dial(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendbytes(fd, bytes().i32(5).b));
    ASSERT_EQ(manager.start(), 0);

    std::thread caller([&] { manager.setdata(s.pa, s.pb, &s.ma, &s.mb); });
    EXPECT_EQ(wordat(recvbytes(fd, 4), 0), 7);
    sendbytes(fd, bytes().i32(5).b);
    std::vector<char> head = recvbytes(fd, 28);
    EXPECT_EQ(head, bytes().i32(8).i32(20).i32(2).i32(20).i32(20).i32(10).i32(30).b);
    // Mask 1, mask 2, slices 0 and 1 of stack 1, then of stack 2: 8 bytes for each of
    // 3 x (400 + 300) pixels.
    std::vector<char> raw = recvbytes(fd, 16800);
    ASSERT_EQ(raw.size(), 16800u);
    bytes expect;
    for (image2d* img : {&s.ma, &s.mb, &s.a[0], &s.a[1], &s.b[0], &s.b[1]})
        for (int i = 0; i < img->height * img->width; i++)
            expect.f64(img->data[i]);
    EXPECT_EQ(raw, expect.b);
    sendbytes(fd, bytes().i32(5).b);
    caller.join();

    queue(3, 2);
    caller = std::thread([&] { manager.runjoblist(); });
    for (int k = 2; k >= 0; k--) {
        const workunit& u = *units[k];
        EXPECT_EQ(recvbytes(fd, 24),
                  bytes().i32(1).i32(16).i32(u.dx).i32(u.dy).i32(u.slice).i32(u.particle).b);
        sendbytes(fd, bytes().i32(10).i32(8).f64(0.5 + k).i32(5).b);
    }
    EXPECT_EQ(wordat(recvbytes(fd, 4), 0), 9);
    sendbytes(fd, bytes().i32(5).b);
    caller.join();
    std::vector<workunit*> done;
    manager.getfinished(done);
    ASSERT_EQ(done.size(), 3u);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(done[k], units[2 - k].get());
        EXPECT_EQ(done[k]->result, 0.5 + (2 - k));
    }

    manager.end();
    EXPECT_EQ(wordat(recvbytes(fd, 4), 0), 4);
    EXPECT_TRUE(peerclosed(fd));
    close(fd);
}

// Clients that never become workers hold up nothing: one silent, one that closes at
// once, one that says something other than ready.
TEST_F(Distributor, ClientsThatNeverSignalReadyDoNotStall)
{
    stacks s;
    int silent = dial(port());
    int closing = dial(port());
    close(closing);
    int wrong = dial(port());
    sendbytes(wrong, bytes().i32(99).b);
    auto t0 = clk::now();
    localworker w(port());
    ASSERT_EQ(manager.start(), 0);
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(3));
    manager.setdata(s.pa, s.pb, &s.ma, &s.mb);
    queue(10);
    manager.runjoblist();
    checkfinished(s);
    EXPECT_EQ(listed(), 1u);
    t0 = clk::now();
    manager.end();
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(3));
    close(silent);
    close(wrong);
    std::string out = output();
    EXPECT_NE(out.find("worker closed before it was ready\n"), std::string::npos);
    EXPECT_NE(out.find("ERROR worker sent 99 in place of its ready word\n"), std::string::npos);
}

TEST_F(Distributor, StartFailsWhenNotListening)
{
    clustermanager second;
    EXPECT_EQ(second.init("127.0.0.1", port()), -1);
    auto t0 = clk::now();
    EXPECT_EQ(second.start(), -1);
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(second.end(), 0);
}

// A worker that answers a job wrongly, or goes away in the middle of it, loses its
// own connection; its job stays queued for whoever is left.
class DistributorBadAnswer : public Distributor,
                             public testing::WithParamInterface<std::vector<int>> {};

TEST_P(DistributorBadAnswer, EndsOnlyThatConnection)
{
    stacks s;
    int fd = dial(port());
    sendbytes(fd, bytes().i32(5).b);
    ASSERT_EQ(manager.start(), 0);
    std::thread fake([&] {
        // Takes the data like a worker, then answers its first job with the words
        // of the parameter and closes.
        EXPECT_EQ(wordat(recvbytes(fd, 4), 0), 7);
        sendbytes(fd, bytes().i32(5).b);
        size_t n = 28 + 8 * (200 * 190 + 190 * 200) * 4;
        EXPECT_EQ(recvbytes(fd, n).size(), n);
        sendbytes(fd, bytes().i32(5).b);
        EXPECT_EQ(recvbytes(fd, 24).size(), 24u);
        bytes answer;
        for (int w : GetParam())
            answer.i32(w);
        sendbytes(fd, answer.b);
        recvbytes(fd, 1 << 20, 2000);  // until the distributor closes
        close(fd);
    });
    manager.setdata(s.pa, s.pb, &s.ma, &s.mb);
    queue(5);
    manager.runjoblist();
    fake.join();
    std::vector<workunit*> done;
    manager.getfinished(done);
    EXPECT_TRUE(done.empty());
    EXPECT_NE(output().find("no worker left, 5 jobs stay queued\n"), std::string::npos);

    // A real worker joins and the queue is worked off, data first.
    localworker w(port());
    awaitlisted(1);
    manager.runjoblist();
    checkfinished(s);
    manager.end();
    EXPECT_NE(output().find("worker expect job result error\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, DistributorBadAnswer,
                         testing::Values(std::vector<int>{11, 8, 0, 0, 5},  // not a result
                                         std::vector<int>{10, 9999, 0, 0, 5},  // bad length
                                         std::vector<int>{10, -8},  // bad length, then gone
                                         std::vector<int>{10},      // gone mid-answer
                                         std::vector<int>{}));      // gone with the job

TEST(DistributorDeathTest, DataOfMismatchedSizesIsFatal)
{
    stacks s;
    image2d small;
    constant(small, 10, 10, 1.0);
    clustermanager manager;
    EXPECT_EXIT(manager.setdata(s.pa, s.pb, &small, &s.mb), testing::ExitedWithCode(1), "");
    std::vector<image2d*> shortstack{s.pb[0]};
    EXPECT_EXIT(manager.setdata(s.pa, shortstack, &s.ma, &s.mb), testing::ExitedWithCode(1), "");
}
