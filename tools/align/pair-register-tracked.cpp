// pair-register-tracked: registers two linked aligned sets of level 0.
//
// The link between the two sets gives the range of translations to search. Slices 5
// to 14 of channels 1, 0 and 2 of both sets are equalised pair by pair and registered
// with the eight-thread particle swarm (800 particles per slice pair); the clusters
// found are printed after a "RESULTS" line. With a tracker directory, every iteration
// of the run is recorded there for swarm-run-report. Nothing is written to the image
// database.

#include <iostream>
#include <string>
#include <vector>

#include "alignimage.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "fatal.h"
#include "frame.h"
#include "parallel.h"
#include "image2d.h"
#include "pso.h"
#include "psotracker.h"
#include "stackequalize.h"
#include "transformation.h"

namespace {

const int particles_per_slice = 800;
const int first_slice = 5;
const int nslices = 10;
const int channels[3] = {1, 0, 2};  // slot block 0, 1 and 2

// Decodes every record read into its slot's image, on all cores; a slot without a
// record keeps its image. A record that cannot be decoded ends the run after the
// lines the set reader prints for it.
void decode_slots(std::vector<storedrecord>& records, std::vector<image2d*>& slots)
{
    std::vector<std::string> errors(records.size());
    std::vector<int> failed(records.size(), 0);
    parallel_for(records.size(), 0, [&](size_t k) {
        if (records[k].bytes)
            failed[k] = dbalnimage::decode_aligned_record(records[k], *slots[k], errors[k]) != 0;
    });
    for (size_t k = 0; k < records.size(); k++) {
        if (failed[k]) {
            std::cout << errors[k];
            fatal_exit(1);
        }
    }
    for (storedrecord& r : records)
        r = storedrecord();
}

void printrange(const alignimage::alignjob& job)
{
    std::cout << job.aid << "-" << job.other << " " << job.xmin << " " << job.ymin << " "
              << job.xmax << " " << job.ymax << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<int> aidarg("a", "aid", "aligned image id", true, 0, "aligned image id");
        TCLAP::ValueArg<int> aid1arg("b", "aid1", "aligned image id", true, 0,
                                     "aligned image id to align");
        TCLAP::ValueArg<std::string> namearg("n", "name", "job name", true, "", "name");
        TCLAP::ValueArg<std::string> trackarg("t", "trackdb", "tracker sqlite file", false, "",
                                              "tracker output");
        cmd.add(dbarg);
        cmd.add(aidarg);
        cmd.add(aid1arg);
        cmd.add(namearg);
        cmd.add(trackarg);
        cmd.parse(argc, argv);
        const int aid = aidarg.getValue();
        const int aid1 = aid1arg.getValue();

        bdbenv env;
        dbimage images;
        dbalnimage alnimages;
        open_database(env, dbarg.getValue(), {&images, &alnimages}, dbaccess::reading);

        alignimage aln;
        aln.init(&alnimages);
        aln.load();
        std::vector<alignimage::alignjob> jobs;
        aln.getrowalnjobs(jobs, 0);

        // Slot i holds channel 1 of slice 5 + i, slot 10 + i channel 0, slot 20 + i
        // channel 2.
        std::vector<image2d*> stackA, stackB;
        for (int k = 0; k < 3 * nslices; k++) {
            stackA.push_back(new image2d);
            stackB.push_back(new image2d);
        }

        pso swarm;
        psotracker tracker;
        const bool tracking = !trackarg.getValue().empty();
        // Only this program may start afresh a tracker whose recording did not finish.
        tracker.recorder = true;
        if (tracking && tracker.init(trackarg.getValue(), 0) != 0) {
            for (image2d* img : stackA) delete img;
            for (image2d* img : stackB) delete img;
            close_database(env, {&alnimages, &images});
            return 1;
        }

        int matched = 0, skipped = 0;
        for (const alignimage::alignjob& job : jobs) {
            if (job.aid != aid || job.other != aid1) continue;
            matched++;
            std::cout << "aligning: ";
            printrange(job);

            image2d maskA, maskB;
            alnimages.get_aligned_mask(job.aid, &maskA);
            alnimages.get_aligned_mask(job.other, &maskB);

            std::cout << "getting channel 0 images\n";
            std::vector<psotrack_slice> records;
            std::vector<storedrecord> recordsA(3 * nslices), recordsB(3 * nslices);
            int missing = 0;
            for (int i = 0; i < nslices; i++) {
                int slice = first_slice + i;
                for (int c = 0; c < 3; c++) {
                    int slot = c * nslices + i;
                    psotrack_slice rec;
                    rec.index = slot;
                    rec.slice = slice;
                    rec.srca1 = rec.srca2 = -1;
                    rec.aida = job.aid;
                    rec.srcb1 = rec.srcb2 = -1;
                    rec.aidb = job.other;
                    rec.channel = channels[c];
                    records.push_back(rec);
                    std::cout << "getting channel " << i << " " << channels[c] << " images\n";
                    // A set that lacks an image leaves the slot with stale content:
                    // such a pair is reported and not registered. The records are
                    // read here, in order; they are decoded together below.
                    if (alnimages.get_aligned_record(job.aid, slice, channels[c], recordsA[slot], std::cout) != 0) {
                        report_missing_image("set " + std::to_string(job.aid), slice, channels[c]);
                        missing++;
                    }
                    if (alnimages.get_aligned_record(job.other, slice, channels[c], recordsB[slot], std::cout) != 0) {
                        report_missing_image("set " + std::to_string(job.other), slice, channels[c]);
                        missing++;
                    }
                }
            }
            decode_slots(recordsA, stackA);
            decode_slots(recordsB, stackB);
            if (missing > 0) {
                std::cout << "ERROR skipping sets " << job.aid << " and " << job.other << "\n";
                skipped++;
                continue;
            }

            std::cout << "equalizing\n";
            equalize_stack_pairs(stackA, stackB);

            // The lower column bound is widened by a quarter toward zero.
            double ymin = 0.75 * job.ymin;
            if (tracking) {
                box window;
                window.lx = job.xmin;
                window.ly = ymin;
                window.hx = job.xmax;
                window.hy = job.ymax;
                tracker.set_runconfig(records, particles_per_slice, window);
            }

            std::cout << "optimizing...\n";
            swarm.init(stackA, stackB, maskA, maskB);
            if (swarm.mpoptimize(particles_per_slice, job.xmin, ymin, job.xmax, job.ymax,
                                 namearg.getValue(), tracking ? &tracker : nullptr) != 0 &&
                tracking) {
                // The tables were emptied for this run, which did not take place: the
                // tracker stays marked as holding a recording that did not finish.
                std::cout << "ERROR the swarm run recorded in " << trackarg.getValue() << " did not finish\n";
                fatal_exit(1);
            }

            std::vector<transformation> results;
            std::vector<double> sums;
            swarm.getresult(results, &sums);
            std::vector<transformation> found = scored_translations(results, sums);
            if (found.empty()) {
                // Nothing scored: no translation was found, and none is printed.
                std::cout << "ERROR sets " << job.aid << " and " << job.other
                          << " not registered: no shift in the search window reached the "
                             "score's minimum overlap\n";
                skipped++;
                continue;
            }
            std::cout << "RESULTS ";
            printrange(job);
            for (const transformation& t : found)
                std::cout << t.x << " " << t.y << " : " << t.score << "\n";
        }

        for (image2d* img : stackA) delete img;
        for (image2d* img : stackB) delete img;
        close_database(env, {&alnimages, &images});
        // The recording is whole once the tracker is closed.
        if (tracking && tracker.close() != 0)
            return 1;

        if (matched == 0) {
            std::cout << "ERROR no job joins aligned sets " << aid << " and " << aid1 << "\n";
            return 1;
        }
        return skipped > 0 ? 1 : 0;
    });
}
