// End-to-end runs of grid-graph-join and set-graph-join that go wrong: killed
// part-way, failing part-way, tiles that lack images or are not in the database,
// pairs without an accepted translation, pictures that cannot be written. Each run is
// checked for its exit status, its ERROR line, and what the database lists
// afterwards: only complete sets (a mask and every image), never a half-built one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bdbenv.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "mosaic_fixture.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// One row of three tiles of size x size pixels, no jitter, each tile 104 columns right
// of the one before, holding slices 0 to slices - 1 (0 and 5 by default) of channels
// 0 to channels - 1.
void mosaic_row(const std::string& dir, int size = 128, int slices = 0, int channels = 2)
{
    mosaic_options opt;
    opt.gridrows = 1;
    opt.gridcols = 3;
    opt.tilerows = opt.tilecols = size;
    opt.overlapcols = size - 104;
    opt.jitter = 0;
    opt.slices = {0, 5};
    if (slices > 0) {
        opt.slices.clear();
        for (int k = 0; k < slices; k++) opt.slices.push_back(k);
    }
    opt.channels.clear();
    for (int k = 0; k < channels; k++) opt.channels.push_back(k);
    stdout_capture quiet;
    make_synthetic_mosaic(dir, opt);
}

// The offsets XML of the mosaic row for the given rows text and alignments.
std::string offsets(const std::string& rows, const std::string& alignments)
{
    return "<image>\n<rows>" + rows + "</rows>\n" + alignments + "</image>\n";
}

std::string alignment(const std::string& a, const std::string& b, const std::string& transforms)
{
    return "<alignment><tilea>" + a + "</tilea><tileb>" + b + "</tileb>" + transforms +
           "</alignment>\n";
}

std::string transform(int x, int y, double score)
{
    std::ostringstream s;
    s << "<transform x=\"" << x << "\" y=\"" << y << "\">" << score << "</transform>";
    return s.str();
}

// Tile (0, 0) -> (0, 1) -> (0, 2), the true steps.
std::string chain()
{
    return alignment("0 0", "0 1", transform(0, 104, 12)) +
           alignment("0 1", "0 2", transform(0, 104, 12));
}

// What the tables hold after a run.
struct dbstate {
    std::vector<int> level0, level1;  // listed sets
    std::vector<int> unfinished;      // sets not listed, left by a run that stopped
    std::vector<std::vector<int>> members0;  // members of the listed sets of level 0
    std::vector<std::string> incomplete;     // what a listed set lacks
};

dbstate read_state(const std::string& dir)
{
    stdout_capture quiet;
    dbstate s;
    bdbenv env;
    dbimage images;
    dbalnimage sets;
    open_database(env, dir, {&images, &sets}, dbaccess::reading);
    // A complete set holds every slice of every channel of the mosaic.
    std::vector<int> slices, channels;
    images.getslices(slices);
    images.getchannels(channels);
    sets.get_align_sets(0, s.level0);
    sets.get_align_sets(1, s.level1);
    sets.get_unfinished_sets(s.unfinished);
    std::vector<int> listed = s.level0;
    listed.insert(listed.end(), s.level1.begin(), s.level1.end());
    for (int aid : listed) {
        if (sets.checkaid(aid) != 1) s.incomplete.push_back("set " + std::to_string(aid));
        for (int c : channels)
            for (int sl : slices)
                if (!sets.has_aligned_image(aid, sl, c))
                    s.incomplete.push_back("set " + std::to_string(aid) + " slice " +
                                           std::to_string(sl) + " channel " + std::to_string(c));
        // A set without a mask would end the reader; only the key is looked at.
        Dbt key;
        char keybuf[4] = {char(aid & 0xff), char((aid >> 8) & 0xff), char((aid >> 16) & 0xff),
                          char((aid >> 24) & 0xff)};
        key.set_data(keybuf);
        key.set_size(4);
        if (sets.maskdb->exists(nullptr, &key, 0) != 0)
            s.incomplete.push_back("set " + std::to_string(aid) + " mask");
    }
    for (int aid : s.level0) {
        int iteration = 0;
        std::vector<int> members, xs, ys;
        sets.get_alignedset_data(aid, iteration, members, xs, ys);
        s.members0.push_back(members);
    }
    close_database(env, {&sets, &images});
    return s;
}

