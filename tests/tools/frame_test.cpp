/*
 * Tests the frame that command line programs run in: how it turns exceptions, fatal exits and bus
 * errors into ERROR lines and an exit status, and how it opens and closes a database. Bodies that
 * may end the process go through run_child, which forks, sends both output streams to files and
 * hands their text and the status back to the test. Bodies that only throw run inside the test
 * process under a stdout_capture. The last test starts a separate program and checks that it stays
 * silent.
 */
#include "frame.h"

#include <Magick++.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <regex>
#include <vector>

#include "fatal.h"
#include "plaintable.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

// Runs body(argc, argv) in the frame in a child process with the given arguments;
// returns the exit status (or -1 for a signal) and what went to standard output and
// error.
int run_child(std::vector<std::string> args, const std::function<int(int, char**)>& body, std::string* out,
              std::string* err)
{
    // Made before the fork so that parent and child agree on the path; the child writes its files
    // there and the parent reads them.
    tempdir dir;
    pid_t pid = fork();
    if (pid == 0) {
        freopen(dir.file("out").c_str(), "w", stdout);
        freopen(dir.file("err").c_str(), "w", stderr);
        // The pointers refer to the strings of args, a by-value copy, so the body gets writable
        // arguments as main would. The closing null is not counted in argc: {"prog", "-d", "x"}
        // gives argc 3 and four pointers.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int argc = int(args.size());
        int rc = run_program(argc, argv.data(), [&]() { return body(argc, argv.data()); });
        // Both buffers must be emptied by hand, since _exit flushes neither and the text would be
        // missing from the file.
        fflush(stdout);
        std::cout.flush();
        // Skips destructors and exit handlers: otherwise the child's copy of dir could clean up
        // the directory the parent still has to read, and the child would go on running the
        // remaining tests.
        _exit(rc);
    }
    int st = 0;
    // The files are complete only once the child has ended, so the wait comes before reading them.
    waitpid(pid, &st, 0);
    run_command("cat " + dir.file("out"), out);
    run_command("cat " + dir.file("err"), err);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs a frame with one required database option in a child process with the given
// arguments, as run_child does.
int run_frame_child(std::vector<std::string> args, std::string* out, std::string* err)
{
    return run_child(args, [](int argc, char** argv) {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        // A ValueArg rather than a switch, so -b must be followed by a value.
        TCLAP::ValueArg<bool> flag("b", "bool", "a switch", false, false, "true/false");
        cmd.add(dbarg);
        cmd.add(flag);
        cmd.parse(argc, argv);
        std::cout << "db " << dbarg.getValue() << " bool " << flag.getValue() << "\n";
        return 0;
    }, out, err);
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
    // A usage error leaves standard output empty; the message naming the argument goes to standard
    // error.
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("db"), std::string::npos) << err;

    EXPECT_EQ(run_frame_child({"prog", "-d", "x", "-b", "1"}, &out, &err), 0);
    EXPECT_EQ(out, "db x bool 1\n");
    EXPECT_EQ(run_frame_child({"prog", "-d", "x", "-b", "0"}, &out, &err), 0);
    EXPECT_EQ(out, "db x bool 0\n");
    // The value is read as a number, so 1 and 0 pass while the word false is refused, although the
    // option's own description offers it.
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
    // rfind with position 0 can match only at the very start, so this tests a prefix.
    EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << out;
    EXPECT_NE(out.find(" for arg "), std::string::npos) << out;
}

TEST(Frame, StorageAndImageExceptionsBecomeAnErrorLine)
{
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    {
        stdout_capture cap;
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void.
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

// Whatever stood mid-line on standard output, an ERROR line of the run starts a line:
// the frame's own, a program's before fatal_exit, the bus error's written straight
// to the descriptor. Nothing else changes, and the C stream's output keeps its place
// among std::cout's.
TEST(Frame, AnErrorLineStartsALine)
{
    struct Case {
        const char* what;
        std::function<int(int, char**)> body;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"an exception the frame reports, after progress dots",
         [](int, char**) -> int {
             std::cout << ".....";
             throw DbException("Db::get: broken", 5);
         },
         1, ".....\nERROR Db::get: broken: Input/output error\n"},
        {"a program's ERROR line inside a table row",
         [](int, char**) -> int {
             std::cout << 0 << "\t| " << 0 << " ";
             std::cout << "ERROR writing 0_0.png: no room\n";
             // Leaves without returning to the frame, so the status 1 comes from the argument.
             fatal_exit(1);
         },
         1, "0\t| 0 \nERROR writing 0_0.png: no room\n"},
        {"an ERROR line at the start of a line",
         [](int, char**) {
             std::cout << "row\n" << "ERROR one\n" << "ERROR two\n";
             return 1;
         },
         1, "row\nERROR one\nERROR two\n"},
        {"a line that names ERROR further on",
         [](int, char**) {
             std::cout << "1 " << "DB GET ERROR" << "\n" << "2 " << "x ERROR\n";
             return 0;
         },
         0, "1 DB GET ERROR\n2 x ERROR\n"},
        {"the C stream between std::cout's writes",
         [](int, char**) {
             // Standard output is a file here and thus fully buffered; if the two streams kept
             // separate buffers, the letters could come out in another order than a, b, c, d.
             std::printf("a");
             std::cout << "b";
             std::printf("c\n");
             std::cout << "d\n";
             return 0;
         },
         0, "abc\nd\n"},
        {"a bus error after progress dots",
         [](int, char**) -> int {
             std::cout << "...";
             // The expected status is 1, not the -1 of a child killed by a signal, so the signal
             // has to be handled and the return below is not reached. The dots still waiting in
             // std::cout must come out before the ERROR line.
             raise(SIGBUS);
             return 0;
         },
         1, "...\nERROR no space for the files of the database environment\n"},
        {"a bus error at the start of a line",
         [](int, char**) -> int {
             std::cout << "...\n";
             raise(SIGBUS);
             return 0;
         },
         1, "...\nERROR no space for the files of the database environment\n"},
    };
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_EQ(run_child({"prog"}, c.body, &out, &err), c.status) << c.what;
        // The bus error's line names the environment opened last, if any.
        out = std::regex_replace(out, std::regex("environment in [^\n]*\n"), "environment\n");
        EXPECT_EQ(out, c.out) << c.what;
        // ERROR lines belong on standard output, so standard error stays empty even in the failing
        // cases.
        EXPECT_EQ(err, "") << c.what;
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
    // Three lines from opening and none from closing: the capture spans both calls.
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
