/*
 * Plays the distributor by hand against a clusterworker running on a second thread, over a
 * loopback socket, with frames built from raw int32 and double words. The fixture accepts the
 * connection and takes the first ready word, 5, so a test begins with the worker waiting for a
 * message. Tests then send frames, read the answers, and join the thread before looking at what
 * start returned. Printed lines are checked too, and scores are compared with ones computed
 * locally.
 */
#include "clusterworker.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "loopback.h"
#include "mutualinformation.h"
#include "tcpserver.h"

using namespace loopback;

namespace {

// A worker on its own thread talking to a distributor played by the test.
class Worker : public quiet {
protected:
    tcpserver server;
    tcpconnection peer;  // the test's end
    clusterworker worker;
    std::thread thread;
    // Written by the worker thread, so it is read only after a join. 99 is neither 0 nor -1, so a
    // start that has not returned cannot pass for either outcome.
    int result = 99;  // what start returned

    void SetUp() override
    {
        // The capture has to run before the thread starts, or the worker's first lines would miss
        // output().
        quiet::SetUp();
        ASSERT_EQ(server.init("127.0.0.1", 0), 0);
        // Frames that stall give up quickly here; the program waits a minute.
        worker.frametimeoutms = 300;
        thread = std::thread([this] {
            worker.init("127.0.0.1", server.port);
            result = worker.start(0);
        });
        ASSERT_EQ(server.wait(peer, 5000), 0);
        ASSERT_EQ(wordat(recvbytes(peer.sock, 4), 0), 5);  // ready
    }
    void TearDown() override
    {
        // Closing this end first makes a worker still waiting for a message fail its read, so the
        // join can return. A test that has joined already leaves the thread not joinable.
        peer.closesocket();
        if (thread.joinable())
            thread.join();
        quiet::TearDown();
    }
    void send(const bytes& b) { ASSERT_TRUE(sendbytes(peer.sock, b.b)); }
    // A short read gives -999 instead of decoding missing bytes; no test expects that value, so
    // the comparison fails.
    int word() { auto b = recvbytes(peer.sock, 4); return b.size() == 4 ? wordat(b, 0) : -999; }
    // Reads a result answer (10, 8, score) and the ready word after it.
    double answer()
    {
        // Type (4 bytes), length (4), score as a double at offset 8 and the ready word at offset
        // 16 make 20.
        auto b = recvbytes(peer.sock, 20);
        EXPECT_EQ(b.size(), 20u);
        if (b.size() != 20)
            return -1;
        EXPECT_EQ(wordat(b, 0), 10);
        EXPECT_EQ(wordat(b, 4), 8);
        EXPECT_EQ(wordat(b, 16), 5);
        return doubleat(b, 8);
    }
    // The worker's loop has ended and its connection is closed.
    void ended()
    {
        EXPECT_TRUE(peerclosed(peer.sock));
        thread.join();
    }
};

// job(6, -4, 1, 42) gives the words 1, 16, 6, -4, 1, 42: type, payload length in bytes, payload.
bytes job(int dx, int dy, int slice, int particle)
{
    return bytes().i32(1).i32(16).i32(dx).i32(dy).i32(slice).i32(particle);
}

// The length 20 covers the five size words only; the pixels follow as doubles, both masks first,
// then n pictures of s1, then n of s2. With n = 2 and 38000 pixels per picture, 6 * 38000 * 8 =
// 1824000 bytes follow the 28 of the header. Stack pictures must have their mask's size, since the
// header gives no other.
bytes datamessage(int n, image2d& m1, image2d& m2, std::vector<image2d>& s1,
                  std::vector<image2d>& s2)
{
    bytes b;
    b.i32(8).i32(20).i32(n).i32(m1.height).i32(m1.width).i32(m2.height).i32(m2.width);
    for (image2d* img : {&m1, &m2})
        for (int i = 0; i < img->height * img->width; i++)
            b.f64(img->data[i]);
    for (auto* s : {&s1, &s2})
        for (int k = 0; k < n; k++)
            for (int i = 0; i < (*s)[k].height * (*s)[k].width; i++)
                b.f64((*s)[k].data[i]);
    return b;
}

}  // namespace

