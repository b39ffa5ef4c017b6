#ifndef BDBENV_H
#define BDBENV_H

#include <db_cxx.h>

#include <string>
#include <vector>

class dbtable;

// Converts environment open flags written in the suite's own numbering (the values
// callers store in bdbenv::openflags: 2833, 529, 8721, 11025, plus 0x4000 for the
// recovery open) into the installed Berkeley DB's constants. Every DbEnv::open of the
// suite goes through here; a bit outside that numbering is dropped with a warning.
//     0x0001 create          0x0010 thread          0x0100 init log
//     0x0200 init mpool      0x0800 init txn        0x2000 private regions
//     0x4000 catastrophic recovery
u_int32_t native_env_open_flags(u_int32_t flags);

// One Berkeley DB environment directory and the tables registered with it.
//
// Settings (openflags, cachegb, cachemb, ncache) are changed only while closed.
// Tables are registered with adddb after their init and are not owned: close()
// closes each of them, the destructor touches none (they may already be gone).
class bdbenv {
public:
    std::vector<dbtable*> tables;
    std::string home;
    DbEnv env;
    int opened;
    unsigned int cachegb;    // 0 selects the built-in 512 MB cache
    unsigned int cachemb;    // read only when cachegb is not 0
    // Regions the cache is split into, each with its own bookkeeping, so that threads
    // working on different files meet less; 0 lets the library choose. Read only
    // when cachegb is not 0, and only by the open that creates the environment.
    unsigned int ncache;
    unsigned int openflags;  // the suite's numbering, see native_env_open_flags
    // Set by an owner that holds the directory alone through a lock of its own and
    // keeps nothing in the regions that a later program needs (what matters is in
    // the files, or marked unfinished beside them): abandonall removes the regions
    // instead of leaving them for the next program to clear.
    bool disposableregions = false;

    bdbenv();
    ~bdbenv();
    bdbenv(const bdbenv&) = delete;
    bdbenv& operator=(const bdbenv&) = delete;

    // Opens the environment in dir. A failure to set the environment up or open it
    // prints its line and ends the process with status 1.
    int open(std::string dir);
    DbEnv* envptr();
    int adddb(dbtable* t);
    // Checkpoints and removes log files no longer needed; a refusal (an environment
    // without transactions) prints "ERROR: " and the library's text and carries on.
    int cleanlog();
    // The same checkpoint and log removal, for a caller whose work it is: returns -1
    // after the "ERROR: " line.
    int prunelog();
    int close();
    int printflags();
    int removedb(std::string file);
    // Removes the region files of the environment in dir (forced: also while another
    // process uses them), prints "removed " and Berkeley DB's result. Returns that
    // result, or -1 when dir is not a directory or a region file is still there
    // afterwards (each printed with an "ERROR " line): the library also answers 0
    // when it could not unlink one. The handle cannot be opened afterwards.
    int remove(std::string dir);
    int recover(std::string dir);

    // The region files ("__db.NNN") of the environment in dir are there: it is
    // open, or a process left it open (see envlock).
    static bool hasregions(const std::string& dir);
    // Removes the region files of dir, and nothing else. Unforced, the library
    // keeps them while another process has the environment open; forced, it
    // removes them whatever they hold. A failure is not reported: whoever opens
    // the environment next finds the regions.
    static void removeregions(const std::string& dir, bool force);
    // An environment without transactions creates a database file under the
    // temporary name "__db." + file and renames it when done; a creation cut short
    // (a kill, a full disk) leaves the temporary file, and every later creation of
    // file then waits for it and fails. Removes it. REQUIRES: nobody is creating
    // file in dir now (the caller holds the directory alone).
    static void removefailedcreate(const std::string& dir, const std::string& file);
    // Makes an environment a process left open usable again. REQUIRES: nobody
    // else uses dir (the caller holds its lock alone). The region files left
    // behind are deleted without being joined, so that latches of a dead process,
    // or a region it left half made, hold nobody up. An environment that keeps
    // logs is then recovered from them (normal recovery: committed changes that
    // reached the log are put into the files, changes of unfinished transactions
    // taken out), and the regions recovery made are deleted again, for the next
    // open to make its own with its own settings. Returns 0, or -1 when recovery
    // failed (a page it has to read is damaged, say), with the library's text in
    // why: the environment then opens afresh, its files as they are.
    static int recoverleft(const std::string& dir, std::string& why);
    // For a process that ends at once on an error (fatal_exit), without closing
    // its tables: every environment of it still open that keeps transactions,
    // that this process holds the lock of alone (envlock::alone) and that is in no
    // transaction is checkpointed (every committed change reaches the files, as
    // recovery would put it there) and its regions removed, so that the next
    // program opens it without recovering. Any other environment keeps its
    // regions, for the next program to recover: one left in a transaction, one
    // that failed (a damaged page, a full disk), one another program uses. The
    // regions of an environment with disposableregions are removed whatever its state.
    static void abandonall();
};

#endif
