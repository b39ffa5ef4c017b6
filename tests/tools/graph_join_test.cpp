// End-to-end runs of grid-graph-join and set-graph-join, and of the script that turns
// pair-register-tracked's results into their XML, on real temporary databases.
//
// The mosaics here are tiny (64-pixel tiles, one slice, one channel): the joins do no
// registration, so the tiles only have to exist for the set assembly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbalnimage.h"
#include "frame.h"
#include "mosaic_fixture.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A 2 x 3 mosaic of 64 x 64 tiles holding slice 0 of channel 0, no jitter.
void tiny_mosaic(const std::string& dir)
{
    mosaic_options opt;
    opt.gridrows = 2;
    opt.gridcols = 3;
    opt.tilerows = opt.tilecols = 64;
    opt.jitter = 0;
    opt.slices = {0};
    opt.channels = {0};
    stdout_capture quiet;
    make_synthetic_mosaic(dir, opt);
}

struct setrecord {
    int aid;
    int iteration;
    std::vector<int> members, xs, ys;
};

// The sets of one level as stored, in the order their records were written.
std::vector<setrecord> stored_sets(const std::string& dir, int level)
{
    stdout_capture quiet;
    bdbenv env;
    dbalnimage sets;
    open_database(env, dir, {&sets});
    std::vector<int> aids;
    sets.get_align_sets(level, aids);
    std::vector<setrecord> out;
    for (int aid : aids) {
        setrecord r;
        r.aid = aid;
        sets.get_alignedset_data(aid, r.iteration, r.members, r.xs, r.ys);
        out.push_back(r);
    }
    close_database(env, {&sets});
    return out;
}

// Level 0 of six sets of one tile each (aids 0 to 5), from an XML without alignments.
void six_single_sets(const std::string& dir)
{
    tiny_mosaic(dir);
    write_file(dir + "/grid.xml", "<image>\n<rows>3 3 </rows>\n</image>\n");
    std::string out;
    ASSERT_EQ(run_in(dir, program("grid-graph-join") + " -d . -x grid.xml", &out), 0) << out;
    ASSERT_EQ(stored_sets(dir, 0).size(), 6u);
}

