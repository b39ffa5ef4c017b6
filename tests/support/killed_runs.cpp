/*
 * Passes a kill or a full disk to the program as environment assignments in front of the shell
 * command; run_in then runs it and returns the status. What the run left hidden is read from the
 * directory afterwards.
 */
#include "killed_runs.h"

#include <db_cxx.h>

#include <filesystem>
#include <set>

#include "programrun.h"

// Only the programs' tests are given the library.
#ifndef KILLPOINT_LIBRARY
#define KILLPOINT_LIBRARY ""
#endif

namespace {

int run_armed(const std::string& cwd, const std::string& point, const std::string& args, std::string* out)
{
    // The assignments reach only the first simple command of args: in "a && b" only a is armed.
    const std::string armed = "KILLPOINT='" + point + "' LD_PRELOAD='" + KILLPOINT_LIBRARY +
                              "' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
    return run_in(cwd, armed + args, out);
}

}  // namespace

int run_killed(const std::string& cwd, const std::string& call, const std::string& part, int n,
               const std::string& args, std::string* out)
{
    return run_armed(cwd, call + ":" + part + ":" + std::to_string(n), args, out);
}

int run_out_of_space(const std::string& cwd, const std::string& part, int n, const std::string& args,
                     std::string* out)
{
    return run_armed(cwd, "write:" + part + ":" + std::to_string(n) + ":nospace", args, out);
}

std::string hidden_files(const std::string& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty result instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.')
            names.insert(name);
    }
    std::string all;
    for (const std::string& name : names)
        all += name + "\n";
    return all;
}
