/*
 * Holds a stack of equal-sized slices as one block of doubles and filters, rescales and exports
 * it. Data comes in through create() and then loadd() or setpixel(), is changed in place by
 * gamma() and normalizeminmax(), and leaves through write(), which passes one picture through
 * getslice() per slice. medianfilter() instead builds a second buffer with two threads and swaps
 * it in after both have finished. The bulk operations take their loop bounds from nvoxels(), so a
 * freed or empty volume passes through them without its buffer being touched.
 */
#include "image3d.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "image2d.h"
#include "picturefile.h"

// A replacement must keep pthread_create's contract: 0 means the routine is running on a joinable
// thread, since medianfilter() then joins it instead of filtering those slices itself.
int (*image3d::medianthreadcreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                   void*) = pthread_create;

namespace {

const int kStretchBins = 4096;
const double kStretchShare = 0.001;  // share of the voxels cut at each end

// A grey shade Magick++ can store: [0, 1], NaN as 0.
double storable_shade(double v)
{
    // NaN fails every comparison, so without the explicit test it would fall through both limits
    // and be returned unchanged.
    if (std::isnan(v) || v < 0.0)
        return 0.0;
    return v > 1.0 ? 1.0 : v;
}

// One line on standard output in a single write, so that the lines of the two
// median threads never mix within a line.
void printline(const std::string& line)
{
    std::cout << line + "\n";
    std::cout.flush();
}

}  // namespace

image3d::image3d() : data(nullptr), sizex(0), sizey(0), sizez(0) {}

image3d::~image3d()
{
    del();
}

size_t image3d::nvoxels() const
{
    // The sizes survive del(), so the buffer has to be tested as well. Each factor is widened
    // before multiplying: 2048 x 2048 x 1024 is 2^32, beyond a 32-bit int.
    if (data == nullptr || sizex <= 0 || sizey <= 0 || sizez <= 0)
        return 0;
    return (size_t)sizex * (size_t)sizey * (size_t)sizez;
}

int image3d::del()
{
    delete[] data;
    // Nulling the pointer makes a repeated del() harmless, as when the destructor follows an
    // explicit call.
    data = nullptr;
    return 0;
}

int image3d::create(int rows, int cols, int slices)
{
    del();
    size_t n = 0;
    // The order matters: a negative size cast to size_t would become huge, so signs are tested
    // first. n then holds rows * cols, next the full count, and last is checked against the
    // largest count whose size in bytes still fits in size_t.
    const bool fits = rows >= 0 && cols >= 0 && slices >= 0 &&
                      !__builtin_mul_overflow((size_t)rows, (size_t)cols, &n) &&
                      !__builtin_mul_overflow(n, (size_t)slices, &n) &&
                      n <= std::numeric_limits<size_t>::max() / sizeof(double);
    if (!fits) {
        std::cout << "ERROR volume of " << rows << "x" << cols << "x" << slices
                  << " voxels cannot be allocated\n";
        sizex = sizey = sizez = 0;
        return -1;
    }
    // Computed in doubles, so the product cannot overflow an int: 512 x 512 x 100 voxels give
    // 204800 kbytes.
    std::cout << "allocating " << (double)rows * (double)cols * (double)slices * 8.0 / 1024.0
              << " kbytes of data\n";
    // The parentheses zero the voxels. The sizes are set after the allocation, so if new throws,
    // data is still null and the volume counts as empty. A size of 0 yields a non-null pointer,
    // which is why emptiness is judged by nvoxels() and not by data alone.
    data = new double[n]();
    sizex = rows;
    sizey = cols;
    sizez = slices;
    return 0;
}

int image3d::loadd(image2d& img, int z)
{
    if (img.data == nullptr || img.height != sizex || img.width != sizey) {
        std::cout << "ERROR size\n" << img.width << "x" << img.height << "\n"
                  << sizey << "x" << sizex << "\n";
        return -1;
    }
    if (nvoxels() == 0 || z < 0 || z >= sizez) {
        std::cout << "ERROR slice " << z << " is not in the volume of " << (data ? sizez : 0)
                  << " slices\n";
        return -1;
    }
    std::cout << "loading to slice: " << z << "\n";
    // Both sides are row-major with sizey values per row, so a slice is one contiguous copy
    // starting at plane * z.
    const size_t plane = (size_t)sizex * (size_t)sizey;
    std::copy(img.data, img.data + plane, data + plane * (size_t)z);
    return 0;
}

double image3d::getpixel(int x, int y, int z) const
{
    if (data == nullptr)
        return 0.0;
    if (x < 0 || x >= sizex || y < 0 || y >= sizey || z < 0 || z >= sizez) {
        std::cout << "offset error\n" << "ERROR getpixel\n";
        return 0.0;
    }
    return data[(size_t)y + (size_t)sizey * ((size_t)x + (size_t)sizex * (size_t)z)];
}

