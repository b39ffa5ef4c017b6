// The aligned-set tables. Seven B-tree files in the environment directory, all
// integers 32-bit signed little-endian, packed, no header, magic or version field:
//
//   "imagealn_set.db"               key aid: int32 -> set record
//                                   keys in numeric order (bdb_compare_int)
//   "imagealn_set_iter_idx.db"      key iteration: int32 (bytes 0-3 of the set record)
//                                   -> aid; unsorted duplicates, numeric key order
//   "imagealn_image.db"             key {aid: int32, slice: int32, channel: int32}
//                                   (12 bytes) -> stored image record
//   "imagealn_image_id_idx.db"      key aid: int32 (bytes 0-3 of the image key)
//                                   -> image key; unsorted duplicates
//   "imagealn_image_channel_idx.db" key: bytes 8-9 of the image key (the low half of
//                                   the channel) -> image key; unsorted duplicates
//   "imagealn_mask.db"              key aid: int32 -> stored image record of the mask
//   "imagealn_conn.db"              key iteration: int32 -> link list
//
// Files without a comparator order their keys by bytes. Unsorted duplicates keep
// the primary keys of one index key in the order they were written.
//
// Set record, 8 + 12 * count bytes:
//     iteration: int32          level of the set (also the index key); a set whose
//                               images are still being written holds -1 - level
//                               (so -1 for level 0) until it is finished
//     count: int32              number of members
//     count times:
//       member: int32           level 0: tile row * 32 + tile column;
//                               level n > 0: aid of a set of level n - 1
//       x: int32                row offset of the member in the set, pixels
//       y: int32                column offset, pixels
//
// Link list, 24 * count bytes (an empty list is stored as 4 zero bytes):
//     count times:
//       aid: int32              the set that owns the link
//       other: int32            the linked set of the same iteration
//       xmin, ymin: int32       lowest row and column translation of other
//       xmax, ymax: int32       highest row and column translation
//
// Images and masks are stored image records (wltcompress.cpp): quantised by
// 2^24 (images also checked for whole values), integer wavelet pyramid, bzip2.

#include "dbalnimage.h"

#include <climits>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>

#include "byteorder.h"
#include "fatal.h"
#include "image2d.h"
#include "wltcompress.h"

namespace {

const int kImageBufferStart = 4194304;   // first read of an image or mask: 4 MB
const int kSetBufferStart = 1024;        // first read of a set record
const int kLinkBufferStart = 768;        // first read of a link list: 32 links
const int kLinkBytes = 24;
const int kMaxTileColumn = 32;           // level-0 member code row * 32 + column

void usermem(Dbt& dbt, void* buffer, int size)
{
    dbt.set_data(buffer);
    dbt.set_ulen(static_cast<u_int32_t>(size));
    dbt.set_flags(DB_DBT_USERMEM);
}

// A key handed in to a read. Handles opened with DB_THREAD want a memory flag on
// every key a read is given, also one that is only looked up.
void inkey(Dbt& key, char* buffer, int size)
{
    key.set_data(buffer);
    key.set_size(static_cast<u_int32_t>(size));
    key.set_ulen(static_cast<u_int32_t>(size));
    key.set_flags(DB_DBT_USERMEM);
}

// The 12-byte key of a set image.
void image_key(char* keybuf, int aid, int slice, int channel)
{
    write_le32(keybuf, aid);
    write_le32(keybuf + 4, slice);
    write_le32(keybuf + 8, channel);
}

[[noreturn]] void db_exception(const DbException& e)
{
    std::cout << "DB EXCEPTION: " << e.what() << "\n";
    std::cout << "ERROR the aligned-set tables cannot be read or written\n";
    fatal_exit(1);
}

// Hands take every primary key (pkeylen bytes, at most 12) that the index, a
// secondary with duplicates, files under the 4-byte key value, in stored order.
// Berkeley DB errors are thrown to the caller.
void walk_index(Db* index, int value, int pkeylen, const std::function<void(const char*)>& take)
{
    Dbc* cursor = nullptr;
    index->cursor(nullptr, &cursor, 0);
    char keybuf[4];
    write_le32(keybuf, value);
    char pkeybuf[12];
    Dbt key;
    inkey(key, keybuf, 4);
    Dbt pkey;
    usermem(pkey, pkeybuf, pkeylen);
    Dbt data;
    keys_only(data);
    int ret = cursor->pget(&key, &pkey, &data, DB_SET);
    while (ret == 0) {
        take(pkeybuf);
        ret = cursor->pget(&key, &pkey, &data, DB_NEXT_DUP);
    }
    cursor->close();
}

// The stored iteration of an unfinished set of an iteration, and back: -1 - n both
// ways, so that 0 and above are finished and below 0 unfinished.
int unfinished_iteration(int iteration)
{
    return -1 - iteration;
}

u_int32_t env_open_flags(DbEnv* env)
{
    u_int32_t flags = 0;
    env->get_open_flags(&flags);
    return flags;
}

}  // namespace

