/*
 * Replaces a file by renaming a finished partial file over it. The caller writes to partial(),
 * then commit() runs flush(), place() and the directory flush in that order, so the contents are
 * flushed before the final name refers to them. done_ marks the partial file as placed or removed,
 * after which flush() and place() return -1.
 */
#include "replacefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

std::string partial_name(const std::string& path)
{
    const std::filesystem::path p(path);
    // The partial file stays in the target's directory because a rename cannot cross file systems:
    // "out/a.png" in process 42 gives "out/.a.png.partial-42".
    const std::string name = "." + p.filename().string() + ".partial-" + std::to_string(getpid());
    return p.has_parent_path() ? (p.parent_path() / name).string() : name;
}

std::string directory_of(const std::string& path)
{
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

}  // namespace

int sync_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int ret = ::fsync(fd);
    // close may change errno, so the value fsync left is kept for the caller's message.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ret;
}

void sync_directory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

replacefile::replacefile(std::string path)
    : final_(std::move(path)), partial_(partial_name(final_)), done_(false)
{
}

replacefile::~replacefile()
{
    if (!done_)
        discard();
}

int replacefile::commit()
{
    if (flush() != 0 || place() != 0)
        return -1;
    // The rename itself reaches the disk with the directory. A directory that cannot
    // be flushed does not undo a replacement that has already happened.
    sync_directory(directory());
    return 0;
}

int replacefile::flush()
{
    if (done_) {
        error_ = "already replaced";
        return -1;
    }
    if (sync_file(partial_) != 0) {
        // The message is built before discard(), whose remove may change errno.
        error_ = std::string("cannot flush ") + partial_ + ": " + std::strerror(errno);
        discard();
        return -1;
    }
    return 0;
}

int replacefile::place()
{
    if (done_) {
        error_ = "already replaced";
        return -1;
    }
    if (std::rename(partial_.c_str(), final_.c_str()) != 0) {
        error_ = std::string("cannot replace ") + final_ + ": " + std::strerror(errno);
        discard();
        return -1;
    }
    done_ = true;
    return 0;
}

std::string replacefile::directory() const
{
    return directory_of(final_);
}

void replacefile::discard()
{
    std::remove(partial_.c_str());
    done_ = true;
}
