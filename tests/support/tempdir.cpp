/*
 * Makes temporary directories and captures output by sending it to files that are read back whole.
 * The parent for nested directories travels in an environment variable, so processes started later
 * inherit it.
 */
#include "tempdir.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

const char* const kInsideVariable = "IASTEST_TEMPDIRS_INSIDE";

}  // namespace

tempdirs_inside::tempdirs_inside(const tempdir& parent)
{
    setenv(kInsideVariable, parent.path().c_str(), 1);
}

tempdirs_inside::~tempdirs_inside()
{
    unsetenv(kInsideVariable);
}

tempdir::tempdir()
{
    const char* inside = std::getenv(kInsideVariable);
    const std::filesystem::path base =
        inside && *inside ? std::filesystem::path(inside) : std::filesystem::temp_directory_path();
    std::string pattern = (base / "iastest.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; on failure dir
    // stays empty and the destructor removes nothing.
    char* made = mkdtemp(pattern.data());
    dir = made ? made : "";
}

tempdir::~tempdir()
{
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}

static std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int run_command(const std::string& cmd, std::string* out, std::string* err)
{
    tempdir scratch;
    // The parentheses make the redirections cover the whole command, so "a; b" has the output of
    // both captured.
    std::string full = "(" + cmd + ") >" + scratch.file("out") + " 2>" + scratch.file("err");
    int st = std::system(full.c_str());
    if (out) *out = slurp(scratch.file("out"));
    if (err) *err = slurp(scratch.file("err"));
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

stdout_capture::stdout_capture() : done(false)
{
    char name[] = "/tmp/iascapture.XXXXXX";
    int fd = mkstemp(name);
    path = name;
    // Both buffers are flushed before the switch, or text printed earlier would end up in the
    // capture file.
    std::cout.flush();
    fflush(stdout);
    saved = dup(1);
    dup2(fd, 1);
    ::close(fd);
}

std::string stdout_capture::text()
{
    // Standard output is restored only once; later calls just read the file again.
    if (!done) {
        std::cout.flush();
        fflush(stdout);
        dup2(saved, 1);
        ::close(saved);
        done = true;
    }
    std::string s = slurp(path);
    return s;
}

stdout_capture::~stdout_capture()
{
    // Puts standard output back if text() was never called.
    text();
    ::unlink(path.c_str());
}
