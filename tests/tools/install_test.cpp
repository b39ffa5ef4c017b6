// cmake --install puts, beside the programs, what the documented command sequences
// run: the set-pair sequence turns the results of pair-register-tracked into the XML
// of set-graph-join with pair-results-to-xml.py.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "programrun.h"
#include "tempdir.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Install, PutsTheSetPairScriptBesideThePrograms)
{
    tempdir prefix;
    std::string out, err;
    ASSERT_EQ(run_command("cmake --install '" + std::string(PROGRAM_DIR) + "' --prefix '" +
                              prefix.path() + "'",
                          &out, &err),
              0)
        << out << err;

    const std::string bin = prefix.path() + "/bin/";
    for (const char* name : {"pair-register-tracked", "set-graph-join", "pair-results-to-xml.py"}) {
        const std::string path = bin + name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path << " is not installed";
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(access(path.c_str(), X_OK), 0) << path << " is not executable";
    }
    const std::string script = bin + "pair-results-to-xml.py";
    EXPECT_EQ(slurp(script), slurp(std::string(SOURCE_DIR) + "/scripts/pair-results-to-xml.py"));

    // The installed script runs from the installed directory, as the sequence uses it.
    {
        std::ofstream(prefix.file("pair.log")) << "RESULTS 0-1 -20 400 20 600\n3 409 : 24000\n";
    }
    ASSERT_EQ(run_in(prefix.path(), "bin/pair-results-to-xml.py pair.log", &out, &err), 0) << err;
    EXPECT_NE(out.find("<tilea>0</tilea>"), std::string::npos) << out;
    EXPECT_NE(out.find("<tileb>1</tileb>"), std::string::npos) << out;
}

}  // namespace
