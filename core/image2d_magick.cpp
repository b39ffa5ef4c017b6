// The bridges between image2d and Magick++ images: the only way pictures reach or
// leave files. The ImageMagick build has a 16-bit quantum (65535 is full scale).
#include <algorithm>
#include <cmath>
#include <iostream>

#include "image2d.h"

namespace {

// A shade that Magick++ can store: [0, 1], NaN as 0. ColorGray casts
// shade * 65535 straight to a 16-bit quantum, so anything outside [0, 1] would
// wrap around instead of saturating.
double storable_shade(double v)
{
    if (std::isnan(v) || v < 0.0)
        return 0.0;
    if (v > 1.0)
        return 1.0;
    return v;
}

using Magick::Quantum;  // QuantumRange is written in terms of it

double quantum_to_unit(Quantum q) { return (double)q / (double)QuantumRange; }

}  // namespace

int image2d::load(Magick::Image& img, int type)
{
    del();
    width = (int)img.columns();
    height = (int)img.rows();
    std::cout << "loading image: " << height << "x" << width << "\n";
    data = new double[(size_t)width * height];
    if (width == 0 || height == 0)
        return 0;

    // Values come from the pixel cache of the whole picture. The cache holds the
    // direct colour of every pixel whatever the file's storage class (grey,
    // palette, 8 or 16 bits), so reading it serves every ordinary file alike.
    const Magick::PixelPacket* p = img.getConstPixels(0, 0, width, height);
    if (p == nullptr) {
        del();
        return -1;
    }
    const size_t n = (size_t)width * height;
    for (size_t i = 0; i < n; i++) {
        const Magick::PixelPacket& px = p[i];
        double v;
        switch (type) {
        case 1:
            v = quantum_to_unit(px.red);
            break;
        case 2:
            v = quantum_to_unit(px.green);
            break;
        case 3:
            v = quantum_to_unit(px.blue);
            break;
        case 5: {
            // Grey shade less the colour saturation 1 - min/max of the channels.
            v = quantum_to_unit(px.green);
            const double lo = std::min({(double)px.red, (double)px.green, (double)px.blue});
            const double hi = std::max({(double)px.red, (double)px.green, (double)px.blue});
            if (hi > lo)
                v -= 1.0 - lo / hi;
            v = std::clamp(v, 0.0, 1.0);
            break;
        }
        default:
            // The shade of the pixel's colour taken as a Magick++ ColorGray, which
            // is its green channel (equal to the grey level of a grey pixel).
            v = quantum_to_unit(px.green);
            break;
        }
        data[i] = v;
    }
    return 0;
}

namespace {

// Fills a fresh picture from a value function through its pixel cache.
template <typename ShadeOf>
void fill_picture(Magick::Image& img, int rows, int cols, ShadeOf shade_of)
{
    img.modifyImage();
    Magick::PixelPacket* p = img.getPixels(0, 0, cols, rows);
    Magick::ColorGray grey;
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
            grey.shade(storable_shade(shade_of(r, c)));
            *p++ = grey;
        }
    }
    img.syncPixels();
}

}  // namespace

int image2d::getimage(Magick::Image& out) const
{
    if (npixels() == 0)
        return -1;
    Magick::Image img(Magick::Geometry(width, height), Magick::Color("red"));
    fill_picture(img, height, width,
                 [this](int r, int c) { return data[(size_t)r * width + c]; });
    out = img;
    return 0;
}

int image2d::getimage_normalized(Magick::Image& out) const
{
    return getimage_normalized(out, std::cout);
}

int image2d::getimage_normalized(Magick::Image& out, std::ostream& log) const
{
    if (npixels() == 0)
        return -1;
    const double lo = min();
    const double scale = 1.0 / (max() - lo);
    Magick::Image img(Magick::Geometry(width, height), Magick::Color("black"));
    img.depth(8);
    img.type(Magick::GrayscaleType);
    log << "image size: " << height << " " << width << " min: " << lo << " scale: " << scale
        << "\n";
    fill_picture(img, height, width,
                 [&](int r, int c) { return (data[(size_t)r * width + c] - lo) * scale; });
    out = img;
    out.depth(8);
    out.type(Magick::GrayscaleType);
    return 0;
}

int image2d::getimage(Magick::Image& out, int x0, int y0, int x1, int y1) const
{
    std::cout << "getting cropped image\n";
    if (npixels() == 0)
        return -1;
    const int rows = x1 - x0 + 4;
    const int cols = y1 - y0 + 4;
    if (rows <= 0 || cols <= 0)
        return -1;
    Magick::Image img(Magick::Geometry(cols, rows), Magick::Color("black"));
    fill_picture(img, rows, cols,
                 [&](int r, int c) { return getpixel(x0 - 2 + r, y0 - 2 + c); });
    out = img;
    return 0;
}