// Removes every image of one tile, slice and channel from the raw table.
void drop_raw_image(const std::string& dir, int row, int column, int slice, int channel)
{
    stdout_capture quiet;
    bdbenv env;
    dbimage images;
    open_database(env, dir, {&images});
    char k[16];
    const int fields[4] = {slice, channel, row, column};
    for (int f = 0; f < 4; f++)
        for (int b = 0; b < 4; b++) k[4 * f + b] = char((fields[f] >> (8 * b)) & 0xff);
    Dbt key(k, sizeof k);
    ASSERT_EQ(images.db->del(nullptr, &key, 0), 0);
    close_database(env, {&images});
}

bool has_line(const std::string& out, const std::string& line)
{
    return out.find(line + "\n") != std::string::npos;
}

// One run of one program on a fresh mosaic row.
struct faultcase {
    const char* name;
    std::function<void(const tempdir&)> prepare;  // the mosaic is there already
    const char* command;                           // run in the database directory
    std::vector<std::string> lines;                // lines the run must print
    std::string starts;                            // and a line it must start with
    std::vector<int> level0;                       // sets listed afterwards
    std::vector<std::vector<int>> members0;        // their members (row * 32 + column)
    std::vector<int> level1;                       // sets of level 1 listed afterwards
};

TEST(AssemblyFaults, RunsThatCannotBuildEverySetEndWithStatusOneAndStoreOnlyWholeSets)
{
    const std::vector<faultcase> cases = {
        {"a tile lacking channel 1 is no set, the other segment is built",
         [](const tempdir& d) {
             drop_raw_image(d.path(), 0, 2, 5, 1);
             write_file(d.file("x.xml"),
                        offsets("3 ", alignment("0 0", "0 1", transform(0, 104, 12))));
         },
         "grid-graph-join -d . -x x.xml",
         {"ERROR tile 0 2 has no slice 5 channel 1", "ERROR no set made of tile 0 2"},
         "",
         {0},
         {{0, 1}},
         {}},
        {"a tile lacking slice 0 in a chain leaves the whole segment out",
         [](const tempdir& d) {
             drop_raw_image(d.path(), 0, 1, 0, 0);
             write_file(d.file("x.xml"), offsets("3 ", chain()));
         },
         "grid-graph-join -d . -x x.xml",
         {"ERROR tile 0 1 has no slice 0 channel 0",
          "ERROR no set made of tile 0 0, tile 0 1, tile 0 2"},
         "",
         {},
         {},
         {}},
        {"a rows element naming a tile that is not in the database",
         [](const tempdir& d) {
             write_file(d.file("x.xml"),
                        offsets("4 ", chain() + alignment("0 2", "0 3", transform(0, 104, 12))));
         },
         "grid-graph-join -d . -x x.xml",
         {"ERROR tile 0 3 has no slice 0 channel 0",
          "ERROR tile 0 3 is not in the database: no set is made of it"},
         "",
         {0},
         {{0, 1, 2}},
         {}},
        {"a lone tile that is not in the database",
         [](const tempdir& d) { write_file(d.file("x.xml"), offsets("3 0 1 ", chain())); },
         "grid-graph-join -d . -x x.xml",
         {"ERROR tile 2 0 has no slice 0 channel 0",
          "ERROR tile 2 0 is not in the database: no set is made of it"},
         "",
         {0},
         {{0, 1, 2}},
         {}},
        {"a pair without an accepted translation",
         [](const tempdir& d) {
             write_file(d.file("x.xml"),
                        offsets("3 ", alignment("0 0", "0 1",
                                                transform(0, 104, 12) + transform(1, 90, 12)) +
                                          alignment("0 1", "0 2", transform(0, 104, 12))));
         },
         "grid-graph-join -d . -x x.xml",
         {"got 2 candidates", "ERROR no transforms"},
         "",
         {0, 1},
         {{0}, {1, 2}},
         {}},
        {"a pair whose every translation is no step along the row",
         [](const tempdir& d) {
             write_file(d.file("x.xml"),
                        offsets("3 ", alignment("0 0", "0 1", transform(12, 104, 12) + transform(0, 40, 12)) +
                                          alignment("0 1", "0 2", transform(0, 104, 12))));
         },
         "grid-graph-join -d . -x x.xml",
         {"ERROR tile 0 0 and tile 0 1: no translation has a row offset from -9 to 9 and a column offset over 50",
          "ERROR no transforms"},
         "",
         {0, 1},
         {{0}, {1, 2}},
         {}},
        {"a picture that cannot be written",
         [](const tempdir& d) {
             write_file(d.file("x.xml"), offsets("3 ", chain()));
             std::filesystem::create_directory(d.file("0_1_5.png"));
         },
         "grid-graph-join -d . -x x.xml",
         {},
         "ERROR writing 0_1_5.png: ",  // the image library's words follow
         {0},
         {{0, 1, 2}},
         {}},
        {"the set's map picture cannot be written",
         [](const tempdir& d) {
             write_file(d.file("x.xml"), offsets("3 ", chain()));
             std::filesystem::create_directory(d.file("immap.png"));
         },
         "grid-graph-join -d . -x x.xml",
         {},
         "ERROR writing immap.png: ",
         {0},
         {{0, 1, 2}},
         {}},
        {"set-graph-join: the set's map picture cannot be written",
         [](const tempdir& d) {
             std::string out;
             write_file(d.file("x.xml"), offsets("3 ", ""));
             ASSERT_EQ(run_in(d.path(), program("grid-graph-join") + " -d . -x x.xml", &out), 0);
             write_file(d.file("s.xml"), "<image>\n<alignment><tilea>0</tilea><tileb>1</tileb>"
                                         "<transform x=\"0\" y=\"104\">5</transform>"
                                         "</alignment>\n</image>\n");
             std::filesystem::remove(d.file("immap.png"));
             std::filesystem::create_directory(d.file("immap.png"));
         },
         "set-graph-join -d . -x s.xml",
         {},
         "ERROR writing immap.png: ",
         {0, 1, 2},
         {{0}, {1}, {2}},
         {3}},
    };
    for (const faultcase& c : cases) {
        SCOPED_TRACE(c.name);
        tempdir dir;
        mosaic_row(dir.path());
        c.prepare(dir);
        std::string out;
        EXPECT_EQ(run_in(dir.path(), program(c.command), &out), 1) << out;
        for (const std::string& line : c.lines) EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
        if (!c.starts.empty()) {
            EXPECT_NE(out.find("\n" + c.starts), std::string::npos) << c.starts << "\n" << out;
        }
        const dbstate s = read_state(dir.path());
        EXPECT_EQ(s.level0, c.level0);
        EXPECT_EQ(s.members0, c.members0);
        EXPECT_EQ(s.level1, c.level1);
        EXPECT_TRUE(s.unfinished.empty());
        EXPECT_TRUE(s.incomplete.empty()) << s.incomplete.front();
    }
}

