// End-to-end runs of the database maintenance programs (set-db-drop, journal-prune,
// db-home-wipe, db-format-refresh) on temporary image databases: their lines, their
// status and what is left in the directory.
#include <gtest/gtest.h>

#include <db_cxx.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "aligned_sets.h"
#include "bdbenv.h"
#include "dbimage.h"
#include "image2d.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

const std::string kEnvOpening = "opening with flags\nsetting no sync\ndatabase opened\n";
const std::vector<std::string> kSetFiles = {
    "imagealn_set.db",          "imagealn_mask.db",         "imagealn_image.db",           "imagealn_conn.db",
    "imagealn_set_iter_idx.db", "imagealn_image_id_idx.db", "imagealn_image_channel_idx.db"};
const std::vector<std::string> kRawFiles = {"image.db", "image_lidx.db", "image_t1idx.db", "image_t2idx.db",
                                            "image_cidx.db"};

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A raw tile table of two small tiles.
void write_raw_tiles(const std::string& dir)
{
    stdout_capture quiet;
    bdbenv env;
    dbimage table;
    env.open(dir);
    table.init(env.envptr());
    env.adddb(&table);
    image2d img;
    img.create(8, 8);
    img.setall(0.25);
    table.addimage(0, 0, 0, 0, img);
    table.addimage(0, 1, 0, 0, img);
    table.close();
    env.close();
}

image2d small_slice()
{
    image2d img;
    img.create(4, 4);
    img.setall(0.5);
    return img;
}

int tiles_in(const std::string& dir)
{
    stdout_capture quiet;
    bdbenv env;
    dbimage table;
    env.open(dir);
    table.init(env.envptr());
    env.adddb(&table);
    image2d img;
    int n = 0;
    for (int col : {0, 1})
        n += table.getimage(0, col, 0, 0, img) == 0;
    table.close();
    env.close();
    return n;
}

int run(const std::string& tool, const std::string& dir, std::string& out, std::string* err = nullptr)
{
    return run_in(dir, program(tool) + " -d " + dir, &out, err);
}

TEST(SetDbDrop, RemovesTheSevenSetFilesAndKeepsTheRawTiles)
{
    tempdir db;
    write_raw_tiles(db.path());
    ASSERT_EQ(write_set(db.path(), {{0, 0, small_slice()}}), 0);
    ASSERT_EQ(write_set(db.path(), {{0, 0, small_slice()}}), 1);
    std::string removing;
    for (const auto& f : kSetFiles)
        removing += "removing " + f + "\n";

    std::string out;
    ASSERT_EQ(run("set-db-drop", db.path(), out), 0) << out;
    EXPECT_EQ(out, kOpening + removing);
    const std::vector<std::string> left = files_in(db.path());
    for (const auto& f : kSetFiles)
        EXPECT_FALSE(has(left, f)) << f;
    for (const auto& f : kRawFiles)
        EXPECT_TRUE(has(left, f)) << f;
    EXPECT_EQ(tiles_in(db.path()), 2);

    // Without set files: made by the tables' opening, then removed again.
    ASSERT_EQ(run("set-db-drop", db.path(), out), 0) << out;
    EXPECT_EQ(out, kOpening + removing);
    EXPECT_FALSE(has(files_in(db.path()), "imagealn_set.db"));
}

