// End-to-end runs of the Markov model tools on a real temporary image database: a
// two-texture slice stored as an aligned set, samples collected with its truth
// mask, two classes trained into the classifier store (good as 0, bad as 1), then
// the tally, both labellers and the majority smoothing, their lines and pictures
// checked against the library; and one table of refusals per tool.
#include <gtest/gtest.h>

#include <Magick++.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "GLCP.h"
#include "GLCPimage.h"
#include "aligned_sets.h"
#include "bdbenv.h"
#include "classifierdb.h"
#include "dbalnimage.h"
#include "dbhmm.h"
#include "dbtmpfeature.h"
#include "full_disk.h"
#include "programrun.h"
#include "sample_records.h"
#include "stdout_death.h"
#include "tempdir.h"
#include "texture_fixture.h"

namespace {

const int kRows = 64;
const int kCols = 72;
const std::string kStats = " --correlation 0 --power 0";  // entropy, contrast and the mean: 7 a step
const std::string kEnvOpening = "opening with flags\nsetting no sync\ndatabase opened\n";

using Magick::Quantum;  // QuantumRange is written in terms of it

// The class map painted in a picture: +1 red, -1 blue, 0 anything else.
image2d classes_of(const std::string& path)
{
    Magick::Image picture(path);
    image2d m;
    m.create(static_cast<int>(picture.rows()), static_cast<int>(picture.columns()));
    const Magick::PixelPacket* p = picture.getConstPixels(0, 0, picture.columns(), picture.rows());
    for (size_t k = 0; k < m.npixels(); k++) {
        if (p[k].red == QuantumRange && p[k].green == 0 && p[k].blue == 0)
            m.data[k] = 1;
        else if (p[k].red == 0 && p[k].green == 0 && p[k].blue == QuantumRange)
            m.data[k] = -1;
    }
    return m;
}

// The rows of the model table of a store, counted through SQLite itself.
int model_rows(const std::string& file)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM model;", -1, &st, nullptr);
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// The data column of model row id, or "no row".
std::string model_blob(const std::string& file, int id)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM model WHERE id = ?;", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, id);
    std::string out = "no row";
    if (sqlite3_step(st) == SQLITE_ROW)
        out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                   static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

long differing(const image2d& a, const image2d& b)
{
    if (a.height != b.height || a.width != b.width)
        return -1;
    long n = 0;
    for (size_t k = 0; k < a.npixels(); k++)
        n += a.data[k] != b.data[k];
    return n;
}

class MarkovTools : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new tempdir;
        canvas = new texture_canvas(two_texture_canvas(kRows, kCols, 1));
        ASSERT_EQ(write_set(dir->path(), {{3, 1, canvas->slice}}), 0);
        write_shade_picture(dir->file("truth.png"), canvas->truth);
        std::filesystem::create_directory(dir->file("samples"));
        std::string out;
        ASSERT_EQ(run("mask-sample-collect -m truth.png -a 0 -i 3 -c 1 -d . -t samples", out), 0) << out;
        ASSERT_EQ(run("markov-model-train -d samples -t good.db -i 0 -s 3 -l store.sqlite -n 1" + kStats, out), 0)
            << out;
        ASSERT_EQ(run("markov-model-train -d samples -t bad.db -i 1 -s 3 -l store.sqlite -m 1" + kStats, out), 0)
            << out;
        // A second row of 5 values a step (the statistics averaged over the deltas).
        ASSERT_EQ(run("markov-model-train -d samples -t good.db -i 0 -s 2 -l store.sqlite -n 1 --average 1", out), 0)
            << out;
        slice = new image2d(canvas->slice);
        captured_stdout([] { slice->normalize(0, 0.0625); });
    }
    static void TearDownTestSuite()
    {
        delete slice;
        delete canvas;
        delete dir;
    }

    static int run(const std::string& args, std::string& out)
    {
        return run_in(dir->path(), PROGRAM_DIR "/" + args, &out);
    }

    // The class map the library gives the slice with the trained row.
    static image2d library_classes(image2d& img, int id)
    {
        classifierdb store;
        dbhmm set;
        GLCPimage classes;
        GLCP::mask m = {1, 1, 0, 0, 1};
        captured_stdout([&] {
            store.open(dir->file("store.sqlite"));
            set.init(&store, id, 0, 0, 0);
            classes.classifyimage(&img, &set, m, 1, nullptr);
        });
        return classes.classmap;
    }

    static tempdir* dir;
    static texture_canvas* canvas;
    static image2d* slice;
};

