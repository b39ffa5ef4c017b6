#ifndef TCPSERVER_H
#define TCPSERVER_H

#include <netinet/in.h>

#include <string>

#include "tcpconnection.h"

// A listening IPv4 TCP socket that hands out one accepted connection at a time.
// The socket is owned and closed with the object. The listening socket is used by
// one thread; another thread may call interrupt() to end a wait early.
class tcpserver {
public:
    sockaddr_in address;
    int listening;  // 1 while bound and listening
    int sock;
    std::string host;
    int port;  // after init, the port actually bound (init with port 0 picks a free one)

    tcpserver();
    ~tcpserver();
    tcpserver(const tcpserver&) = delete;
    tcpserver& operator=(const tcpserver&) = delete;

    // Binds to host (dotted IPv4) and port with SO_REUSEADDR, listens with a backlog
    // of 10 and prints "server socket ready". Returns 0, or -1 with "socket creation
    // error" / "socket bind error" printed.
    int init(std::string host, int port);

    // Waits up to five seconds (or timeoutms) for a client and accepts it into c
    // (closing what c held). Returns 0, -1 on time-out or a failed accept, -2 when
    // not listening.
    int wait(tcpconnection& c);
    int wait(tcpconnection& c, int timeoutms);

    // Wakes a wait in progress in another thread and makes later waits return at
    // once; the descriptor stays valid until closesocket().
    int interrupt();

    // Closes the listening socket if listening. Returns 0.
    int closesocket();
};

#endif
