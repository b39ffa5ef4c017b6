// The reports on a recorded swarm run: particle filters, the clustering of the
// particles into three Gaussians, and the pictures of the search window (how often
// each position was scored, the mean and variance of its scores, where the
// particles of one iteration gather, one dot picture per slice pair).
//
// Everything here reads the tracker's tables through the layouts documented at the
// top of psotracker.cpp; nothing is written to them. A record whose size is not
// its table's is left out of a report (and counted in an "ERROR " line) rather than
// read past its end.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <utility>

#include "clampedint.h"
#include "emcluster.h"
#include "fatal.h"
#include "matrix.h"
#include "picturefile.h"
#include "psotracker.h"
#include "psotrackerrecord.h"

namespace {

using Magick::Quantum;  // OpaqueOpacity and TransparentOpacity are written in terms of it

using namespace psotrackerrecord;

// Read buffers are larger than any record of the tracker's, so that a record of
// another size arrives whole and can be recognised (and left out) by its size.
const u_int32_t kReadBuffer = 64;
// The bulk buffer of a walk over a whole table.
const u_int32_t kBulkBuffer = 4u << 20;

// A picture side is drawn when it holds 1 to 65536 cells, and a picture when it
// holds at most 2^27 cells: far beyond any search window, and within memory.
const double kMaxSide = 65536;
const double kMaxCells = 134217728.0;

[[noreturn]] void readfailure(const char* table, const DbException& e)
{
    std::cout << "ERROR tracker database read " << table << ": " << e.what() << "\n";
    fatal_exit(1);
}

void reportskipped(long skipped, const char* table)
{
    if (skipped > 0)
        std::cout << "ERROR skipped " << skipped << " records of " << table
                  << " that do not have the table's size\n";
}

// Visits every record of a table, (key, data), in one walk that fetches the
// records in bulk.
template <typename Visit>
void walktable(Db* db, const char* table, Visit visit)
{
    std::vector<u_int32_t> buf(kBulkBuffer / 4);
    Dbc* cur = nullptr;
    try {
        db->cursor(nullptr, &cur, 0);
        Dbt key, data;
        usermem(data, buf.data(), kBulkBuffer);
        while (cur->get(&key, &data, DB_MULTIPLE_KEY | DB_NEXT) == 0) {
            DbMultipleKeyDataIterator records(data);
            Dbt k, d;
            while (records.next(k, d))
                visit(k, d);
        }
        cur->close();
    } catch (DbException& e) {
        readfailure(table, e);
    }
}

// The cells of a picture side: trunc(span), or 0 when that cannot be a side.
int sidecells(double span)
{
    if (!(span >= 1) || span > kMaxSide)
        return 0;
    return (int)span;
}

// Cells of a picture of the window, rows x cols from the two spans; false, after a
// line naming what is not written, when the window gives no picture.
bool windowpicture(double rowspan, double colspan, double lx, double ly, double hx, double hy,
                   const char* what, int& rows, int& cols)
{
    rows = sidecells(rowspan);
    cols = sidecells(colspan);
    if (rows > 0 && cols > 0 && (double)rows * cols <= kMaxCells)
        return true;
    std::cout << "ERROR search window " << lx << " " << ly << " : " << hx << " " << hy
              << " has no cells to draw: " << what << " not written\n";
    rows = cols = 0;
    return false;
}

}  // namespace

