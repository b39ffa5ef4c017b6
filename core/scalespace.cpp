#include "scalespace.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "parallel.h"
#include "picturefile.h"

namespace {

const double kScaleStep = 1.7;
const int kFirstLevel = 1;  // keypoint levels: those with a level on both sides
const int kLastLevel = 6;
const double kWeakResponse = 1e-6;
const double kEdgeRatio = 12.1;  // (r + 1)^2 / r for a curvature ratio r = 10
const double kCircleRadius = 10.0;
const Magick::Quantum kFullScale = 65535;  // the 16-bit quantum's full scale
const size_t kPictureQuality = 15;         // PNG: zlib level 1, adaptive filtering

// Whether a is not below (maximum) and not above (minimum) any of the 27 values
// round (x, y) in the levels below, at and above; a flat neighbourhood is both.
// REQUIRES: the three levels have one size, 1 <= x <= rows - 2, 1 <= y <= columns - 2.
bool isextremum(const image2d* const levels[3], int x, int y, double a)
{
    bool maximum = true, minimum = true;
    for (int l = 0; l < 3; l++) {
        const image2d& d = *levels[l];
        const int w = d.width;
        for (int m = x - 1; m <= x + 1; m++) {
            const double* row = d.data + (size_t)m * w;
            for (int n = y - 1; n <= y + 1; n++) {
                const double v = row[n];
                if (v > a)
                    maximum = false;
                if (v < a)
                    minimum = false;
            }
            if (!maximum && !minimum)
                return false;
        }
    }
    return true;
}

// Writes the blur pictures "sspscale<k>.png" from a thread of its own, in the order
// the blurs become ready: the detector goes on meanwhile. Each picture is made in the
// thread that finished its blur; the image library encodes one PNG at a time, so
// they are compressed at zlib level 1 with adaptive filtering (four to five times
// faster than its default, files about a fifth larger). Without a thread to spare
// the pictures are written by finish().
class blurwriter {
public:
    blurwriter() : failed(scalespace::kBlurs)
    {
        try {
            thread = std::thread([this]() { run(); });
        } catch (const std::system_error&) {
        }
    }
    // Also on the way out of a failed analysis: what was handed over is written, and
    // no blur that will not come is waited for.
    ~blurwriter() { stop(); }
    blurwriter(const blurwriter&) = delete;
    blurwriter& operator=(const blurwriter&) = delete;

    // Blur k is complete. Called from the blurring threads.
    void ready(int k, const image2d& blur)
    {
        Magick::Image picture;
        try {
            blur.getimage(picture);
            picture.quality(kPictureQuality);
        } catch (...) {
            failed[k] = std::current_exception();
            return;
        }
        std::lock_guard<std::mutex> hold(lock);
        queue.emplace_back(k, picture);
        signal.notify_one();
    }

    // Returns when every picture handed over is written; throws the first failure to
    // make or write one.
    void finish()
    {
        stop();
        while (!queue.empty()) {
            write(queue.front());
            queue.pop_front();
        }
        for (const std::exception_ptr& e : failed)
            if (e)
                std::rethrow_exception(e);
    }

private:
    typedef std::pair<int, Magick::Image> picture;

    void run()
    {
        for (;;) {
            std::unique_lock<std::mutex> hold(lock);
            signal.wait(hold, [this]() { return !queue.empty() || done; });
            if (queue.empty())
                return;
            picture next = queue.front();
            queue.pop_front();
            hold.unlock();
            write(next);
        }
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        signal.notify_all();
        if (thread.joinable())
            thread.join();
    }

    void write(picture& p)
    {
        try {
            write_picture_file(p.second, "sspscale" + std::to_string(p.first) + ".png");
        } catch (...) {
            failed[p.first] = std::current_exception();
        }
    }

    std::vector<std::exception_ptr> failed;  // per blur; each written by one thread
    std::mutex lock;
    std::condition_variable signal;
    std::deque<picture> queue;  // made, not yet written; guarded by lock
    bool done = false;          // guarded by lock
    std::thread thread;
};

}  // namespace

scalespace::scalespace() : sigma0(0) {}

scalespace::~scalespace() = default;

double scalespace::scalefactor(int k)
{
    return std::pow(kScaleStep, k);
}

