// Set links: the sets of one level whose members are neighbours in the tile grid
// are linked both ways, each link carrying the range of translations within which
// the other set lies, and the links of a level are stored as its link list.

#include "alignimage.h"

#include <climits>
#include <cmath>
#include <iostream>

#include "clampedint.h"
#include "dbalnimage.h"

namespace {

// Widens before subtracting, so tile numbers at opposite ends of the int range do not overflow:
// INT_MAX and -1 give 2147483648.
long long distance(int a, int b)
{
    long long d = static_cast<long long>(a) - b;
    return d < 0 ? -d : d;
}

}  // namespace

// Visits ordered pairs, so (a, b) and (b, a) both reach createlinks, which fills in the first
// set's links only; that is how a link comes to exist both ways.
int alignimage::createsetlinks(int level)
{
    imageset* current = getlevel(level);
    if (!current) return 0;
    std::vector<int> aids;
    for (const auto& s : current->sets) aids.push_back(s.first);
    for (size_t i = 0; i < aids.size(); i++)
        for (size_t j = 0; j < aids.size(); j++)
            if (i != j) createlinks(level, aids[i], aids[j]);
    return 0;
}

// Adds links to aida's set alone. Each adjacent pair of members contributes a range for where B's
// origin may lie relative to A's, and addconnection merges them into one link. An unknown level or
// set id leaves everything as it is.
int alignimage::createlinks(int level, int aida, int aidb)
{
    imageset* current = getlevel(level);
    if (!current) return 0;
    auto fa = current->sets.find(aida);
    auto fb = current->sets.find(aidb);
    if (fa == current->sets.end() || fb == current->sets.end()) return 0;
    alignedset* A = fa->second;
    const alignedset* B = fb->second;
    const double hA = A->height;
    const double wA = A->width;
    const double hB = B->height;
    const double wB = B->width;
    for (const tileinfo& ta : A->members) {
        for (const tileinfo& tb : B->members) {
            transrange r;
            if (distance(tb.a, ta.a) == 1) {
                std::cout << "image " << aida << " and " << aidb << " row adjcent\n";
                if (tb.a < ta.a) {
                    // B lies above A, so the shift is negative and scales with B's own height: hB
                    // = 1000 gives -900 .. -100. Below A it scales with A's height instead, 100 ..
                    // 900 for hA = 1000.
                    r.xmin = std::round(-0.9 * hB);
                    r.xmax = std::round(-0.1 * hB);
                } else {
                    r.xmin = std::round(0.1 * hA);
                    r.xmax = std::round(0.9 * hA);
                }
                r.ymin = std::round(-0.6 * wB);
                r.ymax = std::round(0.6 * wA);
            } else if (tb.a == ta.a && distance(tb.b, ta.b) == 1) {
                std::cout << "image " << aida << " and " << aidb << " col adjcent\n";
                if (tb.b < ta.b) {
                    r.ymin = std::round(-0.9 * wB);
                    r.ymax = std::round(-0.1 * wB);
                } else {
                    r.ymin = std::round(0.1 * wA);
                    r.ymax = std::round(0.9 * wA);
                }
                r.xmin = -32;
                r.xmax = 32;
            } else {
                continue;
            }
            addconnection(A, aidb, r);
        }
    }
    return 0;
}

// Keeps one link per other set by widening the stored range to cover the new one: -900 .. -100
// joined with 100 .. 900 becomes -900 .. 900. The scan runs from the back because createlinks adds
// the ranges of one pair in succession, so their link is the last one.
int alignimage::addconnection(alignedset* set, int other, transrange r)
{
    for (auto it = set->links.rbegin(); it != set->links.rend(); ++it) {
        if (it->aid != other) continue;
        transrange& e = it->range;
        e.xmin = std::fmin(e.xmin, r.xmin);
        e.ymin = std::fmin(e.ymin, r.ymin);
        e.xmax = std::fmax(e.xmax, r.xmax);
        e.ymax = std::fmax(e.ymax, r.ymax);
        return 0;
    }
    set->links.push_back(setconn{other, r});
    return 0;
}

int alignimage::savelinks(int level)
{
    std::vector<dbalnimage::image_conn> list;
    if (imageset* current = getlevel(level)) {
        for (const auto& s : current->sets)
            for (const setconn& l : s.second->links)
                list.push_back(dbalnimage::image_conn{s.first, l.aid, truncated(l.range.xmin),
                                                      truncated(l.range.ymin),
                                                      truncated(l.range.xmax),
                                                      truncated(l.range.ymax)});
    }
    // Runs for a missing level too, which then passes an empty list.
    alndb->set_imconnection(level, list);
    return 0;
}
