// Blending: every placed tile gets a weight image of the set's size, 1 on its
// content and 0 elsewhere; where tiles overlap the weights are smoothed by 1000
// rounds of an in-place 7 x 7 mean, then normalised to sum to 1 on the set's mask.
// Each slice and channel of the set is the weighted sum of the tiles' images
// (alignimage_compose.cpp).
//
// Updates are in place, so the plain top-to-bottom sweep of a tile
// (blend_reference) reads, around each pixel, values of rows above from the same
// round and values of rows below from the round before. The threads reproduce that
// sweep exactly.
//
// The rows are cut into bands, one per thread of the pool, each holding about the
// same number of overlap pixels, and each band runs all 1000 rounds over its rows,
// tile after tile. Two neighbouring bands meet at a seam (alignimage_blend_seam),
// one per tile: the window reaches three rows, so only the last three rows of the
// upper band and the first three rows of the lower band read each other. Per tile
// and round, the lower band starts its first three rows only after the upper band
// finished its last three rows of that round, and the upper band starts its last
// three rows only after the lower band finished its first three rows of the round
// before. Every band has at least three rows (unless the whole image has fewer),
// so no band reads past its neighbours. Tiles do not read each other's weights,
// and the bands pipeline: each runs about a round behind the band above it. Two
// tiles whose worklists are the same (two tiles overlapping only each other) go
// through a band side by side, entry by entry: each window sum is still added up
// in its own order, but the processor works on two sums at once. A band that has
// to wait for its neighbour spins briefly, then sleeps.
//
// What the threads print is that of two threads, one per half of the rows (rows
// 0 .. h/2 - 1 and h/2 .. h - 1): each half's thread plans its half and prints the
// plan, and every 50 rounds prints the change its half made in that round, the sum
// of |c - b| over its entries, after which the two meet at a barrier. The half
// threads do no smoothing themselves. The change must be the very sum one thread
// per half would make: per tile, the entries before the seam (the upper half: rows
// before its last three; the lower half: its first three rows) are summed from 0
// in order and added to the change, then the entries after it likewise. In the
// rounds that are printed, each band carries these four running sums per tile
// (two parts of each half) on to the band below it, adding its entries in order, as
// one thread would have; the last band hands them to the half threads. With two or
// more bands the middle row of the image is a band seam, whose seam objects are the
// ones the plans print.

#include "alignimage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "clampedint.h"
#include "dbalnimage.h"
#include "fatal.h"
#include "picturefile.h"
#include "image2d.h"
#include "parallel.h"
#include "tile.h"