TEST_F(Worker, ScoresJobsOnTheDataItReceived)
{
    // The sides are 200 x 190 and 190 x 200: the pixel counts are equal, so swapped heights and
    // widths would not show in the byte count, only in the printed sizes and the scores.
    std::vector<image2d> s1(2), s2(2);
    image2d m1, m2;
    for (int k = 0; k < 2; k++) {
        picture(s1[k], 200, 190, 10 + k);
        picture(s2[k], 190, 200, 20 + k);
    }
    constant(m1, 200, 190, 1.0);
    constant(m2, 190, 200, 1.0);
    for (int i = 0; i < 40; i++)
        m2.data[i * 200 + 7] = 0.0;

    send(bytes().i32(7));
    EXPECT_EQ(word(), 5);
    send(datamessage(2, m1, m2, s1, s2));
    EXPECT_EQ(word(), 5);

    mutualinformation local;
    send(job(6, -4, 1, 42));
    // Exact equality is meant: the pixels travel as raw doubles, so the worker scores the same
    // bits as the local call.
    EXPECT_EQ(answer(), local.miscore(s1[1], s2[1], m1, m2, 6, -4));
    send(job(-10, 3, 0, 0));
    EXPECT_EQ(answer(), local.miscore(s1[0], s2[0], m1, m2, -10, 3));
    // A longer job frame: the first 16 bytes count, with a warning.
    send(bytes().i32(1).i32(20).i32(2).i32(2).i32(0).i32(0).i32(99));
    // The extra word 99 must be taken off the stream as well, or it would be read as the type of
    // the next message.
    EXPECT_EQ(answer(), local.miscore(s1[0], s2[0], m1, m2, 2, 2));
    // A slice it does not hold: 0 with a warning.
    send(job(0, 0, 2, 0));
    // With two slices held, 2 is the first index past the end; -1 below tries the other side.
    EXPECT_EQ(answer(), 0.0);
    send(job(0, 0, -1, 0));
    EXPECT_EQ(answer(), 0.0);

    send(bytes().i32(9));
    EXPECT_EQ(word(), 5);
    send(bytes().i32(4));
    ended();
    std::string out = output();
    EXPECT_NE(out.find("getting: 2 200 190 190 200\n"), std::string::npos);
    EXPECT_NE(out.find("getting stack 1: 0 1 \ngetting stack2: 0 1 \n"), std::string::npos);
    EXPECT_NE(out.find("processing: 6 -4 1 42\n"), std::string::npos);
    EXPECT_NE(out.find("unexpected size work workunit\n"), std::string::npos);
    EXPECT_NE(out.find("WARNING job for slice 2"), std::string::npos);
    EXPECT_NE(out.find("queue finished\n"), std::string::npos);
    EXPECT_NE(out.find("stopped by the distributor\n"), std::string::npos);
}

TEST_F(Worker, JobBeforeAnyDataAnswersZero)
{
    send(job(0, 0, 0, 0));
    EXPECT_EQ(answer(), 0.0);
    send(bytes().i32(2));
    ended();
    EXPECT_NE(output().find("GOT EXIT SIGNAL\n"), std::string::npos);
}

// The worker is waiting for a message when the connection closes. The test never sends a 5, yet
// the expected line names it; it is the value of the ready word.
TEST_F(Worker, DistributorGoneEndsTheLoopAsAFailure)
{
    peer.closesocket();
    thread.join();
    EXPECT_NE(output().find("unknown message: 5\nERROR lost the connection to the distributor\n"),
              std::string::npos)
        << output();
    EXPECT_EQ(result, -1);
}

// The distributor's stop word ends the worker as cleanly as the exit message.
TEST_F(Worker, StopWordEndsTheLoopCleanly)
{
    send(bytes().i32(9));
    EXPECT_EQ(word(), 5);
    send(bytes().i32(4));
    ended();
    EXPECT_NE(output().find("queue finished\nsending ready signal\nwaiting for message\nstopped by the "
                            "distributor\n"),
              std::string::npos)
        << output();
    EXPECT_EQ(output().find("unknown message"), std::string::npos);
    EXPECT_EQ(result, 0);
}

