// The per-pixel classifier and the class map operations.
//
// Order of a thread's pixels. Thread t owns the linear indices f = t x step + j x M,
// M = 8 x step. Any two of them differ by a multiple of M, so from a pixel (x, y) of
// the thread the pixel (x + a, y + b) belongs to it too whenever a x cols + b is a
// multiple of M. The thread picks the shortest such step (a, b) (fewest rows plus
// columns; (1, 0) when cols is a multiple of M) and walks its pixels in chains of
// that step, so the co-occurrence window moves by a few rows and columns from one
// pixel to the next. Which pixels a thread classifies, and how many it skips, are as
// the interleaved indices give them; only the order within a thread differs.

#include "GLCPimage.h"

#include <Magick++.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "GLCPsliding.h"
#include "fatal.h"
#include "matrix.h"

namespace {

const int kThreads = 8;
const int kWindow = 14;
const int kMaxSteps = 30;   // longest series the thread buffers hold
const int kSeriesWidth = 7; // values a step the classifier accepts

int selected_width(const GLCP::mask& m, int ndeltas)
{
    return (m.entropy + m.contrast + m.correlation + m.power) * ndeltas + m.mean;
}

bool mask_ok(const GLCP::mask& m)
{
    for (int f : {m.entropy, m.contrast, m.correlation, m.power, m.mean})
        if (static_cast<unsigned>(f) > 1u)
            return false;
    return true;
}

// The shortest step (a, b) between pixels of one thread, as above.
void chain_step(int rows, int cols, int M, int& a, int& b)
{
    a = 0;
    b = M;
    int best = M;
    for (int da = 1; da <= M && da < rows; da++) {
        const int b0 = static_cast<int>(((-static_cast<long>(da) * cols) % M + M) % M);
        for (int db : {b0, b0 - M}) {
            const int cost = da + std::abs(db);
            if (cost < best) {
                best = cost;
                a = da;
                b = db;
            }
        }
    }
}

[[noreturn]] void series_width_report(const GLCP::mask& m, int rows, int cols)
{
    fatal_once();
    std::cout << "ERROR fj;klafkldns\n"
              << m.entropy << "\n"
              << m.contrast << "\n"
              << m.correlation << "\n"
              << m.power << "\n"
              << m.mean << "\n"
              << "\n\n"
              << rows << " " << cols << "\n";
    fatal_exit(1);
}

using Magick::Quantum;  // QuantumRange is written in terms of it

bool covers(Magick::Image& picture, const image2d& map)
{
    return static_cast<long>(picture.rows()) >= map.height && static_cast<long>(picture.columns()) >= map.width;
}

}  // namespace

GLCPimage::GLCPimage() : source(nullptr), models(nullptr), threadstart(pthread_create) {}

GLCPimage::~GLCPimage() = default;

