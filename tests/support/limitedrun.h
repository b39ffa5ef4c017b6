#ifndef LIMITEDRUN_H
#define LIMITEDRUN_H

// Running a program of the suite so that its file writes fail part-way, as on a full
// disk, for the tests of what a failed save leaves behind.

#include <string>
#include <vector>

// Runs the shell command args in cwd (as run_in does) with every file it writes
// limited to kib KiB (RLIMIT_FSIZE through the shell's ulimit) and SIGXFSZ ignored,
// so that a write past the limit fails with EFBIG instead of killing the process.
// Returns the command's exit status (or -1). Standard output and standard error both
// go to out, through a pipe that the limit does not reach.
int run_with_file_limit(const std::string& cwd, const std::string& args, long kib, std::string* out);

// Files standing for what an earlier run left: each name in dir gets bytes of its own
// (not a picture), so that any write over it shows.
class earlier_files {
public:
    earlier_files(const std::string& dir, const std::vector<std::string>& names);
    // The names whose bytes are no longer those planted (or that are gone).
    std::vector<std::string> changed() const;

private:
    std::string dir_;
    std::vector<std::string> names_;
};

// A tmpfs of the given size mounted on a fresh directory, for programs whose other
// files (a database environment made afresh) keep a file size limit from standing in
// for a full disk. Mounting needs root: without it mounted() is false and the test
// skips. Unmounted and removed when the object goes away.
class small_tmpfs {
public:
    explicit small_tmpfs(long kib);
    ~small_tmpfs();
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return dir_; }
    // Fills what room is left with a file of zeros named "filler": every later write
    // fails with ENOSPC.
    void fill();

private:
    std::string dir_;
    bool mounted_ = false;
};

// The hidden partial files a replaced write leaves in dir (".NAME.partial-PID").
std::vector<std::string> partial_files(const std::string& dir);

#endif
