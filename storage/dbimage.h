#ifndef DBIMAGE_H
#define DBIMAGE_H

#include <db_cxx.h>

#include <ostream>
#include <string>
#include <vector>

#include "dbtable.h"
#include "image2d.h"

// The raw tile table: one stored image record per (slice, channel, tile row, tile
// column) in "image.db", with four index files giving access by slice
// ("image_lidx.db"), channel ("image_cidx.db"), tile row ("image_t1idx.db") and tile
// column ("image_t2idx.db"). Key layout at the top of dbimage.cpp.
//
// Keys are compared as bytes, so listings come back in the byte order of the
// little-endian key integers (numeric order for values 0 .. 255).
//
// The index handles are owned like the primary: close() syncs, closes and deletes
// all five and may be called again.
class dbimage : public dbtable {
public:
    Db* rowidx;      // "image_t1idx.db", by tile row
    Db* colidx;      // "image_t2idx.db", by tile column
    Db* sliceidx;    // "image_lidx.db", by slice
    Db* channelidx;  // "image_cidx.db", by channel

    dbimage();
    ~dbimage() override;

    // Opens (creating when missing) the five files in e and associates the indexes.
    // Berkeley DB errors while opening are thrown to the caller. Returns 0.
    int init(DbEnv* e) override;
    int close() override;

    // Stores img under {slice, channel, stack1, stack2}, replacing what was there.
    // Returns 0; a Berkeley DB error ends the process.
    int addimage(int stack1, int stack2, int slice, int channel, image2d& img);
    // The storing half of addimage, for a record encoded elsewhere (see
    // wltcompress::compressimage): prints the "writing" lines and writes it.
    int putrecord(int stack1, int stack2, int slice, int channel, const char* record, int size);
    // Reads the image of {slice, channel, stack1, stack2} into out. Returns 0, or
    // Berkeley DB's not-found code (out untouched) after the "failed to get" lines.
    int getimage(int stack1, int stack2, int slice, int channel, image2d& out);
    // getimage in two steps, so that the decoding can go to another thread: the read
    // (the "failed to get" lines go to log; record untouched when missing) ...
    int getrecord(int stack1, int stack2, int slice, int channel, storedrecord& record,
                  std::ostream& log);
    // ... and the decoding, on any thread, printing nothing. Returns 0, or -1 with
    // the lines that getimage prints before it ends the process (out untouched).
    static int decoderecord(int stack1, int stack2, int slice, int channel,
                            const storedrecord& record, image2d& out, std::string& error);
    // The size of the stored image from the head of its record, without decoding.
    // Returns 0, or the not-found code after getimage's lines (sizes untouched).
    int getsize(int stack1, int stack2, int slice, int channel, int& rows, int& cols);
    // Appends the distinct tile rows present. Returns 0, -1 on a Berkeley DB error.
    int rows(std::vector<int>& out);
    // Replaces out with the tile columns of row that hold an image of slice 0 (any
    // channel), ascending. A row or slice 0 not in the table gives an empty list.
    int rowstacks(int row, std::vector<int>& out);
    // Append the distinct slices / channels present.
    int getslices(std::vector<int>& out);
    int getchannels(std::vector<int>& out);

    // Index key extractors: the 4 bytes of the primary key at offset 0 (slice),
    // 4 (channel), 8 (tile row) and 12 (tile column), pointing into the key.
    static int bdb_slicekey(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
    static int bdb_channelkey(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
    static int bdb_stack1key(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
    static int bdb_stack2key(Db* db, const Dbt* key, const Dbt* data, Dbt* result);

private:
    int closeall();
};

#endif
