#ifndef FULL_DISK_H
#define FULL_DISK_H

// Places and commands that run out of room, for the tests of programs that must
// lose nothing when a write fails.
//
//     std::string cmd = with_file_limit(4096, program("neural-net-paint") + " -i c.png");
//
//     small_disk disk(8 << 20);                 // a tmpfs of 8 MB (root only)
//     if (!disk.mounted()) GTEST_SKIP() << disk.why();
//     disk.fill(0);                             // no room left

#include <cstddef>
#include <string>
#include <vector>

#include "bdbenv.h"

// The shell command cmd (one simple command) run with a file size limit of bytes
// (rounded down to a multiple of 512; 0 lets no file grow) and SIGXFSZ ignored: a
// write past the limit fails (EFBIG) as on a full disk. The limit holds for every
// file the command writes but its standard output, which is passed on whole through
// a pipe; the command's status is kept.
std::string with_file_limit(size_t bytes, const std::string& cmd);

// Runs args in cwd under a file size limit of kib KiB as with_file_limit does, with
// standard error joined to standard output in out. Returns the command's status (or
// -1).
int run_with_file_limit(const std::string& cwd, const std::string& args, long kib, std::string* out);

// An image database held open for reading by the test while a program runs under a
// file size limit: the program joins the environment's regions instead of making
// them afresh, which the limit would refuse before the program reached its own files.
class held_database {
public:
    explicit held_database(const std::string& dir);
    ~held_database();
    held_database(const held_database&) = delete;
    held_database& operator=(const held_database&) = delete;

private:
    std::string dir_;
    bdbenv env_;
};

// A tmpfs of the given size mounted on a fresh directory, unmounted and removed
// when the object goes away. Mounting needs root: mounted() is false otherwise, and
// why() says why.
class small_disk {
public:
    explicit small_disk(size_t bytes);
    ~small_disk();
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;

    bool mounted() const { return ok; }
    const std::string& why() const { return reason; }
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

    // Fills the disk with a file "filler" until at most left bytes stay free.
    void fill(size_t left = 0);
    // Removes the filler.
    void empty();
    // Bytes free.
    size_t free_bytes() const;
    // The room the named files of dir (anywhere) would take on such a disk: their
    // sizes in whole pages.
    static size_t room_for(const std::string& dir, const std::vector<std::string>& names);

private:
    std::string dir;
    std::string reason;
    bool ok;
};

// Files standing for what an earlier run left: each name in dir gets bytes of its own
// (not a picture), so that any write over it shows.
class earlier_files {
public:
    earlier_files(const std::string& dir, const std::vector<std::string>& names);
    // The files an earlier run of a program left in dir, their bytes taken as they are.
    static earlier_files taken(const std::string& dir, const std::vector<std::string>& names);
    // The names whose bytes are no longer those planted or taken (or that are gone).
    std::vector<std::string> changed() const;
    // The names whose file in another directory holds other bytes (or is missing).
    std::vector<std::string> differing_in(const std::string& dir) const;

private:
    earlier_files(const std::string& dir, const std::vector<std::string>& names, std::vector<std::string> bytes);

    std::string dir_;
    std::vector<std::string> names_;
    std::vector<std::string> bytes_;  // one per name
};

// The hidden partial files a replaced write leaves in dir (".NAME.partial-PID").
std::vector<std::string> partial_files(const std::string& dir);

#endif
