#ifndef ENVLOCK_H
#define ENVLOCK_H

#include <string>

// The lock of an environment directory and what it tells about the environment.
//
// The environments have no locking of their own, so programs take turns on a
// directory through its lock file, DIR/database.lock (flock): a program that
// writes holds it alone, programs that only read hold it together.
//
// The lock also gives the region files ("__db.NNN") of the directory their
// meaning. The last user to close an environment cleanly removes its region
// files. So a process that finds nobody else holding the lock, yet region files
// in the directory, knows that a process ended without closing the environment:
// killed, ended on an error, or stopped by a page that failed its checksum (which
// leaves the environment "panicked"). Such regions may hold latches nobody will
// release, and changes that never reached the files: the process recovers the
// environment (bdbenv::recoverleft) before anyone uses it, saying so in one line,
// and only then lets readers share the directory.
//
// Holds are counted per process: the lock goes when the last of this process's
// holds is released, or with the process.
class envlock {
public:
    envlock() = delete;

    // Takes the lock of dir: exclusive, or shared with other readers. A directory
    // that nobody else holds and that has region files is recovered first, with
    // the line "database DIR was left open by an earlier run: recovering it" (and,
    // should recovery fail, "recovery of database DIR failed (TEXT): opening it as
    // it is", the environment then opening with its files as they are). A
    // directory this process already holds shared is raised to exclusive. Returns
    // 0, or -1 after "ERROR database DIR is in use by another program" when another
    // program holds it the other way (a hold that is only being given up, or that
    // only recovers, is waited for a moment). A directory whose lock file cannot be
    // made (a missing directory, say) is not locked, and 0 returned: opening the
    // environment reports the problem.
    static int take(const std::string& dir, bool exclusive);
    // Gives up one hold of this process on dir.
    static void release(const std::string& dir);

    // For the environment wrapper, after this process closed an environment in
    // dir cleanly: removes its region files when no other user of dir is left
    // (this process's last open of it, and no other program holding the lock; in
    // a directory never locked, the library's own count of users decides).
    static void closed(const std::string& dir);

    // Whether this process holds the lock of dir and no other program does (a
    // shared hold is raised to exclusive to find out, and lowered again).
    static bool alone(const std::string& dir);
};

#endif
