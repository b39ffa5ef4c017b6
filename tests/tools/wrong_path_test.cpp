// A program given a directory that holds nothing of what it works on (an empty
// directory, or a mistyped path, or a database without the sets it reads) refuses it
// with one ERROR line and status 1, and creates nothing there: no database, no
// environment, no lock file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "mosaic_fixture.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

struct wrongpath {
    const char* program;
    const char* args;    // after the directory option
    const char* option;  // the option naming the directory
    const char* refusal; // the ERROR line's text before the directory
};

const wrongpath kCases[] = {
    // Programs that change an image database.
    {"iteration-purge", " -i 0", "-d", "ERROR no image database in "},
    {"set-db-drop", "", "-d", "ERROR no image database in "},
    {"journal-prune", "", "-d", "ERROR no image database in "},
    {"db-format-refresh", "", "-d", "ERROR no image database in "},
    {"grid-graph-join", " -x grid.xml", "-d", "ERROR no image database in "},
    {"set-graph-join", " -x grid.xml", "-d", "ERROR no image database in "},
    // Programs that read sample files.
    {"markov-hit-tally", " -s store.sqlite --mid 1", "-d", "ERROR no sample files in "},
    {"divergence-report", " -g good.db -b bad.db", "-d", "ERROR no sample files in "},
    {"descriptor-dump", " -f good.db", "-d", "ERROR no sample files in "},
    {"twofold-bayes-paint", " -a 0 -i 0 -c 0", "-d", "ERROR no sample files in "},
    {"neural-net-train", " -g good.db -b bad.db", "-d", "ERROR no sample files in "},
    {"mixture-bic-scan", " -f good.db -l 1 -u 2", "-d", "ERROR no sample files in "},
    {"markov-model-train", " -t good.db -i 0 -s 2 -l store.sqlite -n 1", "-d", "ERROR no sample files in "},
    // The map training, on the gradient harvest's record file.
    {"node-map-train", " -x out.xml", "-d", "ERROR no record file tmpfeature.db in "},
    // The report on a tracker, also when asked to upgrade it first.
    {"swarm-run-report", "", "-t", "ERROR no tracker in "},
    {"swarm-run-report", " -u 1 -r 1", "-t", "ERROR no tracker in "},
};

void PrintTo(const wrongpath& c, std::ostream* os)
{
    *os << c.program << " " << c.option << " DIR" << c.args;
}

class WrongPath : public ::testing::TestWithParam<wrongpath> {};

TEST_P(WrongPath, IsRefusedAndNothingIsCreated)
{
    const wrongpath& c = GetParam();
    tempdir work;
    std::ofstream(work.file("grid.xml")) << "<image>\n<rows>1 </rows>\n</image>\n";
    const std::string empty = work.file("empty"), missing = work.file("mistyped");
    std::filesystem::create_directory(empty);
    for (const std::string& dir : {empty, missing}) {
        SCOPED_TRACE(dir);
        std::string out, err;
        EXPECT_EQ(run_in(work.path(), program(c.program) + " " + c.option + " " + dir + c.args, &out, &err), 1)
            << out << err;
        EXPECT_EQ(out, c.refusal + dir + "\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(empty));
    EXPECT_FALSE(std::filesystem::exists(missing));
    // Nor in the working directory: no picture, no model, no store.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(work.path()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"empty", "grid.xml"}));
}

INSTANTIATE_TEST_SUITE_P(Programs, WrongPath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<wrongpath>& info) {
                             std::string name = std::string(info.param.program) + (info.param.args[0] == '\0' ? "" : "_with_options");
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name + "_" + std::to_string(info.index);
                         });

}  // namespace

namespace {

// Programs that read aligned sets, given an image database that holds raw tiles but
// no sets yet (before grid-graph-join): refused with one ERROR line, and the set
// tables are not made there.
struct withoutsets {
    const char* program;
    const char* args;  // after -d DIR
};

const withoutsets kSetReaders[] = {
    {"set-slice-export", " -a 0 -c 0 -w ."},
    {"channel-composite-export", " -a 0 -r 0 -b 0 -w ."},
    {"set-intensity-distribution", " -a 0 -c 0"},
    {"extrema-preview", " -a 0 -i 0 -c 0 -m 3"},
    {"set-overview-render", ""},
    {"pair-register-tracked", " -a 0 -b 1 -n job"},
    {"mask-sample-collect", " -t samples -m mask.png -a 0 -i 0 -c 0"},
    {"gradient-descriptor-harvest", " -a 0 -c 0 -m mask.png"},
};

void PrintTo(const withoutsets& c, std::ostream* os)
{
    *os << c.program << " -d DIR" << c.args;
}

std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class WithoutSets : public ::testing::TestWithParam<withoutsets> {};

TEST_P(WithoutSets, IsRefusedAndNoSetTableIsMade)
{
    const withoutsets& c = GetParam();
    tempdir work;
    const std::string db = work.file("db");
    std::filesystem::create_directory(db);
    std::filesystem::create_directory(work.file("samples"));
    mosaic_options opt;
    opt.gridrows = 1;
    opt.gridcols = 2;
    opt.tilerows = opt.tilecols = 16;
    opt.slices = {0};
    opt.channels = {0};
    {
        stdout_capture quiet;
        make_synthetic_mosaic(db, opt);
    }
    const std::vector<std::string> before = listing(db);
    std::string out, err;
    EXPECT_EQ(run_in(work.path(), program(c.program) + " -d " + db + c.args, &out, &err), 1) << out << err;
    // Its last line, and its only ERROR line ("switching flags" may come before).
    const std::string refusal = "ERROR no aligned sets in " + db + "\n";
    EXPECT_EQ(out.size() - std::min(out.size(), refusal.size()), out.find(refusal)) << out;
    EXPECT_EQ(out.find("ERROR"), out.rfind("ERROR")) << out;
    EXPECT_EQ(listing(db), before);
    EXPECT_TRUE(std::filesystem::is_empty(work.file("samples")));
}

INSTANTIATE_TEST_SUITE_P(Programs, WithoutSets, ::testing::ValuesIn(kSetReaders),
                         [](const ::testing::TestParamInfo<withoutsets>& info) {
                             std::string name = info.param.program;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

}  // namespace
