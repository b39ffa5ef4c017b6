// End-to-end runs of neural-net-train and neural-net-paint: a network trained on the
// windows of a two-texture canvas, saved as "myann.conf", and painting the canvas.
// FANN draws its start from a seed of its own, so the checks are on the lines, the
// counts, the saved network's layout and a nearly right verdict, not on weights.
#include <gtest/gtest.h>

#include <Magick++.h>
#include <fann.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "canvas_samples.h"
#include "full_disk.h"
#include "image2d.h"
#include "programrun.h"
#include "sample_records.h"
#include "stdout_death.h"
#include "tempdir.h"
#include "texture_fixture.h"

namespace {

const int kRows = 192;
const int kCols = 224;
const std::string kEnvOpening = "opening with flags\nsetting no sync\ndatabase opened\n";
const std::string kFilesOpening = "database length set to 976 (0)\ndatabase length set to 976 (0)\n";

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of "name=" in a saved network.
std::string network_field(const std::string& text, const std::string& name)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\n" + name + "=([^\n]*)\n")))
        return "(none)";
    return m[1];
}

// A network of the given inputs, untrained, saved where neural-net-paint reads it.
void save_network(const std::string& path, unsigned inputs)
{
    struct fann* ann = fann_create_standard(3, inputs, 2 * inputs, 1);
    ASSERT_NE(ann, nullptr);
    ASSERT_EQ(fann_save(ann, path.c_str()), 0);
    fann_destroy(ann);
}

struct NeuralNet : testing::Test {
    tempdir dir;
    texture_canvas canvas;
    image2d picture;  // as the painter reads the picture file
    canvas_samples samples;

    void SetUp() override
    {
        canvas = two_texture_canvas(kRows, kCols);
        image2d shades = canvas.slice;
        shades.multiply(16);  // the stored range [0, 0.0625] onto [0, 1]
        write_shade_picture(dir.file("canvas.png"), shades);
        Magick::Image file(dir.file("canvas.png"));
        captured_stdout([&] { picture.load(file, 4); });
        samples = collect_canvas_samples(picture, canvas.truth, 4);
        ASSERT_GT(samples.good.size(), 300u);
        ASSERT_GT(samples.bad.size(), 300u);
    }

    int run(const std::string& name, const std::string& args, std::string& out)
    {
        return run_in(dir.path(), program(name) + " " + args, &out);
    }
};

