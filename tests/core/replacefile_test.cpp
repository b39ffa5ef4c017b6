/*
 * Checks that a file written through replacefile takes over its target path only when commit()
 * succeeds. Each test puts an earlier file in a fresh scratch directory, writes or skips the file
 * at partial(), then ends by commit, discard or destruction. The bytes at the target and the
 * number of directory entries show which content survived and whether a partial file was left
 * behind.
 */
#include "replacefile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct scratchdir {
    std::string dir;
    scratchdir()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "iasreplace.XXXXXX").string();
        dir = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~scratchdir() { std::filesystem::remove_all(dir); }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    int entries() const
    {
        int n = 0;
        // The iterator also returns names starting with a dot, so a leftover partial file would
        // raise the count.
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            (void)e;
            n++;
        }
        return n;
    }
};

std::string bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The stream flushes and closes on return, so callers can read the text back at once.
    out << text;
}

TEST(ReplaceFile, OnlyACommittedFileReplacesTheEarlierOne)
{
    scratchdir dir;
    const std::string path = dir.file("state.xml");
    put(path, "earlier");

    {
        replacefile r(path);
        EXPECT_EQ(r.partial(), dir.file(".state.xml.partial-" + std::to_string(getpid())));
        put(r.partial(), "half");
        // Dropped without a commit: the earlier file stays, the partial one goes.
    }
    EXPECT_EQ(bytes(path), "earlier");
    EXPECT_EQ(dir.entries(), 1);

    replacefile r(path);
    put(r.partial(), "complete");
    EXPECT_EQ(bytes(path), "earlier");
    ASSERT_EQ(r.commit(), 0) << r.error();
    EXPECT_EQ(bytes(path), "complete");
    EXPECT_EQ(dir.entries(), 1);
    EXPECT_NE(r.commit(), 0);  // once only
}

TEST(ReplaceFile, AWriteCutShortByAFullDiskLeavesTheEarlierFile)
{
    scratchdir dir;
    const std::string path = dir.file("myann.conf");
    put(path, "earlier network");

    replacefile r(path);
    // A file size limit stands in for a full disk.
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default this signal kills the process; ignored, the oversized write fails with an error
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &small);
    FILE* f = std::fopen(r.partial().c_str(), "w");
    ASSERT_NE(f, nullptr);
    bool failed = false;
    for (int i = 0; i < 1000; i++)
        failed = failed || std::fputs("0123456789", f) < 0;
    // The 10000 bytes pass through a buffer, so an error may surface only at fclose, which comes
    // first here so that it runs even after a failed fputs.
    failed = std::fclose(f) != 0 || failed;
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_TRUE(failed);
    r.discard();
    EXPECT_EQ(bytes(path), "earlier network");
    EXPECT_EQ(dir.entries(), 1);
}

TEST(ReplaceFile, ACommitWithoutAPartialFileFailsAndKeepsTheEarlierFile)
{
    scratchdir dir;
    const std::string path = dir.file("object.xml");
    put(path, "earlier");
    replacefile r(path);
    EXPECT_EQ(r.commit(), -1);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(bytes(path), "earlier");
}

}  // namespace
