// The point list of an object ("object.xml"), a text file:
//
//     <object>
//       <point coor="x y z"></point>      one line per point, x, then y, then z
//     </object>                           ascending; decimal integers
//
// Lines end in a single newline; the point lines start with two blanks.

#include "object.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <iostream>

#include "replacefile.h"

namespace {

using word = std::pair<int32_t, uint64_t>;

// Word indices that hold ints: y = 64 w + bit for y in the int range.
const int32_t kFirstWord = INT_MIN / 64;  // exact: INT_MIN is a multiple of 64
const int32_t kLastWord = INT_MAX / 64;   // INT_MAX = 64 kLastWord + 63

int32_t wordof(int y) { return static_cast<int32_t>(y >> 6); }  // floor(y / 64)
int bitof(int y) { return y & 63; }

// The bits of word w of a row (0 when the row lacks it).
uint64_t bits(const std::vector<word>& r, int32_t w)
{
    auto it = std::lower_bound(r.begin(), r.end(), w, [](const word& a, int32_t b) { return a.first < b; });
    return it != r.end() && it->first == w ? it->second : 0;
}

// Points of word w whose neighbours y - 1 and y + 1 are in the row too.
uint64_t eroded(const std::vector<word>& r, int32_t w)
{
    const uint64_t b = bits(r, w);
    if (b == 0)
        return 0;
    const uint64_t below = (b << 1) | (bits(r, w - 1) >> 63);  // bit k: y - 1 present
    const uint64_t above = (b >> 1) | (bits(r, w + 1) << 63);  // bit k: y + 1 present
    return b & below & above;
}

// ORs bits into word w of a row being built in ascending order, where w is never
// more than two words below the last one.
void orinto(std::vector<word>& r, int32_t w, uint64_t b)
{
    if (b == 0 || w < kFirstWord || w > kLastWord)
        return;
    for (size_t k = r.size(); k > 0 && r[k - 1].first >= w; k--) {
        if (r[k - 1].first == w) {
            r[k - 1].second |= b;
            return;
        }
        if (k == 1 || r[k - 2].first < w) {
            r.insert(r.begin() + (k - 1), word(w, b));
            return;
        }
    }
    r.emplace_back(w, b);
}

// The row with every point's y - 1 and y + 1 added.
std::vector<word> dilated(const std::vector<word>& r)
{
    std::vector<word> out;
    out.reserve(r.size() + 2);
    for (const word& wb : r) {
        const uint64_t b = wb.second;
        orinto(out, wb.first - 1, b << 63);
        orinto(out, wb.first, b | (b << 1) | (b >> 1));
        orinto(out, wb.first + 1, b >> 63);
    }
    return out;
}

// target |= source, both ascending.
void merge(std::vector<word>& target, const std::vector<word>& source)
{
    if (target.empty()) {
        target = source;
        return;
    }
    std::vector<word> out;
    out.reserve(target.size() + source.size());
    size_t i = 0, j = 0;
    while (i < target.size() || j < source.size()) {
        if (j == source.size() || (i < target.size() && target[i].first < source[j].first))
            out.push_back(target[i++]);
        else if (i == target.size() || source[j].first < target[i].first)
            out.push_back(source[j++]);
        else {
            out.emplace_back(target[i].first, target[i].second | source[j].second);
            i++;
            j++;
        }
    }
    target.swap(out);
}

bool inrange(long long v) { return v >= INT_MIN && v <= INT_MAX; }

}  // namespace

object::object() : lastrow(nullptr), lastkey(0, 0) {}

const object::row* object::findrow(int x, int z)
{
    const rowkey key(x, z);
    if (lastrow != nullptr && lastkey == key)
        return lastrow;
    auto it = rows.find(key);
    if (it == rows.end())
        return nullptr;
    lastrow = &it->second;
    lastkey = key;
    return lastrow;
}

int object::addpixel(int x, int y, int z)
{
    const rowkey key(x, z);
    row* r;
    if (lastrow != nullptr && lastkey == key) {
        r = lastrow;
    } else {
        r = &rows[key];
        lastrow = r;
        lastkey = key;
    }
    const int32_t w = wordof(y);
    const uint64_t b = uint64_t(1) << bitof(y);
    if (r->empty() || r->back().first < w) {
        r->emplace_back(w, b);
        return 0;
    }
    auto it = std::lower_bound(r->begin(), r->end(), w, [](const word& a, int32_t v) { return a.first < v; });
    if (it != r->end() && it->first == w)
        it->second |= b;
    else
        r->insert(it, word(w, b));
    return 0;
}

int object::count(int x, int y, int z)
{
    const row* r = findrow(x, z);
    if (r == nullptr)
        return 0;
    return (bits(*r, wordof(y)) >> bitof(y)) & 1 ? 1 : 0;
}

