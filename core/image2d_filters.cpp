// Neighbourhood and spectral operations of image2d: Gaussian smoothing and
// convolution in the frequency domain (FFTW 3), difference-of-Gaussians, direct
// correlation, median, edge magnitude, bilinear sampling, low-resolution
// reduction, the quantising conversions of the stored image record and the
// 64-bin mutual information of two windows.
//
// Spectral work is done on the image zero-padded to 2R x 2C, so the circular
// convolution of the FFT never wraps the image onto itself. The half-spectrum of
// a 2R x 2C real array has 2R rows of C + 1 complex values; FFTW's transforms are
// unnormalised, so inverse results are divided by 4RC.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clampedint.h"
#include "fatal.h"
#include "fftwplan.h"
#include "image2d.h"
#include "parallel.h"
#include "picturefile.h"

namespace {

// The image zero-padded to 2R x 2C, transformed forward into spectrum (2R x (C + 1)).
void forward_padded(const double* img, int R, int C, double* padded, fftw_complex* spectrum)
{
    fftw_plan p = fftw_plan_forward(2 * R, 2 * C, padded, spectrum);
    std::fill(padded, padded + (size_t)4 * R * C, 0.0);
    for (int x = 0; x < R; x++)
        std::copy(img + (size_t)x * C, img + (size_t)(x + 1) * C, padded + (size_t)x * 2 * C);
    fftw_execute(p);
    fftw_plan_destroy(p);
}

// Inverse transform of spectrum (destroyed) into the 2R x 2C buffer padded.
void inverse_padded(int R, int C, fftw_complex* spectrum, double* padded)
{
    fftw_plan p = fftw_plan_inverse(2 * R, 2 * C, spectrum, padded);
    fftw_execute(p);
    fftw_plan_destroy(p);
}

// Filters the image in the frequency domain: its zero-padded spectrum (2R x (C + 1))
// is changed in place by multiply(spectrum, n), then transformed back into padded
// (2R x 2C, not normalised: 4RC times the filtered image).
template <typename Multiply>
void filter_padded(const double* img, int R, int C, double* padded, Multiply multiply)
{
    const size_t n = (size_t)2 * R * (C + 1);
    fftw_buffer<fftw_complex> spectrum(n);
    forward_padded(img, R, C, padded, spectrum.get());
    multiply(spectrum.get(), n);
    inverse_padded(R, C, spectrum.get(), padded);
}

std::string format_tag(const char* fmt, double v)
{
    const int n = std::snprintf(nullptr, 0, fmt, v);
    std::string s((size_t)n + 1, '\0');
    std::snprintf(&s[0], s.size(), fmt, v);
    s.resize((size_t)n);
    return s;
}

[[noreturn]] void quantiser_nan_stop(size_t index)
{
    std::cout << "ERROR quantize: nan value at pixel " << index << "\n";
    fatal_exit(1);
}

}  // namespace

// Fills columns 0 .. ncols - 1 of the R x C frequency filter (row stride C).
// The spectral filters read only the first C / 2 + 1 columns of it (the
// half-spectrum), so they fill no more.
static void fill_gaussf(double* H, double s, int R, int C, int ncols)
{
    const double rc = (double)R * (double)C;
    for (int k = 0; k < R; k++) {
        const int kk = k <= R / 2 ? k : R - k;
        const double fk = (double)kk / R;
        for (int l = 0; l < ncols; l++) {
            const int ll = l <= C / 2 ? l : C - l;
            const double fl = (double)ll / C;
            const double v = std::exp(-2.0 * s * rc * (fk * fk + fl * fl));
            if (v > 1.0)
                std::cout << "ERROR gauss function " << k << " " << l << " " << v << "\n";
            H[(size_t)k * C + l] = v;
        }
    }
}

int image2d::creategaussf(double* H, double s, int R, int C)
{
    fill_gaussf(H, s, R, C, C);
    return 0;
}

