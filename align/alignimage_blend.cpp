// Blending: every placed tile gets a weight image of the set's size, 1 on its
// content and 0 elsewhere; where tiles overlap the weights are smoothed by 1000
// rounds of an in-place 7 x 7 mean, then normalised to sum to 1 on the set's mask.
// Each slice and channel of the set is the weighted sum of the tiles' images.
//
// The smoothing runs in two threads, one per half of the rows. Updates are in place,
// so a plain top-to-bottom sweep of a tile (blend_reference) reads, near the middle
// row, values of the other half from the same round above it and from the previous
// round below it. The threads reproduce that sweep exactly: per tile and round, the
// lower thread starts its first three rows only after the upper thread finished its
// last three rows of that round, and the upper thread starts its last three rows only
// after the lower thread finished its first three rows of the round before
// (alignimage_blend_seam). Rows further from the middle are never read by the other
// thread. Tiles do not read each other's weights, so the threads pipeline tile by
// tile, the upper thread about one round ahead.

#include "alignimage.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "clampedint.h"
#include "dbalnimage.h"
#include "fatal.h"
#include "picturefile.h"
#include "image2d.h"
#include "tile.h"

namespace {

const int kRounds = 1000;
const int kReportEvery = 50;
const int kWindowReach = 3;          // the 7 x 7 window reaches 3 rows either way
const double kUpdateFloor = 1e-6;    // weights at or below this stay as they are
const double kMeanFloor = 1e-5;      // means at or below this are not written

// One smoothing update of a worklist entry; returns the change it made.
inline double smooth(const std::pair<int, int>& e, double* data, int h, int w)
{
    const double b = alignimage::blend_calc(e.first, e.second, data, h, w);
    double& c = data[static_cast<size_t>(e.first) * w + e.second];
    if (c > kUpdateFloor && b > kMeanFloor) {
        const double d = std::fabs(c - b);
        c = b;
        return d;
    }
    return 0;
}

double smooth_range(const std::vector<std::pair<int, int>>& list, size_t from, size_t to,
                    double* data, int h, int w)
{
    double change = 0;
    for (size_t n = from; n < to; n++) change += smooth(list[n], data, h, w);
    return change;
}

void wait_until(alignimage_blend_seam* seam, const int* counter, int value)
{
    pthread_mutex_lock(&seam->mutex);
    while (*counter < value) pthread_cond_wait(&seam->cond, &seam->mutex);
    pthread_mutex_unlock(&seam->mutex);
}

void announce(alignimage_blend_seam* seam, int* counter, int value)
{
    pthread_mutex_lock(&seam->mutex);
    *counter = value;
    pthread_cond_broadcast(&seam->cond);
    pthread_mutex_unlock(&seam->mutex);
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
    const int threads = 2;
    std::cout << "allocating memory to start " << threads << " threads\n";
    const int tiles = static_cast<int>(weights.size());
    std::unique_ptr<alignimage_blend_td[]> td(new alignimage_blend_td[threads]);
    pthread_mutex_t printmutex;
    pthread_mutex_init(&printmutex, nullptr);
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    std::vector<alignimage_blend_seam> seams(tiles);
    std::vector<alignimage_blend_seam*> seamptrs(tiles);
    std::vector<alignimage_blend_seam*> none(tiles, nullptr);
    for (int k = 0; k < tiles; k++) {
        pthread_mutex_init(&seams[k].mutex, nullptr);
        pthread_cond_init(&seams[k].cond, nullptr);
        seams[k].upperdone = 0;
        seams[k].lowerdone = 0;
        seamptrs[k] = &seams[k];
    }

    const int half = mask.height / 2;
    for (int t = 0; t < threads; t++) {
        alignimage_blend_td& d = td[t];
        d.thread = pthread_t();
        d.topmutexes = t == 0 ? none : seamptrs;
        d.bottommutexes = t == 0 ? seamptrs : none;
        d.barrier = &barrier;
        d.printmutex = &printmutex;
        d.overlapimage = &overlap;
        d.weightimages = &weights;
        d.height = 0;
        d.width = 0;
        d.rowstart = t == 0 ? 0 : half;
        d.rowend = t == 0 ? half : mask.height;
        d.worklist = nullptr;
        d.tilecount = tiles;
    }

    std::cout << "data set, starting threads\n";
    for (int t = 0; t < threads; t++) {
        int err = blendthreadcreate(&td[t].thread, nullptr, blendthread_start, &td[t]);
        if (err != 0) {
            // A thread already started would wait at the barrier for ever.
            std::cout << "ERROR cannot start blending thread " << t << ": " << std::strerror(err)
                      << "\n";
            fatal_exit(1);
        }
    }
    for (int t = 0; t < threads; t++) pthread_join(td[t].thread, nullptr);
    pthread_mutex_destroy(&printmutex);
    pthread_barrier_destroy(&barrier);
    for (int k = 0; k < tiles; k++) {
        pthread_mutex_destroy(&seams[k].mutex);
        pthread_cond_destroy(&seams[k].cond);
    }
    td.reset();
    return blend_normalize(weights, mask);
}

void* alignimage::blendthread_start(void* arg)
{
    alignimage_blend_td* td = static_cast<alignimage_blend_td*>(arg);
    blend_calctodo(td);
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
    td->seamtop.assign(n, 0);
    td->seambottom.assign(n, 0);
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
    for (int k = 0; k < n; k++) {
        for (const auto& e : td->worklist[k]) {
            if (e.first < td->rowstart + kWindowReach) td->seamtop[k]++;
            if (e.first < td->rowend - kWindowReach) td->seambottom[k]++;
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
    const int h = td->height;
    const int w = td->width;
    for (int r = 0; r < kRounds; r++) {
        double change = 0;
        for (int k = 0; k < td->tilecount; k++) {
            const std::vector<std::pair<int, int>>& list = td->worklist[k];
            double* data = td->weightdata[k];
            const size_t all = list.size();
            if (alignimage_blend_seam* above = td->topmutexes[k]) {
                const size_t seam = static_cast<size_t>(td->seamtop[k]);
                wait_until(above, &above->upperdone, r + 1);
                change += smooth_range(list, 0, seam, data, h, w);
                announce(above, &above->lowerdone, r + 1);
                change += smooth_range(list, seam, all, data, h, w);
            } else if (alignimage_blend_seam* below = td->bottommutexes[k]) {
                const size_t seam = static_cast<size_t>(td->seambottom[k]);
                change += smooth_range(list, 0, seam, data, h, w);
                wait_until(below, &below->lowerdone, r);
                change += smooth_range(list, seam, all, data, h, w);
                announce(below, &below->upperdone, r + 1);
            } else {
                change += smooth_range(list, 0, all, data, h, w);
            }
        }
        if (r % kReportEvery == 0) {
            pthread_mutex_lock(td->printmutex);
            std::cout << "thread: " << handle_number(pthread_self()) << " " << r << " " << change
                      << "\n";
            std::cout.flush();
            pthread_mutex_unlock(td->printmutex);
            pthread_barrier_wait(td->barrier);
        }
    }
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

int alignimage::blend_reference(std::vector<image2d*>& weights, image2d& overlap)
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
    for (int r = 0; r < kRounds; r++)
        for (size_t k = 0; k < n; k++)
            smooth_range(lists[k], 0, lists[k].size(), weights[k]->data, h, w);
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

int alignimage::createimage(int aid, int slice, int channel, placedlist& placed,
                            std::vector<image2d*>& weights)
{
    image2d out;
    if (weights.empty()) return 0;
    out.create(weights[0]->height, weights[0]->width);
    // One tile image at a time: the sum runs in tile order either way.
    for (size_t k = 0; k < placed.size() && k < weights.size(); k++) {
        image2d img;
        placed[k].first->getimage(slice, channel, &img);
        addimage(&img, weights[k], placed[k].second, out);
    }
    alndb->add_aligned_image(aid, slice, channel, &out);
    out.del();
    if (alndb->get_aligned_image(aid, slice, channel, &out) != 0 || !out.data) {
        std::cout << "ERROR set image " << aid << " slice " << slice << " channel " << channel
                  << " did not read back\n";
        return -1;
    }
    char name[256];
    std::snprintf(name, sizeof name, "%i_%i_%i.png", aid, channel, slice);
    try {
        Magick::Image picture;
        if (out.width * out.height > 0 && out.max() > out.min()) {
            out.getimage_normalized(picture);
        } else {
            // A constant slice has nothing to stretch: it is written black.
            picture = Magick::Image(Magick::Geometry(out.width, out.height),
                                    Magick::Color("black"));
            picture.depth(8);
            picture.type(Magick::GrayscaleType);
        }
        picture.equalize();
        writepicture(picture, name);
    } catch (Magick::Exception& e) {
        std::cout << "ERROR writing " << name << ": " << e.what() << "\n";
        return -1;
    }
    return 0;
}

int alignimage::addimage(image2d* img, image2d* weight, transrange r, image2d& out)
{
    if (!img->data || !out.data) return 0;
    const int x0 = truncated(r.xmin);
    const int y0 = truncated(r.ymin);
    for (int i = 0; i < img->height; i++) {
        const long long X = static_cast<long long>(i) + x0;
        if (X < 0 || X >= out.height) continue;
        for (int j = 0; j < img->width; j++) {
            const long long Y = static_cast<long long>(j) + y0;
            if (Y < 0 || Y >= out.width) continue;
            const size_t p = static_cast<size_t>(X) * out.width + static_cast<size_t>(Y);
            out.data[p] += weight->getpixel(static_cast<int>(X), static_cast<int>(Y)) *
                           img->data[static_cast<size_t>(i) * img->width + j];
        }
    }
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