long psotracker::filterparticles(int iteration, double limit,
                                 std::list<particle_state_value>& out)
{
    double lx, ly, hx, hy;
    printsliceparticles(lx, ly, hx, hy);

    int ikey = iteration;
    char pkbuf[kReadBuffer];
    char databuf[kReadBuffer];
    Dbt key, pkey, data;
    usermem(key, &ikey, 4);
    usermem(pkey, pkbuf, sizeof pkbuf);
    usermem(data, databuf, sizeof databuf);
    double sum = 0;
    long count = 0, skipped = 0;
    Dbc* cur = nullptr;
    try {
        particle_state_iteridx->cursor(nullptr, &cur, 0);
        int ret = cur->pget(&key, &pkey, &data, DB_SET);
        while (ret == 0) {
            if (pkey.get_size() != kParticleStateKey || data.get_size() != kParticleStateData) {
                skipped++;
            } else {
                particle_state_value v;
                v.x = get_double(databuf);
                v.y = get_double(databuf + 8);
                v.vx = get_double(databuf + 16);
                v.vy = get_double(databuf + 24);
                v.speed = get_double(databuf + 32);
                if ((v.speed < limit || limit < 0) && v.speed < 1000 && lx + 1 <= v.x &&
                    v.x <= hx - 1 && ly + 1 <= v.y && v.y <= hy - 1) {
                    out.push_back(v);
                    sum += v.speed;
                    count++;
                }
            }
            ret = cur->pget(&key, &pkey, &data, DB_NEXT_DUP);
        }
        cur->close();
    } catch (DbException& e) {
        readfailure("particle_state", e);
    }
    reportskipped(skipped, "particle_state");

    if (limit < 0) {
        // No particle accepted gives an average of 0 / 0: nothing is then erased.
        const double average = sum / (double)count;
        std::cout << "average speed: " << average << "\n";
        out.remove_if([average](const particle_state_value& v) { return v.speed > average; });
        std::cout << "filtered to: " << out.size() << "\n";
    }
    return 0;
}

long psotracker::filteroutliers(int r, std::list<particle_state_value>& list)
{
    auto cellof = [](const particle_state_value& v) {
        return std::make_pair(rounded(v.x), rounded(v.y));
    };
    std::map<std::pair<int, int>, int> cells;
    for (const particle_state_value& v : list)
        cells[cellof(v)]++;
    auto occupied = [&cells](long i, long k) {
        if (i < INT_MIN || i > INT_MAX || k < INT_MIN || k > INT_MAX)
            return false;
        return cells.count(std::make_pair((int)i, (int)k)) > 0;
    };

    // Marks are taken against the counts of the whole list, before any removal.
    std::vector<bool> marked;
    marked.reserve(list.size());
    long nmarked = 0;
    for (const particle_state_value& v : list) {
        const std::pair<int, int> c = cellof(v);
        bool keep = cells[c] > 2;
        if (!keep) {
            int found = 0;
            for (long i = (long)c.first - r; i <= (long)c.first + r && found < 3; i++)
                for (long k = (long)c.second - r; k <= (long)c.second + r && found < 3; k++)
                    if (!(i == c.first && k == c.second) && occupied(i, k))
                        found++;
            keep = found >= 2;
        }
        marked.push_back(!keep);
        if (!keep)
            nmarked++;
    }
    std::cout << "deleting: " << nmarked << "\n";
    size_t n = 0;
    for (auto it = list.begin(); it != list.end(); n++) {
        if (marked[n])
            it = list.erase(it);
        else
            ++it;
    }
    std::cout << "filtered list to: " << list.size() << "\n";
    return 0;
}

long psotracker::clusterparticles(std::list<particle_state_value>& list,
                                  std::vector<gaussianmodel*>& models)
{
    std::vector<double*> points;
    points.reserve(list.size());
    for (const particle_state_value& v : list)
        points.push_back(new double[2]{v.x, v.y});
    emcluster em;
    em.seedclock = seedclock;
    em.loaddata(points.data(), (int)points.size(), 2, 1);
    for (double* p : points)
        delete[] p;
    const int k = 3;
    std::cout << "located " << k << "\n";
    em.run(k);
    models = em.getmodels();
    em.printmodels();
    return 0;
}

int psotracker::closestgaussian(double x, double y, std::vector<gaussianmodel*>& models)
{
    if (models.empty())
        return -1;
    matrix p(2, 1);
    p.set(x, 0, 0);
    p.set(y, 1, 0);
    int best = 0;
    long double bestprob = models[0]->prob(p);
    for (size_t k = 1; k < models.size(); k++) {
        const long double pk = models[k]->prob(p);
        if (pk > bestprob) {
            bestprob = pk;
            best = (int)k;
        }
    }
    return best;
}

