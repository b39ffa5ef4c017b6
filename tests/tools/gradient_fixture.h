#ifndef GRADIENT_FIXTURE_H
#define GRADIENT_FIXTURE_H

// Aligned sets for the gradient texture programs: smooth dark textures (values about
// 0.001 to 0.011, the range the gradient texture histogram resolves) without flat
// spots, stored through the tests' set writer; the vectors the programs must find,
// computed here from the stored slices with the library's own steps.

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "aligned_sets.h"
#include "bdbenv.h"
#include "dbalnimage.h"
#include "dbtmpfeature.h"
#include "gradientwindow.h"
#include "image2d.h"
#include "tempdir.h"
#include "texturefeature.h"

// Slice s of a texture of rows x cols pixels; channel shifts its phase.
inline image2d gradient_slice(int rows, int cols, int s, int channel = 1)
{
    image2d img;
    img.create(rows, cols);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            img.data[size_t(r) * cols + c] = 0.006 + 0.0035 * std::sin(0.45 * r + 0.3 * c + 0.7 * s + channel) +
                                            0.0015 * std::sin(0.019 * r * r - 0.21 * c + 1.3 * s);
    return img;
}

// A new set holding the given slice ids of one channel; returns its aid.
inline int write_gradient_set(const std::string& dir, const std::vector<int>& ids, int rows, int cols,
                              int channel = 1)
{
    std::vector<setslice> images;
    for (int s : ids)
        images.push_back({s, channel, gradient_slice(rows, cols, s, channel)});
    return write_set(dir, images);
}

// The prepared slices of a set, read back from the environment at dir.
inline std::vector<image2d> prepared_slices(const std::string& dir, int aid, int channel, const std::vector<int>& ids)
{
    stdout_capture quiet;
    bdbenv env;
    dbalnimage sets;
    env.open(dir);
    sets.init(env.envptr());
    env.adddb(&sets);
    std::vector<image2d> out(ids.size());
    for (size_t k = 0; k < ids.size(); k++) {
        sets.get_aligned_image(aid, ids[k], channel, &out[k]);
        prepare_gradient_slice(out[k]);
    }
    sets.close();
    env.close();
    (void)quiet.text();
    return out;
}

// The vectors (status 0) of the window centred on slices[p], pixels visited rows
// and columns from 0 with the given step, in that order; each with its pixel.
struct windowvector {
    int row, col;
    std::vector<double> v;
};

inline std::vector<windowvector> window_vectors(std::vector<image2d>& slices, int p, image2d& mask, int step)
{
    image2d* w[3] = {&slices[p - 1], &slices[p], &slices[p + 1]};
    texturefeature f;
    f.init(w, &mask);
    std::vector<windowvector> all;
    for (int r = 0; r < slices[p].height; r += step)
        for (int c = 0; c < slices[p].width; c += step) {
            std::vector<double> v(texturefeature::kLength);
            if (f.calc(r, c, v.data()) == 0)
                all.push_back({r, c, v});
        }
    return all;
}

// Every record of the record file name in the environment at dir, as a reader of
// the storage class sees it (none when there is no such file).
inline std::vector<std::string> read_records(const std::string& dir, const std::string& name = "tmpfeature.db")
{
    std::vector<std::string> all;
    stdout_capture quiet;
    bdbenv env;
    env.open(dir);
    dbtmpfeature f;
    f.setname(name);
    if (f.init(env.envptr(), 0) == 0) {
        std::vector<char> buffer(f.recsize);
        for (unsigned id = 1; f.get(id, buffer.data()) == 0; id++)
            all.emplace_back(buffer.data(), buffer.size());
    }
    f.close();
    env.close();
    (void)quiet.text();
    return all;
}

inline std::string record_of(const std::vector<double>& v)
{
    std::string r(texturefeature::kRecordBytes, '\0');
    texturefeature::torecord(v.data(), &r[0]);
    return r;
}

// Standard output with every line of the database library's own text ("ERROR: Db"
// followed by the library's message) replaced by "ERROR: <library>".
inline std::string library_lines_marked(const std::string& out)
{
    std::istringstream in(out);
    std::string line, all;
    while (std::getline(in, line))
        all += (line.rfind("ERROR: Db", 0) == 0 ? std::string("ERROR: <library>") : line) + "\n";
    return all;
}

// What a program prints as it opens an image database in a private environment
// without a log (and, when it cleans the log, the library's refusal).
const std::string kPrivateOpening =
    "switching flags\nopening with flags\ndatabase opened\n"
    "opening imagedb\nassociating...\nassociating...\nassociating...\nassociating...\nimagedb opened\n";

inline std::string gaussian_line(int rows, int cols)
{
    return "calculating gaussian 0.002 image sz: " + std::to_string(rows) + "x" + std::to_string(cols) + "\n";
}

#endif
