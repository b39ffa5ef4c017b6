// Small building blocks: image windows, complex numbers, the stopwatch, the
// segmented byte buffer, candidate ordering and the text-reading helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Complex.h"
#include "databuffer.h"
#include "image2d.h"
#include "stringutil.h"
#include "subimage.h"
#include "timer.h"
#include "transformation.h"

TEST(Subimage, WindowIndexesIntoTheParent)
{
    image2d img;
    img.create(10, 12);
    // Each pixel holds its own index, so 120 distinct values make an equality between two
    // getpixel() calls hold only for the same cell.
    for (int i = 0; i < 120; i++)
        img.data[i] = i;
    subimage w;
    EXPECT_EQ(w.data, nullptr);
    // The bounds are half open, 2 to 5 and 1 to 4, so the window measures 5 - 2 = 3 by 4 - 1 = 3;
    // the last two arguments give the parent's size.
    EXPECT_EQ(w.init(img.data, 2, 5, 1, 4, 10, 12), 0);
    EXPECT_EQ(w.getsizex(), 3);
    EXPECT_EQ(w.getsizey(), 3);
    EXPECT_EQ(w.getpixel(0, 0), img.getpixel(2, 1));
    EXPECT_EQ(w.getpixel(2, 1), img.getpixel(4, 2));

    // A copied window shares the parent's pixels. Writing at (1, 2) lands on (2 + 1, 1 + 2) = (3,
    // 3) of the parent, and the first window sees it too. setpixel() takes the value first.
    subimage copy(w);
    EXPECT_EQ(copy.setpixel(-7.0, 1, 2), 0);
    EXPECT_EQ(img.getpixel(3, 3), -7.0);
    EXPECT_EQ(w.getpixel(1, 2), -7.0);
}

TEST(ComplexNumbers, Arithmetic)
{
    EXPECT_EQ(Complex(3, 4).abs(), 5.0);
    // (1 + 2i)(3 + 4i) = (3 - 8) + (4 + 6)i = -5 + 10i.
    const Complex p = Complex(1, 2) * Complex(3, 4);
    EXPECT_EQ(p.Real(), -5.0);
    EXPECT_EQ(p.Imaginary(), 10.0);
    const Complex s = Complex(1, 2) + Complex(3, 4) - Complex(0.5, 1);
    EXPECT_EQ(s.Real(), 3.5);
    EXPECT_EQ(s.Imaginary(), 5.0);
    const Complex m = Complex(1, -2) * 2.0;
    EXPECT_EQ(m.Real(), 2.0);
    EXPECT_EQ(m.Imaginary(), -4.0);

    Complex c;
    EXPECT_EQ(c.Real(), 0.0);
    // Set() with one argument takes a phase angle and gives (cos, sin). The cosine of pi/2 in
    // doubles is about 6e-17, so the comparison below needs the tolerant equality.
    c.Set(std::acos(-1.0) / 2);
    EXPECT_TRUE(c == Complex(0, 1));
    // Assigning a plain number also clears the imaginary part, which was 1 before.
    c = 2.5;
    EXPECT_EQ(c.Real(), 2.5);
    EXPECT_EQ(c.Imaginary(), 0.0);
    c.Set(1, 2);
    EXPECT_EQ(c.Imaginary(), 2.0);
}

TEST(ComplexNumbers, EqualityTolerance)
{
    // Offsets of 1e-15 already give a different double, so these pass by tolerance and not by
    // exact equality. The limit lies between 1e-15 and 1e-13 and holds for both parts.
    EXPECT_TRUE(Complex(1, 2) == Complex(1 + 1e-15, 2));
    EXPECT_TRUE(Complex(1, 2) == Complex(1, 2 - 1e-15));
    EXPECT_FALSE(Complex(1, 2) == Complex(1 + 1e-13, 2));
    EXPECT_FALSE(Complex(1, 2) == Complex(1, 2 + 1e-13));
}

TEST(Timer, AccumulatesWallAndUserTime)
{
    timer t;
    EXPECT_EQ(t.getseconds(), 0.0);
    EXPECT_EQ(t.getcpu(), 0.0);
    t.start();
    usleep(200000);
    t.stop();
    const double wall = t.getseconds();
    EXPECT_GE(wall, 0.19);
    EXPECT_LT(wall, 1.0);
    EXPECT_LT(t.getcpu(), 0.1);  // sleeping takes no CPU

    // Starting again without reset() adds to the earlier total, which is why the wall time must
    // exceed the first reading.
    t.start();
    // volatile keeps the compiler from dropping a loop whose result is not used.
    volatile double x = 0;
    for (long i = 0; i < 20000000; i++)
        x = x + std::sqrt((double)i);
    const double cpu = t.stop();
    EXPECT_EQ(cpu, t.getcpu());
    EXPECT_GT(t.getseconds(), wall);
    EXPECT_GT(cpu, 0.0);

    t.reset();
    EXPECT_EQ(t.getseconds(), 0.0);
    EXPECT_EQ(t.getcpu(), 0.0);
}

