// Takes seven stack-to-stack offsets and runs the volume pipeline: its assembly step,
// a 3 x 3 x 3 median filter, the 0.1% contrast stretch, gamma 1/2.2 and slice output
// under the prefix "aln_2". The assembly step only empties the volume and lists the
// tile rows of the raw table, so the pipeline runs on an empty volume: the run writes
// no image and returns 0. The offsets are required but not used.

#include <iostream>

#include "dbimage.h"
#include "frame.h"
#include "image3d.h"
#include "volumebuild.h"

namespace {

const int kMode = 2;
const int kMedianSize = 3;
const double kGamma = 0.45454545454545453;  // 1 / 2.2

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option("i"));
        TCLAP::ValueArg<int> abarg("a", "aboffset", "Stack A", true, 65, "stack");
        TCLAP::ValueArg<int> bcarg("b", "bcoffset", "Stack B", true, 66, "stack");
        TCLAP::ValueArg<int> cdarg("c", "cdoffset", "Stack B", true, 66, "stack");
        TCLAP::ValueArg<int> dearg("d", "deoffset", "Stack B", true, 66, "stack");
        TCLAP::ValueArg<int> efarg("e", "efoffset", "Stack B", true, 66, "stack");
        TCLAP::ValueArg<int> fgarg("f", "fgoffset", "Stack B", true, 66, "stack");
        TCLAP::ValueArg<int> gharg("g", "ghoffset", "Stack B", true, 66, "stack");
        cmd.add(dbarg);
        cmd.add(abarg);
        cmd.add(bcarg);
        cmd.add(cdarg);
        cmd.add(dearg);
        cmd.add(efarg);
        cmd.add(fgarg);
        cmd.add(gharg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        std::cout << "opening database\n";
        open_database(env, dbarg.getValue(), {&images}, dbaccess::reading);
        std::cout << "cleaning log\n";

        image3d vol;
        align(abarg.getValue(), bcarg.getValue(), cdarg.getValue(), dearg.getValue(), efarg.getValue(),
              fgarg.getValue(), gharg.getValue(), kMode, vol, images);
        vol.medianfilter(kMedianSize);
        vol.normalizeminmax();
        vol.gamma(kGamma);
        vol.write("aln_2");

        close_database(env, {&images});
        return 0;
    });
}
