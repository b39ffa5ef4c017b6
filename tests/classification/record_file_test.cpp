// The fixed-length record file on a real environment: opening (new, existing, removed,
// refused), appending and reading by number, reading as masked doubles, and the end
// of an empty file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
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

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The records of name as a reader of the class sees them: first byte of each
// (record k of samplefiles::make holds the byte k), or "missing".
std::string seen(samplefiles& s, const std::string& name)
{
    dbtmpfeature f;
    f.setname(name);
    long opened = -1;
    std::string lines = captured_stdout([&] { opened = f.init(s.env.envptr(), 0); });
    if (opened != 0)
        return "missing";
    std::string all;
    std::vector<char> buffer(f.recsize);
    for (unsigned id = 1; f.get(id, buffer.data()) == 0; id++)
        all += std::to_string(int(buffer[0])) + " ";
    return all;
}

// A file cut at a page boundary keeps its header, which still counts the records
// it lost. Opening it, a reader (which checks every record) and a writer (which
// checks the last) refuse it and name the first record that is gone.
TEST(RecordFile, AFileCutShortIsRefusedAtTheFirstMissingRecord)
{
    const struct {
        const char* name;
        off_t pages;  // left of the file; four 976-byte records to a page after the header
        int recsize;  // 0: a reader
        long result;
        std::string lines;
    } cases[] = {
        {"whole, reader", 0, 0, 0, "database length set to 976 (0)\n"},
        {"whole, writer", 0, 976, 0, "database length set to 976 (976)\n"},
        {"cut, reader", 20, 0, -1,
         "database length set to 976 (0)\nERROR record file x.db is cut short: record 77 of its 101 cannot be read\n"},
        {"cut, writer", 20, 976, -1,
         "database length set to 976 (976)\nERROR record file x.db is cut short: record 77 of its 101 cannot be read\n"},
        {"only the header left", 1, 0, -1,
         "database length set to 976 (0)\nERROR record file x.db is cut short: record 1 of its 101 cannot be read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tempdir dir;
        {
            samplefiles s;
            s.make("x.db", 976, 101);
            std::filesystem::copy_file(s.dir.file("x.db"), dir.file("x.db"));
        }
        if (c.pages > 0) {
            ASSERT_EQ(truncate(dir.file("x.db").c_str(), c.pages * 4096), 0);
        }
        bdbenv env;
        captured_stdout([&] { env.open(dir.path()); });
        dbtmpfeature f;
        f.setname("x.db");
        f.setrecsize(c.recsize);
        long result = 1;
        EXPECT_EQ(captured_stdout([&] { result = f.init(env.envptr(), 0); }), c.lines);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(f.db == nullptr, c.result != 0);
        unsigned n = 0;
        if (c.result == 0) {
            EXPECT_EQ(f.counted(n), 0);
            EXPECT_EQ(n, 101u);
            EXPECT_EQ(f.readable(101, n), 0);
        }
        f.close();
        env.close();
    }
}

// The note of an append that has not committed, written by hand: a reader sees the
// records it counts and no more; undoing the append rebuilds the file with them.
TEST(RecordFile, AnAppendNotCommittedIsSeenAsBeforeAndUndone)
{
    samplefiles s;
    s.make("x.db", 16, 5);
    s.make("y.db", 16, 3);
    std::ofstream(s.dir.file(".append-pending")) << "2 x.db\n0 y.db\n";
    EXPECT_EQ(seen(s, "x.db"), "1 2 ");
    EXPECT_EQ(seen(s, "y.db"), "");
    {
        dbtmpfeature f;
        f.setname("x.db");
        captured_stdout([&] { ASSERT_EQ(f.init(s.env.envptr(), 0), 0); });
        EXPECT_EQ(f.maxid(), 2u);
        unsigned last = 0;
        EXPECT_EQ(f.lastid(last), 0);
        EXPECT_EQ(last, 2u);
        std::vector<char> buffer(16, '?');
        EXPECT_EQ(f.get(3, buffer.data()), DB_NOTFOUND);
        EXPECT_EQ(buffer, record(16, '?'));
    }

    int result = -1;
    EXPECT_EQ(captured_stdout([&] { result = dbtmpfeature::undoappend(s.env.envptr()); }),
              "undoing an unfinished run: x.db back to 2 records\n"
              "undoing an unfinished run: y.db back to 0 records\n");
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(s.exists(".append-pending"));
    EXPECT_EQ(seen(s, "x.db"), "1 2 ");
    // Rebuilt: the header counts 2, and the next append is record 3.
    dbtmpfeature f;
    f.setname("x.db");
    f.setrecsize(16);
    captured_stdout([&] { ASSERT_EQ(f.init(s.env.envptr(), 0), 0); });
    unsigned n = 0;
    EXPECT_EQ(f.counted(n), 0);
    EXPECT_EQ(n, 2u);
    std::vector<char> r = record(16, 9);
    EXPECT_EQ(f.insert(r.data()), 3u);
    f.close();
    // Nothing left to undo.
    EXPECT_EQ(captured_stdout([&] { result = dbtmpfeature::undoappend(s.env.envptr()); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen(s, "x.db"), "1 2 9 ");
}

// beginappend writes the note (the counts before, one line a file), a reader opened
// meanwhile sees the files as they were, commitappend removes the note.
TEST(RecordFile, AnAppendIsSeenOnlyOnceCommitted)
{
    samplefiles s;
    s.make("a.db", 8, 3);
    dbtmpfeature a, b;
    a.setname("a.db");
    b.setname("b.db");
    a.setrecsize(8);
    b.setrecsize(8);
    captured_stdout([&] {
        ASSERT_EQ(a.init(s.env.envptr(), 0), 0);
        ASSERT_EQ(b.init(s.env.envptr(), 0), 0);
    });
    ASSERT_EQ(dbtmpfeature::beginappend({&a, &b}), 0);
    EXPECT_EQ(read_file(s.dir.file(".append-pending")), "3 a.db\n0 b.db\n");
    std::vector<char> r = record(8, 7);
    EXPECT_EQ(a.insert(r.data()), 4u);
    EXPECT_EQ(b.insert(r.data()), 1u);
    ASSERT_EQ(a.sync(), 0);
    EXPECT_EQ(seen(s, "a.db"), "1 2 3 ");
    EXPECT_EQ(seen(s, "b.db"), "");
    ASSERT_EQ(dbtmpfeature::commitappend({&a, &b}), 0);
    EXPECT_FALSE(s.exists(".append-pending"));
    EXPECT_EQ(seen(s, "a.db"), "1 2 3 7 ");
    EXPECT_EQ(seen(s, "b.db"), "7 ");
    a.close();
    b.close();
}

// A note that is not one is not guessed at: readers refuse the file.
TEST(RecordFile, ANoteThatCannotBeReadIsAnError)
{
    for (const std::string note : {"", "x.db\n", "2x.db\n", "2 x.db", " x.db\n", "2 \n", "99999999999 x.db\n"}) {
        SCOPED_TRACE(note);
        samplefiles s;
        s.make("x.db", 8, 3);
        std::ofstream(s.dir.file(".append-pending")) << note;
        dbtmpfeature f;
        f.setname("x.db");
        long result = 0;
        EXPECT_EQ(captured_stdout([&] { result = f.init(s.env.envptr(), 0); }),
                  "ERROR " + s.dir.file(".append-pending") + " is not a note of an unfinished append\n");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(f.db, nullptr);
    }
}

// A fresh file is written under a hidden name; readers see the earlier file until
// it is published, and an abandoned one leaves nothing behind.
TEST(RecordFile, AFreshFileReplacesTheEarlierOneOnlyWhenPublished)
{
    for (bool publish : {true, false}) {
        SCOPED_TRACE(publish ? "published" : "abandoned");
        samplefiles s;
        s.make("t.db", 8, 3);
        dbtmpfeature f;
        f.setname("t.db");
        f.setrecsize(8);
        EXPECT_EQ(captured_stdout([&] { ASSERT_EQ(f.initfresh(s.env.envptr()), 0); }),
                  "removing database\ndatabase length set to 8 (8)\n");
        std::vector<char> r = record(8, 5);
        EXPECT_EQ(f.insert(r.data()), 1u);
        EXPECT_EQ(f.insert(r.data()), 2u);
        EXPECT_EQ(seen(s, "t.db"), "1 2 3 ");
        if (publish) {
            EXPECT_EQ(f.publish(), 0);
            EXPECT_EQ(f.db, nullptr);
        } else {
            f.abandon();
        }
        EXPECT_EQ(seen(s, "t.db"), publish ? "5 5 " : "1 2 3 ");
        EXPECT_FALSE(s.exists(".t.db.part"));
        EXPECT_FALSE(s.exists(".t.db.next"));
    }

    // No earlier file: the library says there is none to remove, as a removal would.
    samplefiles s;
    dbtmpfeature f;
    f.setname("t.db");
    f.setrecsize(8);
    const std::string out = captured_stdout([&] { ASSERT_EQ(f.initfresh(s.env.envptr()), 0); });
    EXPECT_EQ(out.rfind("removing database\nERROR: ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 30), "\ndatabase length set to 8 (8)\n") << out;
    EXPECT_EQ(f.publish(), 0);
    EXPECT_EQ(seen(s, "t.db"), "");
}

// In an environment without transactions a file is created under a temporary name;
// one that a creation on a full disk left behind does not keep the file from being
// created again.
TEST(RecordFile, ACreationThatFailedDoesNotBlockTheNextOne)
{
    tempdir dir;
    bdbenv env;
    env.openflags = 8721;  // private, no log
    captured_stdout([&] { env.open(dir.path()); });
    for (const std::string name : {"t.db", ".t.db.part"})
        std::ofstream(dir.file("__db." + name)) << "";
    dbtmpfeature f;
    f.setname("t.db");
    f.setrecsize(8);
    captured_stdout([&] { ASSERT_EQ(f.init(env.envptr(), 0), 0); });
    f.close();
    captured_stdout([&] { ASSERT_EQ(f.initfresh(env.envptr()), 0); });
    EXPECT_EQ(f.publish(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("__db.t.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("__db..t.db.part")));
    env.close();
}

// A replacement cut short after the earlier file was removed: readers read the new
// file from its hidden name; the next writer puts it in place.
TEST(RecordFile, AReaderFindsAReplacementLeftHalfDone)
{
    samplefiles s;
    s.make(".t.db.next", 8, 2);
    EXPECT_EQ(seen(s, "t.db"), "1 2 ");
    int result = -1;
    EXPECT_EQ(captured_stdout([&] { result = dbtmpfeature::undoappend(s.env.envptr()); }), "");
    EXPECT_TRUE(s.exists(".t.db.next"));  // nothing pending: not undoappend's business
    dbtmpfeature f;
    f.setname("t.db");
    f.setrecsize(8);
    captured_stdout([&] { ASSERT_EQ(f.initfresh(s.env.envptr()), 0); });
    EXPECT_EQ(f.publish(), 0);
    EXPECT_EQ(seen(s, "t.db"), "");
    EXPECT_FALSE(s.exists(".t.db.next"));
}

TEST(RecordFileDeathTest, TheLastNumberOfAnEmptyFileEndsTheProcess)
{
    samplefiles s;
    dbtmpfeature f;
    f.setname("e.db");
    f.setrecsize(976);
    captured_stdout([&] { ASSERT_EQ(f.init(s.env.envptr(), 0), 0); });
    EXPECT_FATAL_STDOUT(f.maxid(), "^failed in get maxid\nERROR record file e.db holds no record\n$");
}

}  // namespace
