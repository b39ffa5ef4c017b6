/*
 * Builds the shell lines that start the suite's programs and hands them to run_command.
 */
#include "programrun.h"

#include "tempdir.h"

const std::string kOpening =
    "opening with flags\nsetting no sync\ndatabase opened\n"
    "opening imagedb\nassociating...\nassociating...\nassociating...\nassociating...\nimagedb opened\n";

std::string program(const std::string& name)
{
    return std::string(PROGRAM_DIR) + "/" + name;
}

int run_in(const std::string& cwd, const std::string& args, std::string* out, std::string* err)
{
    // If cd fails, && keeps the first command of args from running in the wrong directory. cwd
    // must not contain a single quote.
    return run_command("cd '" + cwd + "' && " + args, out, err);
}
