// End-to-end runs of node-map-colour on real temporary image databases: every pixel
// of the class maps against the winner of its vector computed here, the slices
// that are coloured, and the maps and sets that are refused.
#include <gtest/gtest.h>

#include <Magick++.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gradient_fixture.h"
#include "full_disk.h"
#include "programrun.h"
#include "som.h"
#include "stdout_death.h"
#include "texture_fixture.h"

namespace {

// Runs the node-map-colour program in a temporary directory and checks its printed lines, exit
// status and TIFF pictures. The fixture writes an aligned set, a mask and a map whose nodes are
// copied from window vectors of that set, so a pixel's winner can be worked out here and compared
// with its colour. Expected output is built from kMapLines and head and mostly compared whole, so
// a change in the order of the printed steps breaks these tests. Refused runs and failed writes
// start from the same fixture and also check which pictures exist afterwards.
const int kRows = 40;
const int kCols = 48;

std::string colour(const std::string& args) { return program("node-map-colour") + " -d . -m mask.png " + args; }

image2d blocked_mask()
{
    image2d m;
    m.create(kRows, kCols);
    m.setall(1);
    // A window reaches 5 pixels before its centre and 4 after, 10 in all, so this block of 4
    // touches the windows of 4 + 10 - 1 = 13 centres each way. Those are the 169 masked pixels,
    // and 31 x 39 - 169 leaves 1040 good ones.
    for (int r = 20; r < 24; r++)
        for (int c = 30; c < 34; c++)
            m.data[size_t(r) * kCols + c] = 0.2;
    return m;
}

// A 6 x 6 x 6 map whose nodes are vectors of the given window, so that winners vary
// over the slice; node 0 is the vector of pixel (8, 9), node 215 that of (30, 40).
void save_map_of(const std::vector<windowvector>& vectors, const std::string& file)
{
    som map;
    std::vector<int> dims = {6, 6, 6};
    captured_stdout([&] { map.init(nullptr, 38, dims); });
    auto at = [&](int r, int c) {
        for (const windowvector& w : vectors)
            if (w.row == r && w.col == c)
                return w.v;
        ADD_FAILURE() << "no vector at " << r << " " << c;
        // ADD_FAILURE marks the test as failed without stopping it, so 38 zeros are returned to
        // keep the copy into the node going.
        return std::vector<double>(38);
    };
    for (int id = 0; id < 216; id++) {
        // The step of 37 shares no factor with the fixture's 1040 vectors, so the nodes draw on
        // different, scattered ones: node 1 takes vector 37, and node 29 wraps round to 1073 -
        // 1040 = 33.
        std::vector<double> v = vectors[(size_t(id) * 37) % vectors.size()].v;
        if (id == 0)
            v = at(8, 9);
        if (id == 215)
            v = at(30, 40);
        std::copy(v.begin(), v.end(), map.nodetable[id]);
    }
    captured_stdout([&] { map.savestate(0, 60000000, file); });
}

std::string saved_map(std::vector<int> dims, int sz, const std::string& file)
{
    som map;
    captured_stdout([&] {
        map.init(nullptr, sz, dims);
        map.savestate(0, 1, file);
    });
    return file;
}

// The first line holds the strides of a 6 x 6 x 6 grid: node (c0, c1, c2) has id c0 * 36 + c1 * 6
// + c2, so (5, 5, 5) is node 215.
const std::string kMapLines = "36 6 1 \nfinished som tag\nfinished somstate\ndimentions 3\ninitializing som grid: 216\n";

// Expected output from loading the map up to the channel check; callers append what follows for
// their set.
std::string head(int aid)
{
    return kMapLines + kPrivateOpening + "ERROR: <library>\nchecking aid\ngetting slices\ngetting channels\n" +
           "trying to find aid: " + std::to_string(aid) + "\nchecking for valid channel\n";
}

struct rgb {
    int r, g, b;
    bool operator==(const rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

std::vector<rgb> read_pixels(const std::string& path, int& rows, int& cols)
{
    Magick::Image picture(path);
    rows = int(picture.rows());
    cols = int(picture.columns());
    // The pixels belong to picture, so they are copied out before it goes; pixel (r, c) ends up at
    // r * cols + c.
    const Magick::PixelPacket* p = picture.getConstPixels(0, 0, cols, rows);
    std::vector<rgb> all;
    for (int k = 0; k < rows * cols; k++)
        all.push_back({int(p[k].red), int(p[k].green), int(p[k].blue)});
    return all;
}

struct NodeMapColour : testing::Test {
    tempdir dir;
    image2d mask = blocked_mask();
    std::vector<image2d> slices;

    void SetUp() override
    {
        // The returned set id must be 0, because the commands below ask for it with -a 0.
        ASSERT_EQ(write_gradient_set(dir.path(), {12, 13, 14, 15, 16, 17}, kRows, kCols), 0);
        write_shade_picture(dir.file("mask.png"), mask);
        slices = prepared_slices(dir.path(), 0, 1, {12, 13, 14, 15});
        // Index 1 is slice 13, so the map's nodes are exact window vectors of the picture
        // class13.tif.
        save_map_of(window_vectors(slices, 1, mask, 1), dir.file("map.xml"));
    }
};

TEST_F(NodeMapColour, EveryPixelShowsItsWinnersCoordinates)
{
    std::string out;
    ASSERT_EQ(run_in(dir.path(), colour("-a 0 -c 1 -s map.xml"), &out), 0) << out;
    // Inside the frame of 5 rows and columns at the top and left and 4 at the
    // bottom and right: 31 x 39 pixels, of which the 13 x 13 whose windows touch
    // the dark block are masked.
    const std::string window = "initalizing features\ncalculating fatures\ncontain 1040/169 good pixels\n";
    // Three slices are loaded for the first window; the second needs just one more, hence a single
    // further gaussian line before it.
    EXPECT_EQ(library_lines_marked(out), head(0) + "loading image: 40x48\nstarting calc features\n" +
                                             gaussian_line(kRows, kCols) + gaussian_line(kRows, kCols) +
                                             gaussian_line(kRows, kCols) + "first load complete\n" + window +
                                             gaussian_line(kRows, kCols) + window);
    // Slices 16 and 17 are ignored, 15 is only the slice after 14.
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".tif")
            written.push_back(e.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"class13.tif", "class14.tif"}));

