// Trains a two-class texture classifier from the samples in "good.db" and "bad.db",
// reports how well it separates its own samples, and paints one aligned slice with
// its verdict into "output.png". Each class is split in two by k-means and every
// group of at least 11 samples gets a naive Bayes model of its own; a vector
// belongs to the class whose best model scores it higher, ties to the first class.
// The feature vector of a sample is the mean of each selected statistic over all
// distances and directions of its window, then the window mean if selected.

#include <Magick++.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "GLCP.h"
#include "dbalnimage.h"
#include "dbtmpfeature.h"
#include "fatal.h"
#include "frame.h"
#include "image2d.h"
#include "missingimage.h"
#include "optionalsets.h"
#include "parallel.h"
#include "picturefile.h"
#include "samplefeatures.h"
#include "statisticoptions.h"
#include "twofoldmodels.h"

namespace {

const int kWindow = 14;
const int kFirst = 7;   // first grid row and column
const int kStep = 8;    // grid spacing
const double kSliceTop = 0.0625;  // stored slices are stretched from [0, this] to [0, 1]

// The feature vectors of records 1 .. maxid - 1 of db (the last record is not
// read), appended to samples as new[] arrays of n values that the caller frees. The
// first record fixes n. Prints the mean of the vectors and of their spreads.
int getsamples(dbtmpfeature& db, GLCP::mask& mask, std::vector<double*>& samples, int& n)
{
    const unsigned int maxid = db.maxid();
    std::vector<char> buffer;
    GLCP g;
    std::vector<double> v, var, summean, sumvar;
    for (unsigned int id = 1; id < maxid; id++) {
        read_record(db, id, buffer, g);
        g.meanthetadelta(mask, v);
        g.varthetadelta(mask, var);
        if (id == 1) {
            n = static_cast<int>(v.size());
            summean.assign(v.size(), 0.0);
            sumvar.assign(var.size(), 0.0);
        } else if (static_cast<int>(v.size()) != n) {
            std::cout << "ERROR feature size not consistant\n";
            fatal_exit(1);
        }
        samples.push_back(new double[v.size() > 0 ? v.size() : 1]);
        for (size_t j = 0; j < v.size(); j++) {
            samples.back()[j] = v[j];
            summean[j] += v[j];
        }
        for (size_t j = 0; j < var.size(); j++)
            sumvar[j] += var[j];
    }
    std::cout << "mean mean: ";
    for (double s : summean)
        std::cout << s / (maxid - 1) << " ";
    std::cout << "\n";
    std::cout << "mean variance: ";
    for (double s : sumvar)
        std::cout << s / (maxid - 1) << " ";
    std::cout << "\n";
    return 0;
}

// Counts the records 1 .. maxid - 1 of db that own scores at least as high as
// other (hits) and the rest (misses). The records are read first, then scored on all
// cores.
int checkcorrect(const classmodels& own, const classmodels& other, dbtmpfeature& db, GLCP::mask& mask, int& hits,
                 int& misses)
{
    const unsigned int maxid = db.maxid();
    std::vector<char> buffer;
    GLCP g;
    std::vector<std::vector<double>> vectors;
    for (unsigned int id = 1; id < maxid; id++) {
        read_record(db, id, buffer, g);
        vectors.emplace_back();
        g.meanthetadelta(mask, vectors.back());
        if (vectors.back().size() != vectors.front().size()) {
            std::cout << "ERROR feature size not consistant\n";
            fatal_exit(1);
        }
    }
    countcorrect(vectors, own, other, hits, misses);
    return 0;
}

// Paints the verdict of every grid point (rows and columns 7, 15, 23, ...) whose
// window lies inside the slice onto picture: red for the first class (also on a
// tie), black for the second; every other pixel keeps the picture's value. The grid
// rows are classified on all cores; the picture is painted and the progress dots
// printed row by row afterwards. Writes the picture to file: returns 0, or -1 after
// an "ERROR " line when it cannot be written (an earlier file stays as it was).
int classifyimage(image2d& slice, Magick::Image& picture, GLCP::mask& mask, const classmodels& good,
                  const classmodels& bad, const std::string& file)
{
    std::cout << "starting classification: " << slice.height << "x" << slice.width << "\n";
    std::vector<int> rows, cols;
    for (int r = kFirst; r < slice.height; r += kStep)
        rows.push_back(r);
    for (int c = kFirst; c < slice.width; c += kStep)
        cols.push_back(c);
    // Per grid point: 0 unpainted (window leaves the slice), 1 red, 2 black.
    std::vector<unsigned char> verdict(rows.size() * cols.size(), 0);
    parallel_for(rows.size(), 0, [&](size_t i) {
        GLCP g;
        std::vector<double> v;
        for (size_t j = 0; j < cols.size(); j++) {
            if (g.init(&slice, rows[i], cols[j], kWindow) != 0)
                continue;
            g.meanthetadelta(mask, v);
            const double gs = static_cast<double>(nbsprob(v.data(), good));
            const double bs = static_cast<double>(nbsprob(v.data(), bad));
            verdict[i * cols.size() + j] = bs > gs ? 2 : 1;
        }
    });
    picture.modifyImage();
    const Magick::Color red("red");  // full red, no green or blue
    const Magick::Color black("black");
    for (size_t i = 0; i < rows.size(); i++) {
        for (size_t j = 0; j < cols.size(); j++) {
            const unsigned char k = verdict[i * cols.size() + j];
            if (k != 0)
                picture.pixelColor(cols[j], rows[i], k == 1 ? red : black);
        }
        std::cout << ".";
        std::cout.flush();
    }
    std::cout << "\n";
    return writepicture(picture, file.c_str());
}

void freesamples(std::vector<double*>& samples)
{
    for (double* x : samples)
        delete[] x;
    samples.clear();
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<int> aidarg("a", "aid", "tile id", true, 0, "id");
        TCLAP::ValueArg<int> idarg("i", "id", "image id", true, 0, "0");
        TCLAP::ValueArg<int> channelarg("c", "channel", "channel", true, 0, "0");
        statistic_options stats("metrp");
        cmd.add(dbarg);
        cmd.add(aidarg);
        cmd.add(idarg);
        cmd.add(channelarg);
        stats.add(cmd);
        cmd.parse(argc, argv);
        GLCP::mask mask = stats.mask();
        // Vectors of no value cannot be told apart: nothing is read or painted.
        if (selected_count(mask) < 1) {
            std::cout << "ERROR no statistic selected\n";
            return 1;
        }

        bdbenv env;
        dbalnimage sets;
        dbtmpfeature good;
        dbtmpfeature bad;
        good.setname("good.db");
        bad.setname("bad.db");
        require_sample_files(dbarg.getValue(), {&good, &bad});
        open_environment(env, dbarg.getValue(), dbaccess::reading);
        open_record_files(env, 0, {&good, &bad}, {});
        // The sets are painted from the sample directory; one of its own has none,
        // and opening them there would make empty tables.
        const bool withsets = open_aligned_sets_if_present(env, dbarg.getValue(), sets);
        env.adddb(&good);
        env.adddb(&bad);
        env.cleanlog();
        auto finish = [&](int status) {
            sets.close();
            if (good.close() != 0)
                status = 1;
            if (bad.close() != 0)
                status = 1;
            env.close();
            return status;
        };

        std::vector<double*> samples;
        int n = 0;
        classmodels goodmodels, badmodels;
        getsamples(good, mask, samples, n);
        trainnb(samples, n, goodmodels);
        freesamples(samples);
        getsamples(bad, mask, samples, n);
        trainnb(samples, n, badmodels);
        freesamples(samples);

        int g1 = 0, g2 = 0, b1 = 0, b2 = 0;
        checkcorrect(goodmodels, badmodels, good, mask, g1, g2);
        checkcorrect(badmodels, goodmodels, bad, mask, b1, b2);
        std::cout << g1 << " : " << g2 << "\n";
        std::cout << b1 << " : " << b2 << "\n";

        const int aid = aidarg.getValue();
        const int slice = idarg.getValue();
        const int channel = channelarg.getValue();
        if (!withsets) {
            std::cout << "ERROR no aligned sets in " << dbarg.getValue() << "\n";
            return finish(1);
        }
        std::cout << "checking aid\n";
        if (sets.checkaid(aid) != 1) {
            std::cout << "ERROR set " << aid << " does not exist\n";
            return finish(1);
        }
        std::cout << "getting channels\n";
        std::set<int> channels;
        sets.get_channels(aid, channels);
        std::cout << "checking for valid channel\n";
        if (channels.count(channel) == 0) {
            std::cout << "ERROR set " << aid << " has no channel " << channel << "\n";
            return finish(1);
        }
        image2d img;
        if (sets.get_aligned_image(aid, slice, channel, &img) != 0) {
            report_missing_image("set " + std::to_string(aid), slice, channel);
            return finish(1);
        }
        img.normalize(0, kSliceTop);
        Magick::Image picture;
        img.getimage(picture);
        if (classifyimage(img, picture, mask, goodmodels, badmodels, "output.png") != 0)
            return finish(1);
        return finish(0);
    });
}
