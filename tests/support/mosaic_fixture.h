#ifndef MOSAIC_FIXTURE_H
#define MOSAIC_FIXTURE_H

// Raw mosaics for tests and the demo, written through the raw tile table (dbimage)
// exactly as the suite stores tiles.
//
// Two ways to fill a table:
//
//  * Synthetic: for every (slice, channel) one textured canvas is generated (smooth
//    blurred noise at two scales plus soft blobs, values in [0.02, 0.98]) and every
//    tile is cut out of it at a known place. Neighbouring tiles overlap, so the
//    registration tools can find their translations, and the true places come back
//    in a mosaic_truth to check them against.
//
//        tempdir dir;
//        mosaic_options opt;            // 2 x 3 tiles of 512 x 512, slices 0, 5..14, channels 0..3
//        opt.tilerows = opt.tilecols = 256;
//        mosaic_truth truth = make_synthetic_mosaic(dir.path(), opt);
//        int dx, dy;
//        truth.offset(0, 0, 0, 1, dx, dy);   // what mosaic-neighbour-register should find
//
//  * From pictures: each listed picture file (read as grey shades) is stored under
//    its (row, column, slice, channel).
//
// Tiles are keyed by tile row and column from 0 without gaps; every tile holds the
// same slices and channels. Filling is deterministic for a given seed.
//
// Cost: each stored image is wavelet-transformed and bzip2-compressed; a 512 x 512
// image takes roughly a tenth of a second of one core. Canvases and records are made
// on a pool of threads (the table is written from the calling thread, in the order
// of the slices, channels and tiles), so the default 2 x 3 mosaic (264 images) takes
// a few seconds on a machine with many cores. Tests should still ask for smaller
// tiles, fewer slices or channels.

#include <string>
#include <vector>

#include "dbimage.h"
#include "image2d.h"

struct mosaic_options {
    int gridrows = 2;      // tile rows, keys 0 .. gridrows - 1
    int gridcols = 3;      // tiles in every row, keys 0 .. gridcols - 1
    int tilerows = 512;    // tile height in pixels
    int tilecols = 512;    // tile width in pixels
    // Nominal overlap of neighbouring tiles in a row (columns) and of consecutive rows
    // (rows). 0 picks a default: a fifth of the tile, raised where needed so that
    // the overlap of two neighbours holds more than 26213 pixels (the least the
    // masked registration score accepts) while the column step stays above 50 (what
    // the graph join takes for a row neighbour). Tiles below about 200 pixels cannot
    // meet both; their mosaics are for listing and export tests only.
    int overlapcols = 0;
    int overlaprows = 0;
    // Every tile is moved from its nominal place by a random whole number of pixels
    // in [-jitter, jitter] in both directions. The row difference of two neighbours
    // is then at most 2 * jitter; the graph join keeps translations with |x| <= 9,
    // so keep jitter at 4 or below for registration tests.
    int jitter = 4;
    unsigned seed = 1;
    // Gaussian noise of this standard deviation added to every pixel of every tile,
    // drawn for each tile, slice and channel on its own, so that overlapping tiles
    // no longer hold identical pixels. 0 adds none.
    double noise = 0;
    // Every tile's values are multiplied by a gain of its own, drawn in
    // [1 - gain, 1 + gain] and the same for all its slices and channels. 0 leaves
    // the tiles as cut. Noise and gain follow from the seed; with either set, the
    // tile's values (canvas times gain plus noise) are clamped into [0, 1]. With both
    // 0 the mosaic is the plain cut-out, byte for byte.
    double gain = 0;
    std::vector<int> slices = {0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    std::vector<int> channels = {0, 1, 2, 3};
    // Silences the table's per-image lines (and the environment's, for the directory
    // forms) while filling.
    bool quiet = true;
};

// A tile's true place: pixel (i, j) of tile (row, col) is pixel (x + i, y + j) of
// the canvas of every slice and channel.
struct mosaic_tile {
    int row;
    int col;
    int x;  // canvas row of the tile's top-left pixel
    int y;  // canvas column of the tile's top-left pixel
    double gain = 1.0;  // the factor of the tile's values (see mosaic_options::gain)
};

struct mosaic_truth {
    int canvasrows = 0;
    int canvascols = 0;
    int tilerows = 0;
    int tilecols = 0;
    std::vector<mosaic_tile> tiles;  // row by row, columns ascending

    // The tile at (row, col); REQUIRES: it exists.
    const mosaic_tile& at(int row, int col) const;
    // Translation of tile b against tile a in the registration tools' convention
    // (dx rows, dy columns): pixel (r, c) of a shows the same place as pixel
    // (r - dx, c - dy) of b, i.e. b's top-left lies at (dx, dy) in a's frame. For a
    // right-hand neighbour dy is the column step, about tilecols - overlapcols.
    void offset(int rowa, int cola, int rowb, int colb, int& dx, int& dy) const;
};

// The canvas of one slice and channel, rows x cols, values in [0.02, 0.98].
// Deterministic for (seed, slice, channel); different slices and channels differ.
image2d mosaic_canvas(int rows, int cols, unsigned seed, int slice, int channel);

// Tile t cut out of a canvas of the mosaic truth describes (tilerows x tilecols).
image2d mosaic_tile_image(const image2d& canvas, const mosaic_truth& truth, const mosaic_tile& t);
// The same as make_synthetic_mosaic stores it for slice and channel: the cut-out
// with the tile's gain and noise (opt.noise) applied.
image2d mosaic_tile_image(const image2d& canvas, const mosaic_truth& truth, const mosaic_tile& t,
                          const mosaic_options& opt, int slice, int channel);

// The places make_synthetic_mosaic uses for opt, without writing anything.
mosaic_truth mosaic_layout(const mosaic_options& opt);

// Fills an open table with the synthetic mosaic of opt and returns its true places.
mosaic_truth make_synthetic_mosaic(dbimage& table, const mosaic_options& opt);
// The same in the environment directory dir (created files: the environment's and
// the raw table's), opened with the suite's default flags and closed again.
mosaic_truth make_synthetic_mosaic(const std::string& dir, const mosaic_options& opt);

struct mosaic_picture {
    int row;
    int col;
    int slice;
    int channel;
    std::string file;  // any picture the image library reads; stored as grey shades
};

// Stores every picture under its key. Returns 0, or -1 after an "ERROR " line on
// standard output when a picture cannot be read (the pictures before it are stored).
int make_mosaic_from_pictures(dbimage& table, const std::vector<mosaic_picture>& pictures, bool quiet = true);
int make_mosaic_from_pictures(const std::string& dir, const std::vector<mosaic_picture>& pictures,
                              bool quiet = true);

#endif
