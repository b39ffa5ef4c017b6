/*
 * Fits a mixture of Gaussians to loaded points by alternating two steps, and picks a number of
 * components by a penalised score. Points are loaded first; run then builds a start with
 * initmodels, after which estep fills resp from the models and pi, and mstep recomputes both from
 * resp. loglikely scores the rounds and so decides when run stops. bicrun repeats run over a range
 * of K, each fit replacing the one before. Points and models are freed separately, so a fit can
 * outlive the points it came from.
 */
#include "emcluster.h"

#include "fatal.h"
#include "kmeans.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>

emcluster::emcluster()
    : pi(nullptr), points(nullptr), resp(nullptr), models(nullptr), dimension(0), npoints(0),
      nmodels(0), seedclock(::time), nslots(0), nresp(0)
{
}

emcluster::~emcluster()
{
    del();
    delmodels();
}

// Leaves the models, pi and resp alone: loading new points does not discard an earlier fit.
long emcluster::del()
{
    delete[] points;
    points = nullptr;
    npoints = 0;
    nslots = 0;
    return 0;
}

long emcluster::delmodels()
{
    delete[] pi;
    pi = nullptr;
    // The rows are counted by nresp, not npoints: a later loaddata may have changed npoints since
    // the table was allocated.
    if (resp != nullptr)
        for (int i = 0; i < nresp; i++)
            delete[] resp[i];
    delete[] resp;
    resp = nullptr;
    nresp = 0;
    delete[] models;
    models = nullptr;
    return 0;
}

long emcluster::zeromodel(gaussianmodel& g)
{
    g.zero();
    return 0;
}

// ---------------------------------------------------------------- loading

long emcluster::loaddata(std::vector<double*>& v, int d, int step)
{
    return loaddata(v.data(), static_cast<int>(v.size()), d, step);
}

long emcluster::loaddata(double* const* p, int n, int d, int step)
{
    del();
    if (step < 1 || d < 1)
        return -1;
    nslots = n;
    // One slot per input entry, though a step above 1 fills fewer: n = 10 and step = 4 take p[0],
    // p[4] and p[8], so npoints ends at 3 and nslots at 10.
    points = new matrix[n > 0 ? n : 0];
    dimension = d;
    for (int i = 0; i < n; i += step)
        points[npoints++].init(p[i], d);
    return 0;
}

long emcluster::loaddata(const double* x, int n)
{
    del();
    nslots = n;
    points = new matrix[n > 0 ? n : 0];
    dimension = 1;
    for (int i = 0; i < n; i++)
        points[npoints++].init(x + i, 1);
    return 0;
}

// ---------------------------------------------------------------- the fit

bool emcluster::refuse(int K)
{
    if (npoints > 0 && K >= 1 && K <= npoints)
        return false;
    std::cout << "ERROR cannot fit " << K << " mixtures to " << npoints << " points\n";
    std::cout.flush();
    delmodels();
    // delmodels leaves nmodels as it was, so it is set to 0 here to keep loops over the components
    // from touching freed arrays.
    nmodels = 0;
    return true;
}

long emcluster::initmodels(int K, matrix& out)
{
    if (refuse(K))
        return -1;
    delmodels();
    // Seeded before the k-means start. With glibc, srand also seeds random(), from which run draws
    // its restart points, so a fixed seedclock repeats those draws too.
    srand((unsigned int)seedclock(nullptr));
    const int d = dimension;
    nmodels = K;
    pi = new double[K];
    models = new gaussianmodel[K];
    for (int k = 0; k < K; k++) {
        models[k].init(d);
        models[k].zero();
    }
    resp = new double*[npoints];
    nresp = npoints;
    // The rows start uninitialised; estep has to fill them before mstep reads them.
    for (int i = 0; i < npoints; i++)
        resp[i] = new double[K];

    // The k-means start works on the points' own buffers, without copying them.
    kmeans km;
    std::vector<double*> bufs(npoints);
    for (int i = 0; i < npoints; i++)
        bufs[i] = points[i].data;
    km.loadnocopy(bufs, d);
    km.cluster(K);

    matrix I;
    I.initidentity(1.0, d);
    matrix m;
    double total = 0;
    for (int k = 0; k < K; k++) {
        m.init(km.centres[k], d);
        models[k].setmean(m);
        models[k].setvariance(I);
        pi[k] = km.clustersize(k);
        total += pi[k];
    }
    // Cluster sizes become weights that sum to 1: sizes 30, 50 and 20 give 0.3, 0.5 and 0.2.
    for (int k = 0; k < K; k++)
        pi[k] /= total;
    // run keeps this identity matrix as the covariance for components it has to restart.
    out = I;
    return 0;
}

