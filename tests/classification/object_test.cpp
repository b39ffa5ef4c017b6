// Three-dimensional objects: the opening's edge cases, and the bit-row store against
// the plain ordered set of points on clumps, scattered points, word boundaries and
// the ends of the int range, compared through the point list they write.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "object.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

using point = object::point3d;

// The plain form: an ordered set of points, every test reading the old set.
struct plainobject {
    std::set<point> points;

    // Adds in long long, so a step past INT_MAX or INT_MIN is detected instead of overflowing. On
    // false, out is left unwritten and must not be read.
    static bool shifted(const point& p, int dx, int dy, int dz, point& out)
    {
        const long long x = (long long)p.x + dx, y = (long long)p.y + dy, z = (long long)p.z + dz;
        if (x < INT_MIN || x > INT_MAX || y < INT_MIN || y > INT_MAX || z < INT_MIN || z > INT_MAX)
            return false;
        out = {int(x), int(y), int(z)};
        return true;
    }
    // A point stays only if all 27 cells of the 3 x 3 x 3 cube around it, itself included, are in
    // the old set. A neighbour outside the int range counts as absent, so a point with a
    // coordinate at INT_MAX or INT_MIN is always removed. Results go to a second set because
    // erasing in place would change the answer for points visited later.
    void errode()
    {
        std::set<point> kept;
        for (const point& p : points) {
            bool whole = true;
            for (int dx = -1; dx <= 1; dx++)
                for (int dy = -1; dy <= 1; dy++)
                    for (int dz = -1; dz <= 1; dz++) {
                        point q;
                        // The order of the && terms matters: q is looked up only after shifted has
                        // filled it, and once one neighbour is missing the rest are skipped.
                        whole = whole && shifted(p, dx, dy, dz, q) && points.count(q);
                    }
            if (whole)
                kept.insert(p);
        }
        points.swap(kept);
    }
    // Adds the 27 cells around each old point, dropping those outside the int range. Growing into
    // a separate set keeps new points from being expanded again in the same pass.
    void expand()
    {
        std::set<point> grown;
        for (const point& p : points)
            for (int dx = -1; dx <= 1; dx++)
                for (int dy = -1; dy <= 1; dy++)
                    for (int dz = -1; dz <= 1; dz++) {
                        point q;
                        if (shifted(p, dx, dy, dz, q))
                            grown.insert(q);
                    }
        points.swap(grown);
    }
    std::string text() const
    {
        std::ostringstream s;
        s << "<object>\n";
        for (const point& p : points)
            s << "  <point coor=\"" << p.x << " " << p.y << " " << p.z << "\"></point>\n";
        s << "</object>\n";
        return s.str();
    }
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The directory object must outlive the read, so the file is slurped before d goes out of scope.
std::string written(object& o)
{
    tempdir d;
    EXPECT_EQ(o.xmlprint(d.file("object.xml")), 0);
    return slurp(d.file("object.xml"));
}

// Counts in plain int, so each start plus side must itself fit in an int; cube is the one to use
// at the upper end of the range.
void block(object& o, int x0, int y0, int z0, int side)
{
    for (int x = x0; x < x0 + side; x++)
        for (int y = y0; y < y0 + side; y++)
            for (int z = z0; z < z0 + side; z++)
                o.addpixel(x, y, z);
}

// REQUIRES: the cube lies in the int range (its corners may be at its ends).
std::vector<point> cube(int x0, int y0, int z0, int side)
{
    std::vector<point> all;
    // The counters are long long because the end bound can be INT_MAX + 1, as for a start of
    // INT_MAX - 3 and side 4. Nesting x, y, z gives ascending order, which the tests rely on when
    // they compare the result with points() element by element.
    for (long long x = x0; x < (long long)x0 + side; x++)
        for (long long y = y0; y < (long long)y0 + side; y++)
            for (long long z = z0; z < (long long)z0 + side; z++)
                all.push_back({int(x), int(y), int(z)});
    return all;
}

TEST(Object, OpeningEdgeCases)
{
    object single;
    single.addpixel(4, 5, 6);
    single.errode();
    EXPECT_EQ(single.size(), 0u);
    single.expand();
    EXPECT_EQ(single.size(), 0u);

    object three;
    block(three, 10, 62, -1, 3);  // across the words of y 0 .. 63 and 64 .. 127
    three.errode();
    EXPECT_EQ(three.points(), (std::vector<point>{{11, 63, 0}}));
    three.expand();
    EXPECT_EQ(three.points(), cube(10, 62, -1, 3));

    object five;
    block(five, -2, -3, 7, 5);
    // The cube covers x -2 to 2, y -3 to 1 and z 7 to 11. Losing one layer on each side leaves
    // side 3 starting at (-1, -2, 8).
    five.errode();
    EXPECT_EQ(five.points(), cube(-1, -2, 8, 3));

    object twice;
    twice.addpixel(1, 2, 3);
    twice.addpixel(1, 2, 3);
    EXPECT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice.count(1, 2, 3), 1);
    EXPECT_EQ(twice.count(1, 2, 4), 0);
    // 66 is 2 + 64, the same bit position one word further on, so a lookup that ignored the word
    // would wrongly find the point.
    EXPECT_EQ(twice.count(1, 66, 3), 0);
    twice.clear();
    EXPECT_EQ(twice.count(1, 2, 3), 0);
    EXPECT_EQ(twice.size(), 0u);
}

