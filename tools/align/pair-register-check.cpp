// pair-register-check: registers two raw tiles of one row on one slice of channel 2
// with the pyramid search.
//
// Writes the two equalised slices as "ima.jpg" and "imb.jpg" and the overlay of the
// result (A red, B blue shifted by the translation found) as "result.png" into the
// current directory. The three are one result: they replace the earlier ones together,
// once all three are written. A picture that cannot be written is reported and the run
// ends with status 1; so does a search that finds nothing. Then none of the earlier
// pictures is replaced.

#include <Magick++.h>

#include <iostream>
#include <string>

#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "imagealign.h"
#include "missingimage.h"
#include "picturefile.h"
#include "pictureset.h"
#include "stackequalize.h"

namespace {

const int kChannel = 2;

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<int> rowarg("r", "row", "Row", true, 0, "stack");
        TCLAP::ValueArg<int> colaarg("a", "cola", "column of stack A", true, 0, "stack");
        TCLAP::ValueArg<int> colbarg("b", "colb", "column of stack B", true, 1, "stack");
        TCLAP::ValueArg<int> slicearg("s", "slice", "slice", true, 1, "1");
        TCLAP::ValueArg<std::string> dbarg(database_option());
        cmd.add(rowarg);
        cmd.add(colaarg);
        cmd.add(colbarg);
        cmd.add(slicearg);
        cmd.add(dbarg);
        cmd.parse(argc, argv);
        const int row = rowarg.getValue(), slice = slicearg.getValue();

        bdbenv env;
        dbimage images;
        open_database(env, dbarg.getValue(), {&images}, dbaccess::reading);

        // Both tiles must be there: a search against an empty image finds nothing.
        image2d a, b;
        for (auto [col, img] : {std::make_pair(colaarg.getValue(), &a),
                                std::make_pair(colbarg.getValue(), &b)}) {
            if (images.getimage(row, col, slice, kChannel, *img) != 0) {
                report_missing_image("tile " + std::to_string(row) + " " + std::to_string(col),
                                     slice, kChannel);
                close_database(env, {&images});
                return 1;
            }
        }

        // One histogram of both tiles.
        equalize_pair(a, b);

        // A picture that cannot be written is reported and the run goes on; it then
        // ends with status 1.
        int status = 0;
        pictureset pictures;
        Magick::Image picture;
        a.getimage(picture);
        if (writepicture(picture, "ima.jpg") != 0) status = 1;
        b.getimage(picture);
        if (writepicture(picture, "imb.jpg") != 0) status = 1;

        imagealign align;
        align.init(a, b, 0);
        imagealign::transform t;
        const long found = align.searchmultires(t);
        close_database(env, {&images});
        if (found != 0)
            return 1;
        if (align.write(a, b, t, picture) != 0 || writepicture(picture, "result.png") != 0) status = 1;
        if (status == 0 && pictures.commit() != 0) status = 1;
        return status;
    });
}