TEST(Databuffer, SegmentsJoinOnDemand)
{
    databuffer b;
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(b.append("ab", 2), 0);
    EXPECT_EQ(b.append("cde", 3), 0);
    EXPECT_EQ(b.size(), 5);
    ASSERT_EQ(b.segs.size(), 2u);
    EXPECT_EQ(b[3], b.segs[1].data + 1);  // the d inside the second segment
    EXPECT_EQ(*b[3], 'd');
    EXPECT_EQ(b[5], b.segs[0].data);  // past the end: the first segment's start
    // getptr() folds the segments into one so that the 5 bytes lie side by side. The length is
    // passed on because the bytes are not taken to end in a zero.
    const char* joined = b.getptr();
    ASSERT_EQ(b.segs.size(), 1u);
    EXPECT_EQ(std::string(joined, 5), "abcde");

    databuffer outer;
    outer.append("X", 1);
    databuffer inner;
    inner.append("12", 2);
    inner.append("3", 1);
    // The 3 bytes of the inner buffer arrive as one segment: 1 + 1 segments and 1 + 3 bytes.
    EXPECT_EQ(outer.append(inner), 0);
    EXPECT_EQ(outer.size(), 4);
    ASSERT_EQ(outer.segs.size(), 2u);
    EXPECT_EQ(std::string(outer.getptr(), 4), "X123");
    EXPECT_EQ(inner.segs.size(), 1u);  // the appended buffer was joined

    outer.append(outer);  // appending itself doubles the bytes
    EXPECT_EQ(std::string(outer.getptr(), 8), "X123X123");

    EXPECT_EQ(outer.clear(), 0);
    EXPECT_EQ(outer.size(), 0);
    EXPECT_TRUE(outer.segs.empty());
}

TEST(Transformation, SortPutsTheBestScoreFirst)
{
    std::vector<transformation> v(3);
    v[0].score = 0.3;
    v[1].score = 0.9;
    v[1].x = 4;
    v[2].score = 0.5;
    // The ordering is reversed: a higher score counts as less, so a plain ascending sort puts the
    // best first. The x of 4 shows that whole elements move.
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v[0].score, 0.9);
    EXPECT_EQ(v[0].x, 4.0);
    EXPECT_EQ(v[1].score, 0.5);
    EXPECT_EQ(v[2].score, 0.3);

    transformation a, b;
    EXPECT_EQ(a.score + a.x + a.y + a.varx + a.vary, 0.0);
    a.score = 1;
    b.score = 1;
    b.y = 7;  // only the score takes part
    EXPECT_TRUE(a == b);
    b.score = 2;
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(a > b);
}

TEST(StringUtil, Stripstr)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\t 12 34 \n", "12 34"},
        {"", ""},
        {" \n\t ", ""},
        {"x\r\n", "x\r"},  // carriage returns stay
        {"a b", "a b"},
    };
    // Blanks, tabs and newlines go from both ends, while inner blanks stay. A text of nothing else
    // becomes empty.
    for (const auto& c : cases) {
        std::string s = c.in;
        stripstr(s);
        EXPECT_EQ(s, c.out) << "input \"" << c.in << "\"";
    }
}

TEST(StringUtil, Conversions)
{
    // The 99 shows that the vector is replaced and not appended to.
    std::vector<int> ints = {99};
    EXPECT_EQ(converttoint("  7 -3  12", ints), 0);
    EXPECT_EQ(ints, (std::vector<int>{7, -3, 12}));
    // Blanks separate the items, and each is read up to the first character that does not fit:
    // "abc" gives 0, "3,5" gives 3 and "4x" gives 4.
    converttoint("abc 3,5 4x", ints);
    EXPECT_EQ(ints, (std::vector<int>{0, 3, 4}));
    converttoint("", ints);
    EXPECT_TRUE(ints.empty());

    std::vector<double> ds;
    EXPECT_EQ(converttodouble("1.5 2e3", ds), 0);
    EXPECT_EQ(ds, (std::vector<double>{1.5, 2000.0}));
    converttodouble("   ", ds);
    EXPECT_TRUE(ds.empty());
}
