#include "bdbenv.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "dbtable.h"
#include "fatal.h"

namespace {

// The suite's numbering of environment open bits and what each one means here.
const u_int32_t kCreate = 0x1;
const u_int32_t kInitLog = 0x100;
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
    if (opened) {
        for (dbtable* t : tables)
            t->close();
        env.close(0);
        tables.clear();
    }
    opened = 0;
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