TEST(GridGraphJoin, KeepsOneReliableTranslationPerTilePairAndBuildsLevelZero)
{
    tempdir dir;
    tiny_mosaic(dir.path());
    // (0,0)->(0,1): scores 12 and 5, sd 3.5, threshold 10.125: the first is taken.
    // (0,1)->(0,2): scores 12 and 11, sd 0.5, threshold 10.875: both reach it, no edge.
    // (1,0)->(1,1): x = 10 and y = 50 are no row step; the one left scores 0: no edge.
    // (1,1)->(1,2): one candidate, taken.
    write_file(dir.file("offsets.xml"),
               "<image>\n<rows>3 3 </rows>\n"
               "<alignment>\n<tilea>0 0</tilea>\n<tileb>0 1</tileb>\n"
               "<transform x=\"3\" y=\"488\" varx=\"0\" vary=\"0\">1.200000e+01</transform>\n"
               "<transform x=\"2\" y=\"490\" varx=\"0\" vary=\"0\">5.000000e+00</transform>\n"
               "</alignment>\n"
               "<alignment>\n<tilea>0 1</tilea>\n<tileb>0 2</tileb>\n"
               "<transform x=\"1\" y=\"60\">12</transform>\n"
               "<transform x=\"1\" y=\"70\">11</transform>\n"
               "</alignment>\n"
               "<alignment>\n<tilea>1 0</tilea>\n<tileb>1 1</tileb>\n"
               "<transform x=\"10\" y=\"100\">50</transform>\n"
               "<transform x=\"0\" y=\"50\">40</transform>\n"
               "<transform x=\"-9\" y=\"51\"></transform>\n"
               "</alignment>\n"
               "<alignment>\n<tilea>1 1</tilea>\n<tileb>1 2</tileb>\n"
               "<transform y=\"120\" x=\"-9\" varx=\"1\">7.000000e+00</transform>\n"
               "</alignment>\n"
               "</image>\n");
    std::string out, err;
    // The two pairs without an accepted translation make it a failed run, although
    // the sets are built.
    ASSERT_EQ(run_in(dir.path(), program("grid-graph-join") + " -d . -x offsets.xml", &out, &err), 1)
        << out << err;
    const std::string graph =
        "got 2 candidates\nERROR no transforms\n"
        "ERROR no transforms\n"
        "digraph align{\nrankdir=LR\n"
        "N0 [shape=\"box\" label=\"0 0\"];\n"
        "N1 [shape=\"box\" label=\"0 1\"];\n"
        "N2 [shape=\"box\" label=\"0 2\"];\n"
        "N3 [shape=\"box\" label=\"1 0\"];\n"
        "N4 [shape=\"box\" label=\"1 1\"];\n"
        "N5 [shape=\"box\" label=\"1 2\"];\n"
        "N0 -> N1 [ label=\"3 488\"];\n"
        "N4 -> N5 [ label=\"-9 120\"];\n"
        "}\ncopying edges\n";
    EXPECT_EQ(out.substr(0, kOpening.size() + graph.size()), kOpening + graph);
    EXPECT_NE(out.find("subgraph cluster_level0"), std::string::npos);

    // One set per start tile, each with its tiles placed from the start tile.
    std::vector<setrecord> sets = stored_sets(dir.path(), 0);
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[0].members, (std::vector<int>{0, 1}));  // row * 32 + column
    EXPECT_EQ(sets[0].xs, (std::vector<int>{0, 3}));
    EXPECT_EQ(sets[0].ys, (std::vector<int>{0, 488}));
    EXPECT_EQ(sets[1].members, (std::vector<int>{2}));
    EXPECT_EQ(sets[2].members, (std::vector<int>{32}));
    EXPECT_EQ(sets[3].members, (std::vector<int>{33, 34}));
    EXPECT_EQ(sets[3].xs, (std::vector<int>{0, -9}));
    EXPECT_EQ(sets[3].ys, (std::vector<int>{0, 120}));
    for (const setrecord& s : sets) EXPECT_EQ(s.iteration, 0);
    EXPECT_TRUE(stored_sets(dir.path(), 1).empty());
}

TEST(SetGraphJoin, MergesLinkedSetsIntoLevelOne)
{
    tempdir dir;
    six_single_sets(dir.path());
    // Ids met as 3, 1, 0, 5; text is trimmed. 3 -> 1: scores 12 and 11 with sd 0.5
    // leave only the best above 11.5. 0 -> 5: one candidate scoring 0, no edge.
    write_file(dir.file("sets.xml"),
               "<image>\n<alignment>\n<tilea> 3 </tilea>\n<tileb>\n1\n</tileb>\n"
               "<transform x=\"2\" y=\"60\">\n1.200000e+01\n</transform>\n"
               "<transform x=\"7\" y=\"90\">11</transform>\n"
               "</alignment>\n"
               "<alignment><tilea>0</tilea><tileb>5</tileb><transform x=\"1\" y=\"1\">0</transform></alignment>\n"
               "</image>\n");
    std::string out, err;
    ASSERT_EQ(run_in(dir.path(), program("set-graph-join") + " -d . -x sets.xml", &out, &err), 0)
        << out << err;
    const std::string graph =
        "digraph align{\nrankdir=LR\n"
        "N0 [shape=\"box\" label=\"3\"];\n"
        "N1 [shape=\"box\" label=\"1\"];\n"
        "N2 [shape=\"box\" label=\"0\"];\n"
        "N3 [shape=\"box\" label=\"5\"];\n"
        "N0 -> N1 [ label=\"2 60\"];\n"
        "}\ncopying edges\n";
    EXPECT_EQ(out.substr(0, kOpening.size() + graph.size()), kOpening + graph);
    EXPECT_NE(out.find("subgraph cluster_level1"), std::string::npos);

    std::vector<setrecord> sets = stored_sets(dir.path(), 1);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].aid, 6);
    EXPECT_EQ(sets[0].members, (std::vector<int>{3, 1}));  // aids of level 0
    EXPECT_EQ(sets[0].xs, (std::vector<int>{0, 2}));
    EXPECT_EQ(sets[0].ys, (std::vector<int>{0, 60}));
    EXPECT_EQ(sets[1].members, (std::vector<int>{0}));
    EXPECT_EQ(sets[2].members, (std::vector<int>{5}));
    for (const setrecord& s : sets) EXPECT_EQ(s.iteration, 1);
    EXPECT_EQ(stored_sets(dir.path(), 0).size(), 6u);

    // A set left at level 2 after level 1 was purged was built on sets that are gone:
    // level 1 is not built again until it is purged too.
    {
        stdout_capture quiet;
        bdbenv env;
        dbalnimage tables;
        open_database(env, dir.path(), {&tables});
        std::vector<int> members = {6}, xs = {0}, ys = {0};
        ASSERT_EQ(tables.create_align(2, members, xs, ys), 9);
        close_database(env, {&tables});
    }
    ASSERT_EQ(run_in(dir.path(), program("iteration-purge") + " -d . -i 1", &out, &err), 0) << out << err;
    write_file(dir.file("again.xml"),
               "<image>\n<alignment><tilea>9</tilea><tileb>0</tileb><transform x=\"0\" y=\"90\">5</transform>"
               "</alignment>\n</image>\n");
    EXPECT_EQ(run_in(dir.path(), program("set-graph-join") + " -d . -x again.xml", &out, &err), 1);
    EXPECT_EQ(out, kOpening + "ERROR level 2 of . was built on sets of level 1 that were removed: remove it with "
                              "iteration-purge -d . -i 2 before building level 1 again\n");
    EXPECT_TRUE(stored_sets(dir.path(), 1).empty());
    EXPECT_EQ(stored_sets(dir.path(), 2).size(), 1u);
}

