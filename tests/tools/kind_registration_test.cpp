// register-descriptor-kind and register-model-kind run end to end on a temporary
// store: their exact output, the rows they leave (read through SQLite itself) and
// their refusals.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "kindregistration.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

// Binary mode keeps the bytes as given, and opening truncates, so a test can call this again on
// kind.txt to hand the next run a different text.
void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Runs a tool in dir on the store "kinds.sqlite" and the text file "kind.txt".
int run_tool(const tempdir& dir, const std::string& tool, std::string* out,
             const std::string& store = "kinds.sqlite", const std::string& text = "kind.txt")
{
    // Store and text are relative names resolved in dir, which is why the expected error lines
    // carry bare names such as missing.txt. They go into the command unquoted, so they must hold
    // no spaces.
    return run_in(dir.path(), program(tool) + " -d " + store + " -t " + text, out);
}

// The texts of a kind table, in id order, one entry per row.
std::vector<std::string> stored_texts(const std::string& file, const std::string& table, const std::string& column)
{
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    // Read-only without the create flag: a store that does not exist yields an empty list instead
    // of being made by the check itself.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite hands back a handle even when opening fails, and it still has to be closed.
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* s = nullptr;
    const std::string sql = "SELECT id, " + column + " FROM " + table + " ORDER BY id;";
    // A table that does not exist fails to prepare and gives the same empty list as a table
    // without rows.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK)
        while (sqlite3_step(s) == SQLITE_ROW) {
            // Ids must run 1, 2, 3 without gaps: before the first row is appended out.size() is 0,
            // so id 1 is expected.
            EXPECT_EQ(sqlite3_column_int(s, 0), static_cast<int>(out.size()) + 1);
            EXPECT_EQ(sqlite3_column_type(s, 1), SQLITE_TEXT);
            // Pointer and byte count together keep embedded NULs; reading the column as a C string
            // would cut "before\0after\0" down to "before".
            const void* p = sqlite3_column_blob(s, 1);
            out.emplace_back(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, 1)));
        }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

std::string kilobytes_of_text(size_t n)
{
    std::string s;
    // Whole lines are added until there are at least n bytes, then the tail is cut off. The
    // running number makes the lines differ, so a chunk lost, repeated or swapped by a reader
    // shows up in a comparison.
    for (size_t i = 0; s.size() < n; i++)
        s += "line " + std::to_string(i) + " of the descriptor\n";
    s.resize(n);
    return s;
}

}  // namespace

TEST(KindRegistration, EachToolAddsItsRowAndPrintsItsId)
{
    tempdir dir;
    const std::string store = dir.file("kinds.sqlite");
    std::string out;

    write_file(dir.file("kind.txt"), "glcp: entropy contrast mean\n");
    EXPECT_EQ(run_tool(dir, "register-descriptor-kind", &out), 0);
    // The tool echoes the text after an opening quote with no closing one, then ends the line.
    // This text brings its own line end, hence the blank line; "second" below has none.
    EXPECT_EQ(out, "inserting \"glcp: entropy contrast mean\n\nfeature vector type inserted as 1\n");
    write_file(dir.file("kind.txt"), "second");
    EXPECT_EQ(run_tool(dir, "register-descriptor-kind", &out), 0);
    // The id is 2 because both runs share the store in dir.
    EXPECT_EQ(out, "inserting \"second\nfeature vector type inserted as 2\n");

    // The classifier types count on their own.
    write_file(dir.file("kind.txt"), "hmm 3 states");
    EXPECT_EQ(run_tool(dir, "register-model-kind", &out), 0);
    EXPECT_EQ(out, "inserting \"hmm 3 states\nclassifier type inserted as 1\n");

    // The column name must be spelled as the store has it, or the query fails to prepare and the
    // list comes back empty.
    EXPECT_EQ(stored_texts(store, "featurevectortype", "desciptor"),
              std::vector<std::string>({"glcp: entropy contrast mean\n", "second"}));
    EXPECT_EQ(stored_texts(store, "classifiertype", "name"), std::vector<std::string>({"hmm 3 states"}));
}