// Log files of 64 KB, written by transactions of an environment of the library's own
// (the programs' environments take 32 MB files), and left without a checkpoint.
int write_log_files(const std::string& dir)
{
    DbEnv env(0);
    env.set_lg_max(65536);
    env.open(dir.c_str(), DB_CREATE | DB_THREAD | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN, 0);
    Db db(&env, 0);
    db.open(nullptr, "filler.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600);
    std::string value(2000, 'v');
    for (int i = 0; i < 300; i++) {
        std::string key = "key" + std::to_string(i);
        Dbt k(&key[0], key.size()), v(&value[0], value.size());
        db.put(nullptr, &k, &v, DB_AUTO_COMMIT);
    }
    db.close(0);
    env.close(0);
    // Closed cleanly: its regions go, as those of the programs' environments do.
    DbEnv(0).remove(dir.c_str(), 0);
    int logs = 0;
    for (const auto& f : files_in(dir))
        logs += f.rfind("log.", 0) == 0;
    return logs;
}

TEST(JournalPrune, CheckpointsAndKeepsOnlyTheLogStillNeeded)
{
    tempdir db;
    ASSERT_GT(write_log_files(db.path()), 3);
    write_raw_tiles(db.path());
    std::string out;
    ASSERT_EQ(run("journal-prune", db.path(), out), 0) << out;
    EXPECT_EQ(out, kEnvOpening);
    int logs = 0;
    for (const auto& f : files_in(db.path()))
        logs += f.rfind("log.", 0) == 0;
    EXPECT_EQ(logs, 1);

    // A directory that does not exist holds no image database.
    EXPECT_EQ(run_in(db.path(), program("journal-prune") + " -d " + db.file("nothere"), &out), 1);
    EXPECT_EQ(out, "ERROR no image database in " + db.file("nothere") + "\n");
}

// An environment's region files, as a program that never closed it leaves them.
void leave_regions(const std::string& dir)
{
    DbEnv env(0);
    env.open(dir.c_str(), DB_CREATE | DB_THREAD | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN, 0);
    env.close(0);
}

TEST(DbHomeWipe, RemovesRegionFilesOnlyOrFails)
{
    tempdir db;
    write_raw_tiles(db.path());
    leave_regions(db.path());
    ASSERT_TRUE(has(files_in(db.path()), "__db.001"));
    std::string out;
    ASSERT_EQ(run("db-home-wipe", db.path(), out), 0) << out;
    EXPECT_EQ(out, "removed 0\n");
    const std::vector<std::string> left = files_in(db.path());
    for (const auto& f : left)
        EXPECT_NE(f.rfind("__db.0", 0), 0u) << f;
    for (const auto& f : kRawFiles)
        EXPECT_TRUE(has(left, f)) << f;
    EXPECT_EQ(tiles_in(db.path()), 2);

    // Forced: also while another process has the environment open. The holder opens
    // it, says so, and waits until it is told to end (without closing).
    {
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        std::cout.flush();
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(done[1]);  // so that the parent's close ends the wait
            DbEnv env(0);
            env.open(db.path().c_str(), DB_CREATE | DB_THREAD | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN, 0);
            char c = 1;
            if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0)
                _exit(1);
            _exit(0);
        }
        // The parent keeps one end of each pipe: a holder that dies ends the wait.
        close(ready[1]);
        close(done[0]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(run_in(db.path(), program("db-home-wipe") + " -d " + db.path(), &out), 0);
        EXPECT_EQ(out, "removed 0\n");
        EXPECT_FALSE(has(files_in(db.path()), "__db.001"));
        close(done[1]);
        int st;
        waitpid(holder, &st, 0);
        close(ready[0]);
    }

    const struct {
        const char* what;
        std::string dir;
        int status;
        std::string out;
    } cases[] = {
        {"no environment in the directory", db.file("empty"), 0, "removed 0\n"},
        {"a directory that does not exist", db.file("nothere"), 1, "ERROR no directory " + db.file("nothere") + "\n"},
        {"a region file that cannot go", db.file("stuck"), 1,
         "removed 0\nERROR region file __db.001 is still in " + db.file("stuck") + "\n"},
    };
    std::filesystem::create_directory(db.file("empty"));
    std::filesystem::create_directories(db.file("stuck/__db.001"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        EXPECT_EQ(run_in(db.path(), program("db-home-wipe") + " -d " + c.dir, &out, &err), c.status);
        EXPECT_EQ(out, c.out);
    }
}

TEST(DbFormatRefresh, UpgradesEveryFileAndPassesOverMissingOnes)
{
    std::string setlines, rawlines, missinglines;
    for (const auto& f : kSetFiles) {
        setlines += "upgrading " + f + "\n";
        missinglines += "upgrading " + f + "\nno file " + f + " to upgrade\n";
    }
    for (const auto& f : kRawFiles)
        rawlines += "upgrading " + f + "\n";

    // Raw tiles only, the usual case.
    tempdir db;
    write_raw_tiles(db.path());
    std::string out, err;
    ASSERT_EQ(run("db-format-refresh", db.path(), out, &err), 0) << out;
    EXPECT_EQ(out, kEnvOpening + missinglines + rawlines);
    EXPECT_FALSE(has(files_in(db.path()), "imagealn_set.db"));
    EXPECT_EQ(tiles_in(db.path()), 2);

    // Both tables: twelve lines, the set files first.
    ASSERT_EQ(write_set(db.path(), {{0, 0, small_slice()}}), 0);
    ASSERT_EQ(run("db-format-refresh", db.path(), out), 0) << out;
    EXPECT_EQ(out, kEnvOpening + setlines + rawlines);
    EXPECT_EQ(tiles_in(db.path()), 2);

    // A file that is no database: reported, the others still upgraded, status 1.
    std::filesystem::remove(db.file("imagealn_conn.db"));
    std::ofstream(db.file("imagealn_conn.db")) << "not a database";
    ASSERT_EQ(run("db-format-refresh", db.path(), out), 1) << out;
    const std::string broken = "upgrading imagealn_conn.db\nERROR upgrading imagealn_conn.db: ";
    ASSERT_NE(out.find(broken), std::string::npos) << out;
    EXPECT_NE(out.find("upgrading imagealn_set_iter_idx.db\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - rawlines.size()), rawlines);
}

}  // namespace
