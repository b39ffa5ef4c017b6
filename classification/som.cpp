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

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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
// Grids of up to this many nodes keep every winner's distances to the other nodes
// in tables, and their winner search bounds the distances first.
const int kOrderedNodes = 1024;
// Doubles in a 64-byte cache line: node weights start on line boundaries and take
// whole lines.
const int kLineDoubles = 8;
// The length of the tools' vectors, for which the vector kernels are compiled with
// the length fixed.
const int kToolLength = 38;
// Updates between two choices of the line of components whose partial sums bound
// the winner search.
const int kBoundLineEvery = 4096;

// The plain forms, one node and one component after another: the squared distance
// summed over the components in order, and the move of one node.
double plaindistance(const double* w, const double* v, int sz)
{
    double s = 0;
    for (int k = 0; k < sz; k++) {
        const double t = w[k] - v[k];
        s += t * t;
    }
    return s;
}

void plainmove(double* w, const double* v, double h, int sz)
{
    for (int k = 0; k < sz; k++) {
        const double t = w[k] + h * (v[k] - w[k]);
        w[k] = t < 0 ? 0 : t;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define SOM_AVX2 1
#endif

#ifdef SOM_AVX2
#define SOM_AVX2_KERNEL __attribute__((target("avx2")))

bool processor_has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Read once while the program loads, so that the colouring's worker threads never
// meet the guard of a first initialisation. The kernels below use AVX2 without
// fused multiply-add: each product and each sum is rounded as in the plain forms.
bool vectorkernels = processor_has_avx2();

// Components k and k + 1 of node a in places 0 and 1, those of node b in places 2
// and 3.
SOM_AVX2_KERNEL inline __m256d twopairs(const double* a, const double* b, int k)
{
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + k)), _mm_loadu_pd(b + k), 1);
}

// The squared distances to v of the 4 x G nodes whose weights start at node[0 ..
// 4G - 1] (G = 1, 2 or 3 groups of four), each summed over the components in order
// as in plaindistance, into out[0 .. 4G - 1]. A group's four sums are the places of
// one vector (place 0 holds its first node, 1 its third, 2 its second, 3 its fourth);
// the groups' sums are independent, so that their additions overlap.
template <int SZ, int G>
SOM_AVX2_KERNEL void nodedistances(const double* const* node, const double* v, int sz, double* out)
{
    const int n = SZ > 0 ? SZ : sz;
    const double* a[G];
    const double* b[G];
    const double* c[G];
    const double* d[G];
    __m256d s[G];
    for (int x = 0; x < G; x++) {
        a[x] = node[4 * x];
        b[x] = node[4 * x + 1];
        c[x] = node[4 * x + 2];
        d[x] = node[4 * x + 3];
        s[x] = _mm256_setzero_pd();
    }
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v0 = _mm256_broadcast_sd(v + k), v1 = _mm256_broadcast_sd(v + k + 1);
        const __m256d v2 = _mm256_broadcast_sd(v + k + 2), v3 = _mm256_broadcast_sd(v + k + 3);
        for (int x = 0; x < G; x++) {
            const __m256d ab01 = twopairs(a[x], b[x], k), cd01 = twopairs(c[x], d[x], k);
            const __m256d ab23 = twopairs(a[x], b[x], k + 2), cd23 = twopairs(c[x], d[x], k + 2);
            const __m256d t0 = _mm256_sub_pd(_mm256_unpacklo_pd(ab01, cd01), v0);
            const __m256d t1 = _mm256_sub_pd(_mm256_unpackhi_pd(ab01, cd01), v1);
            const __m256d t2 = _mm256_sub_pd(_mm256_unpacklo_pd(ab23, cd23), v2);
            const __m256d t3 = _mm256_sub_pd(_mm256_unpackhi_pd(ab23, cd23), v3);
            s[x] = _mm256_add_pd(s[x], _mm256_mul_pd(t0, t0));
            s[x] = _mm256_add_pd(s[x], _mm256_mul_pd(t1, t1));
            s[x] = _mm256_add_pd(s[x], _mm256_mul_pd(t2, t2));
            s[x] = _mm256_add_pd(s[x], _mm256_mul_pd(t3, t3));
        }
    }
    if (k + 2 <= n) {
        const __m256d v0 = _mm256_broadcast_sd(v + k), v1 = _mm256_broadcast_sd(v + k + 1);
        for (int x = 0; x < G; x++) {
            const __m256d ab01 = twopairs(a[x], b[x], k), cd01 = twopairs(c[x], d[x], k);
            const __m256d t0 = _mm256_sub_pd(_mm256_unpacklo_pd(ab01, cd01), v0);
            const __m256d t1 = _mm256_sub_pd(_mm256_unpackhi_pd(ab01, cd01), v1);
            s[x] = _mm256_add_pd(s[x], _mm256_mul_pd(t0, t0));
            s[x] = _mm256_add_pd(s[x], _mm256_mul_pd(t1, t1));
        }
        k += 2;
    }
    for (; k < n; k++) {
        const __m256d vk = _mm256_broadcast_sd(v + k);
        for (int x = 0; x < G; x++) {
            const __m256d t = _mm256_sub_pd(_mm256_set_pd(d[x][k], b[x][k], c[x][k], a[x][k]), vk);
            s[x] = _mm256_add_pd(s[x], _mm256_mul_pd(t, t));
        }
    }
    for (int x = 0; x < G; x++) {
        double r[4];
        _mm256_storeu_pd(r, s[x]);
        out[4 * x] = r[0];
        out[4 * x + 1] = r[2];
        out[4 * x + 2] = r[1];
        out[4 * x + 3] = r[3];
    }
}

