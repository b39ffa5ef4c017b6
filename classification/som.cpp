#include "som.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <new>

#include "dbtmpfeature.h"
#include "fatal.h"
#include "timer.h"

namespace {

const double kPi = 3.141592653589793;
const int kNewMaxtime = 60000000;
const unsigned kCacheFirst = 2100000;
const unsigned kCacheLast = 4600000;  // not included
const long long kRunUpdates = 18174950;
const unsigned kCacheDot = 100000;
// Grids of up to this many nodes keep every winner's nodes ordered by distance.
const int kOrderedNodes = 1024;

// Four doubles handled as one vector: on plain x86-64 as two SSE2 registers, in the
// AVX2 clones of the hot kernels as one register. The arithmetic is the same IEEE
// arithmetic as on each double alone (no fused multiply-add), so every clone gives
// the same bits.
typedef double quad __attribute__((vector_size(32)));
typedef long long quadmask __attribute__((vector_size(32)));
typedef double pair __attribute__((vector_size(16)));
typedef long long pairmask __attribute__((vector_size(16)));

// The kernels' helpers are always inlined, so that they are compiled for the clone
// that calls them.
#if defined(__x86_64__) && defined(__GNUC__)
#define SOM_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define SOM_KERNEL
#endif
#define SOM_INLINE inline __attribute__((always_inline))
// Places i, j, k, l of the eight doubles of a and b (a first).
#if defined(__clang__)
#define SOM_SHUFFLE(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else
#define SOM_SHUFFLE(a, b, i, j, k, l) __builtin_shuffle(a, b, quadmask{i, j, k, l})
#endif

// For each of the count nodes table[ids[j]]: w[k] += h (v[k] - w[k]) for k < sz, a
// result below 0 set to 0.
SOM_KERNEL void movenodes(double* const* table, const int* ids, int count, const double* __restrict v, double h,
                          int sz)
{
    const quad hh = {h, h, h, h};
    const quad zero = {0, 0, 0, 0};
    for (int j = 0; j < count; j++) {
        double* __restrict w = table[ids[j]];
        int k = 0;
        for (; k + 4 <= sz; k += 4) {
            quad wk, vk;
            std::memcpy(&wk, w + k, sizeof wk);
            std::memcpy(&vk, v + k, sizeof vk);
            quad t = wk + hh * (vk - wk);
            const quadmask below = t < zero;
            t = (quad)((quadmask)t & ~below);
            std::memcpy(w + k, &t, sizeof t);
        }
        if (k + 2 <= sz) {
            const pair hp = {h, h};
            pair wk, vk;
            std::memcpy(&wk, w + k, sizeof wk);
            std::memcpy(&vk, v + k, sizeof vk);
            pair t = wk + hp * (vk - wk);
            const pairmask below = t < pair{0, 0};
            t = (pair)((pairmask)t & ~below);
            std::memcpy(w + k, &t, sizeof t);
            k += 2;
        }
        for (; k < sz; k++) {
            const double t = w[k] + h * (v[k] - w[k]);
            w[k] = t < 0 ? 0 : t;
        }
    }
}

// Adds to s the squared differences between v and the components k .. k + 3 of the
// four nodes a, b, c, d (one node to each place of s), component by component.
SOM_INLINE void addsquares(quad& s, const double* a, const double* b, const double* c, const double* d,
                           const double* v, int k)
{
    quad r0, r1, r2, r3, vk;
    std::memcpy(&r0, a + k, sizeof r0);
    std::memcpy(&r1, b + k, sizeof r1);
    std::memcpy(&r2, c + k, sizeof r2);
    std::memcpy(&r3, d + k, sizeof r3);
    std::memcpy(&vk, v + k, sizeof vk);
    // The 4 x 4 block turned so that column j holds component k + j of the four nodes.
    const quad t0 = SOM_SHUFFLE(r0, r1, 0, 4, 2, 6);
    const quad t1 = SOM_SHUFFLE(r0, r1, 1, 5, 3, 7);
    const quad t2 = SOM_SHUFFLE(r2, r3, 0, 4, 2, 6);
    const quad t3 = SOM_SHUFFLE(r2, r3, 1, 5, 3, 7);
    const quad c0 = SOM_SHUFFLE(t0, t2, 0, 1, 4, 5) - vk[0];
    const quad c1 = SOM_SHUFFLE(t1, t3, 0, 1, 4, 5) - vk[1];
    const quad c2 = SOM_SHUFFLE(t0, t2, 2, 3, 6, 7) - vk[2];
    const quad c3 = SOM_SHUFFLE(t1, t3, 2, 3, 6, 7) - vk[3];
    s += c0 * c0;
    s += c1 * c1;
    s += c2 * c2;
    s += c3 * c3;
}

// The squared distances of the n nodes p[0] .. p[n - 1] (n = 8 or 16) to v, each
// summed over the components in order, into out; returns true. Four nodes share a
// vector; the groups of four are independent sums, which keeps the adds in flight.
// Sums of squares only grow: once every partial sum exceeds bound (when bounded), no
// node of the block can be as near as a node whose distance is the bound, and the
// sums are left unfinished (false).
template <int n>
SOM_INLINE bool blockdistances(const double* const* p, const double* v, int sz, bool bounded, double bound,
                               double* out)
{
    static_assert(n == 8 || n == 16, "blocks of 8 or 16 nodes");
    // The sums are named, not indexed, so that they stay in registers.
    quad s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    const quad limit = {bound, bound, bound, bound};
    int k = 0;
    for (; k + 4 <= sz; k += 4) {
        addsquares(s0, p[0], p[1], p[2], p[3], v, k);
        addsquares(s1, p[4], p[5], p[6], p[7], v, k);
        if (n == 16) {
            addsquares(s2, p[8], p[9], p[10], p[11], v, k);
            addsquares(s3, p[12], p[13], p[14], p[15], v, k);
        }
        if (bounded && (k & 7) == 4) {
            // A sum that is not a number is never compared with the bound: it is kept.
            quadmask open = (s0 <= limit) | (s0 != s0) | (s1 <= limit) | (s1 != s1);
            if (n == 16)
                open |= (s2 <= limit) | (s2 != s2) | (s3 <= limit) | (s3 != s3);
            if ((open[0] | open[1] | open[2] | open[3]) == 0)
                return false;
        }
    }
    for (; k < sz; k++) {
        const quad vk = {v[k], v[k], v[k], v[k]};
        const quad t0 = quad{p[0][k], p[1][k], p[2][k], p[3][k]} - vk;
        const quad t1 = quad{p[4][k], p[5][k], p[6][k], p[7][k]} - vk;
        s0 += t0 * t0;
        s1 += t1 * t1;
        if (n == 16) {
            const quad t2 = quad{p[8][k], p[9][k], p[10][k], p[11][k]} - vk;
            const quad t3 = quad{p[12][k], p[13][k], p[14][k], p[15][k]} - vk;
            s2 += t2 * t2;
            s3 += t3 * t3;
        }
    }
    for (int j = 0; j < 4; j++) {
        out[j] = s0[j];
        out[4 + j] = s1[j];
        if (n == 16) {
            out[8 + j] = s2[j];
            out[12 + j] = s3[j];
        }
    }
    return true;
}

SOM_KERNEL bool eightdistances(const double* const* p, const double* v, int sz, bool bounded, double bound,
                               double* out)
{
    return blockdistances<8>(p, v, sz, bounded, bound, out);
}

SOM_KERNEL bool sixteendistances(const double* const* p, const double* v, int sz, bool bounded, double bound,
                                 double* out)
{
    return blockdistances<16>(p, v, sz, bounded, bound, out);
}

}  // namespace

