#ifndef GLCP_H
#define GLCP_H

// Co-occurrence texture features of one square window of an image.
//
// For every pixel distance (delta: 2, 4, 6, ... while below half the window size)
// and every direction (theta, in tenths of a degree: 0, 225, ..., 1575) the window
// gives a 32 x 32 grey-level co-occurrence matrix: grey level g = 31 x pixel value,
// a real number; every pixel of the window votes with its partner at that distance
// and direction (a bilinear sample) in both orders, and each vote is split
// bilinearly over the four cells round (g1, g2). Of each matrix the object keeps
// its entropy, contrast, correlation and power, and of the window its mean grey
// level. Keys (delta, theta) run by delta, then theta, ascending, in every map and
// every walk over them.
//
//     GLCP g;
//     if (g.init(&slice, row, column, 14) == 0) {   // 15 x 15 window, 24 matrices
//         GLCP::mask m = {1, 1, 0, 1, 1};
//         std::vector<double*> series;
//         int n;
//         g.getfeaturets(series, m, n);              // 8 arrays of n values, caller frees
//     }
//
// The window computation allocates nothing once an object has seen a window of the
// same size: matrices, maps and scratch stay with the object between windows. Its
// statistics are bit for bit those of the computation written step by step.
//
// A GLCP belongs to one thread at a time; the image is only read, so several
// objects may work on one image at once. Fatal data errors (a bad cell, a matrix
// that does not sum to 1, a bad mask value, a missing key in a masked series, a
// record of the wrong length) print their lines on standard output and end the
// process through fatal_exit(1).

#include <utility>
#include <vector>

#include "flatmap.h"

class image2d;
class matrix;
class databuffer;

class GLCP {
public:
    // Which statistics enter a feature vector: each field 0 or 1; mean appends the
    // window mean.
    struct mask {
        int entropy;
        int contrast;
        int correlation;
        int power;
        int mean;
    };

    using key = std::pair<int, int>;  // (delta in pixels, theta in tenths of a degree)

    image2d* image;  // image of the last init; not owned
    int x;           // window centre: row
    int y;           // window centre: column
    int winsize;
    // Window bounds, inclusive: rows x - h .. x + h, columns y - h .. y + h, with
    // h = winsize / 2.
    int xmin;
    int ymin;
    int xmax;
    int ymax;
    flatset<int> deltas;
    flatset<int> thetas;
    // 32 x 32 cells row-major, cell a * 32 + b: grey level a (first pixel of a pair)
    // meeting b. The arrays belong to the object; read them, do not write them.
    flatmap<key, double*> comatrices;
    flatmap<key, double> entropymap;
    flatmap<key, double> contrastmap;
    flatmap<key, double> correlationmap;
    flatmap<key, double> powermap;
    double mean;  // mean grey level of the window

    GLCP();
    ~GLCP();
    GLCP(const GLCP&) = delete;
    GLCP& operator=(const GLCP&) = delete;

    // Computes the window of size winsize round row x, column y of image: every
    // matrix, statistic and the mean. Returns 0, or -1 (silently, the object then
    // holds no keys) when the window leaves the image, the image has no pixels or
    // winsize is negative. REQUIRES: pixel values in [0, 1]; grey levels outside
    // [0, 31] are taken as the nearest end, a pair with a NaN grey level is reported
    // ("v1 v2 error") and casts no vote.
    int init(image2d* image, int x, int y, int winsize);
    // Empties the sets and maps (the matrix arrays stay with the object for the next
    // window and are freed with it); mean, image and the window fields keep their
    // values.
    long del();

    // Fills the 1024 cells of m (caller's array) with the normalised matrix of
    // distance delta and direction thetadegrees over this object's window of image.
    // REQUIRES: the window bounds lie inside image (as after a successful init).
    long calccomatrix(image2d* image, double delta, double thetadegrees, double* m);
    // One vote for grey levels a (row) and b (column), split bilinearly over up to
    // four cells of m. Levels are taken into [0, 31] first; a NaN casts no vote (-1).
    long addtoglcp(double a, double b, double* m);
    // For every key of comatrices, the statistic of its matrix into the matching map.
    long calcentropy();
    long calccontrast();
    long calccorrelation();
    long calcpower();
    // The statistics of one normalised 32 x 32 matrix.
    double calcentropy(double* m);      // -sum p ln p over cells p > 0
    double calccontrast(double* m);     // sum (i - j)^2 p
    double calccorrelation(double* m);  // NaN when all weight lies on one grey level
    double calcpower(double* m);        // sum p^2
    // mean = the window's mean grey level (31 x pixel value).
    long calcmean();

