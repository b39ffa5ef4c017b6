// The SQLite classifier store: its schema, ids, stored values read back through
// SQLite itself, and its failures.

#include "classifierdb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stdout_death.h"
#include "tempdir.h"

namespace {

// One value of a one-row query on a connection of its own, as the bytes SQLite
// holds (texts and blobs), or "NULL"; with its storage class in type.
std::string query_value(const std::string& file, const std::string& sql, std::string* type = nullptr)
{
    // A separate read-only connection sees committed data only, so the tests can tell what is in
    // the file from what the store still holds in an open change.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::string out = "no row";
    if (sqlite3_step(s) == SQLITE_ROW) {
        // The type is read before the value, because fetching the value may convert it and leave
        // the type undefined.
        const int t = sqlite3_column_type(s, 0);
        if (type)
            *type = t == SQLITE_TEXT ? "text" : t == SQLITE_BLOB ? "blob" : t == SQLITE_NULL ? "null" : "number";
        if (t == SQLITE_NULL) {
            out = "NULL";
        } else {
            // Asking for a blob returns texts byte for byte, and the byte count keeps zeros inside
            // them. A number is converted to its text, so count(*) comes back as "10". The pointer
            // dies with the statement, so the bytes are copied before it is finalized.
            const void* p = sqlite3_column_blob(s, 0);
            out.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, 0)));
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends this helper and not the calling test.
void execute(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
}

// Gives each test a fresh directory with an open, empty store. Members are destroyed in reverse
// order, so the store goes before the directory that holds its file.
class ClassifierStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.file("classifiers.sqlite");
        ASSERT_EQ(store.open(path), 0);
    }
    tempdir dir;
    std::string path;
    classifierdb store;
};

}  // namespace

// SQLite keeps the text of each CREATE TABLE, so the comparison covers spelling and spacing as
// well. The column name "desciptor" is part of the file format: queries here use it, and a store
// made with another spelling would not match.
TEST_F(ClassifierStore, NewFileHoldsTheThreeTablesAsDeclared)
{
    EXPECT_EQ(query_value(path, "SELECT sql FROM sqlite_master WHERE name = 'classifiertype';"),
              "CREATE TABLE classifiertype (id INTEGER CONSTRAINT id PRIMARY KEY AUTOINCREMENT, name text )");
    EXPECT_EQ(query_value(path, "SELECT sql FROM sqlite_master WHERE name = 'featurevectortype';"),
              "CREATE TABLE featurevectortype (id INTEGER CONSTRAINT id PRIMARY KEY AUTOINCREMENT, desciptor text )");
    EXPECT_EQ(query_value(path, "SELECT sql FROM sqlite_master WHERE name = 'model';"),
              "CREATE TABLE model (id INTEGER CONSTRAINT id PRIMARY KEY AUTOINCREMENT, ctid int, fvid int, "
              "createtime text, notes text, data blob, FOREIGN KEY (fvid) REFERENCES featurevectortype ( id ) ON "
              "DELETE RESTRICT, FOREIGN KEY (ctid) REFERENCES classifiertype ( id ) ON DELETE RESTRICT )");
}

TEST_F(ClassifierStore, EachKindTableCountsItsOwnIds)
{
    std::string a = "glcp 13", b = "hmm";
    EXPECT_EQ(store.add_featurevectortype(a), 1);
    // The same text gets a new row and a new id, so names are not unique and nothing looks up an
    // earlier one.
    EXPECT_EQ(store.add_featurevectortype(a), 2);
    EXPECT_EQ(store.add_classifiertype(b), 1);
    // Ids 2 to 9 and then 10 take the count past one digit.
    for (int k = 2; k <= 9; k++)
        EXPECT_EQ(store.add_classifiertype(b), k);
    EXPECT_EQ(store.add_classifiertype(b), 10);
    std::string when = "Thu Jan  1 00:00:00 1970\n";
    EXPECT_EQ(store.add_model(1, 2, when), 1);

    // Reopening keeps every row and goes on counting.
    store.close();
    ASSERT_EQ(store.open(path), 0);
    // AUTOINCREMENT keeps the last id in the file, so after 1 and 2 the reopened store goes on
    // with 3.
    EXPECT_EQ(store.add_featurevectortype(a), 3);
    EXPECT_EQ(query_value(path, "SELECT count(*) FROM classifiertype;"), "10");
}