int bdb_getiteration(Db*, const Dbt*, const Dbt* data, Dbt* result)
{
    if (data->get_size() < 4) return DB_DONOTINDEX;
    result->set_data(data->get_data());
    result->set_size(4);
    return 0;
}

int bdb_image_getid(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    if (key->get_size() < 4) return DB_DONOTINDEX;
    result->set_data(key->get_data());
    result->set_size(4);
    return 0;
}

int bdb_image_getchannel(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    if (key->get_size() < 12) return DB_DONOTINDEX;
    result->set_data(static_cast<char*>(key->get_data()) + 8);
    result->set_size(2);
    return 0;
}

int bdb_compare_int(Db*, const Dbt* a, const Dbt* b)
{
    // Every key of the files using this order is 4 bytes; anything shorter sorts
    // by length so that the order stays total.
    if (a->get_size() < 4 || b->get_size() < 4)
        return static_cast<int>(a->get_size()) - static_cast<int>(b->get_size());
    int x = read_le32(static_cast<const char*>(a->get_data()));
    int y = read_le32(static_cast<const char*>(b->get_data()));
    return x < y ? -1 : (x > y ? 1 : 0);
}

dbalnimage::dbalnimage()
    : maskdb(nullptr), imagedb(nullptr), conndb(nullptr), iterdb(nullptr), imageiddb(nullptr),
      imagechanneldb(nullptr)
{
    dbname = "imagealn_set.db";
    files = {"imagealn_set.db",          "imagealn_mask.db",         "imagealn_image.db",
             "imagealn_conn.db",         "imagealn_set_iter_idx.db", "imagealn_image_id_idx.db",
             "imagealn_image_channel_idx.db"};
}

dbalnimage::~dbalnimage()
{
    close();
}

int dbalnimage::closehandles()
{
    Db** all[] = {&imageiddb, &imagechanneldb, &iterdb, &imagedb, &maskdb, &conndb, &db};
    for (Db** h : all) {
        delete *h;
        *h = nullptr;
    }
    return 0;
}

int dbalnimage::close()
{
    if (db) {
        try {
            Db* syncorder[] = {db, imagedb, iterdb, imageiddb, imagechanneldb, maskdb, conndb};
            for (Db* h : syncorder)
                if (h) h->sync(0);
            // Every index before its primary.
            Db* closeorder[] = {imageiddb, imagechanneldb, iterdb, imagedb, maskdb, conndb, db};
            for (Db* h : closeorder)
                if (h) h->close(0);
        } catch (DbException& e) {
            closehandles();
            db_exception(e);
        }
    }
    closehandles();
    return 0;
}

