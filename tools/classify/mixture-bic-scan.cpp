// Estimates how many Gaussian clusters the co-occurrence feature series of a sample
// file hold: every hundredth record gives its eight series vectors (one per
// direction, with the selected statistics), every fifth of those vectors enters an
// EM fit for each cluster count from --low to --up, and each count's BIC-like score
// is printed, a "*" marking each new best.

#include <iostream>
#include <string>
#include <vector>

#include "GLCP.h"
#include "dbtmpfeature.h"
#include "emcluster.h"
#include "fatal.h"
#include "frame.h"
#include "samplefeatures.h"
#include "statisticoptions.h"

namespace {

const unsigned int kRecordStep = 100;
const int kVectorStep = 5;

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option("d", "database dirctory", "directory"));
        TCLAP::ValueArg<std::string> filearg("f", "featuredb", "feature db name", true, "", "filename");
        statistic_options stats("mecrp");
        TCLAP::ValueArg<int> lowarg("l", "low", "lower limit for bic", true, 1, "integer");
        TCLAP::ValueArg<int> uparg("u", "up", "upper limit for bic", true, 1, "integer");
        cmd.add(dbarg);
        cmd.add(filearg);
        stats.add(cmd);
        cmd.add(lowarg);
        cmd.add(uparg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbtmpfeature file;
        file.setname(filearg.getValue());
        // Read only: a file that is not there is an error, never created empty.
        open_sample_files(env, dbarg.getValue(), {&file});

        const unsigned int n = file.maxid();
        GLCP::mask mask = stats.mask();
        std::vector<char> buffer;
        GLCP g;
        std::vector<double*> points;
        int k = 0;
        for (unsigned int r = 1; r < n; r += kRecordStep) {
            read_record(file, r, buffer, g);
            int length = 0;
            g.getfeaturets(points, mask, length);
            if (r > 1 && length != k) {
                std::cout << "ERROR number of params not equal\n";
                fatal_exit(1);
            }
            k = length;
        }
        std::cout << k << " parameters\n";
        auto finish = [&](int status) {
            for (double* p : points)
                delete[] p;
            const int closed = close_sample_files(env, dbarg.getValue(), {&file});
            return status != 0 ? status : closed;
        };
        // A fit needs points of at least one value.
        if (points.empty()) {
            std::cout << "ERROR no vector to fit: " << file.dbname << " has one record, and the last is not read\n";
            return finish(1);
        }
        if (k < 1) {
            std::cout << "ERROR no statistic selected\n";
            return finish(1);
        }

        emcluster em;
        em.loaddata(points, k, kVectorStep);
        // A fit needs at least one mixture and no more mixtures than points: counts
        // outside that are refused before any fit (an upper count of 2^31 - 1 would
        // otherwise run for ever).
        const int low = lowarg.getValue();
        const int up = uparg.getValue();
        if (low <= up && (low < 1 || up > em.npoints)) {
            std::cout << "ERROR mixture counts " << low << " to " << up << " cannot be fitted to the " << em.npoints
                      << " vectors taken from " << file.dbname << ": give counts from 1 to " << em.npoints << "\n";
            return finish(1);
        }
        const int chosen = em.bicrun(low, up);
        if (chosen == 0) {
            std::cout << "ERROR no mixture count chosen\n";
            return finish(1);
        }
        return finish(0);
    });
}