// The samples hold what would break a statement put together from text: both kinds of quotes, a
// semicolon, a zero byte and line ends. The length 10 given for the third sample is needed, since
// a string built from the literal alone would stop after "nul".
TEST_F(ClassifierStore, TextsAreStoredExactlyAsBound)
{
    const std::vector<std::string> texts = {
        "it's; DROP TABLE model; --",
        "\"double\" and 'single' quotes",
        std::string("nul\0inside", 10),
        "",
        "line\nends\r\n",
    };
    for (size_t k = 0; k < texts.size(); k++) {
        std::string t = texts[k];
        const int id = store.add_featurevectortype(t);
        std::string type;
        EXPECT_EQ(query_value(path, "SELECT desciptor FROM featurevectortype WHERE id = " + std::to_string(id) + ";",
                              &type),
                  texts[k]);
        EXPECT_EQ(type, "text");
        const int cid = store.add_classifiertype(t);
        EXPECT_EQ(query_value(path, "SELECT name FROM classifiertype WHERE id = " + std::to_string(cid) + ";"),
                  texts[k]);
    }
    // The model table still answers, so the first sample was stored as text and not run as SQL.
    EXPECT_EQ(query_value(path, "SELECT count(*) FROM model;"), "0");
}

TEST_F(ClassifierStore, ModelRowsRoundTripTheirFieldsAndBlob)
{
    std::string when = "Mon Mar  4 10:11:12 2024\n", notes = "first 'try'";
    // 4 bytes and the 6 of " model" make 10. The second byte is zero, so the size has to travel
    // with the pointer at every step.
    std::string blob("\x01\x00\xff\x7f model", 10);
    // Types 3 and 4 have no rows here, and the insert still succeeds: SQLite checks foreign keys
    // only on a connection that has switched the check on.
    const int id = store.add_model(3, 4, when, notes, &blob[0], static_cast<int>(blob.size()));
    EXPECT_EQ(id, 1);
    std::string type;
    EXPECT_EQ(query_value(path, "SELECT data FROM model WHERE id = 1;", &type), blob);
    EXPECT_EQ(type, "blob");

    classifierdb::model m;
    EXPECT_EQ(captured_stdout([&] { store.get_model(id, m); }), "got data size of 10\n");
    EXPECT_EQ(m.id, 1);
    EXPECT_EQ(m.ctid, 3);
    EXPECT_EQ(m.fvid, 4);
    EXPECT_EQ(m.createtime, when);
    EXPECT_EQ(m.notes, notes);
    ASSERT_EQ(m.datasize, 10);
    EXPECT_EQ(std::string(m.data, m.datasize), blob);
    // get_model() hands over an array that the caller must free with delete[].
    delete[] m.data;

    // 8 bytes replace 10. The comparison is with the whole value, so no tail of the old blob may
    // remain.
    std::string other = "replaced";
    EXPECT_EQ(captured_stdout([&] { store.modify_model_data(id, &other[0], 8); }), "updateing model to size: 8\n");
    EXPECT_EQ(query_value(path, "SELECT data FROM model WHERE id = 1;"), "replaced");
    // A row that does not exist changes nothing and says nothing more.
    EXPECT_EQ(captured_stdout([&] { store.modify_model_data(7, &other[0], 8); }), "updateing model to size: 8\n");
    EXPECT_EQ(query_value(path, "SELECT count(*) FROM model;"), "1");
}

