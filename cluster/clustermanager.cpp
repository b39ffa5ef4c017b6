// The distributor's side of the scoring conversation (layout in scoringprotocol.h).
//
// Data message, as sent by senddata:
//     id:     int32  8
//     length: int32  20
//     n, h1, w1, h2, w2: int32 each (the data header)
// then, unframed: mask 1 (h1 x w1 doubles), mask 2 (h2 x w2), slices 0 .. n-1 of
// stack 1 (h1 x w1 each), slices 0 .. n-1 of stack 2 (h2 x w2 each), every image
// row-major in the host's byte order.

#include "clustermanager.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>

#include "fatal.h"
#include "scoringprotocol.h"

using namespace scoring;

namespace {

// Runs the distributor with one listener thread, one thread per listed worker and the caller's
// thread. The caller steers a worker by posting a command number under that worker's lock and
// waits until the worker's thread sets it back to 0; setdata, runjoblist and end are built on this
// handshake. Units move from jobs through a worker's current to finished, and return to jobs when
// no valid result comes back. init and start come first, and setdata must precede the queue runs
// that rely on its images.
void say(const std::string& line)
{
    std::cout << line;
}

template <typename T>
std::string text(const char* a, T v, const char* b)
{
    std::ostringstream s;
    s << a << v << b;
    return s.str();
}

// Copies four raw bytes into an int, so both ends must agree on byte order and int size.
bool readword(tcpconnection& c, int& word)
{
    return c.read((char*)&word, 4) == 0;
}

bool writeword(tcpconnection& c, int word)
{
    return c.write((const char*)&word, 4) == 0;
}

}  // namespace

// A client that has connected but not yet sent its ready word.
struct clustermanager::pending {
    // Moves into the worker record once the ready word is complete.
    std::unique_ptr<tcpconnection> conn;
    std::chrono::steady_clock::time_point deadline;
    char word[4];
    // Bytes of word received so far, 0 to 4; TCP may deliver the word in pieces.
    int got;
};

clustermanager::clustermanager() {}

// end joins the threads before the members go: destroying a std::thread that is still joinable
// terminates the program. After end the list is empty and the loop finds nothing.
clustermanager::~clustermanager()
{
    end();
    for (worker* w : workers)
        delete w;
}

int clustermanager::init(std::string host, int port)
{
    return server.init(host, port);
}

int clustermanager::start()
{
    if (!server.listening) {
        say("ERROR distributor is not listening\n");
        return -1;
    }
    // Refuses a second start while running; assigning a new thread over a joinable listener would
    // terminate the program.
    if (started)
        return -1;
    stopping = 0;
    {
        std::lock_guard<std::mutex> lk(joblock);
        // Units queued before start are dropped here, so addwork belongs after it.
        jobs.clear();
    }
    {
        std::lock_guard<std::mutex> lk(finishedlock);
        finished.clear();
    }
    {
        std::lock_guard<std::mutex> lk(countlock);
        nworkers = 0;
    }
    listener = std::thread(&clustermanager::workerlisten, this);
    started = 1;
    say("waiting for worker connection\n");
    {
        std::unique_lock<std::mutex> lk(listlock);
        // Has no timeout: start blocks until the listener has listed a first worker. The predicate
        // also covers a worker listed before the wait begins.
        listcond.wait(lk, [this] { return !workers.empty(); });
    }
    say("got worker\n");
    return 0;
}

