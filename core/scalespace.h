#ifndef SCALESPACE_H
#define SCALESPACE_H

#include <Magick++.h>

#include <vector>

#include "image2d.h"

// Blob-like keypoints of an image in the manner of a difference-of-Gaussians
// detector: nine blurs whose filter parameters grow by the factor 1.7, the eight
// differences of neighbouring blurs with their second differences, the pixels that
// are extrema among their 26 neighbours in the difference stack, less the weak and
// edge-like ones.
//
// All images follow image2d: the first coordinate x is the row, the second y the
// column, and reads outside an image are clamped to its border. The object owns its
// images; copying is deleted. analyze writes the nine blurs as "sspscale0.png" to
// "sspscale8.png" into the working directory with write_picture_file (picturefile.h):
// each through a partial file renamed into place once complete, or, while a picture
// set is open (pictureset.h), staged in that set. It reports on standard output.
class scalespace {
public:
    static const int kBlurs = 9;
    static const int kLevels = 8;

    // One difference level: the difference and its second differences.
    struct imagescale {
        image2d dog;
        image2d dxx;
        image2d dxy;
        image2d dyx;
        image2d dyy;
    };
    // A copy of one blur, handed out by getscales; the caller deletes image.
    struct scales {
        image2d* image;
        double scale;
    };
    struct feature {
        int row;
        int column;
        double scale;
    };

    double sigma0;             // filter parameter of blur 0
    image2d gauss[kBlurs];     // blur k with parameter sigma0 * scalefactor(k)
    imagescale diff[kLevels];  // level j: gauss[j] - gauss[j + 1] and its derivatives
    // Keypoint map of the input's size: 0, or the difference level (1 .. 6) of the
    // keypoint at that pixel.
    image2d extrema;

    scalespace();
    ~scalespace();
    scalespace(const scalespace&) = delete;
    scalespace& operator=(const scalespace&) = delete;

    // 1.7^k: the growth of the blurs and of the drawn circles, and the scale handed
    // out with blurs and keypoints. Every use goes through here, so one k always
    // gives the same double.
    static double scalefactor(int k);

    // Runs the whole detector on img with base filter parameter s (the several-blurs
    // form of image2d::gaussian: blur k has parameter s * scalefactor(k)). An image
    // without pixels is refused with an "ERROR " line and -1; otherwise 0.
    int analyze(image2d& img, double s);
    // Appends nine new records, blur k with scalefactor(k) (without sigma0).
    int getscales(std::vector<scales*>& out);
    // Appends one record per keypoint, rows outer, columns inner, with
    // scalefactor(level).
    int getfeatures(std::vector<feature>& out);
    // Draws a red circle of radius 10 * scalefactor(level) round every keypoint whose
    // lowest point lies above the last row; prints "drew <n> circles".
    int print(Magick::Image& img);
    // Frees the keypoint map.
    int clear();

    // The steps of analyze.
    int findextrema();
    int filter();
    // 1 when the principal curvatures of the keypoint at (x, y) differ by more than
    // a ratio of 10: (dxx + dyy)^2 / (dxx dyy - dxy^2) > 12.1 (a negative
    // denominator keeps the point).
    int checkedge(int x, int y);
    int hessian(image2d& src, image2d& dxx, image2d& dyy, image2d& dxy, image2d& dyx);
    // out has one row fewer than src: out(x, y) = src(x - 1, y) - src(x + 1, y) for
    // x = 1 .. rows - 2, row 0 stays 0.
    int dximage(image2d& src, image2d& out);
    // out has one column fewer than src: out(x, y) = src(x, y - 1) - src(x, y + 1)
    // for y = 1 .. columns - 2, column 0 stays 0.
    int dyimage(image2d& src, image2d& out);
};

#endif
