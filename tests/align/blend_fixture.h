#ifndef BLEND_FIXTURE_H
#define BLEND_FIXTURE_H

// Tile weights as the assembly marks them before smoothing, for the blending tests
// and benchmark.

#include <memory>
#include <vector>

#include "alignimage.h"
#include "image2d.h"

struct rect {
    int x, y, h, w;  // placement and size of a tile in the set
};

// Masks and weights of tiles with full content placed as given, as the assembly
// marks them.
struct marked {
    image2d mask, overlap;
    std::vector<std::unique_ptr<image2d>> weights;

    marked(int rows, int cols, const std::vector<rect>& tiles)
    {
        alignimage a;
        mask.create(rows, cols);
        overlap.create(rows, cols);
        for (const rect& r : tiles) {
            image2d map;
            map.create(r.h, r.w);
            map.setall(1.0);
            weights.emplace_back(new image2d(mask));
            a.addimage_mark(map, *weights.back(), mask, overlap,
                            alignimage::transrange{double(r.x), double(r.y), double(r.x),
                                                   double(r.y)},
                            r.h, r.w);
        }
    }
    std::vector<image2d*> copies(std::vector<std::unique_ptr<image2d>>& keep) const
    {
        std::vector<image2d*> out;
        for (const auto& w : weights) {
            keep.emplace_back(new image2d(*w));
            out.push_back(keep.back().get());
        }
        return out;
    }
};

#endif
