#ifndef SMALL_TMPFS_H
#define SMALL_TMPFS_H

// A small file system of its own, for the tests of a full disk: a tmpfs of a few
// megabytes mounted on a fresh directory (which needs root), filled up on demand.
//
//     small_tmpfs disk(64);
//     if (!disk.mounted()) GTEST_SKIP() << disk.why();
//     ... a first run on disk.path() ...
//     disk.leave_free(16384);   // the next run meets a full disk
//     ... disk.free_filler();

#include <cstddef>
#include <string>

#include "tempdir.h"

class small_tmpfs {
public:
    explicit small_tmpfs(int megabytes);
    ~small_tmpfs();  // unmounts, with everything on it
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;

    bool mounted() const { return ok; }
    // Why it is not mounted.
    const std::string& why() const { return reason; }
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    // Fills the file system with a filler file until about `left` bytes are free.
    // Returns false when it cannot.
    bool leave_free(size_t left);
    // Removes the filler file.
    void free_filler();

private:
    tempdir base;
    std::string dir;
    bool ok;
    std::string reason;
};

#endif