long GLCPimage::classifyimage(image2d* src, dbhmm* set, GLCP::mask& mask, int step, image2d* roi)
{
    if (step < 1) {
        std::cout << "ERROR pixel step " << step << " is below 1\n";
        return -1;
    }
    if (roi != nullptr && (roi->height != src->height || roi->width != src->width)) {
        std::cout << "ERROR region of " << roi->height << "x" << roi->width << " does not match the image of "
                  << src->height << "x" << src->width << "\n";
        return -1;
    }
    if (!mask_ok(mask)) {
        // The feature series' own check, with its message.
        GLCP probe;
        std::vector<double*> none;
        int n;
        probe.getfeaturets(none, mask, n);
    }

    classmap.create(src->height, src->width);
    std::cout << "images initialized\n"
              << "selected metrics\n";
    if (mask.mean)
        std::cout << "mean\n";
    if (mask.entropy)
        std::cout << "entropy\n";
    if (mask.contrast)
        std::cout << "contrast\n";
    if (mask.correlation)
        std::cout << "correlation\n";
    if (mask.power)
        std::cout << "power\n";
    std::cout << "init " << kThreads << " threads\n";

    source = src;
    models = set;
    std::vector<dbhmm::thread_d> scratch;
    set->prepthread(kThreads, kMaxSteps, scratch);
    std::cout << "db preped\n";

    // Every model must read the series the threads will give it: a model of another
    // dimension would read past a step.
    const int ndeltas = 3;  // deltas 2, 4 and 6 of the 14-pixel window
    if (selected_width(mask, ndeltas) == kSeriesWidth) {
        for (auto& kv : set->models) {
            int N, D;
            kv.second->size(N, D);
            if (D != kSeriesWidth) {
                std::cout << "ERROR the model of class " << kv.first << " reads " << D
                          << " values a step, the mask selects " << kSeriesWidth << "\n";
                set->cleanthreaddata(scratch);
                return -1;
            }
        }
    }

    std::atomic<int> stop{0};
    std::vector<thread_d> work(kThreads);
    for (int t = 0; t < kThreads; t++) {
        thread_d& d = work[t];
        d.source = src;
        d.classmap = &classmap;
        d.roi = roi;
        d.mask = mask;
        d.models = set;
        d.scratch = scratch[t];
        d.mod = kThreads;
        d.step = step;
        d.start = t * step;
        d.stop = &stop;
    }

    int started = 0;
    int failed = -1;
    for (int t = 0; t < kThreads; t++) {
        std::cout << ("starting thread " + std::to_string(t) + "\n");
        if (threadstart(&work[t].id, nullptr, pt_GLCPimstart, &work[t]) != 0) {
            failed = t;
            break;
        }
        std::cout << "started\n";
        started++;
    }
    if (failed >= 0)
        stop = 1;
    else
        std::cout << "threads startec\n";
    bool joined = true;
    for (int t = 0; t < started; t++) {
        if (pthread_join(work[t].id, nullptr) != 0) {
            std::cout << "ERROR could not join classification thread " << t << "\n";
            joined = false;
        }
    }
    set->cleanthreaddata(scratch);
    if (failed >= 0) {
        std::cout << "ERROR could not start classification thread " << failed << "\n";
        return -1;
    }
    return joined ? 0 : -1;
}

void* GLCPimage::pt_GLCPimstart(void* description)
{
    // Each progress line leaves in one piece, so lines of different threads may
    // come in any order but never break into one another.
    std::cout << ("thread " + std::to_string(static_cast<unsigned long>(pthread_self())) + " started\n");
    GLCPimstart(static_cast<thread_d*>(description));
    return nullptr;
}

long GLCPimage::GLCPimstart(GLCPimage::thread_d* d)
{
    image2d* src = d->source;
    const int rows = src->height, cols = src->width;
    std::cout << ("thread " + std::to_string(d->start) + " starting " + std::to_string(rows) + " " +
                  std::to_string(cols) + " step " + std::to_string(d->step) + " mod " + std::to_string(d->mod) +
                  "\n");
    long skipped = 0;

    GLCPsliding window;
    window.bind(src, kWindow, &d->mask);
    std::vector<matrix> series(8);

    const long total = static_cast<long>(rows) * cols;
    const long M = static_cast<long>(d->step) * d->mod;
    int a, b;
    chain_step(rows, cols, static_cast<int>(M), a, b);
    double* map = d->classmap->data;

    auto visit = [&](int x, int y) {
        const size_t f = static_cast<size_t>(x) * cols + y;
        if (d->roi != nullptr && !(d->roi->data[f] > 0.5)) {
            map[f] = -1;
            skipped++;
            return;
        }
        if (window.moveto(x, y) != 0) {
            map[f] = -1;
            return;
        }
        const int n = window.series(d->mask, series);
        if (n != kSeriesWidth)
            series_width_report(d->mask, n, 1);
        map[f] = d->models->classify_t(series, d->scratch) != 0 ? 1 : -1;
    };

    for (long f = d->start; f < total; f += M) {
        if (d->stop->load(std::memory_order_relaxed))
            break;
        const int x = static_cast<int>(f / cols), y = static_cast<int>(f % cols);
        const int px = x - a, py = y - b;
        if (px >= 0 && px < rows && py >= 0 && py < cols)
            continue;  // visited in the chain of an earlier pixel
        for (int cx = x, cy = y; cx >= 0 && cx < rows && cy >= 0 && cy < cols; cx += a, cy += b)
            visit(cx, cy);
    }
    std::cout << ("skipped " + std::to_string(skipped) + "\n");
    return 0;
}

