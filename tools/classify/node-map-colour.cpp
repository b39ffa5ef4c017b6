// Colours the slices of one channel of an aligned set by map node: for every slice
// of id 15 or less with a slice before and after it, the gradient texture vector of
// every pixel is classified by a trained map and the winner's first three grid
// coordinates c0, c1, c2 become the pixel's colour in "class<slice id>.tif":
//
//     red   = trunc((c0 + 1) / 6 x 65535)    16-bit channel values, so that
//     green = trunc((c1 + 1) / 6 x 65535)    c = round(n x value / 65535) - 1 gives
//     blue  = trunc((c2 + 1) / 6 x 65535)    the coordinate back (n = 6); black
//                                            (all 0) is a pixel without vector
//
// The divisor 6 is fixed: maps of fewer than three dimensions, or with more than six
// nodes on one of the first three, are refused. The environment is opened private
// and without a log.

#include <Magick++.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "clampedint.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "gradientwindow.h"
#include "image2d.h"
#include "parallel.h"
#include "picturefile.h"
#include "settools.h"
#include "som.h"
#include "texturefeature.h"

namespace {

const unsigned kOpenFlags = 8721;  // create, threads, cache; private; no log, no transactions
const int kLastSlice = 15;
const int kLevels = 6;
const int kCoded = 3;  // coordinates that become colours

Magick::Quantum channel_value(int c)
{
    return Magick::Quantum(truncated((c + 1) / double(kLevels) * 65535));
}

// Colours one window into picture (rows x cols): every pixel with a vector gets its
// winner's colour, every other pixel black. Counts the pixels with a vector and
// those masked out. A window whose angles cannot be taken ends the process at its
// first such pixel in row order.
void colour_window(const texturefeature& f, const som& map, Magick::Image& picture, int rows, int cols,
                   long& valid, long& masked)
{
    std::vector<int> status(size_t(rows) * cols);
    std::vector<int> winners(size_t(rows) * cols);
    std::vector<texturefeature::fault> faults(rows);  // the first of each row
    parallel_for(size_t(rows), 0, [&](size_t r) {
        double v[texturefeature::kLength];
        double dist;
        texturefeature::fault why;
        faults[r].kind = 0;
        int guess = -1;  // neighbouring pixels mostly share their node
        for (int c = 0; c < cols; c++) {
            const size_t at = r * cols + c;
            status[at] = f.compute(int(r), c, v, why);
            if (status[at] == 0)
                guess = winners[at] = map.nearest(v, dist, guess);
            else if (status[at] == -3 && faults[r].kind == 0)
                faults[r] = why;
        }
    });
    valid = 0;
    masked = 0;
    for (size_t at = 0; at < status.size(); at++) {
        if (status[at] == -3)
            texturefeature::report_fault(faults[at / cols]);
        if (status[at] == 0)
            valid++;
        else if (status[at] == -2)
            masked++;
    }
    picture.modifyImage();
    Magick::PixelPacket* px = picture.getPixels(0, 0, cols, rows);
    std::vector<int> coords(map.ndims);
    for (size_t at = 0; at < status.size(); at++) {
        Magick::PixelPacket& p = px[at];
        p.opacity = 0;
        if (status[at] != 0) {
            p.red = p.green = p.blue = 0;
            continue;
        }
        map.decode(winners[at], coords.data());
        p.red = channel_value(coords[0]);
        p.green = channel_value(coords[1]);
        p.blue = channel_value(coords[2]);
    }
    picture.syncPixels();
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<int> aidarg("a", "aid", "aligned image id", true, 0, "aligned image id");
        TCLAP::ValueArg<int> channelarg("c", "channel", "channel to get", true, 0, "channel");
        TCLAP::ValueArg<std::string> somarg("s", "som", "som xml file", true, "", "som");
        TCLAP::ValueArg<std::string> maskarg("m", "mask", "image mask", true, "", "imagemask");
        cmd.add(dbarg);
        cmd.add(aidarg);
        cmd.add(channelarg);
        cmd.add(somarg);
        cmd.add(maskarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        dbalnimage sets;
        som map;
        map.init(nullptr, somarg.getValue());
        if (map.ndims < kCoded) {
            std::cout << "ERROR map of " << map.ndims << " dimensions: colours need three\n";
            return 1;
        }
        for (int j = 0; j < kCoded; j++) {
            if (map.dims[j] > kLevels) {
                std::cout << "ERROR map of " << map.dims[j] << " nodes on dimension " << j << ": colours code at most "
                          << kLevels << "\n";
                return 1;
            }
        }

        std::cout << "switching flags\n";
        env.openflags = kOpenFlags;
        open_database(env, dbarg.getValue(), {&images, &sets}, dbaccess::reading_alone);
        auto finish = [&](int status) {
            close_database(env, {&sets, &images});
            return status;
        };

        const int aid = aidarg.getValue();
        const int channel = channelarg.getValue();
        std::set<int> slices;
        if (!check_set(sets, aid, &slices, {channel}))
            return finish(1);

        Magick::Image maskpicture;
        maskpicture.read(maskarg.getValue());
        image2d mask;
        if (mask.load(maskpicture, 4) != 0) {
            std::cout << "ERROR cannot read the pixels of mask " << maskarg.getValue() << "\n";
            return finish(1);
        }

        std::vector<int> ids;
        for (int s : slices)
            if (s <= kLastSlice)
                ids.push_back(s);
        if (ids.size() < 3) {
            std::cout << "ERROR set " << aid << " has " << ids.size() << " slices of id " << kLastSlice
                      << " or less, a window needs three\n";
            return finish(1);
        }

        std::cout << "starting calc features\n";
        gradientwindow window(sets, aid, channel, mask, ids);
        std::cout << "first load complete\n";
        Magick::Image picture(Magick::Geometry(mask.width, mask.height), Magick::Color(0, 0, 0, 0));
        picture.type(Magick::TrueColorType);
        picture.depth(16);
        picture.matte(false);

        texturefeature f;
        bool written = true;
        for (int p = 1; p + 1 < int(ids.size()); p++) {
            if (window.ready()) {
                std::cout << "initalizing features\n";
                std::cout.flush();
                image2d** w = window.slices();
                f.init(w, &mask);
                std::cout << "calculating fatures\n";
                std::cout.flush();
                long valid = 0, masked = 0;
                colour_window(f, map, picture, mask.height, mask.width, valid, masked);
                std::cout << "contain " << valid << "/" << masked << " good pixels\n";
                char name[512];
                std::snprintf(name, sizeof name, "class%i.tif", ids[p]);
                if (writepicture(picture, name) != 0)
                    written = false;
            }
            window.advance(p);
        }
        return finish(written && !window.failed() ? 0 : 1);
    });
}