int image2d::convolute(const double* H)
{
    if (npixels() == 0)
        return -1;
    const int R = height;
    const int C = width;
    fftw_buffer<double> padded((size_t)4 * R * C);
    filter_padded(data, R, C, padded.get(), [&](fftw_complex* S, size_t) {
        for (int i = 0; i < 2 * R; i++) {
            for (int j = 0; j <= C; j++) {
                const double h = H[(size_t)i * 2 * C + j];
                S[(size_t)i * (C + 1) + j][0] *= h;
                S[(size_t)i * (C + 1) + j][1] *= h;
            }
        }
    });
    const double norm = 4.0 * R * C;
    for (int x = 0; x < R; x++)
        for (int y = 0; y < C; y++)
            data[(size_t)x * C + y] = padded.get()[(size_t)x * 2 * C + y] / norm;
    return 0;
}

int image2d::convolute(const double (*K)[2])
{
    if (npixels() == 0)
        return -1;
    const int R = height;
    const int C = width;
    fftw_buffer<double> padded((size_t)4 * R * C);
    filter_padded(data, R, C, padded.get(), [K](fftw_complex* S, size_t n) {
        for (size_t i = 0; i < n; i++) {
            const double re = S[i][0] * K[i][0] - S[i][1] * K[i][1];
            const double im = S[i][0] * K[i][1] + S[i][1] * K[i][0];
            S[i][0] = re;
            S[i][1] = im;
        }
    });
    const double norm = 4.0 * R * C;
    double* P = padded.get();
    for (size_t i = 0; i < (size_t)4 * R * C; i++) {
        P[i] = std::fabs(P[i]) / norm;
        if (P[i] > 1.00001) {
            std::cout << "ERROR 1 range: " << P[i] << "\n";
            fatal_exit(1);
        }
    }
    for (int x = 0; x < R; x++)
        for (int y = 0; y < C; y++)
            data[(size_t)x * C + y] = P[(size_t)x * 2 * C + y];
    return 0;
}

int image2d::gaussian(double s)
{
    const size_t n = npixels();
    if (n == 0)
        return -1;
    for (size_t i = 0; i < n; i++) {
        if (data[i] > 1.0001) {
            std::cout << "ERROR range1: " << data[i] << "\n";
            fatal_exit(1);
        }
        if (data[i] > 1.0)
            data[i] = 1.0;
    }
    const int R = height;
    const int C = width;
    std::cout << "calculating gaussian " << s << " image sz: " << R << "x" << C << "\n";
    fftw_buffer<double> H((size_t)4 * R * C);
    fill_gaussf(H.get(), s, 2 * R, 2 * C, C + 1);
    convolute(H.get());
    for (size_t i = 0; i < n; i++) {
        if (data[i] > 1.004) {
            std::cout << "ERROR range: " << data[i] << "\n";
            fatal_exit(1);
        }
        if (data[i] > 1.0)
            data[i] = 1.0;
    }
    return 0;
}

int image2d::gaussian(const double* s, image2d** out, int n)
{
    return gaussian(s, out, n, std::function<void(int)>());
}

