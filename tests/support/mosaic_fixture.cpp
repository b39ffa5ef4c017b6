/*
 * Builds mosaics whose true geometry is known. The layout draws each tile's place and gain from
 * the seed, a canvas is painted for each slice and channel, and tiles are cut from it, altered and
 * compressed on pool threads; the calling thread alone then writes the table. The directory forms
 * open an environment around the same table code and close it afterwards. Random streams are
 * seeded by what they describe, not by the order of work, so threads do not change the result. The
 * buffer of std::cout is shared state, swapped out while output is silenced.
 */
#include "mosaic_fixture.h"

#include <Magick++.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "bdbenv.h"
#include "parallel.h"
#include "wltcompress.h"

namespace {

// Swallows everything written to std::cout while alive (when active).
class quiet_stdout {
public:
    explicit quiet_stdout(bool active) : saved(nullptr)
    {
        if (active) {
            // Sends out what was written before the swap, so it does not wait in the old buffer
            // while output is silenced.
            std::cout.flush();
            saved = std::cout.rdbuf(&sink);
        }
    }
    ~quiet_stdout()
    {
        // Puts back whatever buffer was found, so nested objects work as long as they go away in
        // reverse order.
        if (saved)
            std::cout.rdbuf(saved);
    }
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    class nullbuf : public std::streambuf {
    protected:
        // Reporting success for every character keeps std::cout from going into a failed state
        // that would outlast the silence.
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    nullbuf sink;
    std::streambuf* saved;
};

// One pass of a running-mean box filter of half-width r along rows or columns,
// borders repeated. Three passes approximate a Gaussian of sigma ~ r.
void box_pass(std::vector<double>& f, int rows, int cols, int r, bool alongrows)
{
    const int n = alongrows ? cols : rows;
    const int lines = alongrows ? rows : cols;
    std::vector<double> line(n), out(n);
    for (int l = 0; l < lines; l++) {
        for (int k = 0; k < n; k++)
            line[k] = alongrows ? f[(size_t)l * cols + k] : f[(size_t)k * cols + l];
        // The sum holds the 2r + 1 samples around k and is updated by one addition and one
        // subtraction per step, so the cost does not grow with r. For 1 2 3 4 and r = 1 it starts
        // as 1 + 1 + 2 = 4, then adds 3 and drops the repeated 1 to give 6 = 1 + 2 + 3.
        double sum = 0;
        for (int k = -r; k <= r; k++)
            sum += line[std::clamp(k, 0, n - 1)];
        for (int k = 0; k < n; k++) {
            out[k] = sum / (2 * r + 1);
            sum += line[std::min(k + r + 1, n - 1)] - line[std::max(k - r, 0)];
        }
        for (int k = 0; k < n; k++) {
            if (alongrows)
                f[(size_t)l * cols + k] = out[k];
            else
                f[(size_t)k * cols + l] = out[k];
        }
    }
}

// White noise smoothed to a correlation length of about r pixels, scaled to unit
// standard deviation.
std::vector<double> smooth_noise(int rows, int cols, int r, std::mt19937& rng)
{
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> f((size_t)rows * cols);
    for (double& v : f)
        v = gauss(rng);
    for (int pass = 0; pass < 3; pass++) {
        box_pass(f, rows, cols, r, true);
        box_pass(f, rows, cols, r, false);
    }
    double mean = 0, sq = 0;
    for (double v : f)
        mean += v;
    mean /= f.size();
    for (double v : f)
        sq += (v - mean) * (v - mean);
    const double sd = std::sqrt(sq / f.size());
    // A field without variation becomes all zeros rather than a division by zero.
    for (double& v : f)
        v = sd > 0 ? (v - mean) / sd : 0;
    return f;
}

// The overlap along one direction, for tiles that measure across in the other. With 256 x 256
// tiles and jitter 4, fifth is 51, usable 248, needed 105 + 1 + 8 + 4 = 118 and most 197, so the
// result is 118. Pulled apart by the full 8 pixels, two tiles still share 110 x 248 = 27280
// pixels. With 512 x 512 tiles needed is only 65 and the fifth, 102, wins.
int default_overlap(int along, int across, int jitter)
{
    const int fifth = along / 5;
    // More than 26213 common pixels even when the two tiles are jittered apart.
    const int usable = across - 2 * jitter;
    const int needed = usable > 0 ? 26214 / usable + 1 + 2 * jitter + 4 : along;
    // The step between neighbours must stay above 50 pixels.
    const int most = along - 51 - 2 * jitter;
    // The step limit outranks the pixel count, and the fifth outranks both, so very small tiles
    // may miss either goal.
    return std::max(fifth, std::min(needed, most));
}

}  // namespace

const mosaic_tile& mosaic_truth::at(int row, int col) const
{
    for (const mosaic_tile& t : tiles)
        if (t.row == row && t.col == col)
            return t;
    return tiles.at(tiles.size());  // not present: out_of_range
}

void mosaic_truth::offset(int rowa, int cola, int rowb, int colb, int& dx, int& dy) const
{
    const mosaic_tile& a = at(rowa, cola);
    const mosaic_tile& b = at(rowb, colb);
    // With 256 x 256 tiles, default overlap and jitter 4, a right-hand neighbour has dy = 138 give
    // or take 8, and dx between -8 and 8.
    dx = b.x - a.x;
    dy = b.y - a.y;
}

image2d mosaic_canvas(int rows, int cols, unsigned seed, int slice, int channel)
{
    // Seeding from slice and channel makes each canvas independent of which others are made and
    // when. The last word differs from those in the gain and noise seeds, which keeps the streams
    // apart.
    std::seed_seq seq{seed, (unsigned)slice, (unsigned)channel, 0x6d6f7361u};
    std::mt19937 rng(seq);
    // Fine grain (a few pixels) for a sharp score peak, coarse shading for a wide
    // basin around it, blobs for large distinct features.
    std::vector<double> fine = smooth_noise(rows, cols, 2, rng);
    // All draws of a canvas share rng in sequence: an extra or moved draw changes everything drawn
    // after it.
    std::vector<double> coarse = smooth_noise(rows, cols, 10, rng);
    std::vector<double> v((size_t)rows * cols);
    for (size_t k = 0; k < v.size(); k++)
        v[k] = 0.6 * fine[k] + 0.8 * coarse[k];

    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // One blob for every 6000 pixels and at least one; the default mosaic has a 930 x 1340 canvas
    // and so 207 blobs.
    const int blobs = std::max(1, rows * cols / 6000);
    for (int b = 0; b < blobs; b++) {
        const double cx = unit(rng) * rows, cy = unit(rng) * cols;
        const double radius = 4 + 12 * unit(rng);
        const double amp = (unit(rng) < 0.5 ? -1 : 1) * (1.0 + 1.5 * unit(rng));
        // At three radii the blob has fallen to exp(-4.5), about 1% of its height, so the loops
        // stop there and at the canvas borders.
        const int reach = (int)std::ceil(3 * radius);
        for (int i = std::max(0, (int)cx - reach); i < std::min(rows, (int)cx + reach + 1); i++) {
            for (int j = std::max(0, (int)cy - reach); j < std::min(cols, (int)cy + reach + 1); j++) {
                const double d2 = (i - cx) * (i - cx) + (j - cy) * (j - cy);
                v[(size_t)i * cols + j] += amp * std::exp(-d2 / (2 * radius * radius));
            }
        }
    }

    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    // Scaling uses the extremes of the finished canvas, so it must follow the last blob. A flat
    // canvas gets 0.5 everywhere.
    const double low = *lo, span = *hi - *lo;
    image2d canvas;
    canvas.create(rows, cols);
    for (size_t k = 0; k < v.size(); k++)
        canvas.data[k] = 0.02 + 0.96 * (span > 0 ? (v[k] - low) / span : 0.5);
    return canvas;
}

mosaic_truth mosaic_layout(const mosaic_options& opt)
{
    const int jitter = std::max(0, opt.jitter);
    const int overlapcols = opt.overlapcols > 0 ? opt.overlapcols : default_overlap(opt.tilecols, opt.tilerows, jitter);
    const int overlaprows = opt.overlaprows > 0 ? opt.overlaprows : default_overlap(opt.tilerows, opt.tilecols, jitter);
    const int steprows = opt.tilerows - overlaprows, stepcols = opt.tilecols - overlapcols;

    mosaic_truth truth;
    truth.tilerows = opt.tilerows;
    truth.tilecols = opt.tilecols;
    // The margin of 2 * jitter keeps every tile inside: with steps that are not negative, the last
    // row starts at most at 2 * jitter + (gridrows - 1) * steprows and ends exactly at the canvas
    // edge. The cut-out relies on this.
    truth.canvasrows = 2 * jitter + (opt.gridrows - 1) * steprows + opt.tilerows;
    truth.canvascols = 2 * jitter + (opt.gridcols - 1) * stepcols + opt.tilecols;
    std::mt19937 rng(opt.seed * 2654435761u + 17);
    std::uniform_int_distribution<int> move(-jitter, jitter);
    // Gains come from a generator of their own, so the places do not depend on them.
    std::seed_seq gainseed{opt.seed, 0x6761696eu};
    std::mt19937 gainrng(gainseed);
    std::uniform_real_distribution<double> gain(1.0 - opt.gain, 1.0 + opt.gain);
    for (int r = 0; r < opt.gridrows; r++) {
        for (int c = 0; c < opt.gridcols; c++) {
            // dx shifts the canvas row and dy the canvas column, matching x and y of the tile.
            // Draws run row by row, so changing gridcols also moves the tiles of later rows.
            const int dx = move(rng), dy = move(rng);
            mosaic_tile t{r, c, jitter + r * steprows + dx, jitter + c * stepcols + dy};
            if (opt.gain != 0)
                t.gain = gain(gainrng);
            truth.tiles.push_back(t);
        }
    }
    return truth;
}

image2d mosaic_tile_image(const image2d& canvas, const mosaic_truth& truth, const mosaic_tile& t)
{
    image2d tile;
    tile.create(truth.tilerows, truth.tilecols);
    for (int i = 0; i < truth.tilerows; i++) {
        // There is no bounds check: canvas and t must belong to the same truth. The cast keeps the
        // index from overflowing int on large canvases.
        const double* src = canvas.data + (size_t)(t.x + i) * canvas.width + t.y;
        std::copy(src, src + truth.tilecols, tile.data + (size_t)i * truth.tilecols);
    }
    return tile;
}

image2d mosaic_tile_image(const image2d& canvas, const mosaic_truth& truth, const mosaic_tile& t,
                          const mosaic_options& opt, int slice, int channel)
{
    image2d tile = mosaic_tile_image(canvas, truth, t);
    // Returning before the loop leaves the cut-out unclamped and untouched.
    if (opt.noise == 0 && opt.gain == 0)
        return tile;
    // Tile, slice and channel all enter the seed, so the noise is the same whichever thread makes
    // the tile and in whatever order.
    std::seed_seq seq{opt.seed, (unsigned)t.row, (unsigned)t.col, (unsigned)slice, (unsigned)channel,
                      0x6e6f6973u};
    std::mt19937 rng(seq);
    // The distribution requires a positive deviation; the 1.0 only satisfies that, as nothing is
    // drawn when noise is 0.
    std::normal_distribution<double> noise(0.0, opt.noise > 0 ? opt.noise : 1.0);
    for (size_t k = 0; k < tile.npixels(); k++) {
        double v = tile.data[k] * t.gain;
        if (opt.noise > 0)
            v += noise(rng);
        tile.data[k] = std::clamp(v, 0.0, 1.0);
    }
    return tile;
}

namespace {

// The records of every tile of one slice and channel, made on a pool thread.
struct canvasjob {
    int slice = 0;
    int channel = 0;
    std::vector<std::unique_ptr<wltcompress>> records;  // one per tile, in truth order
    // Entry k here and in records belongs to truth.tiles[k]; the writing loop depends on that.
    std::vector<std::string> logs;                      // what encoding each printed
};

}  // namespace

mosaic_truth make_synthetic_mosaic(dbimage& table, const mosaic_options& opt)
{
    mosaic_truth truth = mosaic_layout(opt);
    quiet_stdout quiet(opt.quiet);
    std::vector<std::pair<int, int>> ids;
    for (int slice : opt.slices)
        for (int channel : opt.channels)
            ids.emplace_back(slice, channel);
    // A batch of canvases at a time, as many as there are threads, keeps memory to a
    // few canvases per thread; the table is written here, in order.
    const size_t batch = (size_t)machine_threads();
    // The last batch may be shorter: the default 44 canvases on 16 threads run as 16, 16 and 12.
    for (size_t first = 0; first < ids.size(); first += batch) {
        std::vector<canvasjob> jobs(std::min(batch, ids.size() - first));
        parallel_for(jobs.size(), (int)batch, [&](size_t j) {
            // Each call writes only to its own job and reads the rest, so no lock is needed.
            canvasjob& job = jobs[j];
            job.slice = ids[first + j].first;
            job.channel = ids[first + j].second;
            image2d canvas = mosaic_canvas(truth.canvasrows, truth.canvascols, opt.seed, job.slice, job.channel);
            for (const mosaic_tile& t : truth.tiles) {
                image2d tile = mosaic_tile_image(canvas, truth, t, opt, job.slice, job.channel);
                // Encoding prints into a stream of its own, because lines from several threads
                // would mix on std::cout; they are replayed below in table order.
                std::ostringstream log;
                job.records.emplace_back(new wltcompress);
                job.records.back()->compressimage(tile, false, log);
                job.logs.push_back(log.str());
            }
        });
        for (canvasjob& job : jobs) {
            for (size_t k = 0; k < truth.tiles.size(); k++) {
                const mosaic_tile& t = truth.tiles[k];
                std::cout << job.logs[k];
                table.putrecord(t.row, t.col, job.slice, job.channel, job.records[k]->compressdata(),
                                job.records[k]->compresssize());
                // Frees each record once it is stored, so memory shrinks while the batch is
                // written.
                job.records[k].reset();
            }
        }
    }
    return truth;
}

namespace {

template <class Fill>
auto with_table(const std::string& dir, bool quiet, Fill fill)
{
    // Declared before the table, so it is destroyed after it.
    bdbenv env;
    dbimage table;
    {
        // The silence ends with this block, before fill runs, so fill decides for itself what is
        // printed, such as the error line for an unreadable picture.
        quiet_stdout silent(quiet);
        env.open(dir);
        table.init(env.envptr());
        env.adddb(&table);
    }
    auto result = fill(table);
    quiet_stdout silent(quiet);
    // The table goes first, since Berkeley DB wants database handles closed before their
    // environment.
    table.close();
    env.close();
    return result;
}

}  // namespace

mosaic_truth make_synthetic_mosaic(const std::string& dir, const mosaic_options& opt)
{
    return with_table(dir, opt.quiet, [&](dbimage& t) { return make_synthetic_mosaic(t, opt); });
}

int make_mosaic_from_pictures(dbimage& table, const std::vector<mosaic_picture>& pictures, bool quiet)
{
    for (const mosaic_picture& p : pictures) {
        Magick::Image picture;
        try {
            picture.read(p.file);
        } catch (Magick::Exception& e) {
            std::cout << "ERROR cannot read picture " << p.file << ": " << e.what() << "\n";
            return -1;
        }
        // Starts after the read and ends with each turn of the loop, so a read error is printed
        // even when quiet is set.
        quiet_stdout silent(quiet);
        image2d img;
        img.load(picture, 4);
        table.addimage(p.row, p.col, p.slice, p.channel, img);
    }
    return 0;
}

int make_mosaic_from_pictures(const std::string& dir, const std::vector<mosaic_picture>& pictures, bool quiet)
{
    // A failed read comes back as a return value, so the table and environment are still closed
    // after -1.
    return with_table(dir, quiet, [&](dbimage& t) { return make_mosaic_from_pictures(t, pictures, quiet); });
}