// nodedistances for groups = 1, 2 or 3, the length fixed at the tools' or not.
SOM_AVX2_KERNEL void nodedistances(const double* const* node, int groups, const double* v, int sz, double* out)
{
    if (sz == kToolLength) {
        if (groups == 1)
            nodedistances<kToolLength, 1>(node, v, sz, out);
        else if (groups == 2)
            nodedistances<kToolLength, 2>(node, v, sz, out);
        else
            nodedistances<kToolLength, 3>(node, v, sz, out);
    } else {
        if (groups == 1)
            nodedistances<0, 1>(node, v, sz, out);
        else if (groups == 2)
            nodedistances<0, 2>(node, v, sz, out);
        else
            nodedistances<0, 3>(node, v, sz, out);
    }
}

// The squares of the differences between the eight components at p and v0, v1,
// pairwise summed.
SOM_AVX2_KERNEL inline __m256d linesquares(const double* p, __m256d v0, __m256d v1)
{
    const __m256d t0 = _mm256_sub_pd(_mm256_load_pd(p), v0);
    const __m256d t1 = _mm256_sub_pd(_mm256_load_pd(p + 4), v1);
    return _mm256_add_pd(_mm256_mul_pd(t0, t0), _mm256_mul_pd(t1, t1));
}

// For the n nodes (a multiple of 4) at base + i x stride: lower bounds of their
// squared distances to v from the eight components of one line (line8: v's
// components there, padding 0), into bound[i]. The bound is the line's sum of
// squares, summed in any order; a sum that is not a finite number bounds nothing
// (0). The nodes are visited four at a time, from the last down when down is set.
// Returns a node of the smallest bound.
SOM_AVX2_KERNEL int linebounds(const double* base, int stride, int n, int line, const double* line8, double* bound,
                               bool down)
{
    const __m256d v0 = _mm256_loadu_pd(line8), v1 = _mm256_loadu_pd(line8 + 4);
    const __m256d infinite = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const int blocks = n / 4;
    const ptrdiff_t step = down ? -4 * ptrdiff_t(stride) : 4 * ptrdiff_t(stride);
    const double* w = base + size_t(line) * kLineDoubles + (down ? size_t(blocks - 1) * 4 * stride : 0);
    // The smallest bound so far in each place, and the block it came from: no
    // comparison from block to block waits on the one before.
    __m256d low = infinite;
    __m256d lowblock = _mm256_setzero_pd();
    for (int j = 0; j < blocks; j++, w += step) {
        const int b = down ? blocks - 1 - j : j;
        const __m256d q0 = linesquares(w, v0, v1), q1 = linesquares(w + stride, v0, v1);
        const __m256d q2 = linesquares(w + 2 * size_t(stride), v0, v1);
        const __m256d q3 = linesquares(w + 3 * size_t(stride), v0, v1);
        const __m256d h01 = _mm256_hadd_pd(q0, q1), h23 = _mm256_hadd_pd(q2, q3);
        // Place p holds the sum of node 4b + p.
        __m256d sum = _mm256_add_pd(_mm256_blend_pd(h01, h23, 0xc), _mm256_permute2f128_pd(h01, h23, 0x21));
        sum = _mm256_and_pd(sum, _mm256_cmp_pd(sum, infinite, _CMP_LT_OQ));
        _mm256_storeu_pd(bound + 4 * b, sum);
        const __m256d less = _mm256_cmp_pd(sum, low, _CMP_LT_OQ);
        low = _mm256_blendv_pd(low, sum, less);
        lowblock = _mm256_blendv_pd(lowblock, _mm256_set1_pd(double(b)), less);
    }
    double lows[4], lowblocks[4];
    _mm256_storeu_pd(lows, low);
    _mm256_storeu_pd(lowblocks, lowblock);
    int p = 0;
    for (int j = 1; j < 4; j++)
        if (lows[j] < lows[p])
            p = j;
    return 4 * int(lowblocks[p]) + p;
}