int dbalnimage::init(DbEnv* e)
{
    close();
    env = e;
    lsn_reset();
    try {
        rebuild_if_damaged(e, "imagealn_set_iter_idx.db", "imagealn_set.db");
        rebuild_if_damaged(e, "imagealn_image_id_idx.db", "imagealn_image.db");
        rebuild_if_damaged(e, "imagealn_image_channel_idx.db", "imagealn_image.db");
        db = new Db(e, 0);
        iterdb = new Db(e, 0);
        imagedb = new Db(e, 0);
        imageiddb = new Db(e, 0);
        imagechanneldb = new Db(e, 0);
        maskdb = new Db(e, 0);
        conndb = new Db(e, 0);
        for (Db* h : {db, iterdb, imagedb, imageiddb, imagechanneldb, maskdb, conndb})
            checksummed(h);
        db->set_bt_compare(bdb_compare_int);
        iterdb->set_flags(DB_DUP);
        iterdb->set_bt_compare(bdb_compare_int);
        imageiddb->set_flags(DB_DUP);
        imagechanneldb->set_flags(DB_DUP);

        u_int32_t openflags = DB_CREATE | DB_THREAD;
        u_int32_t assocflags = DB_CREATE;
        if (env_open_flags(e) & DB_INIT_TXN) {
            openflags |= DB_AUTO_COMMIT;
            assocflags |= DB_AUTO_COMMIT;
        }
        auto open = [&](Db* h, const char* name) {
            if (h->open(nullptr, name, nullptr, DB_BTREE, openflags, 0600) != 0) {
                std::cout << "ERROR in dbaln open\n";
                fatal_exit(1);
            }
        };
        open(db, "imagealn_set.db");
        open(iterdb, "imagealn_set_iter_idx.db");
        db->associate(nullptr, iterdb, bdb_getiteration, assocflags);
        open(imagedb, "imagealn_image.db");
        open(imageiddb, "imagealn_image_id_idx.db");
        open(imagechanneldb, "imagealn_image_channel_idx.db");
        imagedb->associate(nullptr, imageiddb, bdb_image_getid, assocflags);
        imagedb->associate(nullptr, imagechanneldb, bdb_image_getchannel, assocflags);
        open(maskdb, "imagealn_mask.db");
        open(conndb, "imagealn_conn.db");
    } catch (DbException& ex) {
        std::cout << "ERROR in dbaln open\n" << ex.what() << "\n";
        fatal_exit(1);
    }
    return 0;
}

int dbalnimage::create_alignset_data(int iteration, std::vector<int>& members,
                                     std::vector<int>& xs, std::vector<int>& ys, char*& buffer,
                                     int& length)
{
    size_t n = members.size();
    if (xs.size() < n || ys.size() < n) {
        std::cout << "ERROR set record: " << n << " members but " << xs.size() << " x and "
                  << ys.size() << " y offsets\n";
        fatal_exit(1);
    }
    if (n > static_cast<size_t>((INT_MAX - 8) / 12)) {
        std::cout << "ERROR set record: too many members " << n << "\n";
        fatal_exit(1);
    }
    length = 8 + 12 * static_cast<int>(n);
    buffer = new char[length];
    write_le32(buffer, iteration);
    write_le32(buffer + 4, static_cast<int>(n));
    for (size_t i = 0; i < n; i++) {
        char* p = buffer + 8 + 12 * i;
        write_le32(p, members[i]);
        write_le32(p + 4, xs[i]);
        write_le32(p + 8, ys[i]);
    }
    return 0;
}

int dbalnimage::read_alignset_data(char* buffer, int length, int& iteration,
                                   std::vector<int>& members, std::vector<int>& xs,
                                   std::vector<int>& ys)
{
    if (length < 8) {
        std::cout << "read align data len error\n";
        std::cout << "ERROR an aligned-set record of " << length << " bytes is damaged: too short for its head\n";
        fatal_exit(1);
    }
    iteration = read_le32(buffer);
    int count = read_le32(buffer + 4);
    if (count < 0 || static_cast<long long>(count) * 12 + 8 != length) {
        std::cout << "read align data len error\n";
        std::cout << "ERROR an aligned-set record of " << length << " bytes is damaged: it does not hold the "
                  << count << " members it counts\n";
        fatal_exit(1);
    }
    members.clear();
    xs.clear();
    ys.clear();
    for (int i = 0; i < count; i++) {
        const char* p = buffer + 8 + 12 * i;
        members.push_back(read_le32(p));
        xs.push_back(read_le32(p + 4));
        ys.push_back(read_le32(p + 8));
    }
    return 0;
}

