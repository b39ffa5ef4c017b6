// What the assembly writes, pinned down. A small mosaic is built into level 0 as
// grid-graph-join builds it and into level 1 as set-graph-join does; every stored
// record, every picture and the printed text are compared, as digests, with those of
// a known-good run. However the work is spread over threads, the bytes must not move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "align_fixture.h"
#include "alignimage.h"
#include "mosaic_fixture.h"
#include "record_digest.h"
#include "tile.h"

namespace {

using transrange = alignimage::transrange;
using setconn2 = alignimage::setconn2;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The printed text without what differs from run to run: thread handles and mutex
// addresses. A blending thread's plan becomes one line ("plan", its rows, and per
// tile the three worklist counts and whether a neighbour lies above and below); a
// progress line becomes "progress", the thread's rows, the round and the change.
// The two threads print in either order, so each pair of plans and each pair of
// progress lines is sorted; a pair of progress lines must be of one round (the
// threads meet at a barrier after each).
std::string normalised(const std::string& text)
{
    std::vector<std::string> in = lines_of(text);
    std::vector<std::string> out;
    std::vector<std::pair<std::string, std::string>> rows;  // thread handle -> its rows
    auto rows_of = [&](const std::string& handle) {
        // Handles of finished threads come back: the latest plan names the thread.
        for (auto r = rows.rbegin(); r != rows.rend(); ++r)
            if (r->first == handle) return r->second;
        ADD_FAILURE() << "progress of a thread without a plan: " << handle;
        return std::string("?");
    };
    std::vector<std::string> group;  // consecutive plans, or progress lines of one pair
    std::string groupkind;
    auto flush = [&]() {
        std::sort(group.begin(), group.end());
        for (const std::string& g : group) out.push_back(g);
        group.clear();
        groupkind.clear();
    };
    for (size_t i = 0; i < in.size(); i++) {
        const std::string& line = in[i];
        const std::vector<std::string> w = words_of(line);
        if (line.rfind("thread: ", 0) == 0 && w.size() == 2) {
            // A plan: the rows on the next line, then one line per tile.
            std::string plan = "plan";
            std::string range;
            if (i + 1 < in.size() && in[i + 1].rfind("\t", 0) == 0) range = in[++i].substr(1);
            plan += " " + range;
            rows.emplace_back(w[1], range);
            while (i + 1 < in.size() && in[i + 1].rfind("\t", 0) == 0) {
                std::vector<std::string> t = words_of(in[++i]);
                EXPECT_EQ(t.size(), 5u) << in[i];
                if (t.size() != 5) continue;
                plan += " | " + t[0] + " " + t[1] + " " + t[2] + " " + (t[3] != "0" ? "up" : "-") +
                        " " + (t[4] != "0" ? "down" : "-");
            }
            if (groupkind != "plan") flush();
            groupkind = "plan";
            group.push_back(plan);
            continue;
        }
        if (line.rfind("thread: ", 0) == 0 && w.size() == 4) {
            const std::string p = "progress " + rows_of(w[1]) + " " + w[2] + " " + w[3];
            if (groupkind == "progress" && group.size() == 1) {
                EXPECT_EQ(words_of(group[0])[3], w[2]) << "a pair of progress lines of two rounds";
                group.push_back(p);
                flush();
            } else {
                flush();
                groupkind = "progress";
                group.push_back(p);
            }
            continue;
        }
        flush();
        out.push_back(line);
    }
    flush();
    std::string joined;
    for (const std::string& l : out) joined += l + "\n";
    return joined;
}

uint64_t text_digest(const std::string& text)
{
    fnv1a f;
    f.add(text);
    return f.value();
}

// A 2 x 2 mosaic of 160 x 160 tiles, three slices, two channels, overlapping enough
// that every set blends.
class AssemblyOutput : public ::testing::Test {
protected:
    alnenv e;
    mosaic_options opt;
    mosaic_truth truth;

    void SetUp() override
    {
        opt.gridrows = 2;
        opt.gridcols = 2;
        opt.tilerows = opt.tilecols = 160;
        opt.overlapcols = 40;
        opt.overlaprows = 36;
        opt.jitter = 3;
        opt.seed = 3;
        opt.slices = {0, 2, 5};
        opt.channels = {0, 1};
        truth = make_synthetic_mosaic(e.raw, opt);
    }

    setconn2 truthedge(int from, int to)
    {
        int dx, dy;
        truth.offset(from / 2, from % 2, to / 2, to % 2, dx, dy);
        return setconn2{from, to, transrange{double(dx), double(dy), double(dx), double(dy)}};
    }

    // The top-left canvas place of the tiles of one mosaic row.
    void origin(int row, int& x, int& y)
    {
        x = std::min(truth.at(row, 0).x, truth.at(row, 1).x);
        y = std::min(truth.at(row, 0).y, truth.at(row, 1).y);
    }
};

TEST_F(AssemblyOutput, LevelsZeroAndOneWriteTheKnownRecordsPicturesAndText)
{
    EXPECT_EQ(records_digest(e.raw.db), 0xb4662e1453a54590ull) << "the fixture mosaic changed";

    alignimage a;
    a.init(&e.aln);
    std::vector<std::unique_ptr<tile>> owned;
    std::vector<tile*> tiles;
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) {
            owned.emplace_back(new tile);
            owned.back()->init(r, c, &e.raw);
            tiles.push_back(owned.back().get());
        }
    // Row neighbours only, as grid-graph-join keeps them: one set per mosaic row.
    std::vector<setconn2> rowedges{truthedge(0, 1), truthedge(2, 3)};
    std::string level0;
    {
        stdout_capture cap;
        a.createsets(tiles, rowedges);
        level0 = cap.text();
    }

    std::vector<std::unique_ptr<tile>> setowned;
    std::vector<tile*> sets;
    for (int aid = 0; aid < 2; aid++) {
        setowned.emplace_back(new tile);
        setowned.back()->init(aid, &e.aln);
        sets.push_back(setowned.back().get());
    }
    int ax, ay, bx, by;
    origin(0, ax, ay);
    origin(1, bx, by);
    std::vector<setconn2> merge{
        setconn2{0, 1, transrange{double(bx - ax), double(by - ay), double(bx - ax),
                                  double(by - ay)}}};
    std::string level1;
    {
        stdout_capture cap;
        a.mergesets(sets, merge, 1);
        level1 = cap.text();
    }

    EXPECT_EQ(records_digest(e.aln.db), 0xb1b5b6cef22b9830ull) << "set records";
    EXPECT_EQ(records_digest(e.aln.imagedb), 0xfc5395da1ed9d8e3ull) << "set images";
    EXPECT_EQ(records_digest(e.aln.maskdb), 0x51719ba1c4890da4ull) << "set masks";
    EXPECT_EQ(records_digest(e.aln.conndb), 0x1dd1a65d8763e85eull) << "link lists";
    int pictures = 0;
    EXPECT_EQ(pictures_digest(e.dir.path(), &pictures), 0x52447437f0c2144bull) << "pictures";
    // 6 slice pictures and 2 weights per set, immap and imoverlap.
    EXPECT_EQ(pictures, 3 * 6 + 3 * 2 + 2);
    const std::string text0 = normalised(level0);
    const std::string text1 = normalised(level1);
    EXPECT_EQ(text_digest(text0), 0x43d91491f975739full) << text0;
    EXPECT_EQ(text_digest(text1), 0x846ed33a46f3607full) << text1;
}

}  // namespace