int image2d::gaussian(const double* s, image2d** out, int n, const std::function<void(int)>& done)
{
    if (npixels() == 0)
        return -1;
    const int R = height;
    const int C = width;
    const size_t padn = (size_t)4 * R * C;
    const size_t spectrumn = (size_t)2 * R * (C + 1);
    std::cout << "padding to " << 2 * R << " " << 2 * C << "\n";
    fftw_buffer<fftw_complex> spectrum(spectrumn);
    {
        fftw_buffer<double> padded(padn);
        forward_padded(data, R, C, padded.get(), spectrum.get());
    }
    for (int i = 0; i < n; i++)
        std::cout << "gauss: " << s[i] << "\n";

    // The scales are independent: each filters the shared spectrum into a buffer of
    // its own and transforms it back in place (rows of 2 (C + 1) doubles), through one
    // inverse plan that FFTW executes on other buffers of the same alignment. Scales
    // run side by side as far as a budget of buffer memory allows; a finished scale
    // hands its buffer on to the next.
    std::vector<fftw_complex*> spare;
    std::vector<std::unique_ptr<fftw_buffer<fftw_complex>>> buffers;
    std::mutex sparelock;
    buffers.emplace_back(new fftw_buffer<fftw_complex>(spectrumn));
    spare.push_back(buffers.back()->get());
    const fftw_plan inverse =
        fftw_plan_inverse(2 * R, 2 * C, spare.back(), reinterpret_cast<double*>(spare.back()));
    const size_t perscale = spectrumn * sizeof(fftw_complex);
    const size_t budget = (size_t)192 << 20;
    const int threads = (int)std::max<size_t>(1, std::min<size_t>(budget / perscale, (size_t)machine_threads()));
    const double norm = 1.0 / (4.0 * R * C);
    // Scale i into out[i]; its buffer is free again before the caller hears of it.
    const auto filter_scale = [&](size_t i) {
        fftw_complex* filtered;
        {
            std::lock_guard<std::mutex> hold(sparelock);
            if (spare.empty()) {
                buffers.emplace_back(new fftw_buffer<fftw_complex>(spectrumn));
                spare.push_back(buffers.back()->get());
            }
            filtered = spare.back();
            spare.pop_back();
        }
        // The filter of fill_gaussf, exp(-2 s R'C' ((k'/R')^2 + (l'/C')^2)) for the
        // padded sizes R', C', as the product of its row and column factors.
        const int PR = 2 * R, PC = 2 * C;
        const double rc = (double)PR * (double)PC;
        std::vector<double> rowfactor(PR), colfactor(C + 1);
        for (int k = 0; k < PR; k++) {
            const double fk = (double)(k <= PR / 2 ? k : PR - k) / PR;
            rowfactor[k] = std::exp(-2.0 * s[i] * rc * fk * fk);
        }
        for (int l = 0; l <= C; l++) {
            const double fl = (double)(l <= PC / 2 ? l : PC - l) / PC;
            colfactor[l] = std::exp(-2.0 * s[i] * rc * fl * fl);
        }
        for (int k = 0; k < PR; k++) {
            for (int l = 0; l <= C; l++) {
                const size_t si = (size_t)k * (C + 1) + l;
                const double h = rowfactor[k] * colfactor[l];
                if (h > 1.0)
                    std::cout << "ERROR gauss function " << k << " " << l << " " << h << "\n";
                filtered[si][0] = spectrum.get()[si][0] * h;
                filtered[si][1] = spectrum.get()[si][1] * h;
            }
        }
        double* result = reinterpret_cast<double*>(filtered);
        fftw_execute_dft_c2r(inverse, filtered, result);
        out[i]->copysubim(result, 0, 0, R, C, 2 * R, 2 * (C + 1));
        {
            std::lock_guard<std::mutex> hold(sparelock);
            spare.push_back(filtered);
        }
        out[i]->multiply(norm);
        const size_t m = out[i]->npixels();
        for (size_t j = 0; j < m; j++) {
            if (out[i]->data[j] > 1.0001) {
                std::cout << "ERROR range: " << out[i]->data[j] << "\n";
                fatal_exit(1);
            }
        }
    };
    parallel_for((size_t)n, threads, [&](size_t i) {
        filter_scale(i);
        if (done)
            done((int)i);
    });
    fftw_plan_destroy(inverse);
    return 0;
}

int image2d::createdog(double* K, double a, double b, int R, int C)
{
    const double twopi = 6.283185307179586;
    for (int r = 0; r < R; r++) {
        for (int c = 0; c < C; c++) {
            const double d = (double)r * r + (double)c * c;
            K[(size_t)r * C + c] = std::exp(-d / (2.0 * a)) / (twopi * a) -
                                   std::exp(-d / (2.0 * b)) / (twopi * b);
        }
    }
    return 0;
}

int image2d::dog(double a, double b)
{
    if (npixels() == 0)
        return -1;
    const int R = height;
    const int C = width;
    std::cout << "calculating dog " << a << " " << b << " image sz: " << R << "x" << C << "\n";
    fftw_buffer<double> K((size_t)4 * R * C);
    fftw_buffer<fftw_complex> S((size_t)2 * R * (C + 1));
    fftw_plan p = fftw_plan_forward(2 * R, 2 * C, K.get(), S.get());
    createdog(K.get(), a, b, 2 * R, 2 * C);
    fftw_execute(p);
    fftw_plan_destroy(p);
    convolute(S.get());
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++)
        data[i] = std::fabs(data[i]);
    return 0;
}

