#include "picturefile.h"

#include "fatal.h"
#include "pictureset.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// The hidden partial files in dir.
std::vector<std::string> partials(const std::string& dir)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".partial-") != std::string::npos)
            found.push_back(e.path().filename().string());
    return found;
}

// Two pictures of one result written before, with the bytes they hold.
struct earlierpair {
    explicit earlierpair(const scratchdir& dir) : a(dir.file("a.png")), b(dir.file("b.png"))
    {
        Magick::InitializeMagick(nullptr);
        Magick::Image white = grey(8, "white");
        write_picture_file(white, a);
        write_picture_file(white, b);
        abytes = bytes(a);
        bbytes = bytes(b);
    }
    bool kept() const { return bytes(a) == abytes && bytes(b) == bbytes; }
    std::string a, b, abytes, bbytes;
};

// The pictures of an open set wait, written whole and flushed beside their names, and
// replace them all at once at the commit; later pictures replace their names at once.
TEST(PictureSet, ThePicturesReplaceTheirNamesTogetherAtTheCommit)
{
    scratchdir dir;
    earlierpair earlier(dir);
    Magick::Image black = grey(8, "black");
    pictureset set;
    EXPECT_EQ(pictureset::opened(), &set);
    write_picture_file(black, earlier.a);
    EXPECT_EQ(writepicture(black, earlier.b.c_str()), 0);
    EXPECT_TRUE(earlier.kept());
    EXPECT_EQ(partials(dir.path()).size(), 2u);

    EXPECT_EQ(set.commit(), 0);
    EXPECT_EQ(pictureset::opened(), nullptr);
    EXPECT_NE(bytes(earlier.a), earlier.abytes);
    EXPECT_EQ(bytes(earlier.b), bytes(earlier.a));
    EXPECT_EQ(partials(dir.path()), std::vector<std::string>{});

    Magick::Image white = grey(8, "white");
    write_picture_file(white, earlier.a);
    EXPECT_EQ(bytes(earlier.a), earlier.abytes);
}

// However a set ends without its commit, the earlier pictures stay and no partial
// file is left, even of the pictures written whole.
TEST(PictureSet, ASetThatIsNotCommittedReplacesNothing)
{
    const struct {
        const char* name;
        // Writes into the open set and ends it; returns what commit() returned, or 0.
        std::function<int(pictureset&, const scratchdir&)> end;
    } cases[] = {
        {"discarded", [](pictureset& s, const scratchdir&) { s.discard(); return 0; }},
        {"destroyed", [](pictureset&, const scratchdir&) { return 0; }},
        {"a picture without an encoder",
         [](pictureset& s, const scratchdir& dir) {
             Magick::Image black = grey(8, "black");
             EXPECT_NE(writepicture(black, dir.file("c.nosuchformat").c_str()), 0);
             return s.commit() == -1 ? 0 : 1;
         }},
        {"a directory in the way",
         [](pictureset& s, const scratchdir& dir) {
             std::filesystem::create_directory(dir.file("c.png"));
             Magick::Image black = grey(8, "black");
             EXPECT_THROW(write_picture_file(black, dir.file("c.png")), Magick::Exception);
             return s.commit() == -1 ? 0 : 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratchdir dir;
        earlierpair earlier(dir);
        {
            pictureset set;
            Magick::Image black = grey(8, "black");
            write_picture_file(black, earlier.a);
            write_picture_file(black, earlier.b);
            EXPECT_EQ(c.end(set, dir), 0);
            EXPECT_TRUE(earlier.kept());
        }
        EXPECT_EQ(pictureset::opened(), nullptr);
        EXPECT_TRUE(earlier.kept());
        EXPECT_EQ(partials(dir.path()), std::vector<std::string>{});
    }
}

// A fatal end, which runs no destructor, removes the partial files of the open set.
TEST(PictureSetDeathTest, AFatalEndLeavesNoPartialFile)
{
    scratchdir dir;
    earlierpair earlier(dir);
    EXPECT_EXIT(
        {
            pictureset set;
            Magick::Image black = grey(8, "black");
            write_picture_file(black, earlier.a);
            fatal_exit(1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(earlier.kept());
    EXPECT_EQ(partials(dir.path()), std::vector<std::string>{});
}

}  // namespace
