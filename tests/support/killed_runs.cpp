#include "killed_runs.h"

#include <db_cxx.h>

#include <filesystem>
#include <set>

#include "programrun.h"

// Only the programs' tests are given the library.
#ifndef KILLPOINT_LIBRARY
#define KILLPOINT_LIBRARY ""
#endif

int run_killed(const std::string& cwd, const std::string& call, const std::string& part, int n,
               const std::string& args, std::string* out)
{
    const std::string armed = "KILLPOINT='" + call + ":" + part + ":" + std::to_string(n) + "' LD_PRELOAD='" +
                              KILLPOINT_LIBRARY + "' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
    return run_in(cwd, armed + args, out);
}

void recover_environment(const std::string& dir)
{
    bool logs = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        logs = logs || entry.path().filename().string().rfind("log.", 0) == 0;
    if (logs) {
        DbEnv env(0);
        env.set_errfile(nullptr);
        env.open(dir.c_str(), DB_CREATE | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_RECOVER | DB_THREAD, 0);
        env.close(0);
    }
    DbEnv gone(0);
    gone.remove(dir.c_str(), DB_FORCE);
}

std::string hidden_files(const std::string& dir)
{
    std::set<std::string> names;
    std::error_code ec;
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
