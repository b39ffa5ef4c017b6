// Prints the tile grid of the raw database with row labels, writes an equalised
// preview "<row>_<column>.png" of channel 3, slice 0 of every listed tile, and prints
// the channels and slices present.

#include <Magick++.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "dbimage.h"
#include "frame.h"
#include "stackequalize.h"
#include "image2d.h"
#include "picturefile.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        cmd.add(dbarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        open_database(env, dbarg.getValue(), {&images}, dbaccess::reading);

        std::vector<int> rows;
        if (images.rows(rows) != 0)
            damaged_listing(dbarg.getValue());
        std::vector<int> columns;
        for (int r : rows) {
            std::cout << r << "\t| ";
            if (images.rowstacks(r, columns) != 0)
                damaged_listing(dbarg.getValue());
            for (int c : columns) {
                std::cout << c << " ";
                image2d img;
                // A tile with slice 0 in another channel only has no preview; the
                // table has said which image it could not find.
                if (images.getimage(r, c, 0, 3, img) != 0)
                    continue;
                Magick::Image picture;
                img.getimage(picture);
                picture.equalize();
                char name[64];
                std::snprintf(name, sizeof name, "%i_%i.png", r, c);
                write_picture_file(picture, name);
                img.del();
            }
            std::cout << "\n";
        }

        std::vector<int> list;
        images.getchannels(list);
        std::cout << "channels: ";
        for (int c : list)
            std::cout << c << " ";
        std::cout << "\n";
        list.clear();
        images.getslices(list);
        std::cout << "slices: ";
        for (int s : list)
            std::cout << s << " ";
        std::cout << "\n";

        close_database(env, {&images});
        return 0;
    });
}
