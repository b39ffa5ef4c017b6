#ifndef CANVAS_SAMPLES_H
#define CANVAS_SAMPLES_H

// Co-occurrence samples of a two-texture canvas, as the sample collector would
// store them under a mask drawn on its truth: the record of every step-th pixel
// whose 14 x 14 truth block is all first texture (good) or all second (bad). Header
// only: it needs the classification library, which not every test binary links.

#include <string>
#include <vector>

#include "GLCP.h"
#include "databuffer.h"
#include "image2d.h"

struct canvas_samples {
    std::vector<std::string> good;
    std::vector<std::string> bad;
};

// image: the picture as the program reads it (values in [0, 1]); truth: 1 on the
// first texture, 0 on the second.
inline canvas_samples collect_canvas_samples(image2d& image, const image2d& truth, int step = 2)
{
    canvas_samples s;
    GLCP g;
    databuffer b;
    for (int i = 8; i < image.height - 8; i += step) {
        for (int j = 8; j < image.width - 8; j += step) {
            const double t = truth.getpixel(i, j);
            bool uniform = true;
            for (int r = i - 7; r < i + 7 && uniform; r++)
                for (int c = j - 7; c < j + 7 && uniform; c++)
                    uniform = truth.getpixel(r, c) == t;
            if (!uniform || g.init(&image, i, j, 14) != 0)
                continue;
            g.serialize(b);
            (t > 0.5 ? s.good : s.bad).emplace_back(b.getptr(), b.size());
        }
    }
    return s;
}

#endif