void freeweights::operator()(double* p) const
{
    std::free(p);
}

nodeweights som::newweights(int n)
{
    const size_t line = 64;
    const size_t bytes = (std::max(size_t(n), size_t(1)) * sizeof(double) + line - 1) / line * line;
    void* p = std::aligned_alloc(line, bytes);
    if (p == nullptr)
        throw std::bad_alloc();
    return nodeweights(static_cast<double*>(p));
}

som::som()
    : griddiag(0), featuredb(nullptr), nodecount(0), time(0), maxtime(0), sz(0), ndims(0), curvec(nullptr),
      bestdist(0), classifybarrier(), updatebarrier(), maxdist2(0), lastwinner(-1)
{
}

som::~som()
{
    endthreads();
}

double som::rateat(double x) const
{
    return std::max(0.025, 0.75 * (1 - x) + 0.05);
}

double som::radiusat(double x) const
{
    return std::max(1.5, (1 - x) * 1.2 * griddiag);
}

void som::computedimmult()
{
    dimmult.assign(dims.size(), 1);
    for (int j = int(dims.size()) - 2; j >= 0; j--)
        dimmult[j] = dimmult[j + 1] * dims[j + 1];
}

int som::init(dbtmpfeature* db, int n, std::vector<int>& d)
{
    clear();
    time = 0;
    maxtime = kNewMaxtime;
    featuredb = db;
    long long product = 1;
    bool fits = !d.empty() && n >= 1;
    for (int v : d) {
        fits = fits && v >= 1;
        product *= std::max(v, 1);
        fits = fits && product <= INT_MAX;
        if (!fits)
            break;
    }
    if (!fits) {
        std::cout << "ERROR map of " << d.size() << " dimensions and " << n
                  << " values a node: dimensions must be positive with a product that fits an int\n";
        return -1;
    }
    sz = n;
    dims = d;
    computedimmult();
    ndims = int(dims.size());

    std::cout << "dims: ";
    for (int v : dims)
        std::cout << v << " ";
    std::cout << "\ndimmult: ";
    for (int v : dimmult)
        std::cout << v << " ";
    std::cout << "\n";

    const int D = ndims;
    std::vector<int> c(D, 0), back(D);
    while (c[D - 1] < dims[D - 1]) {
        int id = 0;
        for (int j = 0; j < D; j++)
            id += c[j] * dimmult[j];
        if (nodes.count(id)) {
            std::cout << "ERROR som dup stuff\n" << id << "\n";
            for (int v : c)
                std::cout << v << " ";
            std::cout << "\n";
            fatal_exit(1);
        }
        std::cout << "inserting ";
        for (int v : c)
            std::cout << v << " ";
        std::cout << " : " << id << "\n";
        nodeweights node = newweights(sz);
        for (int k = 0; k < sz; k++) {
            // First draw over second; a zero divisor is drawn again, as it would
            // give an infinite weight.
            const long numerator = random();
            long divisor = random();
            while (divisor == 0)
                divisor = random();
            node[k] = double(numerator) / double(divisor);
        }
        nodes[id] = std::move(node);
        int rest = id;
        for (int j = 0; j < D; j++) {
            back[j] = rest / dimmult[j];
            rest = rest % dimmult[j];
        }
        if (back != c) {
            std::cout << "SOM encoding error\n";
            fatal_exit(1);
        }
        c[0]++;
        for (int l = 0; l < D - 1 && c[l] >= dims[l]; l++) {
            c[l] = 0;
            c[l + 1]++;
        }
    }
    return initsomgridvec();
}

