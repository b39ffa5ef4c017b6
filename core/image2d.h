#ifndef IMAGE2D_H
#define IMAGE2D_H

#include <Magick++.h>

#include <cstddef>
#include <functional>
#include <ostream>

class subimage;
class Complex;

// A dense two-dimensional image of doubles, nominally in [0, 1].
//
// Pixel (x, y) is element x * width + y of data: the first coordinate (x) is the
// row, the second (y) the column. The buffer comes from new[] and is owned by the
// image; it is null when the image is empty. del() frees the buffer but leaves
// width and height as they were: an image without a buffer has no pixels whatever
// its sizes say, and every operation treats it so (reads give 0, writes and whole
// image operations do nothing, the picture bridges return -1).
//
// Reads and writes through getpixel/setpixel clamp their coordinates into the
// image, so border pixels repeat outside it. Neighbourhood operations rely on that
// clamp instead of bounds checks.
//
// Fatal data errors (a NaN written into the image, values out of range for a
// filter) print their message on standard output and end the process through
// fatal_exit(1).
class image2d {
public:
    double* data;
    int width;   // columns
    int height;  // rows

    image2d();
    image2d(const image2d& other);
    // Deep copy; assigning an image to itself leaves it as it is.
    image2d& operator=(const image2d& other);
    ~image2d();

    // Number of pixels held: 0 without a buffer.
    size_t npixels() const;

    // ---- Buffers and copies. Every replacing operation builds its new buffer
    // before freeing the old one, so a source inside the image itself is safe.

    // Frees the buffer; the sizes stay. Returns 0.
    int del();
    // rows x cols pixels of 0.0. Negative sizes give an empty 0 x 0 image and -1.
    int create(int rows, int cols);
    // Deep copy of other (its sizes without a buffer when it has none).
    int load(image2d* other);
    // Copies rows * cols doubles from src.
    int loadcopy(const double* src, int rows, int cols);
    // REQUIRES: buf comes from new double[rows * cols]; the image adopts it and
    // frees it later (no copy).
    int load(double* buf, int rows, int cols);
    int load(const int* src, int rows, int cols);
    // Pixel i is the magnitude of complex number i (row-major).
    int load(const Complex* src, int rows, int cols);
    // The window's pixels, window rows x window columns.
    int load(subimage* window);
    // Copies all height * width pixels into dst (nothing without a buffer).
    int getimage(double* dst) const;
    // Copies the square neighbourhood of radius r around (row, col), clipped to
    // the image, row after row into dst; returns the number of values copied.
    // REQUIRES: dst holds (2r + 1)^2 doubles.
    int getpixelbox(int row, int col, int r, double* dst) const;
    // Keeps the top-left rows x cols block when it fits inside the image;
    // otherwise nothing changes. Returns 0.
    int crop(int rows, int cols);
    // Enlarges to rows x cols with zeros right and below when neither size
    // shrinks; otherwise nothing changes. Returns 0.
    int padzeros(int rows, int cols);

    // ---- Pixel access with clamped coordinates.

    // 0.0 without a buffer. Inline: the neighbourhood operations and the
    // mutual-information score read through it pixel by pixel.
    double getpixel(int x, int y) const
    {
        if (data == nullptr || width <= 0 || height <= 0)
            return 0.0;
        x = x < 0 ? 0 : (x >= height ? height - 1 : x);
        y = y < 0 ? 0 : (y >= width ? width - 1 : y);
        return data[(size_t)x * width + y];
    }
    // Stores v at the clamped coordinates; a NaN ends the process with
    // "ERROR IMAGE trying to set nan value to image".
    int setpixel(int x, int y, double v);

    // ---- Whole-image arithmetic and statistics, in buffer order.
    int setall(double v);
    int clear();
    int add(double v);
    int multiply(double v);
    int divide(double v);  // prints "dividing by " v
    int dividefactor(int n);
    int subtract_lowerbound(double v);  // max(0, pixel - v)
    int gamma(double p);
    int logscale(double s);  // log(p s + 1), -log(1 - p s) for p < 0
    int logscale();          // s = 1, and prints the least and greatest result
    int logmult(double s);   // logscale(s), then normalizeminmax()
    double sum() const;
    double average() const;  // NaN without pixels
    double variance(double m) const;
    double stdvar() const;  // population standard deviation
    // Greatest and least pixel; 0.0 without pixels.
    double max() const;
    double min() const;
    // (pixel - lo) / (hi - lo) clamped to [0, 1]; a NaN result ends the process.
    int normalize(double lo, double hi);
    // (pixel - min) / (max - min), unclamped; a constant image ends the process
    // through the NaN guard.
    int normalizeminmax();
    // Adds (subtracts) b over the rows and columns the two images share; an image
    // without a buffer is first created with b's size.
    int add(const image2d* b);
    int sub(const image2d* b);
    // REQUIRES: w is at least as large as this image.
    int add(const subimage* w);
    // 1.0 where this pixel and m's pixel are both > 0.5, else 0.0; returns the
    // number of ones.
    int logicaland(const image2d& m);
    // Creates the image with a's size: 1.0 where both windows are > 0.5; returns
    // the number of ones. REQUIRES: b at least as large as a.
    int logicaland(const subimage& a, const subimage& b);

    // ---- Magick++ bridges (16-bit quantum).

