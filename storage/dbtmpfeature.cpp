// A fixed-length record file: one Berkeley DB QUEUE file of the environment, no
// sub-database, mode 0600.
//
//     key: record number, uint32 in host byte order, given by the library on
//          append: 1, 2, 3, ... in append order (never chosen here, never reused)
//     value: exactly the file's record length in bytes, stored opaquely
//
// The record length is kept in the file's own metadata, fixed when the file is
// created; opening an existing file takes it from there. Every append passes a whole
// record, so the library's pad byte is never used. The file's header also counts the
// records given out (the next number to give); a file cut short still counts the
// records it lost, which is how a reader finds that it is not whole.
//
// Beside a file NAME, in the environment's directory:
//
//     .NAME.part   a file being written that is not yet meant to be read: a fresh
//                  file before publish(), or NAME rebuilt by undoappend()
//     .NAME.next   a complete file that is to take NAME's place: renamed from
//                  .NAME.part, then NAME is removed and .NAME.next renamed to NAME.
//                  A reader given no NAME reads .NAME.next; the next writer
//                  finishes the replacement.
//
// and, while an append to some files of the directory has begun and not committed,
// the note ".append-pending" (text, written whole to a hidden partial file, synced
// and renamed into place, so that it is either absent or complete):
//
//     one line per file: <records the file held before>, one blank, <file name>, "\n"
//
// e.g. "1229 good.db\n57 bad.db\n". A reader sees only that many records of a file the
// note names; undoappend rebuilds each file with that many records and removes it.

#include "dbtmpfeature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "bdbenv.h"
#include "fatal.h"
#include "replacefile.h"

namespace {

const char* const kPending = ".append-pending";
const size_t kPendingMaxBytes = 1 << 16;         // a note is a few lines
const size_t kWalkBuffer = 1 << 20;              // bytes read at once when checking a file
const unsigned int kAll = std::numeric_limits<unsigned int>::max();

// A key handed in to a read or filled by an append. Handles opened with DB_THREAD
// want a memory flag on every key.
void recnokey(Dbt& key, db_recno_t* recno)
{
    key.set_data(recno);
    key.set_size(sizeof(db_recno_t));
    key.set_ulen(sizeof(db_recno_t));
    key.set_flags(DB_DBT_USERMEM);
}

void usermem(Dbt& dbt, void* buffer, u_int32_t size)
{
    dbt.set_data(buffer);
    dbt.set_ulen(size);
    dbt.set_flags(DB_DBT_USERMEM);
}

std::string homeof(DbEnv* e)
{
    const char* home = nullptr;
    try {
        e->get_home(&home);
    } catch (DbException&) {
        home = nullptr;
    }
    return home && *home ? std::string(home) : std::string(".");
}

std::string inhome(DbEnv* e, const std::string& name)
{
    return homeof(e) + "/" + name;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string hidden(const std::string& name, const char* what)
{
    return "." + name + "." + what;
}

// A record file handle owned for the length of one operation.
struct handle {
    Db* h = nullptr;
    explicit handle(DbEnv* e) : h(new Db(e, 0)) {}
    ~handle() { dbtable::release(h, true); }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    // Syncs and closes without catching: the caller learns of a failed sync.
    void close()
    {
        Db* d = h;
        h = nullptr;
        if (std::exception_ptr failed = dbtable::release(d, true))
            std::rethrow_exception(failed);
    }
};

// The last record number the file's header has given out.
unsigned int headercount(Db* h)
{
    void* sp = nullptr;
    h->stat(nullptr, &sp, DB_FAST_STAT);
    const DB_QUEUE_STAT* st = static_cast<DB_QUEUE_STAT*>(sp);
    const unsigned int n = st && st->qs_cur_recno > 0 ? st->qs_cur_recno - 1 : 0;
    std::free(sp);
    return n;
}

// The note of an unfinished append: file name and records before.
using pendinglist = std::vector<std::pair<std::string, unsigned int>>;

// Reads the note in e's directory into list (empty when there is none). Returns 0,
// or -1 after an "ERROR " line when it cannot be read or is not a note.
int readpending(DbEnv* e, pendinglist& list)
{
    list.clear();
    const std::string path = inhome(e, kPending);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        std::cout << "ERROR cannot read " << path << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof(chunk))) > 0 && text.size() <= kPendingMaxBytes)
        text.append(chunk, size_t(got));
    const int readerr = got < 0 ? errno : 0;
    ::close(fd);
    bool ok = readerr == 0 && text.size() <= kPendingMaxBytes && !text.empty() && text.back() == '\n';
    size_t at = 0;
    while (ok && at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t blank = line.find(' ');
        ok = blank != std::string::npos && blank > 0 && blank + 1 < line.size() &&
             line.find_first_not_of("0123456789") == blank;
        if (!ok)
            break;
        const unsigned long long n = std::strtoull(line.substr(0, blank).c_str(), nullptr, 10);
        ok = blank <= 10 && n <= kAll;
        if (ok)
            list.emplace_back(line.substr(blank + 1), static_cast<unsigned int>(n));
    }
    if (!ok) {
        std::cout << "ERROR " << path << " is not a note of an unfinished append\n";
        list.clear();
        return -1;
    }
    return 0;
}