int som::clear()
{
    clearsomgridvec();
    nodes.clear();
    dims.clear();
    dimmult.clear();
    nodecoords.clear();
    ndims = 0;
    return 0;
}

int som::clearsomgridvec()
{
    nodetable.clear();
    nodecount = 0;
    return 0;
}

int som::initsomgridvec()
{
    clearsomgridvec();
    const size_t n = nodes.size();
    std::cout << "initializing som grid: " << n << "\n";
    std::cout.flush();
    std::vector<double*> table(n, nullptr);
    for (const auto& [id, weights] : nodes) {
        if (id < 0 || size_t(id) >= n) {
            std::cout << "ERROR som grid vec 1\n";
            fatal_exit(1);
        }
        if (table[id] != nullptr) {
            std::cout << "ERROR som grid vec\n";
            fatal_exit(1);
        }
        table[id] = weights.get();
    }
    long long product = dims.empty() ? (long long)n : 1;
    for (int v : dims)
        product = v >= 1 && product <= INT_MAX ? product * v : -1;
    if (product != (long long)n) {
        std::cout << "ERROR som grid vec 1\n";
        fatal_exit(1);
    }
    nodetable.swap(table);
    nodecount = int(n);

    const int D = int(dims.size());
    nodecoords.assign(size_t(nodecount) * D, 0);
    for (int id = 0; id < nodecount; id++)
        decode(id, &nodecoords[size_t(id) * D]);
    long long far = 0;
    double diag = 0;
    for (int v : dims) {
        far += (long long)(v - 1) * (v - 1);
        diag += double(v) * v;
    }
    maxdist2 = far > INT_MAX ? INT_MAX : int(far);
    // For grids of up to kOrderedNodes nodes, every winner's nodes in order of
    // grid distance (then id), with the square roots of the distances.
    nearorder.clear();
    neardist2.clear();
    gridroot.clear();
    if (nodecount <= kOrderedNodes && maxdist2 <= kOrderedNodes * 64) {
        gridroot.resize(size_t(maxdist2) + 1);
        for (size_t k = 0; k < gridroot.size(); k++)
            gridroot[k] = std::sqrt(double(k));
        nearorder.resize(size_t(nodecount) * nodecount);
        neardist2.resize(nearorder.size());
        std::vector<std::pair<int, int>> byd(nodecount);
        for (int w = 0; w < nodecount; w++) {
            for (int i = 0; i < nodecount; i++)
                byd[i] = {griddist2(w, i), i};
            std::sort(byd.begin(), byd.end());
            for (int j = 0; j < nodecount; j++) {
                nearorder[size_t(w) * nodecount + j] = byd[j].second;
                neardist2[size_t(w) * nodecount + j] = byd[j].first;
            }
        }
    }
    griddiag = std::sqrt(diag);
    return 0;
}

