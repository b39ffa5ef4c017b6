// Multivariate normal density with a cached Cholesky factor.
//
// A serialized model has the form, all in host byte order:
//     d: int32                       dimension (-1 for an empty model)
//     mean: double[d]                the mean vector
//     covariance: double[d * d]      the covariance, row by row
// so it takes 4 + 8 * (d + d * d) bytes.

#include "gaussianmodel.h"

#include "fatal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <vector>

namespace {

// ln(2 x 3.1415), negated: the constant of the log-normaliser, per dimension pair.
constexpr double kLogNormConst = -1.83784757342081;
constexpr double kPi = 3.1415;
constexpr double kFloor = 1e-14;

class model_lock {
public:
    explicit model_lock(gaussianmodel* g) : g_(g) { pthread_mutex_lock(&g_->lock); }
    ~model_lock() { pthread_mutex_unlock(&g_->lock); }
    model_lock(const model_lock&) = delete;
    model_lock& operator=(const model_lock&) = delete;

private:
    gaussianmodel* g_;
};

// Both model locks, lowest address first; one model passed twice is locked once.
class two_model_locks {
public:
    two_model_locks(gaussianmodel* a, gaussianmodel* b)
    {
        if (std::less<gaussianmodel*>()(b, a))
            std::swap(a, b);
        first_ = a;
        second_ = (b == a) ? nullptr : b;
        pthread_mutex_lock(&first_->lock);
        if (second_)
            pthread_mutex_lock(&second_->lock);
    }
    ~two_model_locks()
    {
        if (second_)
            pthread_mutex_unlock(&second_->lock);
        pthread_mutex_unlock(&first_->lock);
    }
    two_model_locks(const two_model_locks&) = delete;
    two_model_locks& operator=(const two_model_locks&) = delete;

private:
    gaussianmodel* first_;
    gaussianmodel* second_;
};

[[noreturn]] void size_error()
{
    std::cout << "ERROR unexpected size in serializing...\n";
    fatal_exit(1);
}

long matrix_elements(const matrix& m)
{
    if (m.data == nullptr || m.nrows <= 0 || m.ncols <= 0)
        return 0;
    return static_cast<long>(m.nrows) * m.ncols;
}

}  // namespace

gaussianmodel::gaussianmodel() : cached(0), lognorm(0), dimension(-1), scratch(nullptr)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

gaussianmodel::~gaussianmodel()
{
    delete[] scratch;
    pthread_mutex_destroy(&lock);
}

void gaussianmodel::init_nolock(int d)
{
    delete[] scratch;
    scratch = nullptr;
    cached = 0;
    if (d < 0) {
        dimension = -1;
        mean.del();
        covariance.del();
        return;
    }
    scratch = new long double[d];
    mean.init(d, 1);
    covariance.init(d, d);
    dimension = d;
}

long gaussianmodel::init(int d)
{
    model_lock held(this);
    init_nolock(d);
    return 0;
}

gaussianmodel& gaussianmodel::operator=(const gaussianmodel& g)
{
    if (&g == this)
        return *this;
    gaussianmodel& src = const_cast<gaussianmodel&>(g);
    two_model_locks held(this, &src);
    delete[] scratch;
    scratch = src.dimension >= 0 ? new long double[src.dimension] : nullptr;
    dimension = src.dimension;
    mean = src.mean;
    covariance = src.covariance;
    cached = 0;
    return *this;
}

long gaussianmodel::copy(gaussianmodel& other)
{
    if (&other == this)
        return 0;
    two_model_locks held(this, &other);
    other.init_nolock(dimension);
    other.mean = mean;
    other.covariance = covariance;
    return 0;
}

long gaussianmodel::getmean(matrix& m)
{
    m = mean;
    return 0;
}

long gaussianmodel::getvariance(matrix& m)
{
    m = covariance;
    return 0;
}

long gaussianmodel::setmean(matrix& m)
{
    model_lock held(this);
    mean = m;
    cached = 0;
    return 0;
}

