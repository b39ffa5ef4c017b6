// bench/registration_compare.py hands every program paths that hold from the
// directory the program runs in (the joins run in subdirectories of the work
// directory), and a program that fails stops the comparison with an ERROR line and
// status 1 instead of a ratio of its failure.
//
// The programs are stand-ins that check the paths they are given and print what the
// comparison reads, so the script runs through in a second or two.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "programrun.h"
#include "tempdir.h"

namespace {

std::string bench_script()
{
    return std::string(SOURCE_DIR) + "/bench/registration_compare.py";
}

void write_program(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
}

// Every stand-in taking a database with -d refuses one its working directory cannot
// reach, as the programs do.
const char* kNeedsDatabase =
    "#!/bin/sh\n"
    "[ \"$1\" = -d ] && [ -d \"$2\" ] || { echo \"ERROR no image database in $2\"; exit 1; }\n";

// A build directory of stand-ins for the programs the comparison runs; the neighbour
// registration is given as its text.
void make_build(const tempdir& dir, const std::string& neighbour)
{
    const std::string build = dir.file("build");
    mkdir(build.c_str(), 0755);
    mkdir((build + "/bench").c_str(), 0755);
    write_program(build + "/mosaic-fixture",
                  std::string(kNeedsDatabase) + "echo 'offset 0 0 0 1 0 5'\n");
    write_program(build + "/mosaic-neighbour-register", neighbour);
    write_program(build + "/grid-graph-join",
                  std::string(kNeedsDatabase) +
                      "[ -f \"$4\" ] || { echo \"ERROR can not open xml file $4\"; exit 1; }\n"
                      "echo TS0_1\n");
    write_program(build + "/pair-register-tracked",
                  std::string(kNeedsDatabase) + "echo 'average speed'\n");
    // The image reader: 8 x 8 pictures of the tiles or sets, or the codec times.
    write_program(build + "/bench/registration-inputs",
                  "#!/usr/bin/python3\n"
                  "import os, sys\n"
                  "import numpy as np\n"
                  "db, mode = sys.argv[1], sys.argv[2]\n"
                  "if not os.path.isdir(db):\n"
                  "    sys.exit(1)\n"
                  "if mode == 'codec':\n"
                  "    print('0.5 4 0.5 4')\n"
                  "    sys.exit(0)\n"
                  "out = sys.argv[3] if mode == 'tiles' else sys.argv[4]\n"
                  "names = ['tile_0_%d_%d_%d.raw' % (c, s, ch) if mode == 'tiles' else\n"
                  "         'set_%d_%d_%d.raw' % (c, s, ch)\n"
                  "         for c in (0, 1) for s in range(5, 15) for ch in range(3)]\n"
                  "rng = np.random.default_rng(1)\n"
                  "with open(os.path.join(out, 'index.txt'), 'w') as f:\n"
                  "    for n in names:\n"
                  "        rng.random((8, 8)).astype('<f8').tofile(os.path.join(out, n))\n"
                  "        f.write(n + ' 8 8\\n')\n");
}

TEST(RegistrationBenchScript, RelativeWorkDirectoryReachesEveryProgram)
{
    tempdir dir;
    make_build(dir, std::string(kNeedsDatabase) +
                        "[ \"$3\" = -x ] && printf '<tilea>0 0</tilea>\\n<tileb>0 1</tileb>\\n"
                        "<transform x=\"0\" y=\"5\" varx=\"0\" vary=\"0\">1</transform>\\n' > \"$4\"\n"
                        "echo 'ALIGNMENT FINISHED IN: 0.01'\n");
    std::string out, err;
    const int status = run_in(dir.path(), "/usr/bin/python3 " + bench_script() + " build work", &out, &err);
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    // Work paths are absolute from the first line on.
    EXPECT_EQ(out.rfind("work directory " + dir.path() + "/work, ", 0), 0u) << out;
    EXPECT_NE(out.find("\ngrid-graph-join: "), std::string::npos) << out;
    EXPECT_NE(out.find("\npair-register-tracked, tracked: "), std::string::npos) << out;
}

TEST(RegistrationBenchScript, FailingProgramStopsWithAnErrorLine)
{
    tempdir dir;
    make_build(dir, std::string(kNeedsDatabase) +
                        "echo 'loading tile 0 0'\necho 'ERROR tile 0 0 has no slice 5 channel 0'\nexit 1\n");
    std::string out, err;
    const int status = run_in(dir.path(), "/usr/bin/python3 " + bench_script() + " build work", &out, &err);
    EXPECT_EQ(status, 1) << out << err;
    const std::string tail = "ERROR mosaic-neighbour-register ended with status 1:\n"
                             "  loading tile 0 0\n"
                             "  ERROR tile 0 0 has no slice 5 channel 0\n";
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(out.find("ratio"), std::string::npos) << out;
    EXPECT_EQ(err, "");
}

}  // namespace
