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

// What the next program's open does with an environment a killed program left in
// dir: Berkeley DB's normal recovery where the environment keeps a log, then its
// region files removed. Prints nothing.
void recover_environment(const std::string& dir);

// The hidden files of dir (names beginning with a dot), sorted.
std::string hidden_files(const std::string& dir);

#endif
