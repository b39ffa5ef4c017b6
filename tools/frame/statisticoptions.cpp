/*
 * Opens and closes a directory of sample files for reading. Opening checks for files first, so a
 * wrong path ends the process before the environment is opened; closing runs in the reverse order.
 */
#include "statisticoptions.h"

#include <iostream>

#include "fatal.h"
#include "frame.h"

void require_sample_files(const std::string& dir, std::initializer_list<dbtmpfeature*> files)
{
    for (dbtmpfeature* f : files)
        if (dbtmpfeature::present(dir, f->dbname))
            return;
    std::cout << "ERROR no sample files in " << dir << "\n";
    fatal_exit(1);
}

void open_sample_files(bdbenv& env, const std::string& dir, std::initializer_list<dbtmpfeature*> files)
{
    require_sample_files(dir, files);
    open_environment(env, dir, dbaccess::reading);
    open_record_files(env, 0, files, files);
    env.cleanlog();
}

int close_sample_files(bdbenv& env, const std::string& dir, std::initializer_list<dbtmpfeature*> files)
{
    int status = 0;
    // A failed close does not stop the loop, so the environment closes after every file was tried.
    for (dbtmpfeature* f : files)
        if (f->close() != 0)
            status = 1;
    env.close();
    unlock_database(dir);
    return status;
}
