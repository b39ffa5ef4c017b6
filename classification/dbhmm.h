#ifndef DBHMM_H
#define DBHMM_H

#include <ctime>
#include <map>
#include <vector>

#include "classifierdb.h"
#include "hmm.h"
#include "matrix.h"

// A classifier made of one hidden Markov model per class, keyed by class id and
// bound to one row of the model table of the classifier store, whose data column
// holds every model of the set as one blob (laid out at the top of dbhmm.cpp).
// Training a class replaces its model and rewrites the whole blob; classifying
// scores a series under every model and returns the class of the highest
// log-likelihood, ties and a NaN first score going to the lower class id.
//
// classify_t may run in many threads at once after prepthread, each thread on its
// own scratch record; every other operation is single-threaded and must not
// overlap it.
class dbhmm {
public:
    // The scratch of one worker thread, made by prepthread and freed by
    // cleanthreaddata. Each buffer starts on a cache line of its own and fills
    // whole lines, so threads never write a line another thread uses.
    struct thread_d {
        long double* alpha;    // maxT x N forward values for hmm::match_t
        long double* scratch;  // D values for gaussianmodel::prob_t
        int maxT;              // longest series alpha holds
        int dimension;         // D, the values per step of the set's series

        thread_d() : alpha(nullptr), scratch(nullptr), maxT(0), dimension(0) {}
    };

    std::map<int, hmm*> models;  // by ascending class id; owned by the set
    classifierdb* db;            // the store; not owned
    int fvid;                    // feature vector type id of a row made by init
    int ctid;                    // classifier type id of a row made by init
    int modelid;                 // id of the bound model row
    // The clock each training's mixture start is seeded from (::time). Tests set a
    // fixed clock to make training reproducible.
    time_t (*seedclock)(time_t*);

    dbhmm();
    ~dbhmm();
    dbhmm(const dbhmm&) = delete;
    dbhmm& operator=(const dbhmm&) = delete;

    // Binds the set to db. create non-zero: a new model row with fvid, ctid, the
    // current local time and empty data (its id in modelid; the set is empty);
    // zero: loads row modelid with every class. Returns 0.
    long init(classifierdb* db, int modelid, int fvid, int ctid, int create);
    // Trains class classid on the sequences (in ascending key order; each a vector
    // of pointers to D doubles) with N states and saves the whole set. freeflag 1
    // frees every array of seqs with delete[] once copied. Returns 0, or -1 when
    // training is refused (the message says why; the set and the row stay as
    // they were).
    long train(int classid, std::map<int, std::vector<double*>>& seqs, int D, int N, int freeflag);
    // Writes the blob of the whole set into the bound row. Returns 0.
    long savemodels();
    // Reads the bound row's blob into models, replacing classes of the same id.
    // A damaged blob prints an error line and ends the process. Returns 0.
    long loadmodels();

    // The class whose model scores the T = seq.size() steps (D doubles each)
    // highest, with the models' initial probabilities; -1 for an empty set.
    int classify(std::vector<double*>& seq, int D);
    // The same without initial probabilities, for worker threads: allocates nothing
    // and takes no lock. REQUIRES: prepthread since the models last changed, and
    // scratch one of the records it made, used by this thread only.
    int classify_t(std::vector<matrix>& series, dbhmm::thread_d& scratch);
    // Builds every model's density cache and appends nthreads scratch records for
    // series of up to maxT steps, sized for the largest N and D of the set.
    long prepthread(int nthreads, int maxT, std::vector<dbhmm::thread_d>& list);
    // Frees both buffers of every record of list (the records stay, emptied).
    long cleanthreaddata(std::vector<dbhmm::thread_d>& list);
    // Log-likelihood of seq under class classa minus that under classb; a class
    // that is not in the set prints an error line and ends the process.
    double scorediff(std::vector<double*>& seq, int D, int classa, int classb);
    // Deletes every model; the row and the store binding stay.
    long close();

private:
    void requirestore();
    hmm* requireclass(int classid);
};

#endif
