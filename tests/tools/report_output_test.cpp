// A program whose report cannot be written (standard output on a full device) says
// so on standard error and ends with status 1, whatever its work made of it: a
// run that would have succeeded, one that ends on its own error, and TCLAP's help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aligned_sets.h"
#include "image2d.h"
#include "programrun.h"
#include "sample_records.h"
#include "tempdir.h"

namespace {

const std::string kLost = "ERROR cannot write standard output\n";

// Samples of two classes whose statistics differ, enough for a model of two states.
std::vector<std::string> class_records(double base, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(cooccurrence_record(
            [&](int delta, int theta) {
                const double wobble = ((i * 7 + delta * 3 + theta) % 11) / 11.0;
                return keystats{base + wobble, 2 * base + wobble, 0.25 + wobble / 4, 0.1 + wobble / 10};
            },
            10 * base + (i % 5)));
    return out;
}

class ReportOnAFullDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new tempdir;
        write_records(dir->path(), "good.db", class_records(1, 40));
        write_records(dir->path(), "bad.db", class_records(3, 40));
        image2d img;
        img.create(16, 16);
        for (size_t k = 0; k < img.npixels(); k++)
            img.data[k] = (k % 17) / 17.0;
        ASSERT_EQ(write_set(dir->path(), {{0, 2, img}}), 0);
        std::string out;
        const std::string train = program("markov-model-train") + " -d . -s 2 -l store.sqlite";
        ASSERT_EQ(run_in(dir->path(), train + " -t good.db -i 0 -n 1", &out), 0) << out;
        ASSERT_EQ(run_in(dir->path(), train + " -t bad.db -i 1 -m 1", &out), 0) << out;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static tempdir* dir;
};

tempdir* ReportOnAFullDevice::dir = nullptr;

TEST_F(ReportOnAFullDevice, FailsAProgramThatWouldHaveSucceeded)
{
    const struct {
        const char* program;
        const char* args;
    } runs[] = {
        {"descriptor-dump", "-d . -f good.db"},
        {"divergence-report", "-d . -g good.db -b bad.db"},
        {"set-intensity-distribution", "-d . -a 0 -c 2"},
        {"markov-hit-tally", "-d . -s store.sqlite --mid 1"},
        {"mixture-bic-scan", "-d . -f good.db -l 1 -u 2"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.program);
        const std::string run = program(r.program) + " " + r.args;
        std::string out, err;
        ASSERT_EQ(run_in(dir->path(), run, &out, &err), 0) << out.substr(out.size() > 600 ? out.size() - 600 : 0) << err;
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(run_in(dir->path(), run + " >/dev/full", &out, &err), 1);
        EXPECT_EQ(err, kLost);
    }
}

TEST_F(ReportOnAFullDevice, KeepsTheStatusOfAFailedRunAndOfTheHelp)
{
    const struct {
        const char* what;
        std::string run;
        int status;  // with standard output written
    } runs[] = {
        {"an error of the program", program("descriptor-dump") + " -d . -f none.db", 1},
        {"an error ending the process at once", program("descriptor-dump") + " -d nothere -f good.db", 1},
        {"the help", program("descriptor-dump") + " --help", 0},
        {"the version", program("descriptor-dump") + " --version", 0},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        std::string out, err;
        ASSERT_EQ(run_in(dir->path(), r.run, &out, &err), r.status) << out << err;
        EXPECT_EQ(run_in(dir->path(), r.run + " >/dev/full", &out, &err), 1);
        // After what the library may have said on the way.
        ASSERT_GE(err.size(), kLost.size()) << err;
        EXPECT_EQ(err.substr(err.size() - kLost.size()), kLost);
    }
}

}  // namespace
