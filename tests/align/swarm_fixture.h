#ifndef SWARM_FIXTURE_H
#define SWARM_FIXTURE_H

// Synthetic image stacks with a known translation for the swarm tests.
//
// Each slice pair is cut from one smooth random picture (blurred white noise, a
// different picture per slice pair): the first slice at the picture's centre, the
// second so that row r, column c of the first equals row r - dx, column c - dy of
// the second. Both are equalised together into [0, 1), as the registration tools
// do before a run.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "image2d.h"

struct swarmstacks {
    std::vector<std::unique_ptr<image2d>> own;
    std::vector<image2d*> stack1;
    std::vector<image2d*> stack2;
    image2d mask1;
    image2d mask2;
};

// Smooth texture: white noise from a fixed generator, box-blurred three times.
inline std::vector<double> swarm_texture(int rows, int cols, uint32_t seed, int radius)
{
    std::vector<double> a((size_t)rows * cols), b(a.size());
    uint32_t state = seed * 2654435761u + 12345u;
    for (double& v : a) {
        state = state * 1664525u + 1013904223u;
        v = (double)(state >> 8) / 16777216.0;
    }
    for (int pass = 0; pass < 3; pass++) {
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++) {
                double s = 0;
                int n = 0;
                for (int k = std::max(0, c - radius); k <= std::min(cols - 1, c + radius); k++, n++)
                    s += a[(size_t)r * cols + k];
                b[(size_t)r * cols + c] = s / n;
            }
        }
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++) {
                double s = 0;
                int n = 0;
                for (int k = std::max(0, r - radius); k <= std::min(rows - 1, r + radius); k++, n++)
                    s += b[(size_t)k * cols + c];
                a[(size_t)r * cols + c] = s / n;
            }
        }
    }
    return a;
}

// Ranks the pixels of both images together and maps rank i of n to i / n.
inline void swarm_equalise(image2d& a, image2d& b)
{
    size_t na = (size_t)a.height * a.width, nb = (size_t)b.height * b.width;
    std::vector<std::pair<double, size_t>> v;
    for (size_t i = 0; i < na; i++) v.push_back({a.data[i], i});
    for (size_t i = 0; i < nb; i++) v.push_back({b.data[i], na + i});
    std::sort(v.begin(), v.end());
    for (size_t r = 0; r < v.size(); r++) {
        double e = (double)r / (double)v.size();
        if (v[r].second < na)
            a.data[v[r].second] = e;
        else
            b.data[v[r].second - na] = e;
    }
}

// slices pairs of rows x cols images; slice 2 is shifted by (dx, dy).
inline void make_swarmstacks(swarmstacks& st, int slices, int rows, int cols, int dx, int dy,
                             uint32_t seed = 7, int radius = 5)
{
    const int margin = 48;
    const int prows = rows + 2 * margin, pcols = cols + 2 * margin;
    for (int s = 0; s < slices; s++) {
        std::vector<double> pic = swarm_texture(prows, pcols, seed + 101 * s, radius);
        auto a = std::make_unique<image2d>();
        auto b = std::make_unique<image2d>();
        a->create(rows, cols);
        b->create(rows, cols);
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++) {
                a->data[(size_t)r * cols + c] = pic[(size_t)(r + margin) * pcols + c + margin];
                b->data[(size_t)r * cols + c] =
                    pic[(size_t)(r + margin + dx) * pcols + c + margin + dy];
            }
        }
        swarm_equalise(*a, *b);
        st.stack1.push_back(a.get());
        st.stack2.push_back(b.get());
        st.own.push_back(std::move(a));
        st.own.push_back(std::move(b));
    }
    st.mask1.create(rows, cols);
    st.mask1.setall(1.0);
    st.mask2.create(rows, cols);
    st.mask2.setall(1.0);
}

#endif
