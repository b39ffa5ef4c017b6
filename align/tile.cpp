/*
 * Gives one interface to the images of a single tile, whether they sit in the raw image table
 * (dbimage, addressed by row and column) or the aligned one (dbalnimage, addressed by set id). An
 * init call binds the tile to one table and clears the other pointer, and later calls branch on
 * whichever pointer is set, so init must come before any read. Bulk loading of raw images runs in
 * three stages that share a pendingimages job: records are read serially, decoded in parallel,
 * then handed to the caller in list order.
 */
#include "tile.h"

#include <cctype>
#include <iostream>
#include <memory>
#include <string>

#include "dbalnimage.h"
#include "dbimage.h"
#include "fatal.h"
#include "image2d.h"
#include "parallel.h"

tile::tile()
    : neighbour1(0), neighbour2(0), stack1(0), stack2(0), raw(nullptr), aid(0), aln(nullptr)
{
}

// The tables are borrowed, not owned: nothing is deleted here, so a bound table must outlive the
// tile's use of it.
tile::~tile() {}

int tile::bindraw(int row, int column, dbimage* db)
{
    stack1 = row;
    stack2 = column;
    bind(db, nullptr);
    return 0;
}

// Drops the candidate lists and neighbours as well, so that a tile object bound a second time
// carries nothing over from its previous position. Callers here pass null for one of the two
// tables, which is what lets the other methods test the pointers in either order.
void tile::bind(dbimage* rawdb, dbalnimage* alndb)
{
    raw = rawdb;
    aln = alndb;
    candidates1.clear();
    candidates2.clear();
    neighbour1 = 0;
    neighbour2 = 0;
}

int tile::init(int row, int column, dbimage* db)
{
    return bindraw(row, column, db);
}

// Converts a plate-style position to zero-based indices, ignoring the letter's case: 'C' and '4'
// give row 2, column 3. A single digit character limits this form to columns up to index 8.
int tile::init(char letter, char digit, dbimage* db)
{
    int row = std::tolower(static_cast<unsigned char>(letter)) - 'a';
    int column = (digit - '0') - 1;
    return bindraw(row, column, db);
}

int tile::init(int setid, dbalnimage* db)
{
    aid = setid;
    bind(nullptr, db);
    return 0;
}

int tile::getimage(int slice, int channel, image2d* img)
{
    if (raw)
        raw->getimage(stack1, stack2, slice, channel, *img);
    else if (aln)
        aln->get_aligned_image(aid, slice, channel, img);
    return 0;
}

int tile::getrecord(int slice, int channel, storedrecord& record, std::ostream& log)
{
    if (raw) return raw->getrecord(stack1, stack2, slice, channel, record, log);
    if (aln) return aln->get_aligned_record(aid, slice, channel, record, log);
    return -1;
}

// Works from the record alone, without going back to the table. A record with no bytes counts as
// success and leaves img untouched.
int tile::decoderecord(int slice, int channel, const storedrecord& record, image2d& img,
                       std::string& error) const
{
    if (!record.bytes) return 0;
    if (raw) return dbimage::decoderecord(stack1, stack2, slice, channel, record, img, error);
    return dbalnimage::decode_aligned_record(record, img, error);
}

bool tile::hasimage(int slice, int channel)
{
    if (raw) return raw->hasimage(stack1, stack2, slice, channel);
    if (aln) return aln->has_aligned_image(aid, slice, channel);
    return false;
}

std::string tile::label() const
{
    if (aln) return "set " + std::to_string(aid);
    return "tile " + std::to_string(stack1) + " " + std::to_string(stack2);
}

int tile::getids(std::vector<int>& slices, std::vector<int>& channels)
{
    if (raw) {
        raw->getslices(slices);
        raw->getchannels(channels);
    } else if (aln) {
        aln->getslices(aid, slices);
        aln->getchannels(aid, channels);
    }
    return 0;
}

// Unlike getids, empties both lists first, so an unbound tile yields empty lists rather than the
// caller's old contents.
int tile::listids(std::vector<int>& slices, std::vector<int>& channels)
{
    slices.clear();
    channels.clear();
    if (raw) return getids(slices, channels);
    if (aln) aln->image_ids(aid, slices, channels);
    return 0;
}

int tile::getmap(image2d* img)
{
    if (aln) {
        aln->get_aligned_mask(aid, img);
    } else if (raw) {
        // All ones of the size of slice 0 of channel 0; its head gives the size.
        std::cout << "setting all to 1\n";
        int height = 0;
        int width = 0;
        if (raw->getsize(stack1, stack2, 0, 0, height, width) == 0) img->create(height, width);
        img->setall(1.0);
    }
    return 0;
}

// The size of slice 0 of channel 0; returns the table's result.
int tile::readsize(int& height, int& width)
{
    height = 0;
    width = 0;
    int ret = -1;
    if (raw)
        ret = raw->getsize(stack1, stack2, 0, 0, height, width);
    else if (aln)
        ret = aln->get_aligned_size(aid, 0, 0, height, width);
    if (ret != 0) std::cout << "error get tile image\n";
    return ret;
}

// The result is 0 in every case; on an unbound tile, height and width come back as 0.
int tile::getsize(int& height, int& width)
{
    readsize(height, width);
    return 0;
}

int tile::getheight()
{
    int height = 0;
    int width = 0;
    readsize(height, width);
    if (height <= 0) std::cout << "error get tile height\n";
    return height;
}

