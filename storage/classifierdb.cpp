/*
 * Keeps classifier types, feature vector types and trained models in one SQLite file, each model
 * row holding its data as a blob. open makes the tables where needed, while openexisting refuses a
 * file without a model table; after a failure of either, db is null. The row methods check that
 * the store is open, run a prepared statement and end the process on an SQLite error. begin and
 * commit instead return -1, and a caller can group several row changes between them.
 */
#include "classifierdb.h"

#include "fatal.h"

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <iostream>

namespace {

const char* const kCreateClassifierType =
    "CREATE TABLE IF NOT EXISTS classifiertype (id INTEGER CONSTRAINT id PRIMARY KEY AUTOINCREMENT, name text );";
// The column is spelled desciptor in kInsertFeatureVectorType too, and the two must agree. IF NOT
// EXISTS leaves a table that is already there as it is, so a new spelling would not reach existing
// stores.
const char* const kCreateFeatureVectorType =
    "CREATE TABLE IF NOT EXISTS featurevectortype (id INTEGER CONSTRAINT id PRIMARY KEY AUTOINCREMENT, desciptor text );";
const char* const kCreateModel =
    "CREATE TABLE IF NOT EXISTS model (id INTEGER CONSTRAINT id PRIMARY KEY AUTOINCREMENT, ctid int, fvid int, "
    "createtime text, notes text, data blob, FOREIGN KEY (fvid) REFERENCES featurevectortype ( id ) ON DELETE "
    "RESTRICT, FOREIGN KEY (ctid) REFERENCES classifiertype ( id ) ON DELETE RESTRICT );";

const char* const kInsertClassifierType = "INSERT INTO classifiertype (name) VALUES( ? );";
// AUTOINCREMENT gives a new row an id above all earlier ones, so right after an insert the maximum
// is that row's id, provided no other connection has inserted in between.
const char* const kMaxClassifierType = "SELECT max(id) FROM classifiertype;";
const char* const kInsertFeatureVectorType = "INSERT INTO featurevectortype (desciptor) VALUES( ? );";
const char* const kMaxFeatureVectorType = "SELECT max(id) FROM featurevectortype;";
// The empty notes and data as single-quoted literals: SQLite builds that refuse
// double-quoted strings accept them, and the stored values are the same empty texts.
const char* const kInsertEmptyModel =
    "INSERT INTO model (ctid, fvid, createtime, notes, data) VALUES(?, ?, ?, '', '');";
const char* const kInsertModel = "INSERT INTO model (ctid, fvid, createtime, notes, data) VALUES(?, ?, ?, ?, ?);";
const char* const kMaxModel = "SELECT max(id) FROM model;";
const char* const kUpdateModelData = "UPDATE model SET data = ? WHERE id = ?;";
// get_model reads these columns by position, 0 for ctid to 4 for data, so the order here and the
// indexes there change together.
const char* const kSelectModel = "SELECT ctid, fvid, createtime, notes, data FROM model WHERE id = ?;";
const char* const kHasModelTable = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'model';";

// One prepared statement, finalised when it goes out of scope unless already done.
class statement {
public:
    // A failed prepare leaves stmt_ null and its code in prepared(). Binding or stepping a null
    // statement gives SQLITE_MISUSE, so a caller that looks only at the result of step still
    // notices the failure.
    statement(sqlite3* db, const char* sql) : stmt_(nullptr)
    {
        code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~statement()
    {
        if (stmt_ != nullptr)
            sqlite3_finalize(stmt_);
    }
    // A copy would finalise the same SQLite statement a second time.
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    int prepared() const { return code_; }
    sqlite3_stmt* get() const { return stmt_; }
    // Texts and blobs are bound as static buffers: they outlive the statement.
    int bind_text(int i, const std::string& s)
    {
        return sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
    int bind_blob(int i, const char* p, int n)
    {
        // A null p stores SQL NULL whatever n is, and get_model later sees that as size 0.
        return sqlite3_bind_blob(stmt_, i, p, n, SQLITE_STATIC);
    }
    // Parameters are numbered from 1, whereas the result columns read through get() start at 0.
    int bind_int(int i, int v) { return sqlite3_bind_int(stmt_, i, v); }
    int step() { return sqlite3_step(stmt_); }
    int finalize()
    {
        // Returns the error of the latest step if that failed, otherwise SQLITE_OK. Clearing stmt_
        // keeps the destructor from finalising again.
        const int rc = sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return rc;
    }

private:
    sqlite3_stmt* stmt_;
    int code_;
};

// A text column; NULL reads as empty.
std::string column_string(sqlite3_stmt* s, int col)
{
    // The text is fetched before its length because fetching may convert the value, and the byte
    // count must be that of the converted text. Using the count keeps any zero bytes inside the
    // text.
    const unsigned char* p = sqlite3_column_text(s, col);
    if (p == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

// Row callback for sqlite3_exec: a result other than 0 would stop the statement with SQLITE_ABORT.
// The CREATE TABLE statements return no rows, so they print nothing through it.
int print_row(void*, int ncols, char** values, char** names)
{
    for (int i = 0; i < ncols; i++)
        std::cout << names[i] << " = " << (values[i] ? values[i] : "NULL") << "\n";
    std::cout << "\n";
    return 0;
}

}  // namespace

classifierdb::classifierdb() : db(nullptr) {}

classifierdb::~classifierdb()
{
    close();
}

// Prints the bare name without a newline, for the caller to finish the line. Codes outside the
// list print UNKNOWN, SQLITE_DONE among them: get_model on an absent row shows (101) UNKNOWN.
long classifierdb::printerror(int code)
{
    switch (code) {
    case SQLITE_MISUSE:
        std::cout << "MISUSE";
        break;
    case SQLITE_BUSY:
        std::cout << "BUSY";
        break;
    case SQLITE_ROW:
        std::cout << "ROW";
        break;
    case SQLITE_ERROR:
        std::cout << "ERROR";
        break;
    default:
        std::cout << "UNKNOWN";
        break;
    }
    return 0;
}

// Creates the file if it does not exist. The result is 0, SQLite's own code when the file cannot
// be opened, or -1 when the tables cannot be made.
int classifierdb::open(std::string path)
{
    close();
    file = path;
    const int rc = sqlite3_open(file.c_str(), &db);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it has to be closed all
        // the same.
        sqlite3_close(db);
        db = nullptr;
        return rc;
    }
    // A store whose tables cannot be made is not open: say so to the caller.
    return createtables();
}

int classifierdb::openexisting(std::string path)
{
    close();
    file = path;
    // SQLite would make a private temporary database of an empty name.
    std::error_code ec;
    if (file.empty() || !std::filesystem::exists(file, ec)) {
        std::cout << "ERROR no classifier store " << file << "\n";
        return -1;
    }
    // Without SQLITE_OPEN_CREATE, a file that disappears after the check above gives an error
    // instead of a new empty store.
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    int tables = 0;
    // The block ends the statement's life before any close() below: sqlite3_close refuses to close
    // a connection that still has an unfinalised statement.
    if (rc == SQLITE_OK) {
        // The first read finds a file of other bytes, and undoes an unfinished change.
        statement s(db, kHasModelTable);
        rc = s.prepared();
        if (rc == SQLITE_OK) {
            rc = s.step();
            // count(*) always yields one row, so SQLITE_ROW is the success case and becomes
            // SQLITE_OK for the common test below.
            if (rc == SQLITE_ROW) {
                tables = sqlite3_column_int(s.get(), 0);
                rc = SQLITE_OK;
            }
        }
    }
    if (rc != SQLITE_OK) {
        // The message is read before close() because it belongs to the handle. db is null only if
        // SQLite could not allocate one, and then the text comes from the code.
        std::cout << "ERROR cannot open classifier store " << file << ": "
                  << (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) << "\n";
        close();
        return -1;
    }
    // A zero-byte file counts as an empty database for SQLite, so it passes the checks above,
    // gives 0 tables and is refused here.
    if (tables == 0) {
        std::cout << "ERROR " << file << " is not a classifier store\n";
        close();
        return -1;
    }
    return 0;
}

int classifierdb::createtables()
{
    char* err = nullptr;
    // Each later statement runs only while rc is SQLITE_OK, so at most one call sets err and a
    // single sqlite3_free releases it.
    int rc = sqlite3_exec(db, kCreateClassifierType, print_row, nullptr, &err);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, kCreateFeatureVectorType, print_row, nullptr, &err);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, kCreateModel, print_row, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::cout << "SQLITE ERROR: " << (err ? err : sqlite3_errstr(rc)) << "\n";
        sqlite3_free(err);
        // Closing here leaves db null, so a row method called after a failed open stops in
        // require_open.
        close();
        return -1;
    }
    return 0;
}

// Does nothing on a closed store, which lets open, openexisting and the destructor call it
// unconditionally. SQLite rolls back a transaction still open at this point, so changes made since
// begin without a commit are lost.
long classifierdb::close()
{
    if (db != nullptr) {
        sqlite3_close(db);
        db = nullptr;
    }
    return 0;
}

// Without begin, each insert or update is committed on its own. SQLite does not nest transactions,
// so a second begin before commit returns -1. A plain BEGIN takes no lock yet: a conflict with
// another writer shows up at the first change.
long classifierdb::begin()
{
    require_open();
    if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::cout << "ERROR cannot change " << file << ": " << sqlite3_errmsg(db) << "\n";
        return -1;
    }
    return 0;
}

