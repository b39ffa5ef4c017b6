// End-to-end runs of extrema-preview and offset-volume-build on temporary image
// databases: the detector's lines and pictures against the library run here on the
// same stored slice, the refusals, and the volume pipeline that writes nothing.
#include <Magick++.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "aligned_sets.h"
#include "bdbenv.h"
#include "dbalnimage.h"
#include "image2d.h"
#include "full_disk.h"
#include "programrun.h"
#include "scalespace.h"
#include "stdout_death.h"
#include "tempdir.h"
#include "frame.h"
#include "dbimage.h"
#include "volumebuild.h"

namespace {

const int kRows = 64;
const int kCols = 80;

// A dark ground with one bright blob drawn out along a diagonal, which the detector
// finds.
image2d blob_slice()
{
    image2d img;
    img.create(kRows, kCols);
    for (int x = 0; x < kRows; x++)
        for (int y = 0; y < kCols; y++) {
            const double u = ((x - 30) + (y - 44)) / std::sqrt(2.0), v = ((x - 30) - (y - 44)) / std::sqrt(2.0);
            img.data[x * kCols + y] = 0.1 + 0.8 * std::exp(-u * u / 50 - v * v / 128);
        }
    return img;
}

// Grey noise: sharp blurs of it make large pictures, wide blurs small ones.
image2d noise_slice()
{
    image2d img;
    img.create(kRows, kCols);
    unsigned state = 7;
    for (size_t k = 0; k < img.npixels(); k++) {
        state = state * 1103515245u + 12345u;
        img.data[k] = 0.45 + 0.1 * ((state >> 16) & 0x7fff) / 32767.0;
    }
    return img;
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> kPictures = {"output.png",    "sspscale0.png", "sspscale1.png", "sspscale2.png",
                                            "sspscale3.png", "sspscale4.png", "sspscale5.png", "sspscale6.png",
                                            "sspscale7.png", "sspscale8.png"};

image2d read_back(const std::string& file)
{
    Magick::Image pic(file);
    image2d img;
    captured_stdout([&] { img.load(pic, 4); });
    return img;
}

class ExtremaPreview : public ::testing::Test {
protected:
    void SetUp() override
    {
        Magick::InitializeMagick(nullptr);
        image2d flat;
        flat.create(kRows, kCols);
        flat.setall(0.03);
        ASSERT_EQ(write_set(db.path(), {{2, 1, blob_slice()}, {3, 1, flat}, {2, 0, flat}, {4, 1, noise_slice()}}), 0);
    }

    int run(const std::string& args, std::string& out)
    {
        std::string err;
        const int status = run_in(work.path(), program("extrema-preview") + " -d " + db.path() + " " + args, &out, &err);
        EXPECT_EQ(err, "");
        return status;
    }

    tempdir db, work, here;
};

const std::string kChecks =
    "checking aid\ngetting channels\ntrying to find aid: 0\nchecking for valid channel\n";

TEST_F(ExtremaPreview, DrawsTheDetectorsKeypointsOnTheStretchedSlice)
{
    std::string out;
    ASSERT_EQ(run("-a 0 -i 2 -c 1 -m 3", out), 0) << out;
    EXPECT_EQ(files_in(work.path()), kPictures);

    // The same detector run here on the slice as stored, in a directory of its own.
    image2d slice;
    {
        stdout_capture quiet;
        bdbenv env;
        dbalnimage sets;
        env.open(db.path());
        sets.init(env.envptr());
        env.adddb(&sets);
        sets.get_aligned_image(0, 2, 1, &slice);
        sets.close();
        env.close();
    }
    std::string lines;
    Magick::Image want;
    {
        const std::filesystem::path back = std::filesystem::current_path();
        std::filesystem::current_path(here.path());
        scalespace detector;
        lines = captured_stdout([&] {
            slice.getimage_normalized(want);
            detector.analyze(slice, 0.005);
            std::cout << "printing\n";
            detector.print(want);
        });
        std::filesystem::current_path(back);
        std::vector<scalespace::feature> found;
        detector.getfeatures(found);
        ASSERT_FALSE(found.empty());
        bool blob = false;
        for (const auto& f : found)
            blob = blob || (std::abs(f.row - 30) <= 2 && std::abs(f.column - 44) <= 2);
        EXPECT_TRUE(blob) << found.size() << " keypoints";
    }
    EXPECT_EQ(out, kOpening + kChecks + lines);
    EXPECT_EQ(lines.find("drew 0 circles\n"), std::string::npos) << lines;

    // The pictures: the stretched slice with its circles (8 bits a channel in the
    // file), and the nine blurs.
    const image2d got = read_back(work.file("output.png"));
    image2d expected;
    captured_stdout([&] { expected.load(want, 4); });
    ASSERT_EQ(got.npixels(), expected.npixels());
    for (size_t k = 0; k < got.npixels(); k++)
        ASSERT_NEAR(got.data[k], expected.data[k], 1.0 / 255) << "pixel " << k;
    for (int k = 0; k < 9; k++) {
        const std::string name = "sspscale" + std::to_string(k) + ".png";
        const image2d a = read_back(work.file(name)), b = read_back(here.file(name));
        ASSERT_EQ(a.npixels(), b.npixels());
        for (size_t i = 0; i < a.npixels(); i++)
            ASSERT_EQ(a.data[i], b.data[i]) << name << " pixel " << i;
    }

    // --median is read and changes nothing.
    tempdir again;
    std::string other;
    ASSERT_EQ(run_in(again.path(), program("extrema-preview") + " -d " + db.path() + " -a 0 -i 2 -c 1 -m 9", &other),
              0);
    EXPECT_EQ(other, out);
    const image2d second = read_back(again.file("output.png"));
    for (size_t k = 0; k < got.npixels(); k++)
        ASSERT_EQ(second.data[k], got.data[k]) << "pixel " << k;
}

TEST_F(ExtremaPreview, AConstantSliceIsDrawnBlack)
{
    std::string out;
    ASSERT_EQ(run("-a 0 -i 3 -c 1 -m 3", out), 0) << out;
    EXPECT_EQ(out.find(kOpening + kChecks + "image size: 64 80 min: 0.03 scale: inf\ncalculating gaussians\n"), 0u)
        << out;
    EXPECT_EQ(files_in(work.path()), kPictures);
    const image2d got = read_back(work.file("output.png"));
    ASSERT_EQ(got.npixels(), size_t(kRows * kCols));
    EXPECT_EQ(got.max(), 0.0);
}

TEST_F(ExtremaPreview, RefusalsAndAMissingSliceWriteNothing)
{
    const struct {
        const char* what;
        std::string args;
        std::string out;
    } cases[] = {
        {"unknown set", "-a 4 -i 2 -c 1 -m 3",
         kOpening + "checking aid\ninvalid aid\nERROR there is no finished aligned set 4\n"},
        {"channel the set lacks", "-a 0 -i 2 -c 2 -m 3",
         kOpening + kChecks + "invalid channel\nERROR set 0 has no channel 2\n"},
        {"missing slice", "-a 0 -i 7 -c 1 -m 3",
         kOpening + kChecks + "failed to get aligned image\n0 slice: 7 channel: 1\nret: -30988\n"
                              "ERROR set 0 has no slice 7 channel 1\n"},
        {"slice of another channel", "-a 0 -i 3 -c 0 -m 3",
         kOpening + kChecks + "failed to get aligned image\n0 slice: 3 channel: 0\nret: -30988\n"
                              "ERROR set 0 has no slice 3 channel 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(run(c.args, out), 1);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(files_in(work.path()).empty());
    }
}

// Pictures that cannot be saved (a file size limit stands in for a full disk): the
// blurs are reported with an ERROR line and the run ends with status 1 before the
// keypoint picture; every picture of an earlier run stays byte for byte and no
// partial file is left.
TEST_F(ExtremaPreview, AFailedSaveKeepsTheEarlierPictures)
{
    // A first run makes whatever its own files take on a first open.
    std::string out;
    ASSERT_EQ(run("-a 0 -i 2 -c 1 -m 3", out), 0) << out;
    earlier_files earlier(work.path(), kPictures);
    held_database hold(db.path());
    EXPECT_EQ(run_with_file_limit(work.path(), program("extrema-preview") + " -d " + db.path() + " -a 0 -i 2 -c 1 -m 3",
                                  0, &out),
              1)
        << out;
    EXPECT_NE(out.find("\nERROR writing the blurs sspscale0.png to sspscale8.png: "), std::string::npos) << out;
    EXPECT_EQ(out.find("printing"), std::string::npos) << out;
    EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
    EXPECT_EQ(partial_files(work.path()), std::vector<std::string>{});
    EXPECT_EQ(files_in(work.path()), kPictures);
}

// A second run, on the noise slice, whose pictures do not all fit (a file size limit
// stands in for a full disk: its blurs fit, its keypoint picture does not): it ends with
// status 1 and an ERROR line, and replaces none of the first run's ten pictures, not
// even those it wrote whole; no partial file is left.
TEST_F(ExtremaPreview, AFailedSaveReplacesNoPictureOfTheEarlierRun)
{
    const long kLimitKib = 8;
    std::string out;
    ASSERT_EQ(run("-a 0 -i 2 -c 1 -m 3", out), 0) << out;
    const earlier_files earlier = earlier_files::taken(work.path(), kPictures);
    const std::string second = program("extrema-preview") + " -d " + db.path() + " -a 0 -i 4 -c 1 -m 3";
    {
        // Where nothing limits it, the second run writes pictures of its own: the
        // blurs within the limit, the keypoint picture beyond it.
        tempdir elsewhere;
        ASSERT_EQ(run_in(elsewhere.path(), second, &out), 0) << out;
        ASSERT_EQ(earlier.differing_in(elsewhere.path()), kPictures);
        for (const std::string& name : kPictures)
            EXPECT_EQ(std::filesystem::file_size(elsewhere.file(name)) <= size_t(kLimitKib * 1024),
                      name != "output.png")
                << name;
    }
    held_database hold(db.path());
    EXPECT_EQ(run_with_file_limit(work.path(), second, kLimitKib, &out), 1) << out;
    EXPECT_NE(out.find("\nERROR writing output.png: "), std::string::npos) << out;
    EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
    EXPECT_EQ(partial_files(work.path()), std::vector<std::string>{});
    EXPECT_EQ(files_in(work.path()), kPictures);
}

TEST(OffsetVolumeBuild, RunsThePipelineOnAnEmptyVolumeAndWritesNothing)
{
    tempdir db, work;
    const std::string offsets = " -a 65 -b 66 -c 66 -d 66 -e 66 -f 66 -g 66";
    std::string out, err;
    // A directory without an image database is refused, and nothing is made there.
    EXPECT_EQ(run_in(work.path(), program("offset-volume-build") + " -i " + db.path() + offsets, &out, &err), 1);
    EXPECT_EQ(out, "opening database\nERROR no image database in " + db.path() + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(db.path()));
    {
        stdout_capture quiet;
        bdbenv env;
        dbimage images;
        open_database(env, db.path(), {&images});
        close_database(env, {&images});
    }
    ASSERT_EQ(run_in(work.path(), program("offset-volume-build") + " -i " + db.path() + offsets, &out, &err), 0)
        << out << err;
    EXPECT_EQ(out, "opening database\n" + kOpening + "cleaning log\n0>0\n0>0\n");
    EXPECT_TRUE(files_in(work.path()).empty());

    // Every offset is required, although none changes anything.
    for (const char* left_out : {" -a 65", " -g 66"}) {
        std::string args = offsets;
        args.erase(args.find(left_out), 6);
        EXPECT_EQ(run_in(work.path(), program("offset-volume-build") + " -i " + db.path() + args, &out, &err), 1);
        EXPECT_NE(err.find("Required argument missing"), std::string::npos) << err;
        EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(files_in(work.path()).empty());
}

// The paste of offset-volume-build: the sine-weighted overlap, the colour component
// each channel number writes, the column it returns, and the sizes it refuses without
// writing anything.
TEST(OffsetVolumeBuild, AddImageBlendsTheOverlapAndRefusesImagesThatDoNotFit)
{
    Magick::InitializeMagick(nullptr);
    const Magick::Quantum r0 = 1000, g0 = 2000, b0 = 3000;  // the picture's colour before
    struct paste {
        const char* what;
        int start, end, channel;
        int srcrows, srccols, dstrows, dstcols, picrows, piccols;
        int returned;
        std::string out;
    };
    const std::vector<paste> cases = {
        {"red, overlap 100", 10, 110, 0, 512, 512, 512, 600, 512, 600, 522, ""},
        {"green, no overlap", 0, 0, 1, 512, 512, 520, 512, 520, 512, 512, ""},
        {"blue", 88, 100, 2, 512, 512, 512, 600, 512, 600, 600, ""},
        {"another channel is blue", 0, 40, 7, 512, 512, 512, 512, 512, 512, 512, ""},
        {"source one row short", 0, 0, 0, 511, 512, 512, 512, 512, 512, -1,
         "ERROR paste source is 511 x 512 pixels, not 512 x 512\n"},
        {"source one column wide", 0, 0, 0, 512, 513, 512, 600, 512, 600, -1,
         "ERROR paste source is 512 x 513 pixels, not 512 x 512\n"},
        {"source without pixels", 0, 0, 0, 0, 0, 512, 512, 512, 512, -1,
         "ERROR paste source is 0 x 0 pixels, not 512 x 512\n"},
        {"negative start", -1, 10, 0, 512, 512, 512, 600, 512, 600, -1,
         "ERROR paste at column -1: the first column is 0\n"},
        {"destination one column short", 89, 100, 0, 512, 512, 512, 600, 512, 700, -1,
         "ERROR paste destination of 512 x 600 pixels is too small for rows 0 to 511 and columns 89 to 600\n"},
        {"destination one row short", 0, 0, 0, 512, 512, 511, 600, 512, 600, -1,
         "ERROR paste destination of 511 x 600 pixels is too small for rows 0 to 511 and columns 0 to 511\n"},
        {"picture one column short", 89, 100, 0, 512, 512, 512, 700, 512, 600, -1,
         "ERROR paste picture of 512 x 600 pixels is too small for rows 0 to 511 and columns 89 to 600\n"},
        {"picture one row short", 0, 0, 0, 512, 512, 512, 512, 511, 512, -1,
         "ERROR paste picture of 511 x 512 pixels is too small for rows 0 to 511 and columns 0 to 511\n"},
        {"start past the last int column", 2147483000, 2147483100, 0, 512, 512, 512, 600, 512, 600, -1,
         "ERROR paste destination of 512 x 600 pixels is too small for rows 0 to 511 and columns 2147483000 to "
         "2147483511\n"},
    };
    for (const paste& c : cases) {
        SCOPED_TRACE(c.what);
        // Source: 0.8 everywhere but row 0 (1.5) and row 1 (-0.3), which the picture
        // clamps; destination 0.2 everywhere.
        image2d src, dst;
        if (c.srcrows > 0) {
            src.create(c.srcrows, c.srccols);
            src.setall(0.8);
            for (int j = 0; j < c.srccols; j++) {
                src.data[j] = 1.5;
                src.data[c.srccols + j] = -0.3;
            }
        }
        dst.create(c.dstrows, c.dstcols);
        dst.setall(0.2);
        Magick::Image pic(Magick::Geometry(c.piccols, c.picrows), Magick::Color(r0, g0, b0));
        const image2d dstbefore = dst;

        const std::string out = captured_stdout([&] {
            EXPECT_EQ(addimage(c.start, c.end, &dst, &src, &pic, c.channel), c.returned);
        });
        EXPECT_EQ(out, c.out);
        const Magick::PixelPacket* p = pic.getConstPixels(0, 0, c.piccols, c.picrows);
        ASSERT_NE(p, nullptr);
        if (c.returned < 0) {
            // Nothing was written anywhere.
            EXPECT_EQ(0, std::memcmp(dst.data, dstbefore.data, dst.npixels() * sizeof(double)));
            for (size_t k = 0; k < size_t(c.picrows) * c.piccols; k++)
                ASSERT_TRUE(p[k].red == r0 && p[k].green == g0 && p[k].blue == b0) << k;
            continue;
        }
        const int overlap = c.end - c.start;
        for (int i : {0, 1, 2, 300, 511}) {
            const double s = i == 0 ? 1.5 : i == 1 ? -0.3 : 0.8;
            // Columns outside the paste keep what they held.
            if (c.start > 0) {
                EXPECT_EQ(dst.getpixel(i, c.start - 1), 0.2);
            }
            if (c.start + 512 < c.dstcols) {
                EXPECT_EQ(dst.getpixel(i, c.start + 512), 0.2);
            }
            // j = 0 keeps the destination, j = overlap / 2 is the mean, from j = overlap on
            // the source alone.
            if (overlap > 0) {
                EXPECT_NEAR(dst.getpixel(i, c.start), 0.2, 1e-12);
                if (overlap % 2 == 0) {
                    EXPECT_NEAR(dst.getpixel(i, c.start + overlap / 2), (0.2 + s) / 2, 1e-12);
                }
            }
            for (int j = std::max(overlap, 0); j < 512; j += 37) EXPECT_EQ(dst.getpixel(i, c.start + j), s) << j;
            EXPECT_EQ(dst.getpixel(i, c.start + 511), s);

            // The picture takes the source, clamped, in the channel's component only.
            const Magick::Quantum q = i == 0 ? 65535 : i == 1 ? 0 : Magick::Quantum(0.8 * 65535);
            for (int j : {0, overlap / 2, 511}) {
                if (j < 0) continue;
                const Magick::PixelPacket& px = p[size_t(i) * c.piccols + c.start + j];
                EXPECT_EQ(px.red, c.channel == 0 ? q : r0) << i << " " << j;
                EXPECT_EQ(px.green, c.channel == 1 ? q : g0) << i << " " << j;
                EXPECT_EQ(px.blue, c.channel >= 2 ? q : b0) << i << " " << j;
            }
            if (c.start > 0) {
                EXPECT_EQ(p[size_t(i) * c.piccols + c.start - 1].red, r0);
            }
            if (c.start + 512 < c.piccols) {
                EXPECT_EQ(p[size_t(i) * c.piccols + c.start + 512].red, r0);
            }
        }
    }
}

}  // namespace
