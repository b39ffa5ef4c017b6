#include "frame.h"

#include <Magick++.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <vector>

#include "dbalnimage.h"
#include "dbimage.h"
#include "envlock.h"
#include "errorlinebuf.h"
#include "fatal.h"

const char* const program_message = "Image alignment program";
const char* const program_version = "0.001";

namespace {

// The environment directory the process opened last, for the bus error's line;
// written before the environment is opened, read by the signal handler.
char lastenvdir[4096];

void remember_environment(const std::string& dir)
{
    const size_t n = std::min(dir.size(), sizeof lastenvdir - 1);
    std::memcpy(lastenvdir, dir.data(), n);
    lastenvdir[n] = '\0';
}

void write_all(int fd, const char* text, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= (size_t)w;
    }
}

// Standard output's filter while a program runs, null outside run_program: the bus
// error's line asks it whether the report stands mid-line.
std::atomic<const errorlinebuf*> stdoutfilter{nullptr};

// Puts an errorlinebuf in front of std::cout for one run of a program and takes it
// away when the run returns. A process that ends inside the run (fatal_exit, TCLAP's
// exit) keeps it to the end: the exit handlers flush std::cout through it.
class filtered_stdout {
public:
    filtered_stdout() : filter(std::cout.rdbuf())
    {
        std::cout.rdbuf(&filter);
        stdoutfilter = &filter;
    }
    ~filtered_stdout()
    {
        stdoutfilter = nullptr;
        std::cout.rdbuf(filter.target());
    }
    filtered_stdout(const filtered_stdout&) = delete;
    filtered_stdout& operator=(const filtered_stdout&) = delete;

private:
    errorlinebuf filter;
};

// SIGBUS: a page of a memory-mapped region file that its file system cannot back.
// Only async-signal-safe calls, except for one attempt to hand on what the report
// holds unwritten, when no other thread is inside the C stream.
void on_bus_error(int)
{
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    // Its line starts a line of its own, as every ERROR line written through
    // std::cout does.
    const errorlinebuf* filter = stdoutfilter.load(std::memory_order_relaxed);
    if (filter != nullptr && !filter->atlinestart())
        write_all(1, "\n", 1);
    const char head[] = "ERROR no space for the files of the database environment";
    write_all(1, head, sizeof head - 1);
    if (lastenvdir[0] != '\0') {
        write_all(1, " in ", 4);
        write_all(1, lastenvdir, std::strlen(lastenvdir));
    }
    write_all(1, "\n", 1);
    _exit(1);
}

// The end of a process that a fatal error stops.
void on_fatal_exit()
{
    bdbenv::abandonall();
}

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
    struct sigaction bus = {};
    bus.sa_handler = on_bus_error;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, nullptr);
    set_fatal_cleanup(on_fatal_exit);
    static bool registered = false;
    if (!registered) {
        std::atexit(check_stdout_at_exit);
        registered = true;
    }
    Magick::InitializeMagick(argv && argv[0] ? argv[0] : nullptr);
    filtered_stdout report;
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

int lock_database(const std::string& dir, dbaccess access)
{
    return envlock::take(dir, access != dbaccess::reading);
}

void unlock_database(const std::string& dir)
{
    envlock::release(dir);
}

void open_environment(bdbenv& env, const std::string& dir, dbaccess access)
{
    remember_environment(dir);  // taking the lock may recover the environment
    if (lock_database(dir, access) != 0)
        fatal_exit(1);
    env.open(dir);
}

namespace {

bool holds(const std::string& dir, const std::string& file)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(dir) / file, ec);
}

// A directory holding none of files is not an image database (a mistyped path, say):
// the process ends, nothing made there.
void require_any(const std::string& dir, const std::vector<std::string>& files)
{
    for (const std::string& file : files)
        if (holds(dir, file))
            return;
    std::cout << "ERROR no image database in " << dir << "\n";
    fatal_exit(1);
}

std::vector<std::string> primaries(std::initializer_list<dbtable*> tables)
{
    std::vector<std::string> names;
    for (dbtable* t : tables)
        names.push_back(t->dbname);
    return names;
}

}  // namespace

void require_tables(const std::string& dir, std::initializer_list<dbtable*> tables)
{
    require_any(dir, primaries(tables));
    // Opening a table creates what it lacks, so a reader would leave empty tables
    // behind in a database that never had them.
    for (dbtable* t : tables) {
        if (holds(dir, t->dbname))
            continue;
        const bool sets = t->dbname == dbalnimage().dbname;
        std::cout << "ERROR no " << (sets ? "aligned sets" : "raw tiles") << " in " << dir << "\n";
        fatal_exit(1);
    }
}

void open_database(bdbenv& env, const std::string& dir, std::initializer_list<dbtable*> tables,
                   dbaccess access)
{
    if (access == dbaccess::reading || access == dbaccess::reading_alone)
        require_tables(dir, tables);
    else if (access == dbaccess::updating)
        require_any(dir, tables.size() > 0 ? primaries(tables)
                                           : std::vector<std::string>{dbimage().dbname, dbalnimage().dbname});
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

int close_environment(bdbenv& env)
{
    try {
        env.close();
    } catch (DbException& e) {
        std::cout << "ERROR closing the database environment in " << env.home << ": " << e.what() << "\n";
        return -1;
    }
    return 0;
}

void close_database(bdbenv& env, std::initializer_list<dbtable*> tables)
{
    for (dbtable* t : tables)
        t->close();
    env.close();
    unlock_database(env.home);
}