namespace {

const int kRounds = 1000;
const int kReportEvery = 50;
const int kReports = kRounds / kReportEvery;
const int kWindowReach = 3;          // the 7 x 7 window reaches 3 rows either way
const double kUpdateFloor = 1e-6;    // weights at or below this stay as they are
const double kMeanFloor = 1e-5;      // means at or below this are not written
// Checks of a seam counter before a band goes to sleep on it: the neighbour is
// usually a few microseconds away.
const int kSpins = 100;

// The four running sums of one tile's changes in a printed round: the upper half
// before and after its seam, the lower half before and after its seam.
typedef std::array<double, 4> foldsums;

// The update rule: weight c takes the mean b unless either is about 0. Returns the
// change made.
inline double update(double& c, double b)
{
    if (c > kUpdateFloor && b > kMeanFloor) {
        const double d = std::fabs(c - b);
        c = b;
        return d;
    }
    return 0;
}

// One smoothing update of a worklist entry; returns the change it made.
inline double smooth(const std::pair<int, int>& e, double* data, int h, int w)
{
    const double b = alignimage::blend_calc(e.first, e.second, data, h, w);
    return update(data[static_cast<size_t>(e.first) * w + e.second], b);
}

// Smooths entries [from, to) of list; with sum given, adds each change to it in
// order.
void smooth_range(const std::vector<std::pair<int, int>>& list, size_t from, size_t to,
                  double* data, int h, int w, double* sum)
{
    if (sum) {
        double s = *sum;
        for (size_t n = from; n < to; n++) s += smooth(list[n], data, h, w);
        *sum = s;
    } else {
        for (size_t n = from; n < to; n++) smooth(list[n], data, h, w);
    }
}

// blend_calc of two images at one place: each mean is summed in exactly
// blend_calc's order; the two sums only share the loop, so that the processor works
// on both at once (a lone sum waits on every addition).
inline void blend_calc2(int x, int y, const double* a, const double* b, int h, int w, double& ma,
                        double& mb)
{
    const int i0 = x - kWindowReach > 0 ? x - kWindowReach : 0;
    const int i1 = x + kWindowReach + 1 < h ? x + kWindowReach + 1 : h;
    const int j0 = y - kWindowReach > 0 ? y - kWindowReach : 0;
    const int j1 = y + kWindowReach + 1 < w ? y + kWindowReach + 1 : w;
    double sa = 0;
    double sb = 0;
    int count = 0;
    for (int i = i0; i < i1; i++) {
        const double* ra = a + static_cast<size_t>(i) * w;
        const double* rb = b + static_cast<size_t>(i) * w;
        for (int j = j0; j < j1; j++) {
            sa += ra[j];
            sb += rb[j];
            count++;
        }
    }
    ma = count > 0 ? sa / count : 0;
    mb = count > 0 ? sb / count : 0;
}

// smooth_range of two tiles with the same worklist, side by side.
void smooth_range2(const std::vector<std::pair<int, int>>& list, size_t from, size_t to,
                   double* da, double* db, int h, int w, double* suma, double* sumb)
{
    double sa = suma ? *suma : 0;
    double sb = sumb ? *sumb : 0;
    for (size_t n = from; n < to; n++) {
        const std::pair<int, int>& e = list[n];
        double ma;
        double mb;
        blend_calc2(e.first, e.second, da, db, h, w, ma, mb);
        const size_t p = static_cast<size_t>(e.first) * w + e.second;
        sa += update(da[p], ma);
        sb += update(db[p], mb);
    }
    if (suma) *suma = sa;
    if (sumb) *sumb = sb;
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

void wait_until(alignimage_blend_seam& seam, const std::atomic<int>& counter, int value)
{
    for (int spin = 0; spin < kSpins; spin++) {
        if (counter.load(std::memory_order_acquire) >= value) return;
        cpu_relax();
    }
    // Registered before the last look, so an announcement either is seen here or
    // sees the waiter and wakes it.
    seam.waiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(seam.mutex);
        seam.cond.wait(lock, [&] { return counter.load() >= value; });
    }
    seam.waiters.fetch_sub(1);
}

void announce(alignimage_blend_seam& seam, std::atomic<int>& counter, int value)
{
    counter.store(value);
    if (seam.waiters.load() > 0) {
        std::lock_guard<std::mutex> lock(seam.mutex);
        seam.cond.notify_all();
    }
}

unsigned long long handle_number(pthread_t t)
{
    return static_cast<unsigned long long>(t);
}

unsigned long long pointer_number(const void* p)
{
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p));
}

[[noreturn]] void size_mismatch()
{
    std::cout << "ERROR im size not match\n";
    fatal_exit(1);
}

// Which of the four sums an entry of row x adds to, for a set split at row half.
inline int fold_part(int x, int half)
{
    return (x >= half - kWindowReach) + (x >= half) + (x >= half + kWindowReach);
}

// The rows of one band and its work.
struct blendband {
    int rowstart = 0;
    int rowend = 0;
    // Per tile: the band's overlap pixels where the tile has weight, row-major.
    std::vector<std::vector<std::pair<int, int>>> worklist;
    std::vector<size_t> topend;       // per tile: entries in the first three rows
    std::vector<size_t> bottomstart;  // per tile: index of the first entry of the last three rows
    std::vector<std::array<size_t, 5>> parts;  // per tile: where each of the four sums starts, and the end
    std::vector<foldsums> carry;      // per tile: the sums after this band, in a printed round
};