// The nodes among the n (a multiple of 4) whose bound is not above limit, appended
// to out (ascending); returns their number.
SOM_AVX2_KERNEL int survivors(const double* bound, int n, double limit, int* out)
{
    const __m256d l = _mm256_set1_pd(limit);
    int count = 0;
    for (int i = 0; i < n; i += 4) {
        int mask = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(bound + i), l, _CMP_NGT_UQ));
        while (mask != 0) {
            out[count++] = i + __builtin_ctz(unsigned(mask));
            mask &= mask - 1;
        }
    }
    return count;
}

// Moves node i, whose weights start at base + i x stride, by factor[place[i]] for
// every i whose place is below inside (the nodes inside the radius), in ascending or
// descending order of i: w[k] += h (v[k] - w[k]), a result below 0 set to 0, as in
// plainmove (max(0, t) keeps a NaN and -0 as the comparison does).
template <int SZ>
SOM_AVX2_KERNEL void movenodes(double* base, int stride, int n, const unsigned short* place, const double* factor,
                               int inside, const double* v, int sz, bool up)
{
    const int m = SZ > 0 ? SZ : sz;
    const __m256d zero = _mm256_setzero_pd();
    // With the length fixed, v stays in registers from node to node.
    __m256d vq[SZ > 0 ? (SZ + 3) / 4 : 1];
    if (SZ > 0) {
#pragma GCC unroll 16
        for (int k = 0; k + 4 <= m; k += 4)
            vq[k / 4] = _mm256_loadu_pd(v + k);
    }
    for (int j = 0; j < n; j++) {
        const int i = up ? j : n - 1 - j;
        const int p = place[i];
        if (p >= inside)
            continue;
        double* w = base + size_t(i) * stride;
        const __m256d h = _mm256_set1_pd(factor[p]);
        int k = 0;
#pragma GCC unroll 16
        for (; k + 4 <= m; k += 4) {
            const __m256d wk = _mm256_load_pd(w + k);
            const __m256d vk = SZ > 0 ? vq[k / 4] : _mm256_loadu_pd(v + k);
            const __m256d t = _mm256_add_pd(wk, _mm256_mul_pd(h, _mm256_sub_pd(vk, wk)));
            _mm256_store_pd(w + k, _mm256_max_pd(zero, t));
        }
        if (k + 2 <= m) {
            const __m128d wk = _mm_load_pd(w + k);
            const __m128d t =
                _mm_add_pd(wk, _mm_mul_pd(_mm256_castpd256_pd128(h), _mm_sub_pd(_mm_loadu_pd(v + k), wk)));
            _mm_store_pd(w + k, _mm_max_pd(_mm256_castpd256_pd128(zero), t));
            k += 2;
        }
        for (; k < m; k++) {
            const double t = w[k] + factor[p] * (v[k] - w[k]);
            w[k] = t < 0 ? 0 : t;
        }
    }
}
#else
bool vectorkernels = false;
#endif

}  // namespace

