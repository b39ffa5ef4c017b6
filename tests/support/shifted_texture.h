#ifndef SHIFTED_TEXTURE_H
#define SHIFTED_TEXTURE_H

// A textured picture and a shifted copy of it, for matching descriptors between two
// images (core tests and bench/imagesift_bench). Header only: the core tests link
// no support sources.
//
//     shifted_pair p = shifted_texture(512, 22, -34, 4);
//     // p.a(r, c) == p.b(r - 22, c + 34) wherever both exist
//
// The texture is coarse elongated blobs (15 to 45 pixels across their shorter axis,
// at the scale the scale-space detector sees in a 512-pixel picture), fine grain
// (2 to 6 pixels) and a faint noise, in [0.05, 0.95].

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "image2d.h"

struct shifted_pair {
    image2d a;
    image2d b;
};

// Adds count elongated Gaussian blobs of random place, direction and sign to the
// rows x cols values v: shorter standard deviation in [smin, smin + srange) pixels,
// longer 1.5 to 3.5 times that, height amp.
inline void add_texture_blobs(std::vector<double>& v, int rows, int cols, int count, double smin, double srange,
                              double amp, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int n = 0; n < count; n++) {
        const double cx = u(rng) * rows, cy = u(rng) * cols;
        const double s1 = smin + srange * u(rng), s2 = s1 * (1.5 + 2 * u(rng));
        const double a = u(rng) * M_PI, h = u(rng) < 0.5 ? -amp : amp;
        const double ca = std::cos(a), sa = std::sin(a);
        const int reach = (int)(3 * s2) + 1;
        for (int x = std::max(0, (int)cx - reach); x < std::min(rows, (int)cx + reach); x++)
            for (int y = std::max(0, (int)cy - reach); y < std::min(cols, (int)cy + reach); y++) {
                const double p = (x - cx) * ca + (y - cy) * sa, q = -(x - cx) * sa + (y - cy) * ca;
                v[(size_t)x * cols + y] += h * std::exp(-p * p / (2 * s2 * s2) - q * q / (2 * s1 * s1));
            }
    }
}

// A rows x cols texture, deterministic for the seed; one fine grain blob per
// grain_area pixels, of height grain_amp against the coarse blobs' 1.
inline image2d texture_canvas(int rows, int cols, unsigned seed, int grain_area = 60, double grain_amp = 0.3)
{
    std::mt19937 rng(seed);
    std::vector<double> v((size_t)rows * cols, 0.0);
    add_texture_blobs(v, rows, cols, rows * cols / 3000, 15, 30, 1.0, rng);
    add_texture_blobs(v, rows, cols, rows * cols / grain_area, 2, 4, grain_amp, rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double& x : v)
        x += 0.05 * u(rng);
    const double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
    for (double& x : v)
        x = 0.05 + 0.9 * (x - lo) / (hi - lo);
    image2d img;
    img.loadcopy(v.data(), rows, cols);
    return img;
}

// Two side x side crops of one texture canvas; b's content lies drow rows and dcol
// columns further on, so a(r, c) == b(r - drow, c - dcol). REQUIRES: |drow|, |dcol|
// at most 48.
inline shifted_pair shifted_texture(int side, int drow, int dcol, unsigned seed, int grain_area = 60,
                                    double grain_amp = 0.3)
{
    const int margin = 48;
    const image2d c = texture_canvas(side + 2 * margin, side + 2 * margin, seed, grain_area, grain_amp);
    shifted_pair p;
    p.a.create(side, side);
    p.b.create(side, side);
    for (int x = 0; x < side; x++)
        for (int y = 0; y < side; y++) {
            p.a.data[(size_t)x * side + y] = c.data[(size_t)(x + margin) * c.width + y + margin];
            p.b.data[(size_t)x * side + y] = c.data[(size_t)(x + margin + drow) * c.width + y + margin + dcol];
        }
    return p;
}

#endif
