#ifndef LOOPBACK_H
#define LOOPBACK_H

// Helpers for tests that talk over the loopback interface: a scripted peer with
// plain sockets, test pictures, and a capture of what the code under test prints.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image2d.h"

namespace loopback {

// A raw client socket connected to 127.0.0.1:port, or -1.
inline int dial(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendbytes(int fd, const std::vector<char>& b)
{
    size_t off = 0;
    while (off < b.size()) {
        ssize_t r = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        off += (size_t)r;
    }
    return true;
}

// Exactly n bytes, or fewer when the peer closed first (or nothing came within
// the time-out).
inline std::vector<char> recvbytes(int fd, size_t n, int timeoutms = 10000)
{
    std::vector<char> b(n);
    size_t off = 0;
    while (off < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutms) <= 0)
            break;
        ssize_t r = recv(fd, b.data() + off, n - off, 0);
        if (r <= 0)
            break;
        off += (size_t)r;
    }
    b.resize(off);
    return b;
}

// True when the peer has closed: a read gives end of file (or a reset).
inline bool peerclosed(int fd, int timeoutms = 10000)
{
    char c;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutms) <= 0)
        return false;
    return recv(fd, &c, 1, 0) <= 0;
}

// Bytes of int32 and double values in the host's order.
struct bytes {
    std::vector<char> b;
    bytes& i32(int v)
    {
        const char* p = (const char*)&v;
        b.insert(b.end(), p, p + 4);
        return *this;
    }
    bytes& f64(double v)
    {
        const char* p = (const char*)&v;
        b.insert(b.end(), p, p + 8);
        return *this;
    }
};

inline int wordat(const std::vector<char>& b, size_t off)
{
    int v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

inline double doubleat(const std::vector<char>& b, size_t off)
{
    double v;
    std::memcpy(&v, b.data() + off, 8);
    return v;
}

// A smooth random picture in [0, 1): neighbouring pixels are alike, so the score
// has a clear peak at the true shift.
inline void picture(image2d& img, int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    img.create(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) {
            double v = u(rng);
            if (i > 0)
                v = 0.5 * v + 0.5 * img.data[(i - 1) * cols + j];
            img.data[i * cols + j] = v * 0.999;
        }
}

inline void constant(image2d& img, int rows, int cols, double v)
{
    img.create(rows, cols);
    for (int i = 0; i < rows * cols; i++)
        img.data[i] = v;
}

}  // namespace loopback

// Captures standard output for the length of a test; shows it only when the test
// failed, so the protocol's chatter does not bury the results.
class quiet : public testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override
    {
        std::string out = output();
        testing::internal::GetCapturedStdout();
        if (HasFailure())
            std::cerr << "--- standard output of the test (last 4000 bytes) ---\n"
                      << (out.size() > 4000 ? out.substr(out.size() - 4000) : out) << "\n";
    }
    // Everything printed so far in this test.
    std::string output()
    {
        std::cout.flush();
        seen += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return seen;
    }

private:
    std::string seen;
};

#endif
