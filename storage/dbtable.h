#ifndef DBTABLE_H
#define DBTABLE_H

#include <db_cxx.h>

#include <string>
#include <vector>

// Base of the table classes: one primary Berkeley DB file and its index files in an
// environment. The handle is owned: close() syncs, closes and deletes it and is safe
// to call again. Copying would share the handle, so it is deleted.
class dbtable {
public:
    DbEnv* env;
    Db* db;
    std::string dbname;               // primary file name, set by each derived class
    std::vector<std::string> files;   // every file of the table, primary first

    dbtable();
    virtual ~dbtable();
    dbtable(const dbtable&) = delete;
    dbtable& operator=(const dbtable&) = delete;

    virtual int close();
    // Opens dbname as a B-tree in e, creating it when missing.
    virtual int init(DbEnv* e);
    virtual int cleanlog();
    // Brings every file of the table to the running library's on-disk format.
    virtual int upgrade();
    virtual int setenv(DbEnv* e);
    virtual int lsn_reset();
    // Closes the table and removes every one of its files from the environment.
    virtual int remove();

protected:
    // The base close, also used by the destructor, where the virtual one is not.
    int closeprimary();
};

#endif
