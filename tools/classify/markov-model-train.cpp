// Trains the Markov model of one texture class from a sample file (every 48th
// record's co-occurrence series is one sequence) and stores the model set in a row
// of the classifier store: a new row with --new 1 (the store is made when missing),
// else row --mid of an existing store, whose other classes are kept. A refused
// training leaves the store as it was.

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "GLCP.h"
#include "bdbenv.h"
#include "classifierdb.h"
#include "dbalnimage.h"
#include "dbhmm.h"
#include "dbtmpfeature.h"
#include "frame.h"
#include "optionalsets.h"
#include "samplefeatures.h"
#include "statisticoptions.h"

namespace {

const unsigned int kRecordStep = 48;

void free_sequences(std::map<int, std::vector<double*>>& seqs)
{
    for (auto& kv : seqs)
        for (double* p : kv.second)
            delete[] p;
    seqs.clear();
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<int> classarg("i", "classid", "class id to assign to hmm model", true, 0, "class");
        TCLAP::ValueArg<std::string> tmpdbarg("t", "tmpdb", "tmp database dirctory", true, "", "file");
        TCLAP::ValueArg<bool> newarg("n", "new", "new hmm models", false, false, "<true/false>");
        TCLAP::ValueArg<int> statesarg("s", "states", "number of states in  hmm model", true, 0, "states");
        statistic_options stats("");
        TCLAP::ValueArg<bool> averagearg("", "average", "average deltas", false, false, "true/false");
        TCLAP::ValueArg<std::string> sqlitearg("l", "sqlite", "sqlite path", true, "", "path");
        TCLAP::ValueArg<int> midarg("m", "mid", "model id", false, 0, "model id in the sqlite database");
        TCLAP::ValueArg<int> fvidarg("f", "fvid", "feature vector id", false, 0, "feature vector id in sqlite database");
        TCLAP::ValueArg<int> cvidarg("c", "cvid", "feature vector id", false, 0, "feature vector id in sqlite database");
        cmd.add(dbarg);
        cmd.add(classarg);
        cmd.add(tmpdbarg);
        cmd.add(newarg);
        cmd.add(statesarg);
        stats.add(cmd);
        cmd.add(averagearg);
        cmd.add(sqlitearg);
        cmd.add(midarg);
        cmd.add(fvidarg);
        cmd.add(cvidarg);
        cmd.parse(argc, argv);

        const std::string dir = dbarg.getValue(), samplefile = tmpdbarg.getValue(), storefile = sqlitearg.getValue();
        const bool newrow = newarg.getValue();
        const int classid = classarg.getValue();
        const int states = statesarg.getValue();
        if (states < 1) {
            std::cout << "ERROR a model needs at least 1 state, " << states << " asked\n";
            return 1;
        }
        bdbenv env;
        dbtmpfeature samples;
        dbalnimage sets;
        samples.setname(samplefile);
        open_sample_files(env, dir, {&samples});
        open_aligned_sets_if_present(env, dir, sets);
        auto finish = [&](int status) {
            sets.close();
            const int closed = close_sample_files(env, dir, {&samples});
            return status != 0 ? status : closed;
        };

        // The sequences first: samples that give none are refused before the store
        // is opened (or made) and before a row is made.
        const unsigned int maxid = samples.maxid();
        GLCP::mask mask = stats.mask();
        std::vector<char> record;
        GLCP glcp;
        std::map<int, std::vector<double*>> sequences;
        int D = 0;
        for (unsigned int r = 1; r < maxid; r += kRecordStep) {
            read_record(samples, r, record, glcp);
            std::vector<double*> series;
            int n;
            if (averagearg.getValue())
                glcp.getfeaturetsavg(series, mask, n);
            else
                glcp.getfeaturets(series, mask, n);
            sequences[static_cast<int>(r)] = series;
            if (r == 1) {
                D = n;
            } else if (n != D) {
                std::cout << "ERROR number of features inconsistant\n"
                          << "ERROR record " << r << " of " << samplefile << " gives " << n
                          << " values a step, record 1 gives " << D << "\n";
                free_sequences(sequences);
                return finish(1);
            }
        }
        if (sequences.empty()) {
            std::cout << "ERROR " << samplefile << " holds no sample to train on (" << maxid << " record"
                      << (maxid == 1 ? "" : "s") << "; the last is not read)\n";
            return finish(1);
        }

        // Only a new row may make the store; a class trained into row --mid needs
        // the store, and the row, to be there.
        classifierdb store;
        if (newrow) {
            if (store.open(storefile) != 0) {
                std::cout << "ERROR cannot open classifier store " << storefile << "\n";
                free_sequences(sequences);
                return finish(1);
            }
        } else if (store.openexisting(storefile) != 0) {
            free_sequences(sequences);
            return finish(1);
        }
        // A new row and its first model are one change: a training that is refused,
        // or a process that ends during it, leaves no row (the store undoes a change
        // never committed).
        if (newrow && store.begin() != 0) {
            free_sequences(sequences);
            return finish(1);
        }
        dbhmm models;
        models.init(&store, midarg.getValue(), fvidarg.getValue(), cvidarg.getValue(), newrow ? 1 : 0);
        // Every model of a row reads series of one width.
        for (auto& kv : models.models) {
            int N, width;
            kv.second->size(N, width);
            if (kv.first != classid && width != D) {
                std::cout << "ERROR class " << kv.first << " of model " << models.modelid << " reads " << width
                          << " values a step, these samples give " << D << "\n";
                free_sequences(sequences);
                return finish(1);
            }
        }
        const long trained = models.train(classid, sequences, D, states, 1);
        sequences.clear();  // the arrays were freed by train
        if (trained != 0) {
            std::cout << "ERROR class " << classid << " was not trained from " << samplefile << ": ";
            if (newrow)
                std::cout << "no model row was made in " << storefile << "\n";
            else
                std::cout << "model row " << models.modelid << " of " << storefile << " is unchanged\n";
            return finish(1);
        }
        if (newrow && store.commit() != 0)
            return finish(1);
        return finish(0);
    });
}