// A program started with its standard output into a pipe of 4 KB, to be killed.
struct child {
    pid_t pid = -1;
    int out = -1;  // the read end of the program's standard output
    std::string text;  // what has been read of it

    void start(const std::string& cwd, const std::vector<std::string>& args)
    {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        ASSERT_GT(fcntl(ends[0], F_SETPIPE_SZ, 4096), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(127);
            dup2(ends[1], 1);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ends[1]);
        out = ends[0];
    }

    // Reads the program's output until it holds line; false when the program ends
    // first or a minute passes.
    bool read_until(const std::string& line)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[4096];
        while (text.find(line + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return false;
            text.append(buf, size_t(n));
        }
        return true;
    }

    // SIGKILL; returns whether the program died of it.
    bool kill_now()
    {
        if (pid < 0) return false;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    ~child()
    {
        if (pid > 0) kill_now();
        if (out >= 0) close(out);
    }
};

TEST(AssemblyFaults, AKilledGridJoinLeavesNoListedSetReadersRefuseItAndTheNextRunRemovesIt)
{
    tempdir dir;
    // 100 images per tile: storing the set's images prints far more than the 8 KB
    // that the program's output buffer and the pipe can take.
    mosaic_row(dir.path(), 64, 25, 4);
    write_file(dir.file("x.xml"), offsets("3 ", chain()));

    // Once the set's record is written, its output is no longer read: the program
    // stops in a write to standard output part-way through storing the set's images,
    // and is killed there.
    {
        child run;
        run.start(dir.path(), {program("grid-graph-join"), "-d", ".", "-x", "x.xml"});
        ASSERT_TRUE(run.read_until("inserted new setid 0")) << run.text;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(run.kill_now());
    }

    dbstate s = read_state(dir.path());
    EXPECT_TRUE(s.level0.empty());
    EXPECT_EQ(s.unfinished, (std::vector<int>{0}));

    // Readers refuse the set by its id.
    std::filesystem::create_directory(dir.file("work"));
    const std::string incomplete =
        "ERROR set 0 is incomplete: the run that built it stopped before all its images were "
        "written";
    std::string out;
    EXPECT_EQ(run_in(dir.path(), program("set-slice-export") + " -d . -a 0 -c 0 -w work", &out), 1);
    EXPECT_TRUE(has_line(out, incomplete)) << out;
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("work")));

    // set-graph-join never merges it.
    write_file(dir.file("sets.xml"),
               "<image>\n<alignment><tilea>0</tilea><tileb>1</tileb>"
               "<transform x=\"0\" y=\"104\">1</transform></alignment>\n</image>\n");
    EXPECT_EQ(run_in(dir.path(), program("set-graph-join") + " -d . -x sets.xml", &out), 1);
    EXPECT_TRUE(has_line(out, incomplete)) << out;
    s = read_state(dir.path());
    EXPECT_TRUE(s.level1.empty());
    EXPECT_EQ(s.unfinished, (std::vector<int>{0}));

    // The next run removes it and builds the set whole, under the id it frees.
    EXPECT_EQ(run_in(dir.path(), program("grid-graph-join") + " -d . -x x.xml", &out), 0) << out;
    // Killed part-way: some of the 100 images were stored.
    const std::string removing = "removing unfinished set 0 of iteration 0: ";
    const size_t at = out.find(removing);
    ASSERT_NE(at, std::string::npos) << out;
    const int stored = std::atoi(out.c_str() + at + removing.size());
    EXPECT_GT(stored, 0);
    EXPECT_LT(stored, 100);
    s = read_state(dir.path());
    EXPECT_EQ(s.level0, (std::vector<int>{0}));
    EXPECT_EQ(s.members0, (std::vector<std::vector<int>>{{0, 1, 2}}));
    EXPECT_TRUE(s.unfinished.empty());
    EXPECT_TRUE(s.incomplete.empty()) << s.incomplete.front();
    EXPECT_EQ(run_in(dir.path(), program("set-slice-export") + " -d . -a 0 -c 0 -w work", &out), 0)
        << out;
}

