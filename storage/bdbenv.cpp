#include "bdbenv.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>
#include <vector>

#include "dbtable.h"
#include "envlock.h"
#include "fatal.h"

namespace {

// The suite's numbering of environment open bits and what each one means here.
const u_int32_t kCreate = 0x1;
const u_int32_t kInitLog = 0x100;
const u_int32_t kInitTxn = 0x800;
const u_int32_t kPrivate = 0x2000;
const u_int32_t kRecover = 0x4000;

const u_int32_t kDefaultOpenFlags = 2833;
const u_int32_t kDefaultCacheBytes = 536870912;  // 512 MB in one region
const u_int32_t kDefaultMutexMax = 250000;
const u_int32_t kLargeMutexMax = 1200000;
const u_int32_t kLogFileBytes = 33554432;        // 32 MB per log file
const u_int32_t kOpenCheckpointKbytes = 131072;  // checkpoint after 128 MB of log

// A region file of an environment: "__db." followed by its number.
bool is_region_file(const std::string& name)
{
    const std::string prefix = "__db.";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// A log file of an environment: "log." followed by its number.
bool is_log_file(const std::string& name)
{
    const std::string prefix = "log.";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The environments of this process that are open, for abandonall.
std::set<bdbenv*>& openenvs()
{
    static std::set<bdbenv*> open;
    return open;
}

// The library's own messages of the handles that remove or recover regions left
// behind (a half-made region "cannot be joined", say): what matters is reported
// by the caller.
void no_library_messages(const DbEnv*, const char*, const char*) {}

bool has_file(const std::string& dir, bool (*kind)(const std::string&))
{
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (kind(it->path().filename().string()))
            return true;
    return false;
}

// Deletes the region files of dir without the library: a region a process left
// half made (killed, or stopped by a full disk, while creating it) cannot be
// joined, and the library's own removal waits for it, in vain, for seconds.
void unlink_regions(const std::string& dir)
{
    std::error_code ec;
    std::vector<std::filesystem::path> regions;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (is_region_file(it->path().filename().string()))
            regions.push_back(it->path());
    for (const auto& r : regions)
        std::filesystem::remove(r, ec);
}

}  // namespace

u_int32_t native_env_open_flags(u_int32_t flags)
{
    static const struct {
        u_int32_t own;
        u_int32_t native;
    } map[] = {
        {kCreate, DB_CREATE},        {0x0010, DB_THREAD},   {kInitLog, DB_INIT_LOG},
        {0x0200, DB_INIT_MPOOL},     {0x0800, DB_INIT_TXN}, {0x2000, DB_PRIVATE},
        {kRecover, DB_RECOVER_FATAL},
    };
    u_int32_t out = 0;
    for (const auto& m : map) {
        if (flags & m.own) {
            out |= m.native;
            flags &= ~m.own;
        }
    }
    if (flags != 0)
        std::cerr << "ignoring unknown environment open bits " << flags << "\n";
    return out;
}

bdbenv::bdbenv()
    : env(0), opened(0), cachegb(0), cachemb(0), ncache(0), openflags(kDefaultOpenFlags)
{
}

bdbenv::~bdbenv()
{
    openenvs().erase(this);
    if (opened) {
        try {
            env.close(0);
        } catch (DbException&) {
        }
        opened = 0;
    }
}

int bdbenv::open(std::string dir)
{
    close();
    home = dir;
    std::cout << "opening with flags\n";
    printflags();
    if (cachegb == 0) {
        env.mutex_set_max(kDefaultMutexMax);
        env.set_cachesize(0, kDefaultCacheBytes, 0);
    } else {
        env.mutex_set_max(kLargeMutexMax);
        env.set_cachesize(cachegb, cachemb * 1048576u, ncache);
    }
    env.set_lg_max(kLogFileBytes);
    if (openflags & kInitLog) {
        std::cout << "setting no sync\n";
        try {
            env.set_flags(DB_AUTO_COMMIT, 1);
            env.set_flags(DB_TXN_NOSYNC, 1);
        } catch (DbException& e) {
            std::cout << "DB in set flag EXCEPTION: " << e.what() << "\n";
            std::cout << "ERROR cannot set up the database environment\n";
            fatal_exit(1);
        }
    }
    int ret = 0;
    try {
        ret = env.open(home.c_str(), native_env_open_flags(openflags), 0);
    } catch (DbException& e) {
        std::cout << home << "\n";
        std::cout << "DB in open env EXCEPTION: " << e.what() << "\n";
        std::cout << "ERROR cannot open the database environment in " << home << "\n";
        fatal_exit(1);
    }
    opened = 1;
    openenvs().insert(this);
    if (openflags & kInitLog) {
        env.txn_checkpoint(kOpenCheckpointKbytes, 0, 0);
        env.log_archive(nullptr, DB_ARCH_REMOVE);
    }
    std::cout << "database opened\n";
    return ret;
}

DbEnv* bdbenv::envptr()
{
    return &env;
}

int bdbenv::adddb(dbtable* t)
{
    tables.push_back(t);
    return 0;
}

int bdbenv::cleanlog()
{
    prunelog();
    return 0;
}

int bdbenv::prunelog()
{
    try {
        env.txn_checkpoint(0, 0, 0);
        env.log_archive(nullptr, DB_ARCH_REMOVE);
    } catch (DbException& e) {
        std::cout << "ERROR: " << e.what() << "\n";
        return -1;
    }
    return 0;
}

int bdbenv::close()
{
    openenvs().erase(this);
    if (opened) {
        // The handle is given up once, whatever happens: the library forbids a
        // second close even after a failed one (a full disk, a panic). A failure is
        // passed on after everything is closed; the regions then stay, and the next
        // program to open the directory recovers them.
        opened = 0;
        std::vector<dbtable*> open;
        open.swap(tables);
        std::exception_ptr failed;
        for (dbtable* t : open) {
            try {
                t->close();
            } catch (DbException&) {
                if (!failed)
                    failed = std::current_exception();
            }
        }
        try {
            env.close(0);
        } catch (DbException&) {
            if (!failed)
                failed = std::current_exception();
        }
        if (failed)
            std::rethrow_exception(failed);
        // Closed cleanly: the last user removes the regions, so that regions
        // found later mean an environment left open. A private environment has
        // none in the directory.
        if (!(openflags & kPrivate))
            envlock::closed(home);
    }
    return 0;
}

int bdbenv::printflags()
{
    u_int32_t f = 0;
    env.get_flags(&f);
    // The texts name open bits, but what is tested are the handle's flags.
    if (f & DB_AUTO_COMMIT) std::cout << "db opened with auto commit\n";
    if (f & DB_DIRECT_DB) std::cout << "db opened with direct db\n";
    if (f & DB_TXN_NOSYNC) std::cout << "db opened with async transactions\n";
    if (f & DB_NOLOCKING) std::cout << "db opened with replication\n";
    if (f & DB_AUTO_COMMIT) std::cout << "db opened with log\n";
    if (f & DB_NOPANIC) std::cout << "db opened with txn\n";
    return 0;
}

int bdbenv::removedb(std::string file)
{
    env.dbremove(nullptr, file.c_str(), nullptr, 0);
    return 0;
}

int bdbenv::remove(std::string dir)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        std::cout << "ERROR no directory " << dir << "\n";
        return -1;
    }
    int ret = 0;
    try {
        ret = env.remove(dir.c_str(), DB_FORCE);
    } catch (DbException& e) {
        ret = e.get_errno() != 0 ? e.get_errno() : -1;
    }
    std::cout << "removed " << ret << "\n";
    if (ret != 0)
        return ret;
    // The library answers 0 also when a region file could not be unlinked: what is
    // left in the directory tells.
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_region_file(name)) {
            std::cout << "ERROR region file " << name << " is still in " << dir << "\n";
            ret = -1;
        }
    }
    if (ec) {
        std::cout << "ERROR cannot list " << dir << ": " << ec.message() << "\n";
        ret = -1;
    }
    return ret;
}

