// Writes every slice of one channel of an aligned set as a grey picture into a
// working directory: each slice median filtered over 5 x 5 pixels and stretched from
// [0, 0.0625] onto [0, 1], named "<channel>_<aid>_<slice>.png" (the slice with at
// least two digits). Before the pictures, the filtered slices are counted under the
// set's mask into a histogram of 2^24 bins, which ends the run on a grey level outside
// it. A slice the set lacks, or a picture that cannot be written, is reported and left
// out (an earlier picture of that name stays as it was); the run then ends with
// status 1.

#include <Magick++.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "histequalize.h"
#include "image2d.h"
#include "missingimage.h"
#include "picturefile.h"
#include "settools.h"

namespace {

const int kBins = 16777216;  // 2^24: one bin per stored grey level
const int kMedianRadius = 2;
const double kSliceTop = 0.0625;  // stored slices are stretched from [0, this] to [0, 1]

std::string slicename(int channel, int aid, int slice)
{
    char name[64];  // room for three ints
    std::snprintf(name, sizeof name, "%i_%i_%02i.png", channel, aid, slice);
    return name;
}

// Counts the filtered slices under the mask; the slices that cannot be read are
// reported and put in missing. The histogram lives only here.
void calchistogram(dbalnimage& sets, int aid, int channel, const std::set<int>& slices, image2d& mask,
                   std::set<int>& missing)
{
    histequalize hist;
    hist.init(kBins);
    for (int s : slices) {
        image2d img;
        if (sets.get_aligned_image(aid, s, channel, &img) != 0) {
            report_missing_image("set " + std::to_string(aid), s, channel);
            missing.insert(s);
            continue;
        }
        std::cout << s << " " << img.height << "x" << img.width << "\n";
        img.median(kMedianRadius);
        hist.addimage(&img, &mask);
    }
}

// Writes the pictures of the slices into work; 1 when one could not be read or
// written (each is reported; a picture not written leaves an earlier one as it was).
int printslices(dbalnimage& sets, int aid, int channel, const std::set<int>& slices,
                const std::set<int>& missing, const std::string& work)
{
    return in_working_directory(work, [&]() {
        int status = 0;
        for (int s : slices) {
            if (missing.count(s)) {
                status = 1;
                continue;
            }
            image2d img;
            if (sets.get_aligned_image(aid, s, channel, &img) != 0) {
                report_missing_image("set " + std::to_string(aid), s, channel);
                status = 1;
                continue;
            }
            img.median(kMedianRadius);
            img.normalize(0, kSliceTop);
            Magick::Image picture;
            img.getimage(picture);
            if (writepicture(picture, slicename(channel, aid, s).c_str()) != 0) status = 1;
        }
        return status;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<int> aidarg("a", "aid", "aligned image id", true, 0, "aligned image id");
        TCLAP::ValueArg<int> channelarg("c", "channel", "channel to get", true, 0, "channel");
        TCLAP::ValueArg<std::string> workarg("w", "work", "working directory", true, "", "working");
        cmd.add(dbarg);
        cmd.add(aidarg);
        cmd.add(channelarg);
        cmd.add(workarg);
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
            image2d mask;
            std::cout << "getting mask\n";
            sets.get_aligned_mask(aid, &mask);
            std::cout << "calculating histogram\n";
            std::set<int> missing;
            calchistogram(sets, aid, channel, slices, mask, missing);
            std::cout << "printing images\n";
            status = printslices(sets, aid, channel, slices, missing, workarg.getValue());
        }
        close_database(env, {&sets, &images});
        return status;
    });
}