tempdir* MarkovTools::dir = nullptr;
texture_canvas* MarkovTools::canvas = nullptr;
image2d* MarkovTools::slice = nullptr;

TEST_F(MarkovTools, TrainingMakesRowsOfTheClassesAsked)
{
    classifierdb store;
    dbhmm one, two;
    captured_stdout([&] {
        ASSERT_EQ(store.open(dir->file("store.sqlite")), 0);
        one.init(&store, 1, 0, 0, 0);
        two.init(&store, 2, 0, 0, 0);
    });
    ASSERT_EQ(one.models.size(), 2u);
    int N, D;
    one.models.at(0)->size(N, D);
    EXPECT_EQ(N, 3);
    EXPECT_EQ(D, 7);
    one.models.at(1)->size(N, D);
    EXPECT_EQ(D, 7);
    ASSERT_EQ(two.models.size(), 1u);
    two.models.at(0)->size(N, D);
    EXPECT_EQ(N, 2);
    EXPECT_EQ(D, 5);
}

// The tally: bad.db against class 1, then good.db against class 0, each record but
// the last classified by the stored row.
TEST_F(MarkovTools, TallyCountsEachFileAgainstItsClass)
{
    std::string out;
    ASSERT_EQ(run("markov-hit-tally -d samples -r 0 -p 0 -s store.sqlite --mid 1", out), 0) << out;
    classifierdb store;
    dbhmm set;
    long counts[2][2] = {{0, 0}, {0, 0}};
    std::string loaded = captured_stdout([&] {
        store.open(dir->file("store.sqlite"));
        set.init(&store, 1, 0, 0, 0);
        bdbenv env;
        env.open(dir->file("samples"));
        const char* names[2] = {"bad.db", "good.db"};
        for (int f = 0; f < 2; f++) {
            dbtmpfeature file;
            file.setname(names[f]);
            file.init(env.envptr(), 0);
            std::vector<char> rec(file.recsize);
            const unsigned last = file.maxid();
            for (unsigned r = 1; r < last; r++) {
                file.get(r, rec.data());
                GLCP g;
                g.deserialize(rec.data(), file.recsize);
                std::vector<double*> s;
                int n;
                GLCP::mask m = {1, 1, 0, 0, 1};
                g.getfeaturets(s, m, n);
                counts[f][set.classify(s, n) == (f == 0 ? 1 : 0) ? 0 : 1]++;
                for (double* p : s)
                    delete[] p;
            }
            file.close();
        }
        env.close();
    });
    const std::string head = kEnvOpening + "database length set to 976 (0)\ndatabase length set to 976 (0)\n";
    const size_t model = loaded.find("getting model\n");
    ASSERT_NE(model, std::string::npos);
    const std::string loadlines = loaded.substr(model, loaded.find("\n\n", model) + 2 - model);
    EXPECT_EQ(out, head + loadlines + "positives: " + std::to_string(counts[0][0]) + " negitives: " +
                       std::to_string(counts[0][1]) + "\npositives: " + std::to_string(counts[1][0]) +
                       " negitives: " + std::to_string(counts[1][1]) + "\n");
    // The models tell the textures apart.
    EXPECT_GT(counts[0][0], 4 * counts[0][1]);
    EXPECT_GT(counts[1][0], 4 * counts[1][1]);
}

