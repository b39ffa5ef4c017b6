// End-to-end runs of iteration-purge and set-overview-render on aligned sets written
// into a temporary image database: what a purge deletes and keeps, and the overview
// pictures of set 7 (or none without it).
#include <Magick++.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "alignimage.h"
#include "aligned_sets.h"
#include "bdbenv.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "image2d.h"
#include "full_disk.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

image2d filled(int rows, int cols, double v)
{
    image2d img;
    img.create(rows, cols);
    img.setall(v);
    return img;
}

// The environment and both tables opened as the programs open them, output swallowed.
struct tables {
    explicit tables(const std::string& dir)
    {
        env.open(dir);
        raw.init(env.envptr());
        sets.init(env.envptr());
        env.adddb(&raw);
        env.adddb(&sets);
    }
    ~tables()
    {
        sets.close();
        raw.close();
        env.close();
    }
    stdout_capture quiet;
    bdbenv env;
    dbimage raw;
    dbalnimage sets;
};

// A set of the given iteration and members, its slice 0 of channel 0 of rows x cols
// (which gives the set its size) and an all-ones mask.
int add_set(tables& t, int iteration, std::vector<int> members, std::vector<int> xs, std::vector<int> ys,
            int rows = 8, int cols = 8)
{
    const int aid = t.sets.create_align(iteration, members, xs, ys);
    image2d img = filled(rows, cols, 0.01);
    t.sets.add_aligned_image(aid, 0, 0, &img);
    image2d mask = filled(rows, cols, 1);
    t.sets.set_aligned_mask(aid, &mask);
    return aid;
}

int run(const tempdir& work, const std::string& tool, const std::string& args, std::string& out)
{
    std::string err;
    const int status = run_in(work.path(), program(tool) + " " + args, &out, &err);
    EXPECT_EQ(err, "");
    return status;
}

TEST(IterationPurge, DeletesTheSetsAndLinksOfOneIterationAndKeepsTheMasks)
{
    Magick::InitializeMagick(nullptr);
    tempdir db, work;
    {
        tables t(db.path());
        for (int k = 0; k < 5; k++)
            ASSERT_EQ(add_set(t, 0, {k}, {0}, {0}), k);
        image2d extra = filled(8, 8, 0.02);
        t.sets.add_aligned_image(2, 5, 1, &extra);
        ASSERT_EQ(add_set(t, 1, {0, 1}, {0, 0}, {0, 6}), 5);
        std::vector<dbalnimage::image_conn> links0 = {{0, 1, -2, 3, 2, 9}, {3, 4, 0, 0, 1, 1}};
        std::vector<dbalnimage::image_conn> links1 = {{5, 5, 0, 0, 0, 0}};
        t.sets.set_imconnection(0, links0);
        t.sets.set_imconnection(1, links1);
    }
    const std::string args = "-d " + db.path() + " -i 0";
    std::string out;
    ASSERT_EQ(run(work, "iteration-purge", args, out), 0);
    EXPECT_EQ(out, kOpening +
                       "deleting stack: 0\ndeleted 1 images\ndeleting stack: 1\ndeleted 1 images\n"
                       "deleting stack: 2\ndeleted 2 images\ndeleting stack: 3\ndeleted 1 images\n"
                       "deleting stack: 4\ndeleted 1 images\n");
    {
        tables t(db.path());
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(t.sets.checkaid(k), 0) << k;
        EXPECT_EQ(t.sets.checkaid(5), 1);
        std::vector<dbalnimage::image_conn> links;
        EXPECT_EQ(t.sets.get_imconnection(0, links), DB_NOTFOUND);
        EXPECT_EQ(t.sets.get_imconnection(1, links), 0);
        EXPECT_EQ(links.size(), 1u);
        std::set<int> slices;
        t.sets.get_slices(2, slices);
        EXPECT_TRUE(slices.empty());
        t.sets.get_slices(5, slices);
        EXPECT_EQ(slices, std::set<int>{0});
        image2d mask;
        t.sets.get_aligned_mask(3, &mask);  // a missing mask would end the test
        EXPECT_EQ(mask.height, 8);
        // Loading stops at the purged iteration: set 5 above it is hidden.
        alignimage levels;
        levels.init(&t.sets);
        levels.load();
        EXPECT_TRUE(levels.levels.empty());
    }

    // Again, and an iteration that never held sets: nothing to delete, nothing said.
    for (const std::string& again : {args, "-d " + db.path() + " -i 3"}) {
        ASSERT_EQ(run(work, "iteration-purge", again, out), 0);
        EXPECT_EQ(out, kOpening);
    }
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));

    // Ids below the largest remaining one are not used again.
    tables t(db.path());
    EXPECT_EQ(add_set(t, 0, {0}, {0}, {0}), 6);
}