// Shares each point among the components in proportion to weight times density. With pi = {0.5,
// 0.5} and densities {0.2, 0.6}, s is 0.4 and the row becomes {0.25, 0.75}. A negative density
// gives -1 with resp only partly rewritten, so run stops before mstep can use it.
int emcluster::estep()
{
    std::vector<double> p(nmodels);
    for (int i = 0; i < npoints; i++) {
        for (int k = 0; k < nmodels; k++) {
            p[k] = static_cast<double>(models[k].prob(points[i]));
            if (p[k] < 0)
                return -1;
        }
        double s = 0;
        for (int k = 0; k < nmodels; k++)
            s += pi[k] * p[k];
        // When every term is 0, the substitute divisor avoids 0 / 0 and the row becomes all 0: the
        // point then has no pull on any component in mstep.
        if (s == 0)
            s = 1e-6;
        for (int k = 0; k < nmodels; k++)
            resp[i][k] = pi[k] * p[k] / s;
    }
    return 0;
}

long emcluster::mstep()
{
    const int d = dimension;
    std::vector<double> n(nmodels);
    for (int k = 0; k < nmodels; k++) {
        double s = 0;
        for (int i = 0; i < npoints; i++)
            s += resp[i][k];
        // The floor keeps the divisions by n[k] below finite for a component that holds almost no
        // points.
        if (npoints == 0 || s < 1e-6)
            s = 1e-6;
        n[k] = s;
        pi[k] = s / npoints;
    }
    matrix m, c, diff;
    for (int k = 0; k < nmodels; k++) {
        models[k].zero();
        m.init(d, 1);
        m.zero();
        for (int i = 0; i < npoints; i++)
            m.addmult(points[i], resp[i][k]);
        m.divide(n[k]);
        if (m.notgood()) {
            std::cout << "model " << k << " mean not good\n";
            std::cout.flush();
        }
        models[k].setmean(m);
    }
    // The second pass measures the spread round the means just set, so it has to follow the first.
    for (int k = 0; k < nmodels; k++) {
        models[k].getmean(m);
        c.init(d, d);
        c.zero();
        for (int i = 0; i < npoints; i++) {
            // x - mean as x + (-1) mean: the same bits, without a new matrix per point.
            diff = points[i];
            diff.addmult(m, -1.0);
            c.addtransposemult(diff, resp[i][k]);
        }
        c.divide(n[k]);
        if (c.notgood()) {
            std::cout << "model " << k << " variance not good\n";
            std::cout << "ERROR the fit of " << nmodels << " mixtures failed: the variance of mixture " << k
                      << " is not a number\n";
            fatal_exit(1);
        }
        // Scales the whole matrix, not just its diagonal, so the entries keep their ratios: a
        // largest diagonal entry of 40000 multiplies everything by 0.25.
        const double top = c.maxdiag();
        if (top > 10000)
            c.multiply(10000 / top);
        models[k].setvariance(c);
    }
    return 0;
}

long double emcluster::loglikely()
{
    long double sum = 0;
    for (int i = 0; i < npoints; i++) {
        long double t = 0;
        for (int k = 0; k < nmodels; k++) {
            const long double p = models[k].prob(points[i]);
            if (!std::isfinite(p)) {
                std::cout << "ERROR prob return nan\n" << models[k] << "\n";
                fatal_exit(1);
            }
            // A negative density marks a failed component. The huge negative result ranks the fit
            // below ordinary ones without being infinite.
            if (p < 0)
                return -1e200L;
            t += pi[k] * p;
            if (std::isnan(t)) {
                std::cout << "ERROR tmp is nana\n";
                fatal_exit(1);
            }
        }
        if (t == 0) {
            std::cout << "ERROR overall tmp is zero for datapoint\n"
                      << "datapoint: " << i << "\n";
            for (int j = 0; j < dimension; j++)
                std::cout << points[i].data[j] << " ";
            std::cout << "\n";
            // Keeps the logarithm finite: such a point adds about -460.5 to the sum instead of
            // minus infinity.
            t = 1e-200L;
        }
        sum += std::log(static_cast<double>(t));
    }
    return sum;
}

