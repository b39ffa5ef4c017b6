// The raw tile table.
//
// Five B-tree files in the environment directory, mode 0600, no comparison function
// (keys are ordered by their bytes):
//
//     "image.db"        key:  slice:   int32 little-endian   (bytes 0-3)
//                             channel: int32 little-endian   (bytes 4-7)
//                             stack1:  int32 little-endian   (bytes 8-11, tile row)
//                             stack2:  int32 little-endian   (bytes 12-15, tile column)
//                       data: the stored image record (layout in wltcompress.cpp)
//     "image_lidx.db"   key: bytes 0-3 of the primary key   data: the primary key
//     "image_cidx.db"   key: bytes 4-7                      data: the primary key
//     "image_t1idx.db"  key: bytes 8-11                     data: the primary key
//     "image_t2idx.db"  key: bytes 12-15                    data: the primary key
//
// The index files hold sorted duplicates, so one index key lists every primary key
// with that value, in byte order. Berkeley DB maintains them through the key
// extractors below whenever the primary changes.

#include "dbimage.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "byteorder.h"
#include "fatal.h"
#include "wltcompress.h"

namespace {

// Starting buffer size for getrecord, which hands read_growing the grown_image_buffer function for
// sizing a larger buffer when a record does not fit.
const int kFirstReadSize = 16384;

// The 16 key bytes of one tile image. The constructor takes slice and channel first, while the
// public methods take stack1 and stack2 first; the parameters are plain ints, so a swapped pair
// compiles and addresses another record. Since the low byte comes first and keys compare by bytes,
// the stored order is not numeric: slice 256 (00 01 00 00) sorts before slice 1 (01 00 00 00).
struct primarykey {
    char bytes[16];
    primarykey(int slice, int channel, int stack1, int stack2)
    {
        write_le32(bytes, slice);
        write_le32(bytes + 4, channel);
        write_le32(bytes + 8, stack1);
        write_le32(bytes + 12, stack2);
    }
};

// Using a table that is not open is a fault of the calling program.
void require_open(const Db* handle)
{
    if (!handle) {
        std::cout << "ERROR raw image table used while closed\n";
        fatal_exit(1);
    }
}

int part_of_key(const Dbt* key, Dbt* result, int offset)
{
    // A primary key of another length is not one of ours: leave it out of the index.
    if (key->get_size() != 16)
        return DB_DONOTINDEX;
    // The index key points into the primary key's own memory. No DB_DBT_APPMALLOC flag is set, so
    // Berkeley DB does not try to free it.
    result->set_data(static_cast<char*>(key->get_data()) + offset);
    result->set_size(4);
    return 0;
}

// For error paths: a second exception from close is swallowed so that it cannot replace the one
// being handled. The pointer is taken by reference and nulled, so a null cursor or a repeated call
// does nothing.
void close_quietly(Dbc*& c)
{
    if (c) {
        try {
            c->close();
        } catch (DbException&) {
        }
        c = nullptr;
    }
}

// Appends the distinct 4-byte keys of an index, in byte order.
void distinct_keys(Db* index, std::vector<int>& out)
{
    // Keys are added behind whatever out already holds, and they come in byte order rather than
    // ascending: stored values 0, 1 and 256 arrive as 0, 256, 1. A caller that needs numeric order
    // has to sort.
    require_open(index);
    Dbc* c = nullptr;
    try {
        index->cursor(nullptr, &c, 0);
        char kbuf[4] = {0, 0, 0, 0};
        Dbt key;
        key.set_data(kbuf);
        key.set_ulen(sizeof kbuf);
        // With DB_DBT_USERMEM the cursor copies the current key into kbuf, which is why the loop
        // can read kbuf again after every step.
        key.set_flags(DB_DBT_USERMEM);
        Dbt data;
        keys_only(data);
        int ret = c->get(&key, &data, DB_FIRST);
        while (ret == 0) {
            out.push_back(read_le32(kbuf));
            // DB_NEXT_NODUP jumps over the remaining duplicates of the current key, so a value
            // shared by many tiles is appended once. A nonzero result, normally DB_NOTFOUND past
            // the last key, ends the loop.
            ret = c->get(&key, &data, DB_NEXT_NODUP);
        }
        c->close();
    } catch (DbException&) {
        close_quietly(c);
        throw;
    }
}

}  // namespace