// The slice labeller writes the stretched slice, the class overlay and the
// separation; the overlay holds the library's class map, which finds the textures.
TEST_F(MarkovTools, SliceLabellerPaintsTheLibrarysClassMap)
{
    std::string out;
    ASSERT_EQ(run("stack-slice-markov-label -d . -s store.sqlite -a 0 -i 3 -c 1 -m 1" + kStats, out), 0) << out;
    EXPECT_EQ(out.rfind("hmmdbdir = \"store.sqlite\"\n" + kEnvOpening, 0), 0u) << out;
    EXPECT_NE(out.find("checking aid\ngetting channels\ntrying to find aid: 0\nchecking for valid channel\n"
                       "normalizing: 0 0.0625\n64x72\n\nimages initialized\nselected metrics\nmean\nentropy\n"
                       "contrast\ninit 8 threads\ndb preped\nstarting thread 0\n"),
              std::string::npos)
        << out;
    const std::string tail = "GLCP overlay size 64 72\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    image2d expected = library_classes(*slice, 1);
    EXPECT_EQ(differing(classes_of(dir->file("class_3.png")), expected), 0);
    long right = 0, inside = 0;
    for (int i = 7; i < kRows - 7; i++)
        for (int j = 7; j < kCols - 7; j++, inside++)
            right += (expected.getpixel(i, j) < 0) == (canvas->truth.getpixel(i, j) > 0.5);
    // Trained on every 48th sample of a small slice (a handful of sequences a class):
    // most of the slice, not all of it.
    EXPECT_GT(double(right) / inside, 0.65);

    // The stretched slice and the separation: class +1 in the upper half of the greys.
    Magick::Image preview(dir->file("myimage_3.png")), separated(dir->file("seperated_3.png"));
    ASSERT_EQ(preview.rows(), 64u);
    ASSERT_EQ(separated.columns(), 72u);
    for (int i = 0; i < kRows; i += 5)
        for (int j = 0; j < kCols; j += 3) {
            const double s = Magick::ColorGray(separated.pixelColor(j, i)).shade();
            const double p = Magick::ColorGray(preview.pixelColor(j, i)).shade();
            EXPECT_NEAR(s, expected.getpixel(i, j) > 0 ? p / 2 + 0.5 : p / 2, 2.0 / 65535) << i << " " << j;
        }
}

TEST_F(MarkovTools, PictureLabellerAndSmoothingFollowTheLibrary)
{
    write_shade_picture(dir->file("slice.png"), *slice);
    std::string out;
    ASSERT_EQ(run("picture-markov-label -s store.sqlite -i slice.png -m 1" + kStats, out), 0) << out;
    EXPECT_EQ(out.substr(out.size() - 25), "GLCP overlay size 64 72\n\n");
    Magick::Image picture(dir->file("slice.png"));
    image2d shades;
    captured_stdout([&] { shades.load(picture, 4); });
    image2d expected = library_classes(shades, 1);
    EXPECT_EQ(differing(classes_of(dir->file("class.png")), expected), 0);
    EXPECT_TRUE(std::filesystem::exists(dir->file("seperated.png")));

    ASSERT_EQ(run("neighbour-majority-smooth -i class.png -o smooth.png -r 3", out), 0) << out;
    EXPECT_EQ(out, "loading classmap 64 72\nvoteing 64 72\nGLCP overlay size 64 72\n");
    GLCPimage voted;
    voted.classmap = expected;
    captured_stdout([&] { voted.classify_vote(3); });
    EXPECT_EQ(differing(classes_of(dir->file("smooth.png")), voted.classmap), 0);
    Magick::Image smooth(dir->file("smooth.png"));
    EXPECT_EQ(std::string(smooth.pixelColor(3, 3)), std::string(Magick::Color("black")));  // b - r = 0
}