// A distributor that stops sending in the middle of a frame, with the connection
// still open: the worker gives up on the frame instead of waiting for ever.
TEST_F(Worker, FrameThatStallsTimesOut)
{
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    // output() returns everything since the test began, so the counts add up: pass n must find n
    // time-outs.
    size_t cases = 0;
    // The cuts fall after the type word, inside a job payload (4 of 16 bytes sent), and after a
    // data length with none of its 20 bytes.
    for (const bytes& partial : {bytes().i32(1), bytes().i32(1).i32(16).i32(3), bytes().i32(8).i32(20)}) {
        send(partial);
        thread.join();
        cases++;
        const std::string out = output();
        EXPECT_EQ(count(out, "read timed out on "), cases) << out;
        EXPECT_EQ(count(out, "ERROR the connection to the distributor ended in the middle of a frame\n"), cases);
        EXPECT_EQ(result, -1);
        // Start again for the next case.
        peer.closesocket();
        // init is not called again: start itself has to connect anew to the address given in
        // SetUp, which the wait below accepts.
        thread = std::thread([this] { result = worker.start(0); });
        ASSERT_EQ(server.wait(peer, 5000), 0);
        ASSERT_EQ(wordat(recvbytes(peer.sock, 4), 0), 5);
    }
}

// Frames whose lengths or sizes cannot be right end the connection before anything
// is allocated from them.
class WorkerBadFrame : public Worker,
                       public testing::WithParamInterface<std::pair<std::vector<int>, const char*>> {
};

TEST_P(WorkerBadFrame, EndsTheConnectionWithALine)
{
    bytes b;
    for (int w : GetParam().first)
        b.i32(w);
    send(b);
    ended();
    EXPECT_NE(output().find(GetParam().second), std::string::npos) << GetParam().second;
    EXPECT_EQ(result, -1);
}

// A job length of 20 is accepted elsewhere, so 1 << 30 tests an upper limit, while 3 and -5 fall
// short of the 16 needed. 65536 * 65536 is 2^32, which does not fit a 32-bit int, and INT_MAX
// pictures of 1000 x 1000 doubles would need about 1.7e16 bytes per stack.
INSTANTIATE_TEST_SUITE_P(
    Frames, WorkerBadFrame,
    testing::Values(
        std::make_pair(std::vector<int>{1, 3}, "ERROR bad job frame length 3,"),
        std::make_pair(std::vector<int>{1, -5}, "ERROR bad job frame length -5,"),
        std::make_pair(std::vector<int>{1, 1 << 30}, "ERROR bad job frame length 1073741824,"),
        std::make_pair(std::vector<int>{8, 19}, "ERROR bad data header length 19,"),
        std::make_pair(std::vector<int>{8, 20, -1, 10, 10, 10, 10}, "ERROR data header does not fit"),
        std::make_pair(std::vector<int>{8, 20, 1, 0, 10, 10, 10}, "ERROR data header does not fit"),
        std::make_pair(std::vector<int>{8, 20, 1, 10, 10, -10, 10}, "ERROR data header does not fit"),
        std::make_pair(std::vector<int>{8, 20, 1, 65536, 65536, 10, 10},
                       "ERROR data header does not fit"),
        std::make_pair(std::vector<int>{8, 20, INT_MAX, 1000, 1000, 1000, 1000},
                       "ERROR data header does not fit"),
        std::make_pair(std::vector<int>{77},
                       "unknown message: 77\nERROR the distributor sent 77, which the protocol does not know\n")));

TEST_F(Worker, DistributorGoneHalfwayThroughTheData)
{
    // The header promises a first mask of 10 x 10 doubles, the 800 bytes in the expected text, but
    // only 12 bytes of it are sent.
    send(bytes().i32(8).i32(20).i32(1).i32(10).i32(10).i32(10).i32(10).i32(0).i32(0).i32(0));
    peer.closesocket();
    thread.join();
    EXPECT_NE(output().find("trying to read: 800 bytes\nERROR the connection to the distributor ended in the "
                            "middle of a frame\n"),
              std::string::npos)
        << output();
    EXPECT_EQ(result, -1);
}

TEST(WorkerAlone, NoDistributorListening)
{
    int port;
    {
        tcpserver s;  // a port that was free a moment ago and is free again
        testing::internal::CaptureStdout();
        s.init("127.0.0.1", 0);
        port = s.port;
        s.closesocket();
        testing::internal::GetCapturedStdout();
    }
    clusterworker w;
    w.init("127.0.0.1", port);
    // Capturing begins after init, so the text compared is what start alone prints, whole and in
    // order, the failed connect included.
    testing::internal::CaptureStdout();
    EXPECT_EQ(w.start(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "connect() failed\n"
              "connection initalized -1\n"
              "starting main loop\n"
              "sending ready signal\n"
              "send failed 0\n"
              "waiting for message\n"
              "read failed on 0 -1\n"
              "trying to read: 4 bytes\n"
              "unknown message: 5\n"
              "ERROR could not connect to the distributor at 127.0.0.1:" +
                  std::to_string(port) + "\n");
}