long psotracker::generatecolors(std::vector<Magick::ColorRGB>& colors, int n)
{
    int base = 2;
    while (std::pow(base, 3) - base < n)
        base++;
    std::cout << "colors\n";
    const double step = 1.0 / (base - 1);
    const double limit = 1 + step / 2;
    // Each level by repeated addition of the step, as the colours were always
    // made: the upper levels may then miss 1 by a rounding step.
    for (double r = 0; r < limit; r += step) {
        for (double g = 0; g < limit; g += step) {
            for (double b = 0; b < limit; b += step) {
                if (r == g && g == b)
                    continue;
                std::cout << "(" << r << " " << g << " " << b << ")\n";
                Magick::Color c((Quantum)std::trunc(65535 * r), (Quantum)std::trunc(65535 * g),
                                (Quantum)std::trunc(65535 * b));
                c.alphaQuantum(OpaqueOpacity);
                colors.push_back(Magick::ColorRGB(c));
            }
        }
    }
    std::cout << "generated " << colors.size() << " colors\n";
    return 0;
}

long psotracker::avgstd(std::vector<double>& v, double& mean, double& var)
{
    mean = 0;
    var = 0;
    if (v.empty())
        return 0;
    for (double x : v)
        mean += x;
    mean /= (double)v.size();
    for (double x : v)
        var += (x - mean) * (x - mean);
    if (v.size() > 1)
        var /= (double)(v.size() - 1);
    return 0;
}

long psotracker::overlaygrid(Magick::Image& image)
{
    double lx, ly, hx, hy;
    printsliceparticles(lx, ly, hx, hy);
    image.colorSpace(Magick::RGBColorspace);
    image.type(Magick::TrueColorType);
    image.strokeColor(Magick::Color("red"));
    image.strokeWidth(1);
    const double width = (double)image.columns();
    const double height = (double)image.rows();
    std::cout << lx << " " << ly << " : " << hx << " " << hy << "\n";
    char label[64];
    for (int k = 1; k <= 3; k++) {
        const double f = 0.25 * k;
        std::snprintf(label, sizeof label, "%03.1f", (hx - lx) * f + lx);
        const int row = truncated(height * f);
        image.draw(Magick::DrawableLine(0, row, width, row));
        image.draw(Magick::DrawableText(0, row - 5, label));
    }
    image.strokeColor(Magick::Color("green"));
    for (int k = 1; k <= 3; k++) {
        const double f = 0.25 * k;
        std::snprintf(label, sizeof label, "%03.1f", (hy - ly) * f + ly);
        const int col = truncated(width * f);
        image.draw(Magick::DrawableLine(col, 0, col, height));
        image.draw(Magick::DrawableText(col, 20, label));
    }
    return 0;
}

long psotracker::overlaygaussians(Magick::Image& image, std::vector<gaussianmodel*> models)
{
    double lx, ly, hx, hy;
    printsliceparticles(lx, ly, hx, hy);
    image.strokeColor(Magick::Color("blue"));
    Magick::Color fill("green");
    fill.alphaQuantum(TransparentOpacity);  // outlines only
    image.fillColor(fill);
    matrix mean;
    for (gaussianmodel* g : models) {
        g->getmean(mean);
        const double mx = mean.get(0, 0), my = mean.get(1, 0);
        const int px = truncated(mx - lx);
        const int py = truncated(my - ly);
        std::cout << "overlaying cluster at " << px << " " << py << " " << mx << " " << my << "\n";
        image.draw(Magick::DrawableCircle(py, px, py + 5, px));
    }
    return 0;
}

