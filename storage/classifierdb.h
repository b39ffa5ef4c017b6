#ifndef CLASSIFIERDB_H
#define CLASSIFIERDB_H

#include <string>

struct sqlite3;

// The suite's SQLite file of classifiers: which kinds of classifier and of feature
// vector exist, and the trained models, one row per model set with one blob of
// model data. Every value reaches SQLite as a bound parameter, never spliced into a
// statement. An unexpected SQLite result in an add, update or read prints its
// message on standard output and ends the process with status 1.
//
// Tables (created when missing; nothing in the suite deletes or renames a row):
//     classifiertype     (id INTEGER primary key autoincrement, name text)
//     featurevectortype  (id INTEGER primary key autoincrement, desciptor text)
//     model              (id INTEGER primary key autoincrement, ctid int, fvid int,
//                         createtime text, notes text, data blob)
// The data column of model holds the bytes the Markov model set writes; the store
// treats them as bytes.
//
// Every failure that ends the process also prints an "ERROR " line naming the
// store's file and the row or kind concerned, after the operation's own message.
//
// One connection, used from one thread; the id of a new row is read back as the
// table's max(id), so one writer at a time is assumed.
class classifierdb {
public:
    // One row of the model table.
    struct model {
        int id;
        int ctid;
        int fvid;
        std::string notes;
        std::string createtime;
        char* data;    // new[], filled by get_model; the caller frees it with delete[]
        int datasize;  // bytes at data

        model() : id(0), ctid(0), fvid(0), data(nullptr), datasize(0) {}
    };

    sqlite3* db;       // the connection, null when closed
    std::string file;  // the path last given to open or openexisting, named in messages

    classifierdb();
    ~classifierdb();
    classifierdb(const classifierdb&) = delete;
    classifierdb& operator=(const classifierdb&) = delete;

    // Closes any open connection, opens (or creates) file and creates the tables
    // that are missing. Returns 0, SQLite's code when the file cannot be opened, or
    // -1 when the tables cannot be created (a file that is not a database); the
    // store is closed after a failure.
    int open(std::string file);
    // Opens file only when it already is a classifier store, for the programs that
    // read a store or change a row of it: neither the file nor a table is created.
    // Returns 0, or -1 after one line, the store left closed:
    //     "ERROR no classifier store FILE"                   file does not exist
    //     "ERROR cannot open classifier store FILE: REASON"  SQLite cannot read it
    //     "ERROR FILE is not a classifier store"             it holds no model table
    // The connection may write: a change an earlier run began and never finished
    // is undone when the store is first read.
    int openexisting(std::string file);
    // The three CREATE statements in order. Returns 0, or -1 after printing
    // "SQLITE ERROR: " and SQLite's text (the store is then closed).
    int createtables();
    // Closes the connection if one is open; safe to repeat. A change begun and not
    // committed is undone.
    long close();

    // Groups the writes that follow into one change that commit makes whole: until
    // then no other connection sees them, and a change never committed (a refused
    // training, a process ended on the way) is undone by SQLite, at close or when
    // the store is next opened. Each returns 0, or -1 after an "ERROR " line naming
    // the store (begin: "ERROR cannot change FILE: REASON"; commit: "ERROR the
    // changes to FILE were not saved: REASON", the change then undone at close).
    long begin();
    long commit();

    // Each add returns the id of the new row.
    int add_classifiertype(std::string& name);
    int add_featurevectortype(std::string& text);
    // A model row with empty notes and empty data.
    int add_model(int ctid, int fvid, std::string& createtime);
    // A full model row; data is size bytes.
    int add_model(int ctid, int fvid, std::string& createtime, std::string& notes, char* data,
                  int size);
    // Replaces the blob of row id (a missing row changes nothing). Returns 0.
    long modify_model_data(int id, char* data, int size);
    // Fills m from row id. A missing row ("ERROR no model row ID in FILE"), or a row
    // whose data is empty, prints its messages and ends the process. Returns 0.
    long get_model(int id, classifierdb::model& m);

    // Prints the name of a SQLite result code, without a line end. Returns 0.
    long printerror(int code);
    // The "ERROR " line of a failed statement: what, " FILE: " and SQLite's text.
    void printfailure(const std::string& what);

private:
    void require_open();
};

#endif
