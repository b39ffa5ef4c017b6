/*
 * Copies the bytes of one text file into a new row of the classifier store and prints the id of
 * that row. The work is a lambda handed to run_program: it parses the options, reads the text to
 * its end and only then opens the store, so an unreadable text file leaves the store untouched.
 * The kindtable argument selects both the wording of the text option and the insert call.
 */
#include "kindregistration.h"

#include <fstream>
#include <iostream>

#include "classifierdb.h"
#include "frame.h"

bool read_whole_file(const std::string& path, std::string& text)
{
    text.clear();
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in)
        return false;
    char chunk[511];
    for (;;) {
        in.read(chunk, sizeof chunk);
        // The bytes are appended before the stream state is tested, because the last read normally
        // falls short and sets the fail bit along with the end bit. A file of 600 bytes gives 511,
        // then 89 with the end reached.
        text.append(chunk, static_cast<size_t>(in.gcount()));
        if (in.eof())
            return !in.bad();
        // A read that fails before the end (a directory, an I/O error) never
        // reaches the end of the file: stop here instead of waiting for it.
        if (!in)
            return false;
    }
}

int register_kind(int argc, char** argv, kindtable which)
{
    return run_program(argc, argv, [&]() {
        const bool featurevector = which == kindtable::featurevector;
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<std::string> textarg(
            "t", "text", featurevector ? "feature vector type text" : "classifier type text", true, "",
            "text file");
        cmd.add(dbarg);
        cmd.add(textarg);
        cmd.parse(argc, argv);

        std::string text;
        if (!read_whole_file(textarg.getValue(), text)) {
            std::cout << "ERROR cannot read text file " << textarg.getValue() << "\n";
            return 1;
        }
        std::cout << "inserting \"" << text << "\n";

        classifierdb store;
        if (store.open(dbarg.getValue()) != 0) {
            std::cout << "ERROR cannot open classifier store " << dbarg.getValue() << "\n";
            return 1;
        }
        if (featurevector) {
            const int id = store.add_featurevectortype(text);
            std::cout << "feature vector type inserted as " << id << "\n";
        } else {
            const int id = store.add_classifiertype(text);
            std::cout << "classifier type inserted as " << id << "\n";
        }
        store.close();
        return 0;
    });
}
