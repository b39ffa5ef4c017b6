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
            std::cout << "ERROR a Gaussian model of " << dimension
                      << " values has no usable covariance: the data does not spread in every value\n";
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
        std::cout << "ERROR the density of a Gaussian model of " << d
                  << " values at a data point is not a number\n";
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

namespace {

// The series form works on points of up to kInline values, kChunk points and
// kModels models a pass.
constexpr int kInline = 32;
constexpr int kChunk = gaussianmodel::kChunk;
constexpr int kModels = gaussianmodel::kModels;

// The squares y(j)^2 of one point, each y(j) = (x(j) - m(j)) x r(j) formed in long
// double and rounded to double, as the plain form does, into ysq. Returns false
// when a difference is NaN or infinite.
bool scaled_squares_plain(const double* x, const double* m, const double* r, int d, double* ysq)
{
    bool finite = true;
    for (int j = 0; j < d; j++) {
        const double diff = x[j] - m[j];
        finite = finite & std::isfinite(diff);
        const double y = static_cast<double>(static_cast<long double>(diff) * static_cast<long double>(r[j]));
        ysq[j] = y * y;
    }
    return finite;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define GAUSSIAN_FMA_SQUARES 1
#include <immintrin.h>

bool cpu_has_fma()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Set while the program loads, so that worker threads never meet the guard of a
// first initialisation; a series scored before that (from another initialiser)
// takes the plain form, which gives the same values.
const bool have_fma = cpu_has_fma();

// The squares of scaled_squares_plain for the g points x[0 .. g-1] of NB x 4 or
// fewer values (d of them) under each of nm models (mean m[i], reciprocal factor
// diagonal r[i]), four values at a time in double, into ysq[i][a]; the padding
// lanes up to NB x 4 are written too.
//
// The exact product P = diff x r, rounded once to a double, is p; rounded to a long
// double first (64 significant bits) and then to a double it can only differ from p
// when the long double lands on a midpoint between two doubles, that is when P lies
// within half a long double unit (ulp(p) / 2^12) of such a midpoint. The fused
// multiply-subtract gives e = P - p rounded once, and |e| < ulp(p) x (1/2 - 1/2^12)
// rules that out, so p is the plain form's value. The bound is 2047 x 2^(E - 64)
// for p in [2^E, 2^(E+1)): a double, or 0 when it would fall below the smallest
// subnormal, so a rounded e that passes the test stands for an exact one that does.
// (Below a power of two p the midpoint lies at ulp(p) / 4, but a long double landing
// there rounds to p itself, the even neighbour.) About one product in 2^11 fails
// the test, as do NaN, infinite, zero and subnormal products: bit a of redo[i]
// marks point a under model i, which the caller recomputes in the plain form.
template <int NB>
__attribute__((target("avx2,fma"))) void scaled_squares_fma(const double* const* x, int g, const double* const* m,
                                                           const double* const* r, int nm, int d,
                                                           double (*ysq)[kChunk][kInline], unsigned* redo)
{
    const __m256d absmask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d expmask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7ff0000000000000LL));
    const __m256d down = _mm256_set1_pd(0x1p-64);
    const __m256d units = _mm256_set1_pd(2047.0);
    // The last block's lanes past d load 0 and are left out of the test.
    const int tail = d - 4 * (NB - 1);
    const __m256i use = _mm256_cmpgt_epi64(_mm256_set1_epi64x(tail), _mm256_set_epi64x(3, 2, 1, 0));
    const int lastok = 0xf & (0xf << tail);
    for (int i = 0; i < nm; i++) {
        __m256d mv[NB], rv[NB];
        for (int b = 0; b + 1 < NB; b++) {
            mv[b] = _mm256_loadu_pd(m[i] + 4 * b);
            rv[b] = _mm256_loadu_pd(r[i] + 4 * b);
        }
        mv[NB - 1] = _mm256_maskload_pd(m[i] + 4 * (NB - 1), use);
        rv[NB - 1] = _mm256_maskload_pd(r[i] + 4 * (NB - 1), use);
        unsigned bits = 0;
        for (int a = 0; a < g; a++) {
            const double* p = x[a];
            int ok = 0xf;
#pragma GCC unroll 8
            for (int b = 0; b < NB; b++) {
                const __m256d xv = b + 1 < NB ? _mm256_loadu_pd(p + 4 * b) : _mm256_maskload_pd(p + 4 * b, use);
                const __m256d diff = _mm256_sub_pd(xv, mv[b]);
                const __m256d prod = _mm256_mul_pd(diff, rv[b]);
                const __m256d err = _mm256_fmsub_pd(diff, rv[b], prod);
                const __m256d bound = _mm256_mul_pd(_mm256_mul_pd(_mm256_and_pd(prod, expmask), down), units);
                const __m256d inside = _mm256_cmp_pd(_mm256_and_pd(err, absmask), bound, _CMP_LT_OQ);
                _mm256_storeu_pd(ysq[i][a] + 4 * b, _mm256_mul_pd(prod, prod));
                ok &= _mm256_movemask_pd(inside) | (b + 1 < NB ? 0 : lastok);
            }
            if (ok != 0xf)
                bits |= 1u << a;
        }
        redo[i] = bits;
    }
}