// The links of one level as stored, or none.
std::vector<std::vector<int>> stored_links(const std::string& dir, int level)
{
    stdout_capture quiet;
    bdbenv env;
    dbalnimage sets;
    open_database(env, dir, {&sets});
    std::vector<dbalnimage::image_conn> links;
    sets.get_imconnection(level, links);
    close_database(env, {&sets});
    std::vector<std::vector<int>> out;
    for (const auto& l : links) out.push_back({l.aid, l.other, l.xmin, l.ymin, l.xmax, l.ymax});
    return out;
}

bool same_sets(const std::vector<setrecord>& a, const std::vector<setrecord>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); k++)
        if (a[k].aid != b[k].aid || a[k].iteration != b[k].iteration || a[k].members != b[k].members ||
            a[k].xs != b[k].xs || a[k].ys != b[k].ys)
            return false;
    return true;
}

// A level is built once: a second join of the same level is refused with an ERROR line
// that names iteration-purge for it and, first, for every level built on it, top
// down. The refusal comes before anything is written: every level's sets and links
// stay as they were. Purged as the line says, the levels are built again.
TEST(GraphJoin, ARerunIsRefusedUntilTheLevelIsPurged)
{
    tempdir dir;
    tiny_mosaic(dir.path());
    // Two rows of three tiles, each row joined along: two sets of level 0, linked.
    auto pair = [](const std::string& a, const std::string& b) {
        return "<alignment>\n<tilea>" + a + "</tilea>\n<tileb>" + b + "</tileb>\n<transform x=\"0\" y=\"60\">9</transform>\n"
               "</alignment>\n";
    };
    write_file(dir.file("grid.xml"), "<image>\n<rows>3 3 </rows>\n" + pair("0 0", "0 1") + pair("0 1", "0 2") +
                                         pair("1 0", "1 1") + pair("1 1", "1 2") + "</image>\n");
    write_file(dir.file("sets.xml"), "<image>\n" + pair("0", "1") + "</image>\n");
    const std::string gridjoin = program("grid-graph-join") + " -d . -x grid.xml";
    const std::string setjoin = program("set-graph-join") + " -d . -x sets.xml";
    auto purge = [&](int level) {
        std::string out, err;
        ASSERT_EQ(run_in(dir.path(), program("iteration-purge") + " -d . -i " + std::to_string(level), &out, &err), 0)
            << out << err;
    };
    std::string out, err;
    ASSERT_EQ(run_in(dir.path(), gridjoin, &out, &err), 0) << out << err;
    ASSERT_EQ(run_in(dir.path(), setjoin, &out, &err), 0) << out << err;
    const std::vector<setrecord> level0 = stored_sets(dir.path(), 0), level1 = stored_sets(dir.path(), 1);
    const std::vector<std::vector<int>> links0 = stored_links(dir.path(), 0);
    ASSERT_EQ(level0.size(), 2u);
    ASSERT_EQ(level1.size(), 1u);
    ASSERT_FALSE(links0.empty());

    auto refused = [&](const std::string& join, const std::string& refusal) {
        SCOPED_TRACE(join);
        std::vector<std::vector<setrecord>> sets;
        std::vector<std::vector<std::vector<int>>> links;
        for (int level = 0; level <= 2; level++) {
            sets.push_back(stored_sets(dir.path(), level));
            links.push_back(stored_links(dir.path(), level));
        }
        EXPECT_EQ(run_in(dir.path(), join, &out, &err), 1) << out << err;
        EXPECT_EQ(out, kOpening + refusal);
        EXPECT_EQ(err, "");
        for (int level = 0; level <= 2; level++) {
            EXPECT_TRUE(same_sets(stored_sets(dir.path(), level), sets[size_t(level)])) << level;
            EXPECT_EQ(stored_links(dir.path(), level), links[size_t(level)]) << level;
        }
    };
    const std::string level0holds = "ERROR level 0 of . already holds 2 sets";
    const std::string level1holds = "ERROR level 1 of . already holds 1 set";
    // Levels 0 and 1.
    refused(gridjoin, level0holds + " and level 1 is built on it: remove them with iteration-purge -d . -i 1, "
                                    "then iteration-purge -d . -i 0, before building it again\n");
    refused(setjoin, level1holds + ": remove it with iteration-purge -d . -i 1 before building it again\n");
    // A level 2 on the set of level 1.
    {
        stdout_capture quiet;
        bdbenv env;
        dbalnimage tables;
        open_database(env, dir.path(), {&tables});
        std::vector<int> members = {level1[0].aid}, xs = {0}, ys = {0};
        ASSERT_GT(tables.create_align(2, members, xs, ys), level1[0].aid);
        close_database(env, {&tables});
    }
    refused(gridjoin, level0holds + " and levels 1 and 2 are built on it: remove them with iteration-purge -d . -i 2, "
                                    "then iteration-purge -d . -i 1, then iteration-purge -d . -i 0, before building "
                                    "it again\n");
    refused(setjoin, level1holds + " and level 2 is built on it: remove them with iteration-purge -d . -i 2, then "
                                   "iteration-purge -d . -i 1, before building it again\n");

    // Levels 2 and 1 purged: level 0 alone is refused as before, and level 1 is built
    // again from the same sets of level 0.
    purge(2);
    purge(1);
    refused(gridjoin, level0holds + ": remove it with iteration-purge -d . -i 0 before building it again\n");
    ASSERT_EQ(run_in(dir.path(), setjoin, &out, &err), 0) << out << err;
    std::vector<setrecord> again = stored_sets(dir.path(), 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].members, level1[0].members);
    EXPECT_TRUE(same_sets(stored_sets(dir.path(), 0), level0));
    EXPECT_EQ(stored_links(dir.path(), 0), links0);

    // Level 0 purged from under level 1 (as an older advice had it): level 1 was
    // built on sets that are gone, so neither level is built until it is purged too.
    purge(0);
    refused(gridjoin, "ERROR level 1 of . was built on sets of level 0 that were removed: remove it with "
                      "iteration-purge -d . -i 1 before building level 0 again\n");
    {
        stdout_capture quiet;
        bdbenv env;
        dbalnimage tables;
        open_database(env, dir.path(), {&tables});
        std::vector<int> members = {stored_sets(dir.path(), 1)[0].aid}, xs = {0}, ys = {0};
        ASSERT_GT(tables.create_align(2, members, xs, ys), 0);
        close_database(env, {&tables});
    }
    refused(gridjoin, "ERROR levels 1 and 2 of . were built on sets of level 0 that were removed: remove them with "
                      "iteration-purge -d . -i 2, then iteration-purge -d . -i 1 before building level 0 again\n");
    purge(2);

    // Levels 1 and 0 purged, top down: level 0 is built again with the links of its
    // new sets, and no level above it is left over from the sets that are gone.
    purge(1);
    ASSERT_EQ(run_in(dir.path(), gridjoin, &out, &err), 0) << out << err;
    again = stored_sets(dir.path(), 0);
    ASSERT_EQ(again.size(), 2u);
    for (size_t k = 0; k < 2; k++) EXPECT_EQ(again[k].members, level0[k].members);
    const std::vector<std::vector<int>> relinked = stored_links(dir.path(), 0);
    ASSERT_EQ(relinked.size(), links0.size());
    for (const auto& l : relinked) EXPECT_TRUE(l[0] == again[0].aid || l[0] == again[1].aid);
    EXPECT_TRUE(stored_sets(dir.path(), 1).empty());
    EXPECT_TRUE(stored_sets(dir.path(), 2).empty());
}