int dbalnimage::create_align(int iteration, std::vector<int>& members, std::vector<int>& xs,
                             std::vector<int>& ys, setstate state)
{
    // Negative iterations mark unfinished sets.
    if (iteration < 0) {
        std::cout << "ERROR a set cannot be stored in iteration " << iteration << "\n";
        fatal_exit(1);
    }
    int aid = 0;
    try {
        Dbc* cursor = nullptr;
        db->cursor(nullptr, &cursor, 0);
        char keybuf[4];
        char databuf[1024];
        Dbt key;
        usermem(key, keybuf, 4);
        Dbt data;
        keys_only(data);
        data.set_data(databuf);
        int ret = cursor->get(&key, &data, DB_LAST);
        cursor->close();
        if (ret != 0) {
            std::cout << "inserting first item\n";
            aid = 0;
        } else {
            int last = read_le32(keybuf);
            std::cout << "inserting " << last << "\n";
            if (last == INT_MAX) {
                std::cout << "ERROR no set id left after " << last << "\n";
                fatal_exit(1);
            }
            aid = last + 1;
        }
    } catch (DbException& e) {
        std::cout << "fail in dbalnimage create set, getid\n" << e.what() << "\n";
        fatal_exit(1);
    }

    char* record = nullptr;
    int length = 0;
    create_alignset_data(state == setstate::unfinished ? unfinished_iteration(iteration)
                                                       : iteration,
                         members, xs, ys, record, length);
    std::unique_ptr<char[]> owned(record);
    std::cout << "inserting data of length " << length << "\n";
    std::cout << "inserting " << aid << "\n";
    try {
        char keybuf[4];
        write_le32(keybuf, aid);
        Dbt key;
        inkey(key, keybuf, 4);
        Dbt data(record, static_cast<u_int32_t>(length));
        db->put(nullptr, &key, &data, 0);
        std::cout << "inserted new setid " << aid << "\n";
    } catch (DbException& e) {
        std::cout << "fail in dbalnimage create set put\n" << e.what() << "\n";
        std::cout << "ERROR cannot store the record of aligned set " << aid << "\n";
        fatal_exit(1);
    }
    return aid;
}

int dbalnimage::membercode(int row, int column)
{
    if (row < 0 || column < 0 || column >= kMaxTileColumn ||
        row > (INT_MAX - (kMaxTileColumn - 1)) / kMaxTileColumn)
        return -1;
    return row * kMaxTileColumn + column;
}

int dbalnimage::create_firstaln_set(std::vector<int>& rows, std::vector<int>& cols,
                                    std::vector<int>& xs, std::vector<int>& ys, setstate state)
{
    if (cols.size() < rows.size()) {
        std::cout << "ERROR set of raw tiles: " << rows.size() << " rows but " << cols.size()
                  << " columns\n";
        fatal_exit(1);
    }
    std::vector<int> members;
    for (size_t i = 0; i < rows.size(); i++) {
        int code = membercode(rows[i], cols[i]);
        if (code < 0) {
            std::cout << "ERROR raw tile row " << rows[i] << " column " << cols[i]
                      << " cannot be stored in a set (columns 0 to 31 only)\n";
            fatal_exit(1);
        }
        members.push_back(code);
    }
    return create_align(0, members, xs, ys, state);
}

void dbalnimage::read_set_record(int aid, std::unique_ptr<char[]>& buffer, Dbt& data,
                                 const std::function<int(u_int32_t)>& regrow)
{
    char keybuf[4];
    write_le32(keybuf, aid);
    int size = kSetBufferStart;
    buffer.reset(new char[size]);
    if (read_growing(db, keybuf, 4, buffer, size, data, regrow, db_exception) != 0) {
        std::cout << "aid not found: " << aid << "\n";
        std::cout << "ERROR aligned set " << aid << " has no record\n";
        fatal_exit(1);
    }
}

int dbalnimage::finish_align(int aid)
{
    std::unique_ptr<char[]> buffer;
    Dbt data;
    read_set_record(aid, buffer, data, [](u_int32_t needed) { return static_cast<int>(needed); });
    if (data.get_size() < 4) {
        std::cout << "read align data len error\n";
        std::cout << "ERROR the record of aligned set " << aid << " is damaged: too short for its head\n";
        fatal_exit(1);
    }
    const int stored = read_le32(buffer.get());
    if (stored >= 0) return 0;
    // The same record with its iteration: the iteration index drops the entry under
    // the mark and appends one under the iteration.
    write_le32(buffer.get(), unfinished_iteration(stored));
    char keybuf[4];
    write_le32(keybuf, aid);
    try {
        Dbt key;
        inkey(key, keybuf, 4);
        Dbt record(buffer.get(), data.get_size());
        db->put(nullptr, &key, &record, 0);
    } catch (DbException& e) {
        db_exception(e);
    }
    return 0;
}