int image2d::creategauss(double* K, double s, int R, int C)
{
    const double twopi = 6.283185307179586;
    for (int r = 0; r < R; r++)
        for (int c = 0; c < C; c++)
            K[(size_t)r * C + c] = std::exp(-((double)r * r + (double)c * c) / (2.0 * s)) / (twopi * s);
    image2d picture;
    picture.loadcopy(K, R, C);
    Magick::Image out;
    if (picture.getimage_normalized(out) != 0)
        return -1;
    write_picture_file(out, format_tag("gaussian_%.0f.png", s));
    return 0;
}

int image2d::print(const double (*S)[2], int R, int C, double tag)
{
    const int cols = C / 2 + 1;
    image2d picture;
    picture.create(R, cols);
    Magick::Image out;
    const size_t n = picture.npixels();
    for (int part = 0; part < 2; part++) {
        for (size_t i = 0; i < n; i++)
            picture.data[i] = std::log(std::log(std::fabs(S[i][part]) * 1000.0 + 1.0) + 1.0);
        std::cout << (part == 0 ? "real part\n" : "img part\n");
        if (picture.getimage_normalized(out) != 0)
            return -1;
        write_picture_file(out, format_tag(part == 0 ? "gaussreal%.0f.png" : "gausscomplex%.0f.png", tag));
    }
    return 0;
}

int image2d::convfilter(const double* K, int kr, int kc)
{
    if (kr <= 0 || kc <= 0 || kr % 2 == 0 || kc % 2 == 0) {
        std::cout << "filter size error " << kr << " " << kc << "\n";
        return -1;
    }
    for (int r = 0; r < kr; r++) {
        for (int c = 0; c < kc; c++) {
            if (std::isnan(K[(size_t)r * kc + c])) {
                std::cout << "filter error\n" << r << " " << c << "\n" << kr << " " << kc << "\n";
                fatal_exit(1);
            }
        }
    }
    if (npixels() == 0)
        return 0;
    const int hr = kr / 2;
    const int hc = kc / 2;
    double* result = new double[npixels()];
    for (int i = 0; i < height; i++) {
        for (int j = 0; j < width; j++) {
            double sum = 0.0;
            for (int p = -hr; p <= hr; p++)
                for (int q = -hc; q <= hc; q++)
                    sum += K[(size_t)(p + hr) * kc + q + hc] * getpixel(i + p, j + q);
            if (std::isnan(sum)) {
                delete[] result;
                std::cout << "gaussian filter invalid 4\n";
                fatal_exit(1);
            }
            result[(size_t)i * width + j] = sum;
        }
    }
    adopt(result, height, width);
    return 0;
}

namespace {

// A selection network for the median of 25 values: after these compare-exchanges
// (each puts the smaller value first) element 12 holds the 13th smallest value, what
// a full ascending sort would put there. Checked for every input of zeros and ones,
// which covers every input.
constexpr unsigned char kMedian25[][2] = {
    {0, 1},   {3, 4},   {2, 4},   {2, 3},   {6, 7},   {5, 7},   {5, 6},   {9, 10},  {8, 10},  {8, 9},
    {12, 13}, {11, 13}, {11, 12}, {15, 16}, {14, 16}, {14, 15}, {18, 19}, {17, 19}, {17, 18}, {21, 22},
    {20, 22}, {20, 21}, {23, 24}, {2, 5},   {3, 6},   {0, 6},   {0, 3},   {4, 7},   {1, 7},   {1, 4},
    {11, 14}, {8, 14},  {8, 11},  {12, 15}, {9, 15},  {9, 12},  {13, 16}, {10, 16}, {10, 13}, {20, 23},
    {17, 23}, {17, 20}, {21, 24}, {18, 24}, {18, 21}, {19, 22}, {8, 17},  {9, 18},  {0, 18},  {0, 9},
    {10, 19}, {1, 19},  {1, 10},  {11, 20}, {2, 20},  {2, 11},  {12, 21}, {3, 21},  {3, 12},  {13, 22},
    {4, 22},  {4, 13},  {14, 23}, {5, 23},  {5, 14},  {15, 24}, {6, 24},  {6, 15},  {7, 16},  {7, 19},
    {13, 21}, {15, 23}, {7, 13},  {7, 15},  {1, 9},   {3, 11},  {5, 17},  {11, 17}, {9, 17},  {4, 10},
    {6, 12},  {7, 14},  {4, 6},   {4, 7},   {12, 14}, {10, 14}, {6, 7},   {10, 12}, {6, 10},  {6, 17},
    {12, 17}, {7, 17},  {7, 10},  {12, 18}, {7, 12},  {10, 18}, {12, 20}, {10, 20}, {10, 12}};

// The network applied to kLanes windows side by side: lane l of lanes[k] is value k of
// window l. Each compare-exchange works on whole vectors of lanes (GCC's vector
// extension: the machine's vector minimum and maximum where it has them).
constexpr int kLanes = 8;
typedef double lanevector __attribute__((vector_size(kLanes * sizeof(double))));

void median25lanes(lanevector* lanes)
{
    for (const auto& c : kMedian25) {
        const lanevector a = lanes[c[0]];
        const lanevector b = lanes[c[1]];
        lanes[c[0]] = b < a ? b : a;
        lanes[c[1]] = b < a ? a : b;
    }
}

// The upper middle value of the window of radius r round (x, y) clipped to the image.
double clippedmedian(const image2d& img, int x, int y, int r, std::vector<double>& window)
{
    const int count = img.getpixelbox(x, y, r, window.data());
    std::nth_element(window.begin(), window.begin() + count / 2, window.begin() + count);
    return window[(size_t)count / 2];
}

}  // namespace

