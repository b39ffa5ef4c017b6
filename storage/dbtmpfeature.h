#ifndef DBTMPFEATURE_H
#define DBTMPFEATURE_H

#include <db_cxx.h>

#include <initializer_list>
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
//
// What a run writes becomes visible to readers only when the run completes, in one
// of two ways:
//   - a file written afresh (the gradient harvest) is written under a hidden name and
//     takes the place of the visible one at publish();
//   - records appended to existing files (the sample collector) are appended between
//     beginappend() and commitappend(); until the commit, readers see each file as it
//     was before, and undoappend() takes the records of an append that never
//     committed out again.
// A run that ends anywhere in between (a kill, a full disk) leaves either what was
// there before or the complete new set.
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
    // created. Every record the file counts must be readable: a reader checks each
    // one, a writer the last one. Returns 0, or -1 after an "ERROR " line (missing
    // file for a reader, a file whose records would be 0 bytes long, a file cut
    // short, or the library's refusal), with the table closed.
    virtual long init(DbEnv* e, int mode);
    // Opens a new, empty file of recsize bytes a record that takes the place of the
    // file named dbname only at publish(); until then the visible file stays as it
    // is. Prints what init(e, 1) prints, and the library's "ERROR: " line when there
    // is no earlier file to replace. Returns 0, or -1 after an "ERROR " line.
    long initfresh(DbEnv* e);
    // Makes the file opened by initfresh the visible one, replacing the earlier file,
    // and closes it. Returns 0, or -1 after an "ERROR " line (the earlier file then
    // stays).
    int publish();
    // Closes and removes the file opened by initfresh, which never becomes visible.
    // Prints nothing unless the file cannot be removed.
    void abandon();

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
    // appended. An empty or unreadable file ends the process with status 1
    // ("failed in get maxid" and an "ERROR " line naming the file).
    unsigned int maxid();
    // The number of the last record in id, without ending the process: returns 0,
    // DB_NOTFOUND for an empty file, or -1 when the file is closed or cannot be read
    // (id then 0). Nothing is printed.
    int lastid(unsigned int& id);
    // The number of records the file's own header counts (the last number it has
    // given out), whether or not each can be read. Returns 0, or -1 when closed or
    // unreadable (n then 0). Nothing is printed.
    int counted(unsigned int& n);
    // Checks that records 1 .. n can each be read. Returns 0, or -1 with missing set
    // to the first that cannot be. Nothing is printed.
    int readable(unsigned int n, unsigned int& missing);

    // Starts an append to the open files (all of one environment): notes in the
    // environment's directory how many records each holds now, durably, before any
    // record is appended. Until commitappend, a reader that opens one of them sees
    // only those records. Returns 0, or -1 after an "ERROR " line.
    static int beginappend(std::initializer_list<dbtmpfeature*> files);
    // Ends the append: every file's records and the environment's log reach the disk,
    // then the note goes, and readers see the new records. Returns 0, or -1 after an
    // "ERROR " line (the append then stays undone for readers).
    static int commitappend(std::initializer_list<dbtmpfeature*> files);
    // Takes out again the records of an append that never committed (its run was
    // killed or failed), rebuilding each file with the records it held before, and
    // finishes a replacement that publish() left half done. Prints one line per file
    // cut back. Returns 0 (also when there was nothing to undo), or -1 after an
    // "ERROR " line (readers still see the earlier records).
    // REQUIRES: no handle of this process has the files open.
    static int undoappend(DbEnv* e);
    // Whether directory dir holds record file name for a reader: the file itself, or
    // the complete file a replacement cut short left to take its place.
    static bool present(const std::string& dir, const std::string& name);

private:
    // Records visible to this handle: all of them, or the count noted by an append
    // that never committed.
    unsigned int visible;
    // The name of the file actually open: dbname, or a hidden name.
    std::string openname;
    bool fresh;  // opened by initfresh

    // Opens the file named name (create: with recsize bytes a record when missing)
    // and prints the length line. Returns 0, or -1 after an "ERROR " line.
    long openfile(const std::string& name, bool create);
    // Whether record id is there, without reading it.
    bool hasrecord(unsigned int id);
    // Releases a handle whose open failed.
    void discard();
};

#endif