int dbimage::bdb_slicekey(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return part_of_key(key, result, 0);
}

int dbimage::bdb_channelkey(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return part_of_key(key, result, 4);
}

int dbimage::bdb_stack1key(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return part_of_key(key, result, 8);
}

int dbimage::bdb_stack2key(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return part_of_key(key, result, 12);
}

dbimage::dbimage() : rowidx(nullptr), colidx(nullptr), sliceidx(nullptr), channelidx(nullptr)
{
    dbname = "image.db";
    files = {"image.db", "image_lidx.db", "image_t1idx.db", "image_t2idx.db", "image_cidx.db"};
}

dbimage::~dbimage()
{
    // An exception must not leave a destructor, so an error while closing is dropped here. A
    // caller that wants to see it calls close() beforehand.
    try {
        closeall();
    } catch (DbException&) {
    }
}

// Takes the five handles out of the members before touching them, so a second call finds nulls and
// does nothing, even if this one was cut short by an exception. The data is flushed first; then
// the index handles are closed before the primary they are associated with.
int dbimage::closeall()
{
    Db* indexes[4] = {rowidx, colidx, sliceidx, channelidx};
    rowidx = colidx = sliceidx = channelidx = nullptr;
    Db* primary = db;
    db = nullptr;
    if (primary) {
        primary->sync(0);
        for (Db* i : indexes)
            if (i)
                i->sync(0);
    }
    for (Db* i : indexes) {
        if (i) {
            i->close(0);
            delete i;
        }
    }
    if (primary) {
        primary->close(0);
        delete primary;
    }
    return 0;
}

int dbimage::close()
{
    return closeall();
}

int dbimage::init(DbEnv* e)
{
    // Releases the handles of an earlier init, which would otherwise be overwritten and lost.
    close();
    std::cout << "opening imagedb\n";
    env = e;
    lsn_reset();
    try {
        // Runs before this object opens the files. The indexes hold nothing that cannot be derived
        // from image.db: associate with DB_CREATE, further down, fills an empty index from the
        // primary's records.
        for (const char* index : {"image_lidx.db", "image_t1idx.db", "image_t2idx.db", "image_cidx.db"})
            rebuild_if_damaged(e, index, "image.db");
        db = new Db(e, 0);
        checksummed(db);
        u_int32_t envflags = 0;
        e->get_open_flags(&envflags);
        // DB_AUTO_COMMIT is an error in an environment without transactions, so the flags follow
        // how the environment was opened. With it, a put given no transaction commits by itself,
        // index changes included.
        const bool txn = (envflags & DB_INIT_TXN) != 0;
        const u_int32_t openflags = DB_CREATE | DB_THREAD | (txn ? DB_AUTO_COMMIT : 0);
        const u_int32_t assocflags = DB_CREATE | (txn ? DB_AUTO_COMMIT : 0);
        db->open(nullptr, "image.db", nullptr, DB_BTREE, openflags, 0600);

        rowidx = new Db(e, 0);
        colidx = new Db(e, 0);
        sliceidx = new Db(e, 0);
        channelidx = new Db(e, 0);
        // DB_DUPSORT has to be set before open. Many primary keys share one slice, channel, row or
        // column, so an index key needs duplicates, and the join in rowstacks works on sorted
        // ones.
        for (Db* index : {channelidx, sliceidx, rowidx, colidx}) {
            index->set_flags(DB_DUPSORT);
            checksummed(index);
        }
        sliceidx->open(nullptr, "image_lidx.db", nullptr, DB_BTREE, openflags, 0600);
        rowidx->open(nullptr, "image_t1idx.db", nullptr, DB_BTREE, openflags, 0600);
        colidx->open(nullptr, "image_t2idx.db", nullptr, DB_BTREE, openflags, 0600);
        channelidx->open(nullptr, "image_cidx.db", nullptr, DB_BTREE, openflags, 0600);

        std::cout << "associating...\n";
        // The associations have to be in place before the first put. DB_CREATE fills an index only
        // when it is empty, so a record written earlier would stay missing from an index that
        // already has entries.
        db->associate(nullptr, sliceidx, bdb_slicekey, assocflags);
        std::cout << "associating...\n";
        db->associate(nullptr, rowidx, bdb_stack1key, assocflags);
        std::cout << "associating...\n";
        db->associate(nullptr, colidx, bdb_stack2key, assocflags);
        std::cout << "associating...\n";
        db->associate(nullptr, channelidx, bdb_channelkey, assocflags);
    } catch (DbException&) {
        // Leave no half-open handle behind; the caller reports the error.
        Db* handles[5] = {rowidx, colidx, sliceidx, channelidx, db};
        // The members are nulled before closing so that the destructor or a later init does not
        // close these handles again. In the array the indexes again come before the primary.
        rowidx = colidx = sliceidx = channelidx = db = nullptr;
        for (Db* h : handles) {
            if (h) {
                try {
                    h->close(0);
                } catch (DbException&) {
                }
                delete h;
            }
        }
        // Exceptions from closing were handled inside the loop, so this passes on the original
        // failure.
        throw;
    }
    std::cout << "imagedb opened\n";
    return 0;
}