int scalespace::analyze(image2d& img, double s)
{
    sigma0 = s;
    std::cout << "calculating gaussians\n";
    if (img.npixels() == 0) {
        std::cout << "ERROR scale space of an image without pixels\n";
        return -1;
    }
    double params[kBlurs];
    image2d* outs[kBlurs];
    for (int k = 0; k < kBlurs; k++) {
        params[k] = s * scalefactor(k);
        outs[k] = &gauss[k];
    }
    // The pictures are written while further blurs, then the differences and
    // extrema, are computed.
    blurwriter pictures;
    img.gaussian(params, outs, kBlurs, [&](int k) { pictures.ready(k, gauss[k]); });

    // Each level is independent of the others: its difference and derivatives are
    // computed on a core of its own.
    std::cout << "calculating diffs\n";
    parallel_for(kLevels, 0, [&](size_t j) {
        imagescale& d = diff[j];
        d.dog = gauss[j];
        d.dog.sub(&gauss[j + 1]);
        hessian(d.dog, d.dxx, d.dyy, d.dxy, d.dyx);
    });

    std::cout << "finding extremas\n";
    extrema.create(diff[0].dog.height, diff[0].dog.width);
    findextrema();
    pictures.finish();
    return 0;
}

int scalespace::getscales(std::vector<scales*>& out)
{
    for (int k = 0; k < kBlurs; k++)
        out.push_back(new scales{new image2d(gauss[k]), scalefactor(k)});
    return 0;
}

int scalespace::getfeatures(std::vector<feature>& out)
{
    if (extrema.npixels() == 0)
        return 0;
    for (int x = 0; x < extrema.height; x++)
        for (int y = 0; y < extrema.width; y++) {
            const double level = extrema.data[(size_t)x * extrema.width + y];
            if (level != 0)
                out.push_back({x, y, scalefactor((int)level)});
        }
    return 0;
}

int scalespace::print(Magick::Image& img)
{
    img.type(Magick::TrueColorType);
    // The fourth component is the opacity: full scale is fully transparent.
    img.fillColor(Magick::Color(kFullScale, 0, 0, kFullScale));
    img.strokeColor(Magick::Color(kFullScale, 0, 0, 0));
    img.strokeWidth(2);
    std::list<Magick::Drawable> circles;
    int count = 0;
    if (extrema.npixels() > 0) {
        for (int x = 0; x < extrema.height; x++)
            for (int y = 0; y < extrema.width; y++) {
                const double level = extrema.data[(size_t)x * extrema.width + y];
                if (level == 0)
                    continue;
                const double radius = kCircleRadius * scalefactor((int)level);
                // A circle whose lowest point falls below the last row is left out.
                if (x + radius < extrema.height) {
                    circles.push_back(Magick::DrawableCircle(y, x, y, x + radius));
                    count++;
                }
            }
    }
    if (!circles.empty())
        img.draw(circles);
    std::cout << "drew " << count << " circles\n";
    return 0;
}

int scalespace::clear()
{
    extrema.del();
    return 0;
}

int scalespace::findextrema()
{
    const int rows = extrema.height;
    const int cols = extrema.width;
    if (extrema.npixels() == 0 || rows < 3 || cols < 3)
        return filter();
    for (int l = kFirstLevel - 1; l <= kLastLevel + 1; l++) {
        const image2d& d = diff[l].dog;
        if (d.npixels() == 0 || d.height != rows || d.width != cols) {
            std::cout << "ERROR difference level " << l << " is not of the map's size\n";
            return -1;
        }
    }
    // Rows are independent: each writes only its own row of the map. A pixel keeps
    // the highest level at which it is an extremum, as a walk of the levels upwards
    // that overwrites leaves it.
    parallel_for((size_t)(rows - 2), 0, [&](size_t r) {
        const int x = (int)r + 1;
        double* out = extrema.data + (size_t)x * cols;
        for (int y = 1; y < cols - 1; y++) {
            for (int level = kLastLevel; level >= kFirstLevel; level--) {
                const image2d* const three[3] = {&diff[level - 1].dog, &diff[level].dog,
                                                 &diff[level + 1].dog};
                const double a = diff[level].dog.data[(size_t)x * cols + y];
                if (isextremum(three, x, y, a)) {
                    out[y] = level;
                    break;
                }
            }
        }
    });
    return filter();
}

int scalespace::filter()
{
    const int rows = extrema.npixels() > 0 ? extrema.height : 0;
    const int cols = extrema.npixels() > 0 ? extrema.width : 0;
    // A level outside the stack (never one the search sets) has no response.
    const auto response = [&](int x, int y, int level) {
        return level > 0 && level < kLevels ? std::fabs(diff[level].dxy.getpixel(x, y)) : 0.0;
    };

    // Weak responses go first; the others give the statistics of the threshold.
    long edges = 0;
    long count = 0;
    double sum = 0, least = 1000, most = 0;
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < cols; y++) {
            double& e = extrema.data[(size_t)x * cols + y];
            const int level = (int)e;
            if (level == 0)
                continue;
            const double v = response(x, y, level);
            if (v < kWeakResponse) {
                e = 0;
                edges++;
                continue;
            }
            count++;
            sum += v;
            least = std::min(least, v);
            most = std::max(most, v);
        }
    const double mean = sum / count;
    double var = 0;
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < cols; y++) {
            const int level = (int)extrema.data[(size_t)x * cols + y];
            if (level == 0)
                continue;
            const double d = mean - response(x, y, level);
            var += d * d;
        }
    var /= count;
    std::cout << "average " << mean << " sd " << var << "\n";
    const double threshold = mean - std::sqrt(var);
    std::cout << "removed: " << edges << " edge points\n";
    std::cout << "removing below " << threshold << "\n";
    std::cout << "min, max " << least << " " << most << "\n";

    long removed = 0;
    for (int x = 0; x < rows; x++)
        for (int y = 0; y < cols; y++) {
            double& e = extrema.data[(size_t)x * cols + y];
            const int level = (int)e;
            if (level == 0)
                continue;
            if (threshold > response(x, y, level) || checkedge(x, y) == 1) {
                e = 0;
                removed++;
            }
        }
    std::cout << "removed: " << removed << " points\n";
    return 0;
}

