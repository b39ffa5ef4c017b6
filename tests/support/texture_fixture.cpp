/*
 * Paints each pixel from one of two noise fields, chosen by its distance from the centre, and
 * records the choice in truth. One generator fills both fields in turn, so changing the order of
 * the draws changes the canvas for a given seed.
 */
#include "texture_fixture.h"

#include <Magick++.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

const double kSliceTop = 0.0625;
const double kPi = 3.14159265358979323846;

// Mean of the (2r + 1)^2 neighbourhood, borders repeated.
std::vector<double> box_blur(const std::vector<double>& f, int rows, int cols, int r)
{
    std::vector<double> out(f.size());
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) {
            // Clamped indices repeat the border pixels, so the divisor is the same everywhere: 49
            // for r = 3.
            double sum = 0;
            for (int a = -r; a <= r; a++)
                for (int b = -r; b <= r; b++)
                    sum += f[size_t(std::clamp(i + a, 0, rows - 1)) * cols + std::clamp(j + b, 0, cols - 1)];
            out[size_t(i) * cols + j] = sum / ((2 * r + 1) * (2 * r + 1));
        }
    }
    return out;
}

}  // namespace

texture_canvas two_texture_canvas(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> grain(size_t(rows) * cols), smooth(size_t(rows) * cols);
    for (double& v : grain)
        v = uniform(rng);
    for (double& v : smooth)
        v = uniform(rng);
    // Two passes smooth more evenly than one, and each value then depends on pixels up to 6 away.
    smooth = box_blur(box_blur(smooth, rows, cols, 3), rows, cols, 3);

    texture_canvas t;
    t.slice.create(rows, cols);
    t.truth.create(rows, cols);
    const double ci = (rows - 1) / 2.0, cj = (cols - 1) / 2.0;
    const double radius = 0.3 * std::min(rows, cols);
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) {
            const size_t k = size_t(i) * cols + j;
            const bool inside = std::hypot(i - ci, j - cj) < radius;
            double v;
            if (inside) {
                // Grain in [0, 1) maps to [0.15, 0.85), centred on 0.5 like the other texture.
                v = 0.15 + 0.7 * grain[k];
            } else {
                // The phase completes a turn every 16 rows or 32 columns, which slants the
                // stripes.
                const double stripes = std::sin(2 * kPi * (i + 0.5 * j) / 16.0);
                // Stripes add up to 0.25 and noise up to 0.3 either way, so v can reach from -0.05
                // to 1.05; hence the clamp below.
                v = 0.5 + 0.25 * stripes + 0.6 * (smooth[k] - 0.5);
            }
            t.slice.data[k] = std::clamp(v, 0.0, 1.0) * kSliceTop;
            t.truth.data[k] = inside ? 1.0 : 0.0;
        }
    }
    return t;
}

void write_shade_picture(const std::string& path, const image2d& shades)
{
    Magick::Image picture;
    shades.getimage(picture);
    picture.depth(16);
    picture.write(path);
}