    // 4 x (keys of entropymap) + 1: the length of a flat feature vector.
    int size();
    // Per key: entropy, contrast, correlation, power; then the mean. The first form
    // appends to out; the second writes size() doubles to out.
    long getfeaturevector(std::vector<double>& out);
    long getfeaturevector(double* out);

    // Feature series: eight vectors, one per direction 0, 225, ..., 1575 whatever
    // thetas holds, each with the selected statistics of every delta ascending, then
    // the mean if selected; n receives the vector length. Every key (delta, theta)
    // must be present in all four maps. The matrix form empties out first and gives
    // n x 1 matrices; the array forms append new[] arrays the caller frees with
    // delete[].
    long getfeaturets(std::vector<matrix>& out, mask& m, int& n);
    long getfeaturets(std::vector<double*>& out, mask& m, int& n);
    // All four statistics and the mean, no mask and no key check (missing keys read
    // as 0).
    long getfeaturets(std::vector<double*>& out, int& n);
    // Per direction the selected statistics averaged over the deltas, then the mean
    // if selected; appends new[] arrays of n values.
    long getfeaturetsavg(std::vector<double*>& out, mask& m, int& n);
    // Each selected statistic averaged over all keys, then the mean if selected;
    // empties out first.
    long meanthetadelta(mask& m, std::vector<double>& out);
    // One value per selected statistic: its average over the keys divided by twice
    // the number of keys. Empties out first.
    long varthetadelta(mask& m, std::vector<double>& out);

    // "::x y:: " and the four statistics of every key, then "[size]".
    long print();
    // Sum over this object's keys of the squared differences of the four statistics,
    // truncated toward zero; a sum that is NaN or beyond the int range gives INT_MAX.
    // Keys missing from other are inserted there with 0.
    int distance(GLCP& other);
    // Prints "[delta, theta] this other" for every statistic differing by more than
    // 1e-4. Keys missing from other are inserted there with 0. Returns 0.
    int checkequal(GLCP& other);

    // The stored record (layout in GLCP_record.cpp). serialize empties out and
    // leaves the record in it as one block. deserialize rebuilds deltas, thetas, the
    // statistics and the mean from size bytes at data (no matrices); a record whose
    // length does not match its counts ends the process.
    long serialize(databuffer& out);
    long deserialize(char* data, int size);

private:
    // Reused between windows, so that a window allocates nothing.
    struct scratch {
        int n = 0;                       // window side, 2h + 1
        std::vector<double> patch;       // (n + 1)^2 clamped pixels from (xmin, ymin)
        std::vector<double> level;       // n^2 grey levels of the window, as computed
        std::vector<int> levelint;       // their integer parts, levels within [0, 31]
        std::vector<double> levelfrac;   // their fractional parts
        std::vector<int> rowlo, rowhi, collo, colhi;  // partner cells per row, column
        std::vector<double> rowwlo, rowwhi, colwlo, colwhi;
        std::vector<double> store;       // the matrices of init, 1024 doubles each
        std::vector<int> cells;          // non-zero cells of the last matrix, ascending
        std::vector<double> terms;       // their entropy terms
    };
    scratch work;

    void prepare(const image2d* img);
    // Votes every pair of the window for one key into m (zeroed by the caller) and
    // normalises it; work.cells receives its ncells non-zero cells, ascending.
    void vote(double delta, double thetadegrees, double* m, int& ncells);
    // The four statistics of a matrix whose non-zero cells are the ncells listed.
    void statistics(const double* m, const int* cells, int ncells, double& entropy, double& contrast,
                    double& correlation, double& power);
};

#endif