    // Imports a picture: type 1 red, 2 green, 3 blue, 5 grey less the colour
    // saturation, anything else (4) the grey shade; all in [0, 1]. Values come
    // from the pixel data of the whole picture, so grey, palette, 8- and 16-bit
    // files read alike. Returns -1 when the pixels cannot be fetched.
    int load(Magick::Image& img, int type);
    // Exports as grey shades clamped to [0, 1] (NaN as 0). -1 without pixels.
    int getimage(Magick::Image& out) const;
    // Exports stretched from [min, max] to [0, 1], depth 8, greyscale; prints the
    // size, min and scale (on log in the second form).
    int getimage_normalized(Magick::Image& out) const;
    int getimage_normalized(Magick::Image& out, std::ostream& log) const;
    // Exports rows x0 - 2 .. x1 + 1 and columns y0 - 2 .. y1 + 1 (clamped reads),
    // shades clamped to [0, 1]. -1 without pixels or with an empty window.
    int getimage(Magick::Image& out, int x0, int y0, int x1, int y1) const;

    // ---- Filters and resampling (image2d_filters.cpp).

    // Gaussian smoothing in place through the frequency domain with filter
    // parameter s (standard deviation sqrt(s * 2R * 2C) / pi pixels for an R x C
    // image). Input above 1.0001 or output above 1.004 ends the process. -1
    // without pixels.
    int gaussian(double s);
    // n smoothed copies into the caller's images out[i], one per s[i], from one
    // forward transform; this image is unchanged. Scales are filtered side by side
    // on the machine's cores as far as 192 MB of transform buffers allow.
    int gaussian(const double* s, image2d** out, int n);
    // The same, calling done(i) as soon as out[i] is complete, from the thread that
    // made it (calls may come from several threads at once, in any order; out[i] is
    // not touched again).
    int gaussian(const double* s, image2d** out, int n, const std::function<void(int)>& done);
    // Fills the R x C (padded size) real frequency filter H.
    static int creategaussf(double* H, double s, int R, int C);
    // Multiplies the spectrum of the zero-padded image by the real table H.
    // REQUIRES: H holds 2R x 2C values (padded size, row stride 2C).
    int convolute(const double* H);
    // Multiplies the spectrum of the zero-padded image by the complex
    // half-spectrum S; the result is made non-negative, and a value above 1.00001
    // ends the process. REQUIRES: S holds 2R x (C + 1) entries.
    int convolute(const double (*S)[2]);
    // Difference-of-Gaussians filtering in place; a and b act as variances.
    int dog(double a, double b);
    // Fills the R x C spatial difference-of-Gaussians kernel anchored at (0, 0).
    static int createdog(double* K, double a, double b, int R, int C);
    // Fills the R x C spatial Gaussian kernel and writes its picture to
    // "gaussian_<s>.png" in the working directory.
    int creategauss(double* K, double s, int R, int C);
    // Direct correlation with an odd-sized kr x kc kernel over clamped reads.
    // Even or non-positive sizes are refused (-1); a NaN kernel entry or result
    // ends the process.
    int convfilter(const double* K, int kr, int kc);
    // Median over the (2r + 1)^2 window clipped at the borders (the upper middle
    // value for an even count). -1 for r < 0.
    int median(int r);
    // Smoothed Sobel edge magnitude of this image into out (out may be this).
    int edgedetect(image2d* out);
    // Bilinear value at fractional row x and column y (border values beyond).
    double getpixelb(double x, double y) const;
    // Bilinear value at (u * rows, v * columns).
    double getpixeld(double u, double v) const;
    // Replaces this image by src reduced by the factor f: output (i, j) is the
    // mean of rows i f - f/2 .. i f + f/2 (clipped) in column j f - f/2. A factor
    // below 1 is refused with a message (-1, image unchanged). src may be this.
    int loadlowres(const image2d* src, int f);
    // Copies the rows x cols window at (x0, y0) of a srcrows x stride row-major
    // buffer; a window outside the buffer ends the process.
    int copysubim(const double* src, int x0, int y0, int rows, int cols, int srcrows, int stride);
    // Writes pictures of the real and imaginary parts of an R x (C/2 + 1)
    // half-spectrum to "gaussreal<tag>.png" and "gausscomplex<tag>.png".
    int print(const double (*S)[2], int R, int C, double tag);

    // ---- Quantising for the stored image record. A NaN pixel never becomes an
    // integer: it ends the process with "ERROR quantize: nan value at pixel <i>".

    // Every pixel becomes round(v q) limited to [0, q - 1].
    int multquantize(int q);
    // Ends the process when a pixel is not an integer (1e-6 tolerance).
    int checkint() const;
    // Writes the integral parts as ints into out, limited to 16777216 above.
    // REQUIRES: out holds height * width ints.
    int getshortint(int* out) const;

    // ---- 64-bin mutual information of the same window of two images, with
    // blurred histograms. Values outside [0, 1] count in the end bins.
    double mutualinformation(const image2d* b, int x0, int x1, int y0, int y1) const;
    // Blurs and normalises a 64-bin histogram.
    static int pmfblur(const double* in, double* out);
    // Blurs and normalises a 64 x 64 joint histogram.
    static int jointpmfblur(const double (*in)[64], double (*out)[64]);

private:
    // Replaces the buffer by buf (freeing the old one unless it is buf).
    void adopt(double* buf, int rows, int cols);
};

#endif