// scaled_squares_fma for any d from 2 to kInline.
void scaled_squares_fast(const double* const* x, int g, const double* const* m, const double* const* r, int nm,
                         int d, double (*ysq)[kChunk][kInline], unsigned* redo)
{
    static_assert(kInline == 32, "one case per block count");
    switch ((d + 3) / 4) {
    case 1:
        return scaled_squares_fma<1>(x, g, m, r, nm, d, ysq, redo);
    case 2:
        return scaled_squares_fma<2>(x, g, m, r, nm, d, ysq, redo);
    case 3:
        return scaled_squares_fma<3>(x, g, m, r, nm, d, ysq, redo);
    case 4:
        return scaled_squares_fma<4>(x, g, m, r, nm, d, ysq, redo);
    case 5:
        return scaled_squares_fma<5>(x, g, m, r, nm, d, ysq, redo);
    case 6:
        return scaled_squares_fma<6>(x, g, m, r, nm, d, ysq, redo);
    case 7:
        return scaled_squares_fma<7>(x, g, m, r, nm, d, ysq, redo);
    default:
        return scaled_squares_fma<8>(x, g, m, r, nm, d, ysq, redo);
    }
}
#endif

}  // namespace

// The series kernel serves 2 to kInline values with a built cache whose
// reciprocal factor is diagonal; every other model is served point by point.
bool gaussianmodel::serieskernel() const
{
    return dimension >= 2 && dimension <= kInline && cached == 1 && static_cast<int>(invdiag.size()) == dimension;
}

bool gaussianmodel::seriesgroup(gaussianmodel* g, int nm)
{
    if (nm < 1 || nm > kModels)
        return false;
    for (int i = 0; i < nm; i++)
        if (!g[i].serieskernel() || g[i].dimension != g[0].dimension)
            return false;
    return true;
}

