/*
 * Opens a listening socket and turns incoming clients into connected tcpconnection objects. init()
 * must succeed before wait() can accept anything; each wait polls for a client, accepts it and
 * hands the new descriptor to the caller's object, which then owns it. The listening flag guards
 * waiting, interrupting and closing, so these do nothing to a socket that is not there.
 */
#include "tcpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "fatal.h"

tcpserver::tcpserver() : listening(0), sock(0), port(0)
{
    std::memset(&address, 0, sizeof address);
}

tcpserver::~tcpserver()
{
    closesocket();
}

int tcpserver::init(std::string h, int p)
{
    closesocket();
    host = h;
    port = p;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::cout << "socket creation error\n";
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)p);
    // A text that is no IPv4 address is refused, not taken as 255.255.255.255.
    const bool named = inet_aton(h.c_str(), &address.sin_addr) != 0;
    if (!named || p < 0 || p > 65535 || ::bind(fd, (sockaddr*)&address, sizeof address) != 0 ||
        ::listen(fd, 10) != 0) {
        ::close(fd);
        std::cout << "socket bind error\n";
        return -1;
    }
    // With port 0 the system picks the port during bind, so the real number has to be read back
    // from the socket.
    sockaddr_in bound;
    socklen_t len = sizeof bound;
    if (getsockname(fd, (sockaddr*)&bound, &len) == 0)
        port = ntohs(bound.sin_port);
    sock = fd;
    std::cout << "server socket ready\n";
    listening = 1;
    // A client seen by poll() may be gone before accept() runs. On a blocking socket accept()
    // would then wait for the next client, past the caller's time limit; non-blocking, it fails
    // and wait() returns -1.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) {
        perror("fcntl(F_GETFL)");
        fatal_exit(1);
    }
    if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        perror("fcntl(F_SETFL)");
        fatal_exit(1);
    }
    return 0;
}

int tcpserver::wait(tcpconnection& c)
{
    return wait(c, 5000);
}

int tcpserver::wait(tcpconnection& c, int timeoutms)
{
    if (!listening)
        return -2;
    // Closing comes before the wait, so c is left unconnected after a time-out too.
    c.closesocket();
    pollfd p{sock, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, timeoutms);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return -1;
    sockaddr_in from;
    socklen_t len = sizeof from;
    int fd;
    do
        fd = ::accept(sock, (sockaddr*)&from, &len);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    // The accepted socket must block even though the listening one does not.
    int flags = fcntl(fd, F_GETFL);
    // tcpconnection treats every receive error except an interruption as a lost connection, so a
    // non-blocking socket would fail as soon as no data was ready.
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    c.init(fd, from);
    return 0;
}

int tcpserver::interrupt()
{
    // Shutting down instead of closing keeps the descriptor number from being reused while another
    // thread still polls it.
    if (listening)
        ::shutdown(sock, SHUT_RDWR);
    return 0;
}

int tcpserver::closesocket()
{
    if (listening) {
        ::close(sock);
        sock = 0;
        listening = 0;
    }
    return 0;
}
