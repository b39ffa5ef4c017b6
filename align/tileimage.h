#ifndef TILEIMAGE_H
#define TILEIMAGE_H

#include <map>
#include <string>
#include <vector>

#include "tile.h"
#include "transformation.h"

class dbimage;

// The raw tiles of the raw tile table laid out as a grid of rows, and the
// translations found between pairs of grid places, written out as the offsets XML.
//
// Grid row i is the i-th tile row the table lists; place j in it is the j-th tile
// column of that row that has a slice 0. The tiles are owned (one new[] array per
// row); the raw table is not and must outlive the grid.
class tileimage {
public:
    // Two grid places (row index, index within the row). Pairs are ordered by
    // (rowa, cola, rowb, colb), so every distinct pair is its own key.
    struct tilepair {
        int rowa;
        int cola;
        int rowb;
        int colb;
        bool operator<(const tilepair& o) const;
    };

    dbimage* rawtable;
    std::vector<tile*> tilerows;
    std::vector<int> rowsizes;
    std::map<tilepair, std::vector<transformation>> alignments;

    tileimage();
    ~tileimage();
    tileimage(const tileimage&) = delete;
    tileimage& operator=(const tileimage&) = delete;

    // Builds the grid from the table (call once, on an empty object).
    int init(dbimage* db);
    // The tile at a grid place, or null outside the grid.
    tile* gettile(int row, int col);
    int getsize(std::vector<int>& sizes);
    // Stores a copy of t for the pair, replacing what the pair held.
    int setalignments(int rowa, int cola, int rowb, int colb, std::vector<transformation>& t);
    // Replaces out by the offsets XML of the grid sizes and the stored pairs.
    int outputtrans(std::string& out);
    int del();
};

#endif