int clustermanager::setdata(std::vector<image2d*>& s1, std::vector<image2d*>& s2, image2d* m1,
                            image2d* m2)
{
    say("getting workdata lock\n");
    {
        std::lock_guard<std::mutex> dl(datalock);
        // The worker threads read the stacks, masks and sizes without a lock, so these may change
        // only while the workers are idle.
        waitworkers();
        // What goes on the wire is the header's size for every image: an image of
        // another size would be read past its end and break the stream.
        const size_t n = s1.size();
        // The slice count comes from the first stack; further slices of the second are neither
        // checked nor sent.
        bool ok = n > 0 && s2.size() >= n && m1 != nullptr && m2 != nullptr &&
                  s1[0] != nullptr && s2[0] != nullptr;
        const int h1 = ok ? s1[0]->height : 0, w1 = ok ? s1[0]->width : 0;
        const int h2 = ok ? s2[0]->height : 0, w2 = ok ? s2[0]->width : 0;
        auto fits = [](const image2d* img, int h, int w) {
            return img != nullptr && img->data != nullptr && img->height == h && img->width == w &&
                   h > 0 && w > 0;
        };
        ok = ok && fits(m1, h1, w1) && fits(m2, h2, w2);
        for (size_t i = 0; ok && i < n; i++)
            ok = fits(s1[i], h1, w1) && fits(s2[i], h2, w2);
        if (!ok) {
            say("ERROR work data sizes do not match\n");
            fatal_exit(1);
        }
        stack1 = s1;
        stack2 = s2;
        mask1 = m1;
        mask2 = m2;
        datan = (int)n;
        datah1 = h1;
        dataw1 = w1;
        datah2 = h2;
        dataw2 = w2;
        // Raised before the posts, so that senddata stamps the new number on each worker it
        // serves. A worker listed later still holds 0 and gets the data from processworker before
        // its first queue.
        datagen++;
        say("setting data\n");
        std::lock_guard<std::mutex> ll(listlock);
        for (worker* w : workers)
            post(w, 3);
    }
    say("waiting for data to be sent\n");
    // Returning earlier would let the caller go on while images are still being written. A failed
    // transfer ends that worker but does not change the return value.
    waitworkers();
    say("send done\n");
    return 0;
}

int clustermanager::addwork(workunit* u)
{
    std::lock_guard<std::mutex> lk(joblock);
    // Workers take from the back, so the queue is last in, first out: after A, B, C the first one
    // handed out is C.
    jobs.push_back(u);
    return 0;
}

int clustermanager::runjoblist()
{
    waitworkers();
    for (;;) {
        int posted = 0;
        {
            std::lock_guard<std::mutex> ll(listlock);
            // Several workers get the same command and share one queue, so a fast worker simply
            // takes more units.
            for (worker* w : workers)
                if (w->active) {
                    post(w, 2);
                    posted++;
                }
        }
        waitworkers();
        size_t left;
        {
            std::lock_guard<std::mutex> lk(joblock);
            // Counted after the wait, when no unit is in flight any more. Say worker 1 fails with
            // the last unit after worker 2 has found the queue empty: left is 1, and the next pass
            // posts to worker 2 alone.
            left = jobs.size();
        }
        if (left == 0)
            break;
        // Jobs are left only when a worker failed with one in hand and the others
        // had finished already: run the queue again with whoever remains.
        if (posted == 0) {
            say(text("no worker left, ", left, " jobs stay queued\n"));
            break;
        }
    }
    return 0;
}

int clustermanager::getfinished(std::vector<workunit*>& out)
{
    std::lock_guard<std::mutex> lk(finishedlock);
    // Replaces whatever out held. The units stand in order of completion, which need not be the
    // order of queueing.
    out = finished;
    finished.clear();
    return 0;
}

int clustermanager::end()
{
    if (!started) {
        server.closesocket();
        return 0;
    }
    // Set before the interrupt, so that the listener sees the flag as soon as its poll returns.
    // The listener is joined before the exit commands go out; otherwise it could list a worker
    // that never gets one.
    stopping = 1;
    server.interrupt();
    if (listener.joinable())
        listener.join();
    server.closesocket();
    // A worker must be idle before it is given the exit command; see post.
    waitworkers();
    {
        std::lock_guard<std::mutex> ll(listlock);
        for (worker* w : workers)
            post(w, 1);
    }
    waitworkers();
    // Every thread has had its stop command or has ended: join them all before the
    // records (and this object) go away.
    {
        std::lock_guard<std::mutex> ll(listlock);
        for (worker* w : workers) {
            say("worker finished joining\n");
            if (w->thread.joinable())
                w->thread.join();
            // The thread uses this record until it returns, so the delete has to follow the join.
            delete w;
        }
        workers.clear();
        say(text("", workers.size(), " workers left\n"));
    }
    started = 0;
    return 0;
}