class SetOverview : public ::testing::Test {
protected:
    void SetUp() override { Magick::InitializeMagick(nullptr); }

    // Sets 0 .. n - 1 of one raw tile each at level 0.
    void plain_sets(tables& t, int n)
    {
        for (int k = 0; k < n; k++)
            ASSERT_EQ(add_set(t, 0, {k}, {0}, {0}), k);
    }

    tempdir db, work;
};

TEST_F(SetOverview, DrawsTheRawTilesAndBoxesOfSetSeven)
{
    {
        tables t(db.path());
        // Raw tiles (0, 0) and (0, 1) at slice 10: channel 3 goes to red, 2 to blue.
        image2d dim = filled(16, 16, 0.03), bright = filled(16, 16, 0.0625), half = filled(16, 16, 0.03125),
                none = filled(16, 16, 0);
        t.raw.addimage(0, 0, 10, 3, dim);
        t.raw.addimage(0, 0, 10, 2, none);
        t.raw.addimage(0, 1, 10, 3, bright);
        t.raw.addimage(0, 1, 10, 2, half);
        plain_sets(t, 7);
        // Set 7: tile (0, 1) at (2, 150) and tile (0, 0) at (0, 0), 100 x 300 pixels.
        ASSERT_EQ(add_set(t, 0, {1, 0}, {2, 0}, {150, 0}, 100, 300), 7);
    }
    std::string out;
    ASSERT_EQ(run(work, "set-overview-render", "-d " + db.path(), out), 0) << out;
    EXPECT_NE(out.find("aid: 7 0 (0, 0 : 0 0) (0, 1 : 2 150)\n"), std::string::npos) << out;
    const std::string tile = "normalizing: 0 0.0625\n16x16\nnormalizing: 0 0.0625\n16x16\n";
    const std::string drawing =
        "}\naid: 7 (100 300)\ndrawing box at 0 0\n" + tile + "drawing box at 150 2\n" + tile;
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), drawing.size())), drawing) << out;
    EXPECT_TRUE(std::filesystem::exists(work.file("noblend.png")));
    ASSERT_TRUE(std::filesystem::exists(work.file("output.png")));

    // The preview: tile (0, 0) first, tile (0, 1) over it from row 2 and column 150.
    Magick::Image preview(work.file("noblend.png"));
    ASSERT_EQ(preview.columns(), 300u);
    ASSERT_EQ(preview.rows(), 100u);
    const struct {
        int row, col;
        double red, blue;
    } pixels[] = {{50, 50, 0.48, 0}, {1, 200, 0.48, 0}, {50, 200, 1, 0.5}, {99, 299, 1, 0.5}};
    for (const auto& p : pixels) {
        const Magick::Color c = preview.pixelColor(p.col, p.row);
        EXPECT_NEAR(c.redQuantum() / 65535.0, p.red, 1.0 / 255) << p.row << " " << p.col;
        EXPECT_NEAR(c.blueQuantum() / 65535.0, p.blue, 1.0 / 255) << p.row << " " << p.col;
        EXPECT_EQ(c.greenQuantum(), 0u);
    }

    // The boxes: red outlines over a translucent green fill.
    Magick::Image boxes(work.file("output.png"));
    ASSERT_EQ(boxes.columns(), 300u);
    ASSERT_EQ(boxes.rows(), 100u);
    const Magick::Color inside = boxes.pixelColor(100, 50);
    EXPECT_GT(inside.greenQuantum(), 8000u);
    EXPECT_LT(inside.greenQuantum(), 30000u);
    EXPECT_EQ(inside.redQuantum(), 0u);
    const Magick::Color edge = boxes.pixelColor(0, 50);
    EXPECT_GT(edge.redQuantum(), 30000u);
}

