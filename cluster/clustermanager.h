#ifndef CLUSTERMANAGER_H
#define CLUSTERMANAGER_H

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image2d.h"
#include "tcpconnection.h"
#include "tcpserver.h"
#include "workunit.h"

// The work distributor: listens for scoring workers, gives every connected worker
// a thread of its own, sends them the image stacks and masks, and lets them empty a
// shared queue of work units.
//
// Use: init, start (returns once a worker is ready), then any number of setdata /
// addwork / runjoblist / getfinished rounds from one caller thread, then end. The
// destructor ends a distributor that is still running.
//
// Locks: `listlock` guards `workers` and is taken before a worker's own `lock`;
// a worker's thread never takes `listlock`. A worker that fails (it went away, or
// sent something the protocol does not allow) loses only its own connection: its
// job in flight goes back to the queue for the others.
class clustermanager {
public:
    struct worker {
        std::unique_ptr<tcpconnection> conn;  // owned; closed when the thread ends
        std::thread thread;
        workunit* current = nullptr;  // the unit being sent, or null
        int command = 0;              // 0 idle, 1 exit, 2 run queue, 3 send data
        std::atomic<int> active{1};   // 1 until the thread has finished
        int datagen = 0;              // which setdata this worker holds (0: none)
        std::mutex lock;              // guards command
        std::condition_variable wake; // signalled when command changes
    };

    tcpserver server;
    std::atomic<int> stopping{0};
    std::thread listener;
    std::mutex listlock;
    std::condition_variable listcond;
    std::list<worker*> workers;
    std::mutex joblock;
    std::vector<workunit*> jobs;      // queued units, not owned
    std::mutex finishedlock;
    std::vector<workunit*> finished;  // units with their result, not owned
    std::mutex countlock;
    int nworkers = 0;
    std::mutex datalock;
    std::vector<image2d*> stack1;     // not owned
    std::vector<image2d*> stack2;
    image2d* mask1 = nullptr;
    image2d* mask2 = nullptr;
    std::atomic<int> datagen{0};      // bumped by every setdata

    // A connected client must send its ready word within this time to be listed.
    static constexpr int readytimeoutms = 5000;

    clustermanager();
    ~clustermanager();
    clustermanager(const clustermanager&) = delete;
    clustermanager& operator=(const clustermanager&) = delete;

    // Sets up the listening socket on host (dotted IPv4) and port (0 picks a free
    // port, found afterwards in server.port). Returns 0, or -1 when it could not.
    int init(std::string host, int port);
    // Starts the listener and waits until at least one worker is ready. Returns 0,
    // or -1 when the distributor is not listening.
    int start();
    // Sends both stacks and masks to every worker. REQUIRES: every slice of a stack
    // and its mask have the size of the stack's slice 0, and stack2 holds at least
    // as many slices as stack1; a violation is a fatal error. The images must stay
    // alive and unchanged until the next setdata or end. Returns 0.
    int setdata(std::vector<image2d*>& stack1, std::vector<image2d*>& stack2, image2d* mask1,
                image2d* mask2);
    // Queues u (not owned). Returns 0.
    int addwork(workunit* u);
    // Lets the workers empty the queue. On return every unit queued is in the
    // finished list, unless no worker was left to take it (it then stays queued).
    // Returns 0.
    int runjoblist();
    // out becomes the finished units; the finished list is emptied. Returns 0.
    int getfinished(std::vector<workunit*>& out);
    // Stops the listener, sends every worker the stop word and joins every thread.
    // Returns 0.
    int end();
    // Waits until every active worker is idle. Returns 0.
    int waitworkers();

private:
    struct pending;  // a connection whose ready word has not arrived yet

    int started = 0;
    int datan = 0, datah1 = 0, dataw1 = 0, datah2 = 0, dataw2 = 0;

    void workerlisten();
    void processworker(worker* w);
    void addworker(std::unique_ptr<tcpconnection> conn);
    void reap();
    void post(worker* w, int command);
    int senddata(worker* w);
    int sendqueue(worker* w);
    int sendexit(worker* w);
    int workerrequest(worker* w, int& word);
};

#endif