// If the database was busy, the transaction stays open after the -1: commit can be called again,
// while close would discard the changes.
long classifierdb::commit()
{
    require_open();
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::cout << "ERROR the changes to " << file << " were not saved: " << sqlite3_errmsg(db) << "\n";
        return -1;
    }
    return 0;
}

// what ends in a preposition so that the file name completes the phrase, as in "cannot add a model
// row to" followed by the file. The text is that of the latest SQLite call on db, so no other call
// may come between the failure and this one.
void classifierdb::printfailure(const std::string& what)
{
    std::cout << "ERROR " << what << " " << file << ": " << sqlite3_errmsg(db) << "\n";
}

void classifierdb::require_open()
{
    if (db == nullptr) {
        std::cout << "ERROR classifier store is not open\n";
        fatal_exit(1);
    }
}

namespace {

// "<prefix><code>) <name>\n", the statement when given, then the ERROR line
// "ERROR <what> FILE: <SQLite's text>"; then the process ends.
[[noreturn]] void store_failure(classifierdb& store, const std::string& what, const char* prefix, int code,
                                const char* tail = nullptr)
{
    // The prefix brings the opening bracket: with code 5, a prefix ending in "on insert (" prints
    // "on insert (5) BUSY".
    std::cout << prefix << code << ") ";
    store.printerror(code);
    std::cout << "\n";
    if (tail != nullptr)
        std::cout << tail << "\n";
    store.printfailure(what);
    fatal_exit(1);
}

// The new id: column 0 of the one row of a max(id) select, then done.
int read_max_id(classifierdb& store, const std::string& what, const char* sql, const char* prefix_maxid,
                const char* prefix_maxid1)
{
    statement s(store.db, sql);
    int rc = s.step();
    if (rc != SQLITE_ROW)
        store_failure(store, what, prefix_maxid, rc);
    // The id is taken before the second step, which ends the row. An aggregate select has exactly
    // one row, so that step must give SQLITE_DONE.
    const int id = sqlite3_column_int(s.get(), 0);
    rc = s.step();
    if (rc != SQLITE_DONE)
        store_failure(store, what, prefix_maxid1, rc);
    s.finalize();
    return id;
}

const char* const kAddingClassifierType = "cannot add a classifier type to";
const char* const kAddingFeatureVectorType = "cannot add a feature vector type to";
const char* const kAddingModel = "cannot add a model row to";

}  // namespace