// Encodes the image and hands the bytes to putrecord. The encoder object owns those bytes, so it
// has to live until putrecord returns.
int dbimage::addimage(int stack1, int stack2, int slice, int channel, image2d& img)
{
    require_open(db);
    wltcompress record;
    record.compressimage(img, false);
    return putrecord(stack1, stack2, slice, channel, record.compressdata(), record.compresssize());
}

// Stores an already encoded record. The put has no DB_NOOVERWRITE flag, so an existing image under
// the same four numbers is replaced, and Berkeley DB updates the four indexes along with it.
int dbimage::putrecord(int stack1, int stack2, int slice, int channel, const char* record, int size)
{
    require_open(db);
    std::cout << "writing " << size << " bytes to db\n"
              << "compression: " << (double)size / 1048576.0 << "\n";

    primarykey k(slice, channel, stack1, stack2);
    Dbt key(k.bytes, sizeof k.bytes);
    // Dbt takes a non-const pointer, hence the cast; put only reads the bytes.
    Dbt data(const_cast<char*>(record), (u_int32_t)size);
    try {
        db->put(nullptr, &key, &data, 0);
    } catch (DbException& e) {
        std::cout << "DB EXCEPTION: " << e.what() << "\n";
        fatal_exit(1);
    }
    return 0;
}

namespace {

// The lines of a read that found nothing.
void report_missing(std::ostream& log, int stack1, int stack2, int slice, int channel, int ret)
{
    log << "failed to get\nstack " << stack1 << ":" << stack2 << " slice " << slice << " channel "
        << channel << "\n"
        << "ret: " << ret << "\n";
}

// Handed to the read helpers as their error handler. It does not return, so the code after those
// calls deals only with found and missing records.
[[noreturn]] void read_failed(const DbException& e)
{
    std::cout << "DB GET ERROR" << "\n" << e.what() << "\n";
    std::cout << "ERROR the raw tile table cannot be read: its file is damaged\n";
    fatal_exit(1);
}

}  // namespace

int dbimage::getrecord(int stack1, int stack2, int slice, int channel, storedrecord& record,
                       std::ostream& log)
{
    require_open(db);
    primarykey k(slice, channel, stack1, stack2);
    int size = kFirstReadSize;
    std::unique_ptr<char[]> buf(new char[size]);
    Dbt data;
    int ret = read_growing(db, k.bytes, sizeof k.bytes, buf, size, data, grown_image_buffer,
                           read_failed);
    if (ret != 0) {
        report_missing(log, stack1, stack2, slice, channel, ret);
        return ret;
    }
    // Reached only on success, so the caller's record keeps its old content when the image is
    // missing. The size comes from data because the buffer may be larger than the record.
    record.bytes = std::move(buf);
    record.size = (int)data.get_size();
    return 0;
}

