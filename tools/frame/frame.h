#ifndef FRAME_H
#define FRAME_H

// The frame every program of the suite runs in.
//
// A program's main is
//
//     int main(int argc, char** argv)
//     {
//         return run_program(argc, argv, [&]() {
//             TCLAP::CmdLine cmd(program_message, ' ', program_version);
//             TCLAP::ValueArg<std::string> dbarg(database_option());
//             cmd.add(dbarg);
//             cmd.parse(argc, argv);
//             bdbenv env;
//             dbimage images;
//             open_database(env, dbarg.getValue(), {&images});
//             ... the program's work ...
//             close_database(env, {&images});
//             return 0;
//         });
//     }
//
// Command-line errors found while parsing are TCLAP's own (standard error, status 1);
// help and version print and end with status 0.

#include <tclap/CmdLine.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "bdbenv.h"
#include "dbtable.h"
#include "dbtmpfeature.h"

extern const char* const program_message;  // "Image alignment program"
extern const char* const program_version;  // "0.001"

// Runs body, the whole of a program's main. An error while declaring or adding the
// options prints "ERROR: <text> for arg <id>" on standard output and gives status 1.
// An image-library or Berkeley DB exception that no storage class handles prints one
// "ERROR " line on standard output and gives status 1 instead of aborting.
//
// Every ERROR line starts a line: while body runs, std::cout writes through an
// errorlinebuf, which ends the line first where a write starting with "ERROR"
// finds the report mid-line (after progress dots, inside a table row); the bus
// error's line below does the same.
//
// Standard output is the program's report: when it cannot be written (a full
// device), "ERROR cannot write standard output" goes to standard error and the
// status is 1, also on the paths that end the process from inside TCLAP.
//
// A bus error (SIGBUS) comes from a page of a memory-mapped region file of an
// environment that its file system could not back: a full disk. It prints "ERROR no
// space for the files of the database environment in DIR" (DIR the environment last
// opened) and ends the process with status 1; the next program to open the
// environment recovers it.
int run_program(int argc, char** argv, const std::function<int()>& body);

// The database option most programs declare: -d/--db, required, empty default,
// "database dirctory", type label "databaase". The texts are the programs' own.
TCLAP::ValueArg<std::string> database_option(const char* flag = "d",
                                             const char* desc = "database dirctory",
                                             const char* typelabel = "databaase");

// How a program uses a database directory. The environment has no locking of its
// own, so programs take turns through a lock file in the directory, "database.lock"
// (flock, see envlock): a program that writes holds it alone; programs that only
// read may hold it together. A program that updates an image database that must be
// there already (maintenance, assembly) writes, but is refused a directory without
// one, as a reader is. A program that only reads the tables but must hold the
// directory alone (a private environment) reads alone.
enum class dbaccess { writing, reading, updating, reading_alone };

// Takes the lock of database directory dir for this process: shared for reading,
// exclusive otherwise (a directory this process already holds shared is raised to
// exclusive). An environment left open by a process that is gone is recovered
// first, with one line saying so (envlock::take). Returns 0, or -1 after "ERROR
// database DIR is in use by another program" when another program holds it the
// other way. A directory whose lock file cannot be made (a missing directory, say)
// is not locked: opening it reports the problem. Each successful call is released
// by one unlock_database (or by the process's end); the lock goes when the last of
// this process's holds does.
int lock_database(const std::string& dir, dbaccess access);
void unlock_database(const std::string& dir);

// Takes the directory's lock and opens the environment in dir, for programs that
// open their tables themselves (the sample-file programs). Failures end the process
// with status 1; the lock goes with the process or with unlock_database(dir).
void open_environment(bdbenv& env, const std::string& dir, dbaccess access);

// Refuses, for a program that only reads them, a directory that lacks one of tables,
// before anything is made there: "ERROR no image database in DIR" when it holds none
// of them, "ERROR no aligned sets in DIR" when it lacks the aligned-set tables (a
// database not yet assembled), "ERROR no raw tiles in DIR" when it lacks the raw
// tile table. Ends the process with status 1.
void require_tables(const std::string& dir, std::initializer_list<dbtable*> tables);

// The database road: takes the directory's lock, opens the environment in dir,
// initialises and registers each table in the given order, and prunes the log.
// A program that reads is refused a directory that lacks a table it opens
// (require_tables); one that updates, a directory that holds none of the tables it
// opens (with no tables given: neither the raw tile table nor the aligned-set
// tables), with "ERROR no image database in DIR". Nothing is created in a refused
// directory, not even the lock file. Every failure ends the process with status 1.
void open_database(bdbenv& env, const std::string& dir, std::initializer_list<dbtable*> tables,
                   dbaccess access = dbaccess::writing);

// The record-file step of the classification programs, in an open environment: opens
// each file of `opening` with init(env, mode), in that order, then registers each
// file of `registering` with env (bdbenv::adddb), in that order. A file that cannot
// be opened has printed its "ERROR " line; the process then ends with status 1.
void open_record_files(bdbenv& env, int mode, std::initializer_list<dbtmpfeature*> opening,
                       std::initializer_list<dbtmpfeature*> registering);

// Closes env's tables and the environment itself, which the library may refuse (a
// full disk, a panic): the handle is gone either way. A refusal prints "ERROR closing
// the database environment in DIR: <why>" and returns -1 (the regions then stay
// for the next program to recover); 0 otherwise. The directory's lock is kept.
int close_environment(bdbenv& env);

// Closes each table, then the environment, and releases the directory's lock.
void close_database(bdbenv& env, std::initializer_list<dbtable*> tables);

#endif
