// Construction, buffers, pixel access and whole-image arithmetic of image2d.
// The Magick++ bridges are in image2d_magick.cpp, the filters, resampling and
// quantising in image2d_filters.cpp.
#include "image2d.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include "Complex.h"
#include "fatal.h"
#include "subimage.h"

namespace {

// The NaN guard: a NaN never enters an image through setpixel or the
// normalisations.
[[noreturn]] void nan_stop()
{
    std::cout << "ERROR IMAGE trying to set nan value to image\n";
    fatal_exit(1);
}

}  // namespace

image2d::image2d() : data(nullptr), width(0), height(0) {}

image2d::image2d(const image2d& other) : data(nullptr), width(other.width), height(other.height)
{
    // A source without a buffer still passes on its width and height, with data left null.
    if (other.data != nullptr) {
        data = new double[other.npixels()];
        std::memcpy(data, other.data, sizeof(double) * other.npixels());
    }
}

image2d& image2d::operator=(const image2d& other)
{
    if (this == &other)
        return *this;
    // The copy is complete before the old buffer goes, so a failed allocation leaves this image
    // unchanged.
    double* copy = nullptr;
    if (other.data != nullptr) {
        copy = new double[other.npixels()];
        std::memcpy(copy, other.data, sizeof(double) * other.npixels());
    }
    delete[] data;
    data = copy;
    width = other.width;
    height = other.height;
    return *this;
}

image2d::~image2d() { del(); }

size_t image2d::npixels() const
{
    // Whole-image loops take their bound from here, which keeps them off a null buffer when del()
    // has left the sizes standing.
    if (data == nullptr || width <= 0 || height <= 0)
        return 0;
    // Widening before the multiplication avoids int overflow: 50000 x 50000 is 2.5e9, beyond a
    // 32-bit int.
    return (size_t)width * (size_t)height;
}

int image2d::del()
{
    delete[] data;
    data = nullptr;
    return 0;
}

int image2d::create(int rows, int cols)
{
    del();
    if (rows < 0 || cols < 0) {
        height = 0;
        width = 0;
        return -1;
    }
    height = rows;
    width = cols;
    const size_t n = (size_t)rows * (size_t)cols;
    // The parentheses zero the pixels, which padding-style callers such as logicaland() on two
    // windows rely on. A zero row or column count gives a non-null buffer of no elements, and
    // npixels() is 0.
    data = new double[n]();
    return 0;
}

// Every replacing load builds the new buffer before freeing the old one, so a
// source that aliases the image's own buffer is read before it goes away.
void image2d::adopt(double* buf, int rows, int cols)
{
    // Handing the image its own buffer only changes the sizes; freeing it here would leave data
    // dangling.
    if (buf != data)
        delete[] data;
    data = buf;
    height = rows;
    width = cols;
}

int image2d::load(image2d* other)
{
    if (other == nullptr)
        return -1;
    if (other == this)
        return 0;
    // Loading an image without a buffer drops this one's pixels and takes over the bare sizes.
    if (other->data == nullptr) {
        del();
        height = other->height;
        width = other->width;
        return 0;
    }
    double* buf = new double[other->npixels()];
    other->getimage(buf);
    adopt(buf, other->height, other->width);
    return 0;
}

int image2d::loadcopy(const double* src, int rows, int cols)
{
    if (rows < 0 || cols < 0)
        return -1;
    const size_t n = (size_t)rows * (size_t)cols;
    double* buf = new double[n];
    if (n > 0)
        std::memcpy(buf, src, sizeof(double) * n);
    adopt(buf, rows, cols);
    return 0;
}

int image2d::load(double* buf, int rows, int cols)
{
    adopt(buf, rows, cols);
    return 0;
}

int image2d::load(const int* src, int rows, int cols)
{
    if (create(rows, cols) != 0)
        return -1;
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        data[i] = (double)src[i];
    return 0;
}

int image2d::load(const Complex* src, int rows, int cols)
{
    // Refused sizes leave the present image untouched, whereas the int and window loads go through
    // create(), which empties it.
    if (rows < 0 || cols < 0)
        return -1;
    const size_t n = (size_t)rows * (size_t)cols;
    double* buf = new double[n];
    for (size_t i = 0; i < n; i++)
        buf[i] = src[i].abs();
    adopt(buf, rows, cols);
    return 0;
}

int image2d::load(subimage* window)
{
    if (window == nullptr)
        return -1;
    const int rows = window->getsizex();
    const int cols = window->getsizey();
    if (create(rows, cols) != 0)
        return -1;
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++)
            data[(size_t)i * cols + j] = window->getpixel(i, j);
    return 0;
}

