/*
 * Splits an image into a pyramid of half-size difference bands above one small low-pass image,
 * rebuilds the image from it, and derives gradient and detail maps from the bands. analyze pads
 * the image and strans halves it level by level; istrans starts at the low-pass image and merges
 * the levels back, finest last. The list from head owns the nodes and runs coarsest to finest,
 * while levels points to the same nodes finest first. rows and cols keep the unpadded size for the
 * final crop, and intmode selects whole-number arithmetic in both directions.
 */
#include "wavelet.h"

#include <cmath>
#include <iostream>
#include <algorithm>
#include <utility>

#include "fatal.h"

namespace {

// Columns transformed together: eight doubles fill one cache line.
const int kGroup = 8;

// Fractional part as the C library splits it: negative for negative values.
double fraction(double v)
{
    double whole;
    return std::modf(v, &whole);
}

// Exchanges two images' buffers and sizes without copying pixels.
void swap_images(image2d& a, image2d& b)
{
    std::swap(a.data, b.data);
    std::swap(a.width, b.width);
    std::swap(a.height, b.height);
}

// The low-pass node has null lh and hh, for which delete does nothing.
void free_node(wavelet::wavelettree* node)
{
    delete node->hl;
    delete node->lh;
    delete node->hh;
    delete node;
}

}  // namespace

wavelet::wavelet() : head(nullptr), rows(0), cols(0), intmode(0) {}

wavelet::~wavelet()
{
    del();
}

// next is read before its node is deleted. levels holds pointers to the same nodes without owning
// them, so it must be emptied together with the list. rows, cols and intmode keep their values.
int wavelet::del()
{
    while (head) {
        wavelettree* next = head->next;
        free_node(head);
        head = next;
    }
    levels.clear();
    return 0;
}

// Nodes arrive finest first, so prepending leaves the coarsest at head, where istrans starts, and
// appending leaves the finest at levels[0].
void wavelet::pushlevel(wavelettree* node)
{
    node->next = head;
    head = node;
    levels.push_back(node);
}

// Takes over the list, which must run from the low-pass node to the finest level and must not be
// the one already held, since del frees that first. Inserting at the front reverses the order, so
// levels[0] is again the finest. rows and cols are not derived from the list; istrans still crops
// to their current values.
int wavelet::load(wavelettree* list)
{
    del();
    head = list;
    for (wavelettree* n = head; n; n = n->next)
        levels.insert(levels.begin(), n);
    return 0;
}

int wavelet::analyze(image2d& img, int mode)
{
    del();
    // An image without pixels (whatever its sizes say) is stored as 0 x 0.
    rows = img.npixels() ? img.height : 0;
    cols = img.npixels() ? img.width : 0;
    image2d work;
    work.load(&img);
    // One side off a multiple of 8 pads both, and a side that already fits then gains 8 more: 100
    // x 64 becomes 104 x 72.
    if (rows % 8 != 0 || cols % 8 != 0)
        work.padzeros(rows / 8 * 8 + 8, cols / 8 * 8 + 8);
    intmode = (mode == 1);
    strans(work);
    return 0;
}

// Replaces the pyramid, using the current intmode. Halving goes on while both sides are even and
// above 64: 256 x 256 gives bands of 128 and 64, then a 64 x 64 low-pass node. An image that is
// too small or odd-sized gives the low-pass node alone.
int wavelet::strans(image2d& img)
{
    del();
    image2d a;
    if (img.npixels())
        a.load(&img);
    else
        a.create(0, 0);
    while (a.height % 2 == 0 && a.width % 2 == 0 && a.height > 64 && a.width > 64) {
        wavelettree* node = new wavelettree{new image2d, new image2d, new image2d, nullptr};
        image2d low;
        strans(&a, &low, node->hl, node->lh, node->hh);
        pushlevel(node);
        // The low band becomes the next input, and low takes the old, finer image out of scope
        // with it.
        swap_images(a, low);
    }
    wavelettree* lowpass = new wavelettree{new image2d, nullptr, nullptr, nullptr};
    swap_images(*lowpass->hl, a);
    pushlevel(lowpass);
    return 0;
}

