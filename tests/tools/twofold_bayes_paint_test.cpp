// End-to-end runs of twofold-bayes-paint on a real temporary database: a two-texture
// slice stored as an aligned set, and "good.db" and "bad.db" holding the windows of
// its two textures, written through the record file.
#include <gtest/gtest.h>

#include <Magick++.h>

#include <cmath>
#include <fstream>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "GLCP.h"
#include "aligned_sets.h"
#include "bdbenv.h"
#include "canvas_samples.h"
#include "full_disk.h"
#include "dbalnimage.h"
#include "programrun.h"
#include "sample_records.h"
#include "stdout_death.h"
#include "tempdir.h"
#include "texture_fixture.h"

namespace {

const int kRows = 96;
const int kCols = 128;
const std::string kEnvOpening = "opening with flags\nsetting no sync\ndatabase opened\n";
const std::string kFilesOpening = "database length set to 976 (0)\ndatabase length set to 976 (0)\n";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<double> numbers_after(const std::string& line, const std::string& head)
{
    std::vector<double> v;
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    std::istringstream in(line.substr(head.size()));
    for (double x; in >> x;)
        v.push_back(x);
    return v;
}

struct TwofoldBayesPaint : testing::Test {
    tempdir dir;
    texture_canvas canvas;
    image2d slice;  // as the program sees it: read back and stretched onto [0, 1]
    canvas_samples samples;

    void SetUp() override
    {
        canvas = two_texture_canvas(kRows, kCols);
        ASSERT_EQ(write_set(dir.path(), {{3, 1, canvas.slice}}), 0);
        {
            stdout_capture quiet;
            bdbenv env;
            dbalnimage sets;
            env.open(dir.path());
            sets.init(env.envptr());
            env.adddb(&sets);
            sets.get_aligned_image(0, 3, 1, &slice);
            slice.normalize(0, 0.0625);
            sets.close();
            env.close();
        }
        samples = collect_canvas_samples(slice, canvas.truth);
        ASSERT_GT(samples.good.size(), 300u);
        ASSERT_GT(samples.bad.size(), 300u);
    }

    int run(const std::string& args, std::string& out)
    {
        return run_in(dir.path(), program("twofold-bayes-paint") + " -d . " + args, &out);
    }
};

// The whole run: sample statistics, two models per class, the self-check, and the
// slice painted on its grid.
TEST_F(TwofoldBayesPaint, TrainsChecksAndPaintsTheSlice)
{
    write_records(dir.path(), "good.db", samples.good);
    write_records(dir.path(), "bad.db", samples.bad);
    std::string out;
    ASSERT_EQ(run("-a 0 -i 3 -c 1", out), 0) << out;
    ASSERT_EQ(out.rfind(kEnvOpening + kFilesOpening, 0), 0u) << out;
    std::vector<std::string> lines = lines_of(out.substr(kEnvOpening.size() + kFilesOpening.size()));
    size_t at = 0;

    // Per class: the mean of the vectors of records 1 .. last - 1 and of their
    // spreads, then the models of its two clusters.
    auto check_class = [&](const std::vector<std::string>& records) {
        std::vector<double> mean(5, 0.0), var(4, 0.0);
        for (size_t k = 0; k + 1 < records.size(); k++) {
            std::string bytes = records[k];
            GLCP g;
            g.deserialize(bytes.data(), static_cast<int>(bytes.size()));
            GLCP::mask m = {1, 1, 1, 1, 1};
            std::vector<double> v, s;
            g.meanthetadelta(m, v);
            g.varthetadelta(m, s);
            for (int j = 0; j < 5; j++)
                mean[j] += v[j] / (records.size() - 1);
            for (int j = 0; j < 4; j++)
                var[j] += s[j] / (records.size() - 1);
        }
        ASSERT_LT(at + 3, lines.size());
        std::vector<double> got = numbers_after(lines[at++], "mean mean: ");
        ASSERT_EQ(got.size(), 5u);
        for (int j = 0; j < 5; j++)
            EXPECT_NEAR(got[j], mean[j], 1e-5 * std::fabs(mean[j])) << j;
        got = numbers_after(lines[at++], "mean variance: ");
        ASSERT_EQ(got.size(), 4u);
        for (int j = 0; j < 4; j++)
            EXPECT_NEAR(got[j], var[j], 1e-5 * std::fabs(var[j])) << j;
        EXPECT_EQ(lines[at++], "training with 5 features");
        // Clusters of at least 11 samples get a model: mean and variance of five
        // features each. Together they hold every sample.
        size_t points = 0;
        while (at < lines.size() && lines[at].rfind("training with ", 0) == 0 &&
               lines[at].find(" points") != std::string::npos) {
            const size_t group = std::stoul(lines[at].substr(14));
            EXPECT_GE(group, 11u);
            points += group;
            at++;
            for (int j = 0; j < 5; j++, at += 3) {
                ASSERT_LT(at + 2, lines.size());
                EXPECT_EQ(lines[at], "====");
                EXPECT_TRUE(std::regex_match(lines[at + 1], std::regex("  -?[0-9.e+-]+"))) << lines[at + 1];
                EXPECT_TRUE(std::regex_match(lines[at + 2], std::regex("  [0-9.e+-]+"))) << lines[at + 2];
            }
        }
        EXPECT_GT(points, 0u);
        EXPECT_LE(points, records.size() - 1);
    };
    check_class(samples.good);
    check_class(samples.bad);

    // Every sample but the last of each file judged; well-separated textures are
    // nearly all judged right.
    ASSERT_LT(at + 1, lines.size());
    std::smatch m;
    for (const auto* records : {&samples.good, &samples.bad}) {
        ASSERT_TRUE(std::regex_match(lines[at], m, std::regex("([0-9]+) : ([0-9]+)"))) << lines[at];
        const int hits = std::stoi(m[1]), misses = std::stoi(m[2]);
        EXPECT_EQ(size_t(hits + misses), records->size() - 1);
        EXPECT_GE(hits, 0.95 * (records->size() - 1));
        at++;
    }
    std::vector<std::string> rest(lines.begin() + at, lines.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"checking aid", "getting channels", "trying to find aid: 0",
                                              "checking for valid channel", "normalizing: 0 0.0625", "96x128",
                                              "starting classification: 96x128", std::string(12, '.')}));

    // The painted slice: red or black on the grid points whose window lies inside
    // (rows 7 .. 87, columns 7 .. 119), the grey slice everywhere else.
    Magick::Image picture(dir.file("output.png"));
    ASSERT_EQ(int(picture.rows()), kRows);
    ASSERT_EQ(int(picture.columns()), kCols);
    int right = 0, judged = 0;
    for (int r = 0; r < kRows; r++) {
        for (int c = 0; c < kCols; c++) {
            Magick::ColorRGB px = picture.pixelColor(c, r);
            const bool grid = r % 8 == 7 && c % 8 == 7 && r + 7 < kRows && c + 7 < kCols;
            if (!grid) {
                const double grey = slice.getpixel(r, c);
                ASSERT_NEAR(px.red(), grey, 1.0 / 255) << r << " " << c;
                ASSERT_NEAR(px.green(), grey, 1.0 / 255) << r << " " << c;
                continue;
            }
            ASSERT_EQ(px.green(), 0) << r << " " << c;
            ASSERT_EQ(px.blue(), 0) << r << " " << c;
            ASSERT_TRUE(px.red() == 0 || px.red() == 1) << r << " " << c;
            // Grid points whose window lies in one texture.
            const double t = canvas.truth.getpixel(r, c);
            bool uniform = true;
            for (int i = r - 7; i <= r + 7; i++)
                for (int j = c - 7; j <= c + 7; j++)
                    uniform = uniform && canvas.truth.getpixel(i, j) == t;
            if (!uniform)
                continue;
            judged++;
            right += (px.red() == 1) == (t > 0.5);
        }
    }
    EXPECT_GT(judged, 80);
    EXPECT_GE(right, 0.95 * judged);
}