// Pictures that cannot be saved (a file size limit stands in for a full disk): the
// preview is reported with an ERROR line naming it and the run ends with status 1;
// the pictures of an earlier run stay byte for byte and no partial file is left.
TEST_F(SetOverview, AFailedSaveKeepsTheEarlierPictures)
{
    {
        tables t(db.path());
        plain_sets(t, 7);
        ASSERT_EQ(add_set(t, 0, {1, 0}, {2, 0}, {150, 0}, 100, 300), 7);
    }
    // A first run makes whatever its own files take on a first open.
    std::string out;
    ASSERT_EQ(run(work, "set-overview-render", "-d " + db.path(), out), 0) << out;
    const std::vector<std::string> pictures = {"noblend.png", "output.png"};
    earlier_files earlier(work.path(), pictures);
    held_database hold(db.path());
    EXPECT_EQ(run_with_file_limit(work.path(), program("set-overview-render") + " -d " + db.path(), 0, &out), 1)
        << out;
    EXPECT_NE(out.find("\nERROR writing noblend.png: "), std::string::npos) << out;
    EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
    EXPECT_EQ(partial_files(work.path()), std::vector<std::string>{});
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(work.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, pictures);
}

// A second run, on another database, whose boxes do not fit (a file size limit stands
// in for a full disk: its preview fits): it ends with status 1 and an ERROR line
// naming output.png, and replaces neither picture of the first run, not even the
// preview it wrote whole; no partial file is left.
TEST_F(SetOverview, AFailedSaveReplacesNoPictureOfTheEarlierRun)
{
    const long kLimitKib = 1;
    const std::vector<std::string> pictures = {"noblend.png", "output.png"};
    {
        tables t(db.path());
        plain_sets(t, 7);
        ASSERT_EQ(add_set(t, 0, {1, 0}, {2, 0}, {150, 0}, 100, 300), 7);
    }
    std::string out;
    ASSERT_EQ(run(work, "set-overview-render", "-d " + db.path(), out), 0) << out;
    const earlier_files earlier = earlier_files::taken(work.path(), pictures);

    // Another set 7: a row of twelve tiles.
    tempdir other;
    {
        tables t(other.path());
        plain_sets(t, 7);
        std::vector<int> members, xs, ys;
        for (int k = 0; k < 12; k++) {
            members.push_back(k);
            xs.push_back(3 * k);
            ys.push_back(40 * k);
        }
        ASSERT_EQ(add_set(t, 0, members, xs, ys, 200, 600), 7);
    }
    const std::string second = program("set-overview-render") + " -d " + other.path();
    {
        // Where nothing limits it, that run writes pictures of its own: the preview
        // within the limit, the boxes beyond it.
        tempdir elsewhere;
        ASSERT_EQ(run_in(elsewhere.path(), second, &out), 0) << out;
        ASSERT_EQ(earlier.differing_in(elsewhere.path()), pictures);
        const auto preview = std::filesystem::file_size(elsewhere.file("noblend.png"));
        const auto boxes = std::filesystem::file_size(elsewhere.file("output.png"));
        ASSERT_LE(preview, size_t(kLimitKib * 1024)) << preview << " " << boxes;
        ASSERT_GT(boxes, size_t(kLimitKib * 1024)) << preview << " " << boxes;
    }
    held_database hold(other.path());
    EXPECT_EQ(run_with_file_limit(work.path(), second, kLimitKib, &out), 1) << out;
    EXPECT_NE(out.find("\nERROR writing output.png: "), std::string::npos) << out;
    EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
    EXPECT_EQ(partial_files(work.path()), std::vector<std::string>{});
}

TEST_F(SetOverview, WithoutSetSevenNothingIsDrawn)
{
    {
        tables t(db.path());
        plain_sets(t, 3);
    }
    std::string out;
    EXPECT_EQ(run(work, "set-overview-render", "-d " + db.path(), out), 1);
    const std::string tail =
        "}\ndid not fin anyting\naid = 7\nERROR set 7 is in no level of the aligned sets: nothing is drawn\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));

    // An empty directory is no image database: refused, nothing made there.
    tempdir empty;
    EXPECT_EQ(run(work, "set-overview-render", "-d " + empty.path(), out), 1);
    EXPECT_EQ(out, "ERROR no image database in " + empty.path() + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

}  // namespace