// Turns n values into n/2 lows followed by n/2 differences. The differences are written first
// because the lows are computed from their rounded values, so src and dst must not overlap. The
// pair 5, 8 gives difference 3 and low 6.5, or 6 in integer mode.
int wavelet::strans(double* src, double* dst, int n)
{
    const int h = n / 2;
    for (int i = 0; i < h; i++)
        dst[h + i] = std::round(src[2 * i + 1] - src[2 * i]);
    if (!intmode) {
        for (int i = 0; i < h; i++)
            dst[i] = 0.5 * dst[h + i] + src[2 * i];
        return 0;
    }
    // Flooring half the difference keeps the lows whole, so they can serve as input to the next
    // level. A fractional part above 1e-6 in a difference, an input or a low is printed and ends
    // in fatal_exit.
    for (int i = 0; i < h; i++) {
        const double d = dst[h + i];
        const double s = std::floor(0.5 * d) + src[2 * i];
        const double fd = fraction(d), fx = fraction(src[2 * i]), fs = fraction(s);
        if (fd > 1e-6 || fx > 1e-6) {
            std::cout << (fd > 1e-6 ? "ERROR strans input " : "ERROR strans input2 ")
                      << (fd > 1e-6 ? fd : fx) << "\n";
            for (int k = 0; k < n; k++)
                std::cout << src[k] << " ";
            std::cout << "\n";
            fatal_exit(1);
        }
        if (fs > 1e-6) {
            std::cout << "ERROR strans output " << fs << "\n";
            fatal_exit(1);
        }
        dst[i] = std::round(s);
    }
    return 0;
}

// Undoes the pair step: with low 6 and difference 3, integer mode gives 6 - floor(1.5) = 5, then 5
// + 3 = 8. Fractional parts above 1e-6 are reported here, but the work goes on with rounded
// values.
int wavelet::istrans(double* low, double* high, double* out, int h)
{
    if (!intmode) {
        for (int i = 0; i < h; i++) {
            out[2 * i] = low[i] - 0.5 * high[i];
            out[2 * i + 1] = std::round(out[2 * i] + high[i]);
        }
        return 0;
    }
    for (int i = 0; i < h; i++) {
        const double l = low[i], d = high[i];
        const double e = l - std::floor(0.5 * d);
        const double fl = fraction(l), fd = fraction(d), fe = fraction(e);
        if (fl > 1e-6)
            std::cout << "ERROR istrans " << fl << "\n";
        if (fd > 1e-6)
            std::cout << "ERROR istrans " << fd << "\n";
        if (fe > 1e-6)
            std::cout << "ERROR istrans " << fe << "\n";
        out[2 * i] = std::round(e);
        out[2 * i + 1] = std::round(out[2 * i] + d);
    }
    return 0;
}

// One level: columns first, then rows. hl therefore holds differences between neighbouring rows
// and lh differences between neighbouring columns. The bands are given their sizes even when there
// is nothing to transform. An odd last row or column does not reach them.
int wavelet::strans(image2d* src, image2d* ll, image2d* hl, image2d* lh, image2d* hh)
{
    const int R = src->height, C = src->width;
    const int h = R / 2, w = C / 2;
    ll->del();
    hl->del();
    lh->del();
    hh->del();
    ll->create(h, w);
    hl->create(h, w);
    lh->create(h, w);
    hh->create(h, w);
    if (h == 0 || w == 0 || src->data == nullptr)
        return 0;

    std::vector<double> work((size_t)R * C);
    std::vector<double> in(C);
    const double* s = src->data;

    // Columns: each gathered into a contiguous buffer, transformed, written back.
    // Columns go in groups that share cache lines, so tall images are read once.
    std::vector<double> group((size_t)kGroup * R), groupout((size_t)kGroup * R);
    // The last group may be narrower: 20 columns go as 8, 8 and 4. Column b of a group occupies R
    // consecutive doubles starting at b * R.
    for (int j0 = 0; j0 < C; j0 += kGroup) {
        const int g = std::min(kGroup, C - j0);
        for (int i = 0; i < R; i++) {
            const double* row = s + (size_t)i * C + j0;
            for (int b = 0; b < g; b++) {
                if (std::isnan(row[b])) {
                    std::cout << "ERROR not a number strans12\n";
                    fatal_exit(1);
                }
                group[(size_t)b * R + i] = row[b];
            }
        }
        for (int b = 0; b < g; b++) {
            double* o = groupout.data() + (size_t)b * R;
            strans(group.data() + (size_t)b * R, o, R);
            for (int i = 0; i < 2 * h; i++) {
                // The input check lets infinities through, and the difference of two equal
                // infinities is NaN, so the result is checked too.
                if (std::isnan(o[i])) {
                    std::cout << "wavelet is nan error1\n" << j0 + b << " " << i << " " << o[i] << "\n";
                    fatal_exit(1);
                }
            }
        }
        for (int i = 0; i < 2 * h; i++) {
            double* row = work.data() + (size_t)i * C + j0;
            for (int b = 0; b < g; b++)
                row[b] = groupout[(size_t)b * R + i];
        }
    }
    // Rows, in place in the work buffer.
    for (int i = 0; i < 2 * h; i++) {
        double* row = work.data() + (size_t)i * C;
        // The row is copied out first because the transform would overwrite values it still has to
        // read.
        std::copy(row, row + C, in.begin());
        strans(in.data(), row, C);
        for (int j = 0; j < 2 * w; j++) {
            if (std::isnan(row[j])) {
                std::cout << "wavelet is nan error2\n"
                          << i << " " << j << " " << row[j] << "\n"
                          << R << " " << C << "\n";
                fatal_exit(1);
            }
        }
    }
    // The work buffer now holds four quadrants: ll top left, lh top right, hl bottom left and hh
    // bottom right.
    for (int i = 0; i < h; i++) {
        const double* top = work.data() + (size_t)i * C;
        const double* bottom = work.data() + (size_t)(i + h) * C;
        for (int j = 0; j < w; j++) {
            const size_t k = (size_t)i * w + j;
            ll->data[k] = top[j];
            lh->data[k] = top[w + j];
            hl->data[k] = bottom[j];
            hh->data[k] = bottom[w + j];
        }
    }
    return 0;
}

