#include "envlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "bdbenv.h"

namespace {

// A hold of another process can be one that is only being given up (the last
// reader checking, on its way out, whether it may remove the regions) or one that
// only recovers the environment before sharing it: such holds are waited for, a
// program's hold is not. Retries every 10 ms for half a second.
const int kTakeAttempts = 50;
const useconds_t kTakeRetryMicros = 10000;

// The directories this process holds the lock of: descriptor, whether exclusive,
// and how many opens of this process hold it.
struct heldlock {
    int fd;
    bool exclusive;
    int users;
};

std::map<std::string, heldlock>& heldlocks()
{
    static std::map<std::string, heldlock> held;
    return held;
}

std::string lockfile(const std::string& key)
{
    return key + "/database.lock";
}

// The directory's name as the registry keys it; empty when it does not exist.
std::string registrykey(const std::string& dir)
{
    std::error_code ec;
    std::string key = std::filesystem::canonical(dir, ec).string();
    return ec ? std::string() : key;
}

void report_busy(const std::string& dir)
{
    std::cout << "ERROR database " << dir << " is in use by another program\n";
}

// Whether fd's exclusive lock can be had at once: the lock is then held
// exclusively. Only a descriptor holding nothing, or holding it exclusively, may
// ask: a shared hold that fails to become exclusive is lost (flock converts by
// giving up first).
bool lock_alone(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Whether the hold h of this process is the only one: a shared hold is raised to
// find out and lowered again (also when raising failed: flock gave it up).
bool only_holder(heldlock& h)
{
    if (h.exclusive)
        return true;
    const bool sole = lock_alone(h.fd);
    flock(h.fd, LOCK_SH | LOCK_NB);
    return sole;
}

}  // namespace

int envlock::take(const std::string& dir, bool exclusive)
{
    const std::string key = registrykey(dir);
    if (key.empty())
        return 0;  // no such directory: the environment's open says so
    auto held = heldlocks().find(key);
    if (held != heldlocks().end()) {
        heldlock& h = held->second;
        if (h.exclusive || !exclusive) {
            h.users++;
            return 0;
        }
        // Raising a shared hold: when that fails, flock has given the shared hold
        // up already; it is taken again, since this process's other opens rely on it.
        if (flock(h.fd, LOCK_EX | LOCK_NB) != 0) {
            flock(h.fd, LOCK_SH | LOCK_NB);
            report_busy(dir);
            return -1;
        }
        h.exclusive = true;
        h.users++;
        return 0;
    }

    const int fd = ::open(lockfile(key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;  // a directory that cannot be written: the open says so
    bool sole = false;
    bool got = false;
    for (int attempt = 0; attempt < kTakeAttempts && !got; attempt++) {
        if (attempt > 0)
            usleep(kTakeRetryMicros);
        if (lock_alone(fd))
            got = sole = true;
        else if (!exclusive && flock(fd, LOCK_SH | LOCK_NB) == 0)
            got = true;
    }
    if (!got) {
        ::close(fd);
        report_busy(dir);
        return -1;
    }
    if (sole && bdbenv::hasregions(key)) {
        std::cout << "database " << dir << " was left open by an earlier run: recovering it\n";
        std::cout.flush();
        std::string why;
        if (bdbenv::recoverleft(key, why) != 0)
            std::cout << "recovery of database " << dir << " failed (" << why << "): opening it as it is\n";
    }
    // Readers share the directory only once it is sound.
    if (sole && !exclusive && flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        report_busy(dir);
        return -1;
    }
    heldlocks()[key] = heldlock{fd, exclusive, 1};
    return 0;
}

void envlock::release(const std::string& dir)
{
    const std::string key = registrykey(dir);
    auto held = heldlocks().find(key);
    if (key.empty() || held == heldlocks().end())
        return;
    if (--held->second.users > 0)
        return;
    ::close(held->second.fd);  // releases the flock
    heldlocks().erase(held);
}

void envlock::closed(const std::string& dir)
{
    const std::string key = registrykey(dir);
    if (key.empty())
        return;
    auto held = heldlocks().find(key);
    if (held != heldlocks().end()) {
        heldlock& h = held->second;
        if (h.users > 1)
            return;  // another open of this process still uses the directory
        if (only_holder(h))
            bdbenv::removeregions(key, false);
        return;
    }
    // Opened without the lock (a tool of the tests, say). A program holding the
    // lock keeps the regions; in a directory no program ever locked, the
    // library's count of users decides.
    const int fd = ::open(lockfile(key).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        bdbenv::removeregions(key, false);
        return;
    }
    if (lock_alone(fd))
        bdbenv::removeregions(key, false);
    ::close(fd);
}

bool envlock::alone(const std::string& dir)
{
    const std::string key = registrykey(dir);
    auto held = heldlocks().find(key);
    if (key.empty() || held == heldlocks().end())
        return false;
    return only_holder(held->second);
}
