// swarm-run-report: reports on a swarm run recorded in a tracker directory by
// pair-register-tracked.
//
// Writes "avg.png" and "std.png" (mean and variance of the scores of every shift of
// the search window), "searchregion.png" (how many slice pairs scored each shift)
// and "points.png" (the particles of iteration 400, clustered) into the current
// directory; then prints, for each of the first 400 iterations, the share of the
// window's cells visited by a particle up to that iteration, and the share of the
// window that was scored. -u 1 first brings the tracker's files to the library's
// format, -r 1 rebuilds every index file from the tables.

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "frame.h"
#include "pictureset.h"
#include "psotracker.h"

namespace {

const int kPointsIteration = 400;
const int kCoverageIterations = 400;
// The largest coverage picture, as for the other pictures: far beyond any search
// window, and within memory.
const double kMaxCells = 134217728.0;

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> trackarg("t", "trackdb", "tracker sqlite file", true, "",
                                              "tracker output");
        TCLAP::ValueArg<int> upgradearg("u", "upgrade", "db upgrade flag", false, 0,
                                        "upgrade flag");
        TCLAP::ValueArg<int> rebuildarg("r", "rebuild", "rebuild all indecies", false, 0,
                                        "index rebuild");
        cmd.add(trackarg);
        cmd.add(upgradearg);
        cmd.add(rebuildarg);
        cmd.parse(argc, argv);

        psotracker tracker;
        const std::string dir = trackarg.getValue();
        // A directory without a tracker (empty, or a mistyped path) holds no run:
        // refused before anything is made there.
        if (!psotracker::holdstracker(dir)) {
            std::cout << "ERROR no tracker in " << dir << "\n";
            return 1;
        }
        if (upgradearg.getValue() == 1 && tracker.upgrade(dir) != 0)
            return 1;
        if (tracker.init(dir, rebuildarg.getValue() == 1 ? 1 : 0) != 0)
            return 1;

        // A picture the window cannot give, or that cannot be written, is reported and
        // the report goes on; the run then ends with status 1. The four pictures are one
        // result: they replace the earlier ones together, once all four are written.
        int missing = 0;
        pictureset pictures;
        if (tracker.printavgmiscore() != 0)
            missing++;
        if (tracker.printsearched() != 0)
            missing++;
        if (tracker.printpoints(kPointsIteration) != 0)
            missing++;
        if (missing > 0)
            pictures.discard();
        else if (pictures.commit() != 0)
            missing++;

        double lx, ly, hx, hy;
        tracker.printsliceparticles(lx, ly, hx, hy);
        const double rows = std::trunc(hx - lx + 1), cols = std::trunc(hy - ly + 1);
        if (rows >= 1 && cols >= 1 && rows * cols <= kMaxCells) {
            // Line i: the share of the window's cells visited by a particle in
            // iterations 0 to i; iterations never recorded add nothing.
            const int area = (int)rows * (int)cols;
            std::vector<long> visited;
            tracker.coverage(kCoverageIterations, lx, ly, (int)rows, (int)cols, visited);
            for (int i = 0; i < kCoverageIterations; i++)
                std::cout << i << ": " << (double)visited[i] / area << "\n";
        } else {
            std::cout << "ERROR search window " << lx << " " << ly << " : " << hx << " " << hy
                      << " has no cells to draw: no coverage\n";
            missing++;
        }

        // Read first: a missing parameter prints its own line.
        const double searched = tracker.searched();
        std::cout << "SEARCHED REGION: " << searched << "\n";
        tracker.close();
        return missing > 0 ? 1 : 0;
    });
}