int writepending(DbEnv* e, const pendinglist& list)
{
    std::string text;
    for (const auto& entry : list)
        text += std::to_string(entry.second) + " " + entry.first + "\n";
    // Written whole beside its name and renamed into place: a note is there
    // complete or not at all.
    const std::string path = inhome(e, kPending);
    replacefile note(path);
    FILE* f = std::fopen(note.partial().c_str(), "w");
    bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = errno;
    if (f != nullptr && std::fclose(f) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        std::cout << "ERROR cannot write " << path << ": " << std::strerror(err) << "\n";
        return -1;
    }
    if (note.commit() != 0) {
        std::cout << "ERROR cannot write " << path << ": " << note.error() << "\n";
        return -1;
    }
    return 0;
}

int removepending(DbEnv* e)
{
    const std::string path = inhome(e, kPending);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        std::cout << "ERROR cannot remove " << path << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    sync_directory(homeof(e));
    return 0;
}

// In an environment with a log, commits reach the disk only with the log, and
// recovering the environment after a kill takes back every commit that had not: a
// step the next one relies on (a file complete before it is renamed, a rename done
// before the note is removed) has its log flushed first. Returns 0, or -1 after an
// "ERROR " line.
int flushlog(DbEnv* e)
{
    try {
        u_int32_t open = 0;
        e->get_open_flags(&open);
        if (open & DB_INIT_LOG)
            e->log_flush(nullptr);
    } catch (DbException& ex) {
        std::cout << "ERROR cannot write the log of " << homeof(e) << ": " << ex.what() << "\n";
        return -1;
    }
    return 0;
}

// Finishes a replacement of name by its complete ".next" file that was cut short
// between its steps. Returns 0, or -1 after an "ERROR " line.
int finishreplace(DbEnv* e, const std::string& name)
{
    const std::string next = hidden(name, "next");
    if (!exists(inhome(e, next)))
        return 0;
    try {
        if (exists(inhome(e, name)))
            e->dbremove(nullptr, name.c_str(), nullptr, 0);
        e->dbrename(nullptr, next.c_str(), nullptr, name.c_str(), 0);
    } catch (DbException& ex) {
        std::cout << "ERROR cannot put the new " << name << " in place: " << ex.what() << "\n";
        return -1;
    }
    sync_directory(homeof(e));
    return flushlog(e);
}

// Removes a file that nobody is to read (a partial or abandoned one). The library
// may refuse a file it cannot make sense of; such a file is unlinked.
int removejunk(DbEnv* e, const std::string& name)
{
    const std::string path = inhome(e, name);
    if (!exists(path))
        return 0;
    try {
        e->dbremove(nullptr, name.c_str(), nullptr, 0);
    } catch (DbException&) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            std::cout << "ERROR cannot remove " << path << ": " << std::strerror(errno) << "\n";
            return -1;
        }
    }
    return 0;
}

// What a creation of name cut short left behind (bdbenv::removefailedcreate).
void removefailedcreate(DbEnv* e, const std::string& name)
{
    bdbenv::removefailedcreate(homeof(e), name);
}