void freeweights::operator()(double* p) const
{
    if (owned)
        std::free(p);
}

namespace {

const size_t kLine = 64;

nodeweights alignedweights(size_t n)
{
    if (n > (SIZE_MAX - kLine) / sizeof(double))
        throw std::bad_alloc();
    const size_t bytes = (std::max(n, size_t(1)) * sizeof(double) + kLine - 1) / kLine * kLine;
    void* p = std::aligned_alloc(kLine, bytes);
    if (p == nullptr)
        throw std::bad_alloc();
    return nodeweights(static_cast<double*>(p));
}

}  // namespace

nodeweights som::newweights(int n)
{
    return alignedweights(size_t(std::max(n, 0)));
}

som::som()
    : griddiag(0), featuredb(nullptr), nodecount(0), time(0), maxtime(0), sz(0), ndims(0), curvec(nullptr),
      bestdist(0), classifybarrier(), updatebarrier(), nodestride(0), maxdist2(0), lastwinner(-1), boundline(0),
      sinceboundline(0), moveup(false)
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
            std::cout << "ERROR node id " << id << " of the new map does not give its grid point back\n";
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
    nodeblock.reset();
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
    packnodes();
    griddiag = std::sqrt(diag);
    return 0;
}

void som::packnodes()
{
    // One block in id order: the winner search and the training step walk it from
    // one end to the other.
    nodestride = (std::max(sz, 1) + kLineDoubles - 1) / kLineDoubles * kLineDoubles;
    if (nodecount > 0 && sz >= 1) {
        nodeweights block = alignedweights(size_t(nodecount) * size_t(nodestride));
        for (int id = 0; id < nodecount; id++) {
            double* w = block.get() + size_t(id) * nodestride;
            std::copy(nodetable[id], nodetable[id] + sz, w);
            std::fill(w + sz, w + nodestride, 0.0);
        }
        for (auto& [id, w] : nodes) {
            w = nodeweights(block.get() + size_t(id) * nodestride, freeweights{false});
            nodetable[id] = w.get();
        }
        nodeblock = std::move(block);
    } else {
        nodeblock.reset();
    }

    // For grids of up to kOrderedNodes nodes, each winner's distinct grid distances
    // and the place of every node's distance among them: a training step computes
    // one factor a distance.
    distancestart.clear();
    winnerdist2.clear();
    nodedistance.clear();
    gridroot.clear();
    factors.clear();
    if (nodecount > 0 && nodecount <= kOrderedNodes && maxdist2 <= kOrderedNodes * 64) {
        gridroot.resize(size_t(maxdist2) + 1);
        for (size_t k = 0; k < gridroot.size(); k++)
            gridroot[k] = std::sqrt(double(k));
        const size_t n = size_t(nodecount);
        distancestart.assign(n + 1, 0);
        nodedistance.resize(n * n);
        std::vector<int> d2(n), distinct;
        size_t most = 0;
        for (size_t w = 0; w < n; w++) {
            for (size_t i = 0; i < n; i++)
                d2[i] = griddist2(int(w), int(i));
            distinct = d2;
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            for (size_t i = 0; i < n; i++)
                nodedistance[w * n + i] =
                    (unsigned short)(std::lower_bound(distinct.begin(), distinct.end(), d2[i]) - distinct.begin());
            winnerdist2.insert(winnerdist2.end(), distinct.begin(), distinct.end());
            distancestart[w + 1] = int(winnerdist2.size());
            most = std::max(most, distinct.size());
        }
        factors.resize(most);
    }
    chooseboundline();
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
#ifdef SOM_AVX2
    if (vectorkernels && nodeblock && n >= 4 && n <= kOrderedNodes) {
        // Every node's distance is summed over the components in order, so the sums
        // are those of the plain search; blocks of four nodes whose bounds show
        // that none of them can be as near as a node already measured are not
        // summed at all. The winner is the first node at the smallest distance
        // whatever the order in which the blocks are measured.
        const double* base = nodeblock.get();
        const int stride = nodestride;
        const int bounded = n / 4 * 4;  // the last n % 4 nodes are measured one by one
        double bound[kOrderedNodes];
        double line8[kLineDoubles];
        const int first = boundline * kLineDoubles;
        for (int k = 0; k < kLineDoubles; k++)
            line8[k] = first + k < sz ? v[first + k] : 0;
        // From the end where the last training step's moves ended, whose nodes are
        // still in the first-level cache.
        const int lowest = linebounds(base, stride, bounded, boundline, line8, bound, moveup);

        int best = 0;
        double bestd = 0;
        bool have = false;
        auto consider = [&](int id, double d) {
            if (!have || d < bestd || (d == bestd && id < best)) {
                best = id;
                bestd = d;
                have = true;
            }
        };
        // Up to twelve nodes measured side by side, in groups of four (a group is
        // filled up with its first node, measured again to no effect).
        auto measure = [&](const int* ids, int count) {
            const double* at[12] = {};
            const int groups = (count + 3) / 4;
            for (int j = 0; j < 4 * groups; j++)
                at[j] = base + size_t(ids[j < count ? j : 4 * (j / 4)]) * stride;
            double d[12];
            nodedistances(at, groups, v, sz, d);
            for (int j = 0; j < count; j++)
                consider(ids[j], d[j]);
        };
        // Node 0 first, with the guessed node and the node of the smallest bound,
        // the likeliest winners: the distance to beat is small early. When node 0's
        // distance is not a number, no later node is nearer than it: it wins, as in
        // the plain search.
        // The group is filled up with the nodes next to the node of the smallest
        // bound, which lie near it on the grid and likely in the space of weights.
        int early[4] = {0, 0, 0, 0};
        int measured = 1;
        auto take = [&](int id) {
            for (int j = 0; j < measured; j++)
                if (early[j] == id)
                    return;
            early[measured++] = id;
        };
        if (guess > 0 && guess < bounded)
            take(guess);
        take(lowest);
        for (int j = lowest / 4 * 4; measured < 4 && j < bounded; j++)
            take(j);
        measure(early, measured);
        if (std::isnan(bestd)) {
            dist = bestd;
            return 0;
        }
        // The line's sums may round differently from the whole sums: a bound counts
        // only beyond a relative 1e-12 above the distance to beat, far more than the
        // rounding of either sum, so that a node it rules out is farther however
        // both round; the few smallest subnormals on top cover sums so small that
        // their rounding is not relative.
        auto limit = [&] { return bestd + bestd * 1e-12 + 64 * std::numeric_limits<double>::denorm_min(); };
        int next[kOrderedNodes];
        int count = survivors(bound, bounded, limit(), next);
        int kept = 0;
        for (int j = 0; j < count; j++)
            if (next[j] != early[0] && next[j] != early[1] && next[j] != early[2] && next[j] != early[3])
                next[kept++] = next[j];
        for (int j = 0; j < kept; j += 12) {
            // Later groups only while their nodes can still win.
            int left = 0;
            for (int i = j; i < std::min(kept, j + 12); i++)
                if (!(bound[next[i]] > limit()))
                    next[j + left++] = next[i];
            if (left > 0)
                measure(next + j, left);
        }
        for (int i = bounded; i < n; i++)
            consider(i, plaindistance(nodetable[i], v, sz));
        dist = bestd;
        return best;
    }
#endif
    (void)guess;  // the plain search measures every node anyway
    int best = 0;
    double bestd = 0;
    for (int i = 0; i < n; i++) {
        const double d = plaindistance(nodetable[i], v, sz);
        if (i == 0 || d < bestd) {
            best = i;
            bestd = d;
        }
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
    if (nodecount == 0)
        return;
    if (!distancestart.empty()) {
        // One factor for each of the winner's distances inside the radius, nearest
        // first; each node then moves by the factor of its own distance alone, so
        // the order of the moves does not matter.
        const int* d2 = &winnerdist2[size_t(distancestart[winner])];
        const int count = distancestart[winner + 1] - distancestart[winner];
        int inside = 0;
        for (; inside < count; inside++) {
            const double d = gridroot[size_t(d2[inside])];
            if (!(d < radius))
                break;
            factors[size_t(inside)] = factor(d);
        }
        if (inside == 0)
            return;
        const unsigned short* place = &nodedistance[size_t(winner) * nodecount];
        // Each step moves the nodes in the other direction, starting with those the
        // step before moved last, which are still in the first-level cache.
        moveup = !moveup;
#ifdef SOM_AVX2
        if (vectorkernels) {
            if (sz == kToolLength)
                movenodes<kToolLength>(nodeblock.get(), nodestride, nodecount, place, factors.data(), inside, v, sz,
                                       moveup);
            else
                movenodes<0>(nodeblock.get(), nodestride, nodecount, place, factors.data(), inside, v, sz, moveup);
            return;
        }
#endif
        for (int i = 0; i < nodecount; i++)
            if (place[i] < inside)
                plainmove(nodetable[i], v, factors[place[i]], sz);
        return;
    }
    // Larger grids: each node's distance and factor on its own.
    for (int i = 0; i < nodecount; i++) {
        const double d = std::sqrt(double(griddist2(winner, i)));
        if (d < radius)
            plainmove(nodetable[i], v, factor(d), sz);
    }
}

void som::chooseboundline()
{
    // The line of components in which the nodes differ most bounds the distances
    // best: the sum of squared deviations from the nodes' mean, line by line.
    sinceboundline = 0;
    boundline = 0;
    if (nodecount == 0 || sz < 1)
        return;
    std::vector<double> mean(size_t(sz), 0.0);
    for (int i = 0; i < nodecount; i++)
        for (int k = 0; k < sz; k++)
            mean[k] += nodetable[i][k];
    for (double& m : mean)
        m /= nodecount;
    double most = -1;
    for (int line = 0; line * kLineDoubles < sz; line++) {
        double spread = 0;
        for (int i = 0; i < nodecount; i++)
            for (int k = line * kLineDoubles; k < std::min(sz, (line + 1) * kLineDoubles); k++) {
                const double t = nodetable[i][k] - mean[k];
                spread += t * t;
            }
        if (spread > most) {
            most = spread;
            boundline = line;
        }
    }
}

bool som::usevectorkernels(bool on)
{
#ifdef SOM_AVX2
    vectorkernels = on && processor_has_avx2();
#else
    (void)on;
#endif
    return vectorkernels;
}

int som::update(double x, double* v)
{
    if (++sinceboundline >= kBoundLineEvery)
        chooseboundline();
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
        const size_t cached = cache.size();
        bool dotted = false;
        for (unsigned a = first; a < stop; a++) {
            if (featuredb->get(a, reinterpret_cast<char*>(next)) == 0) {
                // One vector that is not numbers turns every node it reaches into NaN.
                for (int k = 0; k < sz; k++) {
                    if (!std::isfinite(next[k])) {
                        cache.resize(cached);  // they point into block
                        std::cout << (dotted ? "\n" : "") << "ERROR record " << a << " of " << featuredb->dbname
                                  << " holds a value that is not a finite number\n";
                        return -1;
                    }
                }
                cache.push_back(next);
                next += sz;
            }
            if (a % kCacheDot == 0) {
                std::cout << ".";
                std::cout.flush();
                dotted = true;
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