TEST(GraphJoin, InputsThatYieldNoSetWriteNothing)
{
    // grid-graph-join reads a mosaic without sets, set-graph-join the six sets of
    // level 0 built from it: a level that already holds sets is refused before its XML
    // is read.
    tempdir grid, sets;
    tiny_mosaic(grid.path());
    six_single_sets(sets.path());
    std::filesystem::create_directory(grid.file("adirectory"));
    struct refusal {
        const char* program;
        const char* xml;  // null: the file does not exist
        const char* file;
        int status;
        std::string out;  // the last line of standard output
        std::string err;  // the start of standard error
    };
    const std::vector<refusal> cases = {
        {"grid-graph-join", nullptr, "missing.xml", 1, "ERROR can not open xml file missing.xml\n", ""},
        {"set-graph-join", nullptr, "missing.xml", 1, "ERROR can not open xml file missing.xml\n", ""},
        {"grid-graph-join", nullptr, "adirectory", 1, "ERROR reading xml file adirectory\n", ""},
        {"grid-graph-join", "<image>\n<rows>3 3 </rows>\n<alignment>\n", "cut.xml", 255, "",
         "Parse error at line 4:\n"},
        {"set-graph-join", "<image><alignment></image>", "crossed.xml", 255, "", "Parse error at line 1:\n"},
        {"grid-graph-join", "<image>\n<rows>3 40 </rows>\n</image>\n", "wide.xml", 1,
         "ERROR wide.xml line 2: row 1 holds \"40\" tiles, a row can hold 0 to 32\n", ""},
        {"grid-graph-join", "<image>\n<rows>3 3 </rows>\n<alignment>\n<tilea>0</tilea>\n</alignment>\n</image>\n",
         "short.xml", 1, "ERROR short.xml line 4: tilea \"0\" is not a grid row and a place\n", ""},
        {"set-graph-join", "<image>\n<alignment>\n<tilea>0</tilea>\n<tileb></tileb>\n</alignment>\n</image>\n",
         "noid.xml", 1, "ERROR noid.xml line 4: tileb \"\" is not a set id\n", ""},
        {"grid-graph-join", "<image>\n<rows></rows>\n</image>\n", "empty.xml", 1,
         "ERROR no set created: empty.xml names no tiles\n", ""},
        {"set-graph-join", "<image>\n</image>\n", "empty.xml", 1, "ERROR no set created: empty.xml names no sets\n",
         ""},
        {"set-graph-join",
         "<image>\n<alignment><tilea>0</tilea><tileb>1</tileb><transform x=\"0\" y=\"60\">9</transform></alignment>\n"
         "<alignment><tilea>1</tilea><tileb>0</tileb><transform x=\"0\" y=\"-60\">9</transform></alignment>\n"
         "</image>\n",
         "both.xml", 1, "ERROR both.xml line 3: set 1 and set 0 are paired again (first at line 2)\n", ""},
        {"set-graph-join",
         "<image>\n<alignment><tilea>0</tilea><tileb>42</tileb><transform x=\"0\" y=\"60\">9</transform></alignment>\n"
         "</image>\n",
         "unknown.xml", 1, "ERROR 42 in unknown.xml is not an aligned set\n", ""},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.file);
        const tempdir& dir = std::string(c.program) == "grid-graph-join" ? grid : sets;
        if (c.xml) write_file(dir.file(c.file), c.xml);
        std::string out, err;
        EXPECT_EQ(run_in(dir.path(), program(c.program) + " -d . -x " + c.file, &out, &err), c.status) << out << err;
        if (!c.out.empty()) {
            ASSERT_GE(out.size(), c.out.size()) << out;
            EXPECT_EQ(out.substr(out.size() - c.out.size()), c.out);
        }
        EXPECT_EQ(err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(out.find("creating set"), std::string::npos) << out;
    }
    EXPECT_TRUE(stored_sets(grid.path(), 0).empty());
    EXPECT_EQ(stored_sets(sets.path(), 0).size(), 6u);
    EXPECT_TRUE(stored_sets(sets.path(), 1).empty());
}

