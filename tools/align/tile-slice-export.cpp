// Writes one slice of one channel of a raw tile as two pictures in the current
// directory: a min-max stretched one ("original_...") and one equalised with the
// suite's own histogram equalisation ("equalized_...").

#include <Magick++.h>

#include <cstdio>
#include <iostream>

#include "dbimage.h"
#include "frame.h"
#include "histequalize.h"
#include "image2d.h"
#include "picturefile.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        // Row and column are read as single characters, not numbers: "-c 0" gives the code of the
        // digit '0', 48 in ASCII, not zero. Here -c is the column and the channel is -l.
        TCLAP::ValueArg<char> columnarg("c", "column", "column number", true, '0', "column number");
        TCLAP::ValueArg<char> rowarg("r", "row", "row number", true, 'a', "row number");
        TCLAP::ValueArg<int> slicearg("s", "slice", "slice number", true, 0, "slice number");
        TCLAP::ValueArg<int> channelarg("l", "channel", "channel number", true, 0, "channel number");
        cmd.add(dbarg);
        cmd.add(rowarg);
        cmd.add(columnarg);
        cmd.add(slicearg);
        cmd.add(channelarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        open_database(env, dbarg.getValue(), {&images}, dbaccess::reading);

        // Both stay char so that messages and file names show them as typed. The lookup casts them
        // to unsigned char first, because a plain char may be signed and a code above 127 would
        // turn into a negative key.
        const char row = rowarg.getValue(), column = columnarg.getValue();
        const int slice = slicearg.getValue(), channel = channelarg.getValue();
        image2d img;
        // The row and column characters' codes are the tile keys.
        if (images.getimage((unsigned char)row, (unsigned char)column, slice, channel, img) != 0) {
            std::cout << "ERROR no image of tile " << row << column << " slice " << slice << " channel "
                      << channel << " in the database\n";
            close_database(env, {&images});
            return 1;
        }

        char name[256];
        Magick::Image picture;
        // Row a, column 0, slice 3 and channel 1 give "original_a_0_3_1.png". This picture has to
        // be made before the equalisation below, which changes img itself.
        std::snprintf(name, sizeof name, "original_%c_%c_%i_%i.png", row, column, slice, channel);
        img.getimage_normalized(picture);
        write_picture_file(picture, name);

        histequalize eq;
        // The histogram has 2^24 bins and is filled from this one slice, without a mask. It must
        // be filled before equalize, which maps the grey levels by these counts.
        eq.init(16777216);
        eq.addimage(&img);
        eq.equalize(&img);
        // The name buffer and the picture are used again, since the first file has already been
        // handled.
        std::snprintf(name, sizeof name, "equalized_%c_%c_%i_%i.png", row, column, slice, channel);
        img.getimage(picture);
        write_picture_file(picture, name);

        close_database(env, {&images});
        return 0;
    });
}
