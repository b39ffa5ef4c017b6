// Prints the tile rows of the raw database on one line, then for each row the tile
// columns that hold slice 0.

#include <iostream>
#include <vector>

#include "dbimage.h"
#include "frame.h"
#include "stackequalize.h"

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
        for (int r : rows)
            std::cout << r << " ";
        std::cout << "\n";
        std::vector<int> columns;
        for (int r : rows) {
            if (images.rowstacks(r, columns) != 0)
                damaged_listing(dbarg.getValue());
            for (int c : columns)
                std::cout << c << " ";
            std::cout << "\n";
        }

        close_database(env, {&images});
        return 0;
    });
}
