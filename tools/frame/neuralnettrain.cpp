/*
 * Feeds co-occurrence records to a FANN network, counts its hits and saves it so that a failed
 * write cannot replace an earlier file. The training callback depends on globals that must be set
 * before FANN calls it, and it leaves a note in firstnonfinite for the caller to look at
 * afterwards. Scoring and pair loading instead take their file and mask as arguments and share
 * readvector, which holds the records of one pass to a single vector length. The shuffle reorders
 * a pair list in memory and touches none of the globals.
 */
#include "neuralnettrain.h"

#include <cmath>
#include <cstdlib>
#include <iostream>

#include "fatal.h"
#include "replacefile.h"
#include "samplefeatures.h"

dbtmpfeature* DBGOOD = nullptr;
dbtmpfeature* DBBAD = nullptr;
unsigned int numgood = 0;
unsigned int numbad = 0;
GLCP::mask GLCPmask = {1, 1, 1, 1, 1};
nonfinite_sample firstnonfinite;

namespace {

// Draws that may hit an already moved pair before the shuffle gives up drawing.
const int kShuffleMisses = 5;

[[noreturn]] void inconsistent()
{
    std::cout << "ERROR number of features inconsistant\n";
    fatal_exit(1);
}

// Reads record id of file as the statistics mask selects into v. Every record of a
// file must give as many as the first (n, 0 before it); otherwise the process ends.
void readvector(dbtmpfeature& file, unsigned int id, GLCP::mask& mask, std::vector<char>& buffer, GLCP& g,
                std::vector<double>& v, size_t& n)
{
    read_record(file, id, buffer, g);
    g.meanthetadelta(mask, v);
    // Callers start at record 1, which sets n; from record 2 on, a different length ends the
    // process.
    if (id > 1 && v.size() != n)
        inconsistent();
    n = v.size();
}

}  // namespace

void FANN_API fann_data_callback(unsigned int num, unsigned int num_input, unsigned int num_output,
                                 fann_type* input, fann_type* output)
{
    dbtmpfeature* file = DBBAD;
    // Sample numbers start at 0 and record numbers at 1. With numbad 3 and numgood 2, samples 0 to
    // 2 are bad records 1 to 3 and samples 3 and 4 are good records 1 and 2; sample 5 would give
    // id 3 and end the process.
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
    // Static so that the storage is reused from sample to sample; the callback must therefore not
    // run in two threads at once.
    static std::vector<char> buffer;
    static GLCP g;
    static std::vector<double> v;
    read_record(*file, id, buffer, g);
    g.meanthetadelta(GLCPmask, v);
    // FANN sized input for num_input values, so the length is checked before the copy below
    // indexes v and input by it.
    if (v.size() != num_input)
        inconsistent();
    bool finite = true;
    for (unsigned int j = 0; j < num_input; j++) {
        input[j] = static_cast<fann_type>(v[j]);
        // Tested after the narrowing to fann_type: a finite double such as 1e39 is beyond a float
        // and has to be caught too.
        finite = finite && std::isfinite(input[j]);
    }
    for (unsigned int j = 0; j < num_output; j++)
        output[j] = target;
    // A null file means nothing has been noted yet, so later bad samples do not overwrite the
    // first.
    if (!finite && firstnonfinite.file == nullptr) {
        firstnonfinite.file = file;
        firstnonfinite.id = id;
    }
}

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
        readvector(file, i, mask, buffer, g, v, n);
        in.assign(v.begin(), v.end());
        const fann_type out = fann_run(ann, in.data())[0];
        // An output of exactly 0, or NaN, satisfies neither side and counts as a miss whichever
        // sign is expected.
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

namespace {

// Whether the network read back from a saved file is ann: the same layers and the
// same connections with the same weights (FANN writes a weight with 20 digits, so a
// whole file gives every weight back exactly).
bool same_network(struct fann* ann, struct fann* back)
{
    const unsigned int layers = fann_get_num_layers(ann);
    // The arrays below are sized from ann alone, so the layer and connection counts must agree
    // before FANN fills the ones for back; otherwise it could write past their end.
    if (fann_get_num_layers(back) != layers)
        return false;
    std::vector<unsigned int> a(layers), b(layers);
    fann_get_layer_array(ann, a.data());
    fann_get_layer_array(back, b.data());
    if (a != b)
        return false;
    const unsigned int n = fann_get_total_connections(ann);
    if (fann_get_total_connections(back) != n)
        return false;
    std::vector<struct fann_connection> ca(n), cb(n);
    fann_get_connection_array(ann, ca.data());
    fann_get_connection_array(back, cb.data());
    // The weights are compared as !(a == b) so that a NaN weight counts as a difference: a network
    // holding one fails the comparison even against its own copy.
    for (unsigned int k = 0; k < n; k++)
        if (ca[k].from_neuron != cb[k].from_neuron || ca[k].to_neuron != cb[k].to_neuron ||
            !(ca[k].weight == cb[k].weight))
            return false;
    return true;
}

}  // namespace

