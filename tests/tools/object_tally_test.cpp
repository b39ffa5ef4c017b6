// End-to-end runs of object-extract-tally: class maps drawn here with known shapes,
// the listing and slice ids of the maps, and a whole route from an aligned set
// through node-map-colour to the object and its counts.
#include <gtest/gtest.h>

#include <Magick++.h>
#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "full_disk.h"
#include "gradient_fixture.h"
#include "object.h"
#include "programrun.h"
#include "som.h"
#include "stdout_death.h"
#include "texture_fixture.h"

namespace {

std::string tally(const std::string& args) { return program("object-extract-tally") + " " + args; }

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files directly in dir, by name, with their bytes.
std::map<std::string, std::string> files_of(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file())
            files[e.path().filename()] = slurp(e.path());
    return files;
}

int code(int c) { return int((c + 1) / 6.0 * 65535); }

struct node {
    int c0, c1, c2;
};

// A class map of rows x cols: black, with the given node colours at pixels.
void write_class_map(const std::string& path, int rows, int cols, const std::map<std::pair<int, int>, node>& pixels)
{
    Magick::Image picture(Magick::Geometry(cols, rows), Magick::Color(0, 0, 0, 0));
    picture.type(Magick::TrueColorType);
    picture.depth(16);
    picture.modifyImage();
    Magick::PixelPacket* p = picture.getPixels(0, 0, cols, rows);
    for (const auto& [at, n] : pixels) {
        Magick::PixelPacket& px = p[size_t(at.first) * cols + at.second];
        px.red = Magick::Quantum(code(n.c0));
        px.green = Magick::Quantum(code(n.c1));
        px.blue = Magick::Quantum(code(n.c2));
    }
    picture.syncPixels();
    picture.write(path);
}

// Per pixel: 1 where red, green or blue is not 0.
std::vector<std::vector<int>> lit(const std::string& path)
{
    Magick::Image picture(path);
    const int rows = int(picture.rows()), cols = int(picture.columns());
    const Magick::PixelPacket* p = picture.getConstPixels(0, 0, cols, rows);
    std::vector<std::vector<int>> out(rows, std::vector<int>(cols));
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            const Magick::PixelPacket& px = p[size_t(r) * cols + c];
            out[r][c] = px.red || px.green || px.blue ? 1 : 0;
        }
    return out;
}

// A 6 x 6 x 6 map state file with the given mark elements.
void write_marked_map(const std::string& file, const std::string& marks)
{
    som map;
    std::vector<int> dims = {6, 6, 6};
    captured_stdout([&] {
        map.init(nullptr, 2, dims);
        map.savestate(0, 1, file);
    });
    std::string text = slurp(file);
    text.insert(text.rfind("</somstate>"), marks);
    std::ofstream(file) << text;
}

// The names the directory lists, as the program meets them.
std::vector<std::string> listed(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind("class", 0) == 0 && n.find(".tif") != std::string::npos)
            names.push_back(n);
    }
    closedir(d);
    return names;
}

std::string digits_only(std::string path)
{
    for (char& c : path)
        if (c < '0' || c > '9')
            c = ' ';
    return path;
}

// The lines of one pass over the maps of dir (rows rows each).
std::string pass_lines(const std::string& dir, const std::vector<std::string>& names, int rows)
{
    std::string s;
    for (const std::string& n : names) {
        const std::string d = digits_only(dir + "/" + n);
        s += "'" + d + "'\nprocessing " + d + "\n" + std::string((rows + 63) / 64, '.') + "\n";
    }
    return s;
}

std::string point_list(const std::vector<object::point3d>& points)
{
    std::string s = "<object>\n";
    for (const auto& p : points)
        s += "  <point coor=\"" + std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) +
             "\"></point>\n";
    return s + "</object>\n";
}

const std::string kMapLines = "36 6 1 \nfinished som tag\n";
const std::string kLoaded = "finished somstate\ndimentions 3\ninitializing som grid: 216\n";

// Five maps of 12 x 12 (slices 1 .. 5) with a 7 x 7 square of the special node
// (1, 1, 1) at rows 2 .. 8, columns 3 .. 9 on each; on slice 3 also a 3 x 3 patch of
// it at rows 9 .. 11 (held by no other slice), single special pixels, a square of the
// node (2, 2, 2), which is special and excluded, and one of the plain node (0, 0, 0).
struct ObjectTally : testing::Test {
    tempdir dir;
    const int side = 12;