// Trains on both classes, reports its hits on each, saves the network, and the
// painter marks the good texture's grid points red.
TEST_F(NeuralNet, TrainsChecksSavesAndPaints)
{
    write_records(dir.path(), "good.db", samples.good);
    write_records(dir.path(), "bad.db", samples.bad);
    std::string out;
    ASSERT_EQ(run("neural-net-train", "-d . -g good.db -b bad.db --average 1", out), 0) << out;
    const std::string head = kEnvOpening + kFilesOpening + "data load complete training...\nnn size 5\n" +
                             "Max epochs     1000. Desired error: 0.0099999998.\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    std::istringstream lines(out.substr(head.size()));
    std::string line;
    int reports = 0;
    while (std::getline(lines, line) && line.rfind("Epochs", 0) == 0) {
        EXPECT_TRUE(std::regex_match(line, std::regex("Epochs +[0-9]+\\. Current error: [0-9.]+\\. Bit fail [0-9]+\\.")))
            << line;
        reports++;
    }
    EXPECT_GT(reports, 0);
    EXPECT_LE(reports, 501);
    EXPECT_EQ(line, "training done");
    // Hits over records 1 .. last - 1, printed against the last record number.
    for (const auto& c : {std::make_pair("good", samples.good.size()), std::make_pair("bad", samples.bad.size())}) {
        std::getline(lines, line);
        EXPECT_EQ(line, std::string("check ") + c.first);
        std::smatch m;
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_TRUE(std::regex_match(line, m, std::regex("ERROR ([0-9]+)/([0-9]+)"))) << line;
        EXPECT_EQ(std::stoul(m[2]), c.second);
        EXPECT_LE(std::stoul(m[1]), c.second - 1);
        EXPECT_GE(std::stoul(m[1]), 0.95 * (c.second - 1));
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;

    // FANN's own file: three layers of 5, 10 and 1 neurons and a bias each,
    // symmetric sigmoids (FANN code 5) in the hidden and output layers.
    const std::string net = read_file(dir.file("myann.conf"));
    EXPECT_EQ(net.rfind("FANN_FLO_2.1\n", 0), 0u) << net;
    EXPECT_EQ(network_field(net, "num_layers"), "3");
    EXPECT_EQ(network_field(net, "layer_sizes"), "6 11 2 ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(net, m, std::regex("activation_steepness\\)=([^\n]*)\n")));
    const std::string neurons = m[1];
    const std::regex neuron("\\(([0-9]+), ([0-9]+), ");
    std::vector<int> activations;
    for (auto it = std::sregex_iterator(neurons.begin(), neurons.end(), neuron); it != std::sregex_iterator(); ++it)
        activations.push_back(std::stoi((*it)[2]));
    // 6 inputs (with bias), 10 hidden and a bias, 1 output and a bias.
    ASSERT_EQ(activations.size(), 19u);
    for (int k : {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17})
        EXPECT_EQ(activations[k], FANN_SIGMOID_SYMMETRIC) << k;

    ASSERT_EQ(run("neural-net-paint", "-i canvas.png", out), 0) << out;
    EXPECT_EQ(out, "loading image: 192x224\n" + std::string(kRows / 32, '.') + "\n");
    Magick::Image painted(dir.file("blsh.png"));
    ASSERT_EQ(int(painted.rows()), kRows);
    ASSERT_EQ(int(painted.columns()), kCols);
    int judged = 0, right = 0;
    for (int r = 0; r < kRows; r++) {
        for (int c = 0; c < kCols; c++) {
            Magick::ColorRGB px = painted.pixelColor(c, r);
            const double grey = picture.getpixel(r, c);
            const bool red = px.red() == 1 && px.green() == 0 && px.blue() == 0;
            // Window origins on the grid whose window lies inside the picture.
            const bool grid = r % 32 == 0 && c % 32 == 0 && r >= 7 && c >= 7 && r + 7 < kRows && c + 7 < kCols;
            if (!grid || !red) {
                ASSERT_NEAR(px.red(), grey, 1.0 / 255) << r << " " << c;
                ASSERT_NEAR(px.green(), grey, 1.0 / 255) << r << " " << c;
                ASSERT_NEAR(px.blue(), grey, 1.0 / 255) << r << " " << c;
            }
            if (!grid)
                continue;
            const double t = canvas.truth.getpixel(r, c);
            bool uniform = true;
            for (int i = r - 7; i <= r + 7; i++)
                for (int j = c - 7; j <= c + 7; j++)
                    uniform = uniform && canvas.truth.getpixel(i, j) == t;
            if (!uniform)
                continue;
            judged++;
            right += red == (t > 0.5);
        }
    }
    EXPECT_GE(judged, 20);
    EXPECT_GE(right, judged - 1);
}

// The flags size the network: one input per selected statistic, twice as many
// hidden neurons.
TEST_F(NeuralNet, TheFlagsSizeTheNetwork)
{
    std::vector<std::string> good(samples.good.begin(), samples.good.begin() + 60);
    std::vector<std::string> bad(samples.bad.begin(), samples.bad.begin() + 40);
    write_records(dir.path(), "good.db", good);
    write_records(dir.path(), "bad.db", bad);
    const struct {
        std::string flags;
        int n;
        std::string layers;
    } cases[] = {
        {"--entropy 0 --contrast 0 --correlation 0 --power 0", 1, "2 3 2 "},
        {"--mean 0 --correlation 0", 3, "4 7 2 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        std::string out;
        ASSERT_EQ(run("neural-net-train", "-d . -g good.db -b bad.db " + c.flags, out), 0) << out;
        EXPECT_EQ(out.rfind(kEnvOpening + kFilesOpening + "data load complete training...\nnn size " +
                                std::to_string(c.n) + "\n",
                            0),
                  0u)
            << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("\ncheck good\n(.*\n)*ERROR [0-9]+/60\ncheck bad\n(.*\n)*ERROR [0-9]+/40\n$")))
            << out;
        EXPECT_EQ(network_field(read_file(dir.file("myann.conf")), "layer_sizes"), c.layers);

        // Painting with other flags than the network was trained for is refused.
        const std::string other = c.n == 1 ? "" : "--mean 0";
        EXPECT_EQ(run("neural-net-paint", "-i canvas.png " + other, out), 1);
        EXPECT_EQ(out, "loading image: 192x224\nERROR the network in myann.conf takes " + std::to_string(c.n) +
                           " inputs, the flags select " + (c.n == 1 ? "5" : "4") + " statistics\n");
    }
}

