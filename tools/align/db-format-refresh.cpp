// Brings the on-disk format of every aligned-set file, then of every raw tile file,
// of an image database up to the running Berkeley DB release. The tables are not
// opened. A file that does not exist (a database of raw tiles only has no aligned-set
// files) is reported and passed over; another failure ends the run with status 1
// after the remaining files.

#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        cmd.add(dbarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        dbalnimage sets;
        open_database(env, dbarg.getValue(), {}, dbaccess::updating);
        sets.setenv(env.envptr());
        images.setenv(env.envptr());
        int status = 0;
        if (sets.upgrade() != 0)
            status = 1;
        if (images.upgrade() != 0)
            status = 1;
        close_database(env, {});
        return status;
    });
}
