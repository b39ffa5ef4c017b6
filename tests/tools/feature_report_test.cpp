// End-to-end runs of divergence-report and descriptor-dump on sample files of known
// statistics written through the record file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "programrun.h"
#include "sample_records.h"
#include "tempdir.h"

namespace {

const std::string kEnvOpening = "opening with flags\nsetting no sync\ndatabase opened\n";
const double kLn2 = std::log(2.0);

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<double> numbers(const std::string& line)
{
    std::vector<double> v;
    std::istringstream in(line);
    for (double x; in >> x;)
        v.push_back(x);
    return v;
}

// Record i of a class: every statistic depends on the distance, the direction and
// the record, so that each of the 13 series columns is known.
//   entropy     = base + (i % 2)           (base 1 good, 11 bad: disjoint classes)
//   contrast    = delta + (i % 2)          (same in both classes)
//   correlation = theta / 1575             (same in both classes)
//   power       = 0.1 x delta + 0.01 x (i % 3)
// mean = 20 + 2 x (i % 2)
std::string known_record(double base, int i)
{
    return cooccurrence_record(
        [&](int delta, int theta) {
            return keystats{base + i % 2, double(delta + i % 2), theta / 1575.0, 0.1 * delta + 0.01 * (i % 3)};
        },
        20.0 + 2 * (i % 2));
}

std::vector<std::string> known_records(double base, int n)
{
    std::vector<std::string> r;
    for (int i = 0; i < n; i++)
        r.push_back(known_record(base, i));
    return r;
}

// Row d of record i of a class: for each delta its four statistics, then the mean.
std::vector<double> known_row(double base, int i, int d)
{
    std::vector<double> row;
    for (int delta : kRecordDeltas) {
        row.push_back(base + i % 2);
        row.push_back(delta + i % 2);
        row.push_back(kRecordThetas[d] / 1575.0);
        row.push_back(0.1 * delta + 0.01 * (i % 3));
    }
    row.push_back(20.0 + 2 * (i % 2));
    return row;
}

std::string format_row(const std::vector<double>& row)
{
    std::ostringstream out;
    for (double v : row)
        out << v << " ";
    out << "\n";
    return out.str();
}

TEST(DescriptorDump, EightLinesARecordButTheLast)
{
    tempdir dir;
    write_records(dir.path(), "good.db", known_records(1, 4));
    write_records(dir.path(), "one.db", known_records(1, 1));
    std::string out;
    ASSERT_EQ(run_in(dir.path(), program("descriptor-dump") + " -d . -f good.db", &out), 0) << out;
    std::string want = kEnvOpening + "database length set to 976 (0)\n";
    for (int i = 0; i < 3; i++)
        for (int d = 0; d < 8; d++)
            want += format_row(known_row(1, i, d));
    EXPECT_EQ(out, want);

    // A file of one record has no record to dump.
    ASSERT_EQ(run_in(dir.path(), program("descriptor-dump") + " -d . -f one.db", &out), 0) << out;
    EXPECT_EQ(out, kEnvOpening + "database length set to 976 (0)\n");
}

TEST(DescriptorDump, AMissingOrEmptyFileIsAnError)
{
    tempdir dir;
    write_records(dir.path(), "empty.db", {});
    const struct {
        const char* file;
        std::string out;
    } cases[] = {
        {"none.db", "ERROR no sample files in .\n"},
        {"empty.db", kEnvOpening + "database length set to 976 (0)\nfailed in get maxid\nERROR record file empty.db holds no record\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string out;
        EXPECT_EQ(run_in(dir.path(), program("descriptor-dump") + " -d . -f " + c.file, &out), 1);
        EXPECT_EQ(out, c.out);
    }
}

// 101 good and 51 bad records give 800 good and 400 bad rows; the means and
// variances are over the 1200 rows, each divergence compares 800 values with 400.
TEST(DivergenceReport, MeansVariancesAndOneDivergencePerFeature)
{
    tempdir dir;
    write_records(dir.path(), "good.db", known_records(1, 101));
    write_records(dir.path(), "bad.db", known_records(11, 51));
    std::string out;
    ASSERT_EQ(run_in(dir.path(), program("divergence-report") + " -d . -g good.db -b bad.db", &out), 0) << out;
    const std::string head = kEnvOpening + "database length set to 976 (0)\ndatabase length set to 976 (0)\n" +
                             "record size: 976\nnumber of features 13\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    std::vector<std::string> lines = lines_of(out.substr(head.size()));
    ASSERT_EQ(lines.size(), 2u + 13u) << out;

    std::vector<std::vector<double>> rows, good, bad;
    for (int i = 0; i < 100; i++)
        for (int d = 0; d < 8; d++)
            good.push_back(known_row(1, i, d));
    for (int i = 0; i < 50; i++)
        for (int d = 0; d < 8; d++)
            bad.push_back(known_row(11, i, d));
    rows = good;
    rows.insert(rows.end(), bad.begin(), bad.end());
    ASSERT_EQ(rows.size(), 1200u);
    std::vector<double> mean(13, 0.0), var(13, 0.0);
    for (auto& r : rows)
        for (int j = 0; j < 13; j++)
            mean[j] += r[j] / 1200;
    for (auto& r : rows)
        for (int j = 0; j < 13; j++)
            var[j] += (r[j] - mean[j]) * (r[j] - mean[j]) / 1199;

    // Each value followed by a blank and a tab.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), " \t");
    const std::vector<double> gotmean = numbers(lines[0]), gotvar = numbers(lines[1]);
    ASSERT_EQ(gotmean.size(), 13u);
    ASSERT_EQ(gotvar.size(), 13u);
    for (int j = 0; j < 13; j++) {
        EXPECT_NEAR(gotmean[j], mean[j], 1e-5 * std::fabs(mean[j]) + 1e-12) << j;
        EXPECT_NEAR(gotvar[j], var[j], 1e-5 * std::fabs(var[j]) + 1e-12) << j;
    }
    // Columns per delta: entropy (disjoint classes: ln 2), contrast and correlation
    // (the same distributions in both: 0), power (three values, in thirds that 100
    // and 50 records do not split evenly: only against the histograms written out
    // below); last the mean (the same halves in both: 0).
    auto jsd_of_column = [&](int j) {
        std::vector<double> p, q;
        for (auto& r : good)
            p.push_back(r[j]);
        for (auto& r : bad)
            q.push_back(r[j]);
        double lo = p[0], hi = q[0];
        for (const auto* s : {&p, &q})
            for (double v : *s) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        const double nbins = std::ceil((hi - lo) / (std::sqrt(var[j]) / 5));
        const double scale = (nbins - 1) / (hi - lo);
        auto hist = [&](const std::vector<double>& s) {
            std::vector<double> h(size_t(nbins), 0.0);
            for (double v : s) {
                const double x = (v - lo) * scale;
                const size_t k = size_t(x);
                h[k] += 1 - (x - k);
                if (k + 1 < h.size())
                    h[k + 1] += x - k;
            }
            for (double& b : h)
                b /= s.size();
            return h;
        };
        const std::vector<double> hp = hist(p), hq = hist(q);
        double d = 0;
        for (size_t k = 0; k < hp.size(); k++) {
            const double m = 0.5 * (hp[k] + hq[k]);
            if (hp[k] > 0)
                d += 0.5 * hp[k] * std::log(hp[k] / m);
            if (hq[k] > 0)
                d += 0.5 * hq[k] * std::log(hq[k] / m);
        }
        return d;
    };
    for (int j = 0; j < 13; j++) {
        SCOPED_TRACE(j);
        const std::vector<double> d = numbers(lines[2 + j]);
        ASSERT_EQ(d.size(), 1u) << lines[2 + j];
        const int stat = j < 12 ? j % 4 : 4;
        if (stat == 0) {
            EXPECT_NEAR(d[0], kLn2, 1e-5);
        } else if (stat == 1 || stat == 2 || stat == 4) {
            EXPECT_NEAR(d[0], 0, 1e-6);
        }
        EXPECT_NEAR(d[0], jsd_of_column(j), 1e-5);
    }
}

// Refusals end with an ERROR line and status 1: files of different record lengths
// (never read with each other's length), a file whose only record is never read,
// and features that give no histogram (a constant one; a NaN from a saturated
// window) ending as the divergence does.
TEST(DivergenceReport, RefusedPairsAndFeaturesWithoutBins)
{
    tempdir dir;
    write_records(dir.path(), "good.db", known_records(1, 20));
    write_records(dir.path(), "bad.db", known_records(11, 20));
    write_records(dir.path(), "one.db", known_records(11, 1));
    write_records(dir.path(), "short.db", {std::string(576, '\0'), std::string(576, '\0')});
    write_records(dir.path(), "same.db", std::vector<std::string>(20, known_record(1, 0)));
    std::vector<std::string> saturated = known_records(11, 20);
    saturated[3] = cooccurrence_record(
        [](int, int) { return keystats{0, 0, std::numeric_limits<double>::quiet_NaN(), 1}; }, 31);
    write_records(dir.path(), "saturated.db", saturated);
    const std::string both = "database length set to 976 (0)\ndatabase length set to 976 (0)\n";
    const struct {
        const char* name;
        std::string args;
        std::string out;  // after the environment's lines; "..." ends a prefix
    } cases[] = {
        {"record lengths differ", "-g good.db -b short.db",
         "database length set to 976 (0)\ndatabase length set to 576 (0)\nrecord size: 976\n"
         "ERROR short.db holds records of 576 bytes, good.db of 976\n"},
        {"no good row", "-g one.db -b bad.db", both + "record size: 976\nERROR no record to report in one.db\n"},
        {"no bad row", "-g good.db -b one.db", both + "record size: 976\nERROR no record to report in one.db\n"},
        {"missing file", "-g good.db -b none.db",
         "database length set to 976 (0)\nERROR record file none.db does not exist\n"},
        {"constant feature", "-g same.db -b same.db", "..."},
        {"NaN feature", "-g good.db -b saturated.db", "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run_in(dir.path(), program("divergence-report") + " -d . " + c.args, &out), 1);
        if (c.out != "...") {
            EXPECT_EQ(out, kEnvOpening + c.out);
            continue;
        }
        // The report runs up to the first feature without bins, and ends there.
        const std::string head = kEnvOpening + both + "record size: 976\nnumber of features 13\n";
        ASSERT_EQ(out.rfind(head, 0), 0u) << out;
        const std::string tail = "ERROR over flow\n";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        EXPECT_EQ(out.find("nan\n"), std::string::npos) << out;
    }
}

}  // namespace