TEST(KindRegistration, TheFilesBytesAreStoredExactly)
{
    // The NUL case passes its length, 13 = 6 + 1 + 5 + 1, because a string built from the bare
    // literal would end at the first NUL.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"1200 bytes, read in chunks of 511, 511 and 178", kilobytes_of_text(1200)},
        {"a last line without a line end", "first\nlast"},
        {"an empty file", ""},
        {"quotes and semicolons", "it's \"quoted\"; DROP TABLE model; --"},
        {"NUL bytes", std::string("before\0after\0", 13)},
    };
    for (const char* tool : {"register-descriptor-kind", "register-model-kind"})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tool) + ": " + c.what);
            // A fresh directory for each case means a new store, so the id is 1 every time and the
            // text is the only row.
            tempdir dir;
            write_file(dir.file("kind.txt"), c.text);
            std::string out;
            EXPECT_EQ(run_tool(dir, tool, &out), 0);
            const bool fv = std::string(tool) == "register-descriptor-kind";
            EXPECT_EQ(out, "inserting \"" + c.text + "\n" +
                               (fv ? "feature vector type inserted as 1\n" : "classifier type inserted as 1\n"));
            EXPECT_EQ(stored_texts(dir.file("kinds.sqlite"), fv ? "featurevectortype" : "classifiertype",
                                   fv ? "desciptor" : "name"),
                      std::vector<std::string>({c.text}));
        }
}

TEST(KindRegistration, TextsOrStoresThatCannotBeOpenedInsertNothing)
{
    tempdir dir;
    mkdir(dir.file("adir").c_str(), 0755);
    write_file(dir.file("kind.txt"), "text");
    // SQLite does not look at a file's contents until it first reads from it, so these bytes are
    // rejected after the open call itself, with SQLite's own message.
    write_file(dir.file("junk.sqlite"), std::string(2048, 'j'));
    // The text is read and echoed before the store is opened: the unreadable texts give no
    // "inserting" line, the bad stores do.
    const struct {
        const char* what;
        const char* store;
        const char* text;
        std::string output;
    } cases[] = {
        {"a missing text file", "kinds.sqlite", "missing.txt", "ERROR cannot read text file missing.txt\n"},
        {"a directory as text file", "kinds.sqlite", "adir", "ERROR cannot read text file adir\n"},
        {"a directory as store", "adir", "kind.txt", "inserting \"text\nERROR cannot open classifier store adir\n"},
        {"a store that is not a database", "junk.sqlite", "kind.txt",
         "inserting \"text\nSQLITE ERROR: file is not a database\nERROR cannot open classifier store junk.sqlite\n"},
    };
    for (const char* tool : {"register-descriptor-kind", "register-model-kind"})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tool) + ": " + c.what);
            std::string out;
            EXPECT_EQ(run_tool(dir, tool, &out, c.store, c.text), 1);
            EXPECT_EQ(out, c.output);
        }
    // Nothing was made where the store would have been.
    struct stat st;
    // The two unreadable texts were run against kinds.sqlite, so a tool that opened its store
    // first would have left that file here.
    EXPECT_NE(stat(dir.file("kinds.sqlite").c_str(), &st), 0);
}

TEST(KindRegistration, WholeFileIsReadInChunks)
{
    tempdir dir;
    const std::string text = kilobytes_of_text(511 * 3);  // ends exactly on a chunk
    write_file(dir.file("t"), text);
    // The old content must be replaced, not appended to.
    std::string got = "stale";
    EXPECT_TRUE(read_whole_file(dir.file("t"), got));
    EXPECT_EQ(got, text);
    EXPECT_FALSE(read_whole_file(dir.path(), got));
    EXPECT_FALSE(read_whole_file(dir.file("none"), got));
}

// A store another program is writing: the store's line, then what could not be
// added to which file; nothing is added.
TEST(KindRegistration, AStoreInUseIsReportedAndGetsNothing)
{
    tempdir dir;
    write_file(dir.file("kind.txt"), "text");
    std::string out;
    // This run makes the store and leaves the one row that the final check expects.
    ASSERT_EQ(run_tool(dir, "register-model-kind", &out), 0) << out;
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("kinds.sqlite").c_str(), &writer), SQLITE_OK);
    // IMMEDIATE takes the write lock at once, without a change being written. The tools can still
    // open the store and fail only at their insert, with SQLITE_BUSY, which is 5.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const struct {
        const char* tool;
        std::string output;
    } cases[] = {
        {"register-descriptor-kind",
         "inserting \"text\nadd_featurevectortype() unexpected error code (5) BUSY\n"
         "ERROR cannot add a feature vector type to kinds.sqlite: database is locked\n"},
        {"register-model-kind",
         "inserting \"text\nadd_classifiertype() unexpected error code (5) BUSY\n"
         "ERROR cannot add a classifier type to kinds.sqlite: database is locked\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(run_tool(dir, c.tool, &out), 1);
        EXPECT_EQ(out, c.output);
    }
    sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    // The refused run used the same text, so an insert that got through would show as a second
    // "text".
    EXPECT_EQ(stored_texts(dir.file("kinds.sqlite"), "classifiertype", "name"), std::vector<std::string>({"text"}));
    EXPECT_TRUE(stored_texts(dir.file("kinds.sqlite"), "featurevectortype", "desciptor").empty());
}