int image2d::median(int r)
{
    if (r < 0)
        return -1;
    if (npixels() == 0)
        return 0;
    std::vector<double> window((size_t)(2 * r + 1) * (2 * r + 1));
    double* result = new double[npixels()];
    // Full 5 x 5 windows (rows and columns 2 .. size - 3) go through the network,
    // kLanes neighbouring pixels of a row at a time; the others are selected plainly.
    lanevector lanes[25];
    for (int x = 0; x < height; x++) {
        int y = 0;
        if (r == 2 && x >= 2 && x < height - 2 && width >= 5) {
            for (; y < 2; y++)
                result[(size_t)x * width + y] = clippedmedian(*this, x, y, r, window);
            for (; y < width - 2; y += kLanes) {
                const int n = std::min(kLanes, width - 2 - y);
                for (int k = 0; k < 25; k++) {
                    const double* row = data + (size_t)(x - 2 + k / 5) * width + (y - 2 + k % 5);
                    if (n == kLanes) {
                        std::memcpy(&lanes[k], row, sizeof(lanevector));
                    } else {
                        // The last block of a row: unused lanes repeat the first.
                        for (int l = 0; l < kLanes; l++)
                            lanes[k][l] = row[l < n ? l : 0];
                    }
                }
                median25lanes(lanes);
                for (int l = 0; l < n; l++)
                    result[(size_t)x * width + y + l] = lanes[12][l];
            }
            y = width - 2;
        }
        for (; y < width; y++)
            result[(size_t)x * width + y] = clippedmedian(*this, x, y, r, window);
    }
    adopt(result, height, width);
    return 0;
}

int image2d::edgedetect(image2d* out)
{
    if (npixels() == 0)
        return -1;
    const int R = height;
    const int C = width;
    // The smoothed copy is taken first, so out may be this image itself.
    image2d P(*this);
    P.gaussian(2);
    out->create(R, C);
    for (int x = 1; x <= R - 2; x++) {
        for (int y = 1; y <= C - 2; y++) {
            const double gx = (P.getpixel(x - 1, y - 1) + 2 * P.getpixel(x, y - 1) + P.getpixel(x + 1, y - 1)) -
                              (P.getpixel(x - 1, y + 1) + 2 * P.getpixel(x, y + 1) + P.getpixel(x + 1, y + 1));
            const double gy = (P.getpixel(x - 1, y - 1) + 2 * P.getpixel(x - 1, y) + P.getpixel(x - 1, y + 1)) -
                              (P.getpixel(x + 1, y - 1) + 2 * P.getpixel(x + 1, y) + P.getpixel(x + 1, y + 1));
            out->data[(size_t)x * C + y] = std::sqrt(gx * gx + gy * gy);
        }
    }
    for (int x = 0; x < R; x++) {
        for (int y = 0; y < C; y++) {
            if (x < 2 || x >= R - 2 || y < 2 || y >= C - 2)
                out->data[(size_t)x * C + y] = 0.0;
        }
    }
    std::cout << "done\nbluring edges\n";
    out->gaussian(7);
    std::cout << "done\n";
    return 0;
}

