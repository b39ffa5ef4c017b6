#include "dbtable.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <iostream>

dbtable::dbtable() : env(nullptr), db(nullptr) {}

dbtable::~dbtable()
{
    try {
        closeprimary();
    } catch (DbException&) {
        db = nullptr;
    }
}

int dbtable::closeprimary()
{
    // The handle goes whatever happens: a handle left open after a failed sync
    // would make the environment's close fail as well.
    Db* d = db;
    db = nullptr;
    if (std::exception_ptr failed = release(d, true))
        std::rethrow_exception(failed);
    return 0;
}

std::exception_ptr dbtable::release(Db* h, bool write, bool* failedsync)
{
    if (failedsync)
        *failedsync = false;
    if (h == nullptr)
        return nullptr;
    std::exception_ptr failed;
    if (write) {
        try {
            h->sync(0);
        } catch (DbException&) {
            failed = std::current_exception();
            if (failedsync)
                *failedsync = true;
        }
    }
    try {
        h->close(write && !failed ? 0 : DB_NOSYNC);
    } catch (DbException&) {
        if (!failed)
            failed = std::current_exception();
    }
    delete h;
    return failed;
}

int dbtable::close()
{
    return closeprimary();
}

int dbtable::init(DbEnv* e)
{
    close();
    env = e;
    db = new Db(e, 0);
    db->open(nullptr, dbname.c_str(), nullptr, DB_BTREE, DB_CREATE | DB_THREAD, 0600);
    return 0;
}

int dbtable::cleanlog()
{
    if (env) {
        try {
            env->txn_checkpoint(0, 0, 0);
            env->log_archive(nullptr, DB_ARCH_REMOVE);
        } catch (DbException& e) {
            std::cout << "ERROR: " << e.what() << "\n";
        }
    }
    return 0;
}

int dbtable::upgrade()
{
    int status = 0;
    if (env) {
        // One handle serves every file, also after a file it could not upgrade.
        Db handle(env, 0);
        for (const std::string& name : files) {
            std::cout << "upgrading " << name << "\n";
            try {
                handle.upgrade(name.c_str(), 0);
            } catch (DbException& e) {
                if (e.get_errno() == ENOENT) {
                    std::cout << "no file " << name << " to upgrade\n";
                } else {
                    std::cout << "ERROR upgrading " << name << ": " << e.what() << "\n";
                    status = -1;
                }
            }
        }
        handle.close(0);
    }
    return status;
}

int dbtable::setenv(DbEnv* e)
{
    env = e;
    return 0;
}

int dbtable::lsn_reset()
{
    return 0;
}

int dbtable::remove()
{
    close();
    if (env) {
        for (const std::string& name : files) {
            std::cout << "removing " << name << "\n";
            env->dbremove(nullptr, name.c_str(), nullptr, DB_AUTO_COMMIT);
        }
        files.clear();
    }
    return 0;
}

void keys_only(Dbt& data)
{
    data.set_data(nullptr);
    data.set_ulen(0);
    data.set_dlen(0);
    data.set_doff(0);
    data.set_flags(DB_DBT_USERMEM | DB_DBT_PARTIAL);
}

namespace {

// A key handed in to a read. Handles opened with DB_THREAD want a memory flag on
// every key a read is given, also one that is only looked up.
void lookup_key(Dbt& key, char* keybuf, int keylen)
{
    key.set_data(keybuf);
    key.set_size(static_cast<u_int32_t>(keylen));
    key.set_ulen(static_cast<u_int32_t>(keylen));
    key.set_flags(DB_DBT_USERMEM);
}

}  // namespace

int dbtable::read_growing(Db* table, char* keybuf, int keylen, std::unique_ptr<char[]>& buffer,
                          int& size, Dbt& data, const std::function<int(u_int32_t)>& regrow,
                          const std::function<void(const DbException&)>& failed)
{
    for (;;) {
        Dbt key;
        lookup_key(key, keybuf, keylen);
        data.set_data(buffer.get());
        data.set_ulen(static_cast<u_int32_t>(size));
        data.set_flags(DB_DBT_USERMEM);
        try {
            return table->get(nullptr, &key, &data, 0);
        } catch (DbException& e) {
            if (e.get_errno() != DB_BUFFER_SMALL) failed(e);
            size = regrow(data.get_size());
            buffer.reset(new char[size]);
        }
    }
}

int dbtable::read_head(Db* table, char* keybuf, int keylen, char* head, int len, Dbt& data,
                       const std::function<void(const DbException&)>& failed)
{
    int ret = 0;
    try {
        Dbt key;
        lookup_key(key, keybuf, keylen);
        data.set_data(head);
        data.set_ulen(static_cast<u_int32_t>(len));
        data.set_doff(0);
        data.set_dlen(static_cast<u_int32_t>(len));
        data.set_flags(DB_DBT_USERMEM | DB_DBT_PARTIAL);
        ret = table->get(nullptr, &key, &data, 0);
    } catch (DbException& e) {
        failed(e);
    }
    return ret;
}

bool dbtable::has_record(Db* table, char* keybuf, int keylen,
                         const std::function<void(const DbException&)>& failed)
{
    int ret = 0;
    try {
        Dbt key;
        lookup_key(key, keybuf, keylen);
        ret = table->exists(nullptr, &key, 0);
    } catch (DbException& e) {
        failed(e);
    }
    return ret == 0;
}

int dbtable::grown_image_buffer(u_int32_t needed)
{
    return static_cast<int>((needed & ~1023u) + 2048u);
}

int dbtable::rebuild_if_damaged(DbEnv* e, const char* file, const char* primary)
{
    const char* home = nullptr;
    e->get_home(&home);
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::path(home ? home : ".") / file;
    if (!std::filesystem::exists(path, ec))
        return 0;
    bool damaged = false;
    try {
        // The verifier reads a damaged file without trusting it; the handle is spent
        // by the call whatever its outcome. It runs outside e, in a private
        // environment of its own: a page that fails its checksum stops ("panics")
        // the environment that reads it, and e must go on. Sort order is not
        // checked: the indexes' own comparisons are not known to a fresh handle.
        Db check(nullptr, 0);
        damaged = check.verify(path.c_str(), nullptr, nullptr, DB_NOORDERCHK) != 0;
    } catch (DbException&) {
        damaged = true;
    }
    if (!damaged)
        return 0;
    std::cout << "index " << file << " is damaged: rebuilding it from " << primary << "\n";
    u_int32_t openflags = 0;
    e->get_open_flags(&openflags);
    try {
        e->dbremove(nullptr, file, nullptr, (openflags & DB_INIT_TXN) ? DB_AUTO_COMMIT : 0);
    } catch (DbException&) {
        // Removed by hand, then: the library could not make sense of it.
        std::filesystem::remove(path, ec);
    }
    return 1;
}

void dbtable::checksummed(Db* h)
{
    h->set_flags(DB_CHKSUM);
}