// Splits rows [start, end) into at most n bands of at least three rows each (one
// band when the range is shorter), holding about the same share of work each.
// Appends the first row of every band after the first to cuts.
void split_rows(const std::vector<long long>& rowwork, int start, int end, int n,
                std::vector<int>& cuts)
{
    n = std::min(n, std::max(1, (end - start) / kWindowReach));
    long long total = 0;
    for (int i = start; i < end; i++) total += rowwork[i];
    if (n <= 1 || total == 0) return;
    long long done = 0;
    int last = start;
    int made = 1;
    for (int i = start; i < end && made < n; i++) {
        done += rowwork[i];
        const int cut = i + 1;
        if (done * n >= total * made && cut - last >= kWindowReach &&
            end - cut >= kWindowReach * (n - made)) {
            cuts.push_back(cut);
            last = cut;
            made++;
        }
    }
}

}  // namespace

// The smoothing work of one addimag_calcblend call, shared by the bands and the two
// half threads.
struct alignimage_blend_bands {
    int tiles = 0;
    int height = 0;
    int width = 0;
    int half = 0;
    image2d* overlap = nullptr;
    std::vector<double*> weightdata;
    std::vector<blendband> bands;
    // seams[b] joins bands b and b + 1, one seam per tile.
    std::vector<alignimage_blend_seam*> seams;
    std::vector<std::unique_ptr<alignimage_blend_seam[]>> ownseams;
    // The tiles in the order the bands take them: one tile, or two whose worklists
    // are the same (every overlap pixel in both or in neither), smoothed side by side.
    std::vector<std::vector<int>> groups;

    // The bands' threads start before the bands are known; they wait for the plan.
    std::mutex planmutex;
    std::condition_variable plancond;
    bool planned = false;

    // The sums of every printed round as the last band leaves them, per tile.
    std::vector<std::vector<foldsums>> reports;
    std::mutex reportmutex;
    std::condition_variable reportcond;
    int published = 0;  // printed rounds whose sums are in reports
    int finished = 0;   // bands done with every round
    int halfplans = 0;  // half threads done planning: no band smooths before both
};

