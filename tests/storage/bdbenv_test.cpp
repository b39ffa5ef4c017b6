/*
 * Runs the Berkeley DB environment wrapper and its tables against real files in temporary
 * directories, and checks return values, printed lines and what is left on disk. The usual path
 * opens the environment, initialises a table with its handle, registers the table through adddb()
 * and lets the environment's close() close it. Printed text is part of the contract, so a capture
 * is set up before the calls whose output is compared. Cases that end the process or limit its
 * resources run in a forked child, and the parent judges them by exit status.
 */
#include "bdbenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dbtable.h"
#include "plaintable.h"
#include "tempdir.h"

namespace {

// The wrapper keeps its own flag bits, so stored numbers do not depend on the constants of the
// installed library. 529 = 512 + 16 + 1 gives create, thread and memory pool; 2833 = 529 + 256 +
// 2048 adds log and transactions; 8721 = 529 + 8192 adds private; 11025 is 2833 + 8192.
TEST(BdbEnvFlags, OwnNumberingMapsToInstalledConstants)
{
    EXPECT_EQ(native_env_open_flags(2833),
              u_int32_t(DB_CREATE | DB_THREAD | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN));
    EXPECT_EQ(native_env_open_flags(529), u_int32_t(DB_CREATE | DB_THREAD | DB_INIT_MPOOL));
    EXPECT_EQ(native_env_open_flags(8721),
              u_int32_t(DB_CREATE | DB_THREAD | DB_INIT_MPOOL | DB_PRIVATE));
    EXPECT_EQ(native_env_open_flags(11025), native_env_open_flags(2833) | DB_PRIVATE);
    EXPECT_EQ(native_env_open_flags(2833 | 0x4000), native_env_open_flags(2833) | DB_RECOVER_FATAL);
}

TEST(BdbEnv, DefaultOpenAnnouncesNoSyncAndPrunesLogs)
{
    tempdir dir;
    stdout_capture cap;
    bdbenv env;
    env.open(dir.path());
    plaintable t("plain.db");
    t.init(env.envptr());
    // Registering the table hands its closing to the environment; the null handle checked at the
    // end depends on it.
    env.adddb(&t);
    env.cleanlog();
    env.close();
    EXPECT_EQ(cap.text(), "opening with flags\nsetting no sync\ndatabase opened\n");
    EXPECT_TRUE(std::filesystem::exists(dir.file("plain.db")));
    EXPECT_EQ(t.db, nullptr);  // closed by the environment
}

// A close the library refuses (a table's pages cannot reach a full disk): the
// failure is passed on once, every handle is gone, and nothing is closed twice when
// the wrapper goes (which the library does not survive). A file size limit stands in
// for the full disk; the child carries it.
TEST(BdbEnv, ACloseTheLibraryRefusesIsReportedOnceAndClosesNothingTwice)
{
    tempdir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 3;
        {
            stdout_capture quiet;
            bdbenv env;
            env.open(dir.path());
            plaintable t("plain.db");
            t.init(env.envptr());
            env.adddb(&t);
            // 64 records of 64 KiB make 4 MiB, meant to leave pages that close() must still write.
            // If none were left, the close would succeed and the child would answer 2.
            const std::string value(64 << 10, 'x');
            for (int k = 0; k < 64; k++) {
                Dbt key(&k, sizeof k);
                Dbt data(const_cast<char*>(value.data()), u_int32_t(value.size()));
                t.db->put(nullptr, &key, &data, 0);
            }
            // By default this signal ends the process when a write passes the size limit. Ignored,
            // the write fails with an error that the library can report.
            signal(SIGXFSZ, SIG_IGN);
            struct stat st;
            stat(dir.file("plain.db").c_str(), &st);
            // The limit is the file's present size, so any growth fails. Both the soft and the
            // hard limit are set, and they apply to the whole process.
            rlimit limit{rlim_t(st.st_size), rlim_t(st.st_size)};
            setrlimit(RLIMIT_FSIZE, &limit);
            try {
                env.close();
                status = 2;  // the pages were written after all
            } catch (DbException&) {
                // 0 means that the failure arrived and both the table handle and the opened mark
                // are cleared; 1 means that one of them was left.
                status = t.db == nullptr && env.opened == 0 ? 0 : 1;
            }
        }  // the wrapper and the table go here
        // _exit() runs no destructors, so the child does not delete the temporary directory it
        // shares with the parent. The inner block has ended by now, so the wrapper's destructor
        // has run and a second close would already have shown.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BdbEnv, WithoutTransactionsCleanlogReportsAndCarriesOn)
{
    tempdir dir;
    stdout_capture cap;
    bdbenv env;
    // 529 has neither log nor transactions, so there is no checkpoint to make. cleanlog() prints
    // the error and still answers 0, where prunelog() answers -1.
    env.openflags = 529;
    env.open(dir.path());
    EXPECT_EQ(env.cleanlog(), 0);
    env.close();
    std::string out = cap.text();
    // rfind() with position 0 tests the beginning only, because the library's own words follow
    // "ERROR: ". Without transactions the "setting no sync" line is not printed.
    ASSERT_EQ(out.rfind("opening with flags\ndatabase opened\nERROR: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST(BdbEnv, PrunelogAnswersWhetherTheCheckpointWasMade)
{
    tempdir dir, other;
    stdout_capture cap;
    bdbenv plain;
    plain.openflags = 529;
    plain.open(dir.path());
    EXPECT_EQ(plain.prunelog(), -1);
    plain.close();
    bdbenv logged;
    logged.open(other.path());
    EXPECT_EQ(logged.prunelog(), 0);
    logged.close();
    const std::string out = cap.text();
    EXPECT_EQ(out.rfind("opening with flags\ndatabase opened\nERROR: ", 0), 0u) << out;
    // Three lines come from the first environment, its error included, and three from opening the
    // second, so a successful prunelog() prints nothing.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
}

TEST(BdbEnv, MissingDirectoryPrintsItAndEndsWithStatusOne)
{
    tempdir dir;
    std::string missing = dir.file("nope");
    std::string outfile = dir.file("out.txt");
    // open() ends the process on this failure, so it runs in a child. Status 1 tells that apart
    // from a return, which would give 0.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        bdbenv env;
        env.open(missing);
        _exit(0);  // not reached
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::ifstream in(outfile);
    std::string l1, l2, l3, l4;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    std::getline(in, l4);
    EXPECT_EQ(l1, "opening with flags");
    EXPECT_EQ(l2, "setting no sync");
    EXPECT_EQ(l3, missing);
    EXPECT_EQ(l4.rfind("DB in open env EXCEPTION: ", 0), 0u) << l4;
}

TEST(DbTable, CloseTwiceAndCloseAfterEnvironmentCloseAreHarmless)
{
    tempdir dir;
    stdout_capture cap;
    bdbenv env;
    env.open(dir.path());
    plaintable a("a.db"), b("b.db");
    a.init(env.envptr());
    b.init(env.envptr());
    env.adddb(&a);
    env.adddb(&b);
    // This table is closed by hand while still registered, so the environment's close() meets one
    // closed table and one open one.
    EXPECT_EQ(a.close(), 0);
    EXPECT_EQ(a.close(), 0);
    EXPECT_EQ(env.close(), 0);
    EXPECT_EQ(env.close(), 0);
    EXPECT_EQ(b.db, nullptr);
}

TEST(DbTable, RemovePrintsEachFileThenUpgradeHasNothingLeft)
{
    tempdir dir;
    stdout_capture cap;
    bdbenv env;
    env.open(dir.path());
    plaintable t("first.db");
    // The list already holds the table's own file, so upgrade() and remove() go through first.db
    // and then second.db.
    t.files.push_back("second.db");
    t.init(env.envptr());
    // The second file exists too, as an index file would.
    plaintable second("second.db");
    second.init(env.envptr());
    second.close();
    t.upgrade();
    t.remove();
    // remove() empties the list, so this call prints nothing and the expected text ends with the
    // removals.
    t.upgrade();
    env.close();
    EXPECT_EQ(cap.text(),
              "opening with flags\nsetting no sync\ndatabase opened\n"
              "upgrading first.db\nupgrading second.db\n"
              "removing first.db\nremoving second.db\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("first.db")));
    EXPECT_TRUE(t.files.empty());
}

TEST(DbTable, UpgradeReportsAMissingFileAndGoesOn)
{
    tempdir dir;
    stdout_capture cap;
    bdbenv env;
    env.open(dir.path());
    plaintable t("first.db");
    // A missing file stands on either side of the real one, to show that the loop goes on after
    // both outcomes. A missing file is reported but does not change the result of 0.
    t.files = {"never.db", "first.db", "also-never.db"};
    t.init(env.envptr());
    t.close();
    EXPECT_EQ(t.upgrade(), 0);
    env.close();
    EXPECT_EQ(cap.text(),
              "opening with flags\nsetting no sync\ndatabase opened\n"
              "upgrading never.db\nno file never.db to upgrade\n"
              "upgrading first.db\n"
              "upgrading also-never.db\nno file also-never.db to upgrade\n");
}

TEST(DbTable, UpgradeOfAFileThatIsNoDatabaseFailsAndGoesOn)
{
    tempdir dir;
    std::ofstream(dir.file("junk.db")) << "not a database file at all";
    stdout_capture cap;
    bdbenv env;
    env.open(dir.path());
    plaintable t("first.db");
    // The bad file comes first: the good one is still upgraded, and its success does not hide the
    // earlier failure, so the result is -1.
    t.files = {"junk.db", "first.db"};
    t.init(env.envptr());
    t.close();
    EXPECT_EQ(t.upgrade(), -1);
    env.close();
    const std::string out = cap.text();
    EXPECT_NE(out.find("upgrading junk.db\nERROR upgrading junk.db: "), std::string::npos) << out;
    EXPECT_NE(out.find("\nupgrading first.db\n"), std::string::npos) << out;
}

TEST(BdbEnv, RemoveForcesRegionFilesAway)
{
    tempdir dir;
    {
        bdbenv env;
        stdout_capture cap;
        env.open(dir.path());
        env.close();
    }
    stdout_capture cap;
    // Berkeley DB removes an environment through a handle that has not been opened, hence a second
    // wrapper.
    bdbenv env;
    env.remove(dir.path());
    EXPECT_EQ(cap.text(), "removed 0\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("__db.001")));
}

TEST(BdbEnv, RemoveFailsWhereNothingCouldBeRemoved)
{
    // A directory that does not exist: the library would answer 0.
    tempdir dir;
    {
        stdout_capture cap;
        bdbenv env;
        EXPECT_EQ(env.remove(dir.file("missing")), -1);
        EXPECT_EQ(cap.text(), "ERROR no directory " + dir.file("missing") + "\n");
    }
    // A region file that cannot be unlinked (here a directory in its place): the
    // library answers 0 and leaves it.
    std::filesystem::create_directory(dir.file("__db.001"));
    {
        stdout_capture cap;
        bdbenv env;
        EXPECT_EQ(env.remove(dir.path()), -1);
        EXPECT_EQ(cap.text(), "removed 0\nERROR region file __db.001 is still in " + dir.path() + "\n");
    }
    // A directory without an environment has nothing to remove.
    std::filesystem::remove(dir.file("__db.001"));
    // This name shares the "__db." beginning but has no region number, so it must not count as a
    // region file left behind.
    std::ofstream(dir.file("__db.notes")) << "not a region";
    stdout_capture cap;
    bdbenv env;
    EXPECT_EQ(env.remove(dir.path()), 0);
    EXPECT_EQ(cap.text(), "removed 0\n");
}

}  // namespace
