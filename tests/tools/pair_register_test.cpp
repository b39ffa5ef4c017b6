// End-to-end runs of pair-register-tracked on aligned sets of level 0 written
// straight into the aligned-set tables: two windows of one synthetic canvas with a
// known shift, linked as the set assembly links row neighbours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "aligned_sets.h"
#include "bdbenv.h"
#include "dbalnimage.h"
#include "frame.h"
#include "image2d.h"
#include "mosaic_fixture.h"
#include "psotracker.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

// Set 1 lies 137 rows down and 4 columns right of set 0; the links carry the ranges
// the set assembly gives two 256-row sets that are row neighbours.
TEST(PairRegisterTracked, RecoversTheShiftOfTwoLinkedSetsAndRecordsTheRun)
{
    tempdir dir;
    write_sets(dir.path(), {{0, 0, 256, 384}, {137, 4, 256, 384}},
               {{0, 1, 26, -230, 230, 230}, {1, 0, -230, -230, -26, 230}});
    std::filesystem::create_directory(dir.file("tracker"));
    std::string out, err;
    ASSERT_EQ(run_in(dir.path(), program("pair-register-tracked") + " -d . -a 0 -b 1 -n check -t tracker", &out, &err),
              0)
        << out << err;

    std::string loading = "aligning: 0-1 26 -230 230 230\n";
    size_t at = out.find(loading);
    ASSERT_NE(at, std::string::npos) << out;
    at = out.find("getting channel 0 images\n", at);
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 10; i++) {
        for (int channel : {1, 0, 2}) {
            std::string line = "getting channel " + std::to_string(i) + " " + std::to_string(channel) + " images\n";
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << line;
        }
    }
    ASSERT_NE(out.find("equalizing\n", at), std::string::npos);
    ASSERT_NE(out.find("optimizing...\n", at), std::string::npos);
    EXPECT_NE(out.find("inserting parperslice data\n"), std::string::npos);  // the tracker was configured

    // The result block: the job's range, then one line per cluster, largest first.
    size_t results = out.find("RESULTS 0-1 26 -230 230 230\n");
    ASSERT_NE(results, std::string::npos) << out;
    std::istringstream block(out.substr(results));
    std::string line;
    std::getline(block, line);
    const std::regex result("(\\S+) (\\S+) : (\\S+)");
    std::vector<double> xs, ys, counts;
    while (std::getline(block, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, result)) break;
        xs.push_back(std::strtod(m[1].str().c_str(), nullptr));
        ys.push_back(std::strtod(m[2].str().c_str(), nullptr));
        counts.push_back(std::strtod(m[3].str().c_str(), nullptr));
    }
    ASSERT_FALSE(xs.empty()) << out.substr(results);
    double total = 0;
    for (size_t k = 0; k < counts.size(); k++) {
        total += counts[k];
        if (k > 0) {
            EXPECT_LE(counts[k], counts[k - 1]);
        }
    }
    EXPECT_EQ(total, 800 * 30);
    EXPECT_EQ(xs[0], 137) << out.substr(results);
    EXPECT_EQ(ys[0], 4) << out.substr(results);

    // The tracker holds the run's configuration: the window with its lower column
    // bound widened by a quarter, and the thirty slice pairs.
    stdout_capture quiet;
    psotracker tracker;
    tracker.init(dir.file("tracker"), 0);
    EXPECT_EQ(tracker.getparam("numpars"), 800);
    EXPECT_EQ(tracker.getparam("searchlx"), 26);
    EXPECT_EQ(tracker.getparam("searchly"), -172.5);
    EXPECT_EQ(tracker.getparam("searchhx"), 230);
    EXPECT_EQ(tracker.getparam("searchhy"), 230);
    Dbc* cursor = nullptr;
    tracker.slice_setup->cursor(nullptr, &cursor, 0);
    Dbt key, data;
    int n = 0;
    while (cursor->get(&key, &data, DB_NEXT) == 0) {
        ASSERT_EQ(key.get_size(), 4u);
        ASSERT_EQ(data.get_size(), 32u);
        int index = *static_cast<int*>(key.get_data());
        const int* rec = static_cast<int*>(data.get_data());
        EXPECT_EQ(index, n);
        EXPECT_EQ(rec[0], 5 + index % 10);                      // slice
        EXPECT_EQ(rec[1], -1);                                  // srca1
        EXPECT_EQ(rec[3], 0);                                   // aida
        EXPECT_EQ(rec[6], 1);                                   // aidb
        EXPECT_EQ(rec[7], (std::vector<int>{1, 0, 2})[size_t(index / 10)]);  // channel
        n++;
    }
    cursor->close();
    EXPECT_EQ(n, 30);
}

TEST(PairRegisterTracked, SaysWhenNoJobJoinsTheSetsAndSkipsSetsLackingAnImage)
{
    tempdir dir;
    // Only 0 and 2 are linked; set 2 lacks slice 9 of channel 2.
    write_sets(dir.path(), {{0, 0, 64, 64}, {100, 0, 64, 64}, {50, 50, 64, 64, {9, 2}}},
               {{0, 2, 6, -38, 58, 38}});
    std::string out, err;
    EXPECT_EQ(run_in(dir.path(), program("pair-register-tracked") + " -d . -a 0 -b 1 -n none", &out, &err), 1)
        << out << err;
    EXPECT_EQ(out.find("aligning: "), std::string::npos);
    const std::string nojob = "ERROR no job joins aligned sets 0 and 1\n";
    ASSERT_GE(out.size(), nojob.size());
    EXPECT_EQ(out.substr(out.size() - nojob.size()), nojob);

    EXPECT_EQ(run_in(dir.path(), program("pair-register-tracked") + " -d . -a 0 -b 2 -n lacking", &out, &err), 1)
        << out << err;
    EXPECT_NE(out.find("aligning: 0-2 6 -38 58 38\n"), std::string::npos) << out;
    EXPECT_NE(out.find("getting channel 4 2 images\n"), std::string::npos);
    EXPECT_NE(out.find("ERROR set 2 has no slice 9 channel 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR skipping sets 0 and 2\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("equalizing"), std::string::npos);
    EXPECT_EQ(out.find("RESULTS"), std::string::npos);
}

// Sets of 150 x 150 hold 22500 pixels, under the score's minimum of 26214 common
// pixels at any shift: no translation is found, nothing is printed as one, and the
// run ends with status 1.
TEST(PairRegisterTracked, ASetPairThatCannotScoreIsReportedAndNotPrinted)
{
    tempdir dir;
    write_sets(dir.path(), {{0, 0, 150, 150}, {100, 4, 150, 150}}, {{0, 1, 26, -100, 140, 100}});
    std::string out, err;
    EXPECT_EQ(run_in(dir.path(), program("pair-register-tracked") + " -d . -a 0 -b 1 -n small", &out, &err), 1)
        << out << err;
    EXPECT_NE(out.find("optimizing...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR sets 0 and 1 not registered: no shift in the search window reached the score's "
                       "minimum overlap\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("RESULTS"), std::string::npos);
}

}  // namespace
