#include "frame.h"

#include <Magick++.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <vector>

#include "dbalnimage.h"
#include "dbimage.h"
#include "fatal.h"

const char* const program_message = "Image alignment program";
const char* const program_version = "0.001";

namespace {

// TCLAP ends the process itself after help, version or a parse error.
void check_stdout_at_exit()
{
    if (flush_stdout_checked() != 0)
        _exit(1);
}

}  // namespace

int run_program(int argc, char** argv, const std::function<int()>& body)
{
    (void)argc;
    static bool registered = false;
    if (!registered) {
        std::atexit(check_stdout_at_exit);
        registered = true;
    }
    Magick::InitializeMagick(argv && argv[0] ? argv[0] : nullptr);
    int status = 1;
    try {
        status = body();
    } catch (TCLAP::ArgException& e) {
        std::cout << "ERROR: " << e.error() << " for arg " << e.argId() << "\n";
    } catch (Magick::Exception& e) {
        std::cout << "ERROR " << e.what() << "\n";
    } catch (DbException& e) {
        std::cout << "ERROR " << e.what() << "\n";
    } catch (std::bad_alloc&) {
        std::cout << "ERROR out of memory\n";
    }
    if (flush_stdout_checked() != 0)
        return 1;
    return status;
}

TCLAP::ValueArg<std::string> database_option(const char* flag, const char* desc,
                                             const char* typelabel)
{
    return TCLAP::ValueArg<std::string>(flag, "db", desc, true, "", typelabel);
}

namespace {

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

}  // namespace

int lock_database(const std::string& dir, dbaccess access)
{
    std::error_code ec;
    std::string key = std::filesystem::canonical(dir, ec).string();
    if (ec)
        return 0;  // no such directory: the environment's open says so
    const bool exclusive = access != dbaccess::reading;
    auto held = heldlocks().find(key);
    int fd;
    if (held != heldlocks().end()) {
        if (held->second.exclusive || !exclusive) {
            held->second.users++;
            return 0;
        }
        fd = held->second.fd;
    } else {
        const std::string path = key + "/database.lock";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return 0;  // a directory that cannot be written: the open says so
    }
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (held == heldlocks().end())
            ::close(fd);
        std::cout << "ERROR database " << dir << " is in use by another program\n";
        return -1;
    }
    if (held != heldlocks().end()) {
        held->second.exclusive = true;
        held->second.users++;
    } else {
        heldlocks()[key] = heldlock{fd, exclusive, 1};
    }
    return 0;
}

void unlock_database(const std::string& dir)
{
    std::error_code ec;
    const std::string key = std::filesystem::canonical(dir, ec).string();
    auto held = heldlocks().find(key);
    if (ec || held == heldlocks().end())
        return;
    if (--held->second.users > 0)
        return;
    ::close(held->second.fd);  // releases the flock
    heldlocks().erase(held);
}

void open_environment(bdbenv& env, const std::string& dir, dbaccess access)
{
    if (lock_database(dir, access) != 0)
        fatal_exit(1);
    env.open(dir);
}

void open_database(bdbenv& env, const std::string& dir, std::initializer_list<dbtable*> tables,
                   dbaccess access)
{
    if (access != dbaccess::writing) {
        // A directory holding none of the tables is not an image database (a
        // mistyped path, say): nothing is created in it.
        std::vector<std::string> names;
        for (dbtable* t : tables)
            names.push_back(t->dbname);
        if (names.empty())
            names = {dbimage().dbname, dbalnimage().dbname};
        bool found = false;
        for (const std::string& name : names) {
            std::error_code ec;
            found = found || std::filesystem::is_regular_file(std::filesystem::path(dir) / name, ec);
        }
        if (!found) {
            std::cout << "ERROR no image database in " << dir << "\n";
            fatal_exit(1);
        }
    }
    open_environment(env, dir, access);
    for (dbtable* t : tables)
        t->init(env.envptr());
    for (dbtable* t : tables)
        env.adddb(t);
    env.cleanlog();
}

void open_record_files(bdbenv& env, int mode, std::initializer_list<dbtmpfeature*> opening,
                       std::initializer_list<dbtmpfeature*> registering)
{
    for (dbtmpfeature* f : opening)
        if (f->init(env.envptr(), mode) != 0)
            fatal_exit(1);
    for (dbtmpfeature* f : registering)
        env.adddb(f);
}

void close_database(bdbenv& env, std::initializer_list<dbtable*> tables)
{
    for (dbtable* t : tables)
        t->close();
    env.close();
    unlock_database(env.home);
}
