// Set assembly: every segment of a graph of tiles and accepted translations becomes
// one aligned set. A segment is a start tile (no incoming edge) with every tile it
// reaches along the edges that no earlier start reached; its tiles are placed by
// chaining translations depth first from the start.

#include "alignimage.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "clampedint.h"
#include "dbalnimage.h"
#include "fatal.h"
#include "image2d.h"
#include "tile.h"

// Builds level 0 from raw tiles and shares everything after the check with mergesets through
// buildlevel, which colours the segments, places the tiles of each, records the set, composes its
// pictures and finally links the level. Only raw tiles need the code check, because members of
// higher levels are named by their aid.
int alignimage::createsets(std::vector<tile*>& tiles, std::vector<setconn2>& edges)
{
    // Refuse the whole level before anything is written when a raw tile cannot be
    // named by a set member code.
    for (tile* t : tiles) {
        if (!t) continue;
        if (dbalnimage::membercode(t->stack1, t->stack2) < 0) {
            std::cout << "ERROR raw tile row " << t->stack1 << " column " << t->stack2
                      << " cannot be stored in a set (columns 0 to 31 only)\n";
            fatal_exit(1);
        }
    }
    return buildlevel(tiles, edges, 0);
}

int alignimage::mergesets(std::vector<tile*>& tiles, std::vector<setconn2>& edges, int level)
{
    return buildlevel(tiles, edges, level);
}

// Colours run from 1 to count - 1, one per start tile, and 0 marks a tile no start reaches, such
// as one on a closed loop that nothing leads into. Such a tile ends up in no set.
int alignimage::buildlevel(std::vector<tile*>& tiles, std::vector<setconn2>& edges, int level)
{
    const int n = static_cast<int>(tiles.size());
    std::vector<int> colour(n, 0);
    std::vector<int> indegree(n, 0);
    linkmap links;
    std::cout << "copying edges\n";
    for (const setconn2& e : edges) {
        if (e.from < 0 || e.from >= n || e.to < 0 || e.to >= n) {
            std::cout << "ERROR edge " << e.from << " -> " << e.to << " names no tile of "
                      << n << "\n";
            fatal_exit(1);
        }
        // When a pair is given twice, the later range replaces the earlier one. indegree counts
        // both, which does no harm because it is only compared with 0.
        links[std::make_pair(e.from, e.to)] = e.range;
        indegree[e.to] += 1;
    }
    const int count = colorsegments(colour, indegree, links);
    std::cout << "found " << count << " segments\n";
    if (count <= 1) {
        // No tiles, or every tile has an incoming edge: there is nothing to build.
        std::cout << "no segment without incoming edges, no set created\n";
        return 0;
    }

    placedlist placed;
    for (int j = 1; j < count; j++) {
        std::cout << "processing color " << j << "\n";
        int start = -1;
        // No edge leads to a start tile, so only its own search can colour it. Each colour
        // therefore has exactly one tile without incoming edges, and anything else means the
        // colouring is broken.
        for (int k = 0; k < n; k++) {
            if (colour[k] != j || indegree[k] != 0) continue;
            if (start >= 0) {
                std::cout << "error multiple starts found\n";
                fatal_exit(1);
            }
            start = k;
        }
        if (start < 0) {
            std::cout << "error no start found\n";
            fatal_exit(1);
        }
        std::cout << "calculating transformations\n";
        // The order matters: createalignset records the offsets relative to the start tile,
        // negative ones included, and only afterwards does addtoimageset shift placed so that all
        // of them are at least 0.
        caltransforms(start, tiles, links, placed, colour);
        std::cout << "creating db entry\n";
        int aid = createalignset(level, placed);
        std::cout << "aid: " << aid << "\n";
        std::cout << "adding images to set\n";
        alignedset* set = levels[level]->sets[aid];
        // The size is written straight into the registered set through the two references.
        addtoimageset(aid, placed, set->height, set->width);
    }
    levels[level]->level = level;
    if (level == 0)
        std::cout << "creating links\n";
    else
        std::cout << "creating links " << level << "\n";
    // Linking waits until every segment is built, so that all sets of the level are in memory with
    // their sizes.
    createsetlinks(level);
    savelinks(level);
    dotout();
    return 0;
}