void som::decode(int id, int* coords) const
{
    for (size_t j = 0; j < dimmult.size(); j++) {
        coords[j] = id / dimmult[j];
        id = id % dimmult[j];
    }
}

int som::griddist2(int a, int b) const
{
    const int D = ndims;
    const int* ca = &nodecoords[size_t(a) * D];
    const int* cb = &nodecoords[size_t(b) * D];
    long long s = 0;
    for (int j = 0; j < D; j++)
        s += (long long)(ca[j] - cb[j]) * (ca[j] - cb[j]);
    return s > INT_MAX ? INT_MAX : int(s);
}

int som::nearest(const double* v, double& dist, int guess) const
{
    const int n = nodecount;
    if (n == 0) {
        dist = -1;
        return 0;
    }
    // Sixteen or eight nodes at a time, side by side in vector registers: every
    // node's distance is summed over the components in order, so the sums, and the
    // winner, are those of one node after another.
    int best = 0;
    double bestd = 0;
    bool have = false;
    auto consider = [&](int id, double d) {
        if (!have || d < bestd) {
            best = id;
            bestd = d;
            have = true;
        }
    };
    // The winner lies no further than the guessed node, nor than any node met: a
    // block whose partial sums all exceed that bound holds no winner, and its sums
    // are not finished.
    bool bounded = false;
    double bound = 0;
    if (guess >= 0 && guess < n) {
        double s = 0;
        for (int k = 0; k < sz; k++) {
            const double t = nodetable[guess][k] - v[k];
            s += t * t;
        }
        bounded = !std::isnan(s);
        bound = s;
    }
    auto limit = [&] { return have && (!bounded || bestd < bound) ? bestd : bound; };
    int i = 0;
    double block[16];
    for (; i + 16 <= n; i += 16)
        if (sixteendistances(&nodetable[i], v, sz, bounded || have, limit(), block))
            for (int j = 0; j < 16; j++)
                consider(i + j, block[j]);
    for (; i + 8 <= n; i += 8)
        if (eightdistances(&nodetable[i], v, sz, bounded || have, limit(), block))
            for (int j = 0; j < 8; j++)
                consider(i + j, block[j]);
    for (; i < n; i++) {
        const double* a = nodetable[i];
        double s = 0;
        for (int k = 0; k < sz; k++) {
            const double t = a[k] - v[k];
            s += t * t;
        }
        consider(i, s);
    }
    dist = bestd;
    return best;
}

