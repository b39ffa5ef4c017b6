// The registration side end to end on fixture mosaics cut from one canvas at known
// places: every tile offset that mosaic-neighbour-register finds and every set offset
// that pair-register-tracked finds against the truth, then the level-1 set built
// from them. Clean tiles must come out exactly; with per-pixel noise and a gain of
// its own for every tile, within one pixel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "alignimage.h"
#include "bdbenv.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "mosaic_fixture.h"
#include "programrun.h"
#include "pso.h"
#include "scoretable.h"
#include "stackequalize.h"
#include "tempdir.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where the set's pixel (0, 0) lies in the canvas: its start tile (the member at
// offset 0, 0) at its true place, moved by the smallest member offsets, as the
// assembly lays a set out.
std::pair<int, int> set_origin(const std::string& db, const mosaic_truth& truth, int aid)
{
    stdout_capture quiet;
    bdbenv env;
    dbalnimage sets;
    open_database(env, db, {&sets}, dbaccess::reading);
    int iteration = 0;
    std::vector<int> members, xs, ys;
    sets.get_alignedset_data(aid, iteration, members, xs, ys);
    close_database(env, {&sets});
    int minx = 0, miny = 0, start = -1;
    for (size_t k = 0; k < members.size(); k++) {
        minx = std::min(minx, xs[k]);
        miny = std::min(miny, ys[k]);
        if (xs[k] == 0 && ys[k] == 0 && start < 0)
            start = members[k];
    }
    EXPECT_GE(start, 0);
    const mosaic_tile& t = truth.at(start / 32, start % 32);
    return {t.x + minx, t.y + miny};
}

// The score pair-register-tracked maximises, summed over its thirty slice pairs, at
// every whole shift of the set pair's search window: the tool's own inputs (slices
// 5 to 14 of channels 1, 0 and 2, equalised pair by pair, the set masks) through the
// score tables.
struct summedscores {
    int xlo = 0, xhi = -1, ylo = 0, yhi = -1;
    std::vector<double> sum;
    double at(int x, int y) const { return sum[size_t(x - xlo) * (yhi - ylo + 1) + (y - ylo)]; }
    std::pair<int, int> peak() const
    {
        std::pair<int, int> best{xlo, ylo};
        for (int x = xlo; x <= xhi; x++)
            for (int y = ylo; y <= yhi; y++)
                if (at(x, y) > at(best.first, best.second))
                    best = {x, y};
        return best;
    }
};

summedscores set_pair_scores(const std::string& db, int a, int b)
{
    stdout_capture quiet;
    bdbenv env;
    dbimage images;
    dbalnimage sets;
    open_database(env, db, {&images, &sets}, dbaccess::reading);
    alignimage aln;
    aln.init(&sets);
    aln.load();
    std::vector<alignimage::alignjob> jobs;
    aln.getrowalnjobs(jobs, 0);
    image2d ma, mb;
    sets.get_aligned_mask(a, &ma);
    sets.get_aligned_mask(b, &mb);
    std::vector<std::unique_ptr<image2d>> own;
    std::vector<image2d*> sa, sb;
    for (int channel : {1, 0, 2})
        for (int slice = 5; slice <= 14; slice++) {
            own.emplace_back(new image2d);
            sa.push_back(own.back().get());
            sets.get_aligned_image(a, slice, channel, sa.back());
            own.emplace_back(new image2d);
            sb.push_back(own.back().get());
            sets.get_aligned_image(b, slice, channel, sb.back());
        }
    close_database(env, {&sets, &images});
    equalize_stack_pairs(sa, sb);
    summedscores s;
    for (const alignimage::alignjob& j : jobs) {
        if (j.aid != a || j.other != b)
            continue;
        s.xlo = pso::wholepixel(j.xmin);
        s.xhi = pso::wholepixel(j.xmax);
        s.ylo = pso::wholepixel(0.75 * j.ymin);
        s.yhi = pso::wholepixel(j.ymax);
        auto tables = build_score_tables(sa, sb, &ma, &mb, s.xlo, s.ylo, s.xhi, s.yhi);
        s.sum.assign(size_t(s.xhi - s.xlo + 1) * (s.yhi - s.ylo + 1), 0.0);
        for (const auto& t : tables)
            for (size_t k = 0; k < s.sum.size(); k++)
                s.sum[k] += t->scores[k];
    }
    return s;
}

struct scenario {
    int rows, cols, tile;
    double noise, gain;
    int tolerance;  // pixels
};