// Rebuilds record file name with its first n records (the records it held before an
// append that never committed). Returns 0, or -1 after an "ERROR " line.
int cutback(DbEnv* e, const std::string& name, unsigned int n)
{
    if (finishreplace(e, name) != 0)
        return -1;
    // A rebuild that an earlier run could not finish (a full disk) left its part
    // behind: it is never read, whatever this run finds to do.
    const std::string part = hidden(name, "part");
    if (removejunk(e, part) != 0)
        return -1;
    removefailedcreate(e, part);
    if (!exists(inhome(e, name))) {
        if (n == 0)
            return 0;
        std::cout << "ERROR record file " << name << " is missing; it held " << n << " records\n";
        return -1;
    }
    try {
        handle from(e);
        from.h->open(nullptr, name.c_str(), nullptr, DB_QUEUE, DB_THREAD, 0600);
        const unsigned int count = headercount(from.h);
        if (count == n)
            return 0;
        if (count < n) {
            std::cout << "ERROR record file " << name << " counts " << count << " records, fewer than the " << n
                      << " it held before\n";
            return -1;
        }
        std::cout << "undoing an unfinished run: " << name << " back to " << n << " records\n";
        u_int32_t len = 0;
        from.h->get_re_len(&len);
        handle to(e);
        dbtable::checksummed(to.h);
        to.h->set_re_len(len);
        to.h->open(nullptr, part.c_str(), nullptr, DB_QUEUE, DB_CREATE | DB_THREAD, 0600);
        std::vector<char> buffer(std::max<u_int32_t>(len, 1));
        for (unsigned int id = 1; id <= n; id++) {
            db_recno_t recno = id;
            Dbt key;
            recnokey(key, &recno);
            Dbt data;
            usermem(data, buffer.data(), len);
            if (from.h->get(nullptr, &key, &data, 0) != 0) {
                std::cout << "ERROR record " << id << " of " << name << " cannot be read\n";
                to.close();
                removejunk(e, part);
                return -1;
            }
            db_recno_t added = 0;
            Dbt addkey;
            recnokey(addkey, &added);
            Dbt record(buffer.data(), len);
            to.h->put(nullptr, &addkey, &record, DB_APPEND);
        }
        to.h->sync(0);
        to.close();
        from.close();
        if (flushlog(e) != 0)
            return -1;
        e->dbrename(nullptr, part.c_str(), nullptr, hidden(name, "next").c_str(), 0);
        sync_directory(homeof(e));
        if (flushlog(e) != 0)
            return -1;
    } catch (DbException& ex) {
        std::cout << "ERROR cannot rebuild " << name << " with its " << n << " earlier records: " << ex.what()
                  << "\n";
        return -1;
    }
    return finishreplace(e, name);
}

}  // namespace

dbtmpfeature::dbtmpfeature() : recsize(0), visible(kAll), fresh(false)
{
    dbname = "tmpfeature.db";
}

dbtmpfeature::~dbtmpfeature()
{
    close();
}

void dbtmpfeature::discard()
{
    // A handle whose open failed may only be closed, not synced; an abandoned
    // file's pages are not worth writing.
    release(db, false);
    db = nullptr;
}

int dbtmpfeature::close()
{
    if (db == nullptr)
        return 0;
    // The handle goes whatever happens: a handle left open after a failed sync
    // would make the environment's close fail as well.
    Db* d = db;
    db = nullptr;
    bool failedsync = false;
    std::exception_ptr failed = release(d, true, &failedsync);
    if (!failed)
        return 0;
    try {
        std::rethrow_exception(failed);
    } catch (DbException& e) {
        std::cout << "ERROR " << (failedsync ? "syncing " : "closing ") << dbname << ": " << e.what() << "\n";
    }
    return -1;
}

long dbtmpfeature::setname(std::string name)
{
    dbname = name;
    return 0;
}

long dbtmpfeature::setrecsize(int n)
{
    recsize = n;
    return 0;
}

long dbtmpfeature::openfile(const std::string& name, bool create)
{
    const int asked = recsize;
    u_int32_t stored = 0;
    const bool creating = create && !exists(inhome(env, name));
    if (creating)
        removefailedcreate(env, name);
    try {
        db = new Db(env, 0);
        checksummed(db);
        if (create)
            db->set_re_len(static_cast<u_int32_t>(asked));
        const u_int32_t flags = create ? (DB_CREATE | DB_THREAD) : DB_THREAD;
        db->open(nullptr, name.c_str(), nullptr, DB_QUEUE, flags, 0600);
        db->get_re_len(&stored);
    } catch (DbException& ex) {
        if (!create && ex.get_errno() == ENOENT)
            std::cout << "ERROR record file " << dbname << " does not exist\n";
        else
            std::cout << "ERROR cannot open record file " << dbname << ": " << ex.what() << "\n";
        discard();
        if (creating)
            removefailedcreate(env, name);
        return -1;
    }
    std::cout << "database length set to " << stored << " (" << asked << ")\n";
    if (stored == 0 || stored > static_cast<u_int32_t>(INT_MAX)) {
        std::cout << "ERROR record file " << dbname << " has records of " << stored << " bytes\n";
        discard();
        return -1;
    }
    recsize = static_cast<int>(stored);
    openname = name;
    return 0;
}

