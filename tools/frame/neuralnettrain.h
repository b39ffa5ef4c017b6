#ifndef NEURALNETTRAIN_H
#define NEURALNETTRAIN_H

// The operations of neural-net-train on the co-occurrence sample files: the training
// callback FANN fills its data with, the hit count of a trained network, and the
// pair list with its shuffle (a way of loading samples that the run itself does not
// take: it trains from the callback).
//
//     DBBAD = &bad; DBGOOD = &good;                   // the callback's tool state
//     numbad = bad.maxid(); numgood = good.maxid();
//     GLCPmask = mask;
//     fann_train_data* data = fann_create_train_from_callback(numbad + numgood, n, 1,
//                                                             fann_data_callback);
//     ...
//     checksamples(ann, good, 1, mask);               // "ERROR hits/last"
//
// A feature vector is GLCP::meanthetadelta of the record with the selected
// statistics: one value per selected flag, the window mean last.

#include <fann.h>

#include <string>
#include <vector>

#include "GLCP.h"
#include "dbtmpfeature.h"

// The tool state the training callback reads: FANN hands it no pointer of the
// caller's. Not owned.
extern dbtmpfeature* DBGOOD;
extern dbtmpfeature* DBBAD;
extern unsigned int numgood;  // last record number of DBGOOD
extern unsigned int numbad;   // last record number of DBBAD
extern GLCP::mask GLCPmask;

// The first training sample the callback met whose feature vector holds a value that
// is not a finite number once passed to FANN as a float (NaN, infinite, or beyond the
// range of a float); file is null while there is none. A network trained on such a
// sample learns nothing but NaN: the caller refuses to train once the data is built.
struct nonfinite_sample {
    const dbtmpfeature* file = nullptr;
    unsigned int id = 0;
};
extern nonfinite_sample firstnonfinite;

// Fills training sample num: samples 0 .. numbad - 1 are bad records 1 .. numbad
// (target -1), the rest good records 1 .. numgood (target +1). A good record number
// beyond numgood ends the process after "ERROR good num id"; a vector of another
// length than num_input after "ERROR number of features inconsistant". A vector
// that is not all finite numbers is noted in firstnonfinite.
void FANN_API fann_data_callback(unsigned int num, unsigned int num_input, unsigned int num_output,
                                 fann_type* input, fann_type* output);

// Runs ann on records 1 .. maxid - 1 of file (the last is left out) and counts the
// records whose output has the sign of expected; a miss whose record number is a
// multiple of 1000 prints its values, " expect ", expected, " got " and the output.
// Prints "ERROR hits/maxid" (the result, not an error) and returns the hits. Vectors
// of differing lengths end the process after "ERROR number of features inconsistant".
// REQUIRES: the mask selects as many statistics as ann has inputs.
int checksamples(struct fann* ann, dbtmpfeature& file, fann_type expected, GLCP::mask& mask);

// Whether ann's last training error (its mean square error) and every weight are
// finite numbers: a network that is not is never saved.
bool finite_network(struct fann* ann);

// Saves ann in FANN's format as path, through a partial file beside it that replaces
// path only once it is complete and on the disk: FANN writes with stdio and does not
// report a write that failed, so the partial file is read back and must give ann's
// layers and weights. Returns 0, or -1 after an "ERROR " line naming path (path is
// then as it was before).
int save_network(struct fann* ann, const std::string& path);

// One training pair: the feature vector and the wanted output.
struct nnpair {
    std::vector<float> input;
    std::vector<float> output;  // one value
};

// Appends a pair {feature vector, {target}} for each of the records 1, 1 + step,
// 1 + 2 step, ... below file's last record number, then prints "loaded <n>
// elements" with n the number of pairs in the list. Returns 0, or -1 after an
// "ERROR " line when step is below 1. Vectors of differing lengths end the process
// after "ERROR number of features inconsistant".
int outputsamples(dbtmpfeature& file, float target, GLCP::mask& mask, std::vector<nnpair>& pairs, int step);

// Reorders pairs: positions are drawn with random() modulo the list's length, and
// each drawn pair that is still in place moves to the next place of a new list; after
// the fifth draw that hits a pair already moved, the pairs still in place follow in
// their order. Returns 0. An empty list stays empty (and draws nothing). A new list
// that did not hold every pair once would end the process after "shuffle error".
int shuffle(std::vector<nnpair>& pairs);

#endif
