#ifndef GAUSSIANMODEL_H
#define GAUSSIANMODEL_H

#include "matrix.h"

#include <cmath>
#include <iosfwd>
#include <pthread.h>
#include <vector>

// A multivariate normal density of dimension d: mean, covariance, and a cached
// Cholesky factor with its reciprocal and log-normaliser, guarded by a mutex of
// the model's own. Two-model operations take both model locks lowest address
// first; a model's lock is always taken before the locks of its matrices.
//
// The density is this system's own form, which stored models and the classifiers
// trained on them depend on: pi is taken as 3.1415, the log-normaliser constant is
// the literal -1.83784757342081, the quadratic form uses only the diagonal of the
// factor (through invertU), and for d != 1 the density is floored at 1e-14.
class gaussianmodel {
public:
    matrix mean;           // d x 1
    matrix covariance;     // d x d
    int cached;            // 1 when chol, invchol and lognorm belong to covariance
    matrix chol;           // upper factor U, covariance = U^T U
    matrix invchol;        // chol.invertU()
    long double lognorm;   // -(d / 2) ln(2 x 3.1415) - sum ln u(i,i)
    // The diagonal of invchol when no other entry is non-zero (so for every factor
    // cholesky makes), else empty; part of the cache. The quadratic form then needs
    // d products instead of d x d, with the same bits.
    std::vector<double> invdiag;
    int dimension;         // -1 for an empty model
    long double* scratch;  // new[], owned: d values, the work vector of prob
    pthread_mutex_t lock;  // process-shared, not recursive

    gaussianmodel();
    ~gaussianmodel();
    gaussianmodel(const gaussianmodel&) = delete;
    // Copies dimension, mean and covariance; the cache is not copied.
    gaussianmodel& operator=(const gaussianmodel& g);

    // Sizes the model to dimension d (contents not cleared); d < 0 empties it.
    long init(int d);
    // Sizes other to this dimension and copies mean and covariance into it.
    long copy(gaussianmodel& other);
    int size() const { return dimension; }

    long getmean(matrix& m);
    long getvariance(matrix& m);
    long setmean(matrix& m);
    long setvariance(matrix& m);
    long zero();
    // Raises every diagonal covariance element below 1e-4 to 1e-4.
    long fixcovariance();
    // Adds (random() % 1000) / 1e6 to every diagonal covariance element.
    long wigglecovariance();
    int isgood();
    // Moves this mean one standard deviation per axis up and makes other (already
    // of dimension d) the same covariance with the mean one deviation down.
    // Splitting a model with itself changes nothing.
    long split(gaussianmodel& other);

    // Builds the cache: up to six factorisations of the covariance, wiggling its
    // diagonal after each failure; after the sixth failure the process ends with
    // "covariance wiggled 5 times with out success".
    long cachecholesky();
    // Density at the d x 1 point x (model lock, cache built on demand).
    long double prob(matrix& x);
    // The same for a point of d doubles.
    long double prob(const double* x);
    // The density for worker threads: takes no lock and builds nothing.
    // REQUIRES: cachecholesky() ran since the model last changed, and neither the
    // model nor x changes during the call. buf is d long doubles of the caller's,
    // or null to use a private one. A model without a cache falls back to prob(x).
    long double prob_t(matrix& x, long double* buf);
    // prob_t at each of the n points x[0 .. n-1], written to out[k * stride]: the
    // same values, with the same requirements, for a whole series in one call.
    void prob_t(matrix* x, int n, long double* out, long stride, long double* buf);
    // The same as doubles. For d != 1 every density is a double, so these are the
    // same values; the one-dimensional density, a long double product, is rounded.
    void prob_t(matrix* x, int n, double* out, long stride, long double* buf);
    // The double densities of the n points x[0 .. n-1] under each of the models
    // g[0 .. nmodels-1], point k under model i to out[k * stride + i]: one pass
    // over the points for up to kModels models of one dimension at a time.
    static void prob_t(gaussianmodel* g, int nmodels, matrix* x, int n, double* out, long stride,
                       long double* buf);

    // The series form in two halves, for callers that interleave the exponentials
    // with work of their own. Same requirements as prob_t.
    static constexpr int kModels = 4, kChunk = 8;
    // Whether the nm models g[0 .. nm-1] go through the series form together: 1 to
    // kModels models of one dimension from 2 to 32 with their caches built.
    static bool seriesgroup(gaussianmodel* g, int nm);
    // REQUIRES: seriesgroup(g, nm), 1 <= n <= kChunk. For point a of x[0 .. n-1]
    // under model i: arg[i][a], the argument of the exponential, or bit a of
    // direct[i] set when the density must come from prob_t(x[a]) itself.
    static void seriesarguments(gaussianmodel* g, int nm, matrix* x, int n, double (*arg)[kChunk],
                                unsigned* direct);
    // The density of this model at x from them, the same as prob_t(x) as a double.
    double seriesdensity(double arg, bool direct, matrix& x, long double* buf);

    // Serialized form: see the layout at the top of gaussianmodel.cpp.
    int getserializedsize();
    // REQUIRES: out has getserializedsize() bytes.
    long serialize(char* out);
    // Reads a model from the size bytes at in; a blob whose size does not match
    // its dimension prints "ERROR unexpected size in serializing..." and ends the
    // process, without reading past in + size.
    long deserialize(const char* in, int size);

private:
    void init_nolock(int d);
    void buildcache_nolock();
    long double density(const double* x, long double* work) const;
    long double density1d(double x) const;
    bool serieskernel() const;
};

inline double gaussianmodel::seriesdensity(double arg, bool direct, matrix& x, long double* buf)
{
    if (!direct) {
        // Below -32.25 exp gives less than 1e-14 (exp(-32.25) = 0.986e-14, and the
        // library's exp is within an ulp): the floored density is 1e-14 without it.
        if (arg < -32.25)
            return 1e-14;
        const double v = std::exp(arg);
        if (std::isfinite(v))
            return v < 1e-14 ? 1e-14 : v;
    }
    // density() itself, which also reports a failure.
    return static_cast<double>(prob_t(x, buf));
}

// For each row i: mean(i), "\t", then every covariance(i, j) followed by " ", "\n".
std::ostream& operator<<(std::ostream& s, gaussianmodel& g);

// The quadratic form of the density: q = sum over j of y(j)^2 (y^2 in double),
// y(j) = sum over k of diff(k) x ic(k, j), each product in long double and each
// partial sum rounded to double; ic is d x d row-major. The plain loop is the
// reference; the fast one works on four columns at a time and gives the same bits.
long double gaussian_quadform_plain(const long double* diff, const double* ic, int d);
long double gaussian_quadform(const long double* diff, const double* ic, int d);
// The same form for diff(k) = x(k) - m(k) (in double, finite) and an ic whose only
// non-zero entries are its diagonal icd: every other product is a signed zero that
// leaves y(j) as it is, so y(j) = diff(j) x icd(j) rounded to double, and the
// result has the same bits.
long double gaussian_quadform_diagonal(const double* x, const double* m, const double* icd, int d);

#endif