long dbtmpfeature::init(DbEnv* e, int mode)
{
    close();
    env = e;
    fresh = false;
    visible = kAll;
    if (mode == 1) {
        std::cout << "removing database\n";
        try {
            env->dbremove(nullptr, dbname.c_str(), nullptr, 0);
        } catch (DbException& ex) {
            std::cout << "ERROR: " << ex.what() << "\n";
        }
    }
    // A reader learns the length from the file. Creating the file for it would
    // leave one whose records are 0 bytes long, to which no writer could append.
    const bool reader = recsize <= 0;
    std::string name = dbname;
    if (mode != 1) {
        pendinglist pending;
        if (readpending(env, pending) != 0)
            return -1;
        for (const auto& entry : pending)
            if (entry.first == dbname)
                visible = entry.second;
        // A replacement cut short between its steps: the new file is complete. A
        // reader reads it where it is when the old one is gone; a writer finishes
        // the replacement.
        if (exists(inhome(env, hidden(dbname, "next")))) {
            if (!reader && finishreplace(env, dbname) != 0)
                return -1;
            if (reader && !exists(inhome(env, dbname)))
                name = hidden(dbname, "next");
        }
    }
    if (openfile(name, !reader) != 0)
        return -1;
    if (mode == 1)
        return 0;

    // Every record the header counts must be there. A reader checks each one; a
    // writer, which reads none, only the last (a file cut short loses its end).
    unsigned int n = 0;
    if (counted(n) != 0) {
        std::cout << "ERROR cannot count the records of " << dbname << "\n";
        close();
        return -1;
    }
    n = std::min(n, visible);
    unsigned int missing = 0;
    bool whole = true;
    if (reader) {
        whole = readable(n, missing) == 0;
    } else if (n > 0 && !hasrecord(n)) {
        whole = false;
        if (readable(n, missing) == 0)
            missing = n;
    }
    if (!whole) {
        std::cout << "ERROR record file " << dbname << " is cut short: record " << missing << " of its " << n
                  << " cannot be read\n";
        close();
        return -1;
    }
    return 0;
}

long dbtmpfeature::initfresh(DbEnv* e)
{
    close();
    env = e;
    fresh = false;
    visible = kAll;
    std::cout << "removing database\n";
    // The earlier file is replaced only once the new one is complete; when there is
    // none, the library says so as it would for an immediate removal.
    if (!exists(inhome(env, dbname)) && !exists(inhome(env, hidden(dbname, "next")))) {
        try {
            env->dbremove(nullptr, dbname.c_str(), nullptr, 0);
        } catch (DbException& ex) {
            std::cout << "ERROR: " << ex.what() << "\n";
        }
    }
    if (recsize <= 0) {
        std::cout << "ERROR no record length for a new " << dbname << "\n";
        return -1;
    }
    const std::string part = hidden(dbname, "part");
    if (removejunk(env, part) != 0)
        return -1;
    if (openfile(part, true) != 0)
        return -1;
    fresh = true;
    return 0;
}

int dbtmpfeature::publish()
{
    if (!fresh || db == nullptr) {
        std::cout << "ERROR no new " << dbname << " to put in place\n";
        return -1;
    }
    if (close() != 0 || flushlog(env) != 0)
        return -1;
    if (finishreplace(env, dbname) != 0)
        return -1;
    try {
        env->dbrename(nullptr, hidden(dbname, "part").c_str(), nullptr, hidden(dbname, "next").c_str(), 0);
    } catch (DbException& ex) {
        std::cout << "ERROR cannot put the new " << dbname << " in place: " << ex.what() << "\n";
        return -1;
    }
    sync_directory(homeof(env));
    if (flushlog(env) != 0)
        return -1;
    fresh = false;
    return finishreplace(env, dbname);
}

void dbtmpfeature::abandon()
{
    discard();
    if (fresh && env)
        removejunk(env, hidden(dbname, "part"));
    fresh = false;
}

long dbtmpfeature::getrecsize(int& n)
{
    if (db == nullptr)
        return -1;
    u_int32_t len = 0;
    try {
        db->get_re_len(&len);
    } catch (DbException& e) {
        std::cout << "ERROR record length of " << dbname << ": " << e.what() << "\n";
        return -1;
    }
    n = static_cast<int>(len);
    return 0;
}