int clustermanager::waitworkers()
{
    // Held for the whole wait, so reap cannot delete a record being waited on and new workers are
    // not listed meanwhile. The worker threads can still finish, since they never take this lock.
    std::lock_guard<std::mutex> ll(listlock);
    std::vector<worker*> busy;
    for (worker* w : workers)
        if (w->active)
            busy.push_back(w);
    for (size_t i = 0; i < busy.size(); i++) {
        worker* w = busy[i];
        say(text("waiting for worker: ", i, "\n"));
        std::unique_lock<std::mutex> lk(w->lock);
        // Tests the command itself, as a condition variable may wake without a signal. A failing
        // worker also clears its command, so this wait ends for it too.
        while (w->command != 0) {
            say(text("worker ", i, " not finished\n"));
            w->wake.wait(lk);
        }
    }
    return 0;
}

// Callers wait for idle first. processworker sets the command to 0 when it finishes, so one posted
// during a run would be wiped out unseen.
void clustermanager::post(worker* w, int command)
{
    std::lock_guard<std::mutex> lk(w->lock);
    if (!w->active)
        return;  // its thread has ended and would never take the command
    w->command = command;
    w->wake.notify_all();
}

// Accepts clients and lists each one once its ready word has come. Clients that
// have connected but not yet spoken wait in `waiting`, each with a deadline, so a
// silent client or one that closes at once holds up nobody.
void clustermanager::workerlisten()
{
    using clock = std::chrono::steady_clock;
    std::vector<pending> waiting;
    while (!stopping) {
        std::vector<pollfd> fds;
        // The listening socket takes slot 0, so client i of waiting is found at fds[i + 1].
        fds.push_back(pollfd{server.sock, POLLIN, 0});
        int timeout = 5000;
        const auto now = clock::now();
        for (pending& p : waiting) {
            fds.push_back(pollfd{p.conn->sock, POLLIN, 0});
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count();
            // Sleeps until the nearest deadline, 5 seconds at most. With 1200 ms left the timeout
            // is 1201, the extra one making up for the truncated fraction; a deadline already past
            // gives 0, as a negative value would make poll wait forever.
            timeout = (int)std::max<long long>(0, std::min<long long>(timeout, left + 1));
        }
        int r = ::poll(fds.data(), fds.size(), timeout);
        // After an interrupting signal r is -1 and the pass goes on: the tests for r > 0 skip the
        // sockets, but deadlines are still checked.
        if (r < 0 && errno != EINTR)
            break;
        if (stopping)
            break;
        std::vector<pending> still;
        for (size_t i = 0; i < waiting.size(); i++) {
            pending& p = waiting[i];
            if (r > 0 && fds[i + 1].revents) {
                // Asks for just the missing bytes of the word, so anything sent after it stays in
                // the socket for the worker's own thread. MSG_DONTWAIT keeps one client from
                // stalling the loop.
                ssize_t got = ::recv(p.conn->sock, p.word + p.got, 4 - p.got, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    say("worker closed before it was ready\n");
                    // Leaving an entry out of still drops it: its connection object is destroyed
                    // when waiting is replaced.
                    continue;
                }
                if (got > 0)
                    p.got += (int)got;
                if (p.got == 4) {
                    int word;
                    std::memcpy(&word, p.word, 4);
                    if (word == msg_ready)
                        addworker(std::move(p.conn));
                    else
                        say(text("ERROR worker sent ", word, " in place of its ready word\n"));
                    continue;
                }
            }
            // Applies to partial words as well: two bytes received do not extend the time.
            if (clock::now() >= p.deadline) {
                say("worker did not signal ready in time\n");
                continue;
            }
            still.push_back(std::move(p));
        }
        waiting = std::move(still);
        if (r > 0 && fds[0].revents) {
            auto c = std::make_unique<tcpconnection>();
            if (server.wait(*c, 0) == 0) {
                say("new worker\n");
                waiting.push_back(pending{std::move(c), clock::now() +
                                          std::chrono::milliseconds(readytimeoutms), {}, 0});
            }
        }
        // Done on this thread, so the records of failed workers are freed between polls without
        // the caller's help.
        reap();
    }
}