double image2d::getpixelb(double x, double y) const
{
    double x0 = std::floor(x), x1 = std::ceil(x);
    if (x1 == x0)
        x1 = x0 + 1;
    double y0 = std::floor(y), y1 = std::ceil(y);
    if (y1 == y0)
        y1 = y0 + 1;
    const int ix0 = truncated(x0), ix1 = truncated(x1), iy0 = truncated(y0), iy1 = truncated(y1);
    return (y1 - y) * ((x1 - x) * getpixel(ix0, iy0) + (x - x0) * getpixel(ix1, iy0)) +
           (y - y0) * ((x1 - x) * getpixel(ix0, iy1) + (x - x0) * getpixel(ix1, iy1));
}

double image2d::getpixeld(double u, double v) const
{
    const double x = u * height;
    const double y = v * width;
    double x0 = std::floor(x), x1 = std::ceil(x);
    if (x1 == x0)
        x1 = x0 + 1;
    double y0 = std::floor(y), y1 = std::ceil(y);
    if (y1 == y0)
        y1 = y0 + 1;
    const int ix0 = truncated(x0), ix1 = truncated(x1), iy0 = truncated(y0), iy1 = truncated(y1);
    return std::fabs(y1 - y) * (std::fabs(x1 - x) * getpixel(ix0, iy0) + std::fabs(x - x0) * getpixel(ix1, iy0)) +
           std::fabs(y - y0) * (std::fabs(x1 - x) * getpixel(ix0, iy1) + std::fabs(x - x0) * getpixel(ix1, iy1));
}

int image2d::loadlowres(const image2d* src, int f)
{
    if (f < 1) {
        std::cout << "loadlowres: reduction factor " << f << " is below 1\n";
        return -1;
    }
    if (src == nullptr || src->npixels() == 0)
        return -1;
    const int srows = src->height;
    const int scols = src->width;
    const int rows = srows / f;
    const int cols = scols / f;
    const int half = f / 2;
    // Built aside and adopted at the end, so src may be this image.
    double* result = new double[(size_t)rows * cols];
    for (int i = 0; i < rows; i++) {
        const int ra = std::max(i * f - half, 0);
        const int rb = std::min(i * f + half, srows - 1);
        for (int j = 0; j < cols; j++) {
            const int col = std::max(j * f - half, 0);
            double sum = 0.0;
            for (int r = ra; r <= rb; r++)
                sum += src->data[(size_t)r * scols + col];
            result[(size_t)i * cols + j] = sum / (rb - ra + 1);
        }
    }
    adopt(result, rows, cols);
    return 0;
}

int image2d::copysubim(const double* src, int x0, int y0, int rows, int cols, int srcrows, int stride)
{
    // The window must lie inside the source buffer, offsets included.
    if (stride < cols || srcrows < rows || rows < 0 || cols < 0 || x0 < 0 || y0 < 0 ||
        (long)x0 + rows > srcrows || (long)y0 + cols > stride) {
        std::cout << "sub image copy size error\n";
        fatal_exit(1);
    }
    double* result = new double[(size_t)rows * cols];
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            result[(size_t)r * cols + c] = src[(size_t)(x0 + r) * stride + y0 + c];
    adopt(result, rows, cols);
    return 0;
}

int image2d::multquantize(int q)
{
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++) {
        if (std::isnan(data[i]))
            quantiser_nan_stop(i);
        double v = std::round(data[i] * q);
        if (v < 0.0)
            v = 0.0;
        if (v >= (double)q)
            v = (double)q - 1.0;
        data[i] = v;
    }
    return 0;
}

int image2d::checkint() const
{
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++) {
        double whole;
        const double frac = std::modf(data[i], &whole);
        // A NaN is no integer either.
        if (!(frac <= 1e-6)) {
            std::cout << "int check failed\n" << data[i] << "\n";
            fatal_exit(1);
        }
    }
    return 0;
}