int image2d::getimage(double* dst) const
{
    const size_t n = npixels();
    if (n > 0)
        std::memcpy(dst, data, sizeof(double) * n);
    return 0;
}

int image2d::getpixelbox(int row, int col, int r, double* dst) const
{
    if (npixels() == 0)
        return 0;
    // The box is cut off at the borders, not filled with repeated pixels as clamped reads would
    // do. In a 10 x 10 image, row 0, column 5 and radius 1 give rows 0 to 1 and columns 4 to 6, so
    // 6 values. A box wholly outside gives 0.
    const int xa = std::max(row - r, 0);
    const int xb = std::min(row + r, height - 1);
    const int ya = std::max(col - r, 0);
    const int yb = std::min(col + r, width - 1);
    int count = 0;
    for (int x = xa; x <= xb; x++)
        for (int y = ya; y <= yb; y++)
            dst[count++] = data[(size_t)x * width + y];
    return count;
}

int image2d::crop(int rows, int cols)
{
    if (data == nullptr || rows < 0 || cols < 0 || rows > height || cols > width)
        return 0;
    double* buf = new double[(size_t)rows * cols];
    // Rows are copied one by one because the row stride changes. Cropping 3 x 4 to 2 x 2 takes
    // elements 0-1 and 4-5 of the old buffer.
    for (int x = 0; x < rows; x++)
        std::memcpy(buf + (size_t)x * cols, data + (size_t)x * width, sizeof(double) * cols);
    adopt(buf, rows, cols);
    return 0;
}

int image2d::padzeros(int rows, int cols)
{
    if (data == nullptr || rows < height || cols < width)
        return 0;
    // Zeroed on allocation, so copying the old rows is enough. Going from 2 x 2 to 3 x 4, the
    // second row moves from element 2 to element 4.
    double* buf = new double[(size_t)rows * cols]();
    for (int x = 0; x < height; x++)
        std::memcpy(buf + (size_t)x * cols, data + (size_t)x * width, sizeof(double) * width);
    adopt(buf, rows, cols);
    return 0;
}

int image2d::setpixel(int x, int y, double v)
{
    // Must come before the clamps, whose upper limit would be -1 for an empty image. It also means
    // a NaN sent to an image without pixels is ignored rather than fatal.
    if (npixels() == 0)
        return 0;
    if (std::isnan(v))
        nan_stop();
    x = std::clamp(x, 0, height - 1);
    y = std::clamp(y, 0, width - 1);
    data[(size_t)x * width + y] = v;
    return 0;
}

int image2d::setall(double v)
{
    std::fill(data, data + npixels(), v);
    return 0;
}

int image2d::clear() { return setall(0.0); }

int image2d::add(double v)
{
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        data[i] += v;
    return 0;
}

int image2d::multiply(double v)
{
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        data[i] *= v;
    return 0;
}

int image2d::divide(double v)
{
    std::cout << "dividing by " << v << "\n";
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        data[i] /= v;
    return 0;
}

int image2d::dividefactor(int f)
{
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        data[i] /= f;
    return 0;
}

int image2d::subtract_lowerbound(double v)
{
    const size_t n = npixels();
    // With v = 0.25, a pixel of 0.75 becomes 0.5 and one of 0.1 becomes 0. A NaN pixel becomes 0
    // as well, since std::max keeps its first argument when the comparison is false.
    for (size_t i = 0; i < n; i++)
        data[i] = std::max(0.0, data[i] - v);
    return 0;
}

int image2d::gamma(double p)
{
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        data[i] = std::pow(data[i], p);
    return 0;
}

// Mirrors the curve around 0 so that negative pixels keep their sign: with s = 1, the values 1 and
// -1 give about 0.693 and -0.693. For s >= 0 the logarithm's argument is at least 1.
static double logscale_value(double p, double s)
{
    return p >= 0 ? std::log(p * s + 1.0) : -std::log(1.0 - p * s);
}

int image2d::logscale(double s)
{
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        data[i] = logscale_value(data[i], s);
    return 0;
}

int image2d::logscale()
{
    double lo = 0.0;
    double hi = 0.0;
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++) {
        data[i] = logscale_value(data[i], 1.0);
        lo = std::min(lo, data[i]);
        hi = std::max(hi, data[i]);
    }
    std::cout << "logscale: min max" << lo << " " << hi << "\n";
    return 0;
}

// Inherits the fatal stop of normalizeminmax(), so an image whose scaled pixels are all equal ends
// the process.
int image2d::logmult(double s)
{
    logscale(s);
    return normalizeminmax();
}