    void SetUp() override
    {
        std::filesystem::create_directory(dir.file("maps"));
        for (int z = 1; z <= 5; z++) {
            std::map<std::pair<int, int>, node> px;
            for (int r = 2; r <= 8; r++)
                for (int c = 3; c <= 9; c++)
                    px[{r, c}] = {1, 1, 1};
            if (z == 3) {
                for (int r = 9; r <= 11; r++)
                    for (int c = 0; c <= 2; c++)
                        px[{r, c}] = {1, 1, 1};
                px[{0, 0}] = {1, 1, 1};
                px[{11, 11}] = {1, 1, 1};
            }
            for (int r = 0; r <= 4; r++)
                for (int c = 10; c <= 11; c++)
                    px[{r, c}] = {2, 2, 2};
            px[{10, 6}] = {0, 0, 0};
            write_class_map(dir.file("maps/class" + std::to_string(z) + ".tif"), side, side, px);
        }
        write_marked_map(dir.file("map.xml"), "<special somid=\"1 1 1\"></special>\n<special somid=\"2 2 2\"></special>\n"
                                              "<exclude somid=\"2 2 2\"></exclude>\n");
    }
};

TEST_F(ObjectTally, TheOpenedObjectOfTheSpecialPixels)
{
    std::string out;
    ASSERT_EQ(run_in(dir.path(), tally("-x map.xml -i maps"), &out), 0) << out;
    const std::vector<std::string> names = listed(dir.file("maps"));
    ASSERT_EQ(names.size(), 5u);
    std::string found;
    for (const auto& n : names)
        found += "found " + n + "\n";
    // 5 x 49 in the squares, 9 + 2 more on slice 3; the opening keeps the squares.
    EXPECT_EQ(out, kMapLines + "special... 1 1 1\nfinish special\nspecial... 2 2 2\nfinish special\n"
                                   "excluding... 2 2 2\nfinish exclude\n" +
                       kLoaded + found + pass_lines("maps", names, side) + "total size: 256\nfinal size: 245\n" +
                       pass_lines("maps", names, side) + "1->49\n2->49\n3->49\n4->49\n5->49\n");

    std::vector<object::point3d> square;
    for (int r = 2; r <= 8; r++)
        for (int c = 3; c <= 9; c++)
            for (int z = 1; z <= 5; z++)
                square.push_back({r, c, z});
    EXPECT_EQ(slurp(dir.file("object.xml")), point_list(square));
    for (int z = 1; z <= 5; z++) {
        SCOPED_TRACE(z);
        const auto kept = lit(dir.file("filtered" + std::to_string(z) + ".png"));
        for (int r = 0; r < side; r++)
            for (int c = 0; c < side; c++)
                ASSERT_EQ(kept[r][c], r >= 2 && r <= 8 && c >= 3 && c <= 9 ? 1 : 0) << r << " " << c;
    }
}