// Starts are taken in index order, and a tile that several of them reach goes to the first. With
// edges 0 -> 2 and 1 -> 2, tiles 0 and 2 get colour 1, and tile 1 is alone with colour 2.
int alignimage::colorsegments(std::vector<int>& colour, std::vector<int>& indegree,
                              linkmap& links)
{
    int c = 1;
    for (size_t i = 0; i < indegree.size(); i++) {
        if (indegree[i] != 0) continue;
        if (colour[i] != 0) std::cout << "merge error\n";
        graphdfs(colour, links, static_cast<int>(i), c);
        c += 1;
    }
    return c;
}

int alignimage::graphdfs(std::vector<int>& colour, linkmap& links, int node, int c)
{
    // A tile that already has a colour stops the search, which keeps earlier segments intact and
    // ends the recursion on loops.
    if (colour[node] != 0) return 0;
    colour[node] = c;
    // The map is sorted by (from, to), so the edges leaving node form one run, and INT_MIN puts
    // the search at its beginning.
    for (auto it = links.lower_bound(std::make_pair(node, INT_MIN));
         it != links.end() && it->first.first == node; ++it)
        graphdfs(colour, links, it->first.second, c);
    return 0;
}

// The start tile goes in first with offset 0. addtoimageset reads the slice and channel ids from
// placed[0], so it has to stay in front.
int alignimage::caltransforms(int start, std::vector<tile*>& tiles, linkmap& links,
                              placedlist& placed, const std::vector<int>& colour)
{
    placed.clear();
    const transrange zero{0, 0, 0, 0};
    placed.push_back(std::make_pair(tiles[start], zero));
    addtile(start, tiles, links, placed, zero, colour);
    return 0;
}

// Goes depth first, adding the edge's range to the parent's: a parent at x 100 and an edge of x
// -20 place the tile at x 80. Only edges leaving the parent are followed, never reversed.
int alignimage::addtile(int parent, std::vector<tile*>& tiles, linkmap& links,
                        placedlist& placed, transrange parentrange,
                        const std::vector<int>& colour)
{
    const int segment = colour[parent];
    for (int i = 0; i < static_cast<int>(tiles.size()); i++) {
        if (i == parent) continue;
        // A tile belongs to the set of its own segment only, even when an edge from
        // another segment reaches it.
        if (colour[i] != segment) continue;
        auto edge = links.find(std::make_pair(parent, i));
        if (edge == links.end()) continue;
        bool known = false;
        for (const auto& p : placed)
            if (p.first == tiles[i]) known = true;
        // The first path to reach a tile fixes its place; other edges leading to it are ignored,
        // even if their translations disagree.
        if (known) continue;
        const transrange& e = edge->second;
        transrange r{parentrange.xmin + e.xmin, parentrange.ymin + e.ymin,
                     parentrange.xmax + e.xmax, parentrange.ymax + e.ymax};
        placed.push_back(std::make_pair(tiles[i], r));
        addtile(i, tiles, links, placed, r, colour);
    }
    return 0;
}