// A class whose clusters are too small gets no model (fewer than two samples are not
// clustered at all); its score is then -1e201 for every vector. The flags choose the
// statistics.
TEST_F(TwofoldBayesPaint, SmallClassesGetNoModels)
{
    write_records(dir.path(), "good.db", samples.good);
    const struct {
        const char* name;
        size_t records;
        std::string flags;
        int features;
    } cases[] = {
        {"one record, none read", 1, "", 5},
        {"one sample", 2, "-m 1 -e 1 -t 0 -r 0 -p 0", 2},
        {"two samples in clusters of one", 3, "", 5},
        {"twenty samples", 21, "-r 0", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("bad.db"));
        std::filesystem::remove(dir.file("output.png"));
        write_records(dir.path(), "bad.db",
                      std::vector<std::string>(samples.bad.begin(), samples.bad.begin() + c.records));
        std::string out;
        ASSERT_EQ(run("-a 0 -i 3 -c 1 " + c.flags, out), 0) << out;
        std::vector<std::string> lines = lines_of(out);
        // The bad class's block: its statistics, its feature count, and no model.
        size_t at = 0;
        int features_lines = 0;
        for (size_t k = 0; k < lines.size(); k++)
            if (lines[k] == "training with " + std::to_string(c.features) + " features" && ++features_lines == 2)
                at = k;
        ASSERT_EQ(features_lines, 2) << out;
        if (c.records == 1) {
            EXPECT_EQ(lines[at - 2], "mean mean: ");
            EXPECT_EQ(lines[at - 1], "mean variance: ");
        }
        // A group of 20 splits into clusters of which at most one reaches 11.
        int models = 0;
        size_t k = at + 1;
        for (; lines[k].rfind("training with ", 0) == 0; k += 1 + 3 * c.features)
            models++;
        EXPECT_LE(models, c.records > 12 ? 1 : 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k + 1], m, std::regex("([0-9]+) : ([0-9]+)"))) << lines[k + 1];
        EXPECT_EQ(size_t(std::stoi(m[1]) + std::stoi(m[2])), c.records - 1);
        EXPECT_TRUE(std::filesystem::exists(dir.file("output.png")));
    }
}

