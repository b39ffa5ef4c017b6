#include "full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

std::string with_file_limit(size_t bytes, const std::string& cmd)
{
    // A POSIX shell's ulimit -f counts blocks of 512 bytes; an ignored signal stays
    // ignored through exec. The command's standard output goes through a pipe, which
    // no file size limit holds, and its status is kept by the shell outside the limit.
    return "s=$(mktemp) && { ( trap '' XFSZ; ulimit -f " + std::to_string(bytes / 512) + "; exec " + cmd +
           " ); echo $? >\"$s\"; } | cat; r=$(cat \"$s\"); rm -f \"$s\"; exit $r";
}

small_disk::small_disk(size_t bytes) : ok(false)
{
    char name[] = "/tmp/iasdisk.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        reason = std::string("cannot make a directory: ") + std::strerror(errno);
        return;
    }
    dir = name;
    if (geteuid() != 0) {
        reason = "mounting a small tmpfs needs root";
        return;
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        reason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    ok = true;
}

small_disk::~small_disk()
{
    if (dir.empty())
        return;
    if (ok)
        umount2(dir.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

size_t small_disk::free_bytes() const
{
    struct statvfs s;
    if (statvfs(dir.c_str(), &s) != 0)
        return 0;
    return size_t(s.f_bavail) * s.f_frsize;
}

void small_disk::fill(size_t left)
{
    const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    std::vector<char> block(4096, 'x');
    for (size_t free = free_bytes(); free > left; free = free_bytes()) {
        const size_t n = std::min(block.size(), free - left);
        if (::write(fd, block.data(), n) <= 0)
            break;
    }
    ::close(fd);
}

void small_disk::empty()
{
    ::unlink(file("filler").c_str());
}
