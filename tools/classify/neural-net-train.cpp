// Trains a small feed-forward network (FANN) to tell good from bad texture by the
// co-occurrence statistics of the samples in two record files: n inputs (the
// selected statistics), 2n hidden neurons, one output, symmetric sigmoids; a bad
// sample's target is -1 and a good one's +1. Reports how many records of each file
// the trained network gets right and saves it as "myann.conf" in FANN's own format.

#include <fann.h>

#include <iostream>
#include <string>
#include <vector>

#include "GLCP.h"
#include "dbtmpfeature.h"
#include "fatal.h"
#include "frame.h"
#include "neuralnettrain.h"
#include "samplefeatures.h"
#include "statisticoptions.h"

namespace {

const unsigned int kMaxEpochs = 1000;
const unsigned int kEpochsBetweenReports = 2;
const float kDesiredError = 0.01f;
const char* const kNetworkFile = "myann.conf";

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<std::string> goodarg("g", "goodtmpdb", "good tmp database dirctory", true, "", "file");
        TCLAP::ValueArg<std::string> badarg("b", "badtmpdb", "good tmp database dirctory", true, "", "file");
        statistic_options stats("");
        // Accepted for the command lines that give it; the features are always the
        // averages over the distances.
        TCLAP::ValueArg<bool> averagearg("", "average", "average deltas", false, false, "true/false");
        cmd.add(dbarg);
        cmd.add(goodarg);
        cmd.add(badarg);
        stats.add(cmd);
        cmd.add(averagearg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbtmpfeature good;
        dbtmpfeature bad;
        bad.setname(badarg.getValue());
        good.setname(goodarg.getValue());
        open_sample_files(env, dbarg.getValue(), {&bad, &good});
        auto finish = [&](int status) {
            const int closed = close_sample_files(env, dbarg.getValue(), {&bad, &good});
            return status != 0 ? status : closed;
        };
        // Records of one kind in both files, or the two classes are not comparable.
        if (bad.recsize != good.recsize) {
            std::cout << "ERROR " << bad.dbname << " holds records of " << bad.recsize << " bytes, " << good.dbname
                      << " of " << good.recsize << "\n";
            return finish(1);
        }

        GLCPmask = stats.mask();
        numgood = good.maxid();
        numbad = bad.maxid();
        DBGOOD = &good;
        DBBAD = &bad;

        std::cout << "data load complete training...\n";
        const int n = selected_count(GLCPmask);
        std::cout << "nn size " << n << "\n";
        if (n < 1) {
            std::cout << "ERROR no statistic selected\n";
            return finish(1);
        }
        std::cout.flush();

        struct fann* ann = fann_create_standard(3, n, 2 * n, 1);
        if (ann == nullptr) {
            std::cout << "ERROR cannot create a network of " << n << " inputs\n";
            return finish(1);
        }
        fann_set_activation_function_hidden(ann, FANN_SIGMOID_SYMMETRIC);
        fann_set_activation_function_output(ann, FANN_SIGMOID_SYMMETRIC);
        fann_randomize_weights(ann, -1, 1);

        struct fann_train_data* data =
            fann_create_train_from_callback(numbad + numgood, n, 1, fann_data_callback);
        if (data == nullptr) {
            std::cout << "ERROR cannot build the training data\n";
            fann_destroy(ann);
            return finish(1);
        }
        // Refused before training: one sample that is not a number makes every weight
        // NaN, and such a network must not replace the one saved before.
        if (firstnonfinite.file != nullptr) {
            std::cout << "ERROR record " << firstnonfinite.id << " of " << firstnonfinite.file->dbname
                      << " holds a feature value that is not a finite number: no network is trained, "
                      << kNetworkFile << " is left as it was\n";
            fann_destroy_train(data);
            fann_destroy(ann);
            return finish(1);
        }
        fann_shuffle_train_data(data);
        // FANN reports its progress with printf: what went to std::cout goes first.
        std::cout.flush();
        fann_train_on_data(ann, data, kMaxEpochs, kEpochsBetweenReports, kDesiredError);
        fflush(stdout);
        fann_destroy_train(data);

        std::cout << "training done\n";
        std::cout << "check good\n";
        checksamples(ann, good, 1, GLCPmask);
        std::cout << "check bad\n";
        checksamples(ann, bad, -1, GLCPmask);

        int status = 0;
        if (!finite_network(ann)) {
            std::cout << "ERROR the training error of the network is not a number: " << kNetworkFile
                      << " is left as it was\n";
            status = 1;
        } else if (save_network(ann, kNetworkFile) != 0) {
            status = 1;
        }
        status = finish(status);
        fann_destroy(ann);
        return status;
    });
}
