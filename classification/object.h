#ifndef OBJECT_H
#define OBJECT_H

// A set of points of the three-dimensional integer grid: the voxels (row, column,
// slice id) of one texture class over a stack of class maps, cleaned by an opening
// with a 3 x 3 x 3 cube and written as a point list.
//
//     object o;
//     o.addpixel(row, column, slice);
//     o.errode();                 // opening: erosion, then dilation
//     o.expand();
//     o.xmlprint("object.xml");
//
// The set behaves as an ordered set of distinct points (x, then y, then z): every
// operation gives what it would give on std::set<point3d>, and the point list lists
// the points in that order. It is stored as bit rows: for every (x, z) that holds a
// point, the words of 64 consecutive y that hold one, so that erosion and dilation
// work on 64 points at a time, and memory follows the points, not their range.
// Points whose neighbours would fall outside the int range have no such neighbours:
// dilation does not add them and erosion counts them as missing.
//
// One thread uses an object at a time (count caches the last row it found).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class object {
public:
    struct point3d {
        int x;
        int y;
        int z;
        bool operator<(const point3d& o) const
        {
            if (x != o.x) return x < o.x;
            if (y != o.y) return y < o.y;
            return z < o.z;
        }
        bool operator==(const point3d& o) const { return x == o.x && y == o.y && z == o.z; }
    };

    object();

    // Inserts the point; one already present stays as it is. Returns 0.
    int addpixel(int x, int y, int z);
    // 1 when the point is in the set, else 0.
    int count(int x, int y, int z);
    // Removes every point. Returns 0.
    int clear();
    // Keeps the points whose whole 3 x 3 x 3 neighbourhood is in the set. Returns 0.
    int errode();
    // Adds the whole 3 x 3 x 3 neighbourhood of every point. Returns 0.
    int expand();
    // Writes "<object>\n", one "  <point coor=\"x y z\"></point>\n" per point in set
    // order, and "</object>\n", through a partial file that replaces the file only
    // once complete. Returns 0, or -1 after an "ERROR " line naming the file when it
    // cannot be written (an earlier file is then left as it was).
    int xmlprint(std::string filename);

    // The number of points.
    size_t size() const;
    // Every point, in set order.
    std::vector<point3d> points() const;

private:
    // One row: the bits of y = 64 w .. 64 w + 63 (bit y - 64 w) for each word index w
    // that holds a point, ascending by w; no zero words.
    using row = std::vector<std::pair<int32_t, uint64_t>>;
    using rowkey = std::pair<int, int>;  // (x, z)

    std::map<rowkey, row> rows;
    // The row addpixel or count used last, or null.
    row* lastrow;
    rowkey lastkey;

    const row* findrow(int x, int z);
    void forget() { lastrow = nullptr; }
};

#endif
