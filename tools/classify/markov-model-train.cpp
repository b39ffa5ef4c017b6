// Trains the Markov model of one texture class from a sample file (every 48th
// record's co-occurrence series is one sequence) and stores the model set in a row
// of the classifier store: a new row with --new 1, else row --mid, whose other
// classes are kept.

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "GLCP.h"
#include "bdbenv.h"
#include "classifierdb.h"
#include "dbhmm.h"
#include "dbtmpfeature.h"
#include "frame.h"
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

        const std::string dir = dbarg.getValue();
        const int states = statesarg.getValue();
        if (states < 1) {
            std::cout << "ERROR a model needs at least 1 state, " << states << " asked\n";
            return 1;
        }
        bdbenv env;
        dbtmpfeature samples;
        samples.setname(tmpdbarg.getValue());
        open_sample_files(env, dir, {&samples});
        classifierdb store;
        if (store.open(sqlitearg.getValue()) != 0) {
            std::cout << "ERROR cannot open classifier store " << sqlitearg.getValue() << "\n";
            close_sample_files(env, dir, {&samples});
            return 1;
        }

        // The sequences first: a file without one is refused before a row is made.
        const unsigned int maxid = samples.maxid();
        GLCP::mask mask = stats.mask();
        int length = 0;
        samples.getrecsize(length);
        std::vector<char> record(length > 0 ? length : 1);
        GLCP glcp;
        std::map<int, std::vector<double*>> sequences;
        int D = 0;
        for (unsigned int r = 1; r < maxid; r += kRecordStep) {
            if (samples.get(r, record.data()) != 0) {
                std::cout << "ERROR cannot read record " << r << " of " << tmpdbarg.getValue() << "\n";
                free_sequences(sequences);
                close_sample_files(env, dir, {&samples});
                return 1;
            }
            glcp.del();
            glcp.deserialize(record.data(), length);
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
                std::cout << "ERROR number of features inconsistant\n";
                free_sequences(sequences);
                close_sample_files(env, dir, {&samples});
                return 1;
            }
        }
        if (sequences.empty()) {
            std::cout << "ERROR " << tmpdbarg.getValue() << " holds no sample to train on (" << maxid
                      << " record" << (maxid == 1 ? "" : "s") << "; the last is not read)\n";
            close_sample_files(env, dir, {&samples});
            return 1;
        }

        dbhmm models;
        const int classid = classarg.getValue();
        models.init(&store, midarg.getValue(), fvidarg.getValue(), cvidarg.getValue(), newarg.getValue() ? 1 : 0);
        // Every model of a row reads series of one width.
        for (auto& kv : models.models) {
            int N, width;
            kv.second->size(N, width);
            if (kv.first != classid && width != D) {
                std::cout << "ERROR class " << kv.first << " of model " << models.modelid << " reads " << width
                          << " values a step, these samples give " << D << "\n";
                free_sequences(sequences);
                close_sample_files(env, dir, {&samples});
                return 1;
            }
        }
        const long trained = models.train(classid, sequences, D, states, 1);
        sequences.clear();  // the arrays were freed by train
        const int closed = close_sample_files(env, dir, {&samples});
        return trained == 0 ? closed : 1;
    });
}