long psotracker::printsearched()
{
    double lx, ly, hx, hy;
    printsliceparticles(lx, ly, hx, hy);
    int rows, cols;
    if (!windowpicture(std::trunc(hx - lx) + 1, std::trunc(hy - ly) + 1, lx, ly, hx, hy,
                       "searchregion.png", rows, cols))
        return -1;
    image2d counts;
    counts.create(rows, cols);

    std::cout << "getting overlapping search regions\n";
    long skipped = 0;
    walktable(mi_score, "mi_score", [&](const Dbt& k, const Dbt& d) {
        if (k.get_size() != kMiScoreKey || d.get_size() != kMiScoreData) {
            skipped++;
            return;
        }
        const char* kb = (const char*)k.get_data();
        const int i = truncated(get_int(kb + 4) - lx);
        const int j = truncated(get_int(kb + 8) - ly);
        counts.setpixel(i, j, counts.getpixel(i, j) + 1);
    });
    reportskipped(skipped, "mi_score");

    Magick::Image picture;
    counts.getimage_normalized(picture);
    overlaygrid(picture);
    return writepicture(picture, "searchregion.png");
}

namespace {

// One stored score on its way into the grid: the index of its key among the keys
// of the window's cells, the slice pair and the score.
struct keyedscore {
    size_t key;
    int slice;
    double score;
};

// The keys of one axis of the grid: cell i has key trunc(i + low). The keys rise by
// 0 or 1 from cell to cell, so they form the range first .. first + count - 1.
struct axiskeys {
    std::vector<int> key;  // by cell
    int first = 0;
    int count = 0;
    explicit axiskeys(int n, double low)
    {
        for (int i = 0; i < n; i++)
            key.push_back(truncated(i + low));
        if (n > 0) {
            first = key.front();
            count = (int)((long)key.back() - first + 1);
        }
    }
    // The index of shift s in the range, or -1.
    long indexof(int s) const
    {
        const long d = (long)s - first;
        return d >= 0 && d < count ? d : -1;
    }
};

// Fills the cells of the grid from the mean and variance of every key.
void fillcells(const axiskeys& kx, const axiskeys& ky, const std::vector<double>& keymean,
               const std::vector<double>& keyvar, image2d& avg, image2d& var, double& lowest)
{
    const int nx = (int)kx.key.size(), ny = (int)ky.key.size();
    for (int i = 0; i < nx; i++) {
        std::cout << ".";
        std::cout.flush();
        for (int j = 0; j < ny; j++) {
            const size_t k = (size_t)(kx.key[i] - kx.first) * ky.count + (ky.key[j] - ky.first);
            const double mean = keymean[k];
            if (mean > 1e-4)
                lowest = std::min(lowest, mean);
            avg.data[(size_t)i * ny + j] = mean;
            var.data[(size_t)i * ny + j] = keyvar[k];
        }
    }
}

}  // namespace

long psotracker::scoregrid(int nx, int ny, double lx, double ly, image2d& avg, image2d& var,
                           double& lowest)
{
    lowest = 10000;
    if (nx < 1 || ny < 1)
        return -1;
    avg.create(nx, ny);
    var.create(nx, ny);
    const axiskeys kx(nx, lx), ky(ny, ly);

    // One walk of the score table; each score goes to its key when a cell of the
    // window has that key.
    std::vector<keyedscore> scores;
    long skipped = 0;
    walktable(mi_score, "mi_score", [&](const Dbt& k, const Dbt& d) {
        if (k.get_size() != kMiScoreKey || d.get_size() != kMiScoreData) {
            skipped++;
            return;
        }
        const char* kb = (const char*)k.get_data();
        const long i = kx.indexof(get_int(kb + 4));
        const long j = ky.indexof(get_int(kb + 8));
        if (i >= 0 && j >= 0)
            scores.push_back({(size_t)i * ky.count + j, get_int(kb), get_double((const char*)d.get_data())});
    });
    reportskipped(skipped, "mi_score");

    // The shift index lists the scores of one key by slice pair (its duplicates
    // are sorted by the primary key, whose first field is the slice pair): summed
    // in that order, the means are those of a lookup through the index.
    std::sort(scores.begin(), scores.end(), [](const keyedscore& a, const keyedscore& b) {
        return a.key != b.key ? a.key < b.key : a.slice < b.slice;
    });
    const size_t nkeys = (size_t)kx.count * ky.count;
    std::vector<double> keymean(nx > 0 && ny > 0 ? nkeys : 0, 0.0), keyvar(keymean.size(), 0.0);
    std::vector<double> values;
    for (size_t s = 0; s < scores.size();) {
        size_t e = s;
        values.clear();
        while (e < scores.size() && scores[e].key == scores[s].key)
            values.push_back(scores[e++].score);
        avgstd(values, keymean[scores[s].key], keyvar[scores[s].key]);
        s = e;
    }
    fillcells(kx, ky, keymean, keyvar, avg, var, lowest);
    return 0;
}

