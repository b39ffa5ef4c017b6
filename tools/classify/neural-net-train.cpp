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
#include "samplefeatures.h"
#include "statisticoptions.h"

namespace {

const unsigned int kMaxEpochs = 1000;
const unsigned int kEpochsBetweenReports = 2;
const float kDesiredError = 0.01f;
const char* const kNetworkFile = "myann.conf";

// What the training callback reads: FANN hands it no pointer of the caller's.
dbtmpfeature* DBGOOD = nullptr;
dbtmpfeature* DBBAD = nullptr;
unsigned int numgood = 0;
unsigned int numbad = 0;
GLCP::mask GLCPmask = {1, 1, 1, 1, 1};

// Sample num of the training data: bad records 1 .. numbad first (target -1), then
// good records 1 .. numgood (target +1). Each file is read with its own record
// length.
void FANN_API fann_data_callback(unsigned int num, unsigned int num_input, unsigned int num_output,
                                 fann_type* input, fann_type* output)
{
    dbtmpfeature* file = DBBAD;
    unsigned int id = num + 1;
    fann_type target = -1;
    if (num >= numbad) {
        file = DBGOOD;
        id = num - numbad + 1;
        target = 1;
        if (id > numgood) {
            std::cout << "ERROR good num id\n";
            fatal_exit(1);
        }
    }
    static std::vector<char> buffer;
    static GLCP g;
    static std::vector<double> v;
    read_record(*file, id, buffer, g);
    g.meanthetadelta(GLCPmask, v);
    if (v.size() != num_input) {
        std::cout << "ERROR number of features inconsistant\n";
        fatal_exit(1);
    }
    for (unsigned int j = 0; j < num_input; j++)
        input[j] = static_cast<fann_type>(v[j]);
    for (unsigned int j = 0; j < num_output; j++)
        output[j] = target;
}

// Runs the network on records 1 .. maxid - 1 of file (the last is left out) and
// counts the records whose output has the sign of expected; a miss whose record
// number is a multiple of 1000 is printed. Prints "ERROR hits/maxid" (the result,
// not an error) and returns the hits.
int checksamples(struct fann* ann, dbtmpfeature& file, fann_type expected, GLCP::mask& mask)
{
    const unsigned int maxid = file.maxid();
    std::vector<char> buffer;
    GLCP g;
    std::vector<double> v;
    std::vector<fann_type> in;
    size_t n = 0;
    int hits = 0;
    for (unsigned int i = 1; i < maxid; i++) {
        read_record(file, i, buffer, g);
        g.meanthetadelta(mask, v);
        if (i > 1 && v.size() != n) {
            std::cout << "ERROR number of features inconsistant\n";
            fatal_exit(1);
        }
        n = v.size();
        in.assign(v.begin(), v.end());
        const fann_type out = fann_run(ann, in.data())[0];
        if ((out > 0 && expected > 0) || (out < 0 && expected < 0)) {
            hits++;
        } else if (i % 1000 == 0) {
            for (double x : v)
                std::cout << x << " ";
            std::cout << " expect " << expected << " got " << out << "\n";
        }
    }
    std::cout << "ERROR " << hits << "/" << maxid << "\n";
    return hits;
}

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
        if (fann_save(ann, kNetworkFile) != 0) {
            std::cout << "ERROR cannot save the network to " << kNetworkFile << "\n";
            status = 1;
        }
        status = finish(status);
        fann_destroy(ann);
        return status;
    });
}
