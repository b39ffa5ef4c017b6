// mosaic-neighbour-register: the first step of the registration pipeline.
//
// For every row of raw tiles, each tile is registered against its right-hand
// neighbour with the eight-thread particle swarm on thirty slice pairs (slices 5 to
// 14, channels 0 to 2), and every translation found is written as the offsets XML
// that grid-graph-join reads.
//
// The XML names every tile by its own row and column. A hole in the grid (a tile
// missing between or before the tiles of a row, or a missing row) is reported; the
// two tiles on either side of a hole are not next tiles and are not registered. A
// tile without slice 0 of channel 0, or a pair lacking one of the thirty images, is
// reported and its pairs are not registered; the other pairs go on and the run ends
// with status 1. Pairs that are not registered are left out of the XML.
//
// While a pair's swarm runs on eight threads, the records of the next pair are read
// and decoded on the cores it leaves free, so that the next pair starts at once;
// the lines printed are those of reading them when the pair's turn comes.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "parallel.h"
#include "pso.h"
#include "replacefile.h"
#include "stackequalize.h"
#include "tile.h"
#include "tileimage.h"
#include "timer.h"
#include "transformation.h"

namespace {

// The search of one tile pair: 80 particles per slice pair; rows -20 to 20 and
// columns 10 to 500, so the second tile lies to the right of the first.
const int particles_per_slice = 80;
const double search_xmin = -20, search_ymin = 10, search_xmax = 20, search_ymax = 500;

// The swarm's threads, which the decoding ahead leaves their cores.
const int swarm_threads = 8;

// The images of the next pair, read and being decoded ahead of its turn.
struct pairahead {
    tile* a = nullptr;
    tile* b = nullptr;
    tile::pendingimages ja, jb;
    std::ostringstream loga, logb;  // what reading the records reported
    std::thread worker;

