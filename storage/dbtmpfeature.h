#ifndef DBTMPFEATURE_H
#define DBTMPFEATURE_H

#include <db_cxx.h>

#include <string>

#include "dbtable.h"

// A file of equally long byte records in an open environment, appended to and read
// by record number (layout in dbtmpfeature.cpp). The sample files "good.db" and
// "bad.db" hold co-occurrence records, "tmpfeature.db" gradient texture records;
// this class does not look inside a record.
//
//     dbtmpfeature good;
//     good.setname("good.db");
//     good.setrecsize(976);                  // only used when the file is created
//     if (good.init(env.envptr(), 0) != 0) ...
//     unsigned int id = good.insert(record); // 1, 2, 3, ...
//
// The handle is owned; close() syncs and releases it. One thread uses an object.
// The record length belongs to the file: opening an existing file takes its stored
// length whatever setrecsize asked for. init(DbEnv*) is the base's B-tree open and is
// not used for this table; the file is opened by init(DbEnv*, int). The file name
// is not in the base's list of files, so the base's remove and upgrade leave it be.
class dbtmpfeature : public dbtable {
public:
    // Before init: the length wanted for a new file (0 until setrecsize). After a
    // successful init: the length stored in the file.
    int recsize;

    dbtmpfeature();
    ~dbtmpfeature() override;

    // Syncs, closes and deletes the handle; nothing when closed. Returns 0, or -1
    // after an "ERROR " line when the library refuses (the handle is gone either way).
    int close() override;
    using dbtable::init;
    // Opens the file, creating it with recsize bytes a record when missing; mode 1
    // removes an existing file first. Prints "database length set to <stored>
    // (<asked>)". A reader (recsize 0) is not given a missing file: nothing is
    // created. Returns 0, or -1 after an "ERROR " line (missing file for a reader,
    // a file whose records would be 0 bytes long, or the library's refusal), with
    // the table closed.
    virtual long init(DbEnv* e, int mode);

    // Sets the file name; call before init.
    long setname(std::string name);
    // Sets the record length for a file that init will create; call before init.
    long setrecsize(int n);
    // The open file's record length, asked of the database. -1 when closed.
    long getrecsize(int& n);
    // Syncs the open file to disk. Returns 0, or -1 after an "ERROR " line.
    long sync();

    // Appends recsize bytes read from record. Returns the new record number (from
    // 1), or 0 after an "ERROR " line when the append fails.
    // REQUIRES: record holds recsize bytes.
    unsigned int insert(char* record);
    // Copies record id into buffer. Returns 0, or a non-zero code (DB_NOTFOUND for
    // a number without a record, record 0 included) with buffer left as it was.
    // REQUIRES: buffer holds recsize bytes.
    int get(unsigned int id, char* buffer);
    // Reads record id as doubles (n of them, zeros past the record's end) and writes
    // those whose mask entry is exactly 1 to out, in order. Returns as get above.
    // REQUIRES: mask holds n ints, out room for every selected double.
    int get(unsigned int id, double* out, int* mask, int n);
    // The number of the last record: the number of records, as records are only
    // appended. An empty or unreadable file ends the process ("failed in get maxid").
    unsigned int maxid();
    // The number of the last record in id, without ending the process: returns 0,
    // DB_NOTFOUND for an empty file, or -1 when the file is closed or cannot be read
    // (id then 0). Nothing is printed.
    int lastid(unsigned int& id);

private:
    // Releases a handle whose open failed.
    void discard();
};

#endif
