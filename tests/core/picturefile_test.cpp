#include "picturefile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>


namespace {

// A fresh directory, removed with everything in it at the end.
struct scratchdir {
    std::string dir;
    scratchdir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "iaspicture.XXXXXX").string();
        dir = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~scratchdir() { std::filesystem::remove_all(dir); }
    std::string path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

Magick::Image grey(int side, const char* colour)
{
    Magick::Image p(Magick::Geometry(side, side), Magick::Color(colour));
    p.type(Magick::GrayscaleType);
    return p;
}

std::string bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only the finished picture ever stands at the path.
TEST(PictureFile, AFailedWriteLeavesNoPictureAndKeepsTheOldOne)
{
    Magick::InitializeMagick(nullptr);
    scratchdir dir;
    const std::string path = dir.file("out.png");
    Magick::Image old = grey(8, "white");
    write_picture_file(old, path);
    const std::string before = bytes(path);
    ASSERT_FALSE(before.empty());

    // A write that runs out of room part-way (a file size limit stands in for a
    // full disk): nothing is left of it, and the old picture stays.
    Magick::Image big(Magick::Geometry(512, 512), Magick::Color("black"));
    big.addNoise(Magick::GaussianNoise);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 2000;
    setrlimit(RLIMIT_FSIZE, &small);
    bool thrown = false;
    try {
        write_picture_file(big, path);
    } catch (Magick::Exception&) {
        thrown = true;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_TRUE(thrown);
    EXPECT_EQ(bytes(path), before);

    // No encoder for the name: nothing is written.
    EXPECT_THROW(write_picture_file(old, dir.file("out.nosuchformat")), Magick::Exception);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.nosuchformat")));

    // Nothing but the one picture is in the directory.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        files++;
        EXPECT_EQ(e.path().filename(), "out.png");
    }
    EXPECT_EQ(files, 1);

    // A good write replaces the picture.
    Magick::Image black = grey(8, "black");
    write_picture_file(black, path);
    EXPECT_NE(bytes(path), before);
    Magick::Image back(path);
    EXPECT_EQ(back.columns(), 8u);
}

}  // namespace
