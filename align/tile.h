#ifndef TILE_H
#define TILE_H

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "transformation.h"

class dbimage;
class dbalnimage;
class image2d;
struct storedrecord;

// One image source at one place of a mosaic: a raw tile of the raw tile table (tile
// row stack1, tile column stack2) or an aligned set of the aligned-set tables (aid).
// The tile keeps no image: every request is forwarded to the table behind it. At
// most one of raw and aln is set; the tables are not owned and must outlive the tile.
class tile {
public:
    // A candidate translation to a neighbouring tile.
    struct tiletrans {
        tile& other;
        transformation trans;
    };

    // Reserved for the translations to two neighbours; no operation reads them.
    int neighbour1;
    transformation trans1;
    int neighbour2;
    transformation trans2;
    std::vector<tiletrans> candidates1;
    std::vector<tiletrans> candidates2;

    int stack1;       // tile row of a raw tile
    int stack2;       // tile column of a raw tile
    dbimage* raw;     // raw tile table, or null
    int aid;          // set id of an aligned-set tile
    dbalnimage* aln;  // aligned-set tables, or null

    tile();
    ~tile();

    int init(int row, int column, dbimage* db);
    // Letter/digit notation: 'b', '3' is row 1, column 2 (the letter in either case).
    int init(char letter, char digit, dbimage* db);
    int init(int setid, dbalnimage* db);

    // Reads one image into img; a missing image leaves img as it was.
    int getimage(int slice, int channel, image2d* img);
    // getimage in two steps, so that the decoding can go to another thread. The
    // read, on the thread that uses the tables: a missing image prints its lines on
    // log and leaves record empty. Returns the table's result.
    int getrecord(int slice, int channel, storedrecord& record, std::ostream& log);
    // The decoding of a record getrecord read, on any thread: nothing is printed. An
    // empty record leaves img as it was. Returns 0, or -1 with the lines that getimage
    // would have printed before ending the process.
    int decoderecord(int slice, int channel, const storedrecord& record, image2d& img,
                     std::string& error) const;
    // Whether the tile holds the image of slice and channel; prints nothing.
    bool hasimage(int slice, int channel);
    // The tile as the reports name it: "tile <row> <column>" or "set <aid>".
    std::string label() const;
    // Appends the slices and channels: of the whole raw table for a raw tile, of the
    // set (ascending) for an aligned-set tile.
    int getids(std::vector<int>& slices, std::vector<int>& channels);
    // The same lists, replacing what slices and channels held, without printing.
    int listids(std::vector<int>& slices, std::vector<int>& channels);
    // The tile's content mask: the set mask, or all ones for a raw tile.
    int getmap(image2d* img);
    // Size of slice 0 of channel 0, from the head of its record (nothing decoded);
    // 0 x 0 when it cannot be read.
    int getsize(int& height, int& width);
    int getheight();
    int getwidth();
    // Raw tiles only. Appended images are new and owned by the caller; a null entry
    // marks an image that could not be read. The first form reads channels 0, 1, 2
    // for every slice; the second returns the number of (slice, channel) ids, and
    // decodes on all cores after reading the records in order.
    int getimages(std::vector<int>& slices, std::vector<image2d*>& out);
    int getimages(std::vector<std::pair<int, int>>& ids, std::vector<image2d*>& out);
    // The second getimages for two raw tiles at once: a's records are read, between is
    // printed, b's records are read, and then all of them are decoded on all cores
    // together, so that the decoding of two tiles fills the machine where one tile's
    // leaves cores idle. The lines are those of a->getimages, between, b->getimages,
    // except that a record of a that cannot be rebuilt is reported (and ends the
    // process) after b's records were read.
    static int getimagepair(tile* a, tile* b, std::vector<std::pair<int, int>>& ids,
                            std::vector<image2d*>& outa, std::vector<image2d*>& outb,
                            const std::string& between);

    // The images of ids of one raw tile in three steps, so that reading, decoding and
    // handing over can happen at different times and on different threads (the
    // registration decodes the next pair while the current pair's swarm runs).
    struct pendingimages {
        tile* owner = nullptr;
        std::vector<std::pair<int, int>> ids;
        std::vector<storedrecord> records;
        std::vector<char> found;
        std::vector<std::unique_ptr<image2d>> images;
        std::vector<std::string> errors;  // of records that could not be rebuilt
        std::vector<char> failed;
        pendingimages();
        ~pendingimages();
    };
    // Reads the records of ids in list order; what the table reports of a missing
    // record goes to log. A Berkeley DB failure ends the process as getimage does.
    // REQUIRES: a raw tile.
    void readrecords(const std::vector<std::pair<int, int>>& ids, pendingimages& out,
                     std::ostream& log);
    // Decodes the records of every job on up to threads threads (below 1: all cores).
    // Prints nothing and ends nothing.
    static void decoderecords(const std::vector<pendingimages*>& jobs, int threads);
    // Job by job in order: reports the first record that could not be rebuilt and
    // ends the process, or appends the images (null where a record was not found) to
    // the job's list.
    static void deliverimages(const std::vector<pendingimages*>& jobs,
                              const std::vector<std::vector<image2d*>*>& outs);
    // Placeholder of the registration step: reports the number of candidates only.
    int align(tile* other, std::vector<transformation>& t);

private:
    int bindraw(int row, int column, dbimage* db);
    // Binds the tile to one of the two tables and forgets its candidates and
    // neighbour count.
    void bind(dbimage* rawdb, dbalnimage* alndb);
    int readsize(int& height, int& width);
};

#endif