long gaussianmodel::setvariance(matrix& m)
{
    model_lock held(this);
    covariance = m;
    cached = 0;
    return 0;
}

long gaussianmodel::zero()
{
    model_lock held(this);
    mean.zero();
    covariance.zero();
    cached = 0;
    return 0;
}

long gaussianmodel::fixcovariance()
{
    for (int i = 0; i < dimension; i++)
        if (covariance.get(i, i) < 1e-4)
            covariance.set(1e-4, i, i);
    return 0;
}

long gaussianmodel::wigglecovariance()
{
    for (int i = 0; i < dimension; i++)
        covariance.set(covariance.get(i, i) + static_cast<double>(random() % 1000) / 1e6, i, i);
    return 0;
}

int gaussianmodel::isgood()
{
    return (mean.notgood() || covariance.notgood()) ? 0 : 1;
}

long gaussianmodel::split(gaussianmodel& other)
{
    if (&other == this)
        return 0;
    two_model_locks held(this, &other);
    other.covariance = covariance;
    other.cached = 0;
    matrix s(dimension, 1);
    for (int i = 0; i < dimension; i++)
        s.data[i] = std::sqrt(std::fabs(covariance.get(i, i)));
    other.mean = mean - s;
    mean.add(s);
    return 0;
}

// ---------------------------------------------------------------- densities

void gaussianmodel::buildcache_nolock()
{
    for (int attempt = 0; covariance.cholesky(chol) != 0; attempt++) {
        wigglecovariance();
        if (attempt == 5) {
            std::cout << "covariance wiggled 5 times with out success\n";
            fatal_exit(1);
        }
    }
    invchol = chol.invertU();
    invdiag.clear();
    bool diagonal = invchol.data != nullptr;
    for (int r = 0; diagonal && r < dimension; r++)
        for (int c = 0; c < dimension; c++)
            if (r != c && invchol.data[static_cast<long>(r) * dimension + c] != 0) {
                diagonal = false;
                break;
            }
    if (diagonal)
        for (int i = 0; i < dimension; i++)
            invdiag.push_back(invchol.data[static_cast<long>(i) * dimension + i]);
    lognorm = static_cast<long double>(dimension * 0.5 * kLogNormConst - chol.logdiagsum());
    cached = 1;
}

long gaussianmodel::cachecholesky()
{
    model_lock held(this);
    if (cached == 1)
        return 0;
    buildcache_nolock();
    return 0;
}

long double gaussian_quadform_plain(const long double* diff, const double* ic, int d)
{
    long double q = 0;
    for (int j = 0; j < d; j++) {
        double y = 0;
        for (int k = 0; k < d; k++)
            y = static_cast<double>(y + diff[k] * static_cast<long double>(ic[static_cast<long>(k) * d + j]));
        q += y * y;
    }
    return q;
}

long double gaussian_quadform(const long double* diff, const double* ic, int d)
{
    // Each rounding of a partial sum waits for the previous one; four columns side
    // by side keep four independent chains in flight. Every y(j) sees the same
    // operations in the same order as in the plain loop, and q adds them in j order.
    long double q = 0;
    int j = 0;
    for (; j + 4 <= d; j += 4) {
        double y0 = 0, y1 = 0, y2 = 0, y3 = 0;
        for (int k = 0; k < d; k++) {
            const long double w = diff[k];
            const double* row = ic + static_cast<long>(k) * d + j;
            y0 = static_cast<double>(y0 + w * static_cast<long double>(row[0]));
            y1 = static_cast<double>(y1 + w * static_cast<long double>(row[1]));
            y2 = static_cast<double>(y2 + w * static_cast<long double>(row[2]));
            y3 = static_cast<double>(y3 + w * static_cast<long double>(row[3]));
        }
        q += y0 * y0;
        q += y1 * y1;
        q += y2 * y2;
        q += y3 * y3;
    }
    for (; j < d; j++) {
        double y = 0;
        for (int k = 0; k < d; k++)
            y = static_cast<double>(y + diff[k] * static_cast<long double>(ic[static_cast<long>(k) * d + j]));
        q += y * y;
    }
    return q;
}

