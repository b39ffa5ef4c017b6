#ifndef TILEIMAGE_H
#define TILEIMAGE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tile.h"
#include "transformation.h"

class dbimage;

// The raw tiles of the raw tile table laid out as a grid of rows, and the
// translations found between pairs of grid places, written out as the offsets XML.
//
// A grid place is the tile's own name: place (i, j) is tile row i, tile column j, so
// the offsets XML names the real tiles and its reader binds each place to the tile it
// names. Grid row i runs from column 0 to the last column of tile row i that holds
// any image; rows run from 0 to the last tile row. A place inside that range whose
// tile the table does not hold at all is a hole: it has no tile (gettile gives null)
// but counts in the row's size. Tiles with a negative row or column, or beyond
// max_place, cannot be placed and are listed in unplaced. The tiles are owned (one
// new[] array per row); the raw table is not and must outlive the grid.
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

    // Rows and columns of a grid run from 0 to max_place - 1.
    static const int max_place = 4096;

    dbimage* rawtable;
    std::vector<tile*> tilerows;
    std::vector<int> rowsizes;
    std::vector<std::vector<char>> present;  // per row and place: the table holds the tile
    std::vector<std::pair<int, int>> unplaced;  // (row, column) of tiles outside the grid
    std::map<tilepair, std::vector<transformation>> alignments;

    tileimage();
    ~tileimage();
    tileimage(const tileimage&) = delete;
    tileimage& operator=(const tileimage&) = delete;

    // Builds the grid from the table (call once, on an empty object).
    int init(dbimage* db);
    // The tile at a grid place, or null outside the grid and at a hole.
    tile* gettile(int row, int col);
    int getsize(std::vector<int>& sizes);
    // Stores a copy of t for the pair, replacing what the pair held.
    int setalignments(int rowa, int cola, int rowb, int colb, std::vector<transformation>& t);
    // Replaces out by the offsets XML of the grid sizes and the stored pairs.
    int outputtrans(std::string& out);
    int del();
};

#endif
