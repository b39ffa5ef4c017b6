#ifndef HMM_H
#define HMM_H

#include <memory>
#include <string>
#include <vector>

#include "emcluster.h"
#include "gaussianmodel.h"
#include "matrix.h"

// A hidden Markov model with N hidden states and continuous observations: each
// state emits D-dimensional vectors through a Gaussian density of its own. The
// texture classifier keeps one per class and gives a feature series to the class
// whose model scores it highest.
//
// Scoring: match (with the initial probabilities, locking densities), the guarded
// vector form, and match_t for worker threads (no lock, no allocation, caller's
// buffers, after prepthread). Training: adddata once per sequence, then train
// (Baum-Welch with scaled forward-backward passes from an EM mixture start).
// The serialized form is laid out at the top of hmm.cpp.
class hmm {
public:
    // One parameter set.
    struct model {
        std::vector<std::vector<double>> trans;  // N rows of N: trans[i][j] = P(i -> j)
        std::vector<double> pi;                  // N initial-state probabilities
        std::unique_ptr<gaussianmodel[]> states; // N emission densities, all of dimension D
        int nstates;                             // N
        long double loglikelihood;               // mean per training sequence; set on log entries only

        model() : nstates(0), loglikelihood(0) {}
    };

    // One observation sequence with its training work arrays (sized by
    // allocatememory, empty until then).
    struct dseq {
        std::vector<matrix> obs;                        // T columns of D x 1
        int length;                                     // T
        std::vector<std::vector<double>> alpha;         // T x N scaled forward values
        std::vector<std::vector<double>> beta;          // T x N scaled backward values
        std::vector<std::vector<double>> gamma;         // (T-1) x N state posteriors
        std::vector<std::vector<std::vector<double>>> xi;  // (T-1) x N x N transition terms
        std::vector<double> scale;                      // T forward scale factors
        // T x N emission densities b_i(o(t)): written by calcalpha, read by the
        // backward and transition passes that follow it with the same parameters.
        std::vector<std::vector<double>> emit;

        dseq() : length(0) {}
    };

    // The hand-over record between a model and its store.
    struct hmmserialized {
        char* data;     // serialize: new[], the receiver frees it; deserialize reads bytes of it
        int nstates;    // N
        int dimension;  // D
        int bytes;      // length of data

        hmmserialized() : data(nullptr), nstates(0), dimension(0), bytes(0) {}
    };

    model current;                // the parameters used for scoring and serializing
    emcluster cluster;            // the mixture fit that starts training
    std::vector<dseq> sequences;  // added with adddata
    std::vector<model> trainlog;  // one parameter copy per training iteration
    int nhidden;                  // N as training, scoring and serializing read it

    hmm();
    ~hmm();
    hmm(const hmm&) = delete;
    hmm& operator=(const hmm&) = delete;

    // Appends one sequence of seq.size() observations, each a copy of the D doubles
    // at seq[t]; the caller keeps its arrays.
    long adddata(std::vector<double*>& seq, int D);
    // Fits N states to the added sequences (see train in hmm.cpp). Returns 0, or
    // -1 after a message, with the model unchanged, when there is nothing to train
    // on: no sequence, a sequence shorter than 2 observations, observations of
    // differing sizes, N < 1 or too few observations for N mixture components.
    long train(int N);

    // Log-likelihood of the T >= 1 columns at obs with the initial probabilities;
    // locking densities, no checks.
    double match(matrix* obs, int T);
    // Log-likelihood of a column series without the initial probabilities, each
    // forward value floored at 2^-1000; a NaN or infinite density or likelihood
    // prints "MATCH nan/inf error" and ends the process.
    double match(std::vector<matrix>& obs);
    // The same as the vector form for worker threads: takes no lock and allocates
    // nothing. REQUIRES: prepthread() since the model last changed; alpha holds at
    // least obs.size() x N long doubles and scratch D, both the calling thread's own.
    double match_t(std::vector<matrix>& obs, long double* alpha, long double* scratch);
    // Builds the density cache of every state so that match_t may run in threads.
    long prepthread();
    // N and D of the current model (D is -1 without states).
    long size(int& N, int& D);

    // Writes the serialized model into a new buffer owned by the caller (s.data).
    // A model whose states do not all have the dimension of state 0 ends the
    // process with status -1 after the two size lines.
    long serialize(hmm::hmmserialized& s);
    // Replaces the model by the one in the s.bytes bytes at s.data (not taken
    // over). Bytes that are not a whole model of N >= 1 states of D >= 1 values,
    // or hold a NaN or infinite value, print an error line and end the process.
    long deserialize(hmm::hmmserialized& s);
    long print();
    // Writes the model as a Graphviz graph into file. Returns 0, or -1 with a
    // message when the file cannot be written.
    long printdot(std::string file);

    double emissionprob(matrix& x, int i);
    double emissionprob(matrix& x, int i, long double* scratch);
    double logemissionprob(matrix& x, int i);

    long cleardata();
    long clearmodel();

    // Training steps, public like the rest; each pass runs over every sequence.
    long inithmm();
    long allocatememory();
    long estep();
    long calcalpha();
    long calcbeta();
    long calcxi();
    long calcgamma();
    long calcalpha(hmm::dseq& s);
    long calcbeta(hmm::dseq& s);
    long calcxi(hmm::dseq& s);
    long calcgamma(hmm::dseq& s);
    long mstep(int flag);
    long copymodel(hmm::model& from, hmm::model& to);
    long cleartrainlog();

private:
    bool refusetraining(int N);
};

#endif
