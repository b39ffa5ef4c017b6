#include "imagesift.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "fatal.h"
#include "kmeans.h"
#include "parallel.h"
#include "picturefile.h"

namespace {

const double kSigma0 = 0.005;      // base filter parameter of the detector
const double kNeighbourhood = 41;  // side of a descriptor's neighbourhood per unit of scale
const int kVoteCell = 4;           // displacements are voted for in classes of 4 pixels
const Magick::Quantum kFullScale = 65535;  // the 16-bit quantum's full scale
const size_t kPictureQuality = 15;         // PNG: zlib level 1, adaptive filtering

// Splits [0, n) into parts contiguous ranges, one per machine thread at most, and
// runs job(begin, end) for each on its own thread, so that a job can keep scratch
// memory for its whole range.
void parallel_ranges(size_t n, const std::function<void(size_t, size_t)>& job)
{
    if (n == 0)
        return;
    const size_t parts = std::min(n, (size_t)machine_threads());
    parallel_for(parts, (int)parts, [&](size_t p) { job(p * n / parts, (p + 1) * n / parts); });
}

// Circles of radius r round the descriptors (centre column, row; the circle passes
// through the point r rows below).
void add_circle(std::list<Magick::Drawable>& drawing, const featuresift& f, int r)
{
    drawing.push_back(Magick::DrawableCircle(f.column, f.row, f.column, f.row + r));
}

// Writes the picture of blur i to "scale<i>.png". The detector has just written the
// same picture of the same blur, encoded the same way, to "sspscale<i>.png": its
// bytes are copied (through a partial file renamed into place) rather than encoded
// again, since the image library encodes one PNG at a time and that encoding is
// most of the time a match takes. Without that file the blur is encoded.
void write_scale_picture(const image2d& blur, int i)
{
    const std::string from = "sspscale" + std::to_string(i) + ".png";
    const std::string to = "scale" + std::to_string(i) + ".png";
    const std::string partial = "." + to + ".partial-" + std::to_string(getpid());
    std::error_code e;
    if (std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing, e) && !e) {
        std::filesystem::rename(partial, to, e);
        if (!e)
            return;
    }
    std::filesystem::remove(partial, e);
    Magick::Image picture;
    blur.getimage(picture);
    picture.quality(kPictureQuality);
    write_picture_file(picture, to);
}

}  // namespace

bool featurepair_score_cmp(imagesift::featurepair a, imagesift::featurepair b)
{
    return a.score < b.score;
}

imagesift::imagesift() = default;

imagesift::~imagesift()
{
    clear();
}

int imagesift::clearimages()
{
    for (scalespace::scales* s : scales) {
        delete s->image;
        delete s;
    }
    scales.clear();
    blurs.clear();
    for (auto& m : magnitudes)
        delete m.second;
    magnitudes.clear();
    for (auto& o : orientations)
        delete o.second;
    orientations.clear();
    return 0;
}

int imagesift::clear()
{
    clearimages();
    for (featuresift* f : features)
        delete f;
    features.clear();
    return 0;
}

