#ifndef TEXTURE_FIXTURE_H
#define TEXTURE_FIXTURE_H

// A canvas of two textures in known regions, for the classification tests: what the
// sample collector learns from and what the labellers should paint back.
//
//     texture_canvas t = two_texture_canvas(96, 128);
//     write_set(dir.path(), {{3, 1, t.slice}});          // aligned_sets.h
//     write_shade_picture(dir.file("mask.png"), t.truth); // light on the first texture
//
// The first texture is fine grain (pixel-scale noise, high contrast at any distance);
// the second is coarse (slanted stripes of period 16 over smooth noise, low contrast
// across short distances, strongly directional). Both span about the same grey
// levels, so the mean alone does not tell them apart.

#include <string>

#include "image2d.h"

struct texture_canvas {
    // rows x cols, stored scaled into [0, 0.0625] as the suite's slices come: the
    // sample collector and the labellers stretch that range onto [0, 1].
    image2d slice;
    // 1 where the first texture lies (inside a disc centred on the canvas, radius
    // 0.3 x the shorter side), 0 where the second lies.
    image2d truth;
};

// Deterministic for (rows, cols, seed).
texture_canvas two_texture_canvas(int rows, int cols, unsigned seed = 1);

// Writes shades (values in [0, 1]) as a 16-bit grey picture; the format follows the
// name's extension (".png").
void write_shade_picture(const std::string& path, const image2d& shades);

#endif