namespace {

// Builds band b's worklists and seam positions from the overlap and the weights.
void plan_band(alignimage_blend_bands& s, int b)
{
    blendband& band = s.bands[b];
    const int n = s.tiles;
    const int w = s.width;
    band.worklist.assign(n, {});
    for (int i = band.rowstart; i < band.rowend; i++) {
        const double* over = s.overlap->data + static_cast<size_t>(i) * w;
        for (int j = 0; j < w; j++) {
            if (!(over[j] > 0.5)) continue;
            for (int k = 0; k < n; k++)
                if (s.weightdata[k][static_cast<size_t>(i) * w + j] > 0.5)
                    band.worklist[k].push_back(std::make_pair(i, j));
        }
    }
    band.topend.assign(n, 0);
    band.bottomstart.assign(n, 0);
    band.parts.assign(n, {});
    band.carry.assign(n, foldsums{});
    for (int k = 0; k < n; k++) {
        const auto& list = band.worklist[k];
        std::array<size_t, 5>& parts = band.parts[k];
        parts.fill(0);
        for (const auto& e : list) {
            if (e.first < band.rowstart + kWindowReach) band.topend[k]++;
            if (e.first < band.rowend - kWindowReach) band.bottomstart[k]++;
            // Entries come row by row, so each part is one run of the list.
            for (int p = fold_part(e.first, s.half) + 1; p < 5; p++) parts[p]++;
        }
    }
}

// Smooths entries [from, to) of one tile of a band; in a printed round the changes
// go to the running sums of their parts.
void smooth_span(const blendband& band, int k, size_t from, size_t to, double* data, int h,
                 int w, foldsums* sums)
{
    const auto& list = band.worklist[k];
    if (!sums) {
        smooth_range(list, from, to, data, h, w, nullptr);
        return;
    }
    const std::array<size_t, 5>& parts = band.parts[k];
    for (int p = 0; p < 4 && from < to; p++) {
        const size_t end = std::min(to, parts[p + 1]);
        if (from >= end) continue;
        smooth_range(list, from, end, data, h, w, &(*sums)[p]);
        from = end;
    }
}

// smooth_span of a group of tiles with the same worklist.
void smooth_group_span(const blendband& band, const std::vector<int>& group, size_t from,
                       size_t to, double* const* data, int h, int w, foldsums* sums)
{
    if (group.size() == 1) {
        smooth_span(band, group[0], from, to, data[0], h, w, sums ? &sums[0] : nullptr);
        return;
    }
    const auto& list = band.worklist[group[0]];
    if (!sums) {
        smooth_range2(list, from, to, data[0], data[1], h, w, nullptr, nullptr);
        return;
    }
    const std::array<size_t, 5>& parts = band.parts[group[0]];
    for (int p = 0; p < 4 && from < to; p++) {
        const size_t end = std::min(to, parts[p + 1]);
        if (from >= end) continue;
        smooth_range2(list, from, end, data[0], data[1], h, w, &sums[0][p], &sums[1][p]);
        from = end;
    }
}

// All rounds of band b.
void run_band(alignimage_blend_bands& s, int b)
{
    blendband& band = s.bands[b];
    const int count = static_cast<int>(s.bands.size());
    const int h = s.height;
    const int w = s.width;
    {
        // The half threads read the weights of their halves while they plan.
        std::unique_lock<std::mutex> lock(s.reportmutex);
        s.reportcond.wait(lock, [&] { return s.halfplans == 2; });
    }
    for (int r = 0; r < kRounds; r++) {
        const bool printed = r % kReportEvery == 0;
        for (const std::vector<int>& group : s.groups) {
            const size_t m = group.size();
            alignimage_blend_seam* above[2] = {nullptr, nullptr};
            alignimage_blend_seam* below[2] = {nullptr, nullptr};
            double* data[2] = {nullptr, nullptr};
            foldsums sums[2] = {};
            for (size_t g = 0; g < m; g++) {
                const int k = group[g];
                if (b > 0) above[g] = &s.seams[b - 1][k];
                if (b + 1 < count) below[g] = &s.seams[b][k];
                data[g] = s.weightdata[k];
                if (above[g]) wait_until(*above[g], above[g]->upperdone, r + 1);
                if (printed && b > 0) sums[g] = s.bands[b - 1].carry[k];
            }
            foldsums* fold = printed ? sums : nullptr;
            auto wait_below = [&] {
                for (size_t g = 0; g < m; g++)
                    if (below[g]) wait_until(*below[g], below[g]->lowerdone, r);
            };
            auto release_above = [&] {
                for (size_t g = 0; g < m; g++)
                    if (above[g]) announce(*above[g], above[g]->lowerdone, r + 1);
            };
            // Two marks split the entries: after the first three rows the band above
            // may go on, before the last three rows the band below must be far
            // enough. In a band of fewer than six rows the second comes first.
            const int k = group[0];
            const size_t all = band.worklist[k].size();
            const size_t top = band.topend[k];
            const size_t bottom = band.bottomstart[k];
            size_t at = 0;
            if (bottom < top) {
                smooth_group_span(band, group, 0, bottom, data, h, w, fold);
                wait_below();
                smooth_group_span(band, group, bottom, top, data, h, w, fold);
                release_above();
                at = top;
            } else {
                smooth_group_span(band, group, 0, top, data, h, w, fold);
                release_above();
                smooth_group_span(band, group, top, bottom, data, h, w, fold);
                wait_below();
                at = bottom;
            }
            smooth_group_span(band, group, at, all, data, h, w, fold);
            for (size_t g = 0; g < m; g++) {
                if (printed) band.carry[group[g]] = sums[g];
                if (below[g]) announce(*below[g], below[g]->upperdone, r + 1);
            }
        }
        if (printed && b + 1 == count) {
            std::lock_guard<std::mutex> lock(s.reportmutex);
            s.reports[r / kReportEvery] = band.carry;
            s.published = r / kReportEvery + 1;
            s.reportcond.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(s.reportmutex);
    s.finished++;
    s.reportcond.notify_all();
}

// Work of a row: the worklist entries it gives, over all tiles. Pairs tiles 0 and 1,
// 2 and 3, ... in s.groups where their worklists are the same.
std::vector<long long> row_work(alignimage_blend_bands& s)
{
    std::vector<long long> work(s.height, 0);
    std::vector<char> same(s.tiles, 1);  // same[k]: tiles k and k + 1 agree so far
    const int w = s.width;
    for (int i = 0; i < s.height; i++) {
        const double* over = s.overlap->data + static_cast<size_t>(i) * w;
        for (int j = 0; j < w; j++) {
            if (!(over[j] > 0.5)) continue;
            const size_t p = static_cast<size_t>(i) * w + j;
            for (int k = 0; k < s.tiles; k++) {
                const bool in = s.weightdata[k][p] > 0.5;
                if (in) work[i]++;
                if (k + 1 < s.tiles && in != (s.weightdata[k + 1][p] > 0.5)) same[k] = 0;
            }
        }
    }
    s.groups.clear();
    for (int k = 0; k < s.tiles; k++) {
        if (k + 1 < s.tiles && same[k]) {
            s.groups.push_back({k, k + 1});
            k++;
        } else {
            s.groups.push_back({k});
        }
    }
    return work;
}

}  // namespace

int (*alignimage::blendthreadcreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                     void*) = pthread_create;

int alignimage::preparemerge(placedlist& placed, image2d& mask, image2d& overlap,
                             std::pair<int, double>& hext, std::pair<int, double>& wext,
                             std::vector<image2d*>& weights)
{
    const int rows = truncated(hext.second);
    const int cols = truncated(wext.second);
    mask.create(rows, cols);
    overlap.create(rows, cols);
    for (size_t a = 0; a < placed.size(); a++) weights.push_back(new image2d(mask));
    for (size_t a = 0; a < placed.size(); a++) {
        std::cout << "marking... " << a << "\n";
        image2d map;
        tile* t = placed[a].first;
        t->getmap(&map);
        int h = 0;
        int w = 0;
        t->getsize(h, w);
        addimage_mark(map, *weights[a], mask, overlap, placed[a].second, h, w);
    }
    char name[256];
    std::snprintf(name, sizeof name, "immap.png");
    writegrey(mask, name);
    std::snprintf(name, sizeof name, "imoverlap.png");
    writegrey(overlap, name);
    if (overlap.sum() > 0.5) addimag_calcblend(weights, mask, overlap);
    return 0;
}

int alignimage::addimage_mark(image2d& map, image2d& weight, image2d& mask, image2d& overlap,
                              transrange r, int h, int w)
{
    weight.clear();
    if (!mask.data || weight.height != mask.height || weight.width != mask.width ||
        overlap.height != mask.height || overlap.width != mask.width)
        return 0;
    const int x0 = truncated(r.xmin);
    const int y0 = truncated(r.ymin);
    for (int i = 0; i < h; i++) {
        const long long X = static_cast<long long>(i) + x0;
        if (X < 0 || X >= mask.height) continue;
        for (int j = 0; j < w; j++) {
            const long long Y = static_cast<long long>(j) + y0;
            if (Y < 0 || Y >= mask.width) continue;
            if (!(map.getpixel(i, j) > 0.5)) continue;
            const size_t p = static_cast<size_t>(X) * mask.width + static_cast<size_t>(Y);
            weight.data[p] = 1.0;
            if (mask.data[p] > 0.5)
                overlap.data[p] = 1.0;
            else
                mask.data[p] = 1.0;
        }
    }
    return 0;
}

int alignimage::addimag_calcblend(std::vector<image2d*> weights, image2d& mask,
                                  image2d& overlap)
{
    const int halves = 2;
    std::cout << "allocating memory to start " << halves << " threads\n";
    const int tiles = static_cast<int>(weights.size());
    std::unique_ptr<alignimage_blend_td[]> td(new alignimage_blend_td[halves]);
    pthread_mutex_t printmutex;
    pthread_mutex_init(&printmutex, nullptr);
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, halves);

    alignimage_blend_bands shared;
    shared.tiles = tiles;
    shared.height = overlap.height;
    shared.width = overlap.width;
    shared.half = mask.height / 2;
    shared.overlap = &overlap;
    for (image2d* w : weights) shared.weightdata.push_back(w->data);
    shared.reports.assign(kReports, {});
    // The seams of the middle row, one per tile: the ones the plans show.
    std::unique_ptr<alignimage_blend_seam[]> middle(new alignimage_blend_seam[tiles]);
    std::vector<alignimage_blend_seam*> middleptrs(tiles);
    std::vector<alignimage_blend_seam*> none(tiles, nullptr);
    for (int k = 0; k < tiles; k++) middleptrs[k] = &middle[k];

    for (int t = 0; t < halves; t++) {
        alignimage_blend_td& d = td[t];
        d.thread = pthread_t();
        d.topmutexes = t == 0 ? none : middleptrs;
        d.bottommutexes = t == 0 ? middleptrs : none;
        d.barrier = &barrier;
        d.printmutex = &printmutex;
        d.overlapimage = &overlap;
        d.weightimages = &weights;
        d.height = 0;
        d.width = 0;
        d.rowstart = t == 0 ? 0 : shared.half;
        d.rowend = t == 0 ? shared.half : mask.height;
        d.half = t;
        d.worklist = nullptr;
        d.tilecount = tiles;
        d.bands = &shared;
    }

    std::cout << "data set, starting threads\n";
    // The planning threads would find it too, but the bands are cut first.
    for (int k = 0; k < tiles; k++)
        if (weights[k]->height != overlap.height || weights[k]->width != overlap.width)
            size_mismatch();
    for (int t = 0; t < halves; t++) {
        int err = blendthreadcreate(&td[t].thread, nullptr, blendthread_start, &td[t]);
        if (err != 0) {
            // A thread already started would wait at the barrier for ever.
            std::cout << "ERROR cannot start blending thread " << t << ": " << std::strerror(err)
                      << "\n";
            fatal_exit(1);
        }
    }

    // The bands' threads: as many as start, up to the pool's size with this one. The
    // bands wait on each other, so each needs a thread of its own for all its rounds
    // (parallel_for may run its jobs one after the other); the bands are cut only
    // once it is known how many threads there are.
    std::vector<std::thread> helpers;
    const int wanted = poolthreads();
    for (int t = 1; t < wanted; t++) {
        try {
            helpers.emplace_back([&shared, t] {
                {
                    std::unique_lock<std::mutex> lock(shared.planmutex);
                    shared.plancond.wait(lock, [&] { return shared.planned; });
                }
                if (t < static_cast<int>(shared.bands.size())) {
                    plan_band(shared, t);
                    run_band(shared, t);
                }
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    const int workers = static_cast<int>(helpers.size()) + 1;

    // The bands: with two or more threads the middle row starts a band, and each
    // half gets a share of the threads by its work.
    std::vector<long long> work = row_work(shared);
    std::vector<int> starts{0};
    if (workers >= 2) {
        long long upper = 0;
        long long total = 0;
        for (int i = 0; i < shared.height; i++) {
            total += work[i];
            if (i < shared.half) upper += work[i];
        }
        int upperbands = total > 0 ? static_cast<int>((upper * workers + total / 2) / total) : 1;
        upperbands = std::min(std::max(upperbands, 1), workers - 1);
        // A half too short for its share (bands of three rows at least) leaves the
        // rest to the other.
        const int upperroom = std::max(1, shared.half / kWindowReach);
        const int lowerroom = std::max(1, (shared.height - shared.half) / kWindowReach);
        upperbands = std::min(upperbands, upperroom);
        const int lowerbands = std::min(workers - upperbands, lowerroom);
        upperbands = std::min(upperroom, workers - lowerbands);
        if (shared.half > 0 && shared.half < shared.height) {
            split_rows(work, 0, shared.half, upperbands, starts);
            starts.push_back(shared.half);
            split_rows(work, shared.half, shared.height, lowerbands, starts);
        } else {
            split_rows(work, 0, shared.height, workers, starts);
        }
    }
    const int count = static_cast<int>(starts.size());
    shared.bands.resize(count);
    for (int b = 0; b < count; b++) {
        shared.bands[b].rowstart = starts[b];
        shared.bands[b].rowend = b + 1 < count ? starts[b + 1] : shared.height;
    }
    for (int b = 0; b + 1 < count; b++) {
        if (starts[b + 1] == shared.half) {
            shared.seams.push_back(middle.get());
        } else {
            shared.ownseams.emplace_back(new alignimage_blend_seam[tiles]);
            shared.seams.push_back(shared.ownseams.back().get());
        }
    }
    {
        std::lock_guard<std::mutex> lock(shared.planmutex);
        shared.planned = true;
        shared.plancond.notify_all();
    }
    plan_band(shared, 0);
    run_band(shared, 0);

    for (std::thread& h : helpers) h.join();
    for (int t = 0; t < halves; t++) pthread_join(td[t].thread, nullptr);
    pthread_mutex_destroy(&printmutex);
    pthread_barrier_destroy(&barrier);
    td.reset();
    return blend_normalize(weights, mask);
}

void* alignimage::blendthread_start(void* arg)
{
    alignimage_blend_td* td = static_cast<alignimage_blend_td*>(arg);
    blend_calctodo(td);
    {
        alignimage_blend_bands& s = *td->bands;
        std::lock_guard<std::mutex> lock(s.reportmutex);
        s.halfplans++;
        s.reportcond.notify_all();
    }
    pthread_barrier_wait(td->barrier);
    blend_mainloop(td);
    pthread_barrier_wait(td->barrier);
    blend_cleanup(td);
    return nullptr;
}

int alignimage::blend_calctodo(alignimage_blend_td* td)
{
    const int n = td->tilecount;
    td->worklist = new std::vector<std::pair<int, int>>[n];
    image2d& overlap = *td->overlapimage;
    td->height = overlap.height;
    td->width = overlap.width;
    std::vector<image2d*>& weights = *td->weightimages;
    td->weightdata.assign(n, nullptr);
    for (int k = 0; k < n; k++) {
        if (weights[k]->height != td->height || weights[k]->width != td->width) size_mismatch();
        td->weightdata[k] = weights[k]->data;
    }
    td->toprows.assign(n, 0);
    td->lastrow.assign(n, 0);
    const int w = td->width;
    for (int i = td->rowstart; i < td->rowend; i++) {
        for (int j = 0; j < w; j++) {
            if (!(overlap.data[static_cast<size_t>(i) * w + j] > 0.5)) continue;
            for (int k = 0; k < n; k++)
                if (td->weightdata[k][static_cast<size_t>(i) * w + j] > 0.5)
                    td->worklist[k].push_back(std::make_pair(i, j));
        }
        for (int k = 0; k < n; k++) {
            const int size = static_cast<int>(td->worklist[k].size());
            if (i == td->rowstart + 1) td->toprows[k] = size;
            if (i == td->rowend - 2) td->lastrow[k] = size;
        }
    }

    pthread_mutex_lock(td->printmutex);
    std::cout << "thread: " << handle_number(pthread_self()) << "\n";
    std::cout << "\t" << td->rowstart << " " << td->rowend << "\n";
    for (int k = 0; k < n; k++) {
        std::cout << "\t" << td->worklist[k].size() << " " << td->toprows[k] << " "
                  << td->lastrow[k] << " " << pointer_number(td->topmutexes[k]) << " "
                  << pointer_number(td->bottommutexes[k]) << "\n";
    }
    std::cout.flush();
    pthread_mutex_unlock(td->printmutex);
    return 0;
}

int alignimage::blend_mainloop(alignimage_blend_td* td)
{
    alignimage_blend_bands& s = *td->bands;
    const int first = 2 * td->half;
    for (int report = 0; report < kReports; report++) {
        double change = 0;
        {
            std::unique_lock<std::mutex> lock(s.reportmutex);
            s.reportcond.wait(lock, [&] { return s.published > report; });
            // Tile by tile, each part summed on its own first: as one thread per half.
            for (const foldsums& sums : s.reports[report]) {
                change += sums[first];
                change += sums[first + 1];
            }
        }
        pthread_mutex_lock(td->printmutex);
        std::cout << "thread: " << handle_number(pthread_self()) << " " << report * kReportEvery
                  << " " << change << "\n";
        std::cout.flush();
        pthread_mutex_unlock(td->printmutex);
        pthread_barrier_wait(td->barrier);
    }
    // The half is done when every band has run its rounds.
    std::unique_lock<std::mutex> lock(s.reportmutex);
    s.reportcond.wait(lock, [&] { return s.finished == static_cast<int>(s.bands.size()); });
    return 0;
}

int alignimage::blend_cleanup(alignimage_blend_td* td)
{
    delete[] td->worklist;
    td->worklist = nullptr;
    return 0;
}

double alignimage::blend_calc(int x, int y, double* data, int h, int w)
{
    const int i0 = x - kWindowReach > 0 ? x - kWindowReach : 0;
    const int i1 = x + kWindowReach + 1 < h ? x + kWindowReach + 1 : h;
    const int j0 = y - kWindowReach > 0 ? y - kWindowReach : 0;
    const int j1 = y + kWindowReach + 1 < w ? y + kWindowReach + 1 : w;
    double sum = 0;
    int count = 0;
    for (int i = i0; i < i1; i++) {
        const double* row = data + static_cast<size_t>(i) * w;
        for (int j = j0; j < j1; j++) {
            sum += row[j];
            count++;
        }
    }
    return count > 0 ? sum / count : 0;
}

int alignimage::blend_reference(std::vector<image2d*>& weights, image2d& overlap,
                                std::vector<double>* progress)
{
    const int h = overlap.height;
    const int w = overlap.width;
    const size_t n = weights.size();
    std::vector<std::vector<std::pair<int, int>>> lists(n);
    for (size_t k = 0; k < n; k++)
        if (weights[k]->height != h || weights[k]->width != w) size_mismatch();
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            if (!(overlap.getpixel(i, j) > 0.5)) continue;
            for (size_t k = 0; k < n; k++)
                if (weights[k]->getpixel(i, j) > 0.5) lists[k].push_back(std::make_pair(i, j));
        }
    if (progress) progress->clear();
    // What the blending threads print: per half, tile by tile, the changes before the
    // half's seam summed from 0, then those after it.
    const int half = h / 2;
    for (int r = 0; r < kRounds; r++) {
        const bool printed = r % kReportEvery == 0;
        double change[2] = {0, 0};
        for (size_t k = 0; k < n; k++) {
            double part[4] = {0, 0, 0, 0};
            for (const auto& e : lists[k]) {
                const double d = smooth(e, weights[k]->data, h, w);
                part[fold_part(e.first, half)] += d;
            }
            if (!printed) continue;
            for (int p = 0; p < 4; p++) change[p / 2] += part[p];
        }
        if (printed && progress) {
            progress->push_back(change[0]);
            progress->push_back(change[1]);
        }
    }
    return 0;
}

int alignimage::blend_normalize(std::vector<image2d*>& weights, image2d& mask)
{
    const int h = mask.height;
    const int w = mask.width;
    for (image2d* weight : weights)
        if (weight->height != h || weight->width != w) size_mismatch();
    std::cout << "normalizing...\n";
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            const size_t p = static_cast<size_t>(i) * w + j;
            if (!(mask.data[p] > 0.5)) continue;
            double s = 0;
            for (image2d* weight : weights) s += weight->data[p];
            if (s == 0) {
                std::cout << "sum = 0\n";
                fatal_exit(1);
            }
            for (image2d* weight : weights) weight->data[p] /= s;
        }
    std::cout << "normalization done\n";
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            const size_t p = static_cast<size_t>(i) * w + j;
            double s = 0;
            for (image2d* weight : weights) s += weight->data[p];
            if (mask.data[p] > 0.5) {
                if (std::fabs(s - 1) > 1e-6) {
                    std::cout << "ERROR2 contribution calc\n" << "sum = " << s << "\n";
                    writegrey(mask, "immap.png");
                    std::cout << "i=" << i << " j=" << j << "\n";
                    fatal_exit(1);
                }
            } else if (s > 1e-4) {
                std::cout << "ERROR1 contributeion calc\n";
                fatal_exit(1);
            }
        }
    std::cout << "contribution check passed\n";
    return 0;
}

int alignimage::calcblending(int x, int y, std::vector<image2d*>& weights, image2d& mask, int h,
                             int w, std::vector<double>& out)
{
    out.assign(weights.size(), 0.0);
    int count = 0;
    for (int i = x - 1; i <= x + 1; i++) {
        if (i < 0 || i >= h) continue;
        for (int j = y - 1; j <= y + 1; j++) {
            if (j < 0 || j >= w) continue;
            if (!(mask.getpixel(i, j) > 0.5)) continue;
            for (size_t k = 0; k < weights.size(); k++) out[k] += weights[k]->getpixel(i, j);
            count++;
        }
    }
    if (count == 0) {
        std::cout << "ERROR blending 0 pixels\n";
        fatal_exit(1);
    }
    for (double& v : out) {
        v /= count;
        if (v < 0.001) v = 0.001;
    }
    return 0;
}
