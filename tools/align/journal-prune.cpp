// Checkpoints an image database environment and deletes the log files it no longer
// needs. A checkpoint or removal that fails ends the run with status 1.

#include "frame.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        cmd.add(dbarg);
        cmd.parse(argc, argv);

        bdbenv env;
        open_database(env, dbarg.getValue(), {}, dbaccess::updating);
        const int status = env.prunelog() == 0 ? 0 : 1;
        close_database(env, {});
        return status;
    });
}
