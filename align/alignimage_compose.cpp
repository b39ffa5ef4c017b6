// Composition: every slice and channel of a set is the sum of its tiles' images,
// each weighted by the tile's blended weight image, stored in the set tables and
// written as an equalised picture "aid_channel_slice.png".
//
// Decoding the tiles' records, encoding the result and writing its picture are most
// of the cost of building a set, and every slice is independent of the others. The
// tables are not: the environment has no locking and its writes keep their order.
// So each slice goes through three steps:
//
//   read    calling thread   the tiles' stored records, not decoded
//   compose pool thread      decode them, add them up, encode the result, make the
//                            picture of the stored image and write it
//   store   calling thread   print what the two steps before would have printed, in
//                            the order a slice-by-slice run prints it, then write
//                            the record (the table reads it back and checks it)
//
// A slice goes to the pool as soon as it is read; the calling thread reads ahead
// while the pool works, never more than twice the pool's size beyond the last slice
// stored, and the pool has no more threads than slices in work fit in a quarter of
// the machine's memory, so memory stays bounded. Storing follows the order of the
// channel and slice lists, so the output and the table writes are those of one
// thread. A failure found on the pool (a record that does not decode, a NaN in the
// composed image) is reported by the store step, at its place in the output, with
// the line and exit status a one-thread run would give. The set's mask and its
// weight pictures go through the same steps before the slices.
//
// The picture shows the image as stored. The encoder hands out the image the record
// decodes to (the quantised pixels; the integer wavelet inverts exactly), so nothing
// is decoded for it.

#include "alignimage.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "clampedint.h"
#include "dbalnimage.h"
#include "dbtable.h"
#include "fatal.h"
#include "image2d.h"
#include "parallel.h"
#include "picturefile.h"
#include "tile.h"
#include "wltcompress.h"

int alignimage::threads = 0;

namespace {

// One slice of one channel on its way through the three steps.
struct slicejob {
    int slice = 0;
    int channel = 0;
    // Read step: per placed tile its record and what reading it printed.
    std::vector<storedrecord> records;
    std::vector<std::string> readlog;
    // Compose step.
    int failedtile = -1;  // the first tile whose record does not decode ...
    std::string failure;  // ... and the lines its decoding would print
    int rows = 0;
    int cols = 0;
    bool encodehere = false;  // the composed image holds a NaN: the store step encodes
    image2d out;              // it, which reports the NaN; kept only for that
    std::unique_ptr<wltcompress> record;
    std::string encodelog;   // the encoder's summary line
    std::string picturelog;  // the picture's size line, or its failure
    int picturestatus = 0;
};

bool has_nan(const image2d& img)
{
    const size_t n = img.npixels();
    for (size_t i = 0; i < n; i++)
        if (std::isnan(img.data[i])) return true;
    return false;
}

std::string picture_name(int aid, int channel, int slice)
{
    char name[256];
    std::snprintf(name, sizeof name, "%i_%i_%i.png", aid, channel, slice);
    return name;
}

// Whether a grey picture holds an 8-bit shade that is not one of the 16 levels of
// 4-bit grey (multiples of 17; those of 2 and 1-bit grey are among them).
bool needs_eight_bits(const Magick::Image& picture)
{
    const size_t w = picture.columns();
    const size_t h = picture.rows();
    const Magick::PixelPacket* p = picture.getConstPixels(0, 0, w, h);
    if (!p) return false;
    for (size_t i = 0; i < w * h; i++)
        if (MagickCore::ScaleQuantumToChar(p[i].red) % 17 != 0) return true;
    return false;
}

// The equalised picture of a stored slice image. Returns 0, or -1 after the
// "ERROR writing" line on log.
int write_slice_picture(const image2d& img, const std::string& name, std::ostream& log)
{
    try {
        Magick::Image picture;
        if (img.width * img.height > 0 && img.max() > img.min()) {
            img.getimage_normalized(picture, log);
        } else {
            // A constant slice has nothing to stretch: it is written black.
            picture = Magick::Image(Magick::Geometry(img.width, img.height),
                                    Magick::Color("black"));
            picture.depth(8);
            picture.type(Magick::GrayscaleType);
        }
        picture.equalize();
        if (needs_eight_bits(picture)) {
            // The image library would analyse every pixel to choose the format; when
            // the picture holds a shade that no 1, 2 or 4-bit grey level holds, its
            // choice is 8-bit grey, so it is given that and the file is the same.
            picture.defineValue("png", "color-type", "0");
            picture.defineValue("png", "bit-depth", "8");
        }
        return writepicture(picture, name.c_str(), log);
    } catch (Magick::Exception& e) {
        log << "ERROR writing " << name << ": " << e.what() << "\n";
        return -1;
    }
}

}  // namespace

int alignimage::poolthreads()
{
    return threads > 0 ? threads : machine_threads();
}

