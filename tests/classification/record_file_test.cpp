// The fixed-length record file on a real environment: opening (new, existing, removed,
// refused), appending and reading by number, reading as masked doubles, and the end
// of an empty file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbtmpfeature.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

std::vector<char> record(int size, char fill)
{
    return std::vector<char>(size, fill);
}

// An environment in a fresh directory, opened with the suite's default flags.
struct samplefiles {
    tempdir dir;
    bdbenv env;
    samplefiles() { captured_stdout([&] { env.open(dir.path()); }); }
    ~samplefiles() { env.close(); }

    // A file of n records of size bytes (record k filled with the byte k), closed.
    void make(const std::string& name, int size, int n)
    {
        dbtmpfeature f;
        f.setname(name);
        f.setrecsize(size);
        captured_stdout([&] { ASSERT_EQ(f.init(env.envptr(), 0), 0); });
        for (int k = 1; k <= n; k++) {
            std::vector<char> r = record(size, char(k));
            ASSERT_EQ(f.insert(r.data()), unsigned(k));
        }
        f.close();
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }
};

TEST(RecordFile, OpeningCases)
{
    const struct {
        const char* name;
        std::function<void(samplefiles&)> before;  // what the directory holds
        int mode;
        int recsize;  // 0: never set, a reader
        long result;
        std::string lines;  // what init prints; "*" stands for the library's text
        int stored;         // recsize after init
        unsigned records;   // records in the file after init
    } cases[] = {
        {"new file", [](samplefiles&) {}, 0, 976, 0, "database length set to 976 (976)\n", 976, 0},
        {"existing file, reader", [](samplefiles& s) { s.make("x.db", 976, 3); }, 0, 0, 0,
         "database length set to 976 (0)\n", 976, 3},
        {"existing file, other length asked", [](samplefiles& s) { s.make("x.db", 976, 3); }, 0, 576, 0,
         "database length set to 976 (576)\n", 976, 3},
        {"remove a missing file", [](samplefiles&) {}, 1, 976, 0,
         "removing database\nERROR: *\ndatabase length set to 976 (976)\n", 976, 0},
        {"remove an existing file", [](samplefiles& s) { s.make("x.db", 576, 3); }, 1, 976, 0,
         "removing database\ndatabase length set to 976 (976)\n", 976, 0},
        {"reader of a missing file", [](samplefiles&) {}, 0, 0, -1,
         "ERROR record file x.db does not exist\n", 0, 0},
        {"reader after removing", [](samplefiles& s) { s.make("x.db", 976, 3); }, 1, 0, -1,
         "removing database\nERROR record file x.db does not exist\n", 0, 0},
        {"file of records 0 bytes long",
         [](samplefiles& s) {
             Db raw(s.env.envptr(), 0);
             raw.set_re_len(0);
             raw.open(nullptr, "x.db", nullptr, DB_QUEUE, DB_CREATE | DB_THREAD, 0600);
             raw.close(0);
         },
         0, 976, -1, "database length set to 0 (976)\nERROR record file x.db has records of 0 bytes\n", 976, 0},
        {"not a record file",
         [](samplefiles& s) {
             Db raw(s.env.envptr(), 0);
             raw.open(nullptr, "x.db", nullptr, DB_BTREE, DB_CREATE | DB_THREAD, 0600);
             raw.close(0);
         },
         0, 976, -1, "ERROR cannot open record file x.db: *\n", 976, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        samplefiles s;
        c.before(s);
        dbtmpfeature f;
        f.setname("x.db");
        if (c.recsize > 0)
            f.setrecsize(c.recsize);
        long result = 1;
        const std::string out = captured_stdout([&] { result = f.init(s.env.envptr(), c.mode); });
        EXPECT_EQ(result, c.result);
        const size_t star = c.lines.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(out, c.lines);
        } else {
            const std::string after = c.lines.substr(star + 1);
            EXPECT_EQ(out.substr(0, star), c.lines.substr(0, star)) << out;
            ASSERT_GE(out.size(), star + after.size()) << out;
            EXPECT_EQ(out.substr(out.size() - after.size()), after) << out;
            EXPECT_EQ(out.substr(star, out.size() - star - after.size()).find('\n'), std::string::npos) << out;
        }
        EXPECT_EQ(f.recsize, c.stored);
        if (c.result != 0) {
            EXPECT_EQ(f.db, nullptr);
            if (c.recsize == 0) {
                EXPECT_FALSE(s.exists("x.db"));  // a refused reader leaves nothing behind
            }
            continue;
        }
        int n = -1;
        ASSERT_EQ(f.getrecsize(n), 0);
        EXPECT_EQ(n, c.stored);
        if (c.records > 0) {
            EXPECT_EQ(f.maxid(), c.records);
        }
        // Whatever the case, a writer can append to what is there.
        std::vector<char> r = record(f.recsize, 'a');
        EXPECT_EQ(f.insert(r.data()), c.records + 1);
    }
}