    som map;
    // The map is read back from the file the program used, so both sides pick winners from the
    // same stored weights.
    captured_stdout([&] { map.init(nullptr, dir.file("map.xml")); });
    // Coordinates are coded from 1 to 6 sixths of 65535 and truncated: 0 gives 10922 and 5 gives
    // 65535. A coordinate of 0 therefore stays distinct from the black of pixels without a winner.
    auto code = [](int c) { return int((c + 1) / 6.0 * 65535); };
    for (int p : {1, 2}) {
        SCOPED_TRACE(p);
        // Pixels in the frame or masked out have no vector below and must stay black.
        std::vector<rgb> want(size_t(kRows) * kCols, rgb{0, 0, 0});
        for (const windowvector& w : window_vectors(slices, p, mask, 1)) {
            std::vector<int> c;
            map.classify(const_cast<double*>(w.v.data()), c);
            want[size_t(w.row) * kCols + w.col] = {code(c[0]), code(c[1]), code(c[2])};
        }
        int rows, cols;
        const std::vector<rgb> got = read_pixels(dir.file("class" + std::to_string(12 + p) + ".tif"), rows, cols);
        // The sizes are checked first, since the loop below indexes want by the positions of got.
        ASSERT_EQ(rows, kRows);
        ASSERT_EQ(cols, kCols);
        for (size_t k = 0; k < got.size(); k++)
            ASSERT_TRUE(got[k] == want[k]) << "pixel " << k / kCols << " " << k % kCols;
        // Only slice 13 supplied the vectors forced into nodes 0 and 215, so only there are these
        // two winners known in advance.
        if (p == 1) {
            EXPECT_TRUE(got[8 * kCols + 9] == (rgb{10922, 10922, 10922}));  // node (0, 0, 0)
            EXPECT_TRUE(got[30 * kCols + 40] == (rgb{65535, 65535, 65535}));  // node (5, 5, 5)
        }
    }
}

// Pictures that cannot be written (a file size limit of 0 stands in for a full disk)
// are reported with status 1, and those of the run before stay as they were.
TEST_F(NodeMapColour, PicturesThatCannotBeWrittenKeepTheEarlierOnes)
{
    std::string out;
    ASSERT_EQ(run_in(dir.path(), colour("-a 0 -c 1 -s map.xml"), &out), 0) << out;
    // Maps each picture's name to its bytes, and fails on any file left with "partial" in its
    // name.
    auto pictures = [&]() {
        std::map<std::string, std::string> all;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
            if (e.path().extension() == ".tif") {
                std::ifstream in(e.path());
                std::stringstream s;
                s << in.rdbuf();
                all[e.path().filename()] = s.str();
            }
        }
        return all;
    };
    const auto before = pictures();
    ASSERT_EQ(before.size(), 2u);

    EXPECT_EQ(run_in(dir.path(), with_file_limit(0, colour("-a 0 -c 1 -s map.xml")), &out), 1);
    EXPECT_NE(out.find("contain 1040/169 good pixels\nERROR writing class13.tif: "), std::string::npos) << out;
    // The second error shows that a failed write does not end the run: the next window is still
    // computed and tried.
    EXPECT_NE(out.find("contain 1040/169 good pixels\nERROR writing class14.tif: "), std::string::npos) << out;
    EXPECT_EQ(pictures(), before);
}