long dbtmpfeature::sync()
{
    if (db == nullptr)
        return 0;
    try {
        db->sync(0);
    } catch (DbException& e) {
        std::cout << "ERROR syncing " << dbname << ": " << e.what() << "\n";
        return -1;
    }
    return 0;
}

unsigned int dbtmpfeature::insert(char* record)
{
    if (db == nullptr) {
        std::cout << "ERROR appending to " << dbname << ": not open\n";
        return 0;
    }
    db_recno_t recno = 0;
    try {
        Dbt key;
        recnokey(key, &recno);
        Dbt data(record, static_cast<u_int32_t>(recsize));
        const int ret = db->put(nullptr, &key, &data, DB_APPEND);
        if (ret != 0) {
            std::cout << "ERROR appending to " << dbname << ": " << DbEnv::strerror(ret) << "\n";
            return 0;
        }
    } catch (DbException& e) {
        std::cout << "ERROR appending to " << dbname << ": " << e.what() << "\n";
        return 0;
    }
    if (recno == 0)
        std::cout << "ERROR appending to " << dbname << ": no record number given\n";
    return recno;
}

int dbtmpfeature::get(unsigned int id, char* buffer)
{
    // Record numbers start at 1; the library takes 0 for an invalid argument.
    if (id == 0 || id > visible)
        return DB_NOTFOUND;
    if (db == nullptr)
        return DB_NOTFOUND;
    db_recno_t recno = id;
    try {
        Dbt key;
        recnokey(key, &recno);
        Dbt data;
        usermem(data, buffer, static_cast<u_int32_t>(recsize));
        return db->get(nullptr, &key, &data, 0);
    } catch (DbException& e) {
        std::cout << "ERROR reading record " << id << " of " << dbname << ": " << e.what() << "\n";
        return e.get_errno() != 0 ? e.get_errno() : DB_NOTFOUND;
    }
}

bool dbtmpfeature::hasrecord(unsigned int id)
{
    if (db == nullptr || id == 0)
        return false;
    db_recno_t recno = id;
    try {
        Dbt key;
        recnokey(key, &recno);
        Dbt data;
        keys_only(data);
        return db->get(nullptr, &key, &data, 0) == 0;
    } catch (DbException&) {
        return false;
    }
}

int dbtmpfeature::get(unsigned int id, double* out, int* mask, int n)
{
    // The record is read whole into zeroed scratch, so a short n never asks the
    // library for less than the record and a long one reads zeros past its end.
    const size_t wanted = n > 0 ? static_cast<size_t>(n) : 0;
    const size_t bytes = std::max(wanted * sizeof(double), static_cast<size_t>(std::max(recsize, 0)));
    std::vector<double> scratch((bytes + sizeof(double) - 1) / sizeof(double) + 1, 0.0);
    int ret = get(id, reinterpret_cast<char*>(scratch.data()));
    if (ret != 0)
        return ret;
    int k = 0;
    for (size_t j = 0; j < wanted; j++)
        if (mask[j] == 1)
            out[k++] = scratch[j];
    return ret;
}

namespace {

// The number of the last record of h, no higher than visible, in id: returns 0,
// DB_NOTFOUND when there is none, or -1 when it cannot be read; nocursor tells a
// cursor that could not be opened.
int lastrecord(Db* h, unsigned int visible, unsigned int& id, bool& nocursor)
{
    id = 0;
    nocursor = false;
    Dbc* cursor = nullptr;
    try {
        h->cursor(nullptr, &cursor, 0);
    } catch (DbException&) {
        cursor = nullptr;
    }
    if (cursor == nullptr) {
        nocursor = true;
        return -1;
    }
    int ret = -1;
    db_recno_t recno = 0;
    try {
        Dbt key;
        recnokey(key, &recno);
        // A key-only read: no data is copied, so no buffer can be too small.
        Dbt data;
        keys_only(data);
        ret = cursor->get(&key, &data, DB_LAST);
    } catch (DbException&) {
        ret = -1;
    }
    try {
        cursor->close();
    } catch (DbException&) {
    }
    if (ret == 0)
        id = std::min<unsigned int>(recno, visible);
    if (ret == 0 && id == 0)
        ret = DB_NOTFOUND;
    return ret == 0 || ret == DB_NOTFOUND ? ret : -1;
}

}  // namespace