TEST(RecordFile, AppendsAndReadsByNumber)
{
    samplefiles s;
    s.make("good.db", 40, 2);
    dbtmpfeature f;
    f.setname("good.db");
    captured_stdout([&] { ASSERT_EQ(f.init(s.env.envptr(), 0), 0); });
    EXPECT_EQ(f.maxid(), 2u);
    std::vector<char> r = record(40, 'z');
    EXPECT_EQ(f.insert(r.data()), 3u);
    EXPECT_EQ(f.maxid(), 3u);

    const struct {
        unsigned id;
        int result;
        char fill;  // the buffer afterwards
    } reads[] = {
        {1, 0, 1}, {2, 0, 2}, {3, 0, 'z'}, {0, DB_NOTFOUND, '?'}, {4, DB_NOTFOUND, '?'}, {4000000000u, DB_NOTFOUND, '?'},
    };
    for (const auto& c : reads) {
        std::vector<char> buffer = record(40, '?');
        EXPECT_EQ(f.get(c.id, buffer.data()), c.result) << c.id;
        EXPECT_EQ(buffer, record(40, c.fill)) << c.id;
    }
    f.close();
    f.close();  // closing twice closes nothing twice
    std::vector<char> buffer(40);
    EXPECT_EQ(f.get(1, buffer.data()), DB_NOTFOUND);
    std::string out = captured_stdout([&] { EXPECT_EQ(f.insert(r.data()), 0u); });
    EXPECT_EQ(out, "ERROR appending to good.db: not open\n");
}

// Records read as doubles keep those whose mask entry is exactly 1; the record is read
// whole, so n may be shorter than the record (a prefix) or longer (zeros).
TEST(RecordFile, ReadsMaskedDoubles)
{
    samplefiles s;
    dbtmpfeature f;
    f.setname("d.db");
    f.setrecsize(5 * 8);
    captured_stdout([&] { ASSERT_EQ(f.init(s.env.envptr(), 0), 0); });
    const double values[5] = {1.5, -2, 3.25, 4, 5};
    ASSERT_EQ(f.insert(reinterpret_cast<char*>(const_cast<double*>(values))), 1u);

    const struct {
        std::vector<int> mask;
        std::vector<double> want;
    } cases[] = {
        {{1, 0, 1}, {1.5, 3.25}},
        {{1, 2, -1, 1}, {1.5, 4}},
        {{0, 0, 0, 0, 1}, {5}},
        {{1, 1, 1, 1, 1, 1, 1}, {1.5, -2, 3.25, 4, 5, 0, 0}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<double> out(8, 99);
        std::vector<int> mask = c.mask;
        EXPECT_EQ(f.get(1, out.data(), mask.data(), int(mask.size())), 0);
        out.resize(c.want.size());
        EXPECT_EQ(out, c.want);
    }
    std::vector<double> out(2, 99);
    std::vector<int> mask = {1, 1};
    EXPECT_EQ(f.get(2, out.data(), mask.data(), 2), DB_NOTFOUND);
    EXPECT_EQ(out, (std::vector<double>{99, 99}));
}

// The base's file list stays empty: removing or upgrading the table touches no file.
TEST(RecordFile, TheBaseOperationsLeaveTheFileAlone)
{
    samplefiles s;
    s.make("t.db", 8, 1);
    dbtmpfeature f;
    EXPECT_EQ(f.dbname, "tmpfeature.db");
    f.setname("t.db");
    captured_stdout([&] { ASSERT_EQ(f.init(s.env.envptr(), 0), 0); });
    EXPECT_EQ(captured_stdout([&] {
                  f.upgrade();
                  f.remove();
              }),
              "");
    EXPECT_TRUE(s.exists("t.db"));
}

TEST(RecordFileDeathTest, TheLastNumberOfAnEmptyFileEndsTheProcess)
{
    samplefiles s;
    dbtmpfeature f;
    f.setname("e.db");
    f.setrecsize(976);
    captured_stdout([&] { ASSERT_EQ(f.init(s.env.envptr(), 0), 0); });
    EXPECT_FATAL_STDOUT(f.maxid(), "^failed in get maxid\n$");
}

}  // namespace
