/*
 * Mounts a size-limited tmpfs inside a temporary directory and uses up its space by appending
 * zeros to one file. A flag records whether the mount worked; filling and unmounting both depend
 * on it.
 */
#include "small_tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

small_tmpfs::small_tmpfs(int megabytes) : dir(base.file("disk")), ok(false)
{
    if (geteuid() != 0) {
        reason = "mounting a small tmpfs needs root";
        return;
    }
    std::filesystem::create_directory(dir);
    const std::string options = "size=" + std::to_string(megabytes) + "m";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        reason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    ok = true;
}

small_tmpfs::~small_tmpfs()
{
    // This runs before base is destroyed, so the mount is detached before its directory is
    // removed. MNT_DETACH works even while files there are open.
    if (ok)
        ::umount2(dir.c_str(), MNT_DETACH);
}

bool small_tmpfs::leave_free(size_t left)
{
    struct statvfs st;
    if (!ok || ::statvfs(dir.c_str(), &st) != 0)
        return false;
    const size_t avail = size_t(st.f_bavail) * st.f_frsize;
    if (avail <= left)
        return true;
    const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return false;
    std::vector<char> zeros(1 << 16, 0);
    size_t todo = avail - left;
    while (todo > 0) {
        // A write may take less than asked, so only what went in is subtracted: 100000 bytes need
        // at least two writes, 65536 and 34464.
        const ssize_t n = ::write(fd, zeros.data(), std::min(todo, zeros.size()));
        if (n <= 0)
            break;
        todo -= size_t(n);
    }
    ::close(fd);
    return todo == 0;
}

void small_tmpfs::free_filler()
{
    ::unlink(file("filler").c_str());
}
