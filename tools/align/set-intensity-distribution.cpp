// Prints the grey-level histogram of one channel of an aligned set, over all its
// slices and inside its mask, as one line of counts for plotting: "max: " and the
// highest bin holding a count, then the counts of the 4096 bins up to it (a value v
// falls in bin round(4095 v)). Without a counted pixel that is "max: -1" and an empty
// line. A slice the set lacks is reported and left out; the run then ends with
// status 1.

#include <iostream>
#include <set>
#include <string>

#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "histequalize.h"
#include "image2d.h"
#include "missingimage.h"
#include "settools.h"

namespace {

const int kBins = 4096;

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<int> aidarg("a", "aid", "aligned image id", true, 0, "aligned image id");
        TCLAP::ValueArg<int> channelarg("c", "channel", "channel to get", true, 0, "channel");
        cmd.add(dbarg);
        cmd.add(aidarg);
        cmd.add(channelarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        dbalnimage sets;
        open_database(env, dbarg.getValue(), {&images, &sets}, dbaccess::reading);

        const int aid = aidarg.getValue();
        const int channel = channelarg.getValue();
        int status = 1;
        std::set<int> slices;
        if (check_set(sets, aid, &slices, {channel})) {
            status = 0;
            histequalize hist;
            hist.init(kBins);
            image2d mask;
            std::cout << "getting mask\n";
            sets.get_aligned_mask(aid, &mask);
            std::cout << "calculating histogram\n";
            for (int s : slices) {
                image2d img;
                if (sets.get_aligned_image(aid, s, channel, &img) != 0) {
                    report_missing_image("set " + std::to_string(aid), s, channel);
                    status = 1;
                    continue;
                }
                std::cout << s << " " << img.height << "x" << img.width << "\n";
                hist.addimage(&img, &mask);
            }
            hist.printR();
        }
        close_database(env, {&sets, &images});
        return status;
    });
}