int imagesift::init(image2d& img)
{
    clear();
    std::vector<scalespace::feature> keypoints;
    {
        scalespace space;
        if (space.analyze(img, kSigma0) != 0)
            return -1;
        std::cout << "copying scale\n";
        space.getscales(scales);
        std::cout << "getting features\n";
        space.getfeatures(keypoints);
        std::cout << "calculating scales\n";
        space.clear();
    }

    // The gradient images of every scale; the scales are independent of one another
    // and each is made on a core of its own, its picture written meanwhile.
    blurs.clear();
    const size_t nscales = scales.size();
    std::vector<image2d*> mags(nscales), oris(nscales);
    for (size_t i = 0; i < nscales; i++) {
        const double f = scales[i]->scale;
        blurs[f] = scales[i]->image;
        if (orientations.count(f) != 0) {
            std::cout << "dup scale\n";
            fatal_exit(1);
        }
        if (magnitudes.count(f) != 0) {
            std::cout << "dup mag\n";
            fatal_exit(1);
        }
        mags[i] = magnitudes[f] = new image2d;
        oris[i] = orientations[f] = new image2d;
    }
    std::vector<std::exception_ptr> failed(nscales);
    parallel_for(nscales, 0, [&](size_t i) {
        try {
            write_scale_picture(*scales[i]->image, (int)i);
        } catch (...) {
            failed[i] = std::current_exception();
        }
        calc_magori(*scales[i]->image, mags[i], oris[i]);
    });
    for (size_t i = 0; i < nscales; i++)
        std::cout << "scale " << i << " " << scales[i]->scale << "\ncalculating\nfinished calculating\n";

    // One descriptor per keypoint, in the keypoints' order; each is made on its own,
    // side by side.
    std::vector<featuresift*> made(keypoints.size(), nullptr);
    std::vector<int> status(keypoints.size(), -1);
    for (size_t k = 0; k < keypoints.size(); k++) {
        const double f = keypoints[k].scale;
        if (magnitudes.count(f) == 0 || orientations.count(f) == 0)
            std::cout << "ERROR no gradient images at scale " << f << "\n";
        else
            made[k] = new featuresift;
    }
    parallel_for(keypoints.size(), 0, [&](size_t k) {
        if (made[k] == nullptr)
            return;
        const scalespace::feature& p = keypoints[k];
        const int s = (int)(kNeighbourhood * p.scale);
        status[k] = made[k]->init(magnitudes.at(p.scale), orientations.at(p.scale), p.row, p.column, s);
    });
    for (size_t k = 0; k < keypoints.size(); k++) {
        if (status[k] == 0)
            features.push_back(made[k]);
        else
            delete made[k];
    }
    std::cout << "inserted " << features.size() << " features\n";
    selfsearch();

    for (const std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
    return 0;
}

int imagesift::calc_magori(image2d& img, image2d* mag, image2d* ori)
{
    const int rows = img.npixels() > 0 ? img.height : 0;
    const int cols = img.npixels() > 0 ? img.width : 0;
    mag->create(rows, cols);
    ori->create(rows, cols);
    const double* s = img.data;
    for (int i = 0; i < rows; i++) {
        const int a = std::max(i - 1, 0), b = std::min(i + 1, rows - 1);
        for (int j = 0; j < cols; j++) {
            const int d = std::max(j - 1, 0), e = std::min(j + 1, cols - 1);
            // Across an image one pixel thick there is no difference to take.
            const double gy = b > a ? (s[(size_t)a * cols + j] - s[(size_t)b * cols + j]) / (b - a) : 0.0;
            const double gx = e > d ? (s[(size_t)i * cols + d] - s[(size_t)i * cols + e]) / (e - d) : 0.0;
            const double m = std::sqrt(gy * gy + gx * gx);
            if (std::isnan(gy) || std::isnan(gx)) {
                std::cout << "ERROR dx dy is nan\n" << gy << " " << gx << " " << i << " " << j << "\n"
                          << a << " " << b << " : " << d << " " << e << "\n";
                mag->setpixel(i, j, m);  // the image's guard ends the process
            }
            mag->data[(size_t)i * cols + j] = m;
            ori->data[(size_t)i * cols + j] = std::atan2(gy, gx);
        }
    }
    return 0;
}

int imagesift::selfsearch()
{
    const size_t n = features.size();
    // Row sums side by side, added in row order.
    std::vector<double> rows(n, 0.0);
    parallel_for(n, 0, [&](size_t i) {
        double s = 0;
        for (size_t j = 0; j < n; j++)
            s += features[i]->match(*features[j]);
        rows[i] = s;
    });
    double sum = 0;
    for (double r : rows)
        sum += r;
    std::cout << "avg score: " << sum / ((double)n * (double)n) << "\n";
    return 0;
}

int imagesift::match(std::vector<featuresift*>& from, std::vector<featuresift*>& to,
                     std::map<unsigned long, std::vector<featurepair>>& out)
{
    out.clear();
    const size_t na = from.size(), nb = to.size();
    if (na > 0 && nb > 0) {
        std::vector<std::vector<featurepair>> kept(na);
        parallel_ranges(na, [&](size_t begin, size_t end) {
            // One list of candidates for the whole range.
            std::vector<featurepair> list(nb);
            for (size_t i = begin; i < end; i++) {
                featuresift* fa = from[i];
                double sum = 0;
                for (size_t k = 0; k < nb; k++) {
                    const double d = fa->match(*to[k]);
                    list[k] = {fa, to[k], d};
                    sum += d;
                }
                const double mean = sum / nb;
                double var = 0;
                for (const featurepair& p : list)
                    var += (mean - p.score) * (mean - p.score);
                const double sd = std::sqrt(var / nb);
                std::sort(list.begin(), list.end(), featurepair_score_cmp);
                const double bound = list[0].score + sd;
                size_t j = 1;
                while (j < nb - 1 && list[j].score < bound)
                    j++;
                kept[i].assign(list.begin(), list.begin() + j);
            }
        });
        for (size_t i = 0; i < na; i++)
            out[(unsigned long)from[i]] = std::move(kept[i]);
    }
    std::cout << "matched: " << out.size() << " features\n";
    return 0;
}

int imagesift::match(imagesift& other, std::list<featurepair>& out, Magick::Image a, Magick::Image b)
{
    out.clear();
    std::map<unsigned long, std::vector<featurepair>> ab, ba;
    match(features, other.features, ab);
    match(other.features, features, ba);
    // A pair stays when each descriptor is among the other's candidates.
    for (const auto& entry : ab)
        for (const featurepair& p : entry.second) {
            const auto back = ba.find((unsigned long)p.featb);
            if (back == ba.end())
                continue;
            for (const featurepair& q : back->second)
                if (q.featb == p.feata) {
                    out.push_back(p);
                    break;
                }
        }
    cluster_filter(out);

    std::list<Magick::Drawable> drawa, drawb;
    for (auto* d : {&drawa, &drawb}) {
        d->push_back(Magick::DrawableFillColor(Magick::Color(kFullScale, 0, 0, kFullScale)));
        d->push_back(Magick::DrawableStrokeWidth(2));
        d->push_back(Magick::DrawableStrokeColor(Magick::Color(0, kFullScale, 0, 0)));
    }
    for (const featuresift* f : features)
        add_circle(drawa, *f, 2);
    for (const featuresift* f : other.features)
        add_circle(drawb, *f, 2);
    drawa.push_back(Magick::DrawableStrokeColor(Magick::Color(kFullScale, 0, 0, 0)));
    drawb.push_back(Magick::DrawableStrokeColor(Magick::Color(kFullScale, 0, 0, 0)));
    // The displacement classes, counted by sorting them.
    std::vector<std::pair<int, int>> votes;
    votes.reserve(out.size());
    for (const featurepair& p : out) {
        add_circle(drawa, *p.feata, p.feata->size / 2);
        add_circle(drawb, *p.featb, p.featb->size / 2);
        votes.emplace_back((p.feata->row - p.featb->row) / kVoteCell, (p.feata->column - p.featb->column) / kVoteCell);
    }
    // Each picture is drawn on a thread of its own; the image library encodes one PNG
    // at a time, so the second is drawn while the first is written.
    Magick::Image* pictures[2] = {&a, &b};
    std::list<Magick::Drawable>* drawings[2] = {&drawa, &drawb};
    const char* names[2] = {"ima.png", "imb.png"};
    std::exception_ptr failed[2];
    parallel_for(2, 2, [&](size_t i) {
        try {
            pictures[i]->type(Magick::TrueColorType);
            pictures[i]->draw(*drawings[i]);
            pictures[i]->quality(kPictureQuality);
            write_picture_file(*pictures[i], names[i]);
        } catch (...) {
            failed[i] = std::current_exception();
        }
    });

    std::sort(votes.begin(), votes.end());
    for (size_t i = 0; i < votes.size();) {
        size_t j = i;
        while (j < votes.size() && votes[j] == votes[i])
            j++;
        if (j - i > 1)
            std::cout << kVoteCell * votes[i].first << " " << kVoteCell * votes[i].second << " : " << j - i << "\n";
        i = j;
    }
    // A picture that could not be made or written is thrown once the vote is out.
    for (const std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
    return 0;
}

int imagesift::cluster_filter(std::list<featurepair>& pairs)
{
    // Two clusters need two points.
    if (pairs.size() < 2)
        return 0;
    std::vector<double> scores;
    scores.reserve(pairs.size());
    for (const featurepair& p : pairs)
        scores.push_back(p.score);
    std::vector<double*> points(scores.size());
    for (size_t i = 0; i < scores.size(); i++)
        points[i] = &scores[i];
    kmeans km;
    km.loadnocopy(points, 1);
    std::cout << "clustering\n";
    if (km.cluster(2) != 0)
        return 0;
    const double threshold = (km.centres[0][0] + km.centres[1][0]) / 2;
    size_t upper = 0;
    for (const featurepair& p : pairs)
        if (p.score > threshold)
            upper++;
    std::cout << "set points done\n";
    std::cout << "delete " << upper << "\n";
    std::cout << pairs.size() << " to ";
    pairs.remove_if([threshold](const featurepair& p) { return p.score > threshold; });
    std::cout << pairs.size() << "\n";
    return 0;
}
