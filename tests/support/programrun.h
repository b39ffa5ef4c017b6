#ifndef PROGRAMRUN_H
#define PROGRAMRUN_H

// Running the suite's programs from the end-to-end tests.

#include <string>

// What a program opening a raw image database prints before its own output.
extern const std::string kOpening;

// The path of a program in the build tree.
std::string program(const std::string& name);

// Runs a shell command in the directory cwd; returns its exit status (or -1) and
// what it wrote on standard output, standard error going to err when given.
int run_in(const std::string& cwd, const std::string& args, std::string* out, std::string* err = nullptr);

#endif
