// Removes the region files of an image database environment (not its database or
// log files), also while another program has the environment open. The environment
// is not opened first. Status 1 when the directory does not exist or a region file
// could not be removed.

#include "frame.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        cmd.add(dbarg);
        cmd.parse(argc, argv);

        bdbenv env;
        return env.remove(dbarg.getValue()) == 0 ? 0 : 1;
    });
}
