/*
 * Makes writes run out of room and checks what became of the files around them. Room is limited
 * either by a shell file size limit around one command or by a small tmpfs that a filler file uses
 * up. File contents are recorded before a run and compared byte by byte afterwards, and leftover
 * partial files are found by name.
 */
#include "full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "envlock.h"
#include "programrun.h"
#include "tempdir.h"

// A pipeline ends with the status of its last command, here cat, so the real status travels
// through a temporary file. A limit of 4096 bytes becomes ulimit -f 8; 1000 bytes become 1, which
// is 512 bytes.
std::string with_file_limit(size_t bytes, const std::string& cmd)
{
    // A POSIX shell's ulimit -f counts blocks of 512 bytes; an ignored signal stays
    // ignored through exec. The command's standard output goes through a pipe, which
    // no file size limit holds, and its status is kept by the shell outside the limit.
    return "s=$(mktemp) && { ( trap '' XFSZ; ulimit -f " + std::to_string(bytes / 512) + "; exec " + cmd +
           " ); echo $? >\"$s\"; } | cat; r=$(cat \"$s\"); rm -f \"$s\"; exit $r";
}

int run_with_file_limit(const std::string& cwd, const std::string& args, long kib, std::string* out)
{
    // The redirection sits inside the limited command, so standard error enters the pipe too and
    // escapes the file size limit.
    return run_in(cwd, with_file_limit(size_t(kib) * 1024, args + " 2>&1"), out);
}

held_database::held_database(const std::string& dir) : dir_(dir)
{
    stdout_capture quiet;
    // The lock is taken before the environment opens and released only after it has closed, so it
    // covers the whole time the environment is in use.
    envlock::take(dir_, false);
    env_.open(dir_);
}

held_database::~held_database()
{
    stdout_capture quiet;
    env_.close();
    envlock::release(dir_);
}

small_disk::small_disk(size_t bytes) : ok(false)
{
    char name[] = "/tmp/iasdisk.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        reason = std::string("cannot make a directory: ") + std::strerror(errno);
        return;
    }
    // Set as soon as the directory exists, so the destructor removes it even when the mount below
    // is refused.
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
    // The detaching unmount works even while files on the disk are still open. It has to come
    // before the removal, which then finds just the bare mount point.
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

size_t small_disk::room_for(const std::string& dir, const std::vector<std::string>& names)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t room = 0;
    // A started page counts whole: with 4096-byte pages, 1 byte takes 4096, 4097 bytes take 8192
    // and an empty file takes 0.
    for (const std::string& name : names)
        room += (std::filesystem::file_size(dir + "/" + name) + page - 1) / page * page;
    return room;
}

void small_disk::fill(size_t left)
{
    // Appending lets a later call with a smaller left grow the same filler further.
    const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::vector<char> block(4096, 'x');
    // Free space is measured again after each write because tmpfs hands out whole pages. With 4096
    // bytes free and left at 1000, 3096 bytes are written but the full page goes, leaving 0.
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

namespace {

std::string planted(const std::string& name)
{
    return "earlier " + name + "\n";
}

std::string contents(const std::string& path)
{
    // A missing file reads as a marker starting with a NUL byte, which keeps it distinct from an
    // empty one. The explicit length of 8 is needed, since the string would otherwise end at that
    // NUL. A file missing both when taken and later counts as unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string("\0missing", 8);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

earlier_files::earlier_files(const std::string& dir, const std::vector<std::string>& names)
    : dir_(dir), names_(names)
{
    for (const std::string& name : names) {
        // The text includes the name, so one planted file copied over another also shows as a
        // change.
        bytes_.push_back(planted(name));
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes_.back();
    }
}

earlier_files::earlier_files(const std::string& dir, const std::vector<std::string>& names,
                             std::vector<std::string> bytes)
    : dir_(dir), names_(names), bytes_(std::move(bytes))
{
}

earlier_files earlier_files::taken(const std::string& dir, const std::vector<std::string>& names)
{
    std::vector<std::string> bytes;
    for (const std::string& name : names)
        bytes.push_back(contents(dir + "/" + name));
    return earlier_files(dir, names, std::move(bytes));
}

std::vector<std::string> earlier_files::changed() const
{
    return differing_in(dir_);
}

std::vector<std::string> earlier_files::differing_in(const std::string& dir) const
{
    std::vector<std::string> out;
    for (size_t k = 0; k < names_.size(); k++)
        if (contents(dir + "/" + names_[k]) != bytes_[k])
            out.push_back(names_[k]);
    return out;
}

std::vector<std::string> partial_files(const std::string& dir)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Both marks are required: ".a.png.partial-12" is reported, "a.png.partial-12" is not.
        if (name.size() > 1 && name[0] == '.' && name.find(".partial-") != std::string::npos)
            found.push_back(name);
    }
    return found;
}