TEST_F(ObjectTally, ListingAndSliceIds)
{
    // Maps in a directory whose name holds a number: every map is slice 2, and only
    // the last map's count stays.
    std::filesystem::create_directory(dir.file("run2"));
    for (int z : {1, 3})
        std::filesystem::copy_file(dir.file("maps/class" + std::to_string(z) + ".tif"),
                                   dir.file("run2/class" + std::to_string(z) + ".tif"));
    // Listed: names beginning "class" holding ".tif" anywhere; case counts.
    std::filesystem::copy_file(dir.file("maps/class3.tif"), dir.file("run2/class3.tif.old"));
    std::filesystem::copy_file(dir.file("maps/class3.tif"), dir.file("run2/Class3.tif"));
    std::filesystem::copy_file(dir.file("maps/class3.tif"), dir.file("run2/myclass3.tif"));
    std::string out;
    ASSERT_EQ(run_in(dir.path(), tally("-x map.xml -i run2"), &out), 0) << out;
    const std::vector<std::string> names = listed(dir.file("run2"));
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& n : names)
        EXPECT_NE(out.find("found " + n + "\n"), std::string::npos) << n;
    EXPECT_EQ(out.find("found Class3.tif"), std::string::npos);
    EXPECT_EQ(out.find("found myclass3.tif"), std::string::npos);
    EXPECT_NE(out.find("'   2      3    '\nprocessing    2      3    \n"), std::string::npos) << out;
    // All voxels on slice 2: one slice cannot hold a 3 x 3 x 3 block.
    EXPECT_NE(out.find("final size: 0\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 5), "2->0\n");
    EXPECT_EQ(slurp(dir.file("object.xml")), "<object>\n</object>\n");
    EXPECT_TRUE(std::filesystem::exists(dir.file("filtered2.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("filtered1.png")));
}

TEST_F(ObjectTally, MapsWithoutMarksDirectoriesWithoutMapsAndRefusals)
{
    write_marked_map(dir.file("plain.xml"), "");
    {
        som flat;
        std::vector<int> dims = {6, 6};
        captured_stdout([&] {
            flat.init(nullptr, 2, dims);
            flat.savestate(0, 1, dir.file("flat.xml"));
        });
    }
    std::string out;
    // No special node: nothing is kept.
    ASSERT_EQ(run_in(dir.path(), tally("-x plain.xml -i maps"), &out), 0) << out;
    EXPECT_NE(out.find("total size: 0\nfinal size: 0\n"), std::string::npos);
    EXPECT_EQ(slurp(dir.file("object.xml")), "<object>\n</object>\n");
    EXPECT_NE(out.find("\n1->0\n2->0\n3->0\n4->0\n5->0\n"), std::string::npos);
    for (const auto& row : lit(dir.file("filtered3.png")))
        EXPECT_EQ(std::count(row.begin(), row.end(), 1), 0);

    // A directory without class maps (a mistyped path, say) is refused: the point
    // list and the pictures of the run before stay as they were, and nothing is added.
    std::ofstream(dir.file("object.xml")) << "<object>\n  <point coor=\"1 2 3\"></point>\n</object>\n";
    std::filesystem::create_directory(dir.file("empty"));
    std::filesystem::create_directory(dir.file("others"));
    for (const char* name : {"Class3.tif", "myclass3.tif", "class3.png"})
        std::filesystem::copy_file(dir.file("maps/class3.tif"), dir.file(std::string("others/") + name));
    const std::map<std::string, std::string> before = files_of(dir.path());
    const struct {
        const char* images;
        std::string refusal;
    } nomaps[] = {
        {"nothere", "ERROR cannot read image directory nothere: No such file or directory\n"},
        {"empty", "ERROR no class maps in empty\n"},
        {"others", "ERROR no class maps in others\n"},
    };
    for (const auto& c : nomaps) {
        SCOPED_TRACE(c.images);
        EXPECT_EQ(run_in(dir.path(), tally(std::string("-x map.xml -i ") + c.images), &out), 1) << out;
        EXPECT_EQ(out, kMapLines + "special... 1 1 1\nfinish special\nspecial... 2 2 2\nfinish special\n"
                                   "excluding... 2 2 2\nfinish exclude\n" +
                           kLoaded + c.refusal);
        EXPECT_EQ(files_of(dir.path()), before);
    }

    // A map of two dimensions cannot decode the three colours.
    EXPECT_EQ(run_in(dir.path(), tally("-x flat.xml -i maps"), &out), 1);
    EXPECT_EQ(out, "6 1 \nfinished som tag\nfinished somstate\ndimentions 2\ninitializing som grid: 36\n"
                   "ERROR map of 2 dimensions: class maps code three\n");

    // A point list that cannot be written: reported, the maps still filtered.
    std::filesystem::remove(dir.file("object.xml"));
    std::filesystem::create_directory(dir.file("object.xml"));
    EXPECT_EQ(run_in(dir.path(), tally("-x map.xml -i maps"), &out), 1);
    EXPECT_NE(out.find("final size: 245\nERROR cannot replace object.xml: Is a directory\n"), std::string::npos) << out;
    EXPECT_NE(out.find("5->49\n"), std::string::npos);
}

// Writes that fail (a file size limit of 0 stands in for a full disk) are
// reported with status 1, and the point list and pictures of the run before stay as
// they were, with no partial file beside them.
TEST_F(ObjectTally, FilesThatCannotBeWrittenKeepTheEarlierOnes)
{
    std::string out;
    ASSERT_EQ(run_in(dir.path(), tally("-x map.xml -i maps"), &out), 0) << out;
    const std::map<std::string, std::string> before = files_of(dir.path());
    ASSERT_EQ(before.size(), 7u);  // the map, object.xml and five pictures

    EXPECT_EQ(run_in(dir.path(), with_file_limit(0, tally("-x map.xml -i maps")), &out), 1);
    EXPECT_NE(out.find("final size: 245\nERROR cannot write object.xml completely: the earlier file is left as it was\n"),
              std::string::npos)
        << out;
    for (int z = 1; z <= 5; z++)
        EXPECT_NE(out.find("ERROR writing filtered" + std::to_string(z) + ".png: "), std::string::npos) << z;
    EXPECT_EQ(files_of(dir.path()), before);
}

// From an aligned set: node-map-colour paints slices 1 .. 5, the tally keeps the
// nodes whose first coordinate is 0, 1 or 2 except those of (1, 1, *).
TEST(ObjectTallyRoute, FromAnAlignedSetThroughTheColouring)
{
    tempdir dir;
    const int rows = 40, cols = 48;
    const std::vector<int> ids = {0, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(write_gradient_set(dir.path(), ids, rows, cols), 0);
    image2d mask;
    mask.create(rows, cols);
    mask.setall(1);
    write_shade_picture(dir.file("mask.png"), mask);
    std::vector<image2d> slices = prepared_slices(dir.path(), 0, 1, {0, 1, 2});
    const std::vector<windowvector> vectors = window_vectors(slices, 1, mask, 1);
    {
        som map;
        std::vector<int> dims = {6, 6, 6};
        captured_stdout([&] { map.init(nullptr, 38, dims); });
        for (int id = 0; id < 216; id++)
            std::copy(vectors[(size_t(id) * 5) % vectors.size()].v.begin(),
                      vectors[(size_t(id) * 5) % vectors.size()].v.end(), map.nodetable[id]);
        captured_stdout([&] { map.savestate(0, 1, dir.file("map.xml")); });
    }
    std::string out;
    ASSERT_EQ(run_in(dir.path(), program("node-map-colour") + " -d . -a 0 -c 1 -m mask.png -s map.xml", &out), 0)
        << out;
    std::filesystem::create_directory(dir.file("maps"));
    for (int z = 1; z <= 5; z++)
        std::filesystem::rename(dir.file("class" + std::to_string(z) + ".tif"),
                                dir.file("maps/class" + std::to_string(z) + ".tif"));
    std::string text = slurp(dir.file("map.xml"));
    text.insert(text.rfind("</somstate>"), "<special somid=\"0\"></special>\n<special somid=\"1\"></special>\n"
                                           "<special somid=\"2\"></special>\n<exclude somid=\"1 1\"></exclude>\n");
    std::ofstream(dir.file("marked.xml")) << text;
    ASSERT_EQ(run_in(dir.path(), tally("-x marked.xml -i maps"), &out), 0) << out;

    // The same from the maps as written, decoded here.
    object want;
    size_t special = 0;
    for (int z = 1; z <= 5; z++) {
        Magick::Image picture(dir.file("maps/class" + std::to_string(z) + ".tif"));
        const Magick::PixelPacket* p = picture.getConstPixels(0, 0, cols, rows);
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                const Magick::PixelPacket& px = p[size_t(r) * cols + c];
                const int k0 = int(std::round(6.0 * px.red / 65535)) - 1;
                const int k1 = int(std::round(6.0 * px.green / 65535)) - 1;
                if (k0 >= 0 && k0 <= 2 && !(k0 == 1 && k1 == 1)) {
                    want.addpixel(r, c, z);
                    special++;
                }
            }
    }
    ASSERT_GT(special, 0u);
    EXPECT_NE(out.find("total size: " + std::to_string(special) + "\n"), std::string::npos) << out;
    want.errode();
    want.expand();
    EXPECT_NE(out.find("final size: " + std::to_string(want.size()) + "\n"), std::string::npos) << out;
    EXPECT_EQ(slurp(dir.file("object.xml")), point_list(want.points()));
    std::string counts;
    for (int z = 1; z <= 5; z++) {
        size_t n = 0;
        for (const auto& p : want.points())
            n += p.z == z;
        counts += std::to_string(z) + "->" + std::to_string(n) + "\n";
    }
    EXPECT_EQ(out.substr(out.size() - counts.size()), counts);
}

}  // namespace
