// A fixed-length record file: one Berkeley DB QUEUE file of the environment, no
// sub-database, mode 0600.
//
//     key: record number, uint32 in host byte order, given by the library on
//          append: 1, 2, 3, ... in append order (never chosen here, never reused)
//     value: exactly the file's record length in bytes, stored opaquely
//
// The record length is kept in the file's own metadata, fixed when the file is
// created; opening an existing file takes it from there. Every append passes a whole
// record, so the library's pad byte is never used.

#include "dbtmpfeature.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <vector>

#include "fatal.h"

namespace {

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

}  // namespace

dbtmpfeature::dbtmpfeature() : recsize(0)
{
    dbname = "tmpfeature.db";
}

dbtmpfeature::~dbtmpfeature()
{
    close();
}

void dbtmpfeature::discard()
{
    if (db) {
        // A handle whose open failed may only be closed, not synced.
        try {
            db->close(0);
        } catch (DbException&) {
        }
        delete db;
        db = nullptr;
    }
}

int dbtmpfeature::close()
{
    try {
        closeprimary();
    } catch (DbException& e) {
        std::cout << "ERROR closing " << dbname << ": " << e.what() << "\n";
        return -1;
    }
    return 0;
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

long dbtmpfeature::init(DbEnv* e, int mode)
{
    close();
    env = e;
    if (mode == 1) {
        std::cout << "removing database\n";
        try {
            env->dbremove(nullptr, dbname.c_str(), nullptr, 0);
        } catch (DbException& ex) {
            std::cout << "ERROR: " << ex.what() << "\n";
        }
    }
    const int asked = recsize;
    // A reader learns the length from the file. Creating the file for it would
    // leave one whose records are 0 bytes long, to which no writer could append.
    const bool reader = asked <= 0;
    u_int32_t stored = 0;
    try {
        db = new Db(env, 0);
        checksummed(db);
        if (!reader)
            db->set_re_len(static_cast<u_int32_t>(asked));
        const u_int32_t flags = reader ? DB_THREAD : (DB_CREATE | DB_THREAD);
        db->open(nullptr, dbname.c_str(), nullptr, DB_QUEUE, flags, 0600);
        db->get_re_len(&stored);
    } catch (DbException& ex) {
        if (reader && ex.get_errno() == ENOENT)
            std::cout << "ERROR record file " << dbname << " does not exist\n";
        else
            std::cout << "ERROR cannot open record file " << dbname << ": " << ex.what() << "\n";
        discard();
        return -1;
    }
    std::cout << "database length set to " << stored << " (" << asked << ")\n";
    if (stored == 0 || stored > static_cast<u_int32_t>(INT_MAX)) {
        std::cout << "ERROR record file " << dbname << " has records of " << stored << " bytes\n";
        close();
        return -1;
    }
    recsize = static_cast<int>(stored);
    return 0;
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
        if (db->put(nullptr, &key, &data, DB_APPEND) != 0)
            recno = 0;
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
    if (id == 0)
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

unsigned int dbtmpfeature::maxid()
{
    if (db == nullptr) {
        std::cout << "failed in get maxid\n";
        fatal_exit(1);
    }
    Dbc* cursor = nullptr;
    try {
        db->cursor(nullptr, &cursor, 0);
    } catch (DbException&) {
        cursor = nullptr;
    }
    if (cursor == nullptr) {
        std::cout << "ERROR getting cursor\n";
        fatal_exit(1);
    }
    db_recno_t recno = 0;
    std::vector<char> scratch(std::max(recsize, 1));
    int ret = -1;
    try {
        Dbt key;
        recnokey(key, &recno);
        Dbt data;
        usermem(data, scratch.data(), static_cast<u_int32_t>(scratch.size()));
        ret = cursor->get(&key, &data, DB_LAST);
    } catch (DbException&) {
        ret = -1;
    }
    try {
        cursor->close();
    } catch (DbException&) {
    }
    if (ret != 0) {
        std::cout << "failed in get maxid\n";
        fatal_exit(1);
    }
    return recno;
}

int dbtmpfeature::lastid(unsigned int& id)
{
    id = 0;
    if (db == nullptr)
        return -1;
    Dbc* cursor = nullptr;
    int ret = -1;
    db_recno_t recno = 0;
    try {
        db->cursor(nullptr, &cursor, 0);
        Dbt key;
        recnokey(key, &recno);
        // A key-only read: no data is copied, so no buffer can be too small.
        Dbt data;
        data.set_flags(DB_DBT_USERMEM | DB_DBT_PARTIAL);
        data.set_ulen(0);
        data.set_dlen(0);
        data.set_doff(0);
        ret = cursor->get(&key, &data, DB_LAST);
    } catch (DbException&) {
        ret = -1;
    }
    if (cursor != nullptr) {
        try {
            cursor->close();
        } catch (DbException&) {
        }
    }
    if (ret == 0)
        id = recno;
    return ret == 0 || ret == DB_NOTFOUND ? ret : -1;
}