int dbimage::decoderecord(int stack1, int stack2, int slice, int channel,
                          const storedrecord& record, image2d& out, std::string& error)
{
    const int ret = wltcompress::decodeimage(out, record.bytes.get(), record.size, error);
    // For -2 the message is composed here, where the tile's numbers are known; for other failures
    // error stays as decodeimage left it. Either way the caller sees -1.
    if (ret == -2) {
        std::ostringstream s;
        s << "ERROR stored image of stack " << stack1 << ":" << stack2 << " slice " << slice
          << " channel " << channel << " cannot be rebuilt\n";
        error = s.str();
    }
    return ret == 0 ? 0 : -1;
}

// Read and decode in one go. A missing image is returned as the Berkeley DB result with out
// untouched, while a record that cannot be decoded ends the process.
int dbimage::getimage(int stack1, int stack2, int slice, int channel, image2d& out)
{
    storedrecord record;
    int ret = getrecord(stack1, stack2, slice, channel, record, std::cout);
    if (ret != 0)
        return ret;
    std::string error;
    if (decoderecord(stack1, stack2, slice, channel, record, out, error) != 0) {
        std::cout << error;
        fatal_exit(1);
    }
    return 0;
}

// Reads just the first 12 bytes of the record, with the rows at byte 0 and the columns at byte 4,
// which spares decoding the image. On a missing image rows and cols keep their values.
int dbimage::getsize(int stack1, int stack2, int slice, int channel, int& rows, int& cols)
{
    require_open(db);
    primarykey k(slice, channel, stack1, stack2);
    char head[12];
    Dbt data;
    int ret = read_head(db, k.bytes, sizeof k.bytes, head, sizeof head, data, read_failed);
    if (ret != 0) {
        report_missing(std::cout, stack1, stack2, slice, channel, ret);
        return ret;
    }
    // A record shorter than the head, say 9 bytes, yields -1 for both and so takes the same path
    // as a negative stored size.
    const int r = data.get_size() == sizeof head ? read_le32(head) : -1;
    const int c = data.get_size() == sizeof head ? read_le32(head + 4) : -1;
    if (r < 0 || c < 0) {
        // A head that no image has: the whole decode reports the damage.
        image2d img;
        ret = getimage(stack1, stack2, slice, channel, img);
        // getimage ends the process on a record it cannot decode, so a nonzero ret here means that
        // the second read did not find the image.
        if (ret == 0) {
            rows = img.height;
            cols = img.width;
        }
        return ret;
    }
    rows = r;
    cols = c;
    return 0;
}

// False means that no such record was found; a read error ends the process instead of looking like
// a missing image.
bool dbimage::hasimage(int stack1, int stack2, int slice, int channel)
{
    require_open(db);
    primarykey k(slice, channel, stack1, stack2);
    return has_record(db, k.bytes, sizeof k.bytes, read_failed);
}

// Unlike getchannels and getslices, an error here returns -1 and the process goes on; out may then
// already hold the rows read before the error.
int dbimage::rows(std::vector<int>& out)
{
    try {
        distinct_keys(rowidx, out);
    } catch (DbException& e) {
        std::cout << "got exception\n" << e.what() << "\n";
        return -1;
    }
    return 0;
}

int dbimage::getchannels(std::vector<int>& out)
{
    try {
        distinct_keys(channelidx, out);
    } catch (DbException& e) {
        std::cout << "ERROR GETCHANNELS\n" << e.what() << "\n";
        fatal_exit(1);
    }
    return 0;
}

int dbimage::getslices(std::vector<int>& out)
{
    try {
        distinct_keys(sliceidx, out);
    } catch (DbException& e) {
        std::cout << e.what() << "\n";
        std::cout << "ERROR the slice index of the raw tile table cannot be read\n";
        fatal_exit(1);
    }
    return 0;
}

