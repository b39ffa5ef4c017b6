// Environments a program left behind: killed at a chosen moment (after some
// records, or inside a write while it holds a latch of the environment), stopped
// by a damaged page, or stopped by a full disk. The next program recovers the
// environment, says so in one line and goes on; records that were there before
// read back unchanged. Every program run here is limited in time: a program
// waiting for ever on a dead process's latch fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <Magick++.h>
#include <db_cxx.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbimage.h"
#include "dbtmpfeature.h"
#include "frame.h"
#include "full_disk.h"
#include "image2d.h"
#include "mosaic_fixture.h"
#include "programrun.h"
#include "sample_records.h"
#include "tempdir.h"

namespace {

const std::string kEnvOpening = "opening with flags\nsetting no sync\ndatabase opened\n";
const std::string kTimeLimit = "timeout 60 ";

std::string recovering(const std::string& dir)
{
    return "database " + dir + " was left open by an earlier run: recovering it\n";
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A raw mosaic of one row of three 32 x 32 tiles, slice 0 of channel 0.
void small_mosaic(const std::string& dir, int tilesize = 32)
{
    mosaic_options opt;
    opt.gridrows = 1;
    opt.gridcols = 3;
    opt.tilerows = opt.tilecols = tilesize;
    opt.jitter = 0;
    opt.slices = {0};
    opt.channels = {0};
    stdout_capture quiet;
    make_synthetic_mosaic(dir, opt);
}

// The images of the tiles (row, column) of slice 0, channel 0, as the table gives
// them back; an empty image for a tile that is not there.
std::vector<image2d> read_tiles(const std::string& dir, const std::vector<std::pair<int, int>>& tiles)
{
    stdout_capture quiet;
    bdbenv env;
    dbimage table;
    env.open(dir);
    table.init(env.envptr());
    env.adddb(&table);
    std::vector<image2d> out;
    for (const auto& t : tiles) {
        image2d img;
        if (table.getimage(t.first, t.second, 0, 0, img) != 0)
            img = image2d();
        out.push_back(img);
    }
    table.close();
    env.close();
    return out;
}

bool same_image(const image2d& a, const image2d& b)
{
    if (a.height != b.height || a.width != b.width)
        return false;
    for (size_t k = 0; k < a.npixels(); k++)
        if (a.data[k] != b.data[k])
            return false;
    return true;
}

// A btree comparison that ends the process: the library calls it while searching
// a page for a key to write, holding that page's latch.
int die_comparing(Db*, const Dbt*, const Dbt*)
{
    raise(SIGKILL);
    return 0;
}

// A record-number callback that ends the process: the library calls it in the
// middle of appending to a record file.
int die_appending(Db*, Dbt*, db_recno_t)
{
    raise(SIGKILL);
    return 0;
}

// Runs work in a child process whose standard output goes nowhere; returns how it
// ended: the signal that killed it, or -1 for a child that exited.
int killed_by(const std::function<void()>& work)
{
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(2);
        work();
        std::fflush(nullptr);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
}

// When a writer of the raw tile table is killed.
enum class moment { after_records, inside_write, never };

// A writer of the raw tile table on the programs' own road (the directory's lock,
// the environment, the table): stores tiles (1, 0), (1, 1) and (1, 2), makes
// sure their log reached the disk, and is then killed at the given moment.
void tile_writer(const std::string& dir, moment when)
{
    bdbenv env;
    dbimage table;
    open_database(env, dir, {&table});
    image2d img;
    img.create(32, 32);
    for (int c = 0; c < 3; c++) {
        img.setall(0.25 + 0.125 * c);
        table.addimage(1, c, 0, 0, img);
    }
    env.envptr()->log_flush(nullptr);
    if (when == moment::after_records)
        raise(SIGKILL);
    if (when == moment::inside_write) {
        // A second handle on the same file, searching with a comparison that ends
        // the process: it dies holding a latch that any reader of the file needs.
        Db handle(env.envptr(), 0);
        handle.set_bt_compare(die_comparing);
        handle.open(nullptr, "image.db", nullptr, DB_BTREE, DB_THREAD | DB_AUTO_COMMIT, 0);
        char k[16] = {0};
        Dbt key(k, sizeof k), data(k, sizeof k);
        handle.put(nullptr, &key, &data, DB_AUTO_COMMIT);
    }
    close_database(env, {&table});
}

class KilledTileWriter : public ::testing::TestWithParam<moment> {};

// After each kill the environment is recovered by the next program, reader or
// writer: the tiles there before are unchanged, and the tiles the killed run
// committed and logged are there too.
TEST_P(KilledTileWriter, LeavesADatabaseTheNextProgramsRecover)
{
    tempdir db;
    small_mosaic(db.path());
    const std::vector<std::pair<int, int>> before = {{0, 0}, {0, 1}, {0, 2}};
    const std::vector<image2d> kept = read_tiles(db.path(), before);
    const std::string kill = "killed at " + std::to_string((int)GetParam());

    // A reader next.
    ASSERT_EQ(killed_by([&] { tile_writer(db.path(), GetParam()); }), SIGKILL) << kill;
    ASSERT_TRUE(bdbenv::hasregions(db.path()));
    std::string out, err;
    ASSERT_EQ(run_in(db.path(), kTimeLimit + program("grid-list") + " -d " + db.path(), &out, &err), 0)
        << out << err;
    EXPECT_EQ(out, recovering(db.path()) + kOpening + "0 1 \n0 1 2 \n0 1 2 \n");
    EXPECT_FALSE(bdbenv::hasregions(db.path()));

    // A writer next.
    ASSERT_EQ(killed_by([&] { tile_writer(db.path(), GetParam()); }), SIGKILL) << kill;
    ASSERT_EQ(run_in(db.path(), kTimeLimit + program("set-db-drop") + " -d " + db.path(), &out, &err), 0)
        << out << err;
    EXPECT_EQ(out.rfind(recovering(db.path()) + kOpening + "removing imagealn_set.db\n", 0), 0u) << out;

    // The killed writer itself, run again to its end.
    ASSERT_EQ(killed_by([&] { tile_writer(db.path(), GetParam()); }), SIGKILL) << kill;
    ASSERT_EQ(killed_by([&] { tile_writer(db.path(), moment::never); }), -1);
    EXPECT_FALSE(bdbenv::hasregions(db.path()));

    const std::vector<image2d> now = read_tiles(db.path(), before);
    for (size_t t = 0; t < before.size(); t++)
        EXPECT_TRUE(same_image(now[t], kept[t])) << "tile 0 " << t;
    const std::vector<image2d> added = read_tiles(db.path(), {{1, 0}, {1, 1}, {1, 2}});
    for (int c = 0; c < 3; c++) {
        ASSERT_EQ(added[c].height, 32) << "tile 1 " << c;
        EXPECT_DOUBLE_EQ(added[c].data[0], 0.25 + 0.125 * c);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledTileWriter, ::testing::Values(moment::after_records, moment::inside_write),
                         [](const ::testing::TestParamInfo<moment>& info) {
                             return std::string(info.param == moment::after_records ? "AfterRecords"
                                                                                    : "InsideAWrite");
                         });

std::vector<std::string> numbered_records(int from, int n)
{
    std::vector<std::string> out;
    for (int i = from; i < from + n; i++)
        out.push_back(cooccurrence_record(keystats{1.0 + i, 2.0 + i, 0.5, 0.125}, 10.0 + i));
    return out;
}

// A sample directory whose writer was killed inside an append: the records it had
// committed and logged are read back, the one it was appending is not.
TEST(KilledSampleWriter, LeavesASampleDirectoryTheReaderRecovers)
{
    tempdir samples, reference;
    write_records(samples.path(), "good.db", numbered_records(0, 5));
    write_records(reference.path(), "good.db", numbered_records(0, 8));
    std::string expected, out, err;
    ASSERT_EQ(run_in(reference.path(), kTimeLimit + program("descriptor-dump") + " -d . -f good.db", &expected), 0)
        << expected;

    ASSERT_EQ(killed_by([&] {
                  bdbenv env;
                  open_environment(env, samples.path(), dbaccess::writing);
                  dbtmpfeature file;
                  file.setname("good.db");
                  file.setrecsize(976);
                  if (file.init(env.envptr(), 0) != 0)
                      _exit(3);
                  for (std::string r : numbered_records(5, 3))
                      file.insert(r.data());
                  env.envptr()->log_flush(nullptr);
                  Db handle(env.envptr(), 0);
                  handle.set_append_recno(die_appending);
                  handle.open(nullptr, "good.db", nullptr, DB_QUEUE, DB_THREAD | DB_AUTO_COMMIT, 0);
                  std::string r = numbered_records(8, 1)[0];
                  db_recno_t recno = 0;
                  Dbt key, data(&r[0], (u_int32_t)r.size());
                  key.set_data(&recno);
                  key.set_ulen(sizeof recno);
                  key.set_flags(DB_DBT_USERMEM);
                  handle.put(nullptr, &key, &data, DB_APPEND | DB_AUTO_COMMIT);
              }),
              SIGKILL);
    ASSERT_EQ(run_in(samples.path(), kTimeLimit + program("descriptor-dump") + " -d . -f good.db", &out, &err), 0)
        << out << err;
    EXPECT_EQ(out, recovering(".") + expected);
}

// A program that finds the regions of a reader still at work joins them: there is
// nothing to recover, and the regions stay until the last reader closes.
TEST(LiveReader, IsNotRecoveredUnderItsFeet)
{
    tempdir db;
    small_mosaic(db.path());
    std::string out;
    {
        stdout_capture quiet;
        bdbenv env;
        dbimage table;
        open_database(env, db.path(), {&table}, dbaccess::reading);
        ASSERT_TRUE(bdbenv::hasregions(db.path()));
        ASSERT_EQ(run_in(db.path(), kTimeLimit + program("grid-list") + " -d " + db.path(), &out), 0) << out;
        EXPECT_TRUE(bdbenv::hasregions(db.path()));
        close_database(env, {&table});
    }
    EXPECT_EQ(out, kOpening + "0 \n0 1 2 \n");
    EXPECT_FALSE(bdbenv::hasregions(db.path()));
}

// The bytes of the stored record of tile (row, col), slice 0, channel 0.
std::string stored_record(const std::string& dir, int row, int col)
{
    DbEnv env(0);
    env.open(dir.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0);
    Db db(&env, 0);
    db.open(nullptr, "image.db", nullptr, DB_BTREE, DB_RDONLY, 0);
    const int k[4] = {0, 0, row, col};  // slice, channel, tile row, tile column
    Dbt key(const_cast<int*>(k), sizeof k), data;
    data.set_flags(DB_DBT_MALLOC);
    std::string bytes;
    if (db.get(nullptr, &key, &data, 0) == 0) {
        bytes.assign(static_cast<char*>(data.get_data()), data.get_size());
        free(data.get_data());
    }
    db.close(0);
    env.close(0);
    return bytes;
}

std::string picture_signature(const std::string& file)
{
    Magick::Image picture(file);
    return picture.signature();
}

// A page of the raw tile table damaged on disk: the export that reads it fails,
// every later export of an intact tile works and gives the same picture as before.
TEST(DamagedPage, StopsOnlyTheRecordsOnIt)
{
    Magick::InitializeMagick(nullptr);
    tempdir db, work;
    small_mosaic(db.path(), 128);
    const auto export_tile = [&](int col, const std::string& name, std::string& out) {
        return run_in(work.path(),
                      kTimeLimit + program("tile-export") + " -d " + db.path() + " -x 0 -y " + std::to_string(col) +
                          " -i 0 -c 0 -o " + name,
                      &out);
    };
    std::string out;
    for (int col : {0, 2})
        ASSERT_EQ(export_tile(col, "before" + std::to_string(col) + ".png", out), 0) << out;

    // One byte in the middle of tile (0, 1)'s record, on its page in the file.
    const std::string record = stored_record(db.path(), 0, 1);
    ASSERT_GT(record.size(), 512u);
    std::string file = slurp(db.file("image.db"));
    const size_t at = file.find(record.substr(record.size() / 2, 64));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(file.find(record.substr(record.size() / 2, 64), at + 1), std::string::npos);
    file[at + 32] = static_cast<char>(file[at + 32] ^ 0x5a);
    std::ofstream(db.file("image.db"), std::ios::binary | std::ios::trunc) << file;

    EXPECT_EQ(export_tile(1, "damaged.png", out), 1) << out;
    EXPECT_NE(out.find("\nERROR "), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(work.file("damaged.png")));

    // The run that met the damaged page left the environment stopped: the next
    // program recovers it; the one after that opens it plainly.
    for (int round = 0; round < 2; round++) {
        for (int col : {0, 2}) {
            const std::string name = "after" + std::to_string(col) + ".png";
            ASSERT_EQ(export_tile(col, name, out), 0) << out;
            EXPECT_EQ(out.rfind((col == 0 ? recovering(db.path()) : "") + kOpening, 0), 0u) << out;
            EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
            EXPECT_EQ(picture_signature(work.file(name)),
                      picture_signature(work.file("before" + std::to_string(col) + ".png")));
        }
        // The damaged tile stays an error of its own, as often as it is asked for.
        EXPECT_EQ(export_tile(1, "damaged.png", out), 1) << out;
        EXPECT_NE(out.find("\nERROR "), std::string::npos) << out;
    }
}

// The last line a program printed.
std::string last_line(const std::string& out)
{
    const size_t end = out.size() > 0 && out.back() == '\n' ? out.size() - 1 : out.size();
    const size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// A full disk under the image database: the region files of the environment are
// memory-mapped, and a page of them the file system cannot back is a bus error.
// Writer and reader end with an ERROR line and status 1, not with the signal, and
// once space is freed the next programs work, the tiles unchanged.
TEST(FullDisk, EndsARunWithAnErrorAndTheNextRunsWorkOnceSpaceIsFreed)
{
    small_disk fs(64 << 20);
    if (!fs.mounted())
        GTEST_SKIP() << "a small file system cannot be mounted here (" << fs.why() << ")";
    const std::string db = fs.file("db");
    std::filesystem::create_directory(db);
    small_mosaic(db);
    const std::vector<std::pair<int, int>> tiles = {{0, 0}, {0, 1}, {0, 2}};
    const std::vector<image2d> kept = read_tiles(db, tiles);
    tempdir work;
    std::ofstream(work.file("grid.xml")) << "<image>\n<rows>3 </rows>\n</image>\n";
    const std::string join = kTimeLimit + program("grid-graph-join") + " -d " + db + " -x grid.xml";
    const std::string list = kTimeLimit + program("grid-list") + " -d " + db;

    fs.fill(256 << 10);
    std::string out, err;
    for (const std::string& run : {join, list, join}) {
        SCOPED_TRACE(run);
        EXPECT_EQ(run_in(work.path(), run, &out, &err), 1) << out << err;
        EXPECT_EQ(last_line(out).rfind("ERROR ", 0), 0u) << out;
    }

    fs.empty();
    ASSERT_EQ(run_in(work.path(), list, &out, &err), 0) << out << err;
    EXPECT_EQ(out, recovering(db) + kOpening + "0 \n0 1 2 \n");
    ASSERT_EQ(run_in(work.path(), join, &out, &err), 0) << out << err;
    EXPECT_EQ(out.find("recovering"), std::string::npos) << out;
    const std::vector<image2d> now = read_tiles(db, tiles);
    for (size_t t = 0; t < tiles.size(); t++)
        EXPECT_TRUE(same_image(now[t], kept[t])) << "tile 0 " << t;
}

}  // namespace
