#ifndef DBALNIMAGE_H
#define DBALNIMAGE_H

#include <db_cxx.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbtable.h"

class image2d;

// Key extractors of the aligned-set index files. Each points the secondary key into
// the primary record (no copy) and returns 0, or DB_DONOTINDEX for a record too
// short to hold the field.
int bdb_getiteration(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_image_getid(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_image_getchannel(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
// Orders keys by their first four bytes read as a little-endian int32.
int bdb_compare_int(Db* db, const Dbt* a, const Dbt* b);

// The aligned-set tables: seven B-tree files of the environment holding the set
// records (with an index by iteration), the composed image of every set, slice and
// channel (with indexes by set id and by channel), one mask per set and the link list
// of every iteration. The byte layouts are described at the top of dbalnimage.cpp.
//
// The object owns its seven handles (the set file is the base's db); close() releases
// them. One thread uses an object at a time. Failures other than a missing record
// print their line and end the process through fatal_exit.
class dbalnimage : public dbtable {
public:
    // One link of the link list: other lies within [xmin, xmax] x [ymin, ymax]
    // (rows, columns, pixels) relative to aid. Stored as exactly these 24 bytes.
    struct image_conn {
        int aid;
        int other;
        int xmin;
        int ymin;
        int xmax;
        int ymax;
    };

    Db* maskdb;          // "imagealn_mask.db"
    Db* imagedb;         // "imagealn_image.db"
    Db* conndb;          // "imagealn_conn.db"
    Db* iterdb;          // "imagealn_set_iter_idx.db"
    Db* imageiddb;       // "imagealn_image_id_idx.db"
    Db* imagechanneldb;  // "imagealn_image_channel_idx.db"

    dbalnimage();
    ~dbalnimage() override;

    int close() override;
    int init(DbEnv* env) override;

    // Set records. create_alignset_data hands out a new[] buffer the caller frees.
    // A member without an offset in xs or ys is refused (fatal).
    int create_alignset_data(int iteration, std::vector<int>& members, std::vector<int>& xs,
                             std::vector<int>& ys, char*& buffer, int& length);
    // Fatal when length does not match the record's member count.
    int read_alignset_data(char* buffer, int length, int& iteration, std::vector<int>& members,
                           std::vector<int>& xs, std::vector<int>& ys);
    // A set that is being built. Its record is written first, since the record
    // chooses the aid its images and mask are stored under, but marked unfinished:
    // it is stored under iteration -1 - iteration, so that no iteration lists it and
    // checkaid refuses it, until finish_align gives it its iteration once all its
    // images and its mask are written. A run that is killed or fails in between
    // leaves an unfinished set that nothing reads; remove_unfinished clears it.
    enum class setstate { finished, unfinished };

    // Writes a new set record and returns its aid (largest aid stored plus one, an
    // unfinished set's included). A negative iteration is refused (fatal).
    int create_align(int iteration, std::vector<int>& members, std::vector<int>& xs,
                     std::vector<int>& ys, setstate state = setstate::finished);
    // Level-0 set of raw tiles: member code row * 32 + column. A row or column the
    // code cannot hold (column outside 0..31, negative row, overflow) is refused
    // before anything is written (fatal).
    // The level-0 member code of a raw tile, or -1 when the code cannot hold it.
    static int membercode(int row, int column);
    int create_firstaln_set(std::vector<int>& rows, std::vector<int>& cols, std::vector<int>& xs,
                            std::vector<int>& ys, setstate state = setstate::finished);
    // Gives an unfinished set's record its iteration: from now on the set is listed,
    // after the sets of its iteration that were listed before. A finished set is
    // left as it is. Fatal when the aid has no record.
    int finish_align(int aid);
    // Fatal when the aid has no record. The iteration of an unfinished set comes out
    // as stored (negative).
    int get_alignedset_data(int aid, int& iteration, std::vector<int>& members,
                            std::vector<int>& xs, std::vector<int>& ys);
    // 1 when the set file holds a finished record of this aid; 0 when it holds none,
    // and 0 after an "ERROR set N is incomplete" line when the set is unfinished.
    // Every program that reads a set it is given asks this first.
    int checkaid(int aid);
    // The aids of one iteration in the order their records were written (an
    // unfinished set's record counts as written when it is finished).
    int get_align_sets(int iteration, std::vector<int>& aids);
    // The iterations that hold finished sets, ascending, whether or not the ones
    // below them do.
    int get_iterations(std::vector<int>& iterations);
    // The aids of every unfinished set, highest iteration first.
    int get_unfinished_sets(std::vector<int>& aids);
    // Removes every unfinished set: its images, its mask and its record, in one
    // transaction per set (the record last). Prints "removing unfinished set AID of
    // iteration N: COUNT images" for each and returns how many were removed.
    // REQUIRES: no other program uses the tables (a writer's exclusive lock).
    int remove_unfinished();
    // Deletes the set's images and record, in one transaction when the environment
    // has transactions. Mask and link lists stay.
    int deleteaid(int aid);

    // Set images.
    int add_aligned_image(int aid, int slice, int channel, image2d* img);
    // The storing half of add_aligned_image, for a record encoded elsewhere (see
    // wltcompress::compressimage): rows x cols is the image's size. Prints the
    // "adding aligned image" line, writes, reads the record back and prints "SET".
    int put_aligned_record(int aid, int slice, int channel, int rows, int cols, const char* record,
                           int size);
    // Returns the Berkeley DB result; img is untouched when the image is missing.
    int get_aligned_image(int aid, int slice, int channel, image2d* img);
    // get_aligned_image in two steps, so that the decoding can go to another thread:
    // the read (the "failed to get aligned image" lines go to log; record untouched
    // when missing; returns the Berkeley DB result) ...
    int get_aligned_record(int aid, int slice, int channel, storedrecord& record,
                           std::ostream& log);
    // ... and the decoding, on any thread, printing nothing. Returns 0, or -1 with
    // the lines that get_aligned_image prints before it ends the process.
    static int decode_aligned_record(const storedrecord& record, image2d& img,
                                     std::string& error);
    // The size of a set image from the head of its record, without decoding. Returns
    // the Berkeley DB result (the lines of a missing image printed, sizes untouched).
    int get_aligned_size(int aid, int slice, int channel, int& rows, int& cols);
    // Whether the set holds an image of slice and channel; prints nothing.
    bool has_aligned_image(int aid, int slice, int channel);
    int get_slices(int aid, std::set<int>& slices);
    int get_channels(int aid, std::set<int>& channels);
    int getslices(int aid, std::vector<int>& v);    // appends, ascending
    int getchannels(int aid, std::vector<int>& v);  // appends, ascending
    // Replaces slices and channels with those of the set's images, ascending, as
    // getslices and getchannels give them but without printing.
    int image_ids(int aid, std::vector<int>& slices, std::vector<int>& channels);

    // Masks; a missing mask is fatal.
    int set_aligned_mask(int aid, image2d* mask);
    // The storing half of set_aligned_mask, for a record encoded elsewhere: rows x
    // cols is the mask's size. Prints the "adding mask image" line and writes.
    int put_aligned_mask(int aid, int rows, int cols, const char* record, int size);
    int get_aligned_mask(int aid, image2d* img);

    // Link lists, one per iteration.
    int set_imconnection(int iteration, std::vector<image_conn>& links);
    // Returns the Berkeley DB result (DB_NOTFOUND for an iteration never written);
    // links is emptied first.
    int get_imconnection(int iteration, std::vector<image_conn>& links);
    int deleteconnection(int iteration);

private:
    int closehandles();
    // Deletes the set's images (and its mask when withmask), then its record, in one
    // transaction when the environment has transactions. Returns the number of
    // images deleted; Berkeley DB errors are thrown.
    int deleteset(int aid, bool withmask);
    // (aid, iteration) of every unfinished set, highest iteration first.
    int unfinished_sets(std::vector<std::pair<int, int>>& found);
    // Walks the iteration index in key order, handing visit each entry's key and aid
    // until it returns false: every entry from the first, or (finished) the first
    // entry of each key from key 0 on, the keys of finished sets. Berkeley DB errors
    // end as db_exception says.
    void walk_iterindex(bool finished, const std::function<bool(int, int)>& visit);
    int get_keys_of_aid(int aid, std::set<int>& out, int offset);
    // Reads the record of set aid into buffer, which regrow sizes as in read_growing;
    // data holds its length. A set that is not stored ends the process after
    // "aid not found: AID".
    void read_set_record(int aid, std::unique_ptr<char[]>& buffer, Dbt& data,
                         const std::function<int(u_int32_t)>& regrow);
};

#endif
