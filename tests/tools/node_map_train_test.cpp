// End-to-end runs of node-map-train on real temporary record files. The cache of a
// run starts at record 2100000, so on these small files a run trains nothing: it
// builds or resumes its map, loads an empty cache and saves the map unchanged. The
// training itself is tested on the map's own steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbtmpfeature.h"
#include "full_disk.h"
#include "programrun.h"
#include "som.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

std::string train(const std::string& args) { return program("node-map-train") + " -d . " + args; }

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A record file of n gradient texture records in the environment at dir.
void write_records(const std::string& dir, int n, const std::string& name = "tmpfeature.db")
{
    stdout_capture quiet;
    bdbenv env;
    env.open(dir);
    dbtmpfeature f;
    f.setname(name);
    f.setrecsize(304);
    f.init(env.envptr(), 1);
    std::vector<double> v(38);
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < 38; k++)
            v[k] = (i + k) % 7;
        f.insert(reinterpret_cast<char*>(v.data()));
    }
    f.close();
    env.close();
    (void)quiet.text();
}

const std::string kOpened = "switching flags\nopening with flags\nsetting no sync\ndatabase opened\n"
                            "database length set to 304 (304)\n";

std::string run_lines(int records)
{
    return "getting maxid\nids [1, " + std::to_string(records) + "]\nloading cache 2100000 4600000\nestsz: 724 mb\n" +
           std::string(25, '.') + "\ncache size: 0 mb\ncache loaded\n\n";
}

std::string new_map_lines()
{
    std::string s = "dims: 6 6 6 \ndimmult: 36 6 1 \n";
    for (int c2 = 0; c2 < 6; c2++)
        for (int c1 = 0; c1 < 6; c1++)
            for (int c0 = 0; c0 < 6; c0++)
                s += "inserting " + std::to_string(c0) + " " + std::to_string(c1) + " " + std::to_string(c2) +
                     "  : " + std::to_string(c0 * 36 + c1 * 6 + c2) + "\n";
    return s + "initializing som grid: 216\n";
}

const std::string kResumed = "36 6 1 \nfinished som tag\nfinished somstate\ndimentions 3\ninitializing som grid: 216\n";

TEST(NodeMapTrain, ANewMapAndItsResumption)
{
    tempdir dir;
    write_records(dir.path(), 12);
    std::string out;
    ASSERT_EQ(run_in(dir.path(), train("-x map.xml"), &out), 0);
    EXPECT_EQ(out, kOpened + new_map_lines() + run_lines(12));
    som map;
    captured_stdout([&] { map.init(nullptr, dir.file("map.xml")); });
    EXPECT_EQ(map.dims, (std::vector<int>{6, 6, 6}));
    EXPECT_EQ(map.sz, 38);
    EXPECT_EQ(map.time, 0);
    EXPECT_EQ(map.maxtime, 60000000);
    EXPECT_EQ(map.nodecount, 216);

    // Resumed and saved elsewhere: the same map.
    ASSERT_EQ(run_in(dir.path(), train("-r map.xml -x again.xml"), &out), 0);
    EXPECT_EQ(out, kOpened + kResumed + run_lines(12));
    EXPECT_EQ(slurp(dir.file("again.xml")), slurp(dir.file("map.xml")));
    // Resumed onto itself.
    ASSERT_EQ(run_in(dir.path(), train("-r again.xml -x again.xml"), &out), 0);
    EXPECT_EQ(slurp(dir.file("again.xml")), slurp(dir.file("map.xml")));
}

