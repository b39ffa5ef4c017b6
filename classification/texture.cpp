/*
 * Turns a window of an orientation image into pairwise descriptors (angle difference, relative
 * distance, weight) and condenses them into a histogram over Gaussian models. Descriptors pile up
 * through init, addvalue and add until clear is called, so several windows can feed one histogram.
 * quantize then rebuilds the histogram from all of them, and getvec copies out the latest result.
 * getemdata hands out the angle and distance columns alone.
 */
#include "texture.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <new>

#include "matrix.h"

namespace {

// Bytes of memory the machine has; the largest size_t when it cannot be told.
size_t physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0)
        return std::numeric_limits<size_t>::max();
    // Tested by division, since the product itself could wrap.
    if ((unsigned long)pages > std::numeric_limits<size_t>::max() / (unsigned long)page)
        return std::numeric_limits<size_t>::max();
    return (size_t)pages * (size_t)page;
}

void report_too_many_pairs(size_t k)
{
    std::cout << "ERROR window of " << k << " pixels has too many pixel pairs to hold\n";
}

}  // namespace

texture::texture() : bins1(18), bins2(4), x(0), y(0) {}

// xc counts rows and yc columns. The window is half open and clipped to the image: centre 10 and r
// = 2 cover rows 8 to 11. A window wholly outside adds nothing and still returns 0.
int texture::init(int xc, int yc, int r, image2d& orient, image2d& weight)
{
    x = xc;
    y = yc;
    const long rows = orient.npixels() > 0 ? orient.height : 0;
    const long cols = orient.npixels() > 0 ? orient.width : 0;
    // Bounds in long: x + r must not wrap for a centre or radius near the int range.
    const long rlo = std::max((long)xc - r, 0L), rhi = std::min((long)xc + r, rows);
    const long clo = std::max((long)yc - r, 0L), chi = std::min((long)yc + r, cols);
    if (rhi <= rlo || chi <= clo)
        return 0;
    // Taken from the clipped window, so relative distances stay below 1: a window of 3 by 4 has
    // diagonal 5, and its farthest pixels are about 3.6 apart, giving 0.72.
    const double diagonal = std::sqrt((double)(rhi - rlo) * (rhi - rlo) + (double)(chi - clo) * (chi - clo));

    // k (k - 1) pairs of 24 bytes: a window of about 180 pixels a side already needs
    // more than 24 GB, so the count is checked before anything is allocated.
    const size_t k = (size_t)(rhi - rlo) * (size_t)(chi - clo);
    const size_t have = descriptors.size();
    const size_t limit = std::min(descriptors.max_size(), physical_memory() / sizeof(descriptor));
    const size_t room = limit > have ? limit - have : 0;
    // Means k (k - 1) > room, without a product that could overflow. A single pixel has no pairs
    // and would divide by zero, hence k > 1.
    if (k > 1 && k > room / (k - 1)) {
        report_too_many_pairs(k);
        return -1;
    }
    const size_t pairs = k * (k - 1);
    try {
        descriptors.reserve(have + pairs);
    } catch (const std::bad_alloc&) {
        report_too_many_pairs(k);
        return -1;
    }

    const double* o = orient.data;
    for (long a = rlo; a < rhi; a++)
        for (long b = clo; b < chi; b++) {
            const double op = o[(size_t)a * cols + b];
            const double wp = weight.getpixel((int)a, (int)b);
            for (long c = rlo; c < rhi; c++)
                for (long d = clo; d < chi; d++) {
                    // Only the pixel itself is skipped, so two pixels give two descriptors, one
                    // from either side.
                    if (a == c && b == d)
                        continue;
                    const double s = std::sqrt((double)(a - c) * (a - c) + (double)(b - d) * (b - d));
                    // Folds the difference into 0 to pi whatever its sign or number of turns: a
                    // difference of 5 radians becomes 2 pi - 5, about 1.28.
                    const double angle = std::acos(std::cos(op - o[(size_t)c * cols + d]));
                    if (std::isnan(angle)) {
                        std::cout << "ERROR\n";
                        continue;
                    }
                    descriptors.push_back({angle, s / diagonal, wp * weight.getpixel((int)c, (int)d)});
                }
        }
    return 0;
}

int texture::addvalue(double angle, double dist, double weight)
{
    descriptors.push_back({angle, dist, weight});
    return 0;
}

int texture::add(texture& other)
{
    // Sized first, so that appending an object to itself reads only what was there.
    const size_t n = other.descriptors.size();
    descriptors.reserve(descriptors.size() + n);
    for (size_t i = 0; i < n; i++)
        descriptors.push_back(other.descriptors[i]);
    return 0;
}

// Shares the weight of a descriptor among the models in proportion to their densities: densities 1
// and 3 with weight 2 add 0.5 and 1.5. The models are checked before the first is used, so a
// refusal leaves the histogram all zeros.
int texture::quantize(std::vector<gaussianmodel*> models)
{
    const size_t m = models.size();
    hist.assign(m, 0.0);
    for (size_t j = 0; j < m; j++)
        if (models[j] == nullptr || models[j]->size() != 2) {
            std::cout << "ERROR model " << j << " is not of dimension 2\n";
            return -1;
        }
    if (m == 0)
        return 0;
    // One point and one table of densities, as long as the list of models, for all
    // descriptors.
    std::vector<long double> p(m);
    matrix point(2, 1);
    for (const descriptor& d : descriptors) {
        point.set(d.angle, 0, 0);
        point.set(d.dist, 1, 0);
        long double sum = 0;
        for (size_t j = 0; j < m; j++) {
            p[j] = models[j]->prob(point);
            sum += p[j];
        }
        for (size_t j = 0; j < m; j++)
            hist[j] += p[j] / sum * d.weight;
    }
    return 0;
}

// The buffer must hold one value per model of the last quantize call.
int texture::getvec(double* out)
{
    std::copy(hist.begin(), hist.end(), out);
    return 0;
}

// The caller owns the result and must release each row, then the outer array, with delete[].
// Weights are not passed on.
double** texture::getemdata(int& n, int& d)
{
    n = (int)descriptors.size();
    d = 2;
    double** out = new double*[descriptors.size()];
    for (size_t i = 0; i < descriptors.size(); i++)
        out[i] = new double[2]{descriptors[i].angle, descriptors[i].dist};
    return out;
}

// Numbers the cells row by row: with 4 for bins2, a = 2 and b = 3 give 11.
int texture::generateid(int a, int b)
{
    if (a < 0 || a >= bins1)
        std::cout << "ERROR bins1\n";
    if (b < 0 || b >= bins2)
        std::cout << "ERROR bins2\n";
    return b + a * bins2;
}

int texture::print()
{
    std::cout << "c(";
    for (const descriptor& d : descriptors)
        std::cout << d.angle << " ";
    std::cout << ")\nc(";
    for (const descriptor& d : descriptors)
        std::cout << d.dist << " ";
    std::cout << ")\n";
    return 0;
}

// Needed before describing an unrelated window, because init appends. The bin counts and the
// centre are kept.
int texture::clear()
{
    descriptors.clear();
    hist.clear();
    return 0;
}