int alignimage::createimage(int aid, int slice, int channel, placedlist& placed,
                            std::vector<image2d*>& weights)
{
    return createimages(aid, {std::make_pair(slice, channel)}, placed, weights);
}

namespace {

// One piece of a set's storing, in three steps.
class orderedtask {
public:
    virtual ~orderedtask() = default;
    virtual void read() {}   // on the calling thread, in task order: table reads
    virtual void work() = 0;  // on any thread: no tables, no printing
    virtual int store() = 0;  // on the calling thread, in task order: prints, writes;
                              // returns -1 for a picture that could not be written
};

// Runs every task: read and store on the calling thread in task order, work on a
// pool of pool threads as soon as the task is read. The calling thread reads ahead
// while it waits, never more than window tasks beyond the last one stored, so that
// memory stays bounded. Returns -1 when a store did, else 0.
int run_ordered(std::vector<std::unique_ptr<orderedtask>>& tasks, int pool)
{
    pool = std::max(pool, 1);
    const size_t n = tasks.size();
    const size_t window = 2 * static_cast<size_t>(pool);
    int status = 0;
    std::mutex mutex;
    std::condition_variable changed;
    size_t read = 0;
    std::vector<char> done(n, 0);
    auto workers = [&] {
        parallel_for(n, pool, [&](size_t j) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return read > j; });
            }
            tasks[j]->work();
            std::lock_guard<std::mutex> lock(mutex);
            done[j] = 1;
            changed.notify_all();
        });
    };
    std::thread driver;
    try {
        driver = std::thread(workers);
    } catch (const std::system_error&) {
        // No thread to spare: one task after the other on this one.
        for (auto& task : tasks) {
            task->read();
            task->work();
            if (task->store() != 0) status = -1;
            task.reset();
        }
        return status;
    }
    for (size_t stored = 0; stored < n; stored++) {
        for (;;) {
            size_t next;
            {
                std::lock_guard<std::mutex> lock(mutex);
                next = read;
            }
            if (next >= n || next >= stored + window) break;
            tasks[next]->read();
            std::lock_guard<std::mutex> lock(mutex);
            read = next + 1;
            changed.notify_all();
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return done[stored] != 0; });
        }
        if (tasks[stored]->store() != 0) status = -1;
        tasks[stored].reset();
    }
    driver.join();
    return status;
}

// The set's mask: encoded on the pool, stored in its turn.
class masktask : public orderedtask {
public:
    masktask(int aid, image2d& mask, dbalnimage* tables) : aid(aid), mask(mask), tables(tables) {}
    void work() override
    {
        // A NaN ends the process; the store step does that, in its place.
        if (has_nan(mask)) return;
        record.reset(new wltcompress);
        std::ostringstream log;
        record->compressimage(mask, false, log);
        encodelog = log.str();
    }
    int store() override
    {
        if (!record) return tables->set_aligned_mask(aid, &mask);
        std::cout << encodelog;
        tables->put_aligned_mask(aid, mask.height, mask.width, record->compressdata(),
                                 record->compresssize());
        return 0;
    }

private:
    int aid;
    image2d& mask;
    dbalnimage* tables;
    std::unique_ptr<wltcompress> record;
    std::string encodelog;
};

// One weight picture "contribute<aid>_<k>.png".
class weighttask : public orderedtask {
public:
    weighttask(int aid, int k, const image2d& weight) : weight(weight)
    {
        char buf[128];
        std::snprintf(buf, sizeof buf, "contribute%i_%i.png", aid, k);
        name = buf;
    }
    void work() override
    {
        std::ostringstream out;
        status = alignimage::writegrey(weight, name.c_str(), out);
        log = out.str();
    }
    int store() override
    {
        std::cout << log;
        return status;
    }

private:
    const image2d& weight;
    std::string name;
    std::string log;
    int status = 0;
};

// One slice of one channel: its tiles' records read, decoded and added up, the
// result encoded and pictured, then stored.
class slicetask : public orderedtask {
public:
    slicetask(alignimage* owner, int aid, int slice, int channel, alignimage::placedlist& placed,
              std::vector<image2d*>& weights, dbalnimage* tables)
        : owner(owner), aid(aid), placed(placed), weights(weights), tables(tables),
          tiles(std::min(placed.size(), weights.size()))
    {
        job.slice = slice;
        job.channel = channel;
    }

    void read() override
    {
        job.records.resize(tiles);
        job.readlog.resize(tiles);
        for (size_t k = 0; k < tiles; k++) {
            std::ostringstream log;
            placed[k].first->getrecord(job.slice, job.channel, job.records[k], log);
            job.readlog[k] = log.str();
        }
    }