int dbalnimage::get_alignedset_data(int aid, int& iteration, std::vector<int>& members,
                                    std::vector<int>& xs, std::vector<int>& ys)
{
    std::cout << "reading aligned set data " << aid << "\n";
    std::unique_ptr<char[]> buffer;
    Dbt data;
    read_set_record(aid, buffer, data, [](u_int32_t needed) {
        int next = static_cast<int>(needed) * 2;
        std::cout << "reallocating " << next << "\n";
        return next;
    });
    std::cout << "read " << data.get_size() << " bytes\n";
    read_alignset_data(buffer.get(), static_cast<int>(data.get_size()), iteration, members, xs,
                       ys);
    return 0;
}

int dbalnimage::checkaid(int aid)
{
    char keybuf[4];
    write_le32(keybuf, aid);
    // The iteration only: it tells an unfinished set.
    char head[4];
    Dbt data;
    const int ret = read_head(db, keybuf, 4, head, sizeof head, data, [](const DbException& e) {
        std::cout << e.what() << "\n";
        fatal_exit(1);
    });
    if (ret != 0) return 0;
    if (data.get_size() == sizeof head && read_le32(head) < 0) {
        std::cout << "ERROR set " << aid
                  << " is incomplete: the run that built it stopped before all its images "
                     "were written\n";
        return 0;
    }
    return 1;
}

int dbalnimage::get_align_sets(int iteration, std::vector<int>& aids)
{
    aids.clear();
    try {
        walk_index(iterdb, iteration, 4, [&](const char* pkey) { aids.push_back(read_le32(pkey)); });
    } catch (DbException& e) {
        db_exception(e);
    }
    return 0;
}

int dbalnimage::get_iterations(std::vector<int>& iterations)
{
    iterations.clear();
    // Finished sets are the index entries under keys 0 and above.
    walk_iterindex(true, [&](int iteration, int) {
        iterations.push_back(iteration);
        return true;
    });
    return 0;
}

void dbalnimage::walk_iterindex(bool finished, const std::function<bool(int, int)>& visit)
{
    Dbc* cursor = nullptr;
    try {
        iterdb->cursor(nullptr, &cursor, 0);
        char keybuf[4];
        write_le32(keybuf, 0);
        char pkeybuf[4];
        Dbt key;
        inkey(key, keybuf, 4);
        Dbt pkey;
        usermem(pkey, pkeybuf, 4);
        Dbt data;
        keys_only(data);
        int ret = cursor->pget(&key, &pkey, &data, finished ? DB_SET_RANGE : DB_FIRST);
        while (ret == 0 && visit(read_le32(keybuf), read_le32(pkeybuf)))
            ret = cursor->pget(&key, &pkey, &data, finished ? DB_NEXT_NODUP : DB_NEXT);
        Dbc* done = cursor;
        cursor = nullptr;
        done->close();
    } catch (DbException& e) {
        try {
            if (cursor) cursor->close();
        } catch (DbException&) {
        }
        db_exception(e);
    }
}

int dbalnimage::deleteset(int aid, bool withmask)
{
    DbTxn* txn = nullptr;
    Dbc* cursor = nullptr;
    int count = 0;
    try {
        // An environment opened without transactions deletes without one.
        if (env_open_flags(env) & DB_INIT_TXN) env->txn_begin(nullptr, &txn, 0);
        imageiddb->cursor(txn, &cursor, 0);
        char keybuf[4];
        write_le32(keybuf, aid);
        for (;;) {
            Dbt key;
            inkey(key, keybuf, 4);
            Dbt data;
            keys_only(data);
            if (cursor->get(&key, &data, DB_SET) != 0) break;
            cursor->del(0);
            count++;
        }
        Dbc* done = cursor;
        cursor = nullptr;
        done->close();
        if (withmask) {
            Dbt key;
            inkey(key, keybuf, 4);
            maskdb->del(txn, &key, 0);  // DB_NOTFOUND: the set had no mask yet
        }
        // The record last: without a transaction, a deletion that stops half-way
        // leaves the set as it was seen before, only with fewer images.
        Dbt key;
        inkey(key, keybuf, 4);
        db->del(txn, &key, 0);
        if (txn) txn->commit(0);
    } catch (DbException&) {
        // Nothing of a failed deletion stays: the cursor goes before the transaction.
        try {
            if (cursor) cursor->close();
            if (txn) txn->abort();
        } catch (DbException&) {
        }
        throw;
    }
    return count;
}