int classifierdb::add_classifiertype(std::string& name)
{
    require_open();
    statement s(db, kInsertClassifierType);
    s.bind_text(1, name);
    int rc = s.step();
    if (rc != SQLITE_DONE)
        store_failure(*this, kAddingClassifierType, "add_classifiertype() unexpected error code (", rc);
    rc = s.finalize();
    if (rc != SQLITE_OK)
        store_failure(*this, kAddingClassifierType, "add_classifiertype() unexpected error code on finalize (",
                      rc);
    return read_max_id(*this, kAddingClassifierType, kMaxClassifierType,
                       "add_classifiertype() unexpected error code on get maxid (",
                       "add_classifiertype() unexpected error code on get maxid1 (");
}

int classifierdb::add_featurevectortype(std::string& text)
{
    require_open();
    statement s(db, kInsertFeatureVectorType);
    int rc = s.prepared();
    // Reported here because a failed prepare leaves nothing to bind, and the bind would show only
    // MISUSE instead of the real cause.
    if (rc != SQLITE_OK) {
        std::cout << "add_featurevectortype prepare ERROR (" << rc << ") ";
        printerror(rc);
        std::cout << "\n" << sqlite3_errmsg(db) << "\n";
        printfailure(kAddingFeatureVectorType);
        fatal_exit(1);
    }
    rc = s.bind_text(1, text);
    if (rc != SQLITE_OK)
        store_failure(*this, kAddingFeatureVectorType, "add_featurevectortype bind ERROR (", rc);
    rc = s.step();
    if (rc != SQLITE_DONE)
        store_failure(*this, kAddingFeatureVectorType, "add_featurevectortype() unexpected error code (", rc);
    rc = s.finalize();
    if (rc != SQLITE_OK)
        store_failure(*this, kAddingFeatureVectorType,
                      "add_featurevectortype() unexpected error code on finalize (", rc);
    return read_max_id(*this, kAddingFeatureVectorType, kMaxFeatureVectorType,
                       "add_featurevectortype() unexpected error code on get maxid (",
                       "add_featurevectortype() unexpected error code on get maxid1 (");
}

