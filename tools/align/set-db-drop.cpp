// Deletes the aligned-set tables of an image database, so that assembly can start
// again from the raw tiles: each of their seven files is announced and removed. The
// raw tile table stays.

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
        open_database(env, dbarg.getValue(), {&images, &sets}, dbaccess::updating);
        sets.remove();
        close_database(env, {&images});
        return 0;
    });
}