int object::clear()
{
    rows.clear();
    forget();
    return 0;
}

int object::errode()
{
    std::map<rowkey, row> out;
    for (const auto& [key, centre] : rows) {
        const row* around[9];
        bool whole = true;
        int n = 0;
        for (int dx = -1; dx <= 1 && whole; dx++) {
            for (int dz = -1; dz <= 1 && whole; dz++) {
                const long long nx = (long long)key.first + dx, nz = (long long)key.second + dz;
                if (!inrange(nx) || !inrange(nz)) {
                    whole = false;
                    break;
                }
                auto it = rows.find(rowkey(int(nx), int(nz)));
                if (it == rows.end())
                    whole = false;
                else
                    around[n++] = &it->second;
            }
        }
        if (!whole)
            continue;
        row kept;
        for (const word& wb : centre) {
            uint64_t e = ~uint64_t(0);
            for (int k = 0; k < 9 && e != 0; k++)
                e &= eroded(*around[k], wb.first);
            if (e != 0)
                kept.emplace_back(wb.first, e);
        }
        if (!kept.empty())
            out.emplace(key, std::move(kept));
    }
    rows.swap(out);
    forget();
    return 0;
}

int object::expand()
{
    std::map<rowkey, row> out;
    for (const auto& [key, source] : rows) {
        const row grown = dilated(source);
        if (grown.empty())
            continue;
        for (int dx = -1; dx <= 1; dx++) {
            for (int dz = -1; dz <= 1; dz++) {
                const long long nx = (long long)key.first + dx, nz = (long long)key.second + dz;
                if (inrange(nx) && inrange(nz))
                    merge(out[rowkey(int(nx), int(nz))], grown);
            }
        }
    }
    rows.swap(out);
    forget();
    return 0;
}

size_t object::size() const
{
    size_t n = 0;
    for (const auto& kv : rows)
        for (const word& wb : kv.second)
            n += static_cast<size_t>(__builtin_popcountll(wb.second));
    return n;
}

namespace {

// Calls f(y, z) for the points of the rows [first, last) (one x), y, then z
// ascending.
template <typename Rows, typename F>
void walk_x(typename Rows::const_iterator first, typename Rows::const_iterator last, F f)
{
    std::vector<std::pair<int, int>> yz;
    for (auto it = first; it != last; ++it) {
        for (const word& wb : it->second) {
            uint64_t b = wb.second;
            while (b != 0) {
                const int k = __builtin_ctzll(b);
                b &= b - 1;
                yz.emplace_back(int(int64_t(wb.first) * 64 + k), it->first.second);
            }
        }
    }
    std::sort(yz.begin(), yz.end());
    for (const auto& p : yz)
        f(p.first, p.second);
}

// Calls f(x, y, z) for every point in set order.
template <typename Rows, typename F>
void walk(const Rows& rows, F f)
{
    for (auto first = rows.begin(); first != rows.end();) {
        auto last = first;
        while (last != rows.end() && last->first.first == first->first.first)
            ++last;
        const int x = first->first.first;
        walk_x<Rows>(first, last, [&](int y, int z) { f(x, y, z); });
        first = last;
    }
}

}  // namespace

std::vector<object::point3d> object::points() const
{
    std::vector<point3d> all;
    all.reserve(size());
    walk(rows, [&](int x, int y, int z) { all.push_back({x, y, z}); });
    return all;
}

int object::xmlprint(std::string filename)
{
    // Written beside the file and moved over it once complete: a failed write leaves
    // an earlier list as it was.
    replacefile target(filename);
    FILE* f = std::fopen(target.partial().c_str(), "w");
    if (f == nullptr) {
        std::cout << "ERROR cannot write " << filename << "\n";
        return -1;
    }
    std::string text = "<object>\n";
    bool ok = true;
    auto put = [&](int v) {
        char digits[16];
        auto res = std::to_chars(digits, digits + sizeof digits, v);
        text.append(digits, res.ptr);
    };
    walk(rows, [&](int x, int y, int z) {
        text += "  <point coor=\"";
        put(x);
        text += ' ';
        put(y);
        text += ' ';
        put(z);
        text += "\"></point>\n";
        if (text.size() > (1 << 20)) {
            ok = ok && std::fwrite(text.data(), 1, text.size(), f) == text.size();
            text.clear();
        }
    });
    text += "</object>\n";
    ok = ok && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::cout << "ERROR cannot write " << filename << " completely: the earlier file is left as it was\n";
        return -1;
    }
    if (target.commit() != 0) {
        std::cout << "ERROR " << target.error() << "\n";
        return -1;
    }
    return 0;
}