    void work() override
    {
        image2d out;
        out.create(weights[0]->height, weights[0]->width);
        // One tile image at a time, in tile order: the sum is that of one thread.
        for (size_t k = 0; k < tiles; k++) {
            image2d img;
            if (placed[k].first->decoderecord(job.slice, job.channel, job.records[k], img,
                                              job.failure) != 0) {
                job.failedtile = static_cast<int>(k);
                return;
            }
            job.records[k].bytes.reset();
            owner->addimage(&img, weights[k], placed[k].second, out);
        }
        job.rows = out.height;
        job.cols = out.width;
        if (has_nan(out)) {
            job.encodehere = true;
            std::swap(job.out.data, out.data);
            job.out.height = out.height;
            job.out.width = out.width;
            return;
        }
        job.record.reset(new wltcompress);
        std::ostringstream encodelog;
        image2d stored;
        job.record->compressimage(out, true, encodelog, &stored);
        job.encodelog = encodelog.str();
        out.del();
        std::ostringstream picturelog;
        job.picturestatus =
            write_slice_picture(stored, picture_name(aid, job.channel, job.slice), picturelog);
        job.picturelog = picturelog.str();
    }

    int store() override
    {
        for (size_t k = 0; k < tiles; k++) {
            std::cout << job.readlog[k];
            if (static_cast<int>(k) == job.failedtile) {
                std::cout << job.failure;
                fatal_exit(1);
            }
        }
        if (job.encodehere) {
            // Reports the NaN and ends the process.
            tables->add_aligned_image(aid, job.slice, job.channel, &job.out);
            return 0;
        }
        std::cout << job.encodelog;
        tables->put_aligned_record(aid, job.slice, job.channel, job.rows, job.cols,
                                   job.record->compressdata(), job.record->compresssize());
        std::cout << job.picturelog;
        return job.picturestatus;
    }

private:
    alignimage* owner;  // its addimage reads nothing of the object
    int aid;
    alignimage::placedlist& placed;
    std::vector<image2d*>& weights;
    dbalnimage* tables;
    size_t tiles;  // tiles without a weight image add nothing
    slicejob job;
};

}  // namespace

namespace {

// Threads for composing slices of a set: the pool's size, fewer when that many
// slices in work would hold more than a quarter of the machine's memory. A slice in
// work holds about eight images of the set's size (the composed image, the
// encoder's copies and pyramid, the picture) besides a tile image.
int slice_threads(int pool, const std::vector<image2d*>& weights)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pagesize = sysconf(_SC_PAGE_SIZE);
    if (weights.empty() || pages <= 0 || pagesize <= 0) return pool;
    const double budget = 0.25 * static_cast<double>(pages) * static_cast<double>(pagesize);
    const double perslice = 9.0 * sizeof(double) * static_cast<double>(weights[0]->npixels());
    if (perslice <= 0) return pool;
    const double fit = std::floor(budget / perslice);
    return fit >= pool ? pool : std::max(1, static_cast<int>(fit));
}

}  // namespace

int alignimage::createimages(int aid, const std::vector<std::pair<int, int>>& ids,
                             placedlist& placed, std::vector<image2d*>& weights)
{
    if (weights.empty() || ids.empty()) return 0;
    ensure_magick();
    std::vector<std::unique_ptr<orderedtask>> tasks;
    for (const auto& id : ids)
        tasks.emplace_back(new slicetask(this, aid, id.first, id.second, placed, weights, alndb));
    return run_ordered(tasks, slice_threads(poolthreads(), weights));
}

int alignimage::storeset(int aid, image2d& mask, const std::vector<std::pair<int, int>>& ids,
                         placedlist& placed, std::vector<image2d*>& weights)
{
    ensure_magick();
    std::vector<std::unique_ptr<orderedtask>> tasks;
    tasks.emplace_back(new masktask(aid, mask, alndb));
    for (size_t k = 0; k < weights.size(); k++)
        tasks.emplace_back(new weighttask(aid, static_cast<int>(k), *weights[k]));
    if (!weights.empty())
        for (const auto& id : ids)
            tasks.emplace_back(
                new slicetask(this, aid, id.first, id.second, placed, weights, alndb));
    return run_ordered(tasks, slice_threads(poolthreads(), weights));
}

int alignimage::addimage(image2d* img, image2d* weight, transrange r, image2d& out)
{
    if (!img->data || !out.data) return 0;
    const int x0 = truncated(r.xmin);
    const int y0 = truncated(r.ymin);
    for (int i = 0; i < img->height; i++) {
        const long long X = static_cast<long long>(i) + x0;
        if (X < 0 || X >= out.height) continue;
        for (int j = 0; j < img->width; j++) {
            const long long Y = static_cast<long long>(j) + y0;
            if (Y < 0 || Y >= out.width) continue;
            const size_t p = static_cast<size_t>(X) * out.width + static_cast<size_t>(Y);
            out.data[p] += weight->getpixel(static_cast<int>(X), static_cast<int>(Y)) *
                           img->data[static_cast<size_t>(i) * img->width + j];
        }
    }
    return 0;
}