// Replaces out with the columns that have an image in this row, in any slice or channel. The
// std::set puts them in ascending numeric order, which the index's byte order would not give. A
// row without images gives an empty list.
int dbimage::rowtiles(int row, std::vector<int>& out)
{
    require_open(rowidx);
    Dbc* cursor = nullptr;
    try {
        rowidx->cursor(nullptr, &cursor, 0);
        char rowkey[4];
        write_le32(rowkey, row);
        Dbt key(rowkey, 4);
        key.set_ulen(4);
        key.set_flags(DB_DBT_USERMEM);
        char pk[16];
        Dbt pkey;
        pkey.set_data(pk);
        pkey.set_ulen(sizeof pk);
        pkey.set_flags(DB_DBT_USERMEM);
        Dbt data;
        keys_only(data);
        std::set<int> columns;
        // The row index lists the primary key of every image of the row.
        int ret = cursor->pget(&key, &pkey, &data, DB_SET);
        while (ret == 0) {
            // One tile occurs once per slice and channel: with 2 slices and 3 channels the same
            // column turns up 6 times, and the set keeps one.
            if (pkey.get_size() == sizeof pk) columns.insert(read_le32(pk + 12));
            ret = cursor->pget(&key, &pkey, &data, DB_NEXT_DUP);
        }
        cursor->close();
        cursor = nullptr;
        out.assign(columns.begin(), columns.end());
    } catch (DbException& e) {
        std::cout << "ERROR listing the tiles of row " << row << "\n" << e.what() << "\n";
        close_quietly(cursor);
        fatal_exit(1);
    }
    return 0;
}

// Like rowtiles, but limited to slice 0. It intersects the primary keys listed under the row with
// those listed under slice 0: if row 3 has column 5 in slice 0 and column 7 only in slice 1, the
// result is just 5.
int dbimage::rowstacks(int row, std::vector<int>& out)
{
    Dbc* rowcur = nullptr;
    Dbc* slicecur = nullptr;
    Dbc* joincur = nullptr;
    require_open(db);
    try {
        rowidx->cursor(nullptr, &rowcur, 0);
        sliceidx->cursor(nullptr, &slicecur, 0);
        char rowkey[4], slicekey[4];
        write_le32(rowkey, row);
        write_le32(slicekey, 0);
        Dbt rk(rowkey, 4), sk(slicekey, 4);
        Dbt rd, sd;
        keys_only(rd);
        keys_only(sd);
        // DB_SET places each cursor on its key's duplicates, and those two positions define what
        // the join intersects.
        const int rowret = rowcur->get(&rk, &rd, DB_SET);
        const int sliceret = slicecur->get(&sk, &sd, DB_SET);

        std::set<int> columns;
        // A join over a cursor that failed to position leaves the environment
        // unusable, and there is nothing to join anyway.
        if (rowret == 0 && sliceret == 0) {
            // Berkeley DB finds the end of the cursor list by the null entry.
            Dbc* list[3] = {rowcur, slicecur, nullptr};
            db->join(list, &joincur, 0);
            char pk[16];
            Dbt key;
            key.set_data(pk);
            key.set_ulen(sizeof pk);
            key.set_flags(DB_DBT_USERMEM);
            Dbt data;
            keys_only(data);
            while (joincur->get(&key, &data, 0) == 0) {
                if (key.get_size() == sizeof pk)
                    columns.insert(read_le32(pk + 12));
            }
        }
        out.assign(columns.begin(), columns.end());
        // The join cursor works through rowcur and slicecur, so it has to be closed before them.
        // Nulling each pointer keeps the handler below from closing a cursor twice.
        if (joincur) {
            joincur->close();
            joincur = nullptr;
        }
        rowcur->close();
        rowcur = nullptr;
        slicecur->close();
        slicecur = nullptr;
    } catch (DbException& e) {
        std::cout << "got exception in get stacks in row\n" << e.what() << "\n";
        std::cout << "ERROR the tiles of row " << row << " cannot be listed: the raw tile table's "
                  << "index files are damaged\n";
        // Same order as in the normal path, the join cursor first; cursors that were never opened
        // are null and skipped.
        close_quietly(joincur);
        close_quietly(rowcur);
        close_quietly(slicecur);
        fatal_exit(1);
    }
    return 0;
}