void clustermanager::addworker(std::unique_ptr<tcpconnection> conn)
{
    say("worker signaled ready\n");
    worker* w = new worker;
    w->conn = std::move(conn);
    {
        std::lock_guard<std::mutex> lk(countlock);
        nworkers++;
    }
    // The thread can start before the record is listed: it finds command 0 and sleeps, and post
    // reaches only listed workers.
    w->thread = std::thread(&clustermanager::processworker, this, w);
    std::lock_guard<std::mutex> ll(listlock);
    workers.push_back(w);
    // Wakes start, which waits for the list to become non-empty.
    listcond.notify_all();
}

void clustermanager::reap()
{
    std::lock_guard<std::mutex> ll(listlock);
    for (auto it = workers.begin(); it != workers.end();) {
        worker* w = *it;
        // active drops to 0 slightly before the thread returns, so the join below may wait briefly
        // while it closes its connection.
        if (w->active) {
            ++it;
            continue;
        }
        say("worker finished joining\n");
        if (w->thread.joinable())
            w->thread.join();
        delete w;
        it = workers.erase(it);
    }
}

void clustermanager::processworker(worker* w)
{
    for (;;) {
        int command;
        {
            std::unique_lock<std::mutex> lk(w->lock);
            while (w->command == 0) {
                say("worker waiting for job\n");
                w->wake.wait(lk);
            }
            // Copied but not cleared: the non-zero value marks the worker as busy for waitworkers
            // until the work is done.
            command = w->command;
        }
        say("worker got job\n");
        bool ok = true;
        bool more = true;
        if (command == 1) {
            say("sending exit signal\n");
            sendexit(w);
            more = false;
        } else {
            if (command == 2) {
                // A worker that joined after the data went out gets it first.
                if (datagen > 0 && w->datagen != datagen)
                {
                    int word;
                    // The client answers the data with a ready word. It has to be read here, or
                    // sendqueue would take it for the start of the first result.
                    ok = senddata(w) == 0 && workerrequest(w, word) == 0 && word == msg_ready;
                }
                ok = ok && sendqueue(w) == 0;
            } else if (command == 3) {
                ok = senddata(w) == 0;
                if (ok)
                    say("finished sending\n");
            }
            int word;
            // After a queue or a transfer the client's word decides: ready keeps the thread for
            // the next command, stop ends it, and anything else is treated as a failure.
            if (ok && workerrequest(w, word) != 0)
                ok = false;
            else if (ok && word == msg_stop)
                more = false;
            else if (ok && word != msg_ready) {
                say("UNKNOWN MESSAGEID workerresquest\n");
                ok = false;
            }
            if (!ok) {
                say("ending the connection to this worker\n");
                more = false;
            }
        }
        say("waiting for joblock\n");
        {
            std::lock_guard<std::mutex> lk(w->lock);
            w->command = 0;
            if (!more)
                w->active = 0;  // with the command cleared, under the same lock
            say("ready to signal\n");
            w->wake.notify_all();
        }
        say("signaled\n");
        if (!more)
            break;
    }
    // Happens after waiters were signalled, so they are not held up by the close. The record stays
    // valid because reap and end join before deleting.
    w->conn->closesocket();
    {
        std::lock_guard<std::mutex> lk(countlock);
        nworkers--;
    }
    w->conn.reset();
    say("worker exiting\n");
}

