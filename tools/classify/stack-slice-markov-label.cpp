// Labels one slice of one channel of an aligned set pixel by pixel with a stored
// Markov model set, optionally within a region drawn as a mask picture, and writes
// the stretched slice (myimage_ID.png), the red and blue class overlay
// (class_ID.png) and the histogram-separated slice (seperated_ID.png): all three or,
// when one cannot be written, none (the run then ends with status 1).

#include <Magick++.h>

#include <iostream>
#include <memory>
#include <string>

#include "GLCPimage.h"
#include "classifierdb.h"
#include "dbalnimage.h"
#include "dbhmm.h"
#include "frame.h"
#include "image2d.h"
#include "missingimage.h"
#include "picturefile.h"
#include "pictureset.h"
#include "settools.h"
#include "statisticoptions.h"

namespace {

const double kSliceTop = 0.0625;  // stored slices are stretched from [0, this] to [0, 1]

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option("d", "image database dirctory"));
        TCLAP::ValueArg<std::string> sqlitearg("s", "sqlite", "hmm sqlitedb", true, "", "sqlite database");
        TCLAP::ValueArg<int> aidarg("a", "aid", "tile id", true, 0, "id");
        TCLAP::ValueArg<int> idarg("i", "id", "image d", true, 0, "0");
        TCLAP::ValueArg<int> channelarg("c", "channel", "channel", true, 0, "0");
        statistic_options stats("");
        TCLAP::ValueArg<int> midarg("m", "mid", "model number", true, 1, "the model number to use");
        TCLAP::ValueArg<std::string> maskarg("k", "mask", "image mask", false, "", "image mask");
        cmd.add(dbarg);
        cmd.add(sqlitearg);
        cmd.add(aidarg);
        cmd.add(idarg);
        cmd.add(channelarg);
        stats.add(cmd);
        cmd.add(midarg);
        cmd.add(maskarg);
        cmd.parse(argc, argv);

        std::cout << "hmmdbdir = \"" << sqlitearg.getValue() << "\"\n";
        bdbenv env;
        dbalnimage sets;
        open_database(env, dbarg.getValue(), {&sets}, dbaccess::reading);
        // The store is only read: one that does not exist is refused, not made.
        classifierdb store;
        if (store.openexisting(sqlitearg.getValue()) != 0) {
            close_database(env, {&sets});
            return 1;
        }
        dbhmm models;
        models.init(&store, midarg.getValue(), 0, 0, 0);
        GLCP::mask mask = stats.mask();

        const int aid = aidarg.getValue(), slice = idarg.getValue(), channel = channelarg.getValue();
        image2d img;
        bool read = false;
        if (check_set(sets, aid, nullptr, {channel})) {
            if (sets.get_aligned_image(aid, slice, channel, &img) != 0) {
                report_missing_image("set " + std::to_string(aid), slice, channel);
            } else {
                img.normalize(0, kSliceTop);
                read = true;
            }
        }
        std::cout << "\n";
        close_database(env, {&sets});
        if (!read)
            return 1;

        std::unique_ptr<image2d> region;
        if (!maskarg.getValue().empty()) {
            Magick::Image picture;
            picture.read(maskarg.getValue());
            region.reset(new image2d);
            if (region->load(picture, 4) != 0) {
                std::cout << "ERROR cannot read the pixels of mask " << maskarg.getValue() << "\n";
                return 1;
            }
        }
        const std::string id = std::to_string(slice);
        // The three pictures of the slice replace the earlier ones together, once all
        // three are written.
        pictureset pictures;
        Magick::Image picture;
        img.getimage(picture);
        if (writepicture(picture, ("myimage_" + id + ".png").c_str()) != 0)
            return 1;

        GLCPimage classes;
        if (classes.classifyimage(&img, &models, mask, 1, region.get()) != 0)
            return 1;
        if (classes.overlay(picture) != 0 || writepicture(picture, ("class_" + id + ".png").c_str()) != 0)
            return 1;
        Magick::Image separated;
        img.getimage(separated);
        if (classes.seperate_histogram(separated) != 0 ||
            writepicture(separated, ("seperated_" + id + ".png").c_str()) != 0)
            return 1;
        return pictures.commit() == 0 ? 0 : 1;
    });
}