int som::classify(double* v, std::vector<int>& coords)
{
    const int w = nearest(v, bestdist, lastwinner);
    lastwinner = w;
    coords.assign(ndims, 0);
    if (ndims > 0)
        decode(w, coords.data());
    return w;
}

void som::printwinner(int w, const std::vector<int>& coords)
{
    // One write per update: the line is flushed after every training step.
    char line[512];
    char* p = line;
    char* const end = line + sizeof line;
    auto flushline = [&] {
        std::cout.write(line, std::streamsize(p - line));
        p = line;
    };
    *p++ = ':';
    *p++ = ' ';
    p = std::to_chars(p, end, w).ptr;
    *p++ = ' ';
    *p++ = '|';
    *p++ = ' ';
    for (int c : coords) {
        if (end - p < 16)
            flushline();
        p = std::to_chars(p, end, c).ptr;
        *p++ = ' ';
    }
    *p++ = '\n';
    flushline();
    std::cout.flush();
}

void som::moveneighbourhood(int winner, double rate, double radius, const double* v)
{
    auto factor = [&](double d) {
        if (d == 0)
            return rate;
        const double r = d / radius;
        const double pr = kPi * r;
        return rate * std::sin(pr) / pr;
    };
    if (!nearorder.empty()) {
        // The nodes by grid distance from the winner: one factor for each distance,
        // and no node beyond the radius visited. Each node moves by its own factor
        // alone, so the order of the moves does not matter.
        const int* order = &nearorder[size_t(winner) * nodecount];
        const int* dist2 = &neardist2[size_t(winner) * nodecount];
        // The groups of nodes at one distance inside the radius, with their factors,
        // found before any node moves.
        groups.clear();
        for (int j = 0; j < nodecount;) {
            const int d2 = dist2[j];
            const double d = gridroot[d2];
            if (!(d < radius))
                break;
            int end = j + 1;
            while (end < nodecount && dist2[end] == d2)
                end++;
            groups.push_back({j, end, factor(d)});
            j = end;
        }
        for (const nodegroup& g : groups)
            movenodes(nodetable.data(), order + g.first, g.end - g.first, v, g.h, sz);
        return;
    }
    for (int i = 0; i < nodecount; i++) {
        const double d = std::sqrt(double(griddist2(winner, i)));
        if (d < radius)
            movenodes(nodetable.data(), &i, 1, v, factor(d), sz);
    }
}

int som::update(double x, double* v)
{
    const int w = classify(v, winnercoords);
    printwinner(w, winnercoords);
    curvec = v;
    moveneighbourhood(w, rateat(x), radiusat(x), v);
    return 0;
}

int som::clearcache()
{
    cache.clear();
    cacheblocks.clear();
    return 0;
}

