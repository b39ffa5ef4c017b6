// A message frame, in the host's byte order, without padding:
//
//     id:      int32   message id
//     length:  int32   payload length in bytes
//     payload: char[length]
//
// Bare words (one int32 and nothing else) are sent with write(&word, 4); the
// scoring protocol mixes both forms.

#include "tcpconnection.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

// Without this option the kernel may hold a small write back until earlier data is acknowledged,
// which would delay short exchanges such as a result followed by the ready word. The outcome is
// ignored because a socket without the option still works, only slower.
void nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// connect() that survives a signal: an interrupted connect goes on in the
// background, so wait for it and take its outcome.
int connectfully(int fd, const sockaddr_in& addr)
{
    if (::connect(fd, (const sockaddr*)&addr, sizeof addr) == 0)
        return 0;
    // Only an interrupted attempt is still running; any other error is final.
    if (errno != EINTR)
        return -1;
    pollfd p{fd, POLLOUT, 0};
    int r;
    // The wait has no limit. The socket becomes writable when the attempt fails as well as when it
    // succeeds, so a finished poll proves nothing yet and the outcome has to be fetched through
    // SO_ERROR.
    do
        r = ::poll(&p, 1, -1);
    while (r < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return -1;
    return 0;
}

}  // namespace

tcpconnection::tcpconnection() : open(0), sock(0)
{
    std::memset(&peer, 0, sizeof peer);
}

tcpconnection::~tcpconnection()
{
    closesocket();
}

int tcpconnection::init(std::string host, int port)
{
    // Dropping an earlier connection first keeps its descriptor from leaking when the object is
    // reused.
    closesocket();
    int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        std::cout << "socket() failed\n";
        return -1;
    }
    std::memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons((uint16_t)port);
    const bool named = inet_aton(host.c_str(), &peer.sin_addr) != 0;
    // The tests run left to right, so no connection is tried with a bad address or port. The range
    // check uses the original int because the cast above keeps only 16 bits: 65537 would become
    // port 1.
    if (!named || port < 1 || port > 65535 || connectfully(fd, peer) != 0) {
        ::close(fd);
        std::cout << "connect() failed\n";
        return -1;
    }
    nodelay(fd);
    // The members are set only after success, so a failed init leaves the object closed and later
    // reads and writes return -1.
    sock = fd;
    open = 1;
    std::ostringstream msg;
    msg << "connected to: " << host << ":" << port << "\n"
        << "socket: " << sock << "\n";
    std::cout << msg.str();
    return 0;
}

// Ownership of fd passes to this object, which closes it in closesocket() or the destructor; the
// caller must not close it as well.
int tcpconnection::init(int fd, sockaddr_in& from)
{
    closesocket();
    sock = fd;
    peer = from;
    nodelay(fd);
    open = 1;
    return 0;
}

int tcpconnection::read(char* data, std::int64_t len)
{
    return read(data, len, -1);
}

// TCP keeps no message boundaries, so the loop collects pieces until len bytes are there: 20 bytes
// may come as 12 and then 8. The time limit starts anew for each piece, so the whole read may take
// longer than timeoutms.
int tcpconnection::read(char* data, std::int64_t len, int timeoutms)
{
    std::int64_t got = 0;
    while (got < len) {
        // Starting at -1 sends a closed connection straight to the failure branch without a system
        // call.
        ssize_t r = -1;
        if (open && timeoutms >= 0) {
            pollfd p{sock, POLLIN, 0};
            int ready;
            do
                ready = ::poll(&p, 1, timeoutms);
            while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                std::ostringstream msg;
                msg << "read timed out on " << sock << " after " << timeoutms / 1000.0 << " s\n"
                    << "trying to read: " << len << " bytes\n";
                std::cout << msg.str();
                return -1;
            }
        }
        if (open) {
            do
                r = ::recv(sock, data + got, (size_t)(len - got), 0);
            while (r < 0 && errno == EINTR);
        }
        // A result of 0 means the peer closed its end. The socket stays open here, and bytes
        // already taken are gone from the stream, so a caller cannot simply repeat the read;
        // closing is left to it.
        if (r <= 0) {
            std::ostringstream msg;
            msg << "read failed on " << sock << " " << r << "\n"
                << "trying to read: " << len << " bytes\n";
            std::cout << msg.str();
            return -1;
        }
        got += r;
    }
    return 0;
}

int tcpconnection::write(const char* data, std::int64_t len)
{
    if (len == 4) {
        int word;
        std::memcpy(&word, data, 4);
        if (word == 2)
            std::cout << "WARNING EXIT FLAG SENT\n";
    }
    std::int64_t sent = 0;
    // send() may accept only part of the data, so the rest is offered again from the first unsent
    // byte.
    while (sent < len) {
        ssize_t r = -1;
        if (open) {
            do
                r = ::send(sock, data + sent, (size_t)(len - sent), MSG_NOSIGNAL);
            while (r < 0 && errno == EINTR);
        }
        if (r <= 0) {
            std::ostringstream msg;
            msg << "send failed " << sock << "\n";
            std::cout << msg.str();
            return -1;
        }
        sent += r;
    }
    return 0;
}

// The frame is built in one buffer so that header and payload leave together; a 16-byte payload
// gives 24 bytes. A negative len is written into the header unchanged but adds no payload.
int tcpconnection::sendmessage(int id, int len, const char* payload)
{
    const size_t body = len > 0 ? (size_t)len : 0;
    std::vector<char> frame(8 + body);
    std::memcpy(frame.data(), &id, 4);
    std::memcpy(frame.data() + 4, &len, 4);
    if (body > 0)
        std::memcpy(frame.data() + 8, payload, body);
    return write(frame.data(), (std::int64_t)frame.size());
}

int tcpconnection::closesocket()
{
    // The test is on open, not sock, since 0 is also a valid descriptor number. Clearing both
    // makes repeated calls harmless, which the destructor and both init() forms rely on.
    if (open) {
        std::ostringstream msg;
        msg << "closing " << sock << "\n";
        std::cout << msg.str();
        ::close(sock);
        sock = 0;
        open = 0;
    }
    return 0;
}
