// Loads every level of aligned sets and draws an overview of the set with id 7: an
// unblended preview of its raw tiles ("noblend.png") and the boxes of its tiles
// ("output.png"). The two replace the earlier ones together, once both are written.
// Without a set 7 nothing is drawn and the run ends with status 1 after an ERROR
// line; so does a picture that cannot be written (then neither earlier picture is
// replaced).

#include <Magick++.h>

#include "alignimage.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "picturefile.h"
#include "pictureset.h"

namespace {

const int kOverviewSet = 7;

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        Magick::Image boxes;
        Magick::Image preview;
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        cmd.add(dbarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        dbalnimage sets;
        open_database(env, dbarg.getValue(), {&images, &sets}, dbaccess::reading);
        alignimage levels;
        levels.init(&sets);
        levels.load();
        int status = 1;
        pictureset pictures;
        if (levels.showbox(kOverviewSet, boxes, &images, preview) == 0 &&
            writepicture(boxes, "output.png") == 0 && pictures.commit() == 0)
            status = 0;
        close_database(env, {&sets, &images});
        return status;
    });
}