TEST(NodeMapTrain, RefusedRuns)
{
    tempdir dir;
    write_records(dir.path(), 3);
    std::string out;
    ASSERT_EQ(run_in(dir.path(), train("-x map.xml"), &out), 0);
    // A map of 37 values a node for records of 38.
    std::string text = slurp(dir.file("map.xml"));
    text.replace(text.find("<sz>38</sz>"), 11, "<sz>37</sz>");
    for (size_t at = text.find(" \n</somnode>"); at != std::string::npos; at = text.find(" \n</somnode>", at + 1))
        text.erase(text.rfind(' ', at - 1), at - text.rfind(' ', at - 1));  // drop the last value
    std::ofstream(dir.file("short.xml")) << text;
    std::ofstream(dir.file("broken.xml")) << "<somstate>\n<dims>6 6 6 </dims>\n</som>\n";
    // A map whose first node's weights have a NaN among them.
    text = slurp(dir.file("map.xml"));
    const size_t first = text.find('\n', text.find("<somnode")) + 1;
    text.replace(first, text.find(' ', first) - first, "nan");
    std::ofstream(dir.file("nan.xml")) << text;

    tempdir empty;
    write_records(empty.path(), 0);

    const struct {
        const char* name;
        std::string cwd;
        std::string args;
        int status;
        std::string out;
    } cases[] = {
        {"no output file", dir.path(), "", 1, "ERROR no state file to save the map to: give one with --xml\n"},
        {"output where no file can go", dir.path(), "-x nodir/map.xml", 1,
         "ERROR cannot write map state file nodir/map.xml\n"},
        {"records of another length", dir.path(), "-r short.xml -x out.xml", 1,
         kOpened + kResumed + "getting maxid\nids [1, 3]\nloading cache 2100000 4600000\nestsz: 705 mb\n"
                              "ERROR records of 304 bytes in tmpfeature.db do not hold vectors of 37 values\n"},
        {"broken resume file", dir.path(), "-r broken.xml -x out.xml", 255,
         kOpened + "36 6 1 \nERROR map state file broken.xml is not well-formed XML\n"},
        {"a NaN weight in the resume file", dir.path(), "-r nan.xml -x out.xml", 1,
         kOpened + "36 6 1 \nERROR map state file nan.xml: node 0 holds a weight that is not a finite number\n"},
        {"no records", empty.path(), "-x out.xml", 1, kOpened + new_map_lines() + "getting maxid\nfailed in get maxid\nERROR record file tmpfeature.db holds no record\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(run_in(c.cwd, train(c.args), &out, &err), c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_FALSE(std::filesystem::exists(c.cwd + "/out.xml"));
        if (c.status == 255) {
            EXPECT_EQ(err, "Parse error at line 3:\nmismatched tag\n");
        }
    }
    // The refusals before the database opened left nothing in a fresh directory.
    tempdir fresh;
    EXPECT_EQ(run_in(fresh.path(), train(""), &out), 1);
    EXPECT_TRUE(std::filesystem::is_empty(fresh.path()));

    // An environment without the harvest's records (a sample directory given by
    // mistake) is refused before anything is made there: no lock, log or record file.
    tempdir samples;
    write_records(samples.path(), 3, "good.db");
    auto names = [&] {
        std::set<std::string> in;
        for (const auto& e : std::filesystem::directory_iterator(samples.path()))
            in.insert(e.path().filename().string());
        return in;
    };
    const std::set<std::string> before = names();
    EXPECT_EQ(run_in(samples.path(), train("-x out.xml"), &out), 1);
    EXPECT_EQ(out, "ERROR no record file tmpfeature.db in .\n");
    EXPECT_EQ(names(), before);
}

// A training run that resumes from and saves to one file, on a disk that runs out
// of room part-way (a file size limit stands in for it): the save is reported, and
// the state it resumed from stays whole and resumable.
TEST(NodeMapTrain, ASaveThatFailsKeepsTheEarlierState)
{
    tempdir dir;
    write_records(dir.path(), 12);
    std::string out;
    ASSERT_EQ(run_in(dir.path(), train("-x map.xml"), &out), 0) << out;
    const std::string before = slurp(dir.file("map.xml"));
    ASSERT_GT(before.size(), 40000u);

    EXPECT_EQ(run_in(dir.path(), with_file_limit(32768, train("-r map.xml -x map.xml")), &out), 1);
    EXPECT_EQ(out, kOpened + kResumed + run_lines(12) +
                       "ERROR cannot write map state file map.xml completely: the earlier file is left as it was\n");
    EXPECT_EQ(slurp(dir.file("map.xml")), before);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();

    ASSERT_EQ(run_in(dir.path(), train("-r map.xml -x map.xml"), &out), 0) << out;
    EXPECT_EQ(slurp(dir.file("map.xml")), before);
}

}  // namespace