// Offsets XML that is well formed but that the joins cannot use: every number is
// read whole and must fit its type, every transform gives its own x and y, a grid pair
// is a tile and the next tile of its row, a pair is given once and no node is paired
// with itself. Each is refused with one ERROR line and status 1 before anything is
// written; the level-0 sets already there stay as they are.
TEST(GraphJoin, CraftedXmlIsRefusedBeforeAnythingIsWritten)
{
    // grid-graph-join reads a mosaic without sets, set-graph-join the six sets of
    // level 0 built from it.
    tempdir mosaic, dir;
    tiny_mosaic(mosaic.path());
    six_single_sets(dir.path());
    const std::string grid = "<image>\n<rows>3 3 </rows>\n";
    auto pair = [](const std::string& a, const std::string& b, const std::string& transforms) {
        return "<alignment>\n<tilea>" + a + "</tilea>\n<tileb>" + b + "</tileb>\n" + transforms + "</alignment>\n";
    };
    const std::string t = "<transform x=\"1\" y=\"60\">9</transform>\n";
    struct crafted {
        const char* program;
        std::string xml;
        std::string error;  // the ERROR line, after "ERROR <file> "
    };
    const std::vector<crafted> cases = {
        {"grid-graph-join", "<image>\n<rows>three</rows>\n</image>\n",
         "line 2: row 0 holds \"three\" tiles, a row can hold 0 to 32"},
        {"grid-graph-join", "<image>\n<rows>3 3x </rows>\n</image>\n",
         "line 2: row 1 holds \"3x\" tiles, a row can hold 0 to 32"},
        {"grid-graph-join", "<image>\n<rows>3 </rows>\n<rows>3 </rows>\n</image>\n",
         "line 3: more than one rows element"},
        {"grid-graph-join", grid + pair("0 0", "0 1", "<transform x=\"1\" y=\"99999999999\">9</transform>\n") + "</image>\n",
         "line 6: transform y=\"99999999999\" is not a whole number of pixels that fits an int"},
        {"grid-graph-join",
         grid + pair("0 0", "0 1", "<transform x=\"1\" y=\"" + std::string(60, '7') + "\">9</transform>\n") +
             "</image>\n",
         "line 6: transform y=\"" + std::string(40, '7') + "...\" is not a whole number of pixels that fits an int"},
        {"grid-graph-join", grid + pair("0 0", "0 1", "<transform x=\"1.5\" y=\"60\">9</transform>\n") + "</image>\n",
         "line 6: transform x=\"1.5\" is not a whole number of pixels that fits an int"},
        {"grid-graph-join", grid + pair("0 0", "0 1", t + "<transform y=\"70\">12</transform>\n") + "</image>\n",
         "line 7: transform without x"},
        {"grid-graph-join", grid + pair("0 0", "0 1", "<transform x=\"1\" y=\"60\">twelve</transform>\n") + "</image>\n",
         "line 6: transform score \"twelve\" is not a finite number"},
        {"grid-graph-join", grid + pair("0 0", "0 1", "<transform x=\"1\" y=\"60\">nan</transform>\n") + "</image>\n",
         "line 6: transform score \"nan\" is not a finite number"},
        {"grid-graph-join", grid + "<alignment>\n<tilea>0 0</tilea>\n" + t + "<tileb>0 1</tileb>\n</alignment>\n</image>\n",
         "line 5: transform before the alignment's tilea and tileb"},
        {"grid-graph-join", grid + "<alignment>\n<tilea>0 0</tilea>\n</alignment>\n</image>\n",
         "line 5: alignment without tileb"},
        {"grid-graph-join", grid + pair("0 a", "0 1", t) + "</image>\n", "line 4: tilea \"0 a\" is not a grid row and a place"},
        {"grid-graph-join", grid + pair("0 0 1", "0 1", t) + "</image>\n",
         "line 4: tilea \"0 0 1\" is not a grid row and a place"},
        {"grid-graph-join", grid + pair("0 1", "0 1", t) + "</image>\n", "line 7: tile 0 1 is paired with itself"},
        {"grid-graph-join", grid + pair("0 1", "0 0", t) + "</image>\n",
         "line 7: tile 0 1 and tile 0 0 are not a tile and the next tile of its row"},
        {"grid-graph-join", grid + pair("0 2", "1 0", t) + "</image>\n",
         "line 7: tile 0 2 and tile 1 0 are not a tile and the next tile of its row"},
        {"grid-graph-join", grid + pair("0 0", "1 0", t) + "</image>\n",
         "line 7: tile 0 0 and tile 1 0 are not a tile and the next tile of its row"},
        {"grid-graph-join", grid + pair("0 0", "0 2", t) + "</image>\n",
         "line 7: tile 0 0 and tile 0 2 are not a tile and the next tile of its row"},
        {"grid-graph-join", grid + pair("0 2", "0 3", t) + "</image>\n", "line 7: tile 0 3 is no place of the rows element"},
        {"grid-graph-join", grid + pair("0 0", "0 1", t) + pair("0 0", "0 1", t) + "</image>\n",
         "line 12: tile 0 0 and tile 0 1 are paired again (first at line 7)"},
        {"set-graph-join", "<image>\n" + pair("0", "1", t) + pair("0", "1", t) + "</image>\n",
         "line 11: set 0 and set 1 are paired again (first at line 6)"},
        {"set-graph-join", "<image>\n" + pair("2", "2", t) + "</image>\n", "line 6: set 2 is paired with itself"},
        {"set-graph-join", "<image>\n" + pair("abc", "1", t) + "</image>\n", "line 3: tilea \"abc\" is not a set id"},
        {"set-graph-join", "<image>\n" + pair("0", "4294967296", t) + "</image>\n",
         "line 4: tileb \"4294967296\" is not a set id"},
        {"set-graph-join", "<image>\n" + pair("0", "1", "<transform x=\"4294967352\" y=\"0\">9</transform>\n") + "</image>\n",
         "line 5: transform x=\"4294967352\" is not a whole number of pixels that fits an int"},
    };
    int k = 0;
    for (const crafted& c : cases) {
        const std::string file = "crafted" + std::to_string(k++) + ".xml";
        SCOPED_TRACE(std::string(c.program) + " " + file + "\n" + c.xml);
        const tempdir& where = std::string(c.program) == "grid-graph-join" ? mosaic : dir;
        write_file(where.file(file), c.xml);
        std::string out, err;
        EXPECT_EQ(run_in(where.path(), program(c.program) + " -d . -x " + file, &out, &err), 1) << out << err;
        EXPECT_EQ(out, kOpening + "ERROR " + file + " " + c.error + "\n");
        EXPECT_EQ(err, "");
    }
    EXPECT_TRUE(stored_sets(mosaic.path(), 0).empty());
    EXPECT_EQ(stored_sets(dir.path(), 0).size(), 6u);
    EXPECT_TRUE(stored_sets(dir.path(), 1).empty());

    // Three sets each with an edge pointing at it leave no set to start from.
    write_file(dir.file("cycle.xml"), "<image>\n" + pair("0", "1", t) + pair("1", "2", t) + pair("2", "0", t) + "</image>\n");
    std::string out, err;
    EXPECT_EQ(run_in(dir.path(), program("set-graph-join") + " -d . -x cycle.xml", &out, &err), 1) << out << err;
    const std::string refused = "ERROR no set created: every set of cycle.xml has an incoming edge\n";
    ASSERT_GE(out.size(), refused.size());
    EXPECT_EQ(out.substr(out.size() - refused.size()), refused);
    EXPECT_TRUE(stored_sets(dir.path(), 1).empty());

    // A cycle beside a set without an incoming edge would be left out of every set.
    write_file(dir.file("aside.xml"),
               "<image>\n" + pair("0", "1", t) + pair("1", "2", t) + pair("2", "0", t) + pair("3", "4", t) + "</image>\n");
    EXPECT_EQ(run_in(dir.path(), program("set-graph-join") + " -d . -x aside.xml", &out, &err), 1) << out << err;
    const std::string lost = "ERROR no set created: set 0, set 1, set 2 of aside.xml lie on a cycle of edges that no set "
                             "without an incoming edge reaches\n";
    ASSERT_GE(out.size(), lost.size());
    EXPECT_EQ(out.substr(out.size() - lost.size()), lost);
    EXPECT_TRUE(stored_sets(dir.path(), 1).empty());
}

