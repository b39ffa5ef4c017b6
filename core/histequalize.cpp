/*
 * Flattens the grey-level distribution of images by histogram equalisation, with one map shared by
 * the images counted together. The step-by-step path is init, addimage per image, then equalize:
 * count() fills hist, and the first equalize after a change has buildmap() turn it into levelmap.
 * cdfvalid links the two halves, since addimage clears it and buildmap() sets it. equalizejointly
 * does the whole job in one call; for 1 to 2^24 bins it sorts pixel entries by bin and leaves hist
 * and levelmap unallocated. Pixels are overwritten in place.
 */
#include "histequalize.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "fatal.h"

histequalize::histequalize() : hist(nullptr), levelmap(nullptr), npixels(0), nbins(0), cdfvalid(0) {}

histequalize::~histequalize()
{
    del();
}

int histequalize::init(int n)
{
    // Frees the arrays of an earlier init, which would leak once the pointers are overwritten; a
    // second init therefore starts from an empty histogram.
    del();
    if (n < 1) {
        std::cout << "ERROR histogram of " << n << " bins\n";
        fatal_exit(1);
    }
    nbins = n;
    hist = new double[n]();
    levelmap = new double[n]();
    npixels = 0;
    cdfvalid = 0;
    return 0;
}

int histequalize::del()
{
    delete[] hist;
    delete[] levelmap;
    hist = nullptr;
    levelmap = nullptr;
    npixels = 0;
    nbins = 0;
    cdfvalid = 0;
    return 0;
}

void histequalize::count(image2d* img, image2d* mask)
{
    if (!hist) {
        std::cout << "ERROR histogram used before init\n";
        fatal_exit(1);
    }
    // The mask may be larger than the image, because it is indexed with its own width below. It
    // may lack a buffer only when the image lacks one too.
    if (mask && (mask->height < img->height || mask->width < img->width || (img->data && !mask->data))) {
        std::cout << "ERROR histogram mask of " << mask->height << "x" << mask->width
                  << " for an image of " << img->height << "x" << img->width << "\n";
        fatal_exit(1);
    }
    if (!img->data)
        return;
    // Scaling by nbins - 1 puts 0 in the first bin and 1 in the last. With 5 bins, 0.6 gives 2.4
    // and lands in bin 2.
    const double scale = nbins - 1;
    for (int i = 0; i < img->height; i++) {
        for (int j = 0; j < img->width; j++) {
            if (mask && !(mask->data[(size_t)i * mask->width + j] > 0.5))
                continue;
            const double v = img->data[(size_t)i * img->width + j];
            const double b = std::round(scale * v);
            // The negated form also catches NaN, for which both comparisons are false. The test is
            // on the rounded bin, so with 5 bins -0.1 still rounds to bin 0 here; equalize tests
            // the value itself.
            if (!(b >= 0 && b < nbins)) {
                std::cout << i << " " << j << " : " << v << "\n" << "hist calc error\n"
                          << "ERROR grey level " << v << " outside the histogram's range\n";
                fatal_exit(1);
            }
            hist[(size_t)b] += 1;
        }
    }
}

int histequalize::addimage(image2d* img)
{
    count(img, nullptr);
    cdfvalid = 0;
    npixels += img->npixels();
    return 0;
}

int histequalize::addimage(image2d* img, image2d* mask)
{
    count(img, mask);
    cdfvalid = 0;
    npixels += img->npixels();
    return 0;
}

void histequalize::buildmap()
{
    double total = 0;
    for (int j = 0; j < nbins; j++)
        total += hist[j];
    // Replaces the running pixel count by the histogram total, so pixels left out by a mask carry
    // no weight in the map.
    npixels = total;
    double cdf = 0;
    for (int j = 0; j < nbins; j++) {
        cdf += hist[j] / total;
        // The small excess allowed here absorbs the rounding errors of many additions.
        if (cdf > 1.00001) {
            std::cout << "ERROR -2\n"
                      << "cdf " << j << "(" << nbins << "):" << cdf << "\n"
                      << "npixels: " << npixels << "\n";
            fatal_exit(1);
        }
        levelmap[j] = cdf;
    }
    // An empty histogram makes every term 0 / 0, and the NaN sum fails this negated test, so
    // equalising without counted pixels is fatal.
    if (!(std::fabs(cdf - 1) <= 0.001)) {
        std::cout << "ERROR cdf calc\n" << cdf << "\n";
        fatal_exit(1);
    }
    const double scale = nbins - 1;
    for (int j = 0; j < nbins; j++) {
        // With 4 bins counting 1, 1, 2, 0 the sums are 0.25, 0.5, 1, 1; times 3 and rounded they
        // are 1, 2, 3, 3, and the stored levels are 0.25, 0.5, 0.75, 0.75.
        levelmap[j] = std::round(scale * levelmap[j]) / nbins;
        if (levelmap[j] > 1) {
            std::cout << "ERROR -1\n";
            fatal_exit(1);
        }
    }
    cdfvalid = 1;
}

int histequalize::equalize(image2d* img)
{
    if (!hist) {
        std::cout << "ERROR histogram used before init\n";
        fatal_exit(1);
    }
    // Equalising leaves hist alone, so further images reuse the same map until another addimage
    // clears the flag.
    if (!cdfvalid)
        buildmap();
    const size_t n = img->npixels();
    const double scale = nbins - 1;
    for (size_t k = 0; k < n; k++) {
        const double v = img->data[k];
        if (!(v >= 0 && v <= 1)) {
            std::cout << "ERROR 0\n";
            fatal_exit(1);
        }
        const double index = std::round(scale * v);
        if (!(index >= 0 && index < nbins)) {
            std::cout << "ERROR 2\n";
            fatal_exit(1);
        }
        const double mapped = levelmap[(size_t)index];
        if (!(mapped >= 0 && mapped <= 1)) {
            std::cout << "ERROR 1\n";
            fatal_exit(1);
        }
        img->data[k] = mapped;
    }
    return 0;
}