TEST_F(NodeMapColour, RefusedMapsAndSets)
{
    saved_map({6, 6}, 38, dir.file("flat.xml"));
    saved_map({7, 6, 6}, 38, dir.file("wide.xml"));
    std::ofstream(dir.file("broken.xml")) << "<somstate>\n<dims>6 6 6 </dims>\n</sz>\n";
    // This becomes set 1. Of its slices only 14 and 15 are within the limit of 15, one short of a
    // window.
    ASSERT_EQ(write_gradient_set(dir.path(), {14, 15, 16, 17}, kRows, kCols), 1);
    const struct {
        const char* name;
        std::string args;
        int status;
        std::string out;
    } cases[] = {
        {"two dimensions", "-a 0 -c 1 -s flat.xml", 1,
         "6 1 \nfinished som tag\nfinished somstate\ndimentions 2\ninitializing som grid: 36\n"
         "ERROR map of 2 dimensions: colours need three\n"},
        {"seven nodes on an axis", "-a 0 -c 1 -s wide.xml", 1,
         "36 6 1 \nfinished som tag\nfinished somstate\ndimentions 3\ninitializing som grid: 252\n"
         "ERROR map of 7 nodes on dimension 0: colours code at most 6\n"},
        {"broken map", "-a 0 -c 1 -s broken.xml", 255,
         "36 6 1 \nERROR map state file broken.xml is not well-formed XML\n"},
        {"unknown set", "-a 4 -c 1 -s map.xml", 1, kMapLines + kPrivateOpening + "ERROR: <library>\nchecking aid\ninvalid aid\nERROR there is no finished aligned set 4\n"},
        {"unknown channel", "-a 0 -c 0 -s map.xml", 1, head(0) + "invalid channel\nERROR set 0 has no channel 0\n"},
        {"two slices up to 15", "-a 1 -c 1 -s map.xml", 1,
         head(1) + "loading image: 40x48\nERROR set 1 has 2 slices of id 15 or less, a window needs three\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run_in(dir.path(), colour(c.args), &out), c.status);
        EXPECT_EQ(library_lines_marked(out), c.out);
        // The fixture's directory is new for each test, so the picture could only come from one of
        // these refused runs.
        EXPECT_FALSE(std::filesystem::exists(dir.file("class13.tif")));
    }
}

// Slice 2 lacks channel 1: the windows centred on 1, 2 and 3 are skipped, the one
// on 4 is coloured; the run ends with status 1.
TEST_F(NodeMapColour, WindowsOfAMissingSliceAreSkipped)
{
    std::vector<setslice> images;
    for (int s : {0, 1, 3, 4, 5})
        images.push_back({s, 1, gradient_slice(kRows, kCols, s)});
    // Slice 2 belongs to the set through channel 2 alone, so the slice is known while its channel
    // 1 image is absent.
    images.push_back({2, 2, gradient_slice(kRows, kCols, 2, 2)});
    ASSERT_EQ(write_set(dir.path(), images), 1);
    std::string out;
    EXPECT_EQ(run_in(dir.path(), colour("-a 1 -c 1 -s map.xml"), &out), 1);
    EXPECT_NE(out.find("ERROR set 1 has no slice 2 channel 1\n"), std::string::npos) << out;
    // Equal first and last positions mean the line is not printed twice; class4.tif below shows
    // which window was coloured.
    EXPECT_EQ(out.find("contain 1040/169 good pixels\n"), out.rfind("contain 1040/169 good pixels\n")) << out;
    EXPECT_TRUE(std::filesystem::exists(dir.file("class4.tif")));
    // Windows 1, 2 and 3 each include slice 2, while window 4 uses slices 3, 4 and 5.
    for (int s : {1, 2, 3})
        EXPECT_FALSE(std::filesystem::exists(dir.file("class" + std::to_string(s) + ".tif"))) << s;
}

}  // namespace
