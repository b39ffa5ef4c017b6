// score-node end to end: real worker processes against a distributor in this test
// process, over loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "clustermanager.h"
#include "mutualinformation.h"
#include "serving_workers.h"
#include "tcpserver.h"
#include "tempdir.h"

// Runs score-node as child processes that connect to a clustermanager in the test process, and
// compares every score they return with one computed here from the same pictures. The fixture
// opens the manager on a free port; a test spawns its nodes on that port, starts the manager,
// waits until they serve, hands over the pictures, queues units and runs the list. That order
// matters, since each node must be connected before the pictures go out. Ending the manager is
// what lets the nodes exit, so their exit status and logs are read after that. The last two tests
// need no run: one puts a bare tcpserver in the manager's place, the other checks how the command
// line is handled.
extern char** environ;

namespace {

using clk = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One score-node process with its standard output and error in files.
struct node {
    pid_t pid = -1;
    std::string out, err;
    node(const tempdir& dir, const std::string& name, const std::vector<std::string>& args)
        : out(dir.file(name + ".out")), err(dir.file(name + ".err"))
    {
        std::vector<std::string> all{std::string(PROGRAM_DIR) + "/score-node"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of all, so that vector must be complete before this
        // loop: a later insertion could move the strings and leave argv dangling.
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // O_TRUNC lets a test reuse a node name: each new process starts with empty logs, so text
        // from an earlier round cannot satisfy a check.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
    }
    // The wait status once the process has ended (at most about 20 seconds).
    int finish()
    {
        int st = 0;
        // 2000 polls 10 ms apart make the 20 seconds. A node still running then is killed and
        // reaped, and the returned status reports a signal, so the callers' WIFEXITED checks fail
        // as well.
        for (int i = 0; i < 2000; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid)
                return st;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        ADD_FAILURE() << "score-node did not end";
        return st;
    }
    ~node()
    {
        // Once finish() has reaped the process, waitpid gives -1 here rather than 0, so no signal
        // goes to a pid that the system may have reused. Only a child still running, as after a
        // failed ASSERT, is killed.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// These options name the distributor a node connects to, although the program's help calls them
// the address and port to listen on.
std::vector<std::string> connectto(int port)
{
    return {"-l", "127.0.0.1", "-p", std::to_string(port)};
}

// Stacks of three slice pairs, each a smooth picture and the same picture moved by
// (4, -6) with noise, with masks that leave out a corner.
struct stacks {
    // The images are held by pointer so that their addresses in pa and pb stay valid while these
    // vectors grow.
    std::vector<std::unique_ptr<image2d>> a, b;
    image2d ma, mb;
    std::vector<image2d*> pa, pb;
    stacks(int rows, int cols)
    {
        // The fixed seed gives the same pictures, and so the same scores, on every run.
        std::mt19937 rng(42);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int k = 0; k < 3; k++) {
            a.push_back(std::make_unique<image2d>());
            b.push_back(std::make_unique<image2d>());
            image2d& x = *a.back();
            image2d& y = *b.back();
            x.create(rows, cols);
            y.create(rows, cols);
            for (int i = 0; i < rows; i++)
                for (int j = 0; j < cols; j++) {
                    // Each pixel is half fresh noise and half the pixel above it, which makes
                    // columns smooth and keeps values below 1.
                    double v = u(rng);
                    x.data[i * cols + j] = i > 0 ? 0.5 * v + 0.5 * x.data[(i - 1) * cols + j] : v;
                }
            for (int i = 0; i < rows; i++)
                for (int j = 0; j < cols; j++) {
                    // Pixel (0, 6) of y comes from pixel (4, 0) of x, which is the shift dx 4, dy
                    // -6. Only the bottom and left borders can be overrun; pixels without a source
                    // there get fresh noise.
                    int si = i + 4, sj = j - 6;
                    double src = si < rows && sj >= 0 ? x.data[si * cols + sj] : u(rng);
                    y.data[i * cols + j] = 0.85 * src + 0.15 * u(rng) * 0.999;
                }
            pa.push_back(&x);
            pb.push_back(&y);
        }
        ma.create(rows, cols);
        mb.create(rows, cols);
        for (int i = 0; i < rows * cols; i++) {
            ma.data[i] = (i / cols < 20 && i % cols < 20) ? 0.0 : 1.0;
            mb.data[i] = 1.0;
        }
    }
    // The local reference: same slice, masks and shift as the unit, with a new mutualinformation
    // each time so nothing carries over between units.
    double score(const workunit& u)
    {
        mutualinformation mi;
        return mi.miscore(*a[u.slice], *b[u.slice], ma, mb, u.dx, u.dy);
    }
};

class ScoreNode : public testing::Test {
protected:
    tempdir dir;
    std::unique_ptr<stdout_capture> quiet;  // the distributor's chatter
    clustermanager manager;
    std::vector<std::unique_ptr<workunit>> units;

    void SetUp() override
    {
        // The capture has to start before init so that the manager's first lines land in it too.
        quiet = std::make_unique<stdout_capture>();
        // Port 0 lets the system choose a free port; port() reads the choice afterwards.
        ASSERT_EQ(manager.init("127.0.0.1", 0), 0);
    }
    // Failure reports went into the capture with the chatter: show them.
    void TearDown() override
    {
        // Tests that have already ended the manager reach this as a second call.
        manager.end();
        std::string text = quiet->text();
        if (!HasFailure())
            return;
        std::istringstream lines(text);
        std::string line;
        int show = 0;
        while (std::getline(lines, line)) {
            // Each matching line is shown with the seven after it; another match within those
            // restarts the count.
            if (line.find("Failure") != std::string::npos || line.find("score_node_test") != std::string::npos)
                show = 8;
            if (show-- > 0)
                std::cerr << line << "\n";
        }
    }
    int port() { return manager.server.port; }
    size_t serving() { return serving_workers(manager); }
    void awaitserving(size_t n) { ASSERT_EQ(await_serving_workers(manager, n), n); }
    // Every slice at a grid of shifts, around the true one.
    void queue(int perslice)
    {
        for (int s = 0; s < 3; s++)
            for (int k = 0; k < perslice; k++) {
                // The manager gets raw pointers, so units must stay in place until the finished
                // ones have been collected.
                units.push_back(std::make_unique<workunit>());
                // dx runs over 0 to 8 and dy starts at -10, so k = 40 gives 4, -6, the true shift.
                // From k = 81 shifts recur: k = 81 gives 0, -9, as k = 9 does. Such units remain
                // distinct because they are told apart by address.
                units.back()->init(4 + k % 9 - 4, -6 + (k / 9) % 9 - 4 + k / 81, s, k);
                manager.addwork(units.back().get());
            }
    }
    size_t finishedcount()
    {
        // The lock is needed because the kill test counts while runjoblist works on another
        // thread.
        std::lock_guard<std::mutex> lk(manager.finishedlock);
        return manager.finished.size();
    }
    void checkfinished(stacks& s)
    {
        std::vector<workunit*> done;
        manager.getfinished(done);
        // Equal sizes here, together with each unit seen once below, rule out lost, doubled and
        // foreign units.
        ASSERT_EQ(done.size(), units.size());
        std::map<workunit*, int> seen;
        for (workunit* u : done)
            seen[u]++;
        int exact = 0;
        for (auto& u : units) {
            EXPECT_EQ(seen[u.get()], 1);
            const double local = s.score(*u);
            // There is no tolerance: the node must produce the very same double as the local
            // computation.
            EXPECT_EQ(u->result, local) << u->dx << " " << u->dy << " slice " << u->slice;
            exact += u->result == local;
        }
        EXPECT_EQ(exact, (int)units.size());
    }
};

}  // namespace

TEST_F(ScoreNode, ThreeNodesScoreEveryJobAsLocally)
{
    stacks s(200, 210);
    node n1(dir, "n1", connectto(port())), n2(dir, "n2", connectto(port())),
        n3(dir, "n3", connectto(port()));
    ASSERT_EQ(manager.start(), 0);
    awaitserving(3);
    manager.setdata(s.pa, s.pb, &s.ma, &s.mb);
    queue(90);
    manager.runjoblist();
    checkfinished(s);
    // The true shift scores best on every slice.
    for (auto& u : units) {
        // With 90 units a slice, only k = 40 passes this test. It is also compared with itself
        // below, hence LE.
        if (u->dx != 4 || u->dy != -6)
            continue;
        for (auto& v : units) {
            if (v->slice == u->slice) {
                EXPECT_LE(v->result, u->result);
            }
        }
    }
    manager.end();
    for (node* n : {&n1, &n2, &n3}) {
        int st = n->finish();
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
        std::string out = slurp(n->out);
        const std::string head = "connected to: 127.0.0.1:" + std::to_string(port()) + "\n";
        // rfind from position 0 asks whether the log begins with this text.
        EXPECT_EQ(out.rfind(head, 0), 0u) << out.substr(0, 200);
        EXPECT_NE(out.find("connection initalized 0\nstarting main loop\n"), std::string::npos);
        EXPECT_NE(out.find("getting: 3 200 210 200 210\n"), std::string::npos);
        // Stopped by the distributor's stop word.
        EXPECT_NE(out.find("stopped by the distributor\nclosing "), std::string::npos);
        EXPECT_EQ(out.find("unknown message"), std::string::npos);
        EXPECT_EQ(slurp(n->err), "");
    }
}

TEST_F(ScoreNode, WorkerKilledMidRun)
{
    stacks s(200, 210);
    node n1(dir, "n1", connectto(port())), n2(dir, "n2", connectto(port()));
    ASSERT_EQ(manager.start(), 0);
    awaitserving(2);
    manager.setdata(s.pa, s.pb, &s.ma, &s.mb);
    queue(400);
    // No ASSERT may stand between here and join(): returning early would destroy a joinable
    // thread, which terminates the process.
    std::thread run([&] { manager.runjoblist(); });
    // The deadline keeps the loop from hanging if the nodes stop delivering; 60 of 1200 units
    // leaves plenty of work for after the kill.
    auto until = clk::now() + std::chrono::seconds(20);
    while (finishedcount() < 60 && clk::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t before = finishedcount();
    kill(n1.pid, SIGKILL);
    run.join();
    EXPECT_LT(before, units.size()) << "the queue was done before the kill";
    checkfinished(s);  // the other node took over the killed node's job
    int st = n1.finish();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_EQ(serving(), 1u);

    // The run goes on with the node that is left.
    units.clear();
    // The next check expects exactly these 30 units, so the earlier batch must have left the
    // finished list by then.
    queue(10);
    manager.runjoblist();
    checkfinished(s);
    manager.end();
    st = n2.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A distributor that goes away in the middle of a job: the node's writes fail
// without SIGPIPE and it ends with an "ERROR " line and status 1. Whether the node's
// first write after the close already meets the reset depends on timing, so a few
// rounds.
TEST_F(ScoreNode, DistributorGoneIsAFailure)
{
    for (int round = 0; round < 4; round++) {
        tcpserver fake;
        ASSERT_EQ(fake.init("127.0.0.1", 0), 0);
        node n(dir, "n", connectto(fake.port));
        tcpconnection c;
        ASSERT_EQ(fake.wait(c, 10000), 0);
        int word = 0;
        // The node speaks first; taking its word before answering shows that it is connected and
        // waiting for a message.
        ASSERT_EQ(c.read((char*)&word, 4), 0);
        EXPECT_EQ(word, 5);
        // No pictures were sent before this job, so the node holds 0 slices and answers 0, as its
        // warning says.
        int job[6] = {1, 16, 0, 0, 0, 0};
        c.write((const char*)job, sizeof job);
        c.closesocket();
        int st = n.finish();
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 1);
        std::string out = slurp(n.out);
        EXPECT_NE(out.find("WARNING job for slice 0 but 0 slices held, answering 0\n"),
                  std::string::npos);
        EXPECT_NE(out.find("unknown message: 5\nERROR lost the connection to the distributor\n"),
                  std::string::npos)
            << out;
    }
}

TEST_F(ScoreNode, CommandLine)
{
    int closedport;
    {
        tcpserver s;
        s.init("127.0.0.1", 0);
        // The server closes at the end of this block, which leaves a port number that was valid
        // but has no listener.
        closedport = s.port;
    }
    // Nothing listening, a name instead of a dotted address, ports out of range:
    // the node reports it and ends with status 1.
    const std::vector<std::pair<std::string, int>> unreachable = {
        {"127.0.0.1", closedport}, {"localhost", closedport}, {"127.0.0.1", 70000}, {"127.0.0.1", -1}};
    for (const auto& [host, p] : unreachable) {
        node n(dir, "alone", {"-l", host, "-p", std::to_string(p)});
        int st = n.finish();
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1) << host << ":" << p;
        // The whole output is compared, so any line added to or dropped from the node's start-up
        // breaks this. After the failed connect it still tries one send and one read before it
        // gives up.
        EXPECT_EQ(slurp(n.out),
                  "connect() failed\n"
                  "connection initalized -1\n"
                  "starting main loop\n"
                  "sending ready signal\n"
                  "send failed 0\n"
                  "waiting for message\n"
                  "read failed on 0 -1\n"
                  "trying to read: 4 bytes\n"
                  "unknown message: 5\n"
                  "ERROR could not connect to the distributor at " +
                      host + ":" + std::to_string(p) + "\n");
    }
    {
        // -p is required even though it shows a default.
        node n(dir, "noport", {"-l", "127.0.0.1"});
        int st = n.finish();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
        // The complaint about the missing option goes to standard error, while the help below goes
        // to standard output with status 0.
        EXPECT_EQ(slurp(n.out), "");
        EXPECT_NE(slurp(n.err).find("port"), std::string::npos);
    }
    {
        node n(dir, "help", {"--help"});
        int st = n.finish();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        std::string out = slurp(n.out);
        EXPECT_NE(out.find("Image alignment program"), std::string::npos);
        EXPECT_NE(out.find("ip to listen on"), std::string::npos);
        EXPECT_NE(out.find("port to listen on"), std::string::npos);
    }
}