int som::loadcache(unsigned first, unsigned last)
{
    const unsigned long long span = last > first ? last - first : 0;
    std::cout << "loading cache " << first << " " << last << "\n";
    std::cout << "estsz: " << ((unsigned long long)sz * 8 * span >> 20) << " mb\n";
    if (featuredb == nullptr) {
        std::cout << "ERROR no record file to load the cache from\n";
        return -1;
    }
    if ((long long)featuredb->recsize != (long long)sz * 8) {
        std::cout << "ERROR records of " << featuredb->recsize << " bytes in " << featuredb->dbname
                  << " do not hold vectors of " << sz << " values\n";
        return -1;
    }
    // Records are numbered from 1 without gaps; numbers past the last one are not
    // asked for.
    unsigned stop = last;
    unsigned lastrecord = 0;
    const int known = featuredb->lastid(lastrecord);
    if (known == 0)
        stop = std::min<unsigned long long>(last, (unsigned long long)lastrecord + 1);
    else if (known == DB_NOTFOUND)
        stop = first;
    if (stop < first)
        stop = first;

    if (stop > first) {
        std::unique_ptr<double[]> block(new double[size_t(stop - first) * sz]);
        double* next = block.get();
        for (unsigned a = first; a < stop; a++) {
            if (featuredb->get(a, reinterpret_cast<char*>(next)) == 0) {
                cache.push_back(next);
                next += sz;
            }
            if (a % kCacheDot == 0) {
                std::cout << ".";
                std::cout.flush();
            }
        }
        cacheblocks.push_back(std::move(block));
    }
    // The numbers without records print their dots all the same.
    const unsigned long long rest = std::max(stop, first);
    for (unsigned long long dot = (rest + kCacheDot - 1) / kCacheDot * kCacheDot; dot < last; dot += kCacheDot)
        std::cout << ".";
    std::cout.flush();
    std::cout << "\n";
    std::cout << "cache size: " << ((unsigned long long)sz * 8 * cache.size() >> 20) << " mb\n";
    return 0;
}

int som::run(std::string file)
{
    if (featuredb == nullptr) {
        std::cout << "ERROR no record file to train on\n";
        return -1;
    }
    std::cout << "getting maxid\n";
    const unsigned last = featuredb->maxid();
    std::cout << "ids [1, " << last << "]\n";
    double diag = 0;
    for (int v : dims)
        diag += double(v) * v;
    griddiag = std::sqrt(diag);

    const long long start = time;
    srand(unsigned(std::time(nullptr)));
    clearcache();
    if (loadcache(kCacheFirst, kCacheLast) != 0)
        return -1;
    std::cout << "cache loaded\n";

    // An empty cache could never advance time; a cycle that would carry time past
    // the int range ends the schedule.
    while (time < maxtime && time < start + kRunUpdates && !cache.empty() &&
           (long long)time + (long long)cache.size() <= INT_MAX) {
        timer t;
        t.reset();
        t.start();
        for (size_t i = 1; i < cache.size(); i++) {
            const size_t j = size_t(rand()) % (i + 1);
            std::swap(cache[i], cache[j]);
        }
        double sum = 0;
        for (double* vec : cache) {
            update(double(time) / maxtime, vec);
            sum += bestdist;
            time++;
        }
        t.stop();
        std::cout << "cycle finished in: " << t.getseconds() << "s " << t.getcpu() << "cpu seconds\n";
        std::cout << "avgdis: " << sum / double(cache.size()) << "\n";
        std::cout.flush();
    }
    std::cout << "\n";
    const int saved = savestate(time, maxtime, file);
    clearcache();
    return saved;
}

int som::checkspecial(std::vector<int>& coords)
{
    auto near = [&](const std::vector<int>& entry) {
        if (entry.size() > coords.size())
            return false;
        double s = 0;
        for (size_t j = 0; j < entry.size(); j++) {
            const double t = double(entry[j]) - coords[j];
            s += t * t;
        }
        return std::sqrt(s) < 0.1;
    };
    for (const auto& e : excludes)
        if (near(e))
            return -1;
    for (const auto& e : specials)
        if (near(e))
            return 1;
    return 0;
}