// Reserves a row for a model whose data comes later through modify_model_data. Until then the data
// is empty, and get_model ends the process on such a row.
int classifierdb::add_model(int ctid, int fvid, std::string& createtime)
{
    require_open();
    statement s(db, kInsertEmptyModel);
    int rc = s.prepared();
    if (rc != SQLITE_OK)
        store_failure(*this, kAddingModel, "create_new_model() unexpected error code on prep (", rc,
                      kInsertEmptyModel);
    s.bind_int(1, ctid);
    s.bind_int(2, fvid);
    rc = s.bind_text(3, createtime);
    if (rc != SQLITE_OK)
        store_failure(*this, kAddingModel, "create_new_model() unexpected error code on bind (", rc,
                      kInsertEmptyModel);
    rc = s.step();
    if (rc != SQLITE_DONE)
        store_failure(*this, kAddingModel, "create_new_model() unexpected error code on insert (", rc,
                      kInsertEmptyModel);
    s.finalize();
    return read_max_id(*this, kAddingModel, kMaxModel, "create_new_model() unexpected error code on get maxid (",
                       "create_new_model() unexpected error code on get maxid1 (");
}

// Stores the complete row in a single insert and returns its id. The buffer is bound without a
// copy, so it must stay unchanged until the step is done, and it remains the caller's.
int classifierdb::add_model(int ctid, int fvid, std::string& createtime, std::string& notes, char* data,
                            int size)
{
    require_open();
    statement s(db, kInsertModel);
    s.bind_int(1, ctid);
    s.bind_int(2, fvid);
    s.bind_text(3, createtime);
    s.bind_text(4, notes);
    s.bind_blob(5, data, size);
    const int rc = s.step();
    if (rc != SQLITE_DONE)
        store_failure(*this, kAddingModel, "add_model() unexpected error code on insert (", rc);
    s.finalize();
    return read_max_id(*this, kAddingModel, kMaxModel, "add_model() unexpected error code on get maxid (",
                       "add_model() unexpected error code on get maxid1 (");
}

// Replaces the whole blob and leaves the other columns alone. An UPDATE that matches no row also
// finishes with SQLITE_DONE, so 0 does not prove that id exists.
long classifierdb::modify_model_data(int id, char* data, int size)
{
    require_open();
    std::cout << "updateing model to size: " << size << "\n";
    statement s(db, kUpdateModelData);
    s.bind_blob(1, data, size);
    s.bind_int(2, id);
    const int rc = s.step();
    if (rc != SQLITE_DONE)
        store_failure(*this, "cannot write the models of row " + std::to_string(id) + " to",
                      "modify_model() unexpected error code on insert (", rc);
    s.finalize();
    return 0;
}

long classifierdb::get_model(int id, classifierdb::model& m)
{
    require_open();
    statement s(db, kSelectModel);
    s.bind_int(1, id);
    int rc = s.step();
    if (rc != SQLITE_ROW) {
        std::cout << "get_model() unexpected error code on get step (" << rc << ") ";
        printerror(rc);
        std::cout << "\n" << sqlite3_errmsg(db) << kSelectModel << "\n";
        // SQLITE_DONE on the first step means that no row has this id. That is no error to SQLite,
        // so it gets a message of its own.
        if (rc == SQLITE_DONE)
            std::cout << "ERROR no model row " << id << " in " << file << "\n";
        else
            printfailure("cannot read model row " + std::to_string(id) + " of");
        fatal_exit(1);
    }
    m.id = id;
    m.ctid = sqlite3_column_int(s.get(), 0);
    m.fvid = sqlite3_column_int(s.get(), 1);
    m.createtime = column_string(s.get(), 2);
    m.notes = column_string(s.get(), 3);
    const void* blob = sqlite3_column_blob(s.get(), 4);
    // A NULL and an empty text both measure 0 bytes, so one test covers a row without data however
    // it was stored.
    m.datasize = sqlite3_column_bytes(s.get(), 4);
    if (m.datasize == 0) {
        std::cout << "ERROR unexpeced size\n"
                  << "ERROR model row " << id << " in " << file << " holds no models: it was never trained\n";
        fatal_exit(1);
    }
    std::cout << "got data size of " << m.datasize << "\n";
    // The blob's memory belongs to SQLite and ends with the next step, so it is copied before the
    // step below. The copy comes from new[], so it has to be released with delete[].
    m.data = new char[m.datasize];
    std::memcpy(m.data, blob, static_cast<size_t>(m.datasize));
    // id is the primary key, so a second row cannot follow; a code other than SQLITE_DONE is a
    // read error.
    rc = s.step();
    if (rc != SQLITE_DONE)
        store_failure(*this, "cannot read model row " + std::to_string(id) + " of",
                      "get_model() unexpected error code on get step done (", rc);
    s.finalize();
    return 0;
}
