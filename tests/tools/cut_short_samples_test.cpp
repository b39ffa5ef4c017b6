// A sample file cut short at a page boundary still counts, in its header, the
// records it lost. Every program that reads sample files refuses it as it opens it:
// an "ERROR " line naming the file and its first missing record, status 1, and
// nothing made from it (no network saved, no model row stored).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "programrun.h"
#include "sample_records.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

const std::string kEnvOpening = "opening with flags\nsetting no sync\ndatabase opened\n";
const std::string kLength = "database length set to 976 (0)\n";
const off_t kPage = 4096;  // a record file's page; four 976-byte records to a page after the first

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> samples(int n, double mean)
{
    std::vector<std::string> all;
    for (int i = 0; i < n; i++)
        all.push_back(cooccurrence_record(keystats{1.0 + 0.01 * (i % 7), 5.0 + i % 3, 0.5, 0.1}, mean + i % 5));
    return all;
}

TEST(CutShortSamples, EveryReaderRefusesTheFileAndNamesTheFirstMissingRecord)
{
    tempdir dir;
    write_records(dir.path(), "good.db", samples(400, 12));
    write_records(dir.path(), "bad.db", samples(300, 20));
    // The cut file as it is on disk, not as the environment's cache remembers it.
    bdbenv regions;
    captured_stdout([&] { regions.remove(dir.path()); });
    // Pages 0 .. 49 stay: the header and records 1 .. 196.
    ASSERT_EQ(truncate(dir.file("good.db").c_str(), 50 * kPage), 0);
    std::ofstream(dir.file("myann.conf")) << "the network saved before\n";

    const std::string cut = "ERROR record file good.db is cut short: record 197 of its 400 cannot be read\n";
    const struct {
        const char* program;
        std::string args;
        std::string out;
    } cases[] = {
        {"descriptor-dump", "-d . -f good.db", kEnvOpening + kLength + cut},
        {"divergence-report", "-d . -g good.db -b bad.db", kEnvOpening + kLength + cut},
        {"mixture-bic-scan", "-d . -f good.db -l 1 -u 2", kEnvOpening + kLength + cut},
        {"markov-model-train", "-d . -t good.db -i 0 -s 3 -l store.sqlite -n 1", kEnvOpening + kLength + cut},
        {"markov-hit-tally", "-d . -s store.sqlite --mid 1", kEnvOpening + kLength + cut},
        {"neural-net-train", "-d . -g good.db -b bad.db", kEnvOpening + kLength + kLength + cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        std::string out;
        EXPECT_EQ(run_in(dir.path(), program(c.program) + " " + c.args, &out), 1);
        EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(read_file(dir.file("myann.conf")), "the network saved before\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("store.sqlite")));
}

}  // namespace
