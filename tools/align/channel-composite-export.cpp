// Writes every slice of an aligned set as a red/blue composite of two of its channels
// into a working directory, named "<red>-<blue>_<aid>_<slice>.png" (the slice with at
// least two digits). Both channels are stretched from [0, 0.0625] onto [0, 1]; where
// the blue channel is bright the red one is suppressed. A slice lacking either
// channel, or a picture that cannot be written, is reported and left out (an earlier
// picture of that name stays as it was); the run then ends with status 1.

#include <Magick++.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "missingimage.h"
#include "picturefile.h"
#include "settools.h"

namespace {

const double kSliceTop = 0.0625;  // stored slices are stretched from [0, this] to [0, 1]
const double kFullScale = 65535;  // the 16-bit quantum's full scale

std::string compositename(int red, int blue, int aid, int slice)
{
    char name[64];  // room for four ints
    std::snprintf(name, sizeof name, "%i-%i_%i_%02i.png", red, blue, aid, slice);
    return name;
}

// The picture of red's size: red (1 - b) r, green 0, blue b, for r of red and b of blue
// at the same pixel (blue read with clamped coordinates), truncated to the quantum.
Magick::Image composite(const image2d& red, const image2d& blue)
{
    Magick::Image picture(Magick::Geometry(red.width, red.height), Magick::Color("black"));
    picture.type(Magick::TrueColorType);
    picture.modifyImage();
    Magick::PixelPacket* p = picture.getPixels(0, 0, red.width, red.height);
    for (int i = 0; i < red.height; i++) {
        for (int j = 0; j < red.width; j++, p++) {
            const double r = red.getpixel(i, j);
            const double b = blue.getpixel(i, j);
            p->red = (Magick::Quantum)((1 - b) * r * kFullScale);
            p->green = 0;
            p->blue = (Magick::Quantum)(b * kFullScale);
        }
    }
    picture.syncPixels();
    return picture;
}

// Reads and stretches one channel of a slice; false after reporting a missing one.
bool stretched(dbalnimage& sets, int aid, int slice, int channel, image2d& img)
{
    if (sets.get_aligned_image(aid, slice, channel, &img) != 0) {
        report_missing_image("set " + std::to_string(aid), slice, channel);
        return false;
    }
    img.normalize(0, kSliceTop);
    return true;
}

// Writes the composites of the slices into work; 1 when one could not be read or
// written (each is reported; a picture not written leaves an earlier one as it was).
int printslices(dbalnimage& sets, int aid, int red, int blue, const std::set<int>& slices,
                const std::string& work)
{
    return in_working_directory(work, [&]() {
        int status = 0;
        for (int s : slices) {
            image2d r, b;
            if (!stretched(sets, aid, s, red, r) || !stretched(sets, aid, s, blue, b)) {
                status = 1;
                continue;
            }
            Magick::Image picture = composite(r, b);
            if (writepicture(picture, compositename(red, blue, aid, s).c_str()) != 0) status = 1;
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
        TCLAP::ValueArg<int> bluearg("b", "bluechannel", "blue channel to get", true, 0, "channel");
        TCLAP::ValueArg<int> redarg("r", "redchannel", "red channel to get", true, 0, "channel");
        TCLAP::ValueArg<std::string> workarg("w", "work", "working directory", true, "", "working");
        cmd.add(dbarg);
        cmd.add(aidarg);
        cmd.add(bluearg);
        cmd.add(redarg);
        cmd.add(workarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        dbalnimage sets;
        open_database(env, dbarg.getValue(), {&images, &sets}, dbaccess::reading);

        const int aid = aidarg.getValue();
        const int red = redarg.getValue();
        const int blue = bluearg.getValue();
        int status = 1;
        std::set<int> slices;
        if (check_set(sets, aid, &slices, {red, blue})) {
            // The mask is only checked for: a set without one ends the run here.
            image2d mask;
            std::cout << "getting mask\n";
            sets.get_aligned_mask(aid, &mask);
            std::cout << "calculating histogram\n";
            std::cout << "printing images\n";
            status = printslices(sets, aid, red, blue, slices, workarg.getValue());
        }
        close_database(env, {&sets, &images});
        return status;
    });
}
