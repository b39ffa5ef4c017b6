#ifndef DBTABLE_H
#define DBTABLE_H

#include <db_cxx.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The bytes of one stored record as a table read them, not yet interpreted. Owns
// the bytes; size is the record's length (the buffer may be longer).
struct storedrecord {
    std::unique_ptr<char[]> bytes;
    int size = 0;
};

// A data Dbt that reads nothing (user memory, a partial read of length 0), for
// reads and cursor walks that want the keys only.
void keys_only(Dbt& data);

// Base of the table classes: one primary Berkeley DB file and its index files in an
// environment. The handle is owned: close() syncs, closes and deletes it and is safe
// to call again. Copying would share the handle, so it is deleted.
class dbtable {
public:
    DbEnv* env;
    Db* db;
    std::string dbname;               // primary file name, set by each derived class
    std::vector<std::string> files;   // every file of the table, primary first

    dbtable();
    virtual ~dbtable();
    dbtable(const dbtable&) = delete;
    dbtable& operator=(const dbtable&) = delete;

    virtual int close();
    // Opens dbname as a B-tree in e, creating it when missing.
    virtual int init(DbEnv* e);
    virtual int cleanlog();
    // Brings every file of the table to the running library's on-disk format. A file
    // that does not exist (a table never written) prints "no file NAME to upgrade";
    // another failure prints an "ERROR " line. Either way the other files are still
    // upgraded. Returns 0, or -1 after a failure other than a missing file.
    virtual int upgrade();
    virtual int setenv(DbEnv* e);
    virtual int lsn_reset();
    // Closes the table and removes every one of its files from the environment.
    virtual int remove();

    // An index file is derived from its primary, so a damaged one need not end a
    // program: before it is opened, file (in e's home) is verified, and when it
    // fails the check it is removed with the line "index FILE is damaged:
    // rebuilding it from PRIMARY", so that associating it again rebuilds it from
    // the primary. A file that does not exist is left to be created. Returns 1 when
    // the file was removed, 0 otherwise.
    static int rebuild_if_damaged(DbEnv* e, const char* file, const char* primary);
    // Page checksums for the files a table creates (DB_CHKSUM): a page damaged on
    // disk is then found when it is read, and the read fails instead of handing
    // the library garbage. Files made before carry no checksums and are read as
    // they are. REQUIRES: h not yet opened.
    static void checksummed(Db* h);
    // Gives up handle h whatever the library answers (a full disk, a panic): the
    // library forbids touching a handle again after a failed close. With write set,
    // its pages are synced and it is closed (without writing, should the sync fail);
    // otherwise it is closed without writing. h is deleted either way. Returns the
    // first failure (nullptr when none), and in failedsync whether it was the sync.
    static std::exception_ptr release(Db* h, bool write, bool* failedsync = nullptr);

protected:
    // The base close, also used by the destructor, where the virtual one is not.
    int closeprimary();

    // Reads the record under the key of keylen bytes from table into buffer, which
    // holds size bytes, growing the buffer while the record does not fit: regrow gets
    // the size the record needs and gives the next buffer size (saying so where the
    // caller reports it). Any other Berkeley DB error goes to failed, which ends the
    // process. Returns the status of the read; data holds the record's length.
    static int read_growing(Db* table, char* keybuf, int keylen, std::unique_ptr<char[]>& buffer,
                            int& size, Dbt& data, const std::function<int(u_int32_t)>& regrow,
                            const std::function<void(const DbException&)>& failed);
    // Reads the first len bytes of the record under the key of keylen bytes into head
    // (of a shorter record, all of it). Any Berkeley DB error goes to failed, which
    // ends the process. Returns the status of the read; data holds the bytes read.
    static int read_head(Db* table, char* keybuf, int keylen, char* head, int len, Dbt& data,
                         const std::function<void(const DbException&)>& failed);
    // Whether table holds a record under the key of keylen bytes; a Berkeley DB
    // error goes to failed, which ends the process.
    static bool has_record(Db* table, char* keybuf, int keylen,
                           const std::function<void(const DbException&)>& failed);
    // Regrowth of image buffers: the needed size rounded down to 1 KB, plus 2 KB.
    static int grown_image_buffer(u_int32_t needed);
};

#endif