// The form of density() for finite points up to the argument of the exponential,
// in passes that keep the squares (in double) and the long double sums apart, so
// the sums of four points run side by side.
void gaussianmodel::seriesarguments(gaussianmodel* g, int nm, matrix* x, int n, double (*arg)[kChunk],
                                    unsigned* direct)
{
    const int d = g[0].dimension;
    const double* m[kModels];
    const double* r[kModels];
    for (int i = 0; i < nm; i++) {
        m[i] = g[i].mean.data;
        r[i] = g[i].invdiag.data();
    }
    const double* p[kChunk];
    for (int a = 0; a < n; a++)
        p[a] = x[a].data;
    alignas(32) double y[kModels][kChunk][kInline];
    unsigned redo[kModels];
#ifdef GAUSSIAN_FMA_SQUARES
    if (have_fma)
        scaled_squares_fast(p, n, m, r, nm, d, y, redo);
    else
#endif
        std::fill(redo, redo + nm, (1u << n) - 1);
    // A point with a NaN or infinite difference goes to density() itself.
    for (int i = 0; i < nm; i++) {
        direct[i] = 0;
        for (unsigned bits = redo[i]; bits != 0; bits &= bits - 1) {
            const int a = __builtin_ctz(bits);
            if (!scaled_squares_plain(p[a], m[i], r[i], d, y[i][a]))
                direct[i] |= 1u << a;
        }
    }
    // Each sum starts from its first square instead of 0 (the same value: a square
    // is never -0), and goes straight into the exponent's argument.
    for (int i = 0; i < nm; i++) {
        const long double ln = g[i].lognorm;
        const double(*yi)[kInline] = y[i];
        int a = 0;
        for (; a + 4 <= n; a += 4) {
            // Four named sums stay on the register stack; an array of them would be
            // stored and reloaded at every step.
            long double q0 = yi[a][0], q1 = yi[a + 1][0], q2 = yi[a + 2][0], q3 = yi[a + 3][0];
            for (int j = 1; j < d; j++) {
                q0 += yi[a][j];
                q1 += yi[a + 1][j];
                q2 += yi[a + 2][j];
                q3 += yi[a + 3][j];
            }
            arg[i][a] = static_cast<double>(ln - 0.5L * q0);
            arg[i][a + 1] = static_cast<double>(ln - 0.5L * q1);
            arg[i][a + 2] = static_cast<double>(ln - 0.5L * q2);
            arg[i][a + 3] = static_cast<double>(ln - 0.5L * q3);
        }
        for (; a < n; a++) {
            long double q = yi[a][0];
            for (int j = 1; j < d; j++)
                q += yi[a][j];
            arg[i][a] = static_cast<double>(ln - 0.5L * q);
        }
    }
}

void gaussianmodel::prob_t(gaussianmodel* g, int nmodels, matrix* x, int n, double* out, long stride,
                           long double* buf)
{
    for (int i0 = 0; i0 < nmodels; i0 += kModels) {
        const int nm = std::min(kModels, nmodels - i0);
        if (!seriesgroup(g + i0, nm)) {
            for (int i = 0; i < nm; i++)
                for (int k = 0; k < n; k++)
                    out[k * stride + i0 + i] = static_cast<double>(g[i0 + i].prob_t(x[k], buf));
            continue;
        }
        double arg[kModels][kChunk];
        unsigned direct[kModels];
        for (int k0 = 0; k0 < n; k0 += kChunk) {
            const int c = std::min(kChunk, n - k0);
            seriesarguments(g + i0, nm, x + k0, c, arg, direct);
            for (int a = 0; a < c; a++)
                for (int i = 0; i < nm; i++)
                    out[(k0 + a) * stride + i0 + i] =
                        g[i0 + i].seriesdensity(arg[i][a], direct[i] >> a & 1, x[k0 + a], buf);
        }
    }
}

void gaussianmodel::prob_t(matrix* x, int n, double* out, long stride, long double* buf)
{
    prob_t(this, 1, x, n, out, stride, buf);
}

void gaussianmodel::prob_t(matrix* x, int n, long double* out, long stride, long double* buf)
{
    if (!serieskernel()) {
        for (int k = 0; k < n; k++)
            out[k * stride] = prob_t(x[k], buf);
        return;
    }
    double v[kChunk];
    for (int k0 = 0; k0 < n; k0 += kChunk) {
        const int c = std::min(kChunk, n - k0);
        prob_t(this, 1, x + k0, c, v, 1, buf);
        for (int a = 0; a < c; a++)
            out[(k0 + a) * stride] = v[a];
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
