#ifndef EMCLUSTER_H
#define EMCLUSTER_H

#include "gaussianmodel.h"
#include "matrix.h"

#include <vector>

// A mixture of K multivariate Gaussians fitted by expectation-maximisation from a
// k-means start, and a scan over K by a BIC-like score. The object owns copies of
// the points, the models, the weights and the responsibility table; fitted models
// leave it only as copies. Single-threaded.
class emcluster {
public:
    double* pi;              // new[], K mixture weights (read by callers after run)
    matrix* points;          // new[], one slot per input entry; the first npoints hold d x 1 points
    double** resp;           // responsibility table: one row of K doubles per point
    gaussianmodel* models;   // new[], the K components
    int dimension;
    int npoints;
    int nmodels;
    // The clock every fit seeds the generator from (::time). Tests set a fixed clock to make fits reproducible.
    time_t (*seedclock)(time_t*) = ::time;

    emcluster();
    ~emcluster();
    emcluster(const emcluster&) = delete;
    emcluster& operator=(const emcluster&) = delete;

    // Copies the points v[0], v[step], v[2 step], ... (d doubles each).
    // Returns 0, or -1 (no points) when step < 1 or d < 1.
    long loaddata(std::vector<double*>& v, int d, int step);
    // The same over the n arrays p[0 .. n-1].
    long loaddata(double* const* p, int n, int d, int step);
    // n one-dimensional points x[0 .. n-1].
    long loaddata(const double* x, int n);

    // Fits K components and returns the last log-likelihood. With no points, K < 1
    // or more components than points it writes a message, leaves no models and
    // returns NaN.
    long double run(int K);
    // Fits K = lo .. hi, printing one line per K, and returns the K with the best
    // finite score (0 when none).
    int bicrun(int lo, int hi);
    // K newly allocated copies of the components (weights not included); the
    // caller deletes each.
    std::vector<gaussianmodel*> getmodels();
    long printmodels();
    // Largest weighted component density at the point x (d doubles).
    long double prob(const double* x);

    // The steps of a fit. initmodels returns -1 with a message (no models) when the
    // points cannot make K clusters.
    long initmodels(int K, matrix& out);
    int estep();
    long mstep();
    long double loglikely();

    long del();
    long delmodels();
    long zeromodel(gaussianmodel& g);

private:
    int nslots;  // slots of points
    int nresp;   // rows of resp
    bool refuse(int K);
};

#endif
