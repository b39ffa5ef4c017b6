// Trains a self-organising map of 6 x 6 x 6 nodes on the gradient texture records
// of "tmpfeature.db": a new map of random nodes, or one resumed from a state file.
// One run is one training run of the map (whole cycles over the records 2100000 to
// 4599999 until 18174950 updates are made or the schedule ends), saved to the
// state file given with --xml; later runs resume from it.
//
// The environment is opened private (regions in this process) with a log.

#include <iostream>
#include <string>
#include <vector>

#include "dbtmpfeature.h"
#include "frame.h"
#include "som.h"
#include "stackequalize.h"
#include "texturefeature.h"

namespace {

const unsigned kOpenFlags = 11025;  // create, threads, cache, log, transactions; private
const int kSide = 6;

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option("d", "database dirctory", "database"));
        TCLAP::ValueArg<std::string> resumearg("r", "resume", "resume file", false, "", "resume xml file");
        TCLAP::ValueArg<std::string> xmlarg("x", "xml", "xml out file", false, "", "resume out xml file");
        cmd.add(dbarg);
        cmd.add(resumearg);
        cmd.add(xmlarg);
        cmd.parse(argc, argv);

        // A run trains for minutes: where its map goes is settled first.
        const std::string out = xmlarg.getValue();
        if (out.empty()) {
            std::cout << "ERROR no state file to save the map to: give one with --xml\n";
            return 1;
        }
        if (!writable_file_path(out)) {
            std::cout << "ERROR cannot write map state file " << out << "\n";
            return 1;
        }

        // The records are the harvest's: a directory without them (a mistyped path,
        // say) is refused before the environment, its log or the file is made there.
        const std::string dir = dbarg.getValue();
        dbtmpfeature features;
        if (!dbtmpfeature::present(dir, features.dbname)) {
            std::cout << "ERROR no record file " << features.dbname << " in " << dir << "\n";
            return 1;
        }

        bdbenv env;
        som map;
        std::cout << "switching flags\n";
        env.openflags = kOpenFlags;
        open_environment(env, dir, dbaccess::writing);
        features.setrecsize(texturefeature::kRecordBytes);
        open_record_files(env, 0, {&features}, {&features});
        env.cleanlog();

        int status = 0;
        if (!resumearg.getValue().empty()) {
            map.init(&features, resumearg.getValue());
        } else {
            std::vector<int> dims = {kSide, kSide, kSide};
            map.init(&features, texturefeature::kLength, dims);
        }
        if (map.run(out) != 0)
            status = 1;
        if (features.close() != 0)
            status = 1;
        env.close();
        return status;
    });
}