int histequalize::printR()
{
    if (hist) {
        int top = nbins - 1;
        // Ends at -1 when no bin holds a count, which prints "max: -1" and no counts.
        while (top >= 0 && !(hist[top] >= 1))
            top--;
        std::cout << "max: " << top << "\n";
        std::cout.precision(20);
        for (int j = 0; j <= top; j++)
            std::cout << hist[j] << " ";
    }
    std::cout << "\n";
    std::cout.precision(10);
    return 0;
}

namespace {

// Sorts (bin << 32 | pixel) entries by bin, stably, two passes of 12 bits (bins
// below 2^24; any higher bits were refused before).
void sortbybin(std::vector<uint64_t>& entries)
{
    std::vector<uint64_t> scratch(entries.size());
    std::vector<size_t> start(4097);
    // The low 12 bits of the bin are sorted first, then the high 12. Bins 4096 and 1 have low
    // digits 0 and 1, so pass one gives 4096, 1; their high digits 1 and 0 then give 1, 4096.
    // Stability keeps the first pass's order among equal high digits.
    for (int shift = 32; shift < 56; shift += 12) {
        std::fill(start.begin(), start.end(), 0);
        for (uint64_t e : entries)
            start[((e >> shift) & 4095) + 1]++;
        // Counts were stored one slot up, so after this sum start[d] is the first output position
        // for digit d.
        for (int k = 0; k < 4096; k++)
            start[k + 1] += start[k];
        for (uint64_t e : entries)
            scratch[start[(e >> shift) & 4095]++] = e;
        entries.swap(scratch);
    }
}

}  // namespace

int histequalize::equalizejointly(const std::vector<image2d*>& images, int n)
{
    del();
    if (n < 1 || n > (1 << 24)) {
        // init refuses a count below 1; bins beyond 24 bits do not fit the sort's
        // key, and the dense path is exact for them.
        init(n);
        for (image2d* img : images)
            addimage(img);
        for (image2d* img : images)
            equalize(img);
        del();
        return 0;
    }
    const double scale = n - 1;
    // Counting: every pixel's bin, with count()'s check and message.
    std::vector<uint64_t> entries;
    size_t total = 0;
    for (image2d* img : images)
        total += img->npixels();
    entries.reserve(total);
    uint64_t pixel = 0;
    for (image2d* img : images) {
        for (int i = 0; img->data && i < img->height; i++) {
            for (int j = 0; j < img->width; j++, pixel++) {
                const double v = img->data[(size_t)i * img->width + j];
                const double b = std::round(scale * v);
                if (!(b >= 0 && b < n)) {
                    std::cout << i << " " << j << " : " << v << "\n" << "hist calc error\n"
                              << "ERROR grey level " << v << " outside the histogram's range\n";
                    fatal_exit(1);
                }
                // The pixel number fills the low 32 bits and must stay below 2^32, or it would run
                // into the bin.
                entries.push_back((uint64_t)b << 32 | pixel);
            }
        }
    }
    // Without images equalize would never run and no map would be built, so this is no error.
    // Images that hold no pixels do go on, to the fatal 0 / 0 below.
    if (images.empty())
        return 0;
    sortbybin(entries);

    // The cumulative sum of the bins in use, as buildmap() makes it: empty bins add
    // 0 to it (with no pixel at all, 0 / 0), so visiting the used ones in ascending
    // order gives the same sums.
    struct run {
        size_t begin, end;
        double cdf;
    };
    std::vector<run> runs;
    const double count = (double)entries.size();
    double cdf = 0;
    if (entries.empty())
        cdf += 0.0 / count;
    for (size_t k = 0; k < entries.size();) {
        const uint64_t bin = entries[k] >> 32;
        size_t end = k;
        while (end < entries.size() && entries[end] >> 32 == bin)
            end++;
        // Each run is divided before it is added, as in buildmap(), because floating-point sums
        // depend on the order of operations.
        cdf += (double)(end - k) / count;
        if (cdf > 1.00001) {
            std::cout << "ERROR -2\n"
                      << "cdf " << bin << "(" << n << "):" << cdf << "\n"
                      << "npixels: " << count << "\n";
            fatal_exit(1);
        }
        runs.push_back(run{k, end, cdf});
        k = end;
    }
    if (!(std::fabs(cdf - 1) <= 0.001)) {
        std::cout << "ERROR cdf calc\n" << cdf << "\n";
        fatal_exit(1);
    }
    std::vector<double> mapped(entries.size());
    for (const run& r : runs) {
        const double level = std::round(scale * r.cdf) / n;
        if (level > 1) {
            std::cout << "ERROR -1\n";
            fatal_exit(1);
        }
        // Levels are filed by pixel number, undoing the sort; the last loop must visit images and
        // pixels in the counting order for the numbers to match.
        for (size_t e = r.begin; e < r.end; e++)
            mapped[entries[e] & 0xffffffffu] = level;
    }

    // Equalising, with equalize()'s checks.
    pixel = 0;
    for (image2d* img : images) {
        const size_t np = img->npixels();
        for (size_t k = 0; k < np; k++, pixel++) {
            if (!(img->data[k] >= 0 && img->data[k] <= 1)) {
                std::cout << "ERROR 0\n";
                fatal_exit(1);
            }
            img->data[k] = mapped[pixel];
        }
    }
    return 0;
}