int image3d::setpixel(int x, int y, int z, double v)
{
    if (data == nullptr)
        return 0;
    if (x < 0 || x >= sizex || y < 0 || y >= sizey || z < 0 || z >= sizez) {
        std::cout << "offset error\n" << "ERROR getpixel\n";
        return 0;
    }
    data[(size_t)y + (size_t)sizey * ((size_t)x + (size_t)sizex * (size_t)z)] = v;
    return 0;
}

int image3d::gamma(double p)
{
    // Meant for values in [0, 1], which stay there for a positive p: 0.25 with p = 0.5 becomes
    // 0.5. A negative voxel with a fractional p becomes NaN.
    const size_t n = nvoxels();
    for (size_t i = 0; i < n; i++)
        data[i] = std::pow(data[i], p);
    return 0;
}

int image3d::calcpmf(double* hist, int n) const
{
    if (n < 1)
        return -1;
    std::fill(hist, hist + n, 0.0);
    const size_t count = nvoxels();
    for (size_t i = 0; i < count; i++) {
        // The bin is compared as a double and converted once known to be in range, because
        // converting an out-of-range double to int is undefined. With n = 4096, 0.5 lands in bin
        // 2048, while 1.0 gives 4096 and is moved to 4095. NaN fails both tests and stays in bin
        // 0.
        const double b = std::floor((double)n * data[i]);
        int bin = 0;
        if (b >= (double)n)
            bin = n - 1;
        else if (b > 0)
            bin = (int)b;
        hist[bin] += 1.0;
    }
    if (count > 0) {
        const double share = 1.0 / (double)count;
        for (int b = 0; b < n; b++)
            hist[b] *= share;
    }
    return 0;
}

int image3d::medianfilter(int w)
{
    if (w < 1) {
        std::cout << "ERROR median filter of size " << w << "\n";
        return -1;
    }
    // A volume without a buffer is filtered as one of no slices.
    const size_t n = nvoxels();
    // Five slices split into 0..1 for the calling thread and 2..4 for the extra one; a single
    // slice goes wholly to the extra thread.
    const int slices = n > 0 ? sizez : 0;
    double* dst = n > 0 ? new double[n]() : nullptr;
    image3d_mediantask tasks[2] = {
        {data, dst, sizex, sizey, slices, w, 0, slices / 2},
        {data, dst, sizex, sizey, slices, w, slices / 2, slices},
    };
    pthread_t thread;
    // No lock is needed: both tasks read the old buffer and write separate slices of dst. tasks
    // lives on this stack frame, so the join must come before returning, and before the old buffer
    // is freed.
    const bool started = medianthreadcreate(&thread, nullptr, pthread_median, &tasks[1]) == 0;
    pthread_median(&tasks[0]);
    if (started)
        pthread_join(thread, nullptr);
    else
        pthread_median(&tasks[1]);
    if (dst) {
        delete[] data;
        data = dst;
    }
    return 0;
}

void* pthread_median(void* task)
{
    const image3d_mediantask* t = static_cast<const image3d_mediantask*>(task);
    pthread_medianftr(t->src, t->dst, t->sizex, t->sizey, t->sizez, t->w, t->zfirst, t->zend);
    return nullptr;
}

void pthread_medianftr(const double* src, double* dst, int sizex, int sizey, int sizez, int w,
                       int zfirst, int zend)
{
    // The one window buffer of this call: the clipped window never holds more.
    const size_t most = (size_t)std::min(w, std::max(sizex, 1)) *
                        (size_t)std::min(w, std::max(sizey, 1)) *
                        (size_t)std::min(w, std::max(sizez, 1));
    std::vector<double> window(most);
    printline(std::to_string(zfirst) + ">" + std::to_string(zend));
    for (int z = zfirst; z < zend; z++) {
        printline(std::to_string(z));
        double* out = dst + (size_t)sizex * (size_t)sizey * (size_t)z;
        for (int x = 0; x < sizex; x++) {
            for (int y = 0; y < sizey; y++) {
                // k is at least 1, since the clipped window still contains the voxel itself. At a
                // corner of a large volume w = 3 leaves 2 x 2 x 2 = 8 values, and index 4 is
                // taken. Elements past k are leftovers from earlier windows, hence the explicit
                // end.
                const int k = pthread_getpixels(src, x, y, z, w, sizex, sizey, sizez, window.data());
                // The value a full ascending sort puts at index k / 2.
                std::nth_element(window.begin(), window.begin() + k / 2, window.begin() + k);
                *out++ = window[(size_t)k / 2];
            }
        }
    }
}