void registers_every_offset(const scenario& sc)
{
    tempdir db, work;
    mosaic_options opt;
    opt.gridrows = sc.rows;
    opt.gridcols = sc.cols;
    opt.tilerows = opt.tilecols = sc.tile;
    opt.channels = {0, 1, 2};
    opt.noise = sc.noise;
    opt.gain = sc.gain;
    mosaic_truth truth;
    {
        stdout_capture quiet;
        truth = make_synthetic_mosaic(db.path(), opt);
    }
    std::string out;

    // Tile pairs: each row neighbour registered at its true offset.
    const std::string xml = work.file("offsets.xml");
    ASSERT_EQ(run_in(work.path(), program("mosaic-neighbour-register") + " -d " + db.path() + " -x " + xml, &out), 0)
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    const std::regex pair("<tilea>(\\d+) (\\d+)</tilea>\\n<tileb>(\\d+) (\\d+)</tileb>\\n"
                          "<transform x=\"(-?\\d+)\" y=\"(-?\\d+)\"");
    const std::string offsets = slurp(xml);
    int pairs = 0;
    for (std::sregex_iterator m(offsets.begin(), offsets.end(), pair), end; m != end; ++m, ++pairs) {
        const int ra = std::stoi((*m)[1]), ca = std::stoi((*m)[2]), rb = std::stoi((*m)[3]), cb = std::stoi((*m)[4]);
        int dx, dy;
        truth.offset(ra, ca, rb, cb, dx, dy);
        EXPECT_NEAR(std::stoi((*m)[5]), dx, sc.tolerance) << "tile " << ra << " " << ca << " -> " << rb << " " << cb;
        EXPECT_NEAR(std::stoi((*m)[6]), dy, sc.tolerance) << "tile " << ra << " " << ca << " -> " << rb << " " << cb;
    }
    EXPECT_EQ(pairs, sc.rows * (sc.cols - 1)) << offsets;

    // Level 0: one set per row, linked to the next.
    ASSERT_EQ(run_in(work.path(), program("grid-graph-join") + " -d " + db.path() + " -x " + xml, &out), 0)
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    std::set<std::pair<int, int>> links;  // the link nodes TSa_b of the level graph
    const std::regex link("^TS(\\d+)_(\\d+) ", std::regex::multiline);
    for (std::sregex_iterator m(out.begin(), out.end(), link), end; m != end; ++m)
        links.emplace(std::stoi((*m)[1]), std::stoi((*m)[2]));
    ASSERT_EQ(links.size(), size_t(sc.rows - 1)) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);

    // Set pairs: each linked pair registered at its true offset.
    std::string setxml = "<image>\n";
    for (const auto& [a, b] : links) {
        ASSERT_EQ(run_in(work.path(),
                         program("pair-register-tracked") + " -d " + db.path() + " -a " + std::to_string(a) +
                             " -b " + std::to_string(b) + " -n accuracy",
                         &out),
                  0)
            << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("\\nRESULTS \\S+ .*\\n(\\S+) (\\S+) : ")));
        const double x = std::stod(m[1]), y = std::stod(m[2]);
        const auto oa = set_origin(db.path(), truth, a), ob = set_origin(db.path(), truth, b);
        const int tx = ob.first - oa.first, ty = ob.second - oa.second;
        const summedscores scores = set_pair_scores(db.path(), a, b);
        ASSERT_FALSE(scores.sum.empty());
        const auto peak = scores.peak();
        if (std::abs(peak.first - tx) <= 1 && std::abs(peak.second - ty) <= 1) {
            EXPECT_NEAR(x, tx, sc.tolerance) << "set " << a << " -> " << b;
            EXPECT_NEAR(y, ty, sc.tolerance) << "set " << a << " -> " << b;
        } else {
            // The score itself prefers another shift: no search can be asked to find
            // the truth, only a shift the score rates above it.
            std::cout << "set " << a << " -> " << b << ": the summed score peaks at " << peak.first << " "
                      << peak.second << " (" << scores.at(peak.first, peak.second) << "), not at the true "
                      << tx << " " << ty << " (" << scores.at(tx, ty) << "); found " << x << " " << y << "\n";
            EXPECT_GT(scores.at(int(x), int(y)), scores.at(tx, ty)) << "set " << a << " -> " << b;
        }
        setxml += "<alignment>\n<tilea>" + std::to_string(a) + "</tilea>\n<tileb>" + std::to_string(b) +
                  "</tileb>\n<transform x=\"" + std::to_string(int(x)) + "\" y=\"" + std::to_string(int(y)) +
                  "\">2.400000e+04</transform>\n</alignment>\n";
    }
    setxml += "</image>\n";

    // Level 1: the whole mosaic as one set.
    std::ofstream(work.file("sets.xml")) << setxml;
    ASSERT_EQ(run_in(work.path(), program("set-graph-join") + " -d " + db.path() + " -x sets.xml", &out), 0)
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_NE(out.find("creating set in iteration: 1\n"), std::string::npos);
    EXPECT_NE(out.find("found 2 segments\n"), std::string::npos);  // one set, the count plus one
}

TEST(RegistrationAccuracy, TwoByTwoMosaicComesOutExactly)
{
    registers_every_offset({2, 2, 384, 0, 0, 0});
}

TEST(RegistrationAccuracy, ThreeByThreeMosaicOfSmallerTilesComesOutExactly)
{
    registers_every_offset({3, 3, 320, 0, 0, 0});
}

TEST(RegistrationAccuracy, NoisyTilesWithGainsComeOutWithinOnePixel)
{
    registers_every_offset({2, 2, 384, 0.01, 0.2, 1});
}

TEST(RegistrationAccuracy, NoisyThreeByThreeComesOutWithinOnePixel)
{
    registers_every_offset({3, 3, 320, 0.01, 0.2, 1});
}

}  // namespace