int clustermanager::sendqueue(worker* w)
{
    tcpconnection& c = *w->conn;
    for (;;) {
        {
            // Covers just the pop, so other workers can take units while this one is busy on the
            // network.
            std::lock_guard<std::mutex> lk(joblock);
            if (jobs.empty())
                break;
            w->current = jobs.back();
            jobs.pop_back();
        }
        char* record;
        int len;
        // pack hands over an array that is deleted here right after sending, whether or not the
        // send worked.
        w->current->pack(&record, len);
        bool sent = c.sendmessage(msg_job, len, record) == 0;
        delete[] record;
        int word = 0, length = 0;
        double score = 0.0;
        // The tests run left to right and stop at the first failure: result word, length, then the
        // 8-byte score. The length is compared before the score is read, so a reply of another
        // size is never taken for a score.
        if (!sent || !readword(c, word) || word != msg_result || !readword(c, length) ||
            length != workunit::resultsize || c.read((char*)&score, 8) != 0) {
            // The job was not answered: back to the queue for another worker.
            {
                std::lock_guard<std::mutex> lk(joblock);
                jobs.push_back(w->current);
            }
            w->current = nullptr;
            say("worker expect job result error\n");
            return -1;
        }
        // Stored before the unit enters the finished list, so whoever collects it finds the score
        // in place.
        w->current->setresult(score);
        {
            std::lock_guard<std::mutex> lk(finishedlock);
            finished.push_back(w->current);
        }
        w->current = nullptr;
        // The unit is already finished at this point, so a failure costs the connection and the
        // unit is not queued again.
        if (!readword(c, word) || word != msg_ready) {
            say("worker expect job result error\n");
            return -1;
        }
    }
    // Tells the client that the queue is empty; processworker reads its answer.
    return writeword(c, msg_queuefinished) ? 0 : -1;
}

int clustermanager::senddata(worker* w)
{
    tcpconnection& c = *w->conn;
    if (!writeword(c, msg_newdata))
        return -1;
    int word;
    // The client must confirm the announcement before the header and the images follow.
    if (!readword(c, word) || word != msg_ready) {
        say("ERROR worker\n");
        return -1;
    }
    const int header[5] = {datan, datah1, dataw1, datah2, dataw2};
    if (c.sendmessage(msg_data, dataheadersize, (const char*)header) != 0)
        return -1;
    // Widened before multiplying: an image of 20000 x 20000 needs 3,200,000,000 bytes, more than a
    // 32-bit int can hold.
    const std::int64_t bytes1 = (std::int64_t)datah1 * dataw1 * 8;
    const std::int64_t bytes2 = (std::int64_t)datah2 * dataw2 * 8;
    if (c.write((const char*)mask1->data, bytes1) != 0 ||
        c.write((const char*)mask2->data, bytes2) != 0)
        return -1;
    for (int i = 0; i < datan; i++)
        if (c.write((const char*)stack1[i]->data, bytes1) != 0)
            return -1;
    for (int i = 0; i < datan; i++)
        if (c.write((const char*)stack2[i]->data, bytes2) != 0)
            return -1;
    // Stamped after the last write, so a transfer that broke off never counts as data held.
    w->datagen = datagen;
    return 0;
}

int clustermanager::sendexit(worker* w)
{
    // processworker ignores this result, as the thread ends and closes the connection either way.
    return writeword(*w->conn, msg_stop) ? 0 : -1;
}

// Reads the word that follows a transfer or a queue into word: 5 to go on, 4 to
// stop. Returns 0, or -1 when the read failed.
int clustermanager::workerrequest(worker* w, int& word)
{
    return readword(*w->conn, word) ? 0 : -1;
}