TEST(Object, PointListInSetOrder)
{
    object o;
    o.addpixel(2, 1, 0);
    o.addpixel(1, 5, 3);
    EXPECT_EQ(written(o), "<object>\n  <point coor=\"1 5 3\"></point>\n  <point coor=\"2 1 0\"></point>\n</object>\n");
    // y before z within one x, across rows of several z.
    object p;
    // The points are added out of order, and their z values disagree with the y order: writing one
    // z row after another would put y 70 at z 1 before y 3 at z 9.
    p.addpixel(0, 70, 1);
    p.addpixel(0, 3, 9);
    p.addpixel(0, 3, -2);
    p.addpixel(0, -64, 5);
    EXPECT_EQ(written(p),
              "<object>\n  <point coor=\"0 -64 5\"></point>\n  <point coor=\"0 3 -2\"></point>\n"
              "  <point coor=\"0 3 9\"></point>\n  <point coor=\"0 70 1\"></point>\n</object>\n");
    object none;
    EXPECT_EQ(written(none), "<object>\n</object>\n");
}

// Both stores given the same points write the same list after every step.
TEST(Object, TheBitRowStoreActsAsTheOrderedSet)
{
    struct scene {
        const char* name;
        std::vector<point> points;
    };
    std::vector<scene> scenes;
    // The fixed seed makes the scenes the same on each run. Adding or reordering draws changes the
    // clumps and everything drawn after them.
    std::mt19937 rng(4);
    {
        // Clumps: balls of random radius, some touching, over 140 columns.
        scene s{"clumps", {}};
        for (int b = 0; b < 12; b++) {
            // The centre's y runs from -10 to 129 and the radius from 1 to 4, so the balls reach
            // negative y and cross several 64-wide words.
            const int cx = rng() % 30, cy = rng() % 140 - 10, cz = rng() % 8, r = 1 + rng() % 4;
            for (int x = cx - r; x <= cx + r; x++)
                for (int y = cy - r; y <= cy + r; y++)
                    for (int z = cz - r; z <= cz + r; z++)
                        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r)
                            s.points.push_back({x, y, z});
        }
        scenes.push_back(s);
    }
    {
        // A third of a slab's voxels, at random.
        scene s{"scattered", {}};
        for (int x = 0; x < 20; x++)
            for (int y = -40; y < 100; y++)
                for (int z = 0; z < 6; z++)
                    if (rng() % 3 == 0)
                        s.points.push_back({x, y, z});
        scenes.push_back(s);
    }
    {
        // Blocks at the ends of the int range on every axis.
        scene s{"int range", {}};
        // The upper cube erodes to the 2 x 2 x 2 core at INT_MAX - 2 and INT_MAX - 1 in x and y.
        // The first expand restores the cube; the second reaches INT_MAX - 4 on the inner side,
        // while cells past INT_MAX have to be dropped, not wrapped to INT_MIN.
        for (const point& p : cube(INT_MAX - 3, INT_MAX - 3, INT_MIN, 4))
            s.points.push_back(p);
        for (const point& p : cube(INT_MIN, INT_MIN, INT_MAX - 2, 3))
            s.points.push_back(p);
        // A lone point at opposite ends of x and y has no neighbours, so it must vanish in the
        // erosion; its own neighbours past the ends do not exist.
        s.points.push_back({INT_MAX, INT_MIN, 0});
        scenes.push_back(s);
    }
    for (const scene& s : scenes) {
        SCOPED_TRACE(s.name);
        object fast;
        plainobject plain;
        // Overlapping balls list some points more than once, so both stores have to merge
        // duplicates before their sizes can agree.
        for (const point& p : s.points) {
            fast.addpixel(p.x, p.y, p.z);
            plain.points.insert(p);
        }
        ASSERT_EQ(fast.size(), plain.points.size());
        EXPECT_EQ(written(fast), plain.text());
        fast.errode();
        plain.errode();
        EXPECT_EQ(written(fast), plain.text());
        fast.expand();
        plain.expand();
        EXPECT_EQ(written(fast), plain.text());
        // The first expand completes the opening. This one starts from a set that was not just
        // eroded, so the shapes grow beyond their original outline and into cells not held before.
        fast.expand();
        plain.expand();
        EXPECT_EQ(written(fast), plain.text());
        // Each expected point being found, together with equal sizes, means the bit rows hold no
        // extra points either.
        for (const point& p : plain.points)
            ASSERT_EQ(fast.count(p.x, p.y, p.z), 1);
        EXPECT_EQ(fast.size(), plain.points.size());
    }
}

TEST(Object, APointListThatCannotBeWrittenIsReported)
{
    tempdir d;
    object o;
    o.addpixel(1, 1, 1);
    // The parent directory "missing" is never created, so the file cannot be opened. The captured
    // text is compared whole, which also rules out further output.
    const std::string path = d.file("missing/object.xml");
    const std::string out = captured_stdout([&] { EXPECT_EQ(o.xmlprint(path), -1); });
    EXPECT_EQ(out, "ERROR cannot write " + path + "\n");
}

}  // namespace
