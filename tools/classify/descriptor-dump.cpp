// Prints every feature series of one co-occurrence sample file as text: eight lines
// a record, direction 0 first; within a line the entropy, contrast, correlation and
// power of each distance ascending, then the window mean. The last record of the
// file is not read.

#include <iostream>
#include <string>
#include <vector>

#include "GLCP.h"
#include "dbtmpfeature.h"
#include "frame.h"
#include "samplefeatures.h"
#include "statisticoptions.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<std::string> filearg("f", "file", "database file", true, "", "file");
        cmd.add(dbarg);
        cmd.add(filearg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbtmpfeature file;
        file.setname(filearg.getValue());
        open_sample_files(env, dbarg.getValue(), {&file});

        const unsigned int maxid = file.maxid();
        std::vector<char> buffer;
        GLCP g;
        std::vector<double*> series;
        for (unsigned int id = 1; id < maxid; id++) {
            read_record(file, id, buffer, g);
            int n = 0;
            series.clear();
            g.getfeaturets(series, n);
            for (double* row : series) {
                for (int j = 0; j < n; j++)
                    std::cout << row[j] << " ";
                std::cout << "\n";
                delete[] row;
            }
        }
        return close_sample_files(env, dbarg.getValue(), {&file});
    });
}