long double gaussian_quadform_diagonal(const double* x, const double* m, const double* icd, int d)
{
    long double q = 0;
    for (int j = 0; j < d; j++) {
        const long double diff = x[j] - m[j];
        const double y = static_cast<double>(diff * static_cast<long double>(icd[j]));
        q += y * y;
    }
    return q;
}

long double gaussianmodel::density1d(double x) const
{
    const double v = covariance.data[0];
    const double diff = x - mean.data[0];
    const long double a = 1.0 / std::sqrt(2 * v * kPi);
    const long double b = std::exp(diff * diff / (v * -2));
    return a * b;
}

// The density for d != 1 from the cache, with work as the d-value work vector.
// Reads mean, invchol and lognorm as they stand; the caller provides exclusion.
long double gaussianmodel::density(const double* x, long double* work) const
{
    const int d = dimension;
    const double* m = mean.data;
    const double* ic = invchol.data;
    // A NaN or infinite difference turns every y(j) of the full form NaN (0 x inf),
    // which the diagonal form would not: such points take the full form.
    bool finite = true;
    for (int i = 0; i < d; i++)
        finite = finite & std::isfinite(x[i] - m[i]);
    long double q;
    if (finite && static_cast<int>(invdiag.size()) == d) {
        q = gaussian_quadform_diagonal(x, m, invdiag.data(), d);
    } else {
        for (int i = 0; i < d; i++)
            work[i] = static_cast<long double>(x[i] - m[i]);
        q = gaussian_quadform(work, ic, d);
    }
    const double p = std::exp(static_cast<double>(lognorm - 0.5L * q));
    if (!std::isfinite(p)) {
        std::cout << "normal inf error\n" << p << "\n"
                  << lognorm << " - 0.5 * " << q << "\n"
                  << invchol << "\n--\n"
                  << chol << "\n--\n"
                  << covariance << "\n"
                  << "data points:\n";
        for (int i = 0; i < d; i++)
            std::cout << x[i] << " \n";
        std::cout << "\n"
                  << "mean\n"
                  << mean << "\n";
        fatal_exit(1);
    }
    return std::max(p, kFloor);
}

long double gaussianmodel::prob(matrix& x)
{
    if (dimension == 1)
        return density1d(x.get(0, 0));
    cachecholesky();
    model_lock held(this);
    pthread_mutex_lock(&x.lock);
    const long double p = density(x.data, scratch);
    pthread_mutex_unlock(&x.lock);
    return p;
}

long double gaussianmodel::prob(const double* x)
{
    model_lock held(this);
    if (dimension == 1)
        return density1d(x[0]);
    if (cached != 1)
        buildcache_nolock();
    return density(x, scratch);
}

long double gaussianmodel::prob_t(matrix& x, long double* buf)
{
    if (dimension == 1)
        return density1d(x.data[0]);
    if (cached != 1)
        return prob(x);
    if (buf != nullptr)
        return density(x.data, buf);
    std::vector<long double> own(dimension > 0 ? dimension : 0);
    return density(x.data, own.data());
}

