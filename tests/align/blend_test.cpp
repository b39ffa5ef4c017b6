/*
 * Checks how overlapping tiles are blended: marking their content, smoothing the weights and
 * normalizing them to sum to one. A marked set is built from tile rectangles, and blending runs
 * work on copies of its weights, so a threaded result can be compared value for value with a
 * one-thread sweep from the same start. Threaded runs are also judged by their captured stdout,
 * which is parsed for rows, rounds and changes. Images passed as raw pointers belong to the
 * caller's keep vector, which has to outlive them. The pool size and the thread-start function are
 * static members of alignimage, so a changed value lasts beyond the object that used it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "align_fixture.h"
#include "alignimage.h"
#include "blend_fixture.h"
#include "image2d.h"

namespace {

// Runs the threaded blending on copies of m and returns what it printed. The blended weights come
// back through out, whose previous content is replaced; keep owns the images behind those
// pointers. Mask and overlap are copied as well, so m can serve for further runs.
std::string threaded(const marked& m, std::vector<std::unique_ptr<image2d>>& keep,
                     std::vector<image2d*>& out)
{
    out = m.copies(keep);
    image2d mask(m.mask), overlap(m.overlap);
    alignimage a;
    stdout_capture cap;
    a.addimag_calcblend(out, mask, overlap);
    return cap.text();
}

// The expected weights: the one-thread sweep followed by normalization, in that order, starting
// from the same marked weights as threaded(). Its output is captured and dropped.
std::vector<image2d*> reference(const marked& m, std::vector<std::unique_ptr<image2d>>& keep)
{
    std::vector<image2d*> out = m.copies(keep);
    image2d mask(m.mask), overlap(m.overlap);
    stdout_capture quiet;
    alignimage::blend_reference(out, overlap);
    alignimage::blend_normalize(out, mask);
    return out;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Resuming one character after each hit, not after the whole match, means overlapping matches
    // count too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Each value equals 10 * row + column, so a block's mean follows from its mean row and column: the
// corner block has 1.5 for both, giving 10 * 1.5 + 1.5 = 16.5. The window reaches three cells each
// way and averages only those inside the image.
TEST(BlendCalc, ClippedSevenBySevenMean)
{
    std::vector<double> data(100);
    for (int i = 0; i < 100; i++) data[i] = i;
    // Rows 0-3, columns 0-3: mean of the 4 x 4 corner block.
    EXPECT_DOUBLE_EQ(alignimage::blend_calc(0, 0, data.data(), 10, 10), 16.5);
    // Rows 2-8, columns 2-8: the full 49 values around 55.
    EXPECT_DOUBLE_EQ(alignimage::blend_calc(5, 5, data.data(), 10, 10), 55.0);
    // With no rows and columns there is nothing to average, and the result has to be 0 instead of
    // a division by zero.
    EXPECT_DOUBLE_EQ(alignimage::blend_calc(0, 0, data.data(), 0, 0), 0.0);
}

TEST(Blend, TwoThreadsEqualTheOneThreadSweep)
{
    struct scene {
        const char* name;
        int rows, cols;
        std::vector<rect> tiles;
    } scenes[] = {
        // Far from converged after 1000 rounds, so the order of updates shows.
        {"wide overlap", 10, 240, {{0, 0, 10, 200}, {0, 40, 10, 200}}},
        {"side by side", 40, 108, {{0, 0, 40, 64}, {0, 44, 40, 64}}},
        {"two by two", 61, 115, {{0, 0, 33, 64}, {2, 50, 33, 64}, {28, 1, 33, 64}, {27, 51, 33, 64}}},
        {"three in a row", 21, 150, {{0, 0, 20, 60}, {1, 45, 20, 60}, {0, 90, 21, 60}}},
        {"one row", 1, 30, {{0, 0, 1, 20}, {0, 10, 1, 20}}},
        {"two rows", 2, 30, {{0, 0, 2, 20}, {0, 10, 2, 20}}},
        {"three rows", 3, 30, {{0, 0, 3, 20}, {0, 10, 3, 20}}},
        {"five rows", 5, 30, {{0, 0, 5, 20}, {0, 10, 5, 20}}},
        {"seven rows", 7, 30, {{0, 0, 7, 20}, {0, 10, 7, 20}}},
    };
    for (const scene& s : scenes) {
        SCOPED_TRACE(s.name);
        marked m(s.rows, s.cols, s.tiles);
        std::vector<std::unique_ptr<image2d>> keep;
        std::vector<image2d*> ref = reference(m, keep);
        // The threads race each other; every run must land on the same values.
        for (int run = 0; run < 3; run++) {
            // keep gains another set of copies each run, yet the pointers in ref stay valid: a
            // growing vector moves the unique_ptrs, not the images they own.
            std::vector<image2d*> got;
            threaded(m, keep, got);
            ASSERT_EQ(got.size(), ref.size());
            size_t differ = 0;
            // The comparison is exact, without tolerance, so even a last-digit change from a
            // different order of additions counts. A NaN would count as well, since it is unequal
            // to everything.
            for (size_t k = 0; k < got.size(); k++)
                for (int p = 0; p < s.rows * s.cols; p++)
                    if (got[k]->data[p] != ref[k]->data[p]) differ++;
            EXPECT_EQ(differ, 0u) << "run " << run;
        }
    }
}

// Sets alignimage::threads for one scope.
struct poolsize {
    explicit poolsize(int n) { alignimage::threads = n; }
    // Resetting in the destructor also covers a failed ASSERT, which returns from the test early.
    ~poolsize() { alignimage::threads = 0; }
};

// The progress lines of a blending run as "rows round change", the rows those of
// the thread's plan.
std::vector<std::string> progress_lines(const std::string& out)
{
    // Filled from the plan headers: a "thread:" line with a handle but no round and change,
    // followed by a tab-indented line with the row range. Newer plans are appended after older
    // ones.
    std::vector<std::pair<std::string, std::string>> rows;  // handle, "rowstart rowend"
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    std::string plan;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, handle, round, change;
        words >> first >> handle;
        if (first != "thread:") {
            // Only the first tab-indented line after a header is taken as its range; clearing plan
            // makes later ones be ignored.
            if (!plan.empty() && line.size() > 1 && line[0] == '\t') {
                rows.emplace_back(plan, line.substr(1));
                plan.clear();
            }
            continue;
        }
        if (!(words >> round >> change)) {
            plan = handle;
            continue;
        }
        std::string range = "?";
        // Searching from the newest entry matters if a handle appears in more than one plan: the
        // latest range wins. A handle without a plan keeps "?", which cannot match an expected
        // line.
        for (auto r = rows.rbegin(); r != rows.rend(); ++r)
            if (r->first == handle) {
                range = r->second;
                break;
            }
        lines.push_back(range + " " + round + " " + change);
    }
    return lines;
}

// The change values are collected from the unnormalized sweep, two per report: even entries for
// the upper half, odd ones for the lower. 20 reports of two halves make the 40 entries, and the
// same lines are expected whatever the pool size.
TEST(Blend, AnyNumberOfBandsGivesTheSweepAndPrintsItsChanges)
{
    struct scene {
        const char* name;
        int rows, cols;
        std::vector<rect> tiles;
    } scenes[] = {
        {"side by side, tall", 90, 70, {{0, 0, 90, 40}, {0, 30, 90, 40}}},
        {"stacked, overlap across the middle", 80, 40, {{0, 0, 46, 40}, {34, 0, 46, 40}}},
        {"stacked, overlap in the upper half", 80, 40, {{0, 0, 26, 40}, {17, 0, 63, 40}}},
        {"two by two", 61, 115, {{0, 0, 33, 64}, {2, 50, 33, 64}, {28, 1, 33, 64}, {27, 51, 33, 64}}},
        {"seven rows", 7, 30, {{0, 0, 7, 20}, {0, 10, 7, 20}}},
        {"one row", 1, 30, {{0, 0, 1, 20}, {0, 10, 1, 20}}},
    };
    for (const scene& s : scenes) {
        SCOPED_TRACE(s.name);
        marked m(s.rows, s.cols, s.tiles);
        std::vector<std::unique_ptr<image2d>> keep;
        std::vector<image2d*> ref = m.copies(keep);
        std::vector<double> progress;
        {
            image2d overlap(m.overlap);
            alignimage::blend_reference(ref, overlap, &progress);
        }
        ASSERT_EQ(progress.size(), 40u);
        // What the two half threads print: each its rows, the round and the change.
        std::vector<std::string> want;
        // Integer division gives the odd row to the lower half: 61 rows split into "0 30" and "30
        // 61". With one row the upper half is "0 0", empty, but its lines are still expected.
        const std::string upper = "0 " + std::to_string(s.rows / 2);
        const std::string lower = std::to_string(s.rows / 2) + " " + std::to_string(s.rows);
        for (int r = 0; r < 20; r++) {
            std::ostringstream u, l;
            // Changes are compared as text, so this default stream formatting has to agree with
            // the format the blending code prints.
            u << upper << " " << r * 50 << " " << progress[2 * r];
            l << lower << " " << r * 50 << " " << progress[2 * r + 1];
            want.push_back(u.str());
            want.push_back(l.str());
        }
        // Either thread may print first within a round, so both lists are sorted before they are
        // compared.
        std::sort(want.begin(), want.end());
        {
            stdout_capture quiet;
            alignimage::blend_normalize(ref, m.mask);
        }
        for (int threads : {1, 2, 3, 5, 8, 16}) {
            SCOPED_TRACE(threads);
            poolsize pool(threads);
            std::vector<image2d*> got;
            const std::string out = threaded(m, keep, got);
            size_t differ = 0;
            for (size_t k = 0; k < got.size(); k++)
                for (int p = 0; p < s.rows * s.cols; p++)
                    if (got[k]->data[p] != ref[k]->data[p]) differ++;
            EXPECT_EQ(differ, 0u);
            std::vector<std::string> lines = progress_lines(out);
            // The two threads meet after every printed round: a pair per round.
            ASSERT_EQ(lines.size(), 40u);
            for (size_t i = 0; i < 40; i += 2) {
                std::istringstream a(lines[i]), b(lines[i + 1]);
                std::string ra, rb, x;
                a >> x >> x >> ra;
                b >> x >> x >> rb;
                EXPECT_EQ(ra, std::to_string(i / 2 * 50));
                EXPECT_EQ(rb, ra);
            }
            std::sort(lines.begin(), lines.end());
            EXPECT_EQ(lines, want);
        }
    }
}

// Outside the overlap a lone tile must keep a weight of exactly 1. Inside it, the first tile's
// weight has to drop at every column along row 20, starting above one half and ending below it.
TEST(Blend, WeightsFallAcrossTheOverlapAndSumToOne)
{
    // Two tiles placed at (0, 0) and (0, 44): overlap columns 44 to 63.
    marked m(40, 108, {{0, 0, 40, 64}, {0, 44, 40, 64}});
    std::vector<std::unique_ptr<image2d>> keep;
    std::vector<image2d*> w;
    std::string out = threaded(m, keep, w);
    for (int i = 0; i < 40; i++)
        for (int j = 0; j < 108; j++) {
            double a = w[0]->getpixel(i, j), b = w[1]->getpixel(i, j);
            EXPECT_NEAR(a + b, 1.0, 1e-6);
            if (j < 44) {
                EXPECT_EQ(a, 1.0);
            }
            if (j >= 64) {
                EXPECT_EQ(b, 1.0);
            }
        }
    for (int j = 45; j < 64; j++) EXPECT_LT(w[0]->getpixel(20, j), w[0]->getpixel(20, j - 1)) << j;
    EXPECT_GT(w[0]->getpixel(20, 44), 0.5);
    EXPECT_LT(w[0]->getpixel(20, 63), 0.5);

    // rfind with position 0 can match only at the very start, so these lines have to be the first
    // output.
    EXPECT_EQ(out.rfind("allocating memory to start 2 threads\ndata set, starting threads\n", 0),
              0u);
    EXPECT_EQ(count(out, "\t0 20\n"), 1u);   // thread 0: rows 0 to 19
    EXPECT_EQ(count(out, "\t20 40\n"), 1u);  // thread 1: rows 20 to 39
    // 20 progress lines a thread, plus its plan header.
    EXPECT_EQ(count(out, "thread: "), 2u * 21u);
    EXPECT_NE(out.find("normalizing...\nnormalization done\ncontribution check passed\n"),
              std::string::npos);
}

// 7 / 2 rounds down to 3, and the printed end row is exclusive: rows 0 to 2 and rows 3 to 6.
TEST(Blend, SevenRowsSplitThreeAndFour)
{
    marked m(7, 30, {{0, 0, 7, 20}, {0, 10, 7, 20}});
    std::vector<std::unique_ptr<image2d>> keep;
    std::vector<image2d*> w;
    std::string out = threaded(m, keep, w);
    EXPECT_EQ(count(out, "\t0 3\n"), 1u);
    EXPECT_EQ(count(out, "\t3 7\n"), 1u);
}

// Stands in for pthread_create, failing the second call only. The error is the return value, as
// with pthread_create itself, not errno. The counter is static and never reset, so later calls in
// the same process start threads normally.
int fail_second_start(pthread_t* t, const pthread_attr_t* attr, void* (*f)(void*), void* arg)
{
    static int calls = 0;
    if (++calls == 2) return EAGAIN;
    return pthread_create(t, attr, f, arg);
}

// The first thread has already been started when the second start fails, so the run has to end
// with the error instead of leaving that thread waiting for a partner. Threads are numbered from
// 0, hence "thread 1".
TEST(BlendDeathTest, FailedThreadStartEndsInsteadOfHanging)
{
    marked m(20, 50, {{0, 0, 20, 30}, {0, 20, 20, 30}});
    std::vector<std::unique_ptr<image2d>> keep;
    std::vector<image2d*> w = m.copies(keep);
    image2d mask(m.mask), overlap(m.overlap);
    alignimage a;
    EXPECT_FATAL_STDOUT(
        {
            alignimage::blendthreadcreate = fail_second_start;
            a.addimag_calcblend(w, mask, overlap);
        },
        "ERROR cannot start blending thread 1");
}

TEST(BlendDeathTest, WeightOfAnotherSizeIsFatal)
{
    marked m(20, 50, {{0, 0, 20, 30}, {0, 20, 20, 30}});
    std::vector<std::unique_ptr<image2d>> keep;
    std::vector<image2d*> w = m.copies(keep);
    // One column narrower than the mask, overlap and other weight; w[1] still points to the same
    // image in keep.
    w[1]->create(20, 49);
    image2d mask(m.mask), overlap(m.overlap);
    alignimage a;
    EXPECT_FATAL_STDOUT(a.addimag_calcblend(w, mask, overlap), "ERROR im size not match");
}

TEST(Blend, MarkingOnlyCoversContent)
{
    alignimage a;
    image2d mask, overlap, weight;
    mask.create(6, 8);
    overlap.create(6, 8);
    weight.create(6, 8);
    image2d map;
    map.create(3, 3);
    map.setall(1.0);
    map.setpixel(1, 1, 0.0);  // a hole in the tile's content
    alignimage::transrange at{2, 4, 2, 4};
    a.addimage_mark(map, weight, mask, overlap, at, 3, 3);
    // Marking the same place twice leaves the mask at 8, the 9 pixels less the hole, because it
    // records coverage and does not add up tiles.
    a.addimage_mark(map, weight, mask, overlap, at, 3, 3);
    EXPECT_DOUBLE_EQ(mask.sum(), 8.0);
    EXPECT_DOUBLE_EQ(overlap.sum(), 8.0);  // the second tile covers the first
    EXPECT_DOUBLE_EQ(weight.getpixel(3, 5), 0.0);
    EXPECT_DOUBLE_EQ(weight.getpixel(2, 4), 1.0);
    // A tile reaching past the set is cut, not smeared onto the border.
    alignimage::transrange off{4, 6, 4, 6};
    image2d big;
    big.create(3, 3);
    big.setall(1.0);
    a.addimage_mark(big, weight, mask, overlap, off, 3, 3);
    // Placed at row 4, column 6 of a 6 x 8 set, only rows 4 to 5 and columns 6 to 7 fit, which is
    // 4 pixels. The sum also shows that marking replaces the weight's earlier content instead of
    // adding to it.
    EXPECT_DOUBLE_EQ(weight.sum(), 4.0);
}

TEST(Blend, CalcblendingIsAFlooredThreeByThreeMean)
{
    alignimage a;
    image2d mask, w0, w1;
    mask.create(4, 4);
    mask.setall(1.0);
    w0.create(4, 4);
    w1.create(4, 4);
    w0.setall(1.0);
    std::vector<image2d*> w{&w0, &w1};
    std::vector<double> out;
    // At the corner only the 2 x 2 part of the window lies inside the image. The mean of w0 there
    // is 1, while that of w1 is 0 and gets raised to the floor of 0.001. out arrives empty and
    // receives one value per weight.
    a.calcblending(0, 0, w, mask, 4, 4, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(out[0], 1.0);
    EXPECT_DOUBLE_EQ(out[1], 0.001);
    // With the mask empty no pixel is left to average over, which has to end the run with an
    // error.
    mask.clear();
    EXPECT_FATAL_STDOUT(a.calcblending(1, 1, w, mask, 4, 4, out), "ERROR blending 0 pixels");
}

}  // namespace