    void wait()
    {
        if (worker.joinable()) worker.join();
    }
    ~pairahead() { wait(); }
};

void deleteimages(std::vector<image2d*>& images)
{
    for (image2d* img : images) delete img;
    images.clear();
}

// Reports every image of ids that the tile lacks (nothing is read but the keys) and
// returns how many.
int reportmissing(tile* t, const std::vector<std::pair<int, int>>& ids)
{
    int missing = 0;
    for (const auto& id : ids) {
        if (t->hasimage(id.first, id.second)) continue;
        report_missing_image(t->label(), id.first, id.second);
        missing++;
    }
    return missing;
}

std::string tilename(int row, int col)
{
    return std::to_string(row) + " " + std::to_string(col);
}

// The places first .. last of a row, as the reports name them.
std::string placesname(int row, int first, int last)
{
    if (first == last) return "tile " + tilename(row, first) + " between them is";
    return "tiles " + tilename(row, first) + " to " + tilename(row, last) + " between them are";
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<std::string> xmlarg("x", "xml", "output xml file", true, "", "xml file");
        cmd.add(dbarg);
        cmd.add(xmlarg);
        cmd.parse(argc, argv);

        // The offsets XML is the product of the run: a path that cannot take it is
        // refused before any work.
        const std::string xmlpath = xmlarg.getValue();
        if (!writable_file_path(xmlpath)) {
            std::cout << "ERROR cannot write the offsets XML to " << xmlpath << "\n";
            return 1;
        }

        bdbenv env;
        dbimage images;
        open_database(env, dbarg.getValue(), {&images}, dbaccess::reading);

        std::vector<std::pair<int, int>> list;
        for (int slice = 5; slice <= 14; slice++)
            for (int channel = 0; channel <= 2; channel++) list.emplace_back(slice, channel);

        tileimage grid;
        grid.init(&images);
        std::vector<int> sizes;
        grid.getsize(sizes);

        // The XML names every tile by its row and column, so a tile the grid cannot
        // name, a missing row or a hole in a row is reported; a pair across a hole is
        // not next tiles and is not registered.
        int problems = 0;
        for (const auto& t : grid.unplaced) {
            std::cout << "ERROR tile " << tilename(t.first, t.second)
                      << " cannot be named in the offsets XML (rows and columns 0 to "
                      << (tileimage::max_place - 1) << " only)\n";
            problems++;
        }

        // Every tile needs slice 0 of channel 0, by which the set assembly sizes it: a
        // tile without it can join no set, and a translation to it would only take its
        // neighbours out of theirs. Checked for every tile before any work; the
        // registered images are checked for the tiles of a pair, once each.
        std::map<tile*, int> lacking;
        const std::vector<std::pair<int, int>> sizing{{0, 0}};
        for (size_t r = 0; r < sizes.size(); r++)
            for (int c = 0; c < sizes[r]; c++)
                if (tile* t = grid.gettile(int(r), c)) {
                    lacking[t] = reportmissing(t, sizing);
                    if (lacking[t] > 0) problems++;
                }
        std::set<tile*> checked;

        // Whether a pair with tile t will be loaded, asking only the keys: t holds
        // slice 0 of channel 0 and every registered image.
        auto complete = [&](tile* t) {
            if (lacking[t] > 0) return false;
            for (const auto& id : list)
                if (!t->hasimage(id.first, id.second)) return false;
            return true;
        };
        // The pair after (row, j - 1) -> (row, j) in the order of the loops below.
        auto nextpair = [&](int row, int j) -> std::pair<tile*, tile*> {
            for (size_t r = size_t(row); r < sizes.size(); r++)
                for (int k = (int(r) == row ? j + 1 : 1); k < sizes[r]; k++) {
                    tile* a = grid.gettile(int(r), k - 1);
                    tile* b = grid.gettile(int(r), k);
                    if (a && b) return {a, b};
                }
            return {nullptr, nullptr};
        };
        std::unique_ptr<pairahead> ahead;

        std::vector<image2d*> imagesA, imagesB;
        int skipped = 0;
        for (size_t r = 0; r < sizes.size(); r++) {
            int row = int(r);
            if (sizes[r] == 0) {
                std::cout << "ERROR tile row " << row << " is not in the database\n";
                problems++;
                continue;
            }
            int previous = -1;  // the last column met that holds a tile
            for (int c = 0; c < sizes[r]; c++) {
                if (!grid.gettile(row, c)) continue;
                if (previous < 0 && c > 0) {
                    std::cout << "ERROR " << (c == 1 ? "tile " : "tiles " + tilename(row, 0) + " to ")
                              << tilename(row, c - 1) << " before tile " << tilename(row, c)
                              << (c == 1 ? " is" : " are") << " not in the database\n";
                    problems++;
                } else if (previous >= 0 && c > previous + 1) {
                    std::cout << "ERROR tiles " << tilename(row, previous) << " and " << tilename(row, c)
                              << " not registered: " << placesname(row, previous + 1, c - 1)
                              << " not in the database\n";
                    skipped++;
                }
                previous = c;
            }
            for (int j = 1; j < sizes[r]; j++) {
                tile* a = grid.gettile(row, j - 1);
                tile* b = grid.gettile(row, j);
                if (!a || !b) continue;
                std::cout << "aligning " << (j - 1) << " " << j << "\n";

                // A pair that lacks an image is not registered: the others go on.
                for (tile* t : {a, b})
                    if (checked.insert(t).second) lacking[t] += reportmissing(t, list);
                if (lacking[a] > 0 || lacking[b] > 0) {
                    std::cout << "ERROR skipping tiles " << a->stack1 << " " << a->stack2
                              << " and " << b->stack1 << " " << b->stack2 << "\n";
                    skipped++;
                    continue;
                }

                std::cout << "loading tile " << row << " " << (j - 1) << "\n";
                const std::string between =
                    "loading tile " + std::to_string(row) + " " + std::to_string(j) + "\n";
                if (ahead && ahead->a == a && ahead->b == b) {
                    ahead->wait();
                    std::cout << ahead->loga.str() << between << ahead->logb.str();
                    tile::deliverimages({&ahead->ja, &ahead->jb}, {&imagesA, &imagesB});
                } else {
                    tile::getimagepair(a, b, list, imagesA, imagesB, between);
                }
                ahead.reset();
                std::cout << "finished loading\n";
                if (std::find(imagesA.begin(), imagesA.end(), nullptr) != imagesA.end() ||
                    std::find(imagesB.begin(), imagesB.end(), nullptr) != imagesB.end()) {
                    // Held but unreadable: the table has printed why.
                    std::cout << "ERROR skipping tiles " << a->stack1 << " " << a->stack2
                              << " and " << b->stack1 << " " << b->stack2 << "\n";
                    skipped++;
                    deleteimages(imagesA);
                    deleteimages(imagesB);
                    continue;
                }

                std::cout << "equalizing...\n";
                equalize_stack_pairs(imagesA, imagesB);

                // Every overlap pixel counts.
                image2d maskA, maskB;
                maskA.load(imagesA[0]);
                maskA.setall(1);
                maskB.load(imagesB[0]);
                maskB.setall(1);

                pso swarm;
                swarm.init(imagesA, imagesB, maskA, maskB);

                // The next pair is read now and decoded beside the swarm.
                const std::pair<tile*, tile*> next = nextpair(row, j);
                if (next.first && complete(next.first) && complete(next.second)) {
                    ahead = std::make_unique<pairahead>();
                    ahead->a = next.first;
                    ahead->b = next.second;
                    next.first->readrecords(list, ahead->ja, ahead->loga);
                    next.second->readrecords(list, ahead->jb, ahead->logb);
                    const int threads = std::max(1, machine_threads() - swarm_threads);
                    pairahead* p = ahead.get();
                    try {
                        ahead->worker = std::thread(
                            [p, threads]() { tile::decoderecords({&p->ja, &p->jb}, threads); });
                    } catch (const std::system_error&) {
                        // No thread to spare: the pair is decoded when its turn comes.
                        tile::decoderecords({&p->ja, &p->jb}, 0);
                    }
                }
                timer clock;
                clock.start();
                swarm.mpoptimize(particles_per_slice, search_xmin, search_ymin, search_xmax,
                                 search_ymax, "", nullptr);
                clock.stop();
                std::cout << "ALIGNMENT FINISHED IN: " << clock.getseconds() << "\n";

                std::vector<transformation> results;
                std::vector<double> sums;
                swarm.getresult(results, &sums);
                std::vector<transformation> found = scored_translations(results, sums);
                if (found.empty()) {
                    // Nothing scored: the overlap minimums were never met, so no
                    // translation was found and none is written for the pair.
                    std::cout << "ERROR tiles " << a->stack1 << " " << a->stack2 << " and "
                              << b->stack1 << " " << b->stack2
                              << " not registered: no shift in the search window reached the "
                                 "score's minimum overlap\n";
                    skipped++;
                } else {
                    grid.setalignments(row, j - 1, row, j, found);
                }

                deleteimages(imagesA);
                deleteimages(imagesB);
            }
        }

        std::string text;
        grid.outputtrans(text);
        int status = 0;
        // The XML goes to a partial file beside its name and replaces an earlier file
        // only once written whole and flushed: a failed write (a full disk) leaves the
        // earlier file as it was.
        replacefile target(xmlpath);
        std::ofstream out(target.partial(), std::ios::out | std::ios::trunc | std::ios::binary);
        errno = 0;
        bool written = out.is_open();
        if (written) {
            out << text;
            out.flush();
            out.close();
            written = !out.fail();
        }
        std::string why;
        if (!written) why = errno != 0 ? std::strerror(errno) : "the file cannot be written";
        if (written && target.commit() != 0) {
            written = false;
            why = target.error();
        }
        if (!written) {
            target.discard();
            // The results are not lost: they go to standard output.
            std::cout << text;
            std::cout << "ERROR writing " << xmlpath << ": " << why << "\n";
            status = 1;
        }

        close_database(env, {&images});
        if (problems > 0) status = 1;
        if (skipped > 0) {
            std::cout << "ERROR " << skipped << " tile pairs not registered\n";
            status = 1;
        }
        return status;
    });
}
