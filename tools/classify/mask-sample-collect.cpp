// Collects the training samples of the two texture classes: the co-occurrence record
// of every sampled pixel of one aligned slice whose mask block is uniformly light
// goes to "good.db", uniformly dark to "bad.db", both in the sample environment.
// Existing sample files are appended to, and only by a run that completes: the
// records are kept back until the sampling is done, then appended to both files
// together (see dbtmpfeature's beginappend), so that a run killed or failed at any
// moment leaves the files as they were, and the next run takes out what an append
// cut short had added.

#include <Magick++.h>

#include <iostream>
#include <set>
#include <string>
#include <utility>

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
            if (close_environment(sampleenv) != 0)
                status = 1;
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
            std::cout << "ERROR there is no finished aligned set " << aid << "\n";
            return finish(1);
        }
        std::cout << "getting channels\n";
        std::set<int> channels;
        sets.get_channels(aid, channels);
        std::cout << "checking for valid channel\n";
        if (channels.count(channel) == 0) {
            std::cout << "invalid channel\n";
            std::cout << "ERROR set " << aid << " has no channel " << channel << "\n";
            return finish(1);
        }

        image2d img;
        if (sets.get_aligned_image(aid, slice, channel, &img) != 0) {
            report_missing_image("set " + std::to_string(aid), slice, channel);
            return finish(1);
        }
        img.normalize(0, kSliceTop);
        // The mask is read at the slice's own coordinates: one that does not cover
        // the slice would label samples with its border's shade, and a larger one is
        // drawn for another picture.
        if (mask.height < img.height || mask.width < img.width) {
            std::cout << "ERROR mask of " << mask.height << "x" << mask.width << " does not cover the slice of "
                      << img.height << "x" << img.width << "\n";
            return finish(1);
        }
        if (mask.height > img.height || mask.width > img.width) {
            std::cout << "ERROR mask of " << mask.height << "x" << mask.width << " is larger than the slice of "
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
        // What a run that did not end appended goes before anything is added.
        if (dbtmpfeature::undoappend(sampleenv.envptr()) != 0)
            return finish(1);
        open_record_files(sampleenv, 0, {&bad, &good}, {&good, &bad});
        for (dbtmpfeature* f : {&good, &bad}) {
            if (f->recsize != length) {
                std::cout << "ERROR " << f->dbname << " holds records of " << f->recsize
                          << " bytes, the samples have " << length << "\n";
                return finish(1);
            }
        }

        stagedrecords goodrun(tmpdbarg.getValue(), good.dbname, length);
        stagedrecords badrun(tmpdbarg.getValue(), bad.dbname, length);
        for (stagedrecords* run : {&goodrun, &badrun}) {
            if (run->open() != 0) {
                std::cout << "ERROR " << run->failure() << "\n";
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
                    if (buffer.size() != length) {
                        std::cout << "ERROR record of " << buffer.size() << " bytes at " << i << " " << j << "\n";
                        return finish(1);
                    }
                    stagedrecords& run = dark ? badrun : goodrun;
                    if (run.add(buffer.getptr()) != 0) {
                        std::cout << "\nERROR " << run.failure() << "\n";
                        return finish(1);
                    }
                }
                if (i % 5 == 0) {
                    std::cout << ".";
                    std::cout.flush();
                }
            }
        }

        std::cout << "\n";
        // The run's records join the files together, and before either count is
        // read: a class without samples ends the run there, and the other class
        // keeps its records.
        if (dbtmpfeature::beginappend({&good, &bad}) != 0)
            return finish(1);
        bool appended = true;
        for (auto run : {std::make_pair(&goodrun, &good), std::make_pair(&badrun, &bad)}) {
            if (appended && run.first->appendto(*run.second) != 0) {
                if (!run.first->failure().empty())
                    std::cout << "ERROR " << run.first->failure() << "\n";
                appended = false;
            }
        }
        if (!appended || dbtmpfeature::commitappend({&good, &bad}) != 0) {
            // Taken out again at once where the disk allows; else the next run does.
            good.close();
            bad.close();
            dbtmpfeature::undoappend(sampleenv.envptr());
            return finish(1);
        }
        goodrun.remove();
        badrun.remove();
        const unsigned int goods = good.maxid();
        const unsigned int bads = bad.maxid();
        std::cout << "good " << goods << " bad " << bads << "\n";
        std::cout << "total " << count << "\n";
        return finish(0);
    });
}