long double emcluster::run(int K)
{
    if (refuse(K))
        return std::numeric_limits<long double>::quiet_NaN();
    matrix I;
    initmodels(K, I);
    long double L = loglikely();
    // count is the number of rounds with a gain below 0.001 still allowed, and it is never raised
    // again. Gains of 5, 0.0004, 0.2 and 0.0001 take it through 2, 1, 1 and 0, so the fourth round
    // is the last. A falling likelihood counts as a small gain.
    int count = 2, iteration = 0;
    do {
        if (estep() != 0) {
            std::cout << "estep failed\n";
            break;
        }
        mstep();
        bool reset = false;
        for (int k = 0; k < nmodels; k++) {
            // Runs before isgood, so a component is restarted only if it is still bad after this
            // call.
            models[k].fixcovariance();
            if (!models[k].isgood()) {
                // A component that went bad starts again from a random point.
                models[k].setmean(points[random() % npoints]);
                models[k].setvariance(I);
                // The weights need not sum to 1 now. estep divides by s, so its shares still do,
                // and the next mstep recomputes pi.
                pi[k] = 1;
                reset = true;
            }
            if (!std::isfinite(pi[k]) || pi[k] == 0) {
                std::cout << "pi[" << k << "] = 0\n";
                std::cout.flush();
                pi[k] = 1;
            }
        }
        // A round with a restart is not compared with L: it uses up none of count, but still
        // counts towards the limit of 500.
        if (!reset) {
            const long double next = loglikely();
            if (std::isnan(next)) {
                std::cout << "ERROR log likely failed\n";
                std::cout.flush();
                // Ends the loop; L becomes NaN below and is returned, which bicrun never chooses.
                count = 0;
            }
            if (next - L < 0.001)
                count--;
            L = next;
        }
        iteration++;
    } while (count > 0 && iteration < 500);
    return L;
}

// Each run replaces the models, so afterwards the object holds the last K tried, not necessarily
// the one returned. A caller that wants the chosen fit has to run it again.
int emcluster::bicrun(int lo, int hi)
{
    std::cout << "number of data points: " << npoints << "\n";
    int chosen = 0;
    bool any = false;
    long double best = 0;
    // In 64 bits: a range that ends at the largest int must not wrap round.
    for (long long k = lo; k <= hi; k++) {
        const int K = static_cast<int>(k);
        std::cout << "trying " << K << " mixtures : ";
        std::cout.flush();
        const long double L = run(K);
        const long long params = 2LL * dimension * (dimension + 1) * K;  // no int overflow for large counts
        // Higher is better. With dimension 2 and K = 3, params is 36; 100 points and L = -400 then
        // give -800 - 36 x 4.605, about -965.8. The comparison below is strict, so a tie keeps the
        // smaller K.
        const long double score = 2 * L - params * std::log(static_cast<double>(npoints));
        std::cout << score;
        // A NaN or infinite score (a failed or refused fit) is never chosen.
        if ((!any || score > best) && std::isfinite(score)) {
            std::cout << "*";
            any = true;
            chosen = K;
            best = score;
        }
        std::cout << " ";
        std::cout.flush();
        std::cout << "\n";
    }
    return chosen;
}

// ---------------------------------------------------------------- results

std::vector<gaussianmodel*> emcluster::getmodels()
{
    std::vector<gaussianmodel*> out;
    if (models == nullptr)
        return out;
    matrix m;
    for (int k = 0; k < nmodels; k++) {
        gaussianmodel* g = new gaussianmodel;
        g->init(dimension);
        models[k].getmean(m);
        g->setmean(m);
        models[k].getvariance(m);
        g->setvariance(m);
        out.push_back(g);
    }
    return out;
}

long emcluster::printmodels()
{
    if (models != nullptr)
        for (int k = 0; k < nmodels; k++) {
            matrix m, c;
            models[k].getmean(m);
            models[k].getvariance(c);
            // The second number is the weight expressed in points: a pi of 0.3 over 200 points
            // prints 60.
            std::cout << "===========================\n"
                      << "pi: " << pi[k] << " " << pi[k] * npoints << "\n"
                      << m << "\n"
                      << c << "\n"
                      << "---------------------------\n";
        }
    std::cout.flush();
    return 0;
}

long double emcluster::prob(const double* x)
{
    long double best = 0;
    if (models == nullptr)
        return best;
    for (int k = 0; k < nmodels; k++) {
        const long double p = models[k].prob(x);
        if (!std::isfinite(p)) {
            std::cout << "ERROR prob return nan\n" << models[k] << "\n";
            fatal_exit(1);
        }
        // A negative density is replaced by a tiny positive value, so a failed component wins only
        // when the others give practically nothing.
        const long double cand = p < 0 ? 1e-200L : pi[k] * p;
        if (cand > best)
            best = cand;
    }
    return best;
}