TEST_F(ClassifierStore, NewModelRowHasEmptyTextsInSingleQuotes)
{
    // With double-quoted strings refused, "" would name a column; '' is a string.
    ASSERT_EQ(sqlite3_db_config(store.db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr), SQLITE_OK);
    std::string when = "Tue Feb  2 02:02:02 2021\n";
    EXPECT_EQ(store.add_model(5, 6, when), 1);
    std::string type;
    // The storage class matters here, since "" alone would not show whether the bytes were held as
    // text or as a blob.
    EXPECT_EQ(query_value(path, "SELECT notes FROM model WHERE id = 1;", &type), "");
    EXPECT_EQ(type, "text");
    // The short add_model() writes '' into data, and a blob column does not convert it, so it
    // stays a text of length 0. get_model() later takes such a row for one without models.
    EXPECT_EQ(query_value(path, "SELECT data FROM model WHERE id = 1;", &type), "");
    EXPECT_EQ(type, "text");
    EXPECT_EQ(query_value(path, "SELECT createtime FROM model WHERE id = 1;"), when);
}

TEST_F(ClassifierStore, NullTextsReadAsEmpty)
{
    // Both texts start out filled, so an empty result can only come from the NULLs written below.
    // SQLite returns a null pointer for them, from which a std::string must not be built.
    std::string when = "x", notes = "y", blob = "data";
    store.add_model(1, 1, when, notes, &blob[0], 4);
    execute(path, "UPDATE model SET notes = NULL, createtime = NULL WHERE id = 1;");
    classifierdb::model m;
    captured_stdout([&] { store.get_model(1, m); });
    EXPECT_EQ(m.notes, "");
    EXPECT_EQ(m.createtime, "");
    delete[] m.data;
}

TEST_F(ClassifierStore, ReadingAMissingOrEmptyRowEndsTheProcess)
{
    // No row 42 exists, so the first step answers 101, SQLite's code for having no more rows,
    // which printerror() shows as UNKNOWN. The expected text is a regular expression, hence the
    // escaped brackets and question mark.
    EXPECT_FATAL_STDOUT(
        {
            classifierdb::model m;
            store.get_model(42, m);
        },
        "^get_model\\(\\) unexpected error code on get step \\(101\\) UNKNOWN\n"
        "no more rows availableSELECT ctid, fvid, createtime, notes, data FROM model WHERE id = \\?;\n"
        "ERROR no model row 42 in " + path + "\n$");
    std::string when = "now\n";
    // This row exists but its data has length 0, so it fails at the size check and gets a message
    // of its own.
    const int id = store.add_model(1, 1, when);
    EXPECT_FATAL_STDOUT(
        {
            classifierdb::model m;
            store.get_model(id, m);
        },
        "^ERROR unexpeced size\nERROR model row 1 in " + path + " holds no models: it was never trained\n$");
}