void gaussianmodel::prob_t(matrix* x, int n, long double* out, long stride, long double* buf)
{
    const int d = dimension;
    constexpr int kInline = 32;
    if (d == 1 || d > kInline || cached != 1 || static_cast<int>(invdiag.size()) != d) {
        for (int k = 0; k < n; k++)
            out[k * stride] = prob_t(x[k], buf);
        return;
    }
    // The cached reciprocal factor is diagonal: the form of density() for finite
    // points, four points at a time in passes that keep the long double products,
    // the squares in double and the long double sums apart, so the four sums run
    // side by side instead of each waiting on its own conversions. Any other point
    // goes through density() itself, which also reports a failure.
    const double* m = mean.data;
    const double* icd = invdiag.data();
    constexpr int kGroup = 4;
    double y[kGroup][kInline];
    for (int k0 = 0; k0 < n; k0 += kGroup) {
        const int g = std::min(kGroup, n - k0);
        bool finite[kGroup];
        for (int a = 0; a < g; a++) {
            const double* p = x[k0 + a].data;
            bool ok = true;
            for (int j = 0; j < d; j++) {
                const double diff = p[j] - m[j];
                ok = ok & std::isfinite(diff);
                y[a][j] = static_cast<double>(static_cast<long double>(diff) * static_cast<long double>(icd[j]));
            }
            finite[a] = ok;
        }
        for (int a = 0; a < g; a++)
            for (int j = 0; j < d; j++)
                y[a][j] = y[a][j] * y[a][j];
        long double q[kGroup] = {0, 0, 0, 0};
        if (g == kGroup) {
            // Four named sums stay on the register stack; an array of them would be
            // stored and reloaded at every step.
            long double q0 = 0, q1 = 0, q2 = 0, q3 = 0;
            for (int j = 0; j < d; j++) {
                q0 += y[0][j];
                q1 += y[1][j];
                q2 += y[2][j];
                q3 += y[3][j];
            }
            q[0] = q0;
            q[1] = q1;
            q[2] = q2;
            q[3] = q3;
        } else {
            for (int a = 0; a < g; a++)
                for (int j = 0; j < d; j++)
                    q[a] += y[a][j];
        }
        for (int a = 0; a < g; a++) {
            const double v = std::exp(static_cast<double>(lognorm - 0.5L * q[a]));
            out[(k0 + a) * stride] =
                (finite[a] && std::isfinite(v)) ? std::max(v, kFloor) : prob_t(x[k0 + a], buf);
        }
    }
}

// ---------------------------------------------------------------- serialization

int gaussianmodel::getserializedsize()
{
    model_lock held(this);
    const long long d = dimension;
    return static_cast<int>(4 + 8 * (d + d * d));
}

long gaussianmodel::serialize(char* out)
{
    model_lock held(this);
    const int32_t d = dimension;
    const long nm = matrix_elements(mean), nc = matrix_elements(covariance);
    // The shapes must add up to the size the caller allocated before anything is written.
    if (4 + 8 * (nm + nc) != 4 + 8 * (static_cast<long>(d) + static_cast<long>(d) * d))
        size_error();
    std::memcpy(out, &d, 4);
    if (nm > 0)
        std::memcpy(out + 4, mean.data, sizeof(double) * nm);
    if (nc > 0)
        std::memcpy(out + 4 + 8 * nm, covariance.data, sizeof(double) * nc);
    return 0;
}

long gaussianmodel::deserialize(const char* in, int size)
{
    model_lock held(this);
    if (in == nullptr || size < 4)
        size_error();
    int32_t d;
    std::memcpy(&d, in, 4);
    // A dimension beyond the blob's byte count cannot fit, and would overflow below.
    if (d < -1 || d > size || 4 + 8 * (static_cast<long long>(d) + static_cast<long long>(d) * d) != size)
        size_error();
    init_nolock(d);
    cached = 0;
    if (d > 0) {
        std::vector<double> v(static_cast<size_t>(d) + static_cast<size_t>(d) * d);
        std::memcpy(v.data(), in + 4, sizeof(double) * v.size());
        mean.init(v.data(), d, 1);
        covariance.init(v.data() + d, d, d);
    }
    return 0;
}

std::ostream& operator<<(std::ostream& s, gaussianmodel& g)
{
    matrix m, c;
    g.getmean(m);
    g.getvariance(c);
    for (int i = 0; i < m.rows(); i++) {
        s << m.get(i, 0) << "\t";
        for (int j = 0; j < c.cols(); j++)
            s << c.get(i, j) << " ";
        s << "\n";
    }
    return s;
}