TEST(PairResultsToXml, TurnsResultBlocksIntoTheSetPairXml)
{
    tempdir dir;
    six_single_sets(dir.path());
    // Progress lines around the blocks are ignored; shifts are rounded half away
    // from zero.
    write_file(dir.file("pair.log"),
               "getting 3 results\n136.5 -2.5 20000\n"
               "RESULTS 2-5 26 -230 230 230\n"
               "136.5 -2.5 : 20000\n"
               "140.2 7.49 : 3000\n"
               "0 0 : 0\n"
               "done\n"
               "RESULTS 4-1 -230 -230 -26 230\n"
               "-99.5 1e+02 : 24000\n");
    std::string out, err;
    ASSERT_EQ(run_in(dir.path(), std::string(SOURCE_DIR) + "/scripts/pair-results-to-xml.py pair.log > sets.xml",
                     &out, &err),
              0)
        << err;
    std::ifstream f(dir.file("sets.xml"));
    std::string xml((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(xml,
              "<image>\n"
              "<alignment>\n<tilea>2</tilea>\n<tileb>5</tileb>\n"
              "<transform x=\"137\" y=\"-3\">2.000000e+04</transform>\n"
              "<transform x=\"140\" y=\"7\">3.000000e+03</transform>\n"
              "<transform x=\"0\" y=\"0\">0.000000e+00</transform>\n"
              "</alignment>\n"
              "<alignment>\n<tilea>4</tilea>\n<tileb>1</tileb>\n"
              "<transform x=\"-100\" y=\"100\">2.400000e+04</transform>\n"
              "</alignment>\n"
              "</image>\n");

    ASSERT_EQ(run_in(dir.path(), program("set-graph-join") + " -d . -x sets.xml", &out, &err), 0) << out << err;
    std::vector<setrecord> sets = stored_sets(dir.path(), 1);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].members, (std::vector<int>{2, 5}));
    EXPECT_EQ(sets[0].xs, (std::vector<int>{0, 137}));
    EXPECT_EQ(sets[0].ys, (std::vector<int>{0, -3}));
    EXPECT_EQ(sets[1].members, (std::vector<int>{4, 1}));
    EXPECT_EQ(sets[1].xs, (std::vector<int>{0, -100}));

    EXPECT_EQ(run_in(dir.path(), std::string(SOURCE_DIR) + "/scripts/pair-results-to-xml.py < /dev/null", &out, &err),
              1);
    EXPECT_EQ(out, "");
}

}  // namespace
