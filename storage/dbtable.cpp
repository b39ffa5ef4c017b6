#include "dbtable.h"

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
    if (db) {
        Db* d = db;
        db = nullptr;
        d->sync(0);
        d->close(0);
        delete d;
    }
    return 0;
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
    if (env) {
        Db handle(env, 0);
        for (const std::string& name : files) {
            std::cout << "upgrading " << name << "\n";
            handle.upgrade(name.c_str(), 0);
        }
        handle.close(0);
    }
    return 0;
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
