// Set assembly: every segment of a graph of tiles and accepted translations becomes
// one aligned set. A segment is a start tile (no incoming edge) with every tile it
// reaches along the edges that no earlier start reached; its tiles are placed by
// chaining translations depth first from the start.
//
// A set becomes visible only once it is whole: its record is written first, marked
// unfinished (it chooses the aid the images are stored under), and is given its
// level only after the mask and every image have been stored. A run that is killed
// or fails part-way through a set leaves an unfinished set that no level lists and
// no reader accepts; the next run that builds a level removes it before it starts.

#include "alignimage.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "clampedint.h"
#include "dbalnimage.h"
#include "fatal.h"
#include "image2d.h"
#include "missingimage.h"
#include "tile.h"

namespace {

// A set holds every (slice, channel) of its first tile's lists, and every tile's
// size is read from its slice 0 of channel 0. Reports each of those images that a
// placed tile lacks (nothing is read but the keys) and returns how many there are.
int report_lacking_images(alignimage::placedlist& placed)
{
    std::vector<int> slices;
    std::vector<int> channels;
    placed[0].first->listids(slices, channels);
    std::vector<std::pair<int, int>> ids{{0, 0}};
    for (int channel : channels)
        for (int slice : slices)
            if (slice != 0 || channel != 0) ids.emplace_back(slice, channel);
    int lacking = 0;
    for (const auto& p : placed)
        for (const auto& id : ids)
            if (!p.first->hasimage(id.first, id.second)) {
                report_missing_image(p.first->label(), id.first, id.second);
                lacking++;
            }
    return lacking;
}

}  // namespace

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

int alignimage::buildlevel(std::vector<tile*>& tiles, std::vector<setconn2>& edges, int level)
{
    // What an earlier run left half-built goes before anything is written. The
    // programs that build levels hold the database alone.
    alndb->remove_unfinished();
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
    int status = 0;
    int created = 0;
    for (int j = 1; j < count; j++) {
        std::cout << "processing color " << j << "\n";
        int start = -1;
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
        caltransforms(start, tiles, links, placed, colour);
        // A set lacking an image would store it black (or, without the tiles' slice 0
        // of channel 0, as 0 x 0): such a segment is reported and nothing of it is
        // written; the other segments are built.
        if (report_lacking_images(placed) > 0) {
            std::cout << "ERROR no set made of";
            for (size_t k = 0; k < placed.size(); k++)
                std::cout << (k ? ", " : " ") << placed[k].first->label();
            std::cout << "\n";
            status = -1;
            continue;
        }
        std::cout << "creating db entry\n";
        int aid = createalignset(level, placed);
        std::cout << "aid: " << aid << "\n";
        std::cout << "adding images to set\n";
        alignedset* set = levels[level]->sets[aid];
        if (addtoimageset(aid, placed, set->height, set->width) != 0) status = -1;
        created++;
    }
    if (created == 0) {
        std::cout << "no set created\n";
        return status;
    }
    levels[level]->level = level;
    if (level == 0)
        std::cout << "creating links\n";
    else
        std::cout << "creating links " << level << "\n";
    createsetlinks(level);
    savelinks(level);
    dotout();
    return status;
}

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
    if (colour[node] != 0) return 0;
    colour[node] = c;
    for (auto it = links.lower_bound(std::make_pair(node, INT_MIN));
         it != links.end() && it->first.first == node; ++it)
        graphdfs(colour, links, it->first.second, c);
    return 0;
}

int alignimage::caltransforms(int start, std::vector<tile*>& tiles, linkmap& links,
                              placedlist& placed, const std::vector<int>& colour)
{
    placed.clear();
    const transrange zero{0, 0, 0, 0};
    placed.push_back(std::make_pair(tiles[start], zero));
    addtile(start, tiles, links, placed, zero, colour);
    return 0;
}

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
        if (known) continue;
        const transrange& e = edge->second;
        transrange r{parentrange.xmin + e.xmin, parentrange.ymin + e.ymin,
                     parentrange.xmax + e.xmax, parentrange.ymax + e.ymax};
        placed.push_back(std::make_pair(tiles[i], r));
        addtile(i, tiles, links, placed, r, colour);
    }
    return 0;
}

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
        xs.push_back(truncated(r.xmin));
        ys.push_back(truncated(r.ymin));
    }
    // Unfinished until addtoimageset has stored the set's images.
    const dbalnimage::setstate building = dbalnimage::setstate::unfinished;
    int aid = level == 0 ? alndb->create_firstaln_set(rows, columns, xs, ys, building)
                         : alndb->create_align(level, members, xs, ys, building);
    set->aid = aid;
    while (static_cast<int>(levels.size()) <= level) levels.push_back(nullptr);
    if (!levels[level]) levels[level] = new imageset;
    imageset* current = levels[level];
    auto old = current->sets.find(aid);
    if (old != current->sets.end()) delete old->second;
    current->sets[aid] = set;
    return aid;
}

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
    // A picture that cannot be written is reported; the set is still stored whole.
    const int pictures = preparemerge(placed, mask, overlap, hext, wext, weights);
    std::cout << "setting image mask\n";
    std::vector<std::pair<int, int>> ids;
    for (int channel : channels)
        for (int slice : slices) ids.push_back(std::make_pair(slice, channel));
    const int status = storeset(aid, mask, ids, placed, weights) != 0 ? -1 : pictures;
    // Mask and images are all stored (a picture that could not be written is only
    // reported): the set is listed from now on.
    alndb->finish_align(aid);
    alndb->cleanlog();
    height = weights.empty() ? 0 : weights[0]->height;
    width = weights.empty() ? 0 : weights[0]->width;
    for (image2d* w : weights) delete w;
    return status;
}

int alignimage::fixtransforms(placedlist& placed, std::pair<int, double>& hext,
                              std::pair<int, double>& wext)
{
    hext.first = 0;
    wext.first = 0;
    if (placed.empty()) return 0;
    double minx = 0;
    double miny = 0;
    for (const auto& p : placed) {
        if (p.second.xmin < minx) minx = p.second.xmin;
        if (p.second.ymin < miny) miny = p.second.ymin;
    }
    for (auto& p : placed) {
        p.second.xmin -= minx;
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
        if (hext.second < bottom) hext = std::make_pair(static_cast<int>(k), bottom);
        if (wext.second < right) wext = std::make_pair(static_cast<int>(k), right);
    }
    return 0;
}