// The record and the set in memory are made from the same list. In memory, a set above level 0
// holds aids with column -1; raw tiles take their place only when load reads the level back.
int alignimage::createalignset(int level, placedlist& placed)
{
    std::cout << "creating set in iteration: " << level << "\n";
    alignedset* set = new alignedset;
    std::vector<int> rows;
    std::vector<int> columns;
    std::vector<int> members;
    std::vector<int> xs;
    std::vector<int> ys;
    for (const auto& p : placed) {
        const tile* t = p.first;
        const transrange& r = p.second;
        if (level == 0) {
            rows.push_back(t->stack1);
            columns.push_back(t->stack2);
            set->addmember(tileinfo{t->stack1, t->stack2, r.xmin, r.ymin});
        } else {
            members.push_back(t->aid);
            set->addmember(tileinfo{t->aid, -1, r.xmin, r.ymin});
        }
        // The tables take whole pixels, while the set in memory keeps the fractions until the next
        // load.
        xs.push_back(truncated(r.xmin));
        ys.push_back(truncated(r.ymin));
    }
    int aid = level == 0 ? alndb->create_firstaln_set(rows, columns, xs, ys)
                         : alndb->create_align(level, members, xs, ys);
    set->aid = aid;
    while (static_cast<int>(levels.size()) <= level) levels.push_back(nullptr);
    if (!levels[level]) levels[level] = new imageset;
    imageset* current = levels[level];
    auto old = current->sets.find(aid);
    // If the aid is already registered, the old set is freed first, since the assignment below
    // would lose its pointer.
    if (old != current->sets.end()) delete old->second;
    current->sets[aid] = set;
    return aid;
}

// placed must not be empty and is changed: its offsets are shifted and stay so. The weight images
// come from preparemerge and are owned here until the end.
int alignimage::addtoimageset(int aid, placedlist& placed, int& height, int& width)
{
    std::vector<int> slices;
    std::vector<int> channels;
    placed[0].first->getids(slices, channels);
    std::cout << "number of channels: " << channels.size()
              << " number of slices: " << slices.size() << "\n";
    std::cout << "fixing transformations\n";
    std::pair<int, double> hext(0, 0.0);
    std::pair<int, double> wext(0, 0.0);
    fixtransforms(placed, hext, wext);
    std::cout << "preparing images\n";
    image2d mask;
    image2d overlap;
    std::vector<image2d*> weights;
    preparemerge(placed, mask, overlap, hext, wext, weights);
    std::cout << "setting image mask\n";
    std::vector<std::pair<int, int>> ids;
    // All slices of one channel come before the next channel, though each pair is written as
    // (slice, channel).
    for (int channel : channels)
        for (int slice : slices) ids.push_back(std::make_pair(slice, channel));
    storeset(aid, mask, ids, placed, weights);
    alndb->cleanlog();
    // Every weight image has the size of the whole set, so the first one gives it. This has to be
    // read before they are deleted.
    height = weights.empty() ? 0 : weights[0]->height;
    width = weights.empty() ? 0 : weights[0]->width;
    for (image2d* w : weights) delete w;
    return 0;
}

// Finds how far the set reaches: each result holds the index of the tile reaching furthest and
// that edge in pixels. With tiles 512 high at x 0 and x -20, the shift is 20, the offsets become
// 20 and 0, and hext is (0, 532).
int alignimage::fixtransforms(placedlist& placed, std::pair<int, double>& hext,
                              std::pair<int, double>& wext)
{
    hext.first = 0;
    wext.first = 0;
    if (placed.empty()) return 0;
    // Starting at 0 is enough, because the start tile lies at 0 and the smallest offset cannot be
    // above it.
    double minx = 0;
    double miny = 0;
    for (const auto& p : placed) {
        if (p.second.xmin < minx) minx = p.second.xmin;
        if (p.second.ymin < miny) miny = p.second.ymin;
    }
    for (auto& p : placed) {
        p.second.xmin -= minx;
        // From here on a range is a single point, the tile's corner in the set.
        p.second.xmax = p.second.xmin;
        p.second.ymin -= miny;
        p.second.ymax = p.second.ymin;
    }
    for (size_t k = 0; k < placed.size(); k++) {
        int h = 0;
        int w = 0;
        // One read gives both sides of the tile.
        placed[k].first->getsize(h, w);
        const double bottom = h + placed[k].second.xmin;
        const double right = w + placed[k].second.ymin;
        // The extents only ever grow, so the caller passes them in as 0; on a tie the earlier tile
        // keeps its place.
        if (hext.second < bottom) hext = std::make_pair(static_cast<int>(k), bottom);
        if (wext.second < right) wext = std::make_pair(static_cast<int>(k), right);
    }
    return 0;
}
