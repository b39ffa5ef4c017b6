#ifndef TEMPDIR_H
#define TEMPDIR_H

#include <string>

// A fresh directory under the system temporary directory, removed with everything
// in it when the object goes away.
class tempdir {
public:
    tempdir();
    ~tempdir();
    tempdir(const tempdir&) = delete;
    tempdir& operator=(const tempdir&) = delete;
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// While one lives, every tempdir made in this process or in a process it starts (a
// death test's child, which runs the test again from its start) is made inside
// parent: such a child ends without running destructors, and its directories then
// go with the parent's.
class tempdirs_inside {
public:
    explicit tempdirs_inside(const tempdir& parent);
    ~tempdirs_inside();
    tempdirs_inside(const tempdirs_inside&) = delete;
    tempdirs_inside& operator=(const tempdirs_inside&) = delete;
};

// Runs a shell command, returns its exit status (or -1) and what it wrote on
// standard output; standard error goes to err when given.
int run_command(const std::string& cmd, std::string* out, std::string* err = nullptr);

// Captures what the calling process writes on standard output (file descriptor 1 and
// std::cout) between construction and text().
class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    std::string text();

private:
    int saved;
    std::string path;
    bool done;
};

#endif
