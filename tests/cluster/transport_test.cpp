#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "loopback.h"
#include "tcpconnection.h"
#include "tcpserver.h"

using namespace loopback;
using clk = std::chrono::steady_clock;

namespace {

class Transport : public quiet {
protected:
    tcpserver server;
    void SetUp() override
    {
        quiet::SetUp();
        ASSERT_EQ(server.init("127.0.0.1", 0), 0);
        ASSERT_GT(server.port, 0);
    }
};

}  // namespace

TEST_F(Transport, WaitTimesOutOrRefusesWhenNotListening)
{
    tcpconnection c;
    auto t0 = clk::now();
    EXPECT_EQ(server.wait(c, 200), -1);
    EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(190));

    // interrupt() wakes a wait in progress in another thread.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.interrupt();
    });
    t0 = clk::now();
    EXPECT_EQ(server.wait(c), -1);
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(3));
    stopper.join();

    server.closesocket();
    EXPECT_EQ(server.wait(c), -2);
    tcpserver never;
    EXPECT_EQ(never.wait(c), -2);
}

TEST_F(Transport, BindFailureIsReported)
{
    tcpserver second;
    EXPECT_EQ(second.init("127.0.0.1", server.port), -1);  // port taken
    EXPECT_EQ(second.init("not-an-address", 0), -1);
    EXPECT_EQ(second.listening, 0);
    tcpconnection c;
    EXPECT_EQ(second.wait(c), -2);
    EXPECT_NE(output().find("socket bind error\n"), std::string::npos);
}

TEST_F(Transport, ExactReadsAndFrames)
{
    tcpconnection client;
    ASSERT_EQ(client.init("127.0.0.1", server.port), 0);
    tcpconnection accepted;
    ASSERT_EQ(server.wait(accepted, 5000), 0);

    // 16 bytes arriving as 10 and then 6 come back as one read.
    std::thread sender([&] {
        char part1[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        char part2[6] = {10, 11, 12, 13, 14, 15};
        client.write(part1, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.write(part2, 6);
    });
    char got[16];
    EXPECT_EQ(accepted.read(got, 16), 0);
    sender.join();
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(got[i], i);

    // The lone word 2 is sent, with a warning.
    int two = 2;
    EXPECT_EQ(client.write((char*)&two, 4), 0);
    int word = 0;
    EXPECT_EQ(accepted.read((char*)&word, 4), 0);
    EXPECT_EQ(word, 2);
    EXPECT_NE(output().find("WARNING EXIT FLAG SENT\n"), std::string::npos);

    // sendmessage(8, 20, header): 28 bytes, id and length first.
    char header[20];
    for (int i = 0; i < 20; i++)
        header[i] = char(100 + i);
    EXPECT_EQ(client.sendmessage(8, 20, header), 0);
    std::vector<char> frame(28);
    EXPECT_EQ(accepted.read(frame.data(), 28), 0);
    std::vector<char> expect = {8, 0, 0, 0, 20, 0, 0, 0};
    for (int i = 0; i < 20; i++)
        expect.push_back(char(100 + i));
    EXPECT_EQ(frame, expect);

    // No payload for a length of 0 or less: the header alone.
    EXPECT_EQ(client.sendmessage(5, -3, nullptr), 0);
    char eight[8];
    EXPECT_EQ(accepted.read(eight, 8), 0);
    EXPECT_EQ(wordat(std::vector<char>(eight, eight + 8), 4), -3);
}

TEST_F(Transport, PeerGoneFailsReadsAndWritesWithoutSignal)
{
    tcpconnection client;
    ASSERT_EQ(client.init("127.0.0.1", server.port), 0);
    {
        tcpconnection accepted;
        ASSERT_EQ(server.wait(accepted, 5000), 0);
        char two[2] = {1, 2};
        accepted.write(two, 2);
    }  // closed here
    char buf[8];
    EXPECT_EQ(client.read(buf, 8), -1);
    EXPECT_EQ(buf[0], 1);  // what came stays
    EXPECT_NE(output().find("trying to read: 8 bytes\n"), std::string::npos);
    // Writing into the closed connection fails sooner or later; SIGPIPE would end
    // this test process instead.
    std::vector<char> big(1 << 20, 'x');
    int r = 0;
    for (int i = 0; i < 20 && r == 0; i++)
        r = client.write(big.data(), (std::int64_t)big.size());
    EXPECT_EQ(r, -1);

    // A connection that never opened fails at once.
    tcpconnection none;
    EXPECT_EQ(none.init("127.0.0.1", 1), -1);  // nothing listens on port 1
    EXPECT_EQ(none.read(buf, 4), -1);
    EXPECT_EQ(none.write(buf, 4), -1);
    std::string out = output();
    EXPECT_NE(out.find("connect() failed\n"), std::string::npos);
    EXPECT_NE(out.find("read failed on 0 -1\ntrying to read: 4 bytes\n"), std::string::npos);
    EXPECT_NE(out.find("send failed 0\n"), std::string::npos);
}