// src and dst may be the same buffer, since each row is copied before it is overwritten and the
// columns are gathered from dst. R and C are expected to be even.
int wavelet::istrans(double* src, double* dst, int R, int C)
{
    const int h = R / 2, w = C / 2;
    std::vector<double> in(C);
    // Rows first: the forward step transformed them last.
    for (int i = 0; i < R; i++) {
        std::copy(src + (size_t)i * C, src + (size_t)(i + 1) * C, in.begin());
        istrans(in.data(), in.data() + w, dst + (size_t)i * C, w);
    }
    // Columns, gathered in groups that share cache lines (see the forward step).
    std::vector<double> group((size_t)kGroup * R), groupout((size_t)kGroup * R);
    for (int j0 = 0; j0 < C; j0 += kGroup) {
        const int g = std::min(kGroup, C - j0);
        for (int i = 0; i < R; i++) {
            const double* row = dst + (size_t)i * C + j0;
            for (int b = 0; b < g; b++)
                group[(size_t)b * R + i] = row[b];
        }
        for (int b = 0; b < g; b++) {
            double* col = group.data() + (size_t)b * R;
            istrans(col, col + h, groupout.data() + (size_t)b * R, h);
        }
        for (int i = 0; i < 2 * h; i++) {
            double* row = dst + (size_t)i * C + j0;
            for (int b = 0; b < g; b++)
                row[b] = groupout[(size_t)b * R + i];
        }
    }
    return 0;
}

// Lays the bands out in the quadrants that the forward step cut apart and inverts them in that one
// buffer. Bands that differ in size, or in having pixels at all, are refused before out is
// touched.
int wavelet::istrans(image2d* ll, image2d* hl, image2d* lh, image2d* hh, image2d* out)
{
    const int h = ll->height, w = ll->width;
    for (image2d* band : {hl, lh, hh}) {
        if (band->height != h || band->width != w || (band->data == nullptr) != (ll->data == nullptr)) {
            std::cout << "ERROR wavelet sub-band sizes differ\n";
            return -1;
        }
    }
    const int R = 2 * h, C = 2 * w;
    double* buf = new double[(size_t)R * C > 0 ? (size_t)R * C : 1];
    for (int i = 0; i < h; i++) {
        double* top = buf + (size_t)i * C;
        double* bottom = buf + (size_t)(i + h) * C;
        const size_t k = (size_t)i * w;
        std::copy(ll->data + k, ll->data + k + w, top);
        std::copy(lh->data + k, lh->data + k + w, top + w);
        std::copy(hl->data + k, hl->data + k + w, bottom);
        std::copy(hh->data + k, hh->data + k + w, bottom + w);
    }
    istrans(buf, buf, R, C);
    out->del();
    out->load(buf, R, C);
    return 0;
}