long psotracker::scoregrid_lookup(int nx, int ny, double lx, double ly, image2d& avg,
                                  image2d& var, double& lowest)
{
    lowest = 10000;
    if (nx < 1 || ny < 1)
        return -1;
    avg.create(nx, ny);
    var.create(nx, ny);
    int xy[2];
    char pkbuf[kReadBuffer];
    char dbuf[kReadBuffer];
    Dbt key, pkey, data;
    usermem(pkey, pkbuf, sizeof pkbuf);
    usermem(data, dbuf, sizeof dbuf);
    std::vector<double> values;
    long skipped = 0;
    Dbc* cur = nullptr;
    try {
        mi_score_xyidx->cursor(nullptr, &cur, 0);
        for (int i = 0; i < nx; i++) {
            std::cout << ".";
            std::cout.flush();
            for (int j = 0; j < ny; j++) {
                xy[0] = truncated(i + lx);
                xy[1] = truncated(j + ly);
                usermem(key, xy, sizeof xy);
                values.clear();
                int ret = cur->pget(&key, &pkey, &data, DB_SET);
                while (ret == 0) {
                    if (pkey.get_size() != kMiScoreKey || data.get_size() != kMiScoreData)
                        skipped++;
                    else
                        values.push_back(get_double(dbuf));
                    ret = cur->pget(&key, &pkey, &data, DB_NEXT_DUP);
                }
                double mean, variance;
                avgstd(values, mean, variance);
                if (mean > 1e-4)
                    lowest = std::min(lowest, mean);
                avg.data[(size_t)i * ny + j] = mean;
                var.data[(size_t)i * ny + j] = variance;
            }
        }
        cur->close();
    } catch (DbException& e) {
        readfailure("mi_score", e);
    }
    reportskipped(skipped, "mi_score");
    return 0;
}

long psotracker::printavgmiscore()
{
    double lx, ly, hx, hy;
    printsliceparticles(lx, ly, hx, hy);
    int nx, ny;
    if (!windowpicture(std::trunc(hx - lx), std::trunc(hy - ly), lx, ly, hx, hy,
                       "avg.png and std.png", nx, ny))
        return -1;
    image2d avg, var;
    std::cout << "generating avg and std images...\n";
    double lowest;
    scoregrid(nx, ny, lx, ly, avg, var, lowest);
    std::cout << "\n"
              << "min score: " << lowest << "\n";
    // Positions never scored (and poor ones) are raised to the lowest mean, so the
    // stretch of the picture spans the scores that were found.
    for (size_t k = 0; k < avg.npixels(); k++)
        if (avg.data[k] < 0.5 * lowest)
            avg.data[k] = lowest;

    Magick::Image picture;
    avg.getimage_normalized(picture);
    overlaygrid(picture);
    const int avgwritten = writepicture(picture, "avg.png");
    var.getimage_normalized(picture);
    overlaygrid(picture);
    const int stdwritten = writepicture(picture, "std.png");
    return avgwritten == 0 && stdwritten == 0 ? 0 : -1;
}

