#include "clusterworker.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <iostream>
#include <sstream>

#include "scoringprotocol.h"

using namespace scoring;

namespace {

// Writes one line in one piece, so lines of workers sharing a process stay whole.
template <typename... T>
void say(const T&... parts)
{
    std::ostringstream line;
    (line << ... << parts);
    std::cout << line.str();
}

// The bytes the machine could hold at most: a data header asking for more is
// refused before anything is allocated.
double memorylimit()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pagesize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pagesize <= 0)
        return 1e18;
    return double(pages) * double(pagesize);
}

// True when a data header describes images this worker can take: at least one
// pixel per image, at most INT_MAX pixels per image (pixel indices are int), no
// negative count, and all of it within the machine's memory.
bool headerfits(int n, int h1, int w1, int h2, int w2)
{
    if (n < 0 || h1 < 1 || w1 < 1 || h2 < 1 || w2 < 1)
        return false;
    const long long p1 = (long long)h1 * w1, p2 = (long long)h2 * w2;
    if (p1 > INT_MAX || p2 > INT_MAX)
        return false;
    const double bytes = 8.0 * double(p1 + p2) * (double(n) + 1.0);
    return bytes <= memorylimit();
}

}  // namespace

clusterworker::clusterworker() : port(0) {}

clusterworker::~clusterworker() {}

int clusterworker::init(std::string h, int p)
{
    host = h;
    port = p;
    return 0;
}

int clusterworker::start(unsigned long)
{
    int r = conn.init(host, port);
    say("connection initalized ", r, "\n");
    int result = mainloop();
    if (r != 0)
        say("ERROR could not connect to the distributor at ", host, ":", port, "\n");
    conn.closesocket();
    std::cout.flush();
    return r == 0 ? result : -1;
}

int clusterworker::mainloop()
{
    std::cout << "starting main loop\n";
    int word = msg_ready;
    for (;;) {
        std::cout << "sending ready signal\n";
        word = msg_ready;
        conn.write((const char*)&word, 4);
        std::cout << "waiting for message\n";
        int got;
        const bool heard = conn.read((char*)&got, 4) == 0;
        if (heard)
            word = got;  // a failed read leaves the 5, reported below as unknown
        switch (word) {
        case msg_job: {
            std::cout << "new work\n";
            int len;
            if (conn.read((char*)&len, 4, frametimeoutms) != 0)
                return midframe();
            if (len < workunit::jobsize || len > maxjobframe) {
                say("ERROR bad job frame length ", len, ", closing connection\n");
                return -1;
            }
            char buf[maxjobframe];
            if (conn.read(buf, len, frametimeoutms) != 0)
                return midframe();
            unit.unpack(buf, len);
            processwork();
            sendresult();  // a failed write shows at the next read
            break;
        }
        case msg_exit:
            std::cout << "GOT EXIT SIGNAL\n";
            return 0;
        case msg_stop:
            std::cout << "stopped by the distributor\n";
            return 0;
        case msg_newdata:
            std::cout << "deleting data\n";
            stack1.clear();
            stack2.clear();
            break;
        case msg_data:
            std::cout << "recieving new data\n";
            if (receivedata() != 0)
                return -1;
            break;
        case msg_queuefinished:
            std::cout << "queue finished\n";
            break;
        default:
            say("unknown message: ", word, "\n");
            if (heard)
                say("ERROR the distributor sent ", word, ", which the protocol does not know\n");
            else if (conn.open)
                std::cout << "ERROR lost the connection to the distributor\n";
            return -1;
        }
    }
}

int clusterworker::midframe()
{
    std::cout << "ERROR the connection to the distributor ended in the middle of a frame\n";
    return -1;
}

int clusterworker::receivedata()
{
    int len;
    int head[5];
    if (conn.read((char*)&len, 4, frametimeoutms) != 0)
        return midframe();
    if (len != dataheadersize) {
        say("ERROR bad data header length ", len, ", closing connection\n");
        return -1;
    }
    if (conn.read((char*)head, dataheadersize, frametimeoutms) != 0)
        return midframe();
    const int n = head[0], h1 = head[1], w1 = head[2], h2 = head[3], w2 = head[4];
    say("getting: ", n, " ", h1, " ", w1, " ", h2, " ", w2, "\n");
    // Whatever was held goes first: a new transfer replaces the stacks.
    stack1.clear();
    stack2.clear();
    if (!headerfits(n, h1, w1, h2, w2)) {
        std::cout << "ERROR data header does not fit this worker, closing connection\n";
        return -1;
    }
    std::cout << "getting maps\n";
    map1.create(h1, w1);
    map2.create(h2, w2);
    const std::int64_t bytes1 = (std::int64_t)h1 * w1 * 8, bytes2 = (std::int64_t)h2 * w2 * 8;
    if (conn.read((char*)map1.data, bytes1, frametimeoutms) != 0)
        return midframe();
    std::cout << "got map1\n";
    if (conn.read((char*)map2.data, bytes2, frametimeoutms) != 0)
        return midframe();
    std::cout << "got map2\n";
    // Reads n slices of rows x cols into stack, printing each index as it comes;
    // a broken transfer leaves no slices held at all.
    auto readstack = [&](std::vector<std::unique_ptr<image2d>>& stack, int rows, int cols,
                         std::int64_t bytes) {
        for (int i = 0; i < n; i++) {
            auto img = std::make_unique<image2d>();
            img->create(rows, cols);
            if (conn.read((char*)img->data, bytes, frametimeoutms) != 0) {
                stack1.clear();
                stack2.clear();
                return false;
            }
            stack.push_back(std::move(img));
            say(i, " ");
            std::cout.flush();
        }
        return true;
    };
    std::cout << "getting stack 1: ";
    if (!readstack(stack1, h1, w1, bytes1))
        return midframe();
    std::cout << "\ngetting stack2: ";
    if (!readstack(stack2, h2, w2, bytes2))
        return midframe();
    std::cout << "\n";
    return 0;
}

int clusterworker::processwork()
{
    int dx, dy, slice, particle;
    unit.getinput(dx, dy, slice, particle);
    say("processing: ", dx, " ", dy, " ", slice, " ", particle, "\n");
    if (slice < 0 || (size_t)slice >= stack1.size() || (size_t)slice >= stack2.size()) {
        say("WARNING job for slice ", slice, " but ", stack1.size(), " slices held, answering 0\n");
        unit.setresult(0.0);
        return 0;
    }
    unit.setresult(mi.miscore(*stack1[slice], *stack2[slice], map1, map2, dx, dy));
    return 0;
}

int clusterworker::sendresult()
{
    std::cout << "sending results\n";
    char* record;
    int len;
    unit.packresult(&record, len);
    // The words 10 and 8 and the record leave in one write: the same bytes as
    // three writes, in one segment.
    char frame[8 + workunit::resultsize];
    const int id = msg_result;
    std::memcpy(frame, &id, 4);
    std::memcpy(frame + 4, &len, 4);
    std::memcpy(frame + 8, record, len);
    delete[] record;
    return conn.write(frame, sizeof frame);
}