// mode must match the one the pyramid was built with, as the two modes round the lows differently.
// Returns -1 without a pyramid, or when a node after the first lacks a band; out is replaced only
// on success.
int wavelet::istrans(image2d& out, int mode)
{
    intmode = (mode == 1);
    if (!head)
        return -1;
    image2d cur;
    cur.load(head->hl);
    for (wavelettree* node = head->next; node; node = node->next) {
        if (!node->hl || !node->lh || !node->hh)
            return -1;
        image2d finer;
        if (istrans(&cur, node->hl, node->lh, node->hh, &finer) != 0)
            return -1;
        swap_images(cur, finer);
    }
    // Cropping can only shrink, so a smaller result is an error. A 100 x 64 image comes back as
    // 104 x 72 and is cut to its own size.
    if (cur.height < rows || cur.width < cols) {
        std::cout << "ERROR wavelet pyramid smaller than its image\n";
        return -1;
    }
    swap_images(out, cur);
    if (out.height != rows || out.width != cols)
        out.crop(rows, cols);
    return 0;
}

namespace {

// False for an index out of range and for the low-pass node, whose lh and hh are null.
bool is_detail(const std::vector<wavelet::wavelettree*>& levels, int index)
{
    return index >= 0 && index < (int)levels.size() && levels[index]->lh && levels[index]->hh;
}

// Adds |hl| + |lh| + |hh| of one level, sampled at normalised coordinates, to out.
// level is the number printed when a sum turns into NaN.
void add_detail_magnitude(const wavelet::wavelettree* node, image2d& out, int level)
{
    for (int i = 0; i < out.height; i++) {
        for (int j = 0; j < out.width; j++) {
            const double u = (double)i / out.height, v = (double)j / out.width;
            double& px = out.data[(size_t)i * out.width + j];
            // Tells a pixel that was already NaN on entry, reported without a band name, from one
            // that a band turned into NaN.
            const double before = px;
            const image2d* bands[3] = {node->hl, node->lh, node->hh};
            const char* names[3] = {" hl\n", " lh\n", " hh\n"};
            for (int b = 0; b < 3; b++) {
                px += std::fabs(bands[b]->getpixeld(u, v));
                if (std::isnan(px)) {
                    std::cout << "ERROR level " << level << (std::isnan(before) ? "\n" : names[b]);
                    fatal_exit(1);
                }
            }
        }
    }
}

}  // namespace

// Loading hl gives out the level's size; every pixel is then overwritten. Fails with out unchanged
// when index is not a detail level.
int wavelet::calcgradmag(int index, image2d& out)
{
    if (!is_detail(levels, index))
        return -1;
    const wavelettree* n = levels[index];
    out.load(n->hl);
    for (size_t k = 0; k < out.npixels(); k++)
        out.data[k] = std::sqrt(n->hl->data[k] * n->hl->data[k] + n->lh->data[k] * n->lh->data[k]);
    return 0;
}

// Angles in radians from -pi to pi, with the row-to-row difference as y and the column-to-column
// difference as x.
int wavelet::calcgradvector(int index, image2d& out)
{
    if (!is_detail(levels, index))
        return -1;
    const wavelettree* n = levels[index];
    out.load(n->hl);
    for (size_t k = 0; k < out.npixels(); k++)
        out.data[k] = std::atan2(n->hl->data[k], n->lh->data[k]);
    return 0;
}

// Whatever the level, out has twice the size of the finest bands, which is the padded image size,
// not rows x cols.
int wavelet::gethplevel(image2d& out, int index)
{
    if (!is_detail(levels, index))
        return -1;
    out.del();
    out.create(2 * levels[0]->hl->height, 2 * levels[0]->hl->width);
    add_detail_magnitude(levels[index], out, index);
    return 0;
}

// Sums up to three levels into one map, leaving out the finest, level 0, which only sets the size.
// It stops at the low-pass node: a 256 x 256 image has detail levels 0 and 1, so level 1 alone is
// added.
int wavelet::gethpmap(image2d& out)
{
    if (!is_detail(levels, 0))
        return -1;
    out.del();
    out.create(2 * levels[0]->hl->height, 2 * levels[0]->hl->width);
    for (int level = 1; level <= 3 && is_detail(levels, level); level++)
        add_detail_magnitude(levels[level], out, level);
    return 0;
}
