/*
 * Makes writes fail in two ways: a per-process file size limit set by a bash wrapper, or a small
 * mounted tmpfs that fill() uses up. Around such a run, earlier_files plants known bytes first and
 * compares them afterwards, and partial_files lists what was left half-written.
 */
#include "limitedrun.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "programrun.h"

namespace {

// s as one single-quoted shell word.
std::string quoted(const std::string& s)
{
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
    // added and the word reopened: a'b becomes 'a'\''b'.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace

int run_with_file_limit(const std::string& cwd, const std::string& args, long kib, std::string* out)
{
    // bash for pipefail: the status is the program's, not that of the cat that
    // carries its output past the limit.
    const std::string script = "set -o pipefail; (trap '' XFSZ; ulimit -f " + std::to_string(kib) + "; exec " +
                               args + ") 2>&1 | cat";
    return run_in(cwd, "bash -c " + quoted(script), out);
}

namespace {

std::string planted(const std::string& name)
{
    return "earlier " + name + "\n";
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The explicit length keeps the leading NUL, so a missing file never equals planted text,
    // which begins with "earlier".
    if (!in) return std::string("\0missing", 8);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

earlier_files::earlier_files(const std::string& dir, const std::vector<std::string>& names)
    : dir_(dir), names_(names)
{
    for (const std::string& name : names) std::ofstream(dir + "/" + name, std::ios::binary) << planted(name);
}

std::vector<std::string> earlier_files::changed() const
{
    std::vector<std::string> out;
    for (const std::string& name : names_)
        if (contents(dir_ + "/" + name) != planted(name)) out.push_back(name);
    return out;
}

small_tmpfs::small_tmpfs(long kib)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "iastmpfs.XXXXXX").string();
    // On failure dir_ stays empty, which tells the destructor that there is nothing to remove.
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const std::string options = "size=" + std::to_string(kib) + "k";
    mounted_ = geteuid() == 0 && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

small_tmpfs::~small_tmpfs()
{
    // Unmounting comes before removal, and MNT_DETACH lets it succeed even while files there are
    // still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// Call only when mounted() is true; otherwise the filler grows on the file system that holds the
// temporary directory.
void small_tmpfs::fill()
{
    const int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string zeros(4096, '\0');
    // Each size is written until it no longer fits whole, then halved, from 4096 down to 1, so the
    // last odd bytes are used up too.
    for (size_t chunk = zeros.size(); chunk > 0; chunk /= 2)
        while (::write(fd, zeros.data(), chunk) == ssize_t(chunk)) {
        }
    ::close(fd);
}

std::vector<std::string> partial_files(const std::string& dir)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 1 && name[0] == '.' && name.find(".partial-") != std::string::npos)
            found.push_back(name);
    }
    return found;
}