int scalespace::checkedge(int x, int y)
{
    const int level = (int)extrema.getpixel(x, y);
    if (level < 0 || level >= kLevels)
        return 0;
    const imagescale& d = diff[level];
    const double dxx = d.dxx.getpixel(x, y);
    const double dyy = d.dyy.getpixel(x, y);
    const double dxy = d.dxy.getpixel(x, y);
    const double trace = dxx + dyy;
    const double ratio = trace * trace / (dxx * dyy - dxy * dxy);
    return ratio > kEdgeRatio ? 1 : 0;
}

int scalespace::hessian(image2d& src, image2d& dxx, image2d& dyy, image2d& dxy, image2d& dyx)
{
    const int R = src.height, C = src.width;
    if (src.npixels() == 0 || R < 3 || C < 3) {
        // Too small for the direct form below: through the first differences.
        image2d c, d;
        dximage(src, c);
        dyimage(src, d);
        dximage(c, dxx);
        dximage(d, dyx);
        dyimage(d, dyy);
        dyimage(c, dxy);
        return 0;
    }
    // The second differences of the first differences c = dximage(src) (R - 1 rows,
    // row 0 zero) and d = dyimage(src) (C - 1 columns, column 0 zero), each value of c
    // and d computed where it is used, by the same operations, so that the results are
    // those of the two steps without their two images.
    const double* s = src.data;
    const auto c = [&](int x, int y) {
        return x == 0 ? 0.0 : s[(size_t)(x - 1) * C + y] - s[(size_t)(x + 1) * C + y];
    };
    const auto d = [&](int x, int y) {
        return y == 0 ? 0.0 : s[(size_t)x * C + y - 1] - s[(size_t)x * C + y + 1];
    };
    dxx.create(R - 2, C);
    for (int x = 1; x <= R - 3; x++)
        for (int y = 0; y < C; y++)
            dxx.data[(size_t)x * C + y] = c(x - 1, y) - c(x + 1, y);
    dyx.create(R - 1, C - 1);
    for (int x = 1; x <= R - 2; x++)
        for (int y = 0; y <= C - 2; y++)
            dyx.data[(size_t)x * (C - 1) + y] = d(x - 1, y) - d(x + 1, y);
    dyy.create(R, C - 2);
    for (int x = 0; x < R; x++)
        for (int y = 1; y <= C - 3; y++)
            dyy.data[(size_t)x * (C - 2) + y] = d(x, y - 1) - d(x, y + 1);
    dxy.create(R - 1, C - 1);
    for (int x = 0; x <= R - 2; x++)
        for (int y = 1; y <= C - 2; y++)
            dxy.data[(size_t)x * (C - 1) + y] = c(x, y - 1) - c(x, y + 1);
    return 0;
}

int scalespace::dximage(image2d& src, image2d& out)
{
    const int rows = src.npixels() > 0 ? src.height : 0;
    const int cols = src.npixels() > 0 ? src.width : 0;
    out.create(rows > 0 ? rows - 1 : 0, cols);
    for (int x = 1; x < rows - 1; x++) {
        const double* above = src.data + (size_t)(x - 1) * cols;
        const double* below = src.data + (size_t)(x + 1) * cols;
        double* o = out.data + (size_t)x * cols;
        for (int y = 0; y < cols; y++)
            o[y] = above[y] - below[y];
    }
    return 0;
}

int scalespace::dyimage(image2d& src, image2d& out)
{
    const int rows = src.npixels() > 0 ? src.height : 0;
    const int cols = src.npixels() > 0 ? src.width : 0;
    out.create(rows, cols > 0 ? cols - 1 : 0);
    if (cols < 3)
        return 0;
    for (int x = 0; x < rows; x++) {
        const double* s = src.data + (size_t)x * cols;
        double* o = out.data + (size_t)x * (cols - 1);
        for (int y = 1; y < cols - 1; y++)
            o[y] = s[y - 1] - s[y + 1];
    }
    return 0;
}
