#include "histequalize.h"

#include <cmath>
#include <iostream>

#include "fatal.h"

histequalize::histequalize() : hist(nullptr), levelmap(nullptr), npixels(0), nbins(0), cdfvalid(0) {}

histequalize::~histequalize()
{
    del();
}

int histequalize::init(int n)
{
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
    if (mask && (mask->height < img->height || mask->width < img->width || (img->data && !mask->data))) {
        std::cout << "ERROR histogram mask of " << mask->height << "x" << mask->width
                  << " for an image of " << img->height << "x" << img->width << "\n";
        fatal_exit(1);
    }
    if (!img->data)
        return;
    const double scale = nbins - 1;
    for (int i = 0; i < img->height; i++) {
        for (int j = 0; j < img->width; j++) {
            if (mask && !(mask->data[(size_t)i * mask->width + j] > 0.5))
                continue;
            const double v = img->data[(size_t)i * img->width + j];
            const double b = std::round(scale * v);
            if (!(b >= 0 && b < nbins)) {
                std::cout << i << " " << j << " : " << v << "\n" << "hist calc error\n";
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
    npixels = total;
    double cdf = 0;
    for (int j = 0; j < nbins; j++) {
        cdf += hist[j] / total;
        if (cdf > 1.00001) {
            std::cout << "ERROR -2\n"
                      << "cdf " << j << "(" << nbins << "):" << cdf << "\n"
                      << "npixels: " << npixels << "\n";
            fatal_exit(1);
        }
        levelmap[j] = cdf;
    }
    if (!(std::fabs(cdf - 1) <= 0.001)) {
        std::cout << "ERROR cdf calc\n" << cdf << "\n";
        fatal_exit(1);
    }
    const double scale = nbins - 1;
    for (int j = 0; j < nbins; j++) {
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
