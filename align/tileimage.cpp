// The offsets XML, written byte for byte as below (no declaration, no indentation,
// no escaping; nothing written can need it). One alignment element per stored pair,
// pairs in ascending (rowa, cola, rowb, colb):
//
//     <image>\n
//     <rows>N0 N1 ... </rows>\n            every grid row's size as "%i ": tile rows
//                                          0, 1, ..., each as its last column + 1
//     <alignment>\n
//     <tilea>%i %i</tilea>\n               rowa cola: the tile's own row and column
//     <tileb>%i %i</tileb>\n               rowb colb: the registration stores the
//                                          next tile of the row (grid-graph-join
//                                          takes no other pair)
//     <transform x="%i" y="%i" varx="%e" vary="%e">%e</transform>\n
//                                          one per transformation, stored order:
//                                          x, y rounded half away from zero,
//                                          the score as the element text
//     </alignment>\n
//     </image>\n

#include "tileimage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <tuple>

#include "clampedint.h"
#include "dbimage.h"

bool tileimage::tilepair::operator<(const tilepair& o) const
{
    return std::tie(rowa, cola, rowb, colb) < std::tie(o.rowa, o.cola, o.rowb, o.colb);
}

tileimage::tileimage() : rawtable(nullptr) {}

tileimage::~tileimage()
{
    del();
}

int tileimage::init(dbimage* db)
{
    rawtable = db;
    std::cout << "generating stacks\n";
    std::vector<int> rows;
    db->rows(rows);
    for (int r : rows) std::cout << r << " ";
    std::cout << "\n";
    // Every column of every row that holds any image, whatever its slices: a tile
    // that lacks some image is part of the grid (and reported by whoever reads it),
    // not left out of it.
    std::map<int, std::vector<int>> columns;
    int lastrow = -1;
    for (int r : rows) {
        std::vector<int> found;
        db->rowtiles(r, found);
        std::vector<int>& kept = columns[r];
        for (int c : found) {
            if (r < 0 || r >= max_place || c < 0 || c >= max_place)
                unplaced.emplace_back(r, c);
            else
                kept.push_back(c);
        }
        if (!kept.empty()) lastrow = std::max(lastrow, r);
    }
    for (int r = 0; r <= lastrow; r++) {
        const std::vector<int>& cols = columns[r];
        const int width = cols.empty() ? 0 : cols.back() + 1;
        tile* row = new tile[size_t(width)];
        tilerows.push_back(row);
        rowsizes.push_back(width);
        present.emplace_back(size_t(width), 0);
        for (int j = 0; j < width; j++) row[j].init(r, j, db);
        for (int c : cols) {
            present.back()[size_t(c)] = 1;
            std::cout << c << " ";
        }
        std::vector<transformation> none;
        for (int j = 0; j + 1 < width; j++)
            if (present.back()[size_t(j)] && present.back()[size_t(j) + 1]) row[j].align(&row[j + 1], none);
        std::cout << "\n";
    }
    return 0;
}

tile* tileimage::gettile(int row, int col)
{
    if (row < 0 || col < 0 || row >= static_cast<int>(tilerows.size())) return nullptr;
    if (size_t(row) >= present.size() || col >= rowsizes[size_t(row)]) return nullptr;
    if (!present[size_t(row)][size_t(col)]) return nullptr;
    return &tilerows[size_t(row)][size_t(col)];
}

int tileimage::getsize(std::vector<int>& sizes)
{
    sizes = rowsizes;
    return 0;
}

int tileimage::setalignments(int rowa, int cola, int rowb, int colb,
                             std::vector<transformation>& t)
{
    alignments[tilepair{rowa, cola, rowb, colb}] = t;
    return 0;
}

int tileimage::outputtrans(std::string& out)
{
    out.clear();
    char buf[512];
    out += "<image>\n<rows>";
    for (int n : rowsizes) {
        std::snprintf(buf, sizeof buf, "%i ", n);
        out += buf;
    }
    out += "</rows>\n";
    for (const auto& entry : alignments) {
        const tilepair& p = entry.first;
        out += "<alignment>\n";
        std::snprintf(buf, sizeof buf, "<tilea>%i %i</tilea>\n", p.rowa, p.cola);
        out += buf;
        std::snprintf(buf, sizeof buf, "<tileb>%i %i</tileb>\n", p.rowb, p.colb);
        out += buf;
        for (const transformation& t : entry.second) {
            std::snprintf(buf, sizeof buf,
                          "<transform x=\"%i\" y=\"%i\" varx=\"%e\" vary=\"%e\">%e</transform>\n",
                          rounded(t.x), rounded(t.y), t.varx, t.vary, t.score);
            out += buf;
        }
        out += "</alignment>\n";
    }
    out += "</image>\n";
    return 0;
}

int tileimage::del()
{
    for (tile* row : tilerows) delete[] row;
    tilerows.clear();
    rowsizes.clear();
    present.clear();
    unplaced.clear();
    alignments.clear();
    return 0;
}
