// Deletes one iteration of aligned sets (every set of it with its images, and its
// link list) so that the level can be built again. Masks stay. Loading stops at the
// first iteration without sets, so purging one hides those above it until it is
// built again: purge from the top level down.

#include "alignimage.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<int> iterationarg("i", "iteration", "iteration", true, 0, "aligned iteration");
        cmd.add(dbarg);
        cmd.add(iterationarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        dbalnimage sets;
        open_database(env, dbarg.getValue(), {&images, &sets}, dbaccess::updating);
        alignimage levels;
        levels.init(&sets);
        levels.deliteration(iterationarg.getValue());
        close_database(env, {&sets, &images});
        return 0;
    });
}
