// scripts/pair-results-to-xml.py refuses what it cannot turn into the set-pair XML
// (a shift or score that is no finite number included), and says when it cannot write
// it, with one clear ERROR line and status 1, never a traceback.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "programrun.h"
#include "tempdir.h"

namespace {

std::string script()
{
    return std::string(SOURCE_DIR) + "/scripts/pair-results-to-xml.py";
}

TEST(PairResultsScript, RefusesWhatItCannotReadWithOneLine)
{
    tempdir dir;
    {
        std::ofstream(dir.file("notutf8.log"), std::ios::binary) << "RESULTS 0-1 1 2 3 4\n\xff 4 : 3\n";
        std::ofstream(dir.file("bigid.log")) << "RESULTS 4294967296-1 1 2 3 4\n1 4 : 3\n";
        std::ofstream(dir.file("bigshift.log")) << "RESULTS 0-1 1 2 3 4\n4294967352 4 : 3\n";
        std::ofstream(dir.file("nanshift.log")) << "RESULTS 0-1 1 2 3 4\n2 4 : 3\n-nan 4 : 3\n";
        std::ofstream(dir.file("infshift.log")) << "RESULTS 0-1 1 2 3 4\n2 inf : 3\n";
        std::ofstream(dir.file("nanscore.log")) << "RESULTS 0-1 1 2 3 4\n2 4 : nan\n";
        std::ofstream(dir.file("noblock.log")) << "getting 0 results\n";
    }
    struct refusal {
        std::string args;
        std::string error;
    };
    const std::vector<refusal> refusals = {
        {"missing.log", "ERROR cannot read missing.log: No such file or directory\n"},
        {".", "ERROR cannot read .: Is a directory\n"},
        {"notutf8.log", "ERROR notutf8.log is not text (byte 20 is not UTF-8)\n"},
        {"bigid.log", "ERROR bigid.log line 1: 4294967296 does not fit a 32-bit integer\n"},
        {"bigshift.log", "ERROR bigshift.log line 2: shift 4294967352.0 does not fit a 32-bit integer\n"},
        {"-x", "ERROR unknown option -x (--help lists the usage)\n"},
        {"nanshift.log", "ERROR nanshift.log line 3: shift -nan 4 is not a finite number\n"},
        {"infshift.log", "ERROR infshift.log line 2: shift 2 inf is not a finite number\n"},
        {"nanscore.log", "ERROR nanscore.log line 2: score nan is not a finite number\n"},
        {"noblock.log", "ERROR no RESULTS block in the input\n"},
    };
    for (const refusal& r : refusals) {
        std::string out, err;
        EXPECT_EQ(run_in(dir.path(), script() + " " + r.args, &out, &err), 1) << r.args;
        EXPECT_EQ(out, "") << r.args;
        EXPECT_EQ(err, r.error) << r.args;
    }
    std::string out, err;
    EXPECT_EQ(run_in(dir.path(), script() + " --help", &out, &err), 0);
    EXPECT_EQ(out.rfind("Turns the printed results of pair-register-tracked", 0), 0u) << out;
    EXPECT_EQ(err, "");
}

// Standard output on a full device: one ERROR line on standard error and status 1.
// Buffered (the default), a short text fails only when flushed, and Python's own
// flush at exit would fail again; unbuffered, the text fails as it is written.
TEST(PairResultsScript, SaysWhenItCannotWriteItsOutput)
{
    tempdir dir;
    {
        std::ofstream(dir.file("one.log")) << "RESULTS 0-1 1 2 3 4\n1 4 : 3\n";
        std::ofstream many(dir.file("many.log"));
        many << "RESULTS 0-1 1 2 3 4\n";
        for (int k = 0; k < 2000; k++)
            many << k << " 4 : 3\n";
    }
    for (const char* buffering : {"env -u PYTHONUNBUFFERED ", "env PYTHONUNBUFFERED=1 "}) {
        for (const char* args : {"one.log", "many.log", "--help"}) {
            const std::string run = buffering + ("/usr/bin/python3 " + script() + " ") + args;
            std::string out, err;
            EXPECT_EQ(run_in(dir.path(), run + " > /dev/full", &out, &err), 1) << run;
            EXPECT_EQ(err, "ERROR cannot write standard output\n") << run;
        }
    }
}

}  // namespace
