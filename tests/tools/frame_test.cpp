#include "frame.h"

#include <Magick++.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "plaintable.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

// Runs a frame with one required database option in a child process with the given
// arguments; returns the exit status and what went to standard output and error.
int run_frame_child(std::vector<std::string> args, std::string* out, std::string* err)
{
    tempdir dir;
    pid_t pid = fork();
    if (pid == 0) {
        freopen(dir.file("out").c_str(), "w", stdout);
        freopen(dir.file("err").c_str(), "w", stderr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = int(args.size());
        int rc = run_program(argc, argv.data(), [&]() {
            TCLAP::CmdLine cmd(program_message, ' ', program_version);
            TCLAP::ValueArg<std::string> dbarg(database_option());
            TCLAP::ValueArg<bool> flag("b", "bool", "a switch", false, false, "true/false");
            cmd.add(dbarg);
            cmd.add(flag);
            cmd.parse(argc, argv.data());
            std::cout << "db " << dbarg.getValue() << " bool " << flag.getValue() << "\n";
            return 0;
        });
        fflush(stdout);
        std::cout.flush();
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::string o, e;
    run_command("cat " + dir.file("out"), out);
    run_command("cat " + dir.file("err"), err);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Frame, CommandLineOfTheSuite)
{
    std::string out, err;
    EXPECT_EQ(run_frame_child({"prog", "--version"}, &out, &err), 0);
    EXPECT_NE(out.find("0.001"), std::string::npos) << out;

    EXPECT_EQ(run_frame_child({"prog", "--help"}, &out, &err), 0);
    EXPECT_NE(out.find("Image alignment program"), std::string::npos) << out;
    EXPECT_NE(out.find("database dirctory"), std::string::npos) << out;

    EXPECT_EQ(run_frame_child({"prog"}, &out, &err), 1);  // -d missing
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("db"), std::string::npos) << err;

    EXPECT_EQ(run_frame_child({"prog", "-d", "x", "-b", "1"}, &out, &err), 0);
    EXPECT_EQ(out, "db x bool 1\n");
    EXPECT_EQ(run_frame_child({"prog", "-d", "x", "-b", "0"}, &out, &err), 0);
    EXPECT_EQ(out, "db x bool 0\n");
    EXPECT_EQ(run_frame_child({"prog", "-d", "x", "-b", "false"}, &out, &err), 1);
}

TEST(Frame, DeclarationErrorIsPrintedAndFails)
{
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    stdout_capture cap;
    int rc = run_program(1, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> a("d", "db", "database dirctory", true, "", "databaase");
        TCLAP::ValueArg<int> b("d", "depth", "depth", false, 0, "int");
        cmd.add(a);
        cmd.add(b);  // the flag -d twice
        cmd.parse(1, argv);
        return 0;
    });
    EXPECT_EQ(rc, 1);
    std::string out = cap.text();
    EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << out;
    EXPECT_NE(out.find(" for arg "), std::string::npos) << out;
}

TEST(Frame, StorageAndImageExceptionsBecomeAnErrorLine)
{
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    {
        stdout_capture cap;
        int rc = run_program(1, argv, []() -> int { throw DbException("Db::get: broken", 5); });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(cap.text().rfind("ERROR Db::get: broken", 0), 0u);
    }
    {
        stdout_capture cap;
        int rc = run_program(1, argv, []() {
            Magick::Image img;
            img.read("/nonexistent/picture.png");
            return 0;
        });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(cap.text().rfind("ERROR ", 0), 0u);
    }
}

TEST(Frame, DatabaseRoadOpensRegistersAndCloses)
{
    tempdir dir;
    stdout_capture cap;
    bdbenv env;
    plaintable t;
    open_database(env, dir.path(), {&t});
    ASSERT_EQ(env.tables.size(), 1u);
    EXPECT_NE(t.db, nullptr);
    close_database(env, {&t});
    EXPECT_EQ(t.db, nullptr);
    EXPECT_EQ(env.opened, 0);
    EXPECT_EQ(cap.text(), "opening with flags\nsetting no sync\ndatabase opened\n");
}

TEST(IdleStub, TakesAnythingPrintsNothing)
{
    std::string out, err;
    EXPECT_EQ(run_command(program("idle-stub") + " -d x --whatever 1 2 3", &out, &err), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

}  // namespace