TEST(AssemblyFaults, AMergeThatRunsOutOfMemoryLeavesNothingListedAndTheNextRunRemovesIt)
{
    tempdir dir;
    mosaic_row(dir.path());
    write_file(dir.file("x.xml"), offsets("3 ", ""));
    std::string out;
    ASSERT_EQ(run_in(dir.path(), program("grid-graph-join") + " -d . -x x.xml", &out), 0) << out;

    // Set 1 placed 2e9 pixels down and right of set 0: the set's images cannot be made.
    write_file(dir.file("far.xml"),
               "<image>\n<alignment><tilea>0</tilea><tileb>1</tileb>"
               "<transform x=\"2000000000\" y=\"2000000000\">5</transform></alignment>\n</image>\n");
    EXPECT_EQ(run_in(dir.path(), program("set-graph-join") + " -d . -x far.xml", &out), 1);
    EXPECT_TRUE(has_line(out, "ERROR out of memory")) << out;
    dbstate s = read_state(dir.path());
    EXPECT_EQ(s.level0, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(s.level1.empty());
    EXPECT_EQ(s.unfinished, (std::vector<int>{3}));

    // The unfinished set is refused by the readers.
    std::filesystem::create_directory(dir.file("work"));
    EXPECT_EQ(run_in(dir.path(), program("set-slice-export") + " -d . -a 3 -c 0 -w work", &out), 1);
    EXPECT_TRUE(has_line(out, "ERROR set 3 is incomplete: the run that built it stopped before "
                              "all its images were written"))
        << out;

    write_file(dir.file("near.xml"),
               "<image>\n<alignment><tilea>0</tilea><tileb>1</tileb>"
               "<transform x=\"0\" y=\"104\">5</transform></alignment>\n</image>\n");
    EXPECT_EQ(run_in(dir.path(), program("set-graph-join") + " -d . -x near.xml", &out), 0) << out;
    EXPECT_TRUE(has_line(out, "removing unfinished set 3 of iteration 1: 0 images")) << out;
    s = read_state(dir.path());
    EXPECT_EQ(s.level0, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.level1, (std::vector<int>{3}));
    EXPECT_TRUE(s.unfinished.empty());
    EXPECT_TRUE(s.incomplete.empty()) << s.incomplete.front();
}

}  // namespace