// Refused runs end with an ERROR line and status 1 and paint nothing.
TEST_F(TwofoldBayesPaint, RefusedRunsPaintNothing)
{
    write_records(dir.path(), "good.db", samples.good);
    write_records(dir.path(), "bad.db", samples.bad);
    std::filesystem::create_directory(dir.file("nobad"));
    write_set(dir.file("nobad"), {{3, 1, canvas.slice}});
    write_records(dir.file("nobad"), "good.db", samples.good);
    std::filesystem::create_directory(dir.file("emptybad"));
    write_set(dir.file("emptybad"), {{3, 1, canvas.slice}});
    write_records(dir.file("emptybad"), "good.db", samples.good);
    write_records(dir.file("emptybad"), "bad.db", {});
    std::filesystem::create_directory(dir.file("samplesonly"));
    write_records(dir.file("samplesonly"), "good.db", samples.good);
    write_records(dir.file("samplesonly"), "bad.db", samples.bad);
    const std::string channels = "getting channels\ntrying to find aid: 0\nchecking for valid channel\n";
    const struct {
        const char* name;
        std::string args;
        std::string tail;  // the end of standard output
    } cases[] = {
        {"unknown set", "-d . -a 5 -i 3 -c 1", "checking aid\nERROR set 5 does not exist\n"},
        {"unknown channel", "-d . -a 0 -i 3 -c 4", "checking aid\n" + channels + "ERROR set 0 has no channel 4\n"},
        {"missing slice", "-d . -a 0 -i 9 -c 1",
         "checking aid\n" + channels +
             "failed to get aligned image\n0 slice: 9 channel: 1\nret: -30988\nERROR set 0 has no slice 9 channel 1\n"},
        {"missing bad.db", "-d nobad -a 0 -i 3 -c 1",
         kEnvOpening + "database length set to 976 (0)\nERROR record file bad.db does not exist\n"},
        {"empty bad.db", "-d emptybad -a 0 -i 3 -c 1", "\nfailed in get maxid\nERROR record file bad.db holds no record\n"},
        {"no statistic", "-d . -a 0 -i 3 -c 1 -m 0 -e 0 -t 0 -r 0 -p 0", "ERROR no statistic selected\n"},
        // Samples in a directory of their own: no sets to paint, and none made there.
        {"no sets beside the samples", "-d samplesonly -a 0 -i 3 -c 1",
         "\nERROR no aligned sets in samplesonly\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run_in(dir.path(), program("twofold-bayes-paint") + " " + c.args, &out), 1);
        ASSERT_GE(out.size(), c.tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << out;
        EXPECT_FALSE(std::filesystem::exists(dir.file("output.png")));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("samplesonly/imagealn_set.db")));
}

// A picture that cannot be written (the disk is full) is reported with status 1, and
// the picture painted before stays as it was, with no partial file beside it.
TEST_F(TwofoldBayesPaint, APictureThatCannotBeWrittenKeepsTheEarlierOne)
{
    small_disk disk(4 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    write_records(dir.path(), "good.db", samples.good);
    write_records(dir.path(), "bad.db", samples.bad);
    const std::string paint = program("twofold-bayes-paint") + " -d " + dir.path() + " -a 0 -i 3 -c 1";
    std::string out;
    ASSERT_EQ(run_in(disk.path(), paint, &out), 0) << out;
    auto bytes = [&]() {
        std::ifstream in(disk.file("output.png"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string before = bytes();
    ASSERT_FALSE(before.empty());

    disk.fill(0);
    EXPECT_EQ(run_in(disk.path(), paint, &out), 1);
    const std::string tail = "starting classification: 96x128\n" + std::string(12, '.') + "\nERROR writing output.png: ";
    EXPECT_NE(out.find(tail), std::string::npos) << out;
    EXPECT_EQ(bytes(), before);
    for (const auto& e : std::filesystem::directory_iterator(disk.path()))
        EXPECT_TRUE(e.path().filename() == "output.png" || e.path().filename() == "filler") << e.path();
}

// The same without root: a file size limit stands in for the full disk, while the
// test holds the sample directory's environment open for the run to join.
TEST_F(TwofoldBayesPaint, APictureOverAFileSizeLimitKeepsTheEarlierOne)
{
    write_records(dir.path(), "good.db", samples.good);
    write_records(dir.path(), "bad.db", samples.bad);
    tempdir work;
    const std::string paint = program("twofold-bayes-paint") + " -d " + dir.path() + " -a 0 -i 3 -c 1";
    std::string out;
    ASSERT_EQ(run_in(work.path(), paint, &out), 0) << out;
    earlier_files earlier(work.path(), {"output.png"});
    {
        held_database hold(dir.path());
        EXPECT_EQ(run_in(work.path(), with_file_limit(1024, paint), &out), 1);
    }
    EXPECT_NE(out.find("\nERROR writing output.png: "), std::string::npos) << out;
    EXPECT_TRUE(earlier.changed().empty());
    EXPECT_TRUE(partial_files(work.path()).empty());
}

}  // namespace