TEST_F(NeuralNet, TrainingRefusals)
{
    write_records(dir.path(), "good.db", samples.good);
    write_records(dir.path(), "bad.db", samples.bad);
    write_records(dir.path(), "short.db", {std::string(576, '\0'), std::string(576, '\0')});
    write_records(dir.path(), "empty.db", {});
    const struct {
        const char* name;
        std::string args;
        std::string out;
    } cases[] = {
        {"record lengths differ", "-g good.db -b short.db",
         "database length set to 576 (0)\ndatabase length set to 976 (0)\n"
         "ERROR short.db holds records of 576 bytes, good.db of 976\n"},
        {"missing file", "-g none.db -b bad.db",
         "database length set to 976 (0)\nERROR record file none.db does not exist\n"},
        {"empty file", "-g empty.db -b bad.db",
         kFilesOpening + "failed in get maxid\nERROR record file empty.db holds no record\n"},
        {"no statistic", "-g good.db -b bad.db --mean 0 --entropy 0 --contrast 0 --correlation 0 --power 0",
         kFilesOpening + "data load complete training...\nnn size 0\nERROR no statistic selected\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run("neural-net-train", "-d . " + c.args, out), 1);
        EXPECT_EQ(out, kEnvOpening + c.out);
        EXPECT_FALSE(std::filesystem::exists(dir.file("myann.conf")));
    }
}

// Nothing is painted without a network that fits the flags, nor from a picture
// that cannot be read.
TEST_F(NeuralNet, PaintingRefusals)
{
    std::filesystem::create_directory(dir.file("none"));
    std::filesystem::create_directory(dir.file("garbage"));
    std::filesystem::create_directory(dir.file("five"));
    std::filesystem::copy(dir.file("canvas.png"), dir.file("none/canvas.png"));
    std::filesystem::copy(dir.file("canvas.png"), dir.file("garbage/canvas.png"));
    std::filesystem::copy(dir.file("canvas.png"), dir.file("five/canvas.png"));
    std::ofstream(dir.file("garbage/myann.conf")) << "not a network\n";
    save_network(dir.file("five/myann.conf"), 5);
    const struct {
        const char* name;
        std::string where;
        std::string args;
        std::string out;  // "ERROR " alone: any image-library line
    } cases[] = {
        {"no network file", "none", "-i canvas.png",
         "loading image: 192x224\nERROR cannot load the network from myann.conf\n"},
        {"not a network", "garbage", "-i canvas.png",
         "loading image: 192x224\nERROR cannot load the network from myann.conf\n"},
        {"inputs and flags differ", "five", "-i canvas.png --entropy 0 --power 0",
         "loading image: 192x224\nERROR the network in myann.conf takes 5 inputs, the flags select 3 statistics\n"},
        {"unreadable picture", "five", "-i nothere.png", "ERROR "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run_in(dir.file(c.where), program("neural-net-paint") + " " + c.args, &out), 1);
        if (c.out == "ERROR ")
            EXPECT_EQ(out.rfind("ERROR ", 0), 0u) << out;
        else
            EXPECT_EQ(out, c.out);
        EXPECT_FALSE(std::filesystem::exists(dir.file(c.where + "/blsh.png")));
    }
}

// Samples that are not finite numbers are refused before any training, naming the
// first such record; the network saved before stays as it was.
TEST_F(NeuralNet, NonFiniteSamplesAreRefused)
{
    std::vector<std::string> good(samples.good.begin(), samples.good.begin() + 30);
    std::vector<std::string> bad(samples.bad.begin(), samples.bad.begin() + 20);
    const std::string nan = cooccurrence_record(keystats{NAN, 5, 0.5, 0.1}, 12.0);
    const std::string beyondfloat = cooccurrence_record(keystats{1, 1e39, 0.5, 0.1}, 12.0);
    const struct {
        const char* name;
        std::vector<std::string> good, bad;
        std::string error;
    } cases[] = {
        {"NaN in bad record 3 and good record 2", {good[0], nan, good[2], good[3]}, {bad[0], bad[1], nan, bad[3]},
         "ERROR record 3 of bad.db holds a feature value that is not a finite number: no network is trained, "
         "myann.conf is left as it was\n"},
        {"beyond a float in good record 4", {good[0], good[1], good[2], beyondfloat, good[4]}, bad,
         "ERROR record 4 of good.db holds a feature value that is not a finite number: no network is trained, "
         "myann.conf is left as it was\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("good.db"));
        std::filesystem::remove(dir.file("bad.db"));
        write_records(dir.path(), "good.db", c.good);
        write_records(dir.path(), "bad.db", c.bad);
        std::ofstream(dir.file("myann.conf")) << "the network of an earlier run\n";
        std::string out;
        EXPECT_EQ(run("neural-net-train", "-d . -g good.db -b bad.db", out), 1);
        EXPECT_EQ(out, kEnvOpening + kFilesOpening + "data load complete training...\nnn size 5\n" + c.error);
        EXPECT_EQ(read_file(dir.file("myann.conf")), "the network of an earlier run\n");
    }
}

// The files in dir but the filler of a full disk.
std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != "filler")
            names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A network that cannot be saved whole (the disk is full) is reported, and the
// network saved before stays as it was.
TEST_F(NeuralNet, ASaveThatFailsKeepsTheEarlierNetwork)
{
    small_disk disk(1 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    std::vector<std::string> good(samples.good.begin(), samples.good.begin() + 60);
    std::vector<std::string> bad(samples.bad.begin(), samples.bad.begin() + 40);
    write_records(dir.path(), "good.db", good);
    write_records(dir.path(), "bad.db", bad);
    const std::string train = program("neural-net-train") + " -d " + dir.path() + " -g good.db -b bad.db";
    std::string out;
    ASSERT_EQ(run_in(disk.path(), train, &out), 0) << out;
    const std::string before = read_file(disk.file("myann.conf"));
    ASSERT_EQ(before.rfind("FANN_FLO_2.1\n", 0), 0u);

    disk.fill(0);
    EXPECT_EQ(run_in(disk.path(), train, &out), 1);
    const std::string error =
        "ERROR cannot save the network to myann.conf: writing it failed part-way; the earlier file is left as it was\n";
    ASSERT_GE(out.size(), error.size()) << out;
    EXPECT_EQ(out.substr(out.size() - error.size()), error) << out;
    EXPECT_EQ(read_file(disk.file("myann.conf")), before);
    EXPECT_EQ(files_in(disk.path()), std::vector<std::string>{"myann.conf"});

    // With room again, the next run replaces it.
    disk.empty();
    ASSERT_EQ(run_in(disk.path(), train, &out), 0) << out;
    EXPECT_NE(read_file(disk.file("myann.conf")), before);
    EXPECT_EQ(files_in(disk.path()), std::vector<std::string>{"myann.conf"});
}

// The same without root: a file size limit stands in for the full disk, while the
// test holds the sample directory's environment open, so that the run joins it
// rather than making its files afresh under the limit.
TEST_F(NeuralNet, ASaveUnderAFileSizeLimitKeepsTheEarlierNetwork)
{
    std::vector<std::string> good(samples.good.begin(), samples.good.begin() + 60);
    std::vector<std::string> bad(samples.bad.begin(), samples.bad.begin() + 40);
    write_records(dir.path(), "good.db", good);
    write_records(dir.path(), "bad.db", bad);
    tempdir work;
    const std::string train = program("neural-net-train") + " -d " + dir.path() + " -g good.db -b bad.db";
    std::string out;
    ASSERT_EQ(run_in(work.path(), train, &out), 0) << out;
    const std::string before = read_file(work.file("myann.conf"));

    {
        held_database hold(dir.path());
        EXPECT_EQ(run_in(work.path(), with_file_limit(1024, train), &out), 1);
    }
    const std::string error =
        "ERROR cannot save the network to myann.conf: writing it failed part-way; the earlier file is left as it was\n";
    ASSERT_GE(out.size(), error.size()) << out;
    EXPECT_EQ(out.substr(out.size() - error.size()), error) << out;
    EXPECT_EQ(read_file(work.file("myann.conf")), before);
    EXPECT_EQ(files_in(work.path()), std::vector<std::string>{"myann.conf"});
}

// A picture that cannot be written whole (a file size limit stands in for a full
// disk) is reported with status 1 on a line of its own, and the picture painted
// before stays.
TEST_F(NeuralNet, APaintingThatCannotBeWrittenKeepsTheEarlierPicture)
{
    save_network(dir.file("myann.conf"), 5);
    std::string out;
    ASSERT_EQ(run("neural-net-paint", "-i canvas.png", out), 0) << out;
    const std::string before = read_file(dir.file("blsh.png"));
    ASSERT_GT(before.size(), 8192u);

    EXPECT_EQ(run_in(dir.path(), with_file_limit(4096, program("neural-net-paint") + " -i canvas.png"), &out), 1);
    // The ERROR line starts a line of its own after the progress dots; the image
    // library's words follow on it, and the line of dots is ended as in any run.
    const std::string head = "loading image: 192x224\n" + std::string(kRows / 32, '.') + "\nERROR writing blsh.png: ";
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(out.substr(head.size()), std::regex("[^\n]+\n\n"))) << out;
    EXPECT_EQ(read_file(dir.file("blsh.png")), before);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
}

}  // namespace
