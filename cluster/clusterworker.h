#ifndef CLUSTERWORKER_H
#define CLUSTERWORKER_H

#include <memory>
#include <string>
#include <vector>

#include "image2d.h"
#include "mutualinformation.h"
#include "tcpconnection.h"
#include "workunit.h"

// The remote end of distributed scoring: connects to a work distributor, receives
// two image stacks and their masks, and answers every job with the masked score of
// the job's slice pair at the job's shift. Single-threaded; runs until the
// distributor stops it or the connection ends.
//
// Everything read from the distributor is checked before it is used: a frame
// whose lengths or sizes are impossible ends the connection with an "ERROR" line,
// and a job that cannot be scored (no data, slice out of range) is answered with
// 0 and a warning. Once a frame has begun, each of its reads gives up after
// frametimeoutms, so a distributor that stalls mid-frame cannot hold the worker for
// ever; the wait for the next message has no limit (a worker may idle).
//
// The loop ends cleanly on the exit message (2) or the distributor's stop word (4).
// Any other end (no connection, a lost or stalled connection, a frame that cannot
// be right, a word the protocol does not know) is a failure, reported with an
// "ERROR " line.
class clusterworker {
public:
    tcpconnection conn;
    workunit unit;
    std::string host;
    int port;
    std::vector<std::unique_ptr<image2d>> stack1;  // received slices, owned
    std::vector<std::unique_ptr<image2d>> stack2;
    image2d map1;  // mask of the first stack
    image2d map2;  // mask of the second stack
    mutualinformation mi;
    int frametimeoutms = 60000;  // a read inside a frame gives up after this

    clusterworker();
    ~clusterworker();
    clusterworker(const clusterworker&) = delete;
    clusterworker& operator=(const clusterworker&) = delete;

    // Stores the distributor's address (dotted IPv4) and port. Returns 0.
    int init(std::string host, int port);
    // Connects, runs mainloop() and closes the connection. A connection that cannot
    // be made ends the loop at its first read. The argument is not used. Returns 0
    // after a clean end, -1 after a failure (an "ERROR " line printed).
    int start(unsigned long);
    // The message loop; returns 0 when it ends cleanly, -1 otherwise.
    int mainloop();
    // Scores the current unit into its result. Returns 0.
    int processwork();
    // Sends the current unit's result. Returns 0, or -1 when the write failed.
    int sendresult();

private:
    int receivedata();  // message 8; -1 ends the loop
    int midframe();     // reports a connection lost inside a frame; returns -1
};

#endif