int bdbenv::recover(std::string dir)
{
    close();
    home = dir;
    env.set_cachesize(0, kDefaultCacheBytes, 0);
    env.mutex_set_max(kDefaultMutexMax);
    int ret = env.open(home.c_str(), native_env_open_flags(openflags | kRecover), 0);
    opened = 1;
    return ret;
}

bool bdbenv::hasregions(const std::string& dir)
{
    return has_file(dir, is_region_file);
}

void bdbenv::removeregions(const std::string& dir, bool force)
{
    try {
        DbEnv gone(0);
        gone.set_errcall(no_library_messages);
        gone.remove(dir.c_str(), force ? DB_FORCE : 0);
    } catch (DbException&) {
        // Still in use, or nothing that can be removed: the next open finds them.
    }
}

void bdbenv::removefailedcreate(const std::string& dir, const std::string& file)
{
    ::unlink((dir + "/__db." + file).c_str());
}

int bdbenv::recoverleft(const std::string& dir, std::string& why)
{
    unlink_regions(dir);
    if (!has_file(dir, is_log_file))
        return 0;  // no logs, nothing to recover from: fresh regions will do
    int status = 0;
    try {
        DbEnv rec(0);
        rec.set_errcall(no_library_messages);
        rec.mutex_set_max(kDefaultMutexMax);
        rec.set_cachesize(0, kDefaultCacheBytes, 0);
        rec.set_lg_max(kLogFileBytes);
        // The image database's own open, with normal recovery (not the catastrophic
        // kind of the suite's numbering, which needs logs that are archived away).
        rec.open(dir.c_str(), native_env_open_flags(kDefaultOpenFlags) | DB_RECOVER, 0);
        rec.close(0);
    } catch (DbException& e) {
        why = e.what();
        status = -1;
    }
    unlink_regions(dir);
    return status;
}

void bdbenv::abandonall()
{
    for (bdbenv* e : openenvs()) {
        if (e->opened && e->disposableregions) {
            unlink_regions(e->home);
            continue;
        }
        if (!e->opened || (e->openflags & kPrivate) || !(e->openflags & kInitTxn))
            continue;
        if (!envlock::alone(e->home))
            continue;
        try {
            DB_TXN_STAT* stat = nullptr;
            e->env.txn_stat(&stat, 0);
            const u_int32_t active = stat ? stat->st_nactive : 1;
            std::free(stat);
            if (active != 0)
                continue;
            e->env.txn_checkpoint(0, 0, DB_FORCE);
        } catch (DbException&) {
            continue;
        }
        removeregions(e->home, true);
    }
    openenvs().clear();
}