unsigned int dbtmpfeature::maxid()
{
    if (db == nullptr) {
        std::cout << "failed in get maxid\n";
        std::cout << "ERROR record file " << dbname << " is not open\n";
        fatal_exit(1);
    }
    unsigned int id = 0;
    bool nocursor = false;
    const int ret = lastrecord(db, visible, id, nocursor);
    if (nocursor) {
        std::cout << "ERROR getting cursor\n";
        fatal_exit(1);
    }
    if (ret != 0) {
        std::cout << "failed in get maxid\n";
        if (ret == DB_NOTFOUND)
            std::cout << "ERROR record file " << dbname << " holds no record\n";
        else
            std::cout << "ERROR cannot read the last record of " << dbname << "\n";
        fatal_exit(1);
    }
    return id;
}

int dbtmpfeature::lastid(unsigned int& id)
{
    id = 0;
    if (db == nullptr)
        return -1;
    bool nocursor = false;
    return lastrecord(db, visible, id, nocursor);
}

int dbtmpfeature::counted(unsigned int& n)
{
    n = 0;
    if (db == nullptr)
        return -1;
    try {
        n = headercount(db);
    } catch (DbException&) {
        n = 0;
        return -1;
    }
    return 0;
}

int dbtmpfeature::readable(unsigned int n, unsigned int& missing)
{
    missing = 0;
    if (n == 0)
        return 0;
    if (db == nullptr) {
        missing = 1;
        return -1;
    }
    // The records are read in bulk, many a call; a number skipped is a record that
    // is not there.
    unsigned int expect = 1;
    Dbc* cursor = nullptr;
    try {
        db->cursor(nullptr, &cursor, 0);
        std::vector<char> buffer(std::max(kWalkBuffer, size_t(recsize) * 2 + 65536));
        db_recno_t recno = 0;
        Dbt key;
        recnokey(key, &recno);
        Dbt data;
        usermem(data, buffer.data(), static_cast<u_int32_t>(buffer.size()));
        u_int32_t op = DB_FIRST;
        bool gap = false;
        while (!gap && expect <= n && cursor->get(&key, &data, op | DB_MULTIPLE_KEY) == 0) {
            op = DB_NEXT;
            DbMultipleRecnoDataIterator records(data);
            db_recno_t got = 0;
            Dbt record;
            while (expect <= n && records.next(got, record)) {
                if (got != expect) {
                    gap = true;
                    break;
                }
                expect++;
            }
        }
    } catch (DbException&) {
        // What cannot be read is not there.
    }
    if (cursor != nullptr) {
        try {
            cursor->close();
        } catch (DbException&) {
        }
    }
    if (expect <= n) {
        missing = expect;
        return -1;
    }
    return 0;
}

int dbtmpfeature::beginappend(std::initializer_list<dbtmpfeature*> files)
{
    if (files.size() == 0)
        return 0;
    DbEnv* e = (*files.begin())->env;
    pendinglist list;
    for (dbtmpfeature* f : files) {
        unsigned int n = 0;
        if (f->db == nullptr || f->env != e || f->counted(n) != 0) {
            std::cout << "ERROR cannot count the records of " << f->dbname << "\n";
            return -1;
        }
        list.emplace_back(f->dbname, std::min(n, f->visible));
    }
    return writepending(e, list);
}

int dbtmpfeature::commitappend(std::initializer_list<dbtmpfeature*> files)
{
    if (files.size() == 0)
        return 0;
    DbEnv* e = (*files.begin())->env;
    for (dbtmpfeature* f : files)
        if (f->sync() != 0)
            return -1;
    // The appends' commits must be in the log on disk as well: recovering the
    // environment would otherwise undo the last of them once the note is gone.
    if (flushlog(e) != 0)
        return -1;
    if (removepending(e) != 0)
        return -1;
    for (dbtmpfeature* f : files)
        f->visible = kAll;
    return 0;
}

bool dbtmpfeature::present(const std::string& dir, const std::string& name)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(dir) / name, ec) ||
           std::filesystem::is_regular_file(std::filesystem::path(dir) / hidden(name, "next"), ec);
}

int dbtmpfeature::undoappend(DbEnv* e)
{
    pendinglist pending;
    if (readpending(e, pending) != 0)
        return -1;
    if (!exists(inhome(e, kPending)))
        return 0;
    for (const auto& entry : pending)
        if (cutback(e, entry.first, entry.second) != 0)
            return -1;
    if (flushlog(e) != 0)
        return -1;
    return removepending(e);
}