int tile::getwidth()
{
    int height = 0;
    int width = 0;
    readsize(height, width);
    if (width <= 0) std::cout << "error get tile width\n";
    return width;
}

// Appends in channel order, then slice order: with 5 slices and an empty out, the second slice of
// channel 2 lands at index 2 * 5 + 1 = 11. A failed read appends null to keep those positions
// fixed. The caller owns the images.
int tile::getimages(std::vector<int>& slices, std::vector<image2d*>& out)
{
    if (!raw) return 0;
    image2d* img = nullptr;
    for (int channel = 0; channel < 3; channel++) {
        for (int slice : slices) {
            // An image left over from a failed read is reused; a new one is made only after the
            // last was handed to out.
            if (!img) img = new image2d();
            if (raw->getimage(stack1, stack2, slice, channel, *img) == 0) {
                out.push_back(img);
                img = nullptr;
            } else {
                out.push_back(nullptr);
            }
        }
    }
    // Frees the spare left when the final read failed; otherwise this is null.
    delete img;
    return 0;
}

// Defined here, where image2d is a complete type, because destroying the held images needs its
// full definition.
tile::pendingimages::pendingimages() = default;
tile::pendingimages::~pendingimages() = default;

// Needs a raw tile, as raw is used unchecked. The job keeps a pointer to this tile for its row and
// column, so the tile must live, and stay bound to the same position, until decoding ends.
void tile::readrecords(const std::vector<std::pair<int, int>>& ids, pendingimages& out,
                       std::ostream& log)
{
    const size_t n = ids.size();
    out.owner = this;
    out.ids = ids;
    out.records.clear();
    out.records.resize(n);
    out.found.assign(n, 0);
    for (size_t k = 0; k < n; k++)
        out.found[k] = raw->getrecord(stack1, stack2, ids[k].first, ids[k].second, out.records[k], log) == 0;
}

void tile::decoderecords(const std::vector<pendingimages*>& jobs, int threads)
{
    // One flat list across all jobs lets threads move on to another job's records when one job is
    // shorter.
    std::vector<std::pair<size_t, size_t>> work;  // (job, record)
    for (size_t j = 0; j < jobs.size(); j++) {
        const size_t n = jobs[j]->ids.size();
        jobs[j]->images.clear();
        jobs[j]->images.resize(n);
        jobs[j]->errors.assign(n, std::string());
        jobs[j]->failed.assign(n, 0);
        for (size_t k = 0; k < n; k++) work.emplace_back(j, k);
    }
    parallel_for(work.size(), threads, [&](size_t w) {
        pendingimages& job = *jobs[work[w].first];
        const size_t k = work[w].second;
        // A missing record is not a failure: its image stays null and its failed flag 0.
        if (!job.found[k]) return;
        const std::pair<int, int>& id = job.ids[k];
        // Each work item writes only to slot k of its own job, and the vectors were sized
        // beforehand, so no lock is needed.
        auto img = std::make_unique<image2d>();
        job.failed[k] = dbimage::decoderecord(job.owner->stack1, job.owner->stack2, id.first,
                                              id.second, job.records[k], *img, job.errors[k]) != 0;
        if (!job.failed[k]) job.images[k] = std::move(img);
    });
}

void tile::deliverimages(const std::vector<pendingimages*>& jobs,
                         const std::vector<std::vector<image2d*>*>& outs)
{
    // All jobs are checked before any image is handed over, and in list order, so the error
    // printed is the first in the list, whichever thread met it first.
    for (pendingimages* job : jobs)
        for (size_t k = 0; k < job->failed.size(); k++)
            if (job->failed[k]) {
                std::cout << job->errors[k];
                fatal_exit(1);
            }
    // Ownership passes to the caller. Missing images go out as null, keeping each output in step
    // with its ids.
    for (size_t j = 0; j < jobs.size(); j++)
        for (auto& img : jobs[j]->images) outs[j]->push_back(img.release());
}

int tile::getimages(std::vector<std::pair<int, int>>& ids, std::vector<image2d*>& out)
{
    if (!raw) return static_cast<int>(ids.size());
    // The records are read in list order on this thread, so a missing image's lines
    // come out as one getimage after another prints them; the decoding, which is
    // where the time goes, runs on all cores.
    pendingimages job;
    readrecords(ids, job, std::cout);
    decoderecords({&job}, 0);
    deliverimages({&job}, {&out});
    return static_cast<int>(ids.size());
}

// Decodes both tiles' records in one parallel pass, yet prints between after a's read messages and
// before b's, as two successive getimages calls would.
int tile::getimagepair(tile* a, tile* b, std::vector<std::pair<int, int>>& ids,
                       std::vector<image2d*>& outa, std::vector<image2d*>& outb,
                       const std::string& between)
{
    // If either tile is not raw, each goes through getimages by itself, which appends nothing for
    // the non-raw one.
    if (!a->raw || !b->raw) {
        a->getimages(ids, outa);
        std::cout << between;
        b->getimages(ids, outb);
        return static_cast<int>(ids.size());
    }
    pendingimages ja;
    pendingimages jb;
    a->readrecords(ids, ja, std::cout);
    std::cout << between;
    b->readrecords(ids, jb, std::cout);
    decoderecords({&ja, &jb}, 0);
    deliverimages({&ja, &jb}, {&outa, &outb});
    return static_cast<int>(ids.size());
}

// Leaves t unchanged and ignores the other tile; only the count of transformations is printed.
int tile::align(tile*, std::vector<transformation>& t)
{
    std::cout << "in tile::align ts " << t.size() << "\n";
    return 0;
}