int dbalnimage::deleteaid(int aid)
{
    try {
        const int count = deleteset(aid, false);
        std::cout << "deleted " << count << " images\n";
    } catch (DbException& e) {
        db_exception(e);
    }
    return 0;
}

int dbalnimage::unfinished_sets(std::vector<std::pair<int, int>>& found)
{
    found.clear();
    // Unfinished sets are the index entries under negative keys, which the numeric
    // key order puts first.
    walk_iterindex(false, [&](int key, int aid) {
        if (key >= 0)
            return false;
        found.emplace_back(aid, unfinished_iteration(key));
        return true;
    });
    return 0;
}

int dbalnimage::get_unfinished_sets(std::vector<int>& aids)
{
    std::vector<std::pair<int, int>> found;
    unfinished_sets(found);
    aids.clear();
    for (const auto& f : found) aids.push_back(f.first);
    return 0;
}

int dbalnimage::remove_unfinished()
{
    std::vector<std::pair<int, int>> found;
    unfinished_sets(found);
    for (const auto& f : found) {
        try {
            const int count = deleteset(f.first, true);
            std::cout << "removing unfinished set " << f.first << " of iteration " << f.second
                      << ": " << count << " images\n";
        } catch (DbException& e) {
            db_exception(e);
        }
    }
    return static_cast<int>(found.size());
}

int dbalnimage::add_aligned_image(int aid, int slice, int channel, image2d* img)
{
    wltcompress c;
    c.compressimage(*img, true);
    return put_aligned_record(aid, slice, channel, img->height, img->width, c.compressdata(),
                              c.compresssize());
}

int dbalnimage::put_aligned_record(int aid, int slice, int channel, int rows, int cols,
                                   const char* record, int size)
{
    std::cout << "adding aligned image: " << aid << " slice " << slice << " channel " << channel
              << " " << rows << "x" << cols << " " << size << " bytes\n";
    char keybuf[12];
    image_key(keybuf, aid, slice, channel);
    try {
        Dbt key;
        inkey(key, keybuf, 12);
        Dbt data(const_cast<char*>(record), static_cast<u_int32_t>(size));
        imagedb->put(nullptr, &key, &data, 0);

        std::unique_ptr<char[]> back(new char[size > 0 ? size : 1]);
        Dbt readkey;
        inkey(readkey, keybuf, 12);
        Dbt readdata;
        usermem(readdata, back.get(), size);
        int ret = imagedb->get(nullptr, &readkey, &readdata, 0);
        if (ret != 0 || static_cast<int>(readdata.get_size()) != size ||
            std::memcmp(back.get(), record, size) != 0) {
            std::cout << "SET FAILED!!!\n";
            std::cout << "ERROR slice " << slice << " channel " << channel << " of aligned set " << aid
                      << " did not read back as it was written\n";
            fatal_exit(1);
        }
    } catch (DbException& e) {
        db_exception(e);
    }
    std::cout << "SET: " << aid << " " << slice << " " << channel << "\n";
    return 0;
}

namespace {

// The lines of a set image that is not there.
void report_missing_image(std::ostream& log, int aid, int slice, int channel, int ret)
{
    log << "failed to get aligned image\n"
        << aid << " slice: " << slice << " channel: " << channel << "\n"
        << "ret: " << ret << "\n";
}

}  // namespace

int dbalnimage::get_aligned_record(int aid, int slice, int channel, storedrecord& record,
                                   std::ostream& log)
{
    char keybuf[12];
    image_key(keybuf, aid, slice, channel);
    int size = kImageBufferStart;
    std::unique_ptr<char[]> buffer(new char[size]);
    Dbt data;
    int ret = read_growing(imagedb, keybuf, 12, buffer, size, data, grown_image_buffer, db_exception);
    if (ret != 0) {
        report_missing_image(log, aid, slice, channel, ret);
        return ret;
    }
    record.bytes = std::move(buffer);
    record.size = static_cast<int>(data.get_size());
    return 0;
}