double image2d::sum() const
{
    double total = 0.0;
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        total += data[i];
    return total;
}

double image2d::average() const { return sum() / (double)npixels(); }

// Measures the spread around the caller's m, which need not be the mean; stdvar() passes
// average(). It divides by n, so pixels 1 and 3 around 2 give 1.
double image2d::variance(double m) const
{
    double total = 0.0;
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        total += (data[i] - m) * (data[i] - m);
    return total / (double)n;
}

double image2d::stdvar() const { return std::sqrt(variance(average())); }

double image2d::max() const
{
    const size_t n = npixels();
    if (n == 0)
        return 0.0;
    // Starting from a real pixel rather than 0 gives the right answer for an all-negative image.
    double m = data[0];
    for (size_t i = 1; i < n; i++)
        if (data[i] > m)
            m = data[i];
    return m;
}

double image2d::min() const
{
    const size_t n = npixels();
    if (n == 0)
        return 0.0;
    double m = data[0];
    for (size_t i = 1; i < n; i++)
        if (data[i] < m)
            m = data[i];
    return m;
}

int image2d::normalize(double lo, double hi)
{
    std::cout << "normalizing: " << lo << " " << hi << "\n" << height << "x" << width << "\n";
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++) {
        double v = (data[i] - lo) / (hi - lo);
        // Tested before the limits, because a NaN passes both comparisons below unchanged. With hi
        // equal to lo, a pixel of that value gives 0 / 0 and stops here, while others become
        // infinite and are limited to 0 or 1.
        if (std::isnan(v))
            nan_stop();
        if (v < 0.0)
            v = 0.0;
        if (v > 1.0)
            v = 1.0;
        data[i] = v;
    }
    return 0;
}

int image2d::normalizeminmax()
{
    // Both extremes are taken before the loop starts overwriting the pixels they come from. The
    // least pixel then maps to 0 and the greatest to 1.
    const double lo = min();
    const double hi = max();
    std::cout << "min max: " << lo << " " << hi << "\n";
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++) {
        const double v = (data[i] - lo) / (hi - lo);
        if (std::isnan(v))
            nan_stop();
        data[i] = v;
    }
    return 0;
}

namespace {

// Applies op(pixel of img, pixel of b) over the rows and columns the two images
// share; an image without a buffer is first created with b's size.
template <typename Op>
void combine(image2d& img, const image2d* b, Op op)
{
    // The new buffer is all zeros, so add() then yields a copy of b and sub() its negative. b is
    // dereferenced and must not be null.
    if (img.data == nullptr)
        img.create(b->height, b->width);
    if (img.npixels() == 0 || b->npixels() == 0)
        return;
    // Pixels of img beyond the shared block keep their values, and each image is indexed with its
    // own width because the strides may differ.
    const int rows = std::min(img.height, b->height);
    const int cols = std::min(img.width, b->width);
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < cols; y++)
            op(img.data[(size_t)x * img.width + y], b->data[(size_t)x * b->width + y]);
}

}  // namespace

int image2d::add(const image2d* b)
{
    combine(*this, b, [](double& p, double v) { p += v; });
    return 0;
}

int image2d::sub(const image2d* b)
{
    combine(*this, b, [](double& p, double v) { p -= v; });
    return 0;
}

int image2d::add(const subimage* w)
{
    if (npixels() == 0)
        return 0;
    for (int x = 0; x < height; x++)
        for (int y = 0; y < width; y++)
            data[(size_t)x * width + y] += w->getpixel(x, y);
    return 0;
}

int image2d::logicaland(const image2d& m)
{
    if (npixels() == 0)
        return 0;
    int ones = 0;
    for (int x = 0; x < height; x++) {
        for (int y = 0; y < width; y++) {
            double& p = data[(size_t)x * width + y];
            // m is read with clamped coordinates, so a smaller m repeats its border pixels, and an
            // m without a buffer reads as 0 and clears the whole image.
            p = (p > 0.5 && m.getpixel(x, y) > 0.5) ? 1.0 : 0.0;
            ones += p > 0.5;
        }
    }
    return ones;
}

int image2d::logicaland(const subimage& a, const subimage& b)
{
    if (create(a.getsizex(), a.getsizey()) != 0)
        return 0;
    int ones = 0;
    for (int x = 0; x < height; x++) {
        for (int y = 0; y < width; y++) {
            // Only the ones are written; the zeros are already there from create().
            if (a.getpixel(x, y) > 0.5 && b.getpixel(x, y) > 0.5) {
                data[(size_t)x * width + y] = 1.0;
                ones++;
            }
        }
    }
    return ones;
}