long psotracker::printpoints(int iteration)
{
    double lx, ly, hx, hy;
    printsliceparticles(lx, ly, hx, hy);
    int height, width;
    if (!windowpicture(std::trunc(hx - lx + 1), std::trunc(hy - ly + 1), lx, ly, hx, hy,
                       "points.png", height, width))
        return -1;
    Magick::Image picture(Magick::Geometry(width, height), Magick::Color("black"));

    std::list<particle_state_value> list;
    filterparticles(iteration, -1, list);
    filteroutliers(2, list);
    if (list.size() < 3) {
        // Three Gaussians cannot be fitted to fewer points; the picture stays black.
        std::cout << "too few particles left in iteration " << iteration
                  << " to cluster: " << list.size() << "\n";
        return writepicture(picture, "points.png");
    }

    std::vector<gaussianmodel*> models;
    clusterparticles(list, models);
    if (models.empty()) {
        std::cout << "no clusters found in iteration " << iteration << "\n";
        return writepicture(picture, "points.png");
    }
    std::vector<Magick::ColorRGB> colors;
    generatecolors(colors, (int)models.size());
    std::vector<long> sizes(models.size(), 0);

    std::list<Magick::Drawable> drawing;
    drawing.push_back(Magick::DrawableStrokeWidth(2));
    for (const particle_state_value& v : list) {
        const int k = closestgaussian(v.x, v.y, models);
        sizes[k]++;
        drawing.push_back(Magick::DrawableStrokeColor(colors[k]));
        drawing.push_back(Magick::DrawableFillColor(colors[k]));
        const int px = truncated(v.x - lx);
        const int py = truncated(v.y - ly);
        if (px < 0 || px >= height || py < 0 || py >= width)
            std::cout << "ERROR x,y not correct " << px << " " << py << " : " << height << " "
                      << width << "\n";
        drawing.push_back(Magick::DrawablePoint(py, px));
    }
    picture.draw(drawing);
    overlaygaussians(picture, models);

    std::cout << "cluster sizes\n";
    const std::string dashes(30, '-');
    for (size_t k = 0; k < models.size(); k++) {
        std::cout << dashes << "\n";
        std::cout << *models[k] << "\n";
        std::cout << "size: " << sizes[k] << "\n";
        std::cout << dashes << "\n";
        delete models[k];
    }
    return writepicture(picture, "points.png");
}

long psotracker::printsliceparticles(int iteration)
{
    double lx, ly, hx, hy;
    printsliceparticles(lx, ly, hx, hy);
    int nrows, ncols;
    if (!windowpicture(std::trunc(hx - lx + 1), std::trunc(hy - ly + 1), lx, ly, hx, hy,
                       "the slice pictures", nrows, ncols))
        return -1;

    std::map<int, image2d> pictures;
    long status = 0;
    int ikey = iteration;
    char pkbuf[kReadBuffer];
    char databuf[kReadBuffer];
    char setupbuf[kReadBuffer];
    Dbt key, pkey, data;
    usermem(key, &ikey, 4);
    usermem(pkey, pkbuf, sizeof pkbuf);
    usermem(data, databuf, sizeof databuf);
    long skipped = 0;
    Dbc* cur = nullptr;
    try {
        particle_state_iteridx->cursor(nullptr, &cur, 0);
        int ret = cur->pget(&key, &pkey, &data, DB_SET);
        while (ret == 0) {
            // A particle whose state or set-up record cannot be read is left out: its
            // slice pair is unknown.
            int id = 0;
            Dbt sk, sd;
            bool readable = pkey.get_size() == kParticleStateKey &&
                            data.get_size() == kParticleStateData;
            if (readable) {
                id = get_int(pkbuf + 4);
                usermem(sk, &id, 4);
                usermem(sd, setupbuf, sizeof setupbuf);
                readable = particle_setup->get(nullptr, &sk, &sd, 0) == 0 &&
                           sd.get_size() == kParticleSetupData;
            }
            if (!readable) {
                skipped++;
            } else {
                const int s = get_int(setupbuf);
                auto found = pictures.find(s);
                if (found == pictures.end()) {
                    std::cout << "found pso slice: " << s << "\n";
                    found = pictures.emplace(s, image2d()).first;
                    found->second.create(nrows, ncols);
                }
                const double x = get_double(databuf);
                const double y = get_double(databuf + 8);
                found->second.setpixel(rounded(x - lx), rounded(y - ly),
                                       1.0);
            }
            ret = cur->pget(&key, &pkey, &data, DB_NEXT_DUP);
        }
        cur->close();
    } catch (DbException& e) {
        readfailure("particle_state", e);
    }
    if (skipped > 0)
        std::cout << "ERROR skipped " << skipped
                  << " particles whose state or set-up record cannot be read\n";

    for (auto& [s, img] : pictures) {
        int skey = s;
        char setup[kReadBuffer];
        Dbt k, d;
        usermem(k, &skey, 4);
        usermem(d, setup, sizeof setup);
        int ret;
        try {
            ret = slice_setup->get(nullptr, &k, &d, 0);
        } catch (DbException& e) {
            readfailure("slice_setup", e);
        }
        if (ret != 0 || d.get_size() != kSliceSetupData) {
            std::cout << "ERROR no readable set-up of slice pair " << s << ": its picture is not written\n";
            continue;
        }
        const int slice = get_int(setup), aida = get_int(setup + 12), aidb = get_int(setup + 24),
                  channel = get_int(setup + 28);
        std::cout << s << " : " << slice << " " << aida << " " << aidb << " " << channel << "\n";
        Magick::Image picture;
        img.getimage(picture);
        char name[64];
        std::snprintf(name, sizeof name, "%i-%i-%i-%i.png", slice, aida, aidb, channel);
        if (writepicture(picture, name) != 0) status = -1;
    }
    return status;
}