int pthread_getpixels(const double* src, int x, int y, int z, int w, int sizex, int sizey,
                      int sizez, double* out)
{
    // Bounds in 64 bits: x - h + w may pass the int range for a large w.
    const long long h = w / 2;
    const int x0 = (int)std::max(x - h, 0LL), x1 = (int)std::min(x - h + w, (long long)sizex);
    const int y0 = (int)std::max(y - h, 0LL), y1 = (int)std::min(y - h + w, (long long)sizey);
    const int z0 = (int)std::max(z - h, 0LL), z1 = (int)std::min(z - h + w, (long long)sizez);
    int count = 0;
    for (int k = z0; k < z1; k++) {
        for (int i = x0; i < x1; i++) {
            const double* row = src + (size_t)sizey * ((size_t)i + (size_t)sizex * (size_t)k);
            for (int j = y0; j < y1; j++)
                out[count++] = row[j];
        }
    }
    return count;
}

void pthread_sort(double* src, double* dst, int first, int end)
{
    // The recursive calls swap the arrays, so at this depth the value must already be in whichever
    // array is dst; that is why both need equal contents on entry.
    if (end - first < 2)
        return;  // dst already holds the one value
    const int mid = first + (end - first) / 2;
    // Both halves sorted into src, with dst as their scratch; then merged into dst.
    pthread_sort(dst, src, first, mid);
    pthread_sort(dst, src, mid, end);
    int i = first, j = mid;
    for (int k = first; k < end; k++) {
        if (j < end && (i >= mid || src[j] <= src[i]))
            dst[k] = src[j++];
        else
            dst[k] = src[i++];
    }
}

int image3d::normalizeminmax()
{
    const size_t n = nvoxels();
    if (n == 0)
        return 0;
    // A NaN in the first voxel stays in lo and hi and ends the function at the range test below; a
    // later NaN loses its comparisons and is skipped.
    double lo = data[0], hi = data[0];
    for (size_t i = 1; i < n; i++) {
        lo = std::min(lo, data[i]);
        hi = std::max(hi, data[i]);
    }
    std::cout << "[" << lo << ", " << hi << "]\n";
    // All voxels equal: there is no range to scale.
    if (!(hi > lo))
        return 0;
    const double scale = 1.0 / (hi - lo);
    for (size_t i = 0; i < n; i++)
        data[i] = (data[i] - lo) * scale;

    std::vector<double> h(kStretchBins);
    calcpmf(h.data(), kStretchBins);
    // The shares from below and from above each reach the cut within the histogram,
    // since the bins sum to 1.
    int b = 0;
    // b ends one past the bin that reaches the cut, and t below ends one under its own. If the
    // outermost bins already hold 0.1% each, the limits are 1/4096 and 4094/4096.
    double s = 0;
    do {
        s += h[b];
        b++;
        std::cout << b << " ";
    } while (s < kStretchShare && b < kStretchBins);
    std::cout << "\n";
    int t = kStretchBins - 1;
    s = 0;
    do {
        std::cout << t << "(" << h[t] << ") ";
        s += h[t];
        t--;
    } while (s < kStretchShare && t >= 0);
    std::cout << "\n";
    const double low = (double)b / kStretchBins;
    const double high = (double)t / kStretchBins;
    std::cout << "[" << low << ", " << high << "]\n";
    // More than the cut sits in one bin: the limits cross, and there is nothing to
    // stretch between them.
    if (!(high > low))
        return 0;
    const double range = high - low;
    for (size_t i = 0; i < n; i++) {
        double v = (data[i] - low) / range;
        if (v > 1.0)
            v = 1.0;
        if (v < 0.0)
            v = 0.0;
        data[i] = v;
    }
    return 0;
}

int image3d::getslice(Magick::Image& img, int z) const
{
    if (nvoxels() == 0 || z < 0 || z >= sizez || (int)img.columns() != sizey ||
        (int)img.rows() != sizex) {
        std::cout << "ERROR slice " << z << " of a volume of " << sizex << "x" << sizey << "x"
                  << (data ? sizez : 0) << " into a picture of " << img.columns() << "x"
                  << img.rows() << "\n";
        return -1;
    }
    // Magick++ images share pixels between copies; this detaches img before its pixels are written
    // directly. syncPixels() then transfers the edited pixels back to the image.
    img.modifyImage();
    Magick::PixelPacket* p = img.getPixels(0, 0, sizey, sizex);
    const double* v = data + (size_t)sizex * (size_t)sizey * (size_t)z;
    Magick::ColorGray grey;
    const size_t plane = (size_t)sizex * (size_t)sizey;
    for (size_t i = 0; i < plane; i++) {
        grey.shade(storable_shade(v[i]));
        p[i] = grey;
    }
    img.syncPixels();
    return 0;
}

int image3d::write(std::string prefix) const
{
    if (nvoxels() == 0)
        return 0;
    // Geometry takes width before height, hence columns first. One picture serves all slices, as
    // getslice() overwrites every pixel.
    Magick::Image img(Magick::Geometry(sizey, sizex), Magick::Color("black"));
    img.type(Magick::GrayscaleType);
    img.depth(8);
    for (int z = 0; z < sizez; z++) {
        const std::string name = prefix + "_" + std::to_string(z) + ".tiff";
        getslice(img, z);
        write_picture_file(img, name);
    }
    return 0;
}
