// Tallies a stored Markov model set against the two sample files: the records of
// "bad.db" that it classifies as class 1, then the records of "good.db" that it
// classifies as class 0.

#include <iostream>
#include <string>
#include <vector>

#include "GLCP.h"
#include "bdbenv.h"
#include "classifierdb.h"
#include "dbhmm.h"
#include "dbtmpfeature.h"
#include "frame.h"
#include "optionalsets.h"
#include "samplefeatures.h"
#include "statisticoptions.h"

namespace {

// The width of the series the mask takes from record 1 of db, or -1 when db has no
// record that checkmodel reads.
int series_width(dbtmpfeature& db, GLCP::mask& mask)
{
    if (db.maxid() <= 1)
        return -1;
    std::vector<char> record;
    GLCP glcp;
    read_record(db, 1, record, glcp);
    std::vector<double*> series;
    int n;
    glcp.getfeaturets(series, mask, n);
    for (double* p : series)
        delete[] p;
    return n;
}

}  // namespace

// Classifies records 1 to maxid - 1 of db and prints how many came out as expected.
// A record that cannot be read ends the process. Returns 0.
long checkmodel(dbtmpfeature& db, dbhmm& models, GLCP::mask& mask, int expected)
{
    const unsigned int maxid = db.maxid();
    std::vector<char> record;
    GLCP glcp;
    long positives = 0, negatives = 0;
    for (unsigned int r = 1; r < maxid; r++) {
        read_record(db, r, record, glcp);
        std::vector<double*> series;
        int n;
        glcp.getfeaturets(series, mask, n);
        const int c = models.classify(series, n);
        if (c == expected)
            positives++;
        else
            negatives++;
        for (double* p : series)
            delete[] p;
    }
    std::cout << "positives: " << positives << " negitives: " << negatives << "\n";
    return 0;
}

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        statistic_options stats("mecrp");
        TCLAP::ValueArg<std::string> sqlitearg("s", "sqlite", "hmm sqlitedb", true, "", "sqlite database");
        TCLAP::ValueArg<int> midarg("", "mid", "model number", true, 1, "the model number to use");
        cmd.add(dbarg);
        stats.add(cmd);
        cmd.add(sqlitearg);
        cmd.add(midarg);
        cmd.parse(argc, argv);
        GLCP::mask mask = stats.mask();

        const std::string dir = dbarg.getValue();
        bdbenv env;
        dbtmpfeature good, bad;
        dbalnimage sets;
        good.setname("good.db");
        bad.setname("bad.db");
        open_sample_files(env, dir, {&good, &bad});
        open_aligned_sets_if_present(env, dir, sets);
        auto finish = [&](int status) {
            sets.close();
            const int closed = close_sample_files(env, dir, {&good, &bad});
            return status != 0 ? status : closed;
        };
        // The store is only read: one that does not exist is refused, not made.
        classifierdb store;
        if (store.openexisting(sqlitearg.getValue()) != 0)
            return finish(1);
        dbhmm models;
        models.init(&store, midarg.getValue(), 0, 0, 0);

        // Every model must read the series the records give, before anything is tallied.
        for (dbtmpfeature* f : {&bad, &good}) {
            const int width = series_width(*f, mask);
            if (width < 0)
                continue;
            for (auto& kv : models.models) {
                int N, D;
                kv.second->size(N, D);
                if (D != width) {
                    std::cout << "ERROR the model of class " << kv.first << " reads " << D
                              << " values a step, the records of " << f->dbname << " give " << width << "\n";
                    return finish(1);
                }
            }
        }
        checkmodel(bad, models, mask, 1);
        checkmodel(good, models, mask, 0);
        return finish(0);
    });
}
