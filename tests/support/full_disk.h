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

// The shell command cmd (one simple command) run with a file size limit of bytes
// (rounded down to a multiple of 512; 0 lets no file grow) and SIGXFSZ ignored: a
// write past the limit fails (EFBIG) as on a full disk. The limit holds for every
// file the command writes but its standard output, which is passed on whole through
// a pipe; the command's status is kept.
std::string with_file_limit(size_t bytes, const std::string& cmd);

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
    void fill(size_t left);
    // Removes the filler.
    void empty();
    // Bytes free.
    size_t free_bytes() const;

private:
    std::string dir;
    std::string reason;
    bool ok;
};

#endif
