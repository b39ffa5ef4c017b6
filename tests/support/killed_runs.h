#ifndef KILLED_RUNS_H
#define KILLED_RUNS_H

// Programs killed at a chosen moment, for the tests of what a run that does not end
// leaves behind.

#include <string>

// Runs the shell command args in cwd as run_in does, with the kill point armed: the
// program kills itself (SIGKILL) at its n-th call `call` on a file whose path
// contains part (tests/fixture/killpoint.cpp lists the calls). Returns the status as
// run_in does: 137 for a program that was killed.
int run_killed(const std::string& cwd, const std::string& call, const std::string& part, int n,
               const std::string& args, std::string* out);

// Runs args in cwd as run_killed does, but with a disk that fills instead of a kill:
// from the program's n-th write to a file whose path contains part on, every write
// to it fails with ENOSPC. Returns the program's status.
int run_out_of_space(const std::string& cwd, const std::string& part, int n, const std::string& args,
                     std::string* out);

// The hidden files of dir (names beginning with a dot), sorted.
std::string hidden_files(const std::string& dir);

#endif