// Each tool's refusals: an ERROR line, status 1, and no product left behind.
TEST_F(MarkovTools, TrainingRefusals)
{
    {
        // A sample file of one record: the last record is never read.
        stdout_capture quiet;
        bdbenv env;
        env.open(dir->file("samples"));
        dbtmpfeature f;
        f.setname("one.db");
        f.setrecsize(976);
        f.init(env.envptr(), 0);
        std::vector<char> r(976, 0);
        f.insert(r.data());
        f.close();
        env.close();
    }
    // Samples whose entropy and correlation are NaN: the training's mixture start
    // ends the process.
    std::vector<std::string> saturated;
    for (int i = 0; i < 100; i++)
        saturated.push_back(cooccurrence_record(
            [&](int d, int t) {
                const double nan = std::numeric_limits<double>::quiet_NaN();
                return keystats{nan, 5 + 0.001 * t + 0.01 * d, nan, 0.1 + 0.001 * i};
            },
            10 + i % 7));
    write_records(dir->file("samples"), "saturated.db", saturated);
    // Record 49 of the same length whose distance-6 keys say 4: two distances, so
    // 5 values a step where the others give 7.
    std::vector<std::string> mixed(100, cooccurrence_record(keystats{1, 5, 0.5, 0.1}, 12));
    for (int e = 16; e < 24; e++)
        mixed[48][16 + 40 * e] = 4;
    write_records(dir->file("samples"), "mixed.db", mixed);
    auto rows = [&] { return model_rows(dir->file("store.sqlite")); };
    const int before = rows();
    const std::string row1 = model_blob(dir->file("store.sqlite"), 1);
    const struct {
        const char* name;
        std::string args;
        std::string last;
    } cases[] = {
        {"no sequence", "-t one.db -i 0 -s 3 -n 1",
         "ERROR one.db holds no sample to train on (1 record; the last is not read)\n"},
        {"no state", "-t good.db -i 0 -s 0 -n 1", "ERROR a model needs at least 1 state, 0 asked\n"},
        {"other width", "-t good.db -i 2 -s 3 -m 1 --correlation 0",
         "ERROR class 0 of model 1 reads 7 values a step, these samples give 10\n"},
        {"missing file", "-t none.db -i 0 -s 3 -n 1", ""},
        {"other width in one file", "-t mixed.db -i 0 -s 3 -n 1" + kStats,
         "ERROR number of features inconsistant\nERROR record 49 of mixed.db gives 5 values a step, record 1 gives 7\n"},
        // A refused training leaves no new row, whether it returns or ends the process.
        {"more states than points", "-t good.db -i 0 -s 40 -n 1" + kStats,
         "ERROR cannot fit 40 mixtures to 8 points\n"
         "ERROR class 0 was not trained from good.db: no model row was made in store.sqlite\n"},
        {"NaN samples", "-t saturated.db -i 0 -s 2 -n 1", "ERROR got nan as final in kmeans\n"},
        {"NaN samples into a row", "-t saturated.db -i 0 -s 2 -m 1" + kStats, "ERROR got nan as final in kmeans\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run("markov-model-train -d samples -l store.sqlite " + c.args, out), 1);
        EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
        if (!c.last.empty()) {
            EXPECT_NE(out.find(c.last), std::string::npos) << out;
        }
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(model_blob(dir->file("store.sqlite"), 1), row1);
    }
}

// The new row and its first model are saved together: a store another program is
// reading when the model would be saved is left without the row.
TEST_F(MarkovTools, ANewRowIsMadeOnlyWithItsModel)
{
    const std::string file = dir->file("store.sqlite");
    const int before = model_rows(file);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM model;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string out;
    EXPECT_EQ(run("markov-model-train -d samples -t good.db -i 0 -s 3 -l store.sqlite -n 1" + kStats, out), 1);
    EXPECT_TRUE(ends_with(out, "ERROR the changes to store.sqlite were not saved: database is locked\n")) << out;
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    EXPECT_EQ(model_rows(file), before);
}

// Only a new row may make a store. The programs that read one, and the training of
// a class into an existing row, refuse a store that is not there, or a file that is
// not one, and make nothing in its place.
TEST_F(MarkovTools, AStoreThatIsNotThereIsRefusedAndNotMade)
{
    write_shade_picture(dir->file("picture.png"), *slice);
    std::ofstream(dir->file("empty.sqlite")).close();
    const std::string commands[] = {
        "picture-markov-label -i picture.png -m 1" + kStats + " -s ",
        "stack-slice-markov-label -d . -a 0 -i 3 -c 1 -m 1" + kStats + " -s ",
        "markov-hit-tally -d samples --mid 1" + kStats + " -s ",
        "markov-model-train -d samples -t good.db -i 1 -s 3 -m 1" + kStats + " -l ",
    };
    const struct {
        const char* store;
        const char* line;
    } stores[] = {
        {"nostore.sqlite", "ERROR no classifier store nostore.sqlite\n"},
        {"empty.sqlite", "ERROR empty.sqlite is not a classifier store\n"},
    };
    for (const std::string& command : commands)
        for (const auto& st : stores) {
            SCOPED_TRACE(command + st.store);
            std::string out;
            EXPECT_EQ(run(command + st.store, out), 1);
            EXPECT_TRUE(ends_with(out, st.line)) << out;
            EXPECT_EQ(out.find("ERROR "), out.rfind("ERROR ")) << out;
            EXPECT_FALSE(std::filesystem::exists(dir->file("nostore.sqlite")));
            EXPECT_EQ(std::filesystem::file_size(dir->file("empty.sqlite")), 0u);
        }
    std::string out;
    EXPECT_EQ(run("picture-markov-label -s nostore.sqlite -i picture.png -m 1" + kStats, out), 1);
    EXPECT_EQ(out, "hmmdbdir = \"nostore.sqlite\"\nERROR no classifier store nostore.sqlite\n");
}

// A model row that is not in the store: the store's own lines, then the row named.
TEST_F(MarkovTools, AModelRowThatIsNotThereIsNamed)
{
    write_shade_picture(dir->file("picture.png"), *slice);
    const int before = model_rows(dir->file("store.sqlite"));
    const std::string lines =
        "get_model() unexpected error code on get step (101) UNKNOWN\n"
        "no more rows availableSELECT ctid, fvid, createtime, notes, data FROM model WHERE id = ?;\n";
    const struct {
        std::string command;
        int row;
    } cases[] = {
        {"picture-markov-label -s store.sqlite -i picture.png -m 77" + kStats, 77},
        {"stack-slice-markov-label -d . -s store.sqlite -a 0 -i 3 -c 1 -m 77" + kStats, 77},
        {"markov-hit-tally -d samples -s store.sqlite --mid 77" + kStats, 77},
        {"markov-model-train -d samples -t good.db -i 1 -s 3 -l store.sqlite -m 77" + kStats, 77},
        // Without --new 1 or --mid the training names row 0, which is never made.
        {"markov-model-train -d samples -t good.db -i 1 -s 3 -l store.sqlite" + kStats, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out;
        EXPECT_EQ(run(c.command, out), 1);
        EXPECT_TRUE(ends_with(out, "getting model\n" + lines + "ERROR no model row " + std::to_string(c.row) +
                                       " in store.sqlite\n"))
            << out;
    }
    EXPECT_EQ(model_rows(dir->file("store.sqlite")), before);
}

TEST_F(MarkovTools, LabellingRefusals)
{
    image2d small = *slice;
    small.crop(60, 72);
    write_shade_picture(dir->file("region-small.png"), small);
    write_shade_picture(dir->file("picture.png"), *slice);
    std::filesystem::create_directories(dir->file("busy/class_3.png"));
    std::filesystem::create_directories(dir->file("busy/class.png"));
    const std::string slicecmd = "stack-slice-markov-label -d . -s store.sqlite -a 0 -c 1 ";
    const struct {
        const char* name;
        std::string args;
        std::string message;
        const char* absent;
    } cases[] = {
        {"model width", slicecmd + "-i 3 -m 2" + kStats,
         "ERROR the model of class 0 reads 5 values a step, the mask selects 7\n", "class_3.png"},
        {"region size", slicecmd + "-i 3 -m 1 -k region-small.png" + kStats,
         "ERROR region of 60x72 does not match the image of 64x72\n", "class_3.png"},
        {"missing slice", slicecmd + "-i 4 -m 1" + kStats, "ERROR set 0 has no slice 4 channel 1\n", "myimage_4.png"},
        {"unknown set", "stack-slice-markov-label -d . -s store.sqlite -a 5 -c 1 -i 3 -m 1" + kStats,
         "invalid aid\nERROR there is no finished aligned set 5\n\n", "myimage_3.png"},
        {"unknown channel", "stack-slice-markov-label -d . -s store.sqlite -a 0 -c 4 -i 3 -m 1" + kStats,
         "invalid channel\nERROR set 0 has no channel 4\n\n", "myimage_3.png"},
        {"picture width", "picture-markov-label -s store.sqlite -i picture.png -m 2" + kStats,
         "ERROR the model of class 0 reads 5 values a step, the mask selects 7\n", "class.png"},
        {"unreadable picture", "picture-markov-label -s store.sqlite -i nothere.png -m 1" + kStats, "ERROR ",
         "class.png"},
        {"tally width", "markov-hit-tally -d samples -s store.sqlite --mid 1",
         "ERROR the model of class 0 reads 7 values a step, the records of bad.db give 13\n", nullptr},
        {"smoothing radius", "neighbour-majority-smooth -i picture.png -o out.png -r 0", "ERROR radius 0 is below 1\n",
         "out.png"},
        {"smoothing input", "neighbour-majority-smooth -i nothere.png -o out.png -r 2", "ERROR ", "out.png"},
        {"smoothing output", "neighbour-majority-smooth -i picture.png -o busy/class.png -r 2",
         "ERROR writing busy/class.png: ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"class_3.png", "myimage_3.png", "myimage_4.png", "class.png", "out.png"})
            std::filesystem::remove(dir->file(f));
        std::string out;
        EXPECT_EQ(run(c.args, out), 1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        if (c.absent) {
            EXPECT_FALSE(std::filesystem::exists(dir->file(c.absent)));
        }
    }

    // A class picture that cannot replace its name (a directory stands there) ends the
    // run before any picture of the slice is placed.
    std::string out;
    EXPECT_EQ(run_in(dir->file("busy"), PROGRAM_DIR "/stack-slice-markov-label -d .. -s ../store.sqlite -a 0 -i 3 "
                                                    "-c 1 -m 1" + kStats,
                     &out),
              1);
    EXPECT_NE(out.find("ERROR writing class_3.png: "), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir->file("busy/myimage_3.png")));
    EXPECT_FALSE(std::filesystem::exists(dir->file("busy/seperated_3.png")));
    EXPECT_EQ(partial_files(dir->file("busy")), std::vector<std::string>{});
    EXPECT_EQ(run_in(dir->file("busy"), PROGRAM_DIR "/picture-markov-label -s ../store.sqlite -i ../picture.png -m 1" +
                                            kStats,
                     &out),
              1);
    EXPECT_NE(out.find("ERROR writing class.png: "), std::string::npos) << out;
}

// A second labelling, of another slice or picture, on a disk with room for its first
// pictures but not for the last: it ends with status 1 and an ERROR line naming the
// last picture, and replaces none of the first labelling's pictures, not even those
// it wrote whole; no partial file is left. (The working directory is a small tmpfs:
// a file size limit would stop the slice labeller's database log first.)
TEST_F(MarkovTools, AFailedSaveReplacesNoPictureOfTheEarlierLabelling)
{
    tempdir otherdb;
    const texture_canvas other = two_texture_canvas(kRows, kCols, 2);
    ASSERT_EQ(write_set(otherdb.path(), {{3, 1, other.slice}}), 0);
    image2d shades = other.slice;
    captured_stdout([&] { shades.normalize(0, 0.0625); });
    write_shade_picture(dir->file("other.png"), shades);
    write_shade_picture(dir->file("first.png"), *slice);
    const std::string store = " -s " + dir->file("store.sqlite") + " -m 1" + kStats;
    const std::string slicelabel = PROGRAM_DIR "/stack-slice-markov-label -a 0 -i 3 -c 1" + store + " -d ";
    const std::string picturelabel = PROGRAM_DIR "/picture-markov-label" + store + " -i ";
    const struct {
        const char* name;
        std::string first, second;
        std::vector<std::string> pictures;  // in writing order
    } cases[] = {
        {"slice", slicelabel + dir->path(), slicelabel + otherdb.path(),
         {"myimage_3.png", "class_3.png", "seperated_3.png"}},
        {"picture", picturelabel + dir->file("first.png"), picturelabel + dir->file("other.png"),
         {"class.png", "seperated.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        small_disk disk(1 << 20);
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        std::string out;
        ASSERT_EQ(run_in(disk.path(), c.first, &out), 0) << out;
        const earlier_files earlier = earlier_files::taken(disk.path(), c.pictures);
        std::vector<std::string> fitting = c.pictures;
        fitting.pop_back();
        size_t room = 0;
        {
            // Where there is room, the second run writes pictures of its own.
            tempdir elsewhere;
            ASSERT_EQ(run_in(elsewhere.path(), c.second, &out), 0) << out;
            ASSERT_EQ(earlier.differing_in(elsewhere.path()), c.pictures);
            room = small_disk::room_for(elsewhere.path(), fitting);
        }
        disk.fill(room);
        EXPECT_EQ(run_in(disk.path(), c.second, &out), 1) << out;
        EXPECT_NE(out.find("\nERROR writing " + c.pictures.back() + ": "), std::string::npos) << out;
        EXPECT_EQ(earlier.changed(), std::vector<std::string>{});
        EXPECT_EQ(partial_files(disk.path()), std::vector<std::string>{});
    }
}

// With every statistic selected a step has 13 values: the labeller's threads end the
// run with the classifier's report, printed once.
TEST_F(MarkovTools, DefaultStatisticsEndInTheSeriesCheck)
{
    std::string out;
    EXPECT_EQ(run("picture-markov-label -s store.sqlite -i truth.png -m 1", out), 1);
    const std::string report = "ERROR fj;klafkldns\n1\n1\n1\n1\n1\n\n\n13 1\n";
    const size_t at = out.find(report);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR fj;klafkldns", at + 1), std::string::npos) << out;
}

}  // namespace

namespace {

bool holds_set_files(const std::string& dir)
{
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind("imagealn_", 0) == 0)
            return true;
    return false;
}

}  // namespace

// The training and the tally open the aligned-set tables beside their samples when
// the samples live in the image database, changing none of their bytes; a sample
// directory of its own is left without set files.
TEST(MarkovToolsBesideSets, SetTablesAreOpenedWhereTheyAreAndMadeNowhere)
{
    tempdir dir;
    texture_canvas canvas = two_texture_canvas(kRows, kCols, 1);
    ASSERT_EQ(write_set(dir.path(), {{3, 1, canvas.slice}}), 0);
    write_shade_picture(dir.file("truth.png"), canvas.truth);
    std::filesystem::create_directory(dir.file("samples"));
    std::string out;
    for (const char* samples : {".", "samples"})
        ASSERT_EQ(run_in(dir.path(), program("mask-sample-collect") + " -m truth.png -a 0 -i 3 -c 1 -d . -t " + samples,
                         &out),
                  0)
            << out;

    dbalnimage sets;
    std::vector<std::string> before;
    for (const std::string& f : sets.files)
        before.push_back(file_bytes(dir.file(f)));
    auto commands = [](const char* samples) {
        const std::string d = std::string(" -d ") + samples;
        return std::vector<std::string>{
            "markov-model-train" + d + " -t good.db -i 0 -s 3 -l store.sqlite -n 1" + kStats,
            "markov-hit-tally" + d + " -s store.sqlite --mid 1" + kStats};
    };
    for (const char* samples : {".", "samples"})
        for (const std::string& command : commands(samples))
            ASSERT_EQ(run_in(dir.path(), program(command), &out), 0) << command << "\n" << out;
    EXPECT_FALSE(holds_set_files(dir.file("samples")));
    for (size_t k = 0; k < sets.files.size(); k++)
        EXPECT_EQ(file_bytes(dir.file(sets.files[k])), before[k]) << sets.files[k];

    // The tables really are opened beside samples in the image database: with one
    // of their files no database at all, those runs fail, the others do not.
    {
        std::ofstream damaged(dir.file("imagealn_mask.db"), std::ios::binary | std::ios::trunc);
        damaged << std::string(4096, 'x');
    }
    for (const char* samples : {".", "samples"}) {
        for (const std::string& command : commands(samples)) {
            const int status = run_in(dir.path(), program(command), &out);
            if (std::string(samples) == ".")
                EXPECT_EQ(status, 1) << command << "\n" << out;
            else
                EXPECT_EQ(status, 0) << command << "\n" << out;
        }
    }
    EXPECT_FALSE(holds_set_files(dir.file("samples")));
}
