#ifndef TEXTUREFEATURE_H
#define TEXTUREFEATURE_H

// The gradient texture vector of one pixel of a stack of three neighbouring slices:
// 38 numbers describing the 10 x 10 window round the pixel.
//
//     image2d* window[3] = {&before, &centre, &after};
//     texturefeature f;
//     f.init(window, &mask);               // gradients of this slice triple
//     double v[texturefeature::kLength];
//     if (f.calc(row, column, v) == 0) ... // v is valid
//
//     out[0 .. 31]   intensity histogram of the window's 300 values of the three
//                    slices, each value v voting for v + 15 split linearly between
//                    the two nearest of the bins 0 .. 31 (clamped to them); the
//                    bins sum to 300
//     out[32 .. 37]  direction histogram of the centre slice's 100 in-slice
//                    gradients: each pixel's gradient magnitude split linearly
//                    between the two nearest of six angle bins 0, pi/5, ..., pi,
//                    the angle measured against the window's summed gradient
//
// The slices and the mask are not owned and must stay alive and unchanged from init
// to the last calc. calc only reads the object, so several threads may call it on
// one object at once. Fatal data errors (a gradient that is not a normal number, an
// angle that is not a number, which a pixel without in-slice gradient gives) print
// their line on standard output and end the process through fatal_exit(1).

#include "image2d.h"

class texturefeature {
public:
    static const int kLength = 38;       // doubles in a vector
    static const int kRecordBytes = 304;  // bytes in a stored record

    image2d* mask;      // usable where the value is 0.5 or more; not owned
    image2d** slices;   // before, centre, after; not owned
    image2d msgrad;     // mean-square three-dimensional gradient per pixel
    image2d gradx;      // centre slice's gradient along the rows
    image2d grady;      // centre slice's gradient along the columns

    // Why a vector was not computed, beyond the window tests: the values a fatal
    // message prints. kind 0: no fault.
    struct fault {
        int kind;  // 0 none, 1 angle not a number, 2 angle bin above 5
        double angle;
        double cosine;
        double t;
        int bin;
        double fraction;
    };

    texturefeature();
    texturefeature(const texturefeature&) = delete;
    texturefeature& operator=(const texturefeature&) = delete;

    // Keeps both pointers and computes the gradient images of the triple. Returns 0.
    // REQUIRES: slices holds three images of one size, mask has that size too.
    int init(image2d** slices, image2d* mask);
    // Fills msgrad, gradx and grady from the current slices; a bad gradient ends
    // the process ("ERROR z: ..."). Returns 0.
    int calcgradiant();
    // The vector of the window of rows x - 5 .. x + 4 and columns y - 5 .. y + 4
    // into out (kLength doubles, owned by the caller). Returns 0 for a valid vector,
    // -1 when the window leaves the image (out all zeros), -2 when a window pixel is
    // masked out (out then not to be used). A window whose angles cannot be taken
    // ends the process ("ERROR a: ...").
    int calc(int x, int y, double* out) const;
    // calc without the fatal end: returns -3 with the fault filled in where calc
    // would end the process, so that a caller computing windows on several threads
    // can report the first fault in pixel order (report_fault).
    int compute(int x, int y, double* out, fault& why) const;
    // Prints the fault's lines and ends the process through fatal_exit(1).
    [[noreturn]] static void report_fault(const fault& why);
    // Whether some pixel of rows and columns 0, step, 2 step, ... of a slice of the
    // mask's size has its whole window inside the slice and on usable mask values,
    // as calc asks: a mask without one gives no vector at all.
    static bool haswindow(const image2d& mask, int step);

    // The stored gradient texture record: kLength IEEE-754 doubles, little-endian,
    // out[0] first; kRecordBytes bytes, no header, no padding.
    static void torecord(const double* v, char* record);
    static void fromrecord(const char* record, double* v);
};

#endif
