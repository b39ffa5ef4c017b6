// Harvests the gradient texture vectors of one channel of an aligned set: for every
// window of three neighbouring slices, the vector of every second pixel of every
// second row whose 10 x 10 window lies inside the slice and inside the mask goes as
// one 304-byte record into a fresh "tmpfeature.db" in the environment directory.
//
// The environment is opened private (regions in this process) and without a log.
// The harvest is written under a hidden name and takes the place of the previous
// one only once it is complete (dbtmpfeature::publish): a run refused, killed or
// failed on the way (a full disk, a flat window) leaves the previous harvest as it
// was.

#include <Magick++.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "dbalnimage.h"
#include "dbimage.h"
#include "dbtmpfeature.h"
#include "frame.h"
#include "gradientwindow.h"
#include "image2d.h"
#include "parallel.h"
#include "settools.h"
#include "texturefeature.h"

namespace {

const unsigned kOpenFlags = 8721;  // create, threads, cache; private; no log, no transactions
const int kStep = 2;
const unsigned kProgress = 10000;
const unsigned kMilestone = 100000;
const int kBandRows = 32;  // sampled rows computed together before they are stored

// k, 0, " : ", the intensity bins (a "+" before bin 15), " | ", the direction bins.
void progress_line(unsigned k, const double* v)
{
    std::cout << k << " " << 0 << " : ";
    for (int i = 0; i < 32; i++) {
        if (i == 15)
            std::cout << "+";
        std::cout << v[i] << " ";
    }
    std::cout << "| ";
    for (int i = 32; i < texturefeature::kLength; i++)
        std::cout << v[i] << " ";
    std::cout << "\n";
    std::cout.flush();
}

// Appends the records of the window in w to file, rows and columns 0, 2, 4, ...
// Returns false when a record could not be stored. A window whose angles cannot be
// taken ends the process at its first such pixel; the unfinished harvest is dropped.
bool harvest_window(texturefeature& f, int rows, int cols, dbtmpfeature& file)
{
    const int nrows = (rows + kStep - 1) / kStep;
    const int ncols = (cols + kStep - 1) / kStep;
    const size_t L = texturefeature::kLength;
    std::vector<double> values(size_t(kBandRows) * ncols * L);
    std::vector<int> status(size_t(kBandRows) * ncols);
    std::vector<texturefeature::fault> faults(kBandRows);  // the first of each row
    char record[texturefeature::kRecordBytes];
    for (int band = 0; band < nrows; band += kBandRows) {
        const int n = std::min(kBandRows, nrows - band);
        parallel_for(size_t(n), 0, [&](size_t i) {
            const int r = (band + int(i)) * kStep;
            texturefeature::fault why;
            faults[i].kind = 0;
            for (int j = 0; j < ncols; j++) {
                const size_t at = i * ncols + j;
                status[at] = f.compute(r, j * kStep, &values[at * L], why);
                if (status[at] == -3 && faults[i].kind == 0)
                    faults[i] = why;
            }
        });
        for (size_t at = 0; at < size_t(n) * ncols; at++) {
            if (status[at] == -3) {
                file.abandon();
                texturefeature::report_fault(faults[at / ncols]);
            }
            if (status[at] != 0)
                continue;
            const double* v = &values[at * L];
            texturefeature::torecord(v, record);
            const unsigned k = file.insert(record);
            if (k == 0)
                return false;
            if (k % kProgress == 0) {
                progress_line(k, v);
                if (k % kMilestone == 0) {
                    std::cout << "::" << k << "\n";
                    std::cout.flush();
                }
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<int> aidarg("a", "aid", "aligned image id", true, 0, "aligned image id");
        TCLAP::ValueArg<int> channelarg("c", "channel", "channel to get", true, 0, "channel");
        TCLAP::ValueArg<std::string> maskarg("m", "mask", "image mask", true, "", "imagemask");
        cmd.add(dbarg);
        cmd.add(aidarg);
        cmd.add(channelarg);
        cmd.add(maskarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        dbalnimage sets;
        dbtmpfeature features;
        std::cout << "switching flags\n";
        env.openflags = kOpenFlags;
        // The harvest goes beside the sets it reads: a directory without them is
        // refused before anything is made there.
        require_tables(dbarg.getValue(), {&images, &sets});
        open_environment(env, dbarg.getValue(), dbaccess::writing);
        images.init(env.envptr());
        sets.init(env.envptr());
        env.adddb(&images);
        env.adddb(&sets);
        auto finish = [&](int status) {
            sets.close();
            // A harvest not put in place by now never will be.
            features.abandon();
            images.close();
            if (close_environment(env) != 0)
                status = 1;
            return status;
        };

        const int aid = aidarg.getValue();
        const int channel = channelarg.getValue();
        std::set<int> slices;
        if (!check_set(sets, aid, &slices, {channel}))
            return finish(1);
        const std::vector<int> ids(slices.begin(), slices.end());
        if (ids.size() < 3) {
            std::cout << "ERROR set " << aid << " has " << ids.size() << " slices, a window needs three\n";
            return finish(1);
        }

        Magick::Image picture;
        picture.read(maskarg.getValue());
        image2d mask;
        if (mask.load(picture, 4) != 0) {
            std::cout << "ERROR cannot read the pixels of mask " << maskarg.getValue() << "\n";
            return finish(1);
        }

        // A mask that leaves no window would only give an empty harvest.
        if (!texturefeature::haswindow(mask, kStep)) {
            std::cout << "ERROR mask " << maskarg.getValue()
                      << " leaves no window of 10x10 usable pixels to harvest\n";
            return finish(1);
        }

        gradientwindow window(sets, aid, channel, mask, ids);
        // A mask of another size than the slices cannot be harvested.
        if (window.mismatched())
            return finish(1);

        features.setrecsize(texturefeature::kRecordBytes);
        if (features.initfresh(env.envptr()) != 0)
            return finish(1);
        env.adddb(&features);

        texturefeature f;
        bool stored = true;
        for (int p = 1; p + 1 < int(ids.size()) && stored; p++) {
            if (window.ready()) {
                image2d** w = window.slices();
                f.init(w, &mask);
                stored = harvest_window(f, w[0]->height, w[0]->width, features);
            }
            window.advance(p);
        }
        if (!stored)
            return finish(1);
        // Windows skipped for a slice that could not be used leave a harvest of the
        // others (status 1); one with no record at all does not replace the last.
        unsigned int last = 0;
        const int known = features.lastid(last);
        if (known == DB_NOTFOUND)
            std::cout << "ERROR no window of set " << aid << " could be harvested; the previous harvest stays\n";
        else if (known != 0)
            std::cout << "ERROR cannot read the new " << features.dbname << "; the previous harvest stays\n";
        if (known != 0)
            return finish(1);
        if (features.publish() != 0)
            return finish(1);
        return finish(window.failed() ? 1 : 0);
    });
}