long GLCPimage::classify_vote(int r)
{
    const int rows = classmap.height, cols = classmap.width;
    std::cout << "voteing " << rows << " " << cols << "\n";
    image2d voted;
    voted.create(rows, cols);
    if (classmap.npixels() == 0) {
        classmap.load(&voted);
        return 0;
    }
    const double* old = classmap.data;
    for (int k = 0; k < rows; k++) {
        for (int b = 0; b < cols; b++) {
            if (!(k - r >= 0 && b - r >= 1 && k + r <= rows - 1 && b + r <= cols - 1))
                continue;
            long positive = 0, negative = 0;
            for (int c = k - r; c <= k + r - 1; c++) {
                for (int g = b - r; g <= b + r - 1; g++) {
                    const double dc = c - k, dg = g - b;
                    if (!(std::sqrt(dc * dc + dg * dg) < r))
                        continue;
                    const double v = old[static_cast<size_t>(c) * cols + g];
                    if (v > 0.5)
                        positive++;
                    else if (v < -0.5)
                        negative++;
                }
            }
            voted.data[static_cast<size_t>(k) * cols + b] = positive > negative ? 1 : -1;
        }
    }
    classmap.load(&voted);
    return 0;
}

long GLCPimage::load(Magick::Image& picture)
{
    const int rows = static_cast<int>(picture.rows()), cols = static_cast<int>(picture.columns());
    classmap.create(rows, cols);
    std::cout << "loading classmap " << rows << " " << cols << "\n";
    if (classmap.npixels() == 0)
        return 0;
    const Magick::PixelPacket* p = picture.getConstPixels(0, 0, cols, rows);
    for (size_t k = 0; k < classmap.npixels(); k++)
        classmap.data[k] = p[k].red > p[k].blue ? 1 : -1;
    return 0;
}

long GLCPimage::overlay(Magick::Image& picture)
{
    const int rows = classmap.height, cols = classmap.width;
    std::cout << "GLCP overlay size " << rows << " " << cols << "\n";
    if (!covers(picture, classmap)) {
        std::cout << "ERROR picture of " << picture.rows() << "x" << picture.columns()
                  << " is smaller than the class map\n";
        return -1;
    }
    picture.type(Magick::TrueColorType);
    if (classmap.npixels() == 0)
        return 0;
    const Magick::PixelPacket red = Magick::Color("red");
    const Magick::PixelPacket blue = Magick::Color("blue");
    picture.modifyImage();
    Magick::PixelPacket* p = picture.getPixels(0, 0, cols, rows);
    for (size_t k = 0; k < classmap.npixels(); k++) {
        const double c = classmap.data[k];
        if (c > 0.5)
            p[k] = red;
        else if (c < -0.5)
            p[k] = blue;
    }
    picture.syncPixels();
    return 0;
}

long GLCPimage::seperate_histogram(Magick::Image& picture)
{
    const int rows = classmap.height, cols = classmap.width;
    if (!covers(picture, classmap)) {
        std::cout << "ERROR picture of " << picture.rows() << "x" << picture.columns()
                  << " is smaller than the class map\n";
        return -1;
    }
    if (classmap.npixels() == 0)
        return 0;
    picture.modifyImage();
    Magick::PixelPacket* p = picture.getPixels(0, 0, cols, rows);
    for (size_t k = 0; k < classmap.npixels(); k++) {
        // The shade of a pixel as Magick::ColorGray reads it: its green channel.
        const double s = static_cast<double>(p[k].green) / QuantumRange;
        const double v = classmap.data[k] > 0 ? s * 0.5 + 0.5 : s * 0.5;
        const Magick::Quantum q = static_cast<Magick::Quantum>(v * QuantumRange + 0.5);
        p[k].red = p[k].green = p[k].blue = q;
    }
    picture.syncPixels();
    return 0;
}