namespace {

// The cell of a particle on a rows x cols picture of the window, on the border when
// outside it.
size_t coveragecell(double x, double y, double lx, double ly, int rows, int cols)
{
    const int i = std::clamp(truncated(std::trunc(x) - lx), 0, rows - 1);
    const int j = std::clamp(truncated(std::trunc(y) - ly), 0, cols - 1);
    return (size_t)i * cols + j;
}

// visited[i] from the first iteration that reached each cell.
void cumulate(const std::vector<int>& first, int iterations, std::vector<long>& visited)
{
    visited.assign(iterations > 0 ? iterations : 0, 0);
    for (int f : first)
        if (f < iterations)
            visited[f]++;
    for (int i = 1; i < iterations; i++)
        visited[i] += visited[i - 1];
}

}  // namespace

long psotracker::coverage(int iterations, double lx, double ly, int rows, int cols,
                          std::vector<long>& visited)
{
    visited.clear();
    if (rows < 1 || cols < 1)
        return -1;
    std::vector<int> first((size_t)rows * cols, INT_MAX);
    long skipped = 0;
    walktable(particle_state, "particle_state", [&](const Dbt& k, const Dbt& d) {
        if (k.get_size() != kParticleStateKey || d.get_size() != kParticleStateData) {
            skipped++;
            return;
        }
        const int iteration = get_int((const char*)k.get_data());
        if (iteration < 0 || iteration >= iterations)
            return;
        const char* db = (const char*)d.get_data();
        int& f = first[coveragecell(get_double(db), get_double(db + 8), lx, ly, rows, cols)];
        f = std::min(f, iteration);
    });
    reportskipped(skipped, "particle_state");
    cumulate(first, iterations, visited);
    return 0;
}

long psotracker::coverage_lookup(int iterations, double lx, double ly, int rows, int cols,
                                 std::vector<long>& visited)
{
    visited.clear();
    if (rows < 1 || cols < 1)
        return -1;
    std::vector<int> first((size_t)rows * cols, INT_MAX);
    std::vector<psoparticle> particles;
    for (int i = 0; i < iterations; i++) {
        particles.clear();
        getparticles(i, particles);
        for (const psoparticle& p : particles) {
            int& f = first[coveragecell(p.x, p.y, lx, ly, rows, cols)];
            f = std::min(f, i);
        }
    }
    cumulate(first, iterations, visited);
    return 0;
}
