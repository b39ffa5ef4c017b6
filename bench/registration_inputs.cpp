// Reads an image database the way the registration and assembly programs do, for
// bench/registration_compare.py: writes the slice pairs a registration sees as raw
// files for a peer to register, and times the stored-record codec on one core.
//
//   registration-inputs DIR tiles OUT     every raw tile's 30 registered images
//                                         (slices 5-14, channels 0-2) as
//                                         OUT/tile_R_C_S_CH.raw
//   registration-inputs DIR sets LEVEL OUT every set's 30 (slices 5-14, channels
//                                         1, 0, 2) as OUT/set_AID_S_CH.raw
//   registration-inputs DIR codec LEVEL   one core: decodes every record a join
//                                         building LEVEL reads (raw tiles for 0, the
//                                         sets of LEVEL - 1 above) and encodes every
//                                         image record of LEVEL's sets; prints
//                                         "decode S records N" and "encode S records N"
//
// A raw file holds rows x cols little-endian doubles, row by row; its size is on
// the line "NAME ROWS COLS" of OUT/index.txt.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "wltcompress.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void writeraw(const std::string& dir, const std::string& name, const image2d& img,
              std::ofstream& index)
{
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(img.data), (std::streamsize)(img.npixels() * sizeof(double)));
    index << name << " " << img.height << " " << img.width << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: registration-inputs DIR tiles OUT | sets LEVEL OUT | codec LEVEL\n";
        return 2;
    }
    const std::string dir = argv[1], mode = argv[2];
    std::streambuf* saved = std::cout.rdbuf();
    std::ofstream devnull("/dev/null");
    std::cout.rdbuf(devnull.rdbuf());  // the tables' own progress lines
    bdbenv env;
    dbimage raw;
    dbalnimage sets;
    open_database(env, dir, {&raw, &sets});
    int status = 0;

    if (mode == "tiles") {
        const std::string out = argv[3];
        std::ofstream index(out + "/index.txt");
        std::vector<int> rows;
        raw.rows(rows);
        for (int r : rows) {
            std::vector<int> cols;
            raw.rowstacks(r, cols);
            for (int c : cols)
                for (int slice = 5; slice <= 14; slice++)
                    for (int channel = 0; channel <= 2; channel++) {
                        image2d img;
                        if (raw.getimage(r, c, slice, channel, img) != 0) continue;
                        writeraw(out, "tile_" + std::to_string(r) + "_" + std::to_string(c) + "_" +
                                          std::to_string(slice) + "_" + std::to_string(channel) + ".raw",
                                 img, index);
                    }
        }
    } else if (mode == "sets" && argc >= 5) {
        const std::string out = argv[4];
        std::ofstream index(out + "/index.txt");
        std::vector<int> aids;
        sets.get_align_sets(std::stoi(argv[3]), aids);
        for (int aid : aids)
            for (int slice = 5; slice <= 14; slice++)
                for (int channel : {1, 0, 2}) {
                    image2d img;
                    if (sets.get_aligned_image(aid, slice, channel, &img) != 0) continue;
                    writeraw(out, "set_" + std::to_string(aid) + "_" + std::to_string(slice) + "_" +
                                      std::to_string(channel) + ".raw",
                             img, index);
                }
    } else if (mode == "codec") {
        const int level = std::stoi(argv[3]);
        double decode = 0, encode = 0;
        int decoded = 0, encoded = 0;
        auto timedecode = [&](const std::function<int(image2d&)>& read) {
            image2d img;
            auto t0 = std::chrono::steady_clock::now();
            if (read(img) == 0) {
                decode += seconds_since(t0);
                decoded++;
            }
        };
        if (level == 0) {
            std::vector<int> slices, channels, rows;
            raw.getslices(slices);
            raw.getchannels(channels);
            raw.rows(rows);
            for (int r : rows) {
                std::vector<int> cols;
                raw.rowstacks(r, cols);
                for (int c : cols)
                    for (int ch : channels)
                        for (int s : slices)
                            timedecode([&](image2d& img) { return raw.getimage(r, c, s, ch, img); });
            }
        } else {
            std::vector<int> below;
            sets.get_align_sets(level - 1, below);
            for (int aid : below) {
                std::vector<int> slices, channels;
                sets.getslices(aid, slices);
                sets.getchannels(aid, channels);
                timedecode([&](image2d& img) { return sets.get_aligned_mask(aid, &img); });
                for (int ch : channels)
                    for (int s : slices)
                        timedecode([&](image2d& img) { return sets.get_aligned_image(aid, s, ch, &img); });
            }
        }
        std::vector<int> built;
        sets.get_align_sets(level, built);
        for (int aid : built) {
            std::vector<int> slices, channels;
            sets.getslices(aid, slices);
            sets.getchannels(aid, channels);
            for (int ch : channels)
                for (int s : slices) {
                    image2d img;
                    if (sets.get_aligned_image(aid, s, ch, &img) != 0) continue;
                    wltcompress record;
                    auto t0 = std::chrono::steady_clock::now();
                    record.compressimage(img, true);
                    encode += seconds_since(t0);
                    encoded++;
                }
        }
        std::cout.rdbuf(saved);
        std::printf("decode %.3f records %d\nencode %.3f records %d\n", decode, decoded, encode, encoded);
        std::cout.rdbuf(devnull.rdbuf());
    } else {
        status = 2;
    }
    close_database(env, {&raw, &sets});
    std::cout.rdbuf(saved);
    return status;
}