TEST_F(ClassifierStore, StatementFailuresEndTheProcessWithTheirMessage)
{
    // Another process holds the file exclusively: every write is BUSY.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string text = "t";
    // The operation's own line, then what could not be done to which file.
    const std::string locked = " " + path + ": database is locked\n$";
    EXPECT_FATAL_STDOUT(store.add_classifiertype(text), "^add_classifiertype\\(\\) unexpected error code \\(5\\) BUSY\n"
                                                        "ERROR cannot add a classifier type to" + locked);
    EXPECT_FATAL_STDOUT(store.add_featurevectortype(text),
                        "^add_featurevectortype\\(\\) unexpected error code \\(5\\) BUSY\n"
                        "ERROR cannot add a feature vector type to" + locked);
    // The short form also prints its SQL between the error and the final line; the form with notes
    // and data does not.
    EXPECT_FATAL_STDOUT(store.add_model(1, 1, text),
                        "^create_new_model\\(\\) unexpected error code on insert \\(5\\) BUSY\n"
                        "INSERT INTO model \\(ctid, fvid, createtime, notes, data\\) VALUES\\(\\?, \\?, \\?, '', ''\\);\n"
                        "ERROR cannot add a model row to" + locked);
    EXPECT_FATAL_STDOUT(store.add_model(1, 1, text, text, &text[0], 1),
                        "^add_model\\(\\) unexpected error code on insert \\(5\\) BUSY\n"
                        "ERROR cannot add a model row to" + locked);
    // The size line comes first because it is printed before the statement runs, so it appears
    // even when nothing is written.
    EXPECT_FATAL_STDOUT(store.modify_model_data(1, &text[0], 1),
                        "^updateing model to size: 1\nmodify_model\\(\\) unexpected error code on insert \\(5\\) BUSY\n"
                        "ERROR cannot write the models of row 1 to" + locked);
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

TEST(ClassifierStoreOpen, FilesThatAreNotAStoreAreRefused)
{
    tempdir dir;
    classifierdb store;
    // A directory cannot be opened as a database file.
    EXPECT_NE(store.open(dir.path()), 0);
    EXPECT_EQ(store.db, nullptr);
    // A file of other bytes opens, but its tables cannot be made.
    {
        std::ofstream junk(dir.file("junk"));
        // SQLite reads the header of a file only when it first needs it. The open therefore
        // succeeds on these bytes, and the failure shows when the tables are created; the store
        // must then drop its handle again.
        junk << std::string(4096, 'x');
    }
    int rc = 0;
    EXPECT_EQ(captured_stdout([&] { rc = store.open(dir.file("junk")); }), "SQLITE ERROR: file is not a database\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(store.db, nullptr);
    std::string text = "t";
    EXPECT_FATAL_STDOUT(store.add_classifiertype(text), "ERROR classifier store is not open\n");
    // Closing a store that is not open answers 0, however often it is done.
    EXPECT_EQ(store.close(), 0);
    EXPECT_EQ(store.close(), 0);
}

TEST(ClassifierStoreOpen, ResultCodesHaveTheirNames)
{
    // printerror() works without an open store and adds no line end. 101 and 14 are real SQLite
    // codes that it has no name for, so they come out as UNKNOWN.
    classifierdb store;
    const struct {
        int code;
        const char* name;
    } names[] = {{21, "MISUSE"}, {5, "BUSY"}, {100, "ROW"}, {1, "ERROR"}, {101, "UNKNOWN"}, {14, "UNKNOWN"}};
    for (const auto& n : names)
        EXPECT_EQ(captured_stdout([&] { store.printerror(n.code); }), n.name);
}

// The opening of a store that must already be one: each refusal says why, leaves the
// store closed, and creates nothing (no file, no table, no byte).
TEST(ClassifierStoreOpen, OpeningAnExistingStoreCreatesNothing)
{
    tempdir dir;
    {
        classifierdb made;
        ASSERT_EQ(made.open(dir.file("store.sqlite")), 0);
        std::string when = "w", notes, blob = "data";
        made.add_model(1, 2, when, notes, &blob[0], 4);
    }
    // SQLite takes a file of length 0 for a valid, empty database. It is therefore refused for its
    // missing tables, with another message than the junk bytes get.
    std::ofstream(dir.file("empty.sqlite")).close();
    {
        std::ofstream junk(dir.file("junk.sqlite"));
        junk << std::string(4096, 'x');
    }
    // A sound SQLite database whose tables are not those of a store, so being readable is not
    // enough to be accepted.
    execute(dir.file("other.sqlite"), "CREATE TABLE notes (text);");
    const struct {
        const char* what;
        std::string file;
        std::string line;
    } cases[] = {
        {"a missing file", dir.file("none.sqlite"), "ERROR no classifier store " + dir.file("none.sqlite") + "\n"},
        {"an empty name", "", "ERROR no classifier store \n"},
        {"a directory", dir.path(),
         "ERROR cannot open classifier store " + dir.path() + ": unable to open database file\n"},
        {"bytes of another kind", dir.file("junk.sqlite"),
         "ERROR cannot open classifier store " + dir.file("junk.sqlite") + ": file is not a database\n"},
        {"an empty file", dir.file("empty.sqlite"), "ERROR " + dir.file("empty.sqlite") + " is not a classifier store\n"},
        {"another database", dir.file("other.sqlite"),
         "ERROR " + dir.file("other.sqlite") + " is not a classifier store\n"},
        {"a store", dir.file("store.sqlite"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        classifierdb store;
        int rc = 0;
        EXPECT_EQ(captured_stdout([&] { rc = store.openexisting(c.file); }), c.line);
        // The expected line decides the rest: no output goes with 0 and an open handle, and any
        // message goes with -1 and a null handle.
        EXPECT_EQ(rc, c.line.empty() ? 0 : -1);
        EXPECT_EQ(store.db == nullptr, !c.line.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.sqlite")));
    // Creating tables would have made the file grow, so a size of 0 proves that nothing was
    // written.
    EXPECT_EQ(std::filesystem::file_size(dir.file("empty.sqlite")), 0u);
    // One entry is the notes table made above; a store table added by the attempt would raise the
    // count.
    EXPECT_EQ(query_value(dir.file("other.sqlite"), "SELECT count(*) FROM sqlite_master;"), "1");

    // An existing store reads as any other.
    classifierdb store;
    ASSERT_EQ(store.openexisting(dir.file("store.sqlite")), 0);
    classifierdb::model m;
    captured_stdout([&] { store.get_model(1, m); });
    EXPECT_EQ(std::string(m.data, m.datasize), "data");
    delete[] m.data;
}

// A change is whole or absent: committed it stays; closed uncommitted, or cut short
// by the end of the process, it is undone, also for a reader that opens the store
// next.
TEST_F(ClassifierStore, AChangeNeverCommittedIsUndone)
{
    std::string when = "w", blob = "model";
    // Each call opens a connection of its own and so counts committed rows only.
    auto rows = [&] { return query_value(path, "SELECT count(*) FROM model;"); };

    // From here to commit() the insert and the update form one change. The row gets its id at
    // once, so the update can use it before anything is committed.
    ASSERT_EQ(store.begin(), 0);
    const int id = store.add_model(1, 1, when);
    captured_stdout([&] { store.modify_model_data(id, &blob[0], 5); });
    EXPECT_EQ(rows(), "0");  // other connections do not see it yet
    ASSERT_EQ(store.commit(), 0);
    EXPECT_EQ(rows(), "1");

    ASSERT_EQ(store.begin(), 0);
    store.add_model(1, 1, when);
    // Closing does not commit: the second row is lost and the count stays at 1.
    store.close();
    EXPECT_EQ(rows(), "1");

    // A process that ends inside a change, as a fatal error ends it.
    tempdirs_inside inside(dir);
    // The child leaves through _exit(), so no destructor closes its store and neither commit() nor
    // close() is called.
    EXPECT_EXIT(
        {
            classifierdb other;
            other.open(path);
            other.begin();
            other.add_model(1, 1, when);
            _exit(1);
        },
        ::testing::ExitedWithCode(1), "");
    classifierdb reader;
    ASSERT_EQ(reader.openexisting(path), 0);
    classifierdb::model m;
    // The lost row would have had id 2, since row 1 was committed before it.
    EXPECT_FATAL_STDOUT(reader.get_model(2, m), "ERROR no model row 2 in ");
    EXPECT_EQ(rows(), "1");
}

// A commit that cannot take the file (another connection is reading it) says so and
// leaves nothing once the store is closed.
TEST_F(ClassifierStore, ACommitRefusedIsReportedAndUndone)
{
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    // The SELECT inside a transaction keeps a shared lock until the COMMIT below. SQLite lets
    // another connection prepare changes beside such a reader, but writing them to the file at
    // commit needs the reader gone, so add_model() succeeds and commit() does not.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM model;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string when = "w";
    ASSERT_EQ(store.begin(), 0);
    store.add_model(1, 1, when);
    long rc = 0;
    EXPECT_EQ(captured_stdout([&] { rc = store.commit(); }),
              "ERROR the changes to " + path + " were not saved: database is locked\n");
    EXPECT_EQ(rc, -1);
    // A refused commit leaves the change open, and closing the store is what undoes it. The reader
    // lets go only afterwards, so the final count shows that the row did not slip in once the lock
    // was free.
    store.close();
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    EXPECT_EQ(query_value(path, "SELECT count(*) FROM model;"), "0");
}
