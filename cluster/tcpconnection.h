#ifndef TCPCONNECTION_H
#define TCPCONNECTION_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

// One connected IPv4 TCP socket: exact-length reads and writes and the id-and-length
// message frame of the scoring protocol. Everything travels in the host's byte
// order. The connection owns its socket and closes it when it goes away; it is used
// by one thread at a time.
//
// Sends never raise SIGPIPE (a peer that went away is an ordinary write failure),
// both ends run with TCP_NODELAY (replies are several small writes), and calls
// interrupted by a signal are repeated.
class tcpconnection {
public:
    int open;  // 1 while connected
    int sock;  // the descriptor; 0 when not connected
    sockaddr_in peer;

    tcpconnection();
    ~tcpconnection();
    tcpconnection(const tcpconnection&) = delete;
    tcpconnection& operator=(const tcpconnection&) = delete;

    // Client side: connects to host (dotted IPv4, no name lookup) and port. Returns
    // 0, or -1 with "socket() failed" / "connect() failed" printed.
    int init(std::string host, int port);
    // Server side: adopts an accepted descriptor and its peer's address. Returns 0.
    int init(int sock, sockaddr_in& peer);

    // Receives exactly len bytes into data. Returns 0, or -1 when the peer closed or
    // the receive failed (a line is printed; bytes already received stay in data).
    int read(char* data, std::int64_t len);
    // The same, but gives up (printing "read timed out ...") when no byte arrives
    // for timeoutms milliseconds; a negative timeoutms waits for ever.
    int read(char* data, std::int64_t len, int timeoutms);
    // Sends exactly len bytes (nothing for len <= 0). Returns 0, or -1 with
    // "send failed" printed. Sending the lone word 2 prints a warning first.
    int write(const char* data, std::int64_t len);
    // Sends {int32 id, int32 len, len payload bytes} in one write; no payload is
    // sent when len <= 0. Returns the result of the write.
    int sendmessage(int id, int len, const char* payload);

    // Closes the socket if open (printing "closing <fd>"). Returns 0.
    int closesocket();
};

#endif
