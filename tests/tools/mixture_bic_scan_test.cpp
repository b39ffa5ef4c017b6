// End-to-end runs of mixture-bic-scan on sample files of known statistics. The EM
// fit draws its start from the clock, so the checks are on the lines, the counts
// and the choice between far-apart clusters, not on the scores.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "programrun.h"
#include "sample_records.h"
#include "tempdir.h"

namespace {

const std::string kOpening = "opening with flags\nsetting no sync\ndatabase opened\ndatabase length set to 976 (0)\n";

// n records; record i belongs to cluster (i / 100) % 2, so that the records read
// (1, 101, 201, ...) alternate between the clusters. Every key's entropy and the
// window mean scatter round the cluster's centre: entropy 2 or 6, mean 10 or 25.
std::vector<std::string> clustered_records(int n)
{
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::vector<std::string> records;
    for (int i = 0; i < n; i++) {
        const int cluster = (i / 100) % 2;
        records.push_back(cooccurrence_record(
            [&](int delta, int) {
                return keystats{(cluster ? 6.0 : 2.0) + 0.1 * delta + noise(rng), 5, 0.5, 0.1};
            },
            (cluster ? 25.0 : 10.0) + noise(rng)));
    }
    return records;
}

// The score of each count tried, in order, with whether it was marked best. The fit
// may print its own lines inside a count's line, so the text is cut at "trying ".
struct scan {
    std::vector<int> counts;
    std::vector<bool> marked;
};

scan read_scan(const std::string& text)
{
    scan s;
    const std::regex trying("trying ([0-9]+) mixtures : ");
    const std::regex score("(-?[0-9.e+]+|-?inf|-?nan)(\\*?) \n$");
    auto begin = std::sregex_iterator(text.begin(), text.end(), trying);
    std::vector<std::smatch> heads(begin, std::sregex_iterator());
    for (size_t k = 0; k < heads.size(); k++) {
        const size_t from = heads[k].position(0) + heads[k].length(0);
        const size_t to = k + 1 < heads.size() ? size_t(heads[k + 1].position(0)) : text.size();
        const std::string body = text.substr(from, to - from);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(body, m, score)) << body;
        s.counts.push_back(std::stoi(heads[k][1]));
        s.marked.push_back(m.size() > 2 && m[2] == "*");
    }
    return s;
}

TEST(MixtureBicScan, FarApartClustersScoreBestAtTwo)
{
    tempdir dir;
    write_records(dir.path(), "good.db", clustered_records(5000));
    std::string out;
    // Entropy and mean only: three distances' entropies and the mean.
    ASSERT_EQ(run_in(dir.path(), program("mixture-bic-scan") + " -d . -f good.db -l 1 -u 3 -c 0 -r 0 -p 0", &out),
              0)
        << out;
    // Records 1, 101, ..., 4901: 50 records, 400 vectors, every fifth fitted.
    const std::string head = kOpening + "4 parameters\nnumber of data points: 80\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    const scan s = read_scan(out.substr(head.size()));
    ASSERT_EQ(s.counts, (std::vector<int>{1, 2, 3})) << out;
    EXPECT_TRUE(s.marked[0]) << out;  // the first finite score is always the best so far
    EXPECT_TRUE(s.marked[1]) << out;  // two clusters explain the points far better than one
}

TEST(MixtureBicScan, RecordsReadAndVectorsFitted)
{
    tempdir dir;
    write_records(dir.path(), "a.db", clustered_records(250));
    write_records(dir.path(), "b.db", clustered_records(101));
    std::string out;
    // 250 records: 1, 101 and 201 read, 24 vectors, 5 fitted.
    ASSERT_EQ(run_in(dir.path(),
                     program("mixture-bic-scan") + " -d . -f a.db -l 1 -u 1 -e 0 -c 0 -r 0 -p 0", &out),
              0)
        << out;
    const std::string head = kOpening + "1 parameters\nnumber of data points: 5\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    EXPECT_TRUE(std::regex_match(out.substr(head.size()), std::regex("trying 1 mixtures : -?[0-9.e+]+\\* \n"))) << out;

    // 101 records: record 1 only, 8 vectors of 13 values with every statistic, 2
    // fitted. A range from 2 down to 1 tries nothing and chooses nothing.
    EXPECT_EQ(run_in(dir.path(), program("mixture-bic-scan") + " -d . -f b.db -l 2 -u 1", &out), 1);
    EXPECT_EQ(out, kOpening + "13 parameters\nnumber of data points: 2\nERROR no mixture count chosen\n");
}

TEST(MixtureBicScan, RunsThatCannotFitAreRefused)
{
    tempdir dir;
    write_records(dir.path(), "one.db", clustered_records(1));
    write_records(dir.path(), "many.db", clustered_records(300));
    write_records(dir.path(), "empty.db", {});
    const struct {
        const char* name;
        std::string args;
        std::string out;
    } cases[] = {
        {"one record, never read", "-f one.db -l 1 -u 2",
         kOpening + "0 parameters\nERROR no vector to fit: one.db has one record, and the last is not read\n"},
        {"no statistic", "-f many.db -l 1 -u 2 -m 0 -e 0 -c 0 -r 0 -p 0",
         kOpening + "0 parameters\nERROR no statistic selected\n"},
        {"missing file", "-f none.db -l 1 -u 2", "ERROR no sample files in .\n"},
        {"empty file", "-f empty.db -l 1 -u 2", kOpening + "failed in get maxid\nERROR record file empty.db holds no record\n"},
        // 300 records: 1, 101 and 201 read, 24 vectors, 5 fitted.
        {"more mixtures than vectors", "-f many.db -l 4 -u 6",
         kOpening + "13 parameters\nERROR mixture counts 4 to 6 cannot be fitted to the 5 vectors taken from many.db: "
                    "give counts from 1 to 5\n"},
        {"no mixture", "-f many.db -l 0 -u 2",
         kOpening + "13 parameters\nERROR mixture counts 0 to 2 cannot be fitted to the 5 vectors taken from many.db: "
                    "give counts from 1 to 5\n"},
        {"the largest count", "-f many.db -l 1 -u 2147483647",
         kOpening + "13 parameters\nERROR mixture counts 1 to 2147483647 cannot be fitted to the 5 vectors taken from "
                    "many.db: give counts from 1 to 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run_in(dir.path(), program("mixture-bic-scan") + " -d . " + c.args, &out), 1);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