int image2d::getshortint(int* out) const
{
    const size_t n = npixels();
    for (size_t i = 0; i < n; i++) {
        if (std::isnan(data[i]))
            quantiser_nan_stop(i);
        double w;
        const double frac = std::modf(data[i], &w);
        if (frac > 1e-7)
            std::cout << "conversion to integers warning " << data[i] << "\n";
        if (w > 16777216.0) {
            std::cout << "cliping error " << w << " " << i << "\n";
            out[i] = 16777216;
        } else if (w < (double)INT_MIN) {
            std::cout << "cliping error " << w << " " << i << "\n";
            out[i] = INT_MIN;
        } else {
            out[i] = (int)w;
        }
    }
    return 0;
}

namespace {

// Histogram bin of a grey value: [0, 1] over 64 bins; values outside the range,
// and NaN, go to the end bins.
int mi_bin(double v)
{
    if (!(v > 0.0))
        return 0;
    if (v >= 1.0)
        return 63;
    return std::min((int)(64.0 * v), 63);
}

}  // namespace

double image2d::mutualinformation(const image2d* b, int x0, int x1, int y0, int y1) const
{
    std::cout << "mi: " << x0 << " " << x1 << " : " << y0 << " " << y1 << "\n";
    double ha[64] = {0}, hb[64] = {0}, pa[64], pb[64];
    double joint[64][64], pj[64][64];
    for (auto& row : joint)
        std::fill(row, row + 64, 0.0);
    for (int x = x0; x < x1; x++) {
        for (int y = y0; y < y1; y++) {
            const int ba = mi_bin(getpixel(x, y));
            const int bb = mi_bin(b->getpixel(x, y));
            ha[ba] += 1;
            hb[bb] += 1;
            joint[ba][bb] += 1;
        }
    }
    pmfblur(ha, pa);
    pmfblur(hb, pb);
    jointpmfblur(joint, pj);
    double mi = 0.0;
    for (int a = 0; a < 64; a++)
        for (int c = 0; c < 64; c++)
            if (pj[a][c] > 0 && pa[a] > 0 && pb[c] > 0)
                mi += pj[a][c] * std::log(pj[a][c] / (pa[a] * pb[c]));
    return mi;
}

int image2d::pmfblur(const double* in, double* out)
{
    static const double w[5] = {0.1, 0.2, 0.4, 0.2, 0.1};
    double total = 0.0;
    for (int i = 0; i < 64; i++) {
        double sum = 0.0, weight = 0.0;
        for (int k = 0; k < 5; k++) {
            const int j = i - 2 + k;
            if (j >= 0 && j < 64) {
                sum += w[k] * in[j];
                weight += w[k];
            }
        }
        out[i] = sum / weight;
        total += out[i];
    }
    for (int i = 0; i < 64; i++) {
        out[i] /= total;
        if (std::isnan(out[i]))
            std::cout << "ERROR jpdf " << out[i] << "\n";
    }
    return 0;
}

int image2d::jointpmfblur(const double (*in)[64], double (*out)[64])
{
    // Outer ring 0.025, inner ring 0.05, centre 0.2: the weights sum to 1.
    double w[5][5];
    for (int p = 0; p < 5; p++) {
        for (int q = 0; q < 5; q++) {
            const int ring = std::max(std::abs(p - 2), std::abs(q - 2));
            w[p][q] = ring == 2 ? 0.025 : ring == 1 ? 0.05 : 0.2;
        }
    }
    double total = 0.0;
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 64; j++) {
            double sum = 0.0, weight = 0.0;
            for (int p = 0; p < 5; p++) {
                const int a = i - 2 + p;
                if (a < 0 || a >= 64)
                    continue;
                for (int q = 0; q < 5; q++) {
                    const int c = j - 2 + q;
                    if (c < 0 || c >= 64)
                        continue;
                    sum += w[p][q] * in[a][c];
                    weight += w[p][q];
                }
            }
            out[i][j] = sum / weight;
            total += out[i][j];
        }
    }
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 64; j++) {
            if (total > 0)
                out[i][j] /= total;
            if (std::isnan(out[i][j]))
                std::cout << "ERROR jpdf " << out[i][j] << "\n";
        }
    }
    return 0;
}
