// Collects the training samples of the two texture classes: the co-occurrence record
// of every sampled pixel of one aligned slice whose mask block is uniformly light
// goes to "good.db", uniformly dark to "bad.db", both in the sample environment.
// Existing sample files are appended to.

#include <Magick++.h>

#include <iostream>
#include <set>
#include <string>

#include "GLCP.h"
#include "databuffer.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "dbtmpfeature.h"
#include "fatal.h"
#include "frame.h"
#include "image2d.h"
#include "missingimage.h"
#include "picturefile.h"
#include "samplecollect.h"

namespace {

const int kWindow = 14;
const int kProbeRow = 40;
const int kProbeColumn = 40;
const int kBorder = 8;        // first sampled row and column, and margin at the end
const int kStep = 2;
const int kBlockHalf = 7;     // mask block of 14 x 14 pixels
const double kDark = 0.25;    // blocks below: bad texture
const double kLight = 0.75;   // blocks above: good texture
const double kSliceTop = 0.0625;  // stored slices are stretched from [0, this] to [0, 1]

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> maskarg("m", "mask", "maskimage", true, "", "image");
        TCLAP::ValueArg<int> aidarg("a", "aid", "tile id", true, 0, "id");
        TCLAP::ValueArg<int> idarg("i", "id", "image d", true, 0, "0");
        TCLAP::ValueArg<int> channelarg("c", "channel", "channel", true, 0, "0");
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<std::string> tmpdbarg("t", "tmpdb", "temp db", true, "", "tmp db");
        cmd.add(maskarg);
        cmd.add(aidarg);
        cmd.add(idarg);
        cmd.add(channelarg);
        cmd.add(dbarg);
        cmd.add(tmpdbarg);
        cmd.parse(argc, argv);

        bdbenv env;
        bdbenv sampleenv;
        dbimage images;
        dbalnimage sets;
        dbtmpfeature good;
        dbtmpfeature bad;
        open_database(env, dbarg.getValue(), {&images, &sets}, dbaccess::reading);
        open_environment(sampleenv, tmpdbarg.getValue(), dbaccess::writing);
        bad.setname("bad.db");
        good.setname("good.db");
        // Every ending after this point closes the same tables in the same order.
        auto finish = [&](int status) {
            if (bad.close() != 0)
                status = 1;
            if (good.close() != 0)
                status = 1;
            close_database(env, {&sets, &images});
            sampleenv.close();
            unlock_database(tmpdbarg.getValue());
            return status;
        };

        std::cout << "checking aid\n";
        Magick::Image picture;
        picture.read(maskarg.getValue());
        image2d mask;
        if (mask.load(picture, 4) != 0) {
            std::cout << "ERROR cannot read the pixels of mask " << maskarg.getValue() << "\n";
            return finish(1);
        }

        const int aid = aidarg.getValue();
        const int slice = idarg.getValue();
        const int channel = channelarg.getValue();
        if (sets.checkaid(aid) != 1) {
            std::cout << "invalid aid\n";
            return finish(1);
        }
        std::cout << "getting channels\n";
        std::set<int> channels;
        sets.get_channels(aid, channels);
        std::cout << "checking for valid channel\n";
        if (channels.count(channel) == 0) {
            std::cout << "invalid channel\n";
            return finish(1);
        }

        image2d img;
        if (sets.get_aligned_image(aid, slice, channel, &img) != 0) {
            report_missing_image("set " + std::to_string(aid), slice, channel);
            return finish(1);
        }
        img.normalize(0, kSliceTop);
        // The mask is read at the slice's own coordinates; one that does not cover
        // the slice would label samples with its border's shade.
        if (mask.height < img.height || mask.width < img.width) {
            std::cout << "ERROR mask of " << mask.height << "x" << mask.width << " does not cover the slice of "
                      << img.height << "x" << img.width << "\n";
            return finish(1);
        }

        // The record length comes from a probe window; a slice too small for it
        // would give a length that no sampled window has.
        GLCP glcp;
        databuffer buffer;
        if (glcp.init(&img, kProbeRow, kProbeColumn, kWindow) != 0) {
            std::cout << "ERROR slice of " << img.height << "x" << img.width
                      << " is too small for the probe window at " << kProbeRow << " " << kProbeColumn
                      << "\n";
            return finish(1);
        }
        glcp.serialize(buffer);
        const int length = buffer.size();
        bad.setrecsize(length);
        good.setrecsize(length);
        open_record_files(sampleenv, 0, {&bad, &good}, {&good, &bad});
        for (dbtmpfeature* f : {&good, &bad}) {
            if (f->recsize != length) {
                std::cout << "ERROR " << f->dbname << " holds records of " << f->recsize
                          << " bytes, the samples have " << length << "\n";
                return finish(1);
            }
        }

        Magick::Image out;
        img.getimage(out);
        write_picture_file(out, "blah.png");
        std::cout << "im max " << img.max() << "\n";

        GLCP readback;
        long count = 0;
        if (img.height > 2 * kBorder && img.width > 2 * kBorder) {
            for (int i = kBorder; i < img.height - kBorder; i += kStep) {
                for (int j = kBorder; j < img.width - kBorder; j += kStep) {
                    const double s = getshade(mask, i, j, kBlockHalf);
                    // A mixed block (-1) is neither class.
                    const bool dark = s >= 0 && s < kDark;
                    const bool light = s > kLight;
                    if (!dark && !light)
                        continue;
                    count++;
                    if (glcp.init(&img, i, j, kWindow) != 0)
                        continue;
                    glcp.serialize(buffer);
                    readback.deserialize(buffer.getptr(), buffer.size());
                    glcp.checkequal(readback);
                    dbtmpfeature& file = dark ? bad : good;
                    if (buffer.size() != file.recsize || file.insert(buffer.getptr()) == 0) {
                        if (buffer.size() != file.recsize)
                            std::cout << "ERROR record of " << buffer.size() << " bytes at " << i << " " << j
                                      << "\n";
                        return finish(1);
                    }
                }
                if (i % 5 == 0) {
                    std::cout << ".";
                    std::cout.flush();
                }
            }
        }

        // Both files reach the disk before either count is read: a class without
        // samples ends the run there, and the other class keeps its records.
        if (bad.sync() != 0 || good.sync() != 0)
            return finish(1);
        std::cout << "\n";
        const unsigned int goods = good.maxid();
        const unsigned int bads = bad.maxid();
        std::cout << "good " << goods << " bad " << bads << "\n";
        std::cout << "total " << count << "\n";
        return finish(0);
    });
}
