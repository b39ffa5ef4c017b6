// mosaic-neighbour-register: the first step of the registration pipeline.
//
// For every row of raw tiles, each tile is registered against its right-hand
// neighbour with the eight-thread particle swarm on thirty slice pairs (slices 5 to
// 14, channels 0 to 2), and every translation found is written as the offsets XML
// that grid-graph-join reads.

#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "pso.h"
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

void deleteimages(std::vector<image2d*>& images)
{
    for (image2d* img : images) delete img;
    images.clear();
}

// Reports every image of the list that the tile lacks; returns how many.
int reportmissing(tile* t, const std::vector<std::pair<int, int>>& list,
                  const std::vector<image2d*>& images)
{
    int missing = 0;
    for (size_t k = 0; k < list.size(); k++) {
        if (k < images.size() && images[k] != nullptr) continue;
        report_missing_image("tile " + std::to_string(t->stack1) + " " + std::to_string(t->stack2),
                             list[k].first, list[k].second);
        missing++;
    }
    return missing;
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

        std::vector<image2d*> imagesA, imagesB;
        int skipped = 0;
        for (size_t r = 0; r < sizes.size(); r++) {
            int row = int(r);
            for (int j = 1; j < sizes[r]; j++) {
                std::cout << "aligning " << (j - 1) << " " << j << "\n";
                tile* a = grid.gettile(row, j - 1);
                tile* b = grid.gettile(row, j);
                std::cout << "loading tile " << row << " " << (j - 1) << "\n";
                a->getimages(list, imagesA);
                std::cout << "loading tile " << row << " " << j << "\n";
                b->getimages(list, imagesB);
                std::cout << "finished loading\n";

                // A pair that lacks an image is not registered: the others go on.
                int missing = reportmissing(a, list, imagesA) + reportmissing(b, list, imagesB);
                if (missing > 0) {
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
        std::ofstream out(xmlpath, std::ios::out | std::ios::trunc);
        const bool opened = out.is_open();
        if (opened) {
            out << text;
            out.close();
        }
        if (!opened || out.fail()) {
            // The results are not lost: they go to standard output.
            std::cout << text;
            std::cout << "ERROR writing " << xmlpath << "\n";
            status = 1;
        }

        close_database(env, {&images});
        if (skipped > 0) {
            std::cout << "ERROR " << skipped << " tile pairs not registered\n";
            status = 1;
        }
        return status;
    });
}