int dbalnimage::decode_aligned_record(const storedrecord& record, image2d& img, std::string& error)
{
    if (record.size == 0) {
        error = "ERROR record size = 0\n";
        return -1;
    }
    // A pyramid that cannot be inverted leaves the image as it was.
    return wltcompress::decodeimage(img, record.bytes.get(), record.size, error) == -1 ? -1 : 0;
}

int dbalnimage::get_aligned_image(int aid, int slice, int channel, image2d* img)
{
    storedrecord record;
    int ret = get_aligned_record(aid, slice, channel, record, std::cout);
    if (ret != 0) return ret;
    std::string error;
    if (decode_aligned_record(record, *img, error) != 0) {
        std::cout << error;
        fatal_exit(1);
    }
    return 0;
}

int dbalnimage::get_aligned_size(int aid, int slice, int channel, int& rows, int& cols)
{
    char keybuf[12];
    image_key(keybuf, aid, slice, channel);
    char head[12];
    Dbt data;
    int ret = read_head(imagedb, keybuf, 12, head, sizeof head, data, db_exception);
    if (ret != 0) {
        report_missing_image(std::cout, aid, slice, channel, ret);
        return ret;
    }
    const bool whole = data.get_size() == sizeof head;
    const int r = whole ? read_le32(head) : -1;
    const int c = whole ? read_le32(head + 4) : -1;
    if (r < 0 || c < 0) {
        // A head that no image has: the whole decode reports the damage.
        image2d img;
        ret = get_aligned_image(aid, slice, channel, &img);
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

bool dbalnimage::has_aligned_image(int aid, int slice, int channel)
{
    char keybuf[12];
    image_key(keybuf, aid, slice, channel);
    return has_record(imagedb, keybuf, 12, db_exception);
}

int dbalnimage::get_keys_of_aid(int aid, std::set<int>& out, int offset)
{
    out.clear();
    walk_index(imageiddb, aid, 12,
               [&](const char* pkey) { out.insert(read_le32(pkey + offset)); });
    return 0;
}

int dbalnimage::get_slices(int aid, std::set<int>& slices)
{
    try {
        get_keys_of_aid(aid, slices, 4);
    } catch (DbException& e) {
        db_exception(e);
    }
    return 0;
}

int dbalnimage::get_channels(int aid, std::set<int>& channels)
{
    std::cout << "trying to find aid: " << aid << "\n";
    try {
        get_keys_of_aid(aid, channels, 8);
    } catch (DbException& e) {
        std::cout << e.what() << "\n"
                  << "need " << 4 << "bytes\n"
                  << "allocated " << 12;
        std::cout << "\nERROR cannot read the channels of aligned set " << aid << "\n";
        fatal_exit(1);
    }
    return 0;
}

int dbalnimage::getslices(int aid, std::vector<int>& v)
{
    std::set<int> s;
    get_slices(aid, s);
    v.insert(v.end(), s.begin(), s.end());
    return 0;
}

int dbalnimage::getchannels(int aid, std::vector<int>& v)
{
    std::set<int> s;
    get_channels(aid, s);
    v.insert(v.end(), s.begin(), s.end());
    return 0;
}

int dbalnimage::image_ids(int aid, std::vector<int>& slices, std::vector<int>& channels)
{
    std::set<int> s;
    std::set<int> c;
    try {
        get_keys_of_aid(aid, s, 4);
        get_keys_of_aid(aid, c, 8);
    } catch (DbException& e) {
        db_exception(e);
    }
    slices.assign(s.begin(), s.end());
    channels.assign(c.begin(), c.end());
    return 0;
}

int dbalnimage::set_aligned_mask(int aid, image2d* mask)
{
    wltcompress c;
    c.compressimage(*mask, false);
    return put_aligned_mask(aid, mask->height, mask->width, c.compressdata(), c.compresssize());
}

int dbalnimage::put_aligned_mask(int aid, int rows, int cols, const char* record, int size)
{
    std::cout << "adding mask image: " << aid << " " << rows << "x" << cols << " " << size
              << " bytes\n";
    char keybuf[4];
    write_le32(keybuf, aid);
    try {
        Dbt key;
        inkey(key, keybuf, 4);
        Dbt data(const_cast<char*>(record), static_cast<u_int32_t>(size));
        maskdb->put(nullptr, &key, &data, 0);
    } catch (DbException& e) {
        db_exception(e);
    }
    return 0;
}

int dbalnimage::get_aligned_mask(int aid, image2d* img)
{
    char keybuf[4];
    write_le32(keybuf, aid);
    int size = kImageBufferStart;
    std::unique_ptr<char[]> buffer(new char[size]);
    Dbt data;
    int ret = read_growing(
        maskdb, keybuf, 4, buffer, size, data,
        [](u_int32_t needed) {
            std::cout << "buffer too small\n";
            return grown_image_buffer(needed);
        },
        db_exception);
    if (ret != 0) {
        std::cout << "failed to get aligned map\n" << aid << "\n";
        if (ret == DB_NOTFOUND) std::cout << "ERROR: key not found\n" << 4 << "\n";
        std::cout << "ret: " << ret << "\n";
        fatal_exit(1);
    }
    std::cout << "got record of size: " << data.get_size() << "\n";
    if (data.get_size() == 0) {
        std::cout << "ERROR got record of size 0\n";
        fatal_exit(1);
    }
    wltcompress c;
    c.decompressimage(*img, buffer.get(), static_cast<int>(data.get_size()));
    std::cout << "imagesz: " << img->height << " " << img->width << "\n";
    return 0;
}

int dbalnimage::set_imconnection(int iteration, std::vector<image_conn>& links)
{
    size_t bytes = links.empty() ? 4 : links.size() * kLinkBytes;
    std::vector<char> record(bytes, 0);
    for (size_t i = 0; i < links.size(); i++) {
        char* p = record.data() + i * kLinkBytes;
        const image_conn& l = links[i];
        write_le32(p, l.aid);
        write_le32(p + 4, l.other);
        write_le32(p + 8, l.xmin);
        write_le32(p + 12, l.ymin);
        write_le32(p + 16, l.xmax);
        write_le32(p + 20, l.ymax);
    }
    char keybuf[4];
    write_le32(keybuf, iteration);
    try {
        Dbt key;
        inkey(key, keybuf, 4);
        Dbt data(record.data(), static_cast<u_int32_t>(bytes));
        conndb->put(nullptr, &key, &data, 0);
    } catch (DbException& e) {
        db_exception(e);
    }
    return 0;
}

int dbalnimage::get_imconnection(int iteration, std::vector<image_conn>& links)
{
    char keybuf[4];
    write_le32(keybuf, iteration);
    int size = kLinkBufferStart;
    std::unique_ptr<char[]> buffer(new char[size]);
    Dbt data;
    int ret = read_growing(
        conndb, keybuf, 4, buffer, size, data,
        [](u_int32_t needed) {
            return static_cast<int>(needed / kLinkBytes) * kLinkBytes + 2 * kLinkBytes;
        },
        [](const DbException& e) {
            std::cout << "DB GET ERROR" << "\n" << e.what() << "\n";
            std::cout << "ERROR the aligned-set links cannot be read: their file is damaged\n";
            fatal_exit(1);
        });
    links.clear();
    if (ret != 0) return ret;
    // Whole records only; the 4-byte empty list holds none.
    size_t count = data.get_size() / kLinkBytes;
    for (size_t i = 0; i < count; i++) {
        const char* p = buffer.get() + i * kLinkBytes;
        image_conn l;
        l.aid = read_le32(p);
        l.other = read_le32(p + 4);
        l.xmin = read_le32(p + 8);
        l.ymin = read_le32(p + 12);
        l.xmax = read_le32(p + 16);
        l.ymax = read_le32(p + 20);
        links.push_back(l);
    }
    return ret;
}

int dbalnimage::deleteconnection(int iteration)
{
    char keybuf[4];
    write_le32(keybuf, iteration);
    Dbt key;
    inkey(key, keybuf, 4);
    try {
        return conndb->del(nullptr, &key, 0);
    } catch (DbException& e) {
        db_exception(e);
    }
}