bool finite_network(struct fann* ann)
{
    // The error is tested first because it is a single value; the weights are copied out only when
    // it is finite.
    if (!std::isfinite(fann_get_MSE(ann)))
        return false;
    const unsigned int n = fann_get_total_connections(ann);
    std::vector<struct fann_connection> c(n);
    fann_get_connection_array(ann, c.data());
    for (const auto& k : c)
        if (!std::isfinite(k.weight))
            return false;
    return true;
}

int save_network(struct fann* ann, const std::string& path)
{
    replacefile target(path);
    if (fann_save(ann, target.partial().c_str()) != 0) {
        std::cout << "ERROR cannot save the network to " << path << "\n";
        return -1;
    }
    // A zero result from fann_save does not prove that the bytes arrived, so the file is loaded
    // again and compared while it is still the partial one. Each failure returns before commit().
    struct fann* back = fann_create_from_file(target.partial().c_str());
    const bool whole = back != nullptr && same_network(ann, back);
    if (back != nullptr)
        fann_destroy(back);
    if (!whole) {
        std::cout << "ERROR cannot save the network to " << path
                  << ": writing it failed part-way; the earlier file is left as it was\n";
        return -1;
    }
    if (target.commit() != 0) {
        std::cout << "ERROR " << target.error() << "\n";
        return -1;
    }
    return 0;
}

int outputsamples(dbtmpfeature& file, float target, GLCP::mask& mask, std::vector<nnpair>& pairs, int step)
{
    if (step < 1) {
        std::cout << "ERROR step " << step << " through the records of " << file.dbname << ": it must be 1 or more\n";
        return -1;
    }
    const unsigned int maxid = file.maxid();
    std::vector<char> buffer;
    GLCP g;
    std::vector<double> v;
    size_t n = 0;
    // In 64 bits: a step past the last number must not wrap round to the start.
    for (unsigned long long i = 1; i < maxid; i += static_cast<unsigned>(step)) {
        readvector(file, static_cast<unsigned int>(i), mask, buffer, g, v, n);
        pairs.push_back(nnpair{std::vector<float>(v.begin(), v.end()), std::vector<float>{target}});
    }
    std::cout << "loaded " << pairs.size() << " elements\n";
    return 0;
}

int shuffle(std::vector<nnpair>& pairs)
{
    const size_t n = pairs.size();
    std::vector<char> moved(n, 0);
    std::vector<size_t> order;
    order.reserve(n);
    // Misses add up over the whole shuffle, not in a row. With 4 pairs and the draws 2, 0, 2, 2,
    // 0, 0, 2 the fifth miss stops the drawing, and the loop after it adds 1 and 3, giving the
    // order 2, 0, 1, 3.
    int misses = 0;
    while (order.size() < n && misses < kShuffleMisses) {
        // An empty list never gets here, so the modulo cannot divide by zero.
        const size_t at = static_cast<size_t>(random()) % n;
        if (moved[at]) {
            misses++;
            continue;
        }
        moved[at] = 1;
        order.push_back(at);
    }
    for (size_t at = 0; at < n; at++)
        if (!moved[at])
            order.push_back(at);

    // Every pair exactly once, or the list would lose samples.
    std::vector<char> taken(n, 0);
    bool whole = order.size() == n;
    for (size_t at : order) {
        if (at >= n || taken[at])
            whole = false;
        else
            taken[at] = 1;
    }
    if (!whole) {
        std::cout << "shuffle error\n";
        std::cout << "ERROR shuffling " << n << " training pairs gave a list of " << order.size()
                  << " that does not hold each of them once\n";
        fatal_exit(1);
    }
    std::vector<nnpair> shuffled;
    shuffled.reserve(n);
    // Pairs are moved out only now that each index is known to occur once; a repeated index would
    // pick up a pair already emptied.
    for (size_t at : order)
        shuffled.push_back(std::move(pairs[at]));
    pairs.swap(shuffled);
    return 0;
}
