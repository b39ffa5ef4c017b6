// Continuous hidden Markov model: scoring, serialized form, text dumps and
// Baum-Welch training.
//
// A serialized model has the form, packed, integers little-endian and doubles in
// host byte order (little-endian on the machines the suite runs on):
//     N: int32                          number of states, >= 1
//     D: int32                          values per observation, >= 1
//     trans: double[N * N]              transition matrix, row by row
//     then for each state 0 .. N-1:
//         mean: double[D]               its mean vector
//         covariance: double[D * D]     its covariance, row by row
// so it takes 8 + 8 * (N * N + N * D + N * D * D) bytes. The initial
// probabilities are not stored: a model read back starts every state at 1/N.

#include "hmm.h"

#include "byteorder.h"
#include "fatal.h"
#include "timer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>

namespace {

// Forward values of the guarded scorers never go below 2^-1000, so a series far
// from every state still scores finitely.
const long double kForwardFloor = std::ldexp(1.0L, -1000);

// The guarded scorers run in worker threads: a failure is reported by one of them.
[[noreturn]] void match_start_failure()
{
    fatal_once();
    std::cout << "MATCH nan/inf error\n";
    fatal_exit(1);
}

// The log-likelihood from the scale of every step, kept in a[t * N], checked step by
// step. Every scale lies within [2^-1000, 2^1000] (the floor bounds the sums from
// below, the densities from above), so its logarithm is taken in double. The
// logarithms come first, so no call stands between the long double additions.
double sum_scale_logs(int N, int T, const long double* a)
{
    constexpr int kBlock = 16;
    long double L = 0;
    for (int t0 = 0; t0 < T; t0 += kBlock) {
        const int n = std::min(kBlock, T - t0);
        double lc[kBlock];
        for (int k = 0; k < n; k++)
            lc[k] = std::log(static_cast<double>(a[static_cast<long>(t0 + k) * N]));
        for (int k = 0; k < n; k++) {
            L -= lc[k];
            if (std::isfinite(L))
                continue;
            const int t = t0 + k;
            const long double c = a[static_cast<long>(t) * N];
            fatal_once();
            if (t == 0)
                std::cout << "MATCH nan/inf error\n" << L << " " << c << "\n";
            else
                std::cout << "MATCH nan/inf error " << t << "\n"
                          << c << "\n"
                          << static_cast<long double>(lc[k]) << "\n"
                          << L << "\n";
            fatal_exit(1);
        }
    }
    return static_cast<double>(L);
}

// The steps of the guarded forward pass for N fixed at compile time, so that the
// forward values and transitions stay in registers. b points to the N densities
// of the step (long doubles or doubles: the densities are doubles either way).
// Every sum starts from its first term instead of 0: the terms are positive or
// zero, and a zero sum is raised to the floor whatever its sign, so the values
// are the same.
//
// The first step: prev = the floored densities, scaled; returns the scale.
template <int N, typename B>
inline long double forward_start(long double (&prev)[N], const B* b)
{
#pragma GCC unroll 4
    for (int i = 0; i < N; i++) {
        if (!std::isfinite(b[i]))
            match_start_failure();
        const long double v = b[i];
        prev[i] = v < kForwardFloor ? kForwardFloor : v;
    }
    long double s = prev[0];
#pragma GCC unroll 4
    for (int i = 1; i < N; i++)
        s += prev[i];
    const long double c = 1 / s;
#pragma GCC unroll 4
    for (int i = 0; i < N; i++)
        prev[i] *= c;
    return c;
}

// A later step: prev = the floored products of the carried values, transitions
// and densities, scaled; returns the scale. Floor false leaves the floor out, for
// callers that know no product can fall below it.
template <int N, bool Floor = true, typename B>
inline long double forward_step(long double (&prev)[N], const double (&tr)[N][N], const B* b)
{
    long double row[N];
#pragma GCC unroll 4
    for (int j = 0; j < N; j++) {
        long double sum = prev[0] * tr[0][j];
#pragma GCC unroll 4
        for (int i = 1; i < N; i++)
            sum += prev[i] * tr[i][j];
        const long double v = sum * b[j];
        row[j] = Floor && v < kForwardFloor ? kForwardFloor : v;
    }
    long double s = row[0];
#pragma GCC unroll 4
    for (int j = 1; j < N; j++)
        s += row[j];
    const long double c = 1 / s;
#pragma GCC unroll 4
    for (int j = 0; j < N; j++)
        prev[j] = row[j] * c;
    return c;
}

// Copies the transitions; returns whether every one is at least 2^-900.
template <int N>
bool copy_transitions(const std::vector<std::vector<double>>& trans, double (&tr)[N][N])
{
    bool large = true;
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            tr[i][j] = trans[i][j];
            large = large && tr[i][j] >= 0x1p-900;
        }
    return large;
}

// The guarded forward pass shared by the vector scorer and match_t. a holds T x N
// long doubles; on entry a[t * N + i] is the density b_i(o(t)). The pass writes the
// scale of step t into a[t * N] once that step's densities are used, and the
// logarithms are summed afterwards; with every density in place before it starts,
// the recursion runs without a call between its steps.
template <int N>
double guarded_forward_fixed(const std::vector<std::vector<double>>& trans, int T, long double* a)
{
    double tr[N][N];
    copy_transitions(trans, tr);
    long double prev[N];
    a[0] = forward_start(prev, a);
    for (int t = 1; t < T; t++) {
        long double* b = a + static_cast<long>(t) * N;
        b[0] = forward_step(prev, tr, b);
    }
    return sum_scale_logs(N, T, a);
}

// match_t's pass for N fixed at compile time and states of 2 or more values, whose
// densities are doubles, kChunk steps at a time. States that go through the series
// form together have the arguments of their exponentials made for the whole
// block, and each step's densities just before the step: the exponentials of a
// step run while the long double recursion of the steps before it is still in
// flight. Other states have the block's densities made first. The scales are
// rounded to double (as their logarithms take them) and the logarithms of a block
// summed after it. Returns false, with L unset, when the log-likelihood is NaN or
// infinite: the caller then runs the general pass, which reports it with the
// scales as long doubles. 1 <= T.
//
// Such densities are at least 1e-14, and the carried values sum to 1 (to a few
// units of a long double), so with every transition at least 2^-900 each product
// is above 2^-947 and the floor, 2^-1000, never applies: the steps leave it out.
template <int N>
bool scored_forward_fixed(gaussianmodel* states, const std::vector<std::vector<double>>& trans, matrix* obs,
                          int T, long double* scratch, double& L)
{
    constexpr int kChunk = gaussianmodel::kChunk;
    double tr[N][N];
    const bool nofloor = copy_transitions(trans, tr);
    const bool group = gaussianmodel::seriesgroup(states, N);
    double arg[gaussianmodel::kModels][kChunk];
    unsigned direct[gaussianmodel::kModels];
    double b[kChunk][N];
    double scale[kChunk];
    long double prev[N] = {};
    long double sum = 0;
    for (int t0 = 0; t0 < T; t0 += kChunk) {
        const int n = std::min(kChunk, T - t0);
        if (group)
            gaussianmodel::seriesarguments(states, N, obs + t0, n, arg, direct);
        else
            gaussianmodel::prob_t(states, N, obs + t0, n, &b[0][0], N, scratch);
        for (int k = 0; k < n; k++) {
            if (group)
                for (int i = 0; i < N; i++)
                    b[k][i] = states[i].seriesdensity(arg[i][k], direct[i] >> k & 1, obs[t0 + k], scratch);
            long double c;
            if (t0 + k == 0)
                c = forward_start(prev, b[k]);
            else if (nofloor)
                c = forward_step<N, false>(prev, tr, b[k]);
            else
                c = forward_step(prev, tr, b[k]);
            scale[k] = static_cast<double>(c);
        }
        for (int k = 0; k < n; k++)
            scale[k] = std::log(scale[k]);
        for (int k = 0; k < n; k++)
            sum -= scale[k];
        if (!std::isfinite(sum))
            return false;
    }
    L = static_cast<double>(sum);
    return true;
}

// Any N: the forward values of a step replace its densities in a, and the scale of
// a step goes into the first slot of the row before it once that row is used.
double guarded_forward_any(const std::vector<std::vector<double>>& trans, int N, int T, long double* a)
{
    long double s = 0;
    for (int i = 0; i < N; i++) {
        if (!std::isfinite(a[i]))
            match_start_failure();
        if (a[i] < kForwardFloor)
            a[i] = kForwardFloor;
        s += a[i];
    }
    long double c = 1 / s;
    for (int i = 0; i < N; i++)
        a[i] *= c;
    for (int t = 1; t < T; t++) {
        long double* prev = a + static_cast<long>(t - 1) * N;
        long double* row = a + static_cast<long>(t) * N;
        s = 0;
        for (int j = 0; j < N; j++) {
            long double sum = 0;
            for (int i = 0; i < N; i++)
                sum += prev[i] * trans[i][j];
            long double v = sum * row[j];
            if (v < kForwardFloor)
                v = kForwardFloor;
            row[j] = v;
            s += v;
        }
        prev[0] = c;
        c = 1 / s;
        for (int j = 0; j < N; j++)
            row[j] *= c;
    }
    a[static_cast<long>(T - 1) * N] = c;
    return sum_scale_logs(N, T, a);
}

// The forward pass for the model's N, with fixed sizes for the usual few states.
double guarded_forward(const std::vector<std::vector<double>>& trans, int N, int T, long double* a)
{
    if (T < 1)
        return 0;
    if (N < 1)
        return -std::numeric_limits<double>::infinity();  // a model without states explains nothing
    switch (N) {
    case 2:
        return guarded_forward_fixed<2>(trans, T, a);
    case 3:
        return guarded_forward_fixed<3>(trans, T, a);
    case 4:
        return guarded_forward_fixed<4>(trans, T, a);
    default:
        return guarded_forward_any(trans, N, T, a);
    }
}

long matrix_elements(const matrix& m)
{
    if (m.data == nullptr || m.nrows <= 0 || m.ncols <= 0)
        return 0;
    return static_cast<long>(m.nrows) * m.ncols;
}

double read_double(const char* p)
{
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void write_double(char* p, double v)
{
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

hmm::hmm() : nhidden(0) {}

hmm::~hmm()
{
    cleardata();
    clearmodel();
    cleartrainlog();
}

long hmm::adddata(std::vector<double*>& seq, int D)
{
    dseq s;
    s.length = static_cast<int>(seq.size());
    s.obs.resize(seq.size());
    for (size_t t = 0; t < seq.size(); t++)
        s.obs[t].init(seq[t], D);
    sequences.push_back(std::move(s));
    return 0;
}

long hmm::cleardata()
{
    sequences.clear();
    return 0;
}

long hmm::clearmodel()
{
    current.trans.clear();
    current.states.reset();
    current.pi.clear();
    return 0;
}

long hmm::size(int& N, int& D)
{
    N = current.nstates;
    D = (current.states && current.nstates > 0) ? current.states[0].size() : -1;
    return 0;
}

double hmm::emissionprob(matrix& x, int i)
{
    return static_cast<double>(current.states[i].prob(x));
}

double hmm::emissionprob(matrix& x, int i, long double* scratch)
{
    return static_cast<double>(current.states[i].prob_t(x, scratch));
}

double hmm::logemissionprob(matrix& x, int i)
{
    return std::log(static_cast<double>(current.states[i].prob(x)));
}

// ---------------------------------------------------------------- scoring

double hmm::match(matrix* obs, int T)
{
    const int N = nhidden;
    if (T < 1)
        return 0;
    std::vector<long double> prev(N), row(N);
    long double s = 0;
    for (int i = 0; i < N; i++) {
        prev[i] = static_cast<double>(current.pi[i] * emissionprob(obs[0], i));
        s += prev[i];
    }
    long double c = 1 / s;
    long double L = -std::log(c);
    for (int i = 0; i < N; i++)
        prev[i] *= c;
    for (int t = 1; t < T; t++) {
        s = 0;
        for (int j = 0; j < N; j++) {
            long double sum = 0;
            for (int i = 0; i < N; i++)
                sum += prev[i] * current.trans[i][j];
            row[j] = sum * emissionprob(obs[t], j);
            s += row[j];
        }
        c = 1 / s;
        L -= std::log(c);
        for (int j = 0; j < N; j++)
            prev[j] = row[j] * c;
    }
    return static_cast<double>(L);
}

double hmm::match(std::vector<matrix>& obs)
{
    const int N = nhidden;
    const int T = static_cast<int>(obs.size());
    std::vector<long double> a(static_cast<size_t>(T) * (N > 0 ? N : 0));
    for (int t = 0; t < T; t++)
        for (int i = 0; i < N; i++)
            a[static_cast<size_t>(t) * N + i] = emissionprob(obs[t], i);
    return guarded_forward(current.trans, N, T, a.data());
}

double hmm::match_t(std::vector<matrix>& obs, long double* alpha, long double* scratch)
{
    const int T = static_cast<int>(obs.size());
    const int N = nhidden;
    gaussianmodel* states = current.states.get();
    bool doubles = T >= 1;
    for (int i = 0; i < N; i++)
        doubles = doubles && states[i].dimension >= 2;
    // States of two or more values have densities that are doubles: the fixed-size
    // passes take them straight from the series form.
    if (doubles) {
        double L;
        bool scored = false;
        switch (N) {
        case 2:
            scored = scored_forward_fixed<2>(states, current.trans, obs.data(), T, scratch, L);
            break;
        case 3:
            scored = scored_forward_fixed<3>(states, current.trans, obs.data(), T, scratch, L);
            break;
        case 4:
            scored = scored_forward_fixed<4>(states, current.trans, obs.data(), T, scratch, L);
            break;
        default:
            break;
        }
        if (scored)
            return L;
    }
    for (int i = 0; i < N; i++)
        states[i].prob_t(obs.data(), T, alpha + i, N, scratch);
    return guarded_forward(current.trans, N, T, alpha);
}

long hmm::prepthread()
{
    for (int i = 0; i < current.nstates; i++)
        current.states[i].cachecholesky();
    return 0;
}

// ---------------------------------------------------------------- serialized form

long hmm::serialize(hmm::hmmserialized& s)
{
    std::cout << "writing model\n";
    print();
    const long N = nhidden;
    const long D = (current.states && current.nstates > 0) ? current.states[0].mean.rows() : 0;
    const long bytes = 8 * (1 + N * (D + D * D) + N * N);
    s.dimension = static_cast<int>(D);
    s.nstates = static_cast<int>(N);
    s.bytes = static_cast<int>(bytes);
    std::cout << "calculated data size: " << bytes << "\n";

    // What writing the model as it stands would produce, counted before anything
    // is written, so a state of another dimension cannot overrun the buffer.
    long written = 8;
    const long rows = std::min<long>(N, static_cast<long>(current.trans.size()));
    for (long i = 0; i < rows; i++)
        written += 8 * static_cast<long>(current.trans[i].size());
    const long nstates = std::min<long>(N, current.states ? current.nstates : 0);
    for (long i = 0; i < nstates; i++)
        written += 8 * (matrix_elements(current.states[i].mean) + matrix_elements(current.states[i].covariance));
    if (written != bytes) {
        std::cout << "actural data size: " << written << "\n";
        fatal_exit(-1);
    }

    s.data = new char[bytes];
    char* p = s.data;
    write_le32(p, static_cast<int32_t>(N));
    write_le32(p + 4, static_cast<int32_t>(D));
    p += 8;
    for (long i = 0; i < N; i++)
        for (long j = 0; j < N; j++, p += 8)
            write_double(p, current.trans[i][j]);
    for (long i = 0; i < N; i++) {
        const gaussianmodel& g = current.states[i];
        for (long k = 0; k < D; k++, p += 8)
            write_double(p, g.mean.data[k]);
        for (long k = 0; k < D * D; k++, p += 8)
            write_double(p, g.covariance.data[k]);
    }
    std::cout << "actural data size: " << (p - s.data) << "\n";
    return 0;
}

long hmm::deserialize(hmm::hmmserialized& s)
{
    if (s.data == nullptr || s.bytes < 8) {
        std::cout << "ERROR serialized model of " << s.bytes << " bytes is shorter than its 8-byte header\n";
        fatal_exit(1);
    }
    const int32_t N = read_le32(s.data);
    const int32_t D = read_le32(s.data + 4);
    // The length N and D call for, in 64 bits; a count larger than the record
    // cannot fit it, which also keeps the products below from overflowing.
    bool fits = N >= 1 && D >= 1 && N <= s.bytes && D <= s.bytes;
    if (fits) {
        const long long n = N, d = D;
        fits = 8 + 8 * (n * n + n * d + n * d * d) == static_cast<long long>(s.bytes);
    }
    if (!fits) {
        std::cout << "ERROR serialized model of " << N << " states of " << D
                  << " values does not match its record of " << s.bytes << " bytes\n";
        fatal_exit(1);
    }
    s.nstates = N;
    s.dimension = D;
    nhidden = N;
    current.nstates = N;
    cleardata();
    clearmodel();
    std::cout << "deserializing " << N << " states\n";

    current.trans.assign(N, std::vector<double>(N));
    current.states.reset(new gaussianmodel[N]);
    const char* p = s.data + 8;
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++, p += 8) {
            const double v = read_double(p);
            if (!std::isfinite(v)) {
                std::cout << "model read error\n";
                std::cout << "ERROR a stored Markov model is damaged: a transition probability is not a number\n";
                fatal_exit(1);
            }
            current.trans[i][j] = v;
        }
        current.pi.push_back(1.0 / N);
    }
    matrix m, c;
    for (int i = 0; i < N; i++) {
        current.states[i].init(D);
        m.init(D, 1);
        c.init(D, D);
        for (int k = 0; k < D; k++, p += 8) {
            m.data[k] = read_double(p);
            if (!std::isfinite(m.data[k])) {
                std::cout << "ERROR:: INF in read\n";
                fatal_exit(1);
            }
        }
        for (int k = 0; k < D * D; k++, p += 8) {
            c.data[k] = read_double(p);
            if (!std::isfinite(c.data[k])) {
                std::cout << "ERROR:: INF in read\n";
                fatal_exit(1);
            }
        }
        current.states[i].setmean(m);
        current.states[i].setvariance(c);
    }
    return 0;
}

// ---------------------------------------------------------------- text dumps

long hmm::print()
{
    std::cout << "hmmodel:::\n"
              << "pi\n  ";
    for (double p : current.pi)
        std::cout << p << " ";
    std::cout << "\ntransition matrix\n";
    for (int i = 0; i < nhidden && i < static_cast<int>(current.trans.size()); i++) {
        for (double v : current.trans[i])
            std::cout << v << " \t";
        std::cout << "\n";
    }
    std::cout << "GEM::\n";
    for (int i = 0; i < current.nstates && current.states; i++)
        std::cout << current.states[i] << "-----\n";
    return 0;
}

long hmm::printdot(std::string file)
{
    std::ofstream out(file, std::ios::out | std::ios::trunc);
    if (!out) {
        std::cout << "ERROR cannot write " << file << "\n";
        return -1;
    }
    const int N = current.nstates;
    // One colour per state, evenly spaced from dark grey upwards.
    std::vector<unsigned int> colour(N > 0 ? N : 0);
    const unsigned int first = 986895u;
    for (int i = 0; i < N; i++)
        colour[i] = i == 0 ? first : colour[i - 1] + (16777216u - first) / static_cast<unsigned int>(N + 2);

    out << "digraph hmm {";
    for (int i = 0; i < N; i++) {
        const gaussianmodel& g = current.states[i];
        const int D = g.dimension;
        out << "node [shape=record] s" << i << " [label=\"{";
        for (int k = 0; k < D; k++)
            out << (k ? "|" : "") << g.mean.data[k];
        out << "}||";
        for (int col = 0; col < D; col++) {
            out << (col ? "|" : "") << "{";
            for (int row = 0; row < D; row++)
                out << (row ? "|" : "") << g.covariance.data[static_cast<long>(row) * D + col];
            out << "}";
        }
        out << "\" color=\"#" << std::hex << colour[i] << std::dec << "\"];\n";
    }
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++)
            if (current.trans[i][j] > 1e-6)
                out << "s" << i << " -> s" << j << "[ label = \"" << current.trans[i][j] << "\" color=\"#"
                    << std::hex << colour[j] << "\" fontcolor=\"#" << colour[j] << std::dec << "\"];\n";
    out << "}\n";
    out.close();
    if (!out) {
        std::cout << "ERROR cannot write " << file << "\n";
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- training

bool hmm::refusetraining(int N)
{
    if (sequences.empty()) {
        std::cout << "ERROR no sequences to train on\n";
        return true;
    }
    const int D = sequences[0].length > 0 ? sequences[0].obs[0].rows() : 0;
    for (size_t i = 0; i < sequences.size(); i++) {
        const dseq& s = sequences[i];
        if (s.length < 2) {
            std::cout << "ERROR sequence " << i << " has " << s.length
                      << " observations, training needs at least 2\n";
            return true;
        }
        for (int t = 0; t < s.length; t++)
            if (s.obs[t].rows() != D || D < 1) {
                std::cout << "ERROR observation " << t << " of sequence " << i << " has " << s.obs[t].rows()
                          << " values, the first has " << D << "\n";
                return true;
            }
    }
    if (N < 1) {
        std::cout << "ERROR cannot train a model of " << N << " states\n";
        return true;
    }
    return false;
}

long hmm::allocatememory()
{
    const int N = nhidden;
    for (dseq& s : sequences) {
        const int T = s.length;
        s.alpha.assign(T, std::vector<double>(N));
        s.beta.assign(T, std::vector<double>(N));
        s.emit.assign(T, std::vector<double>(N));
        s.scale.assign(T, 0.0);
        s.gamma.assign(T - 1, std::vector<double>(N));
        s.xi.assign(T - 1, std::vector<std::vector<double>>(N, std::vector<double>(N)));
    }
    return 0;
}

long hmm::inithmm()
{
    const int N = nhidden;
    const int D = sequences[0].obs[0].rows();
    // Every observation, sequence by sequence in time order; the mixture is fitted
    // to every second one.
    std::vector<double*> pooled;
    for (dseq& s : sequences)
        for (matrix& o : s.obs)
            pooled.push_back(o.data);
    cluster.loaddata(pooled, D, 2);
    std::cout << "starting initial training " << N << "\n";
    cluster.run(N);
    if (cluster.models == nullptr || cluster.nmodels != N)
        return -1;
    std::cout << "extracted models\n";
    cluster.printmodels();
    std::cout << "---------------\n";
    std::vector<gaussianmodel*> fitted = cluster.getmodels();

    clearmodel();
    allocatememory();
    current.pi.assign(cluster.pi, cluster.pi + N);
    current.trans.assign(N, std::vector<double>(N, 1.0 / N));
    current.nstates = N;
    current.states.reset(new gaussianmodel[N]);
    for (int k = 0; k < N; k++) {
        current.states[k] = *fitted[k];
        delete fitted[k];
    }
    return 0;
}

long hmm::calcalpha(hmm::dseq& s)
{
    const int N = nhidden, T = s.length;
    double sum = 0;
    for (int i = 0; i < N; i++) {
        const double b = emissionprob(s.obs[0], i);
        s.emit[0][i] = b;
        s.alpha[0][i] = current.pi[i] * b;
        sum += s.alpha[0][i];
    }
    s.scale[0] = 1 / sum;
    for (int i = 0; i < N; i++)
        s.alpha[0][i] *= s.scale[0];
    for (int t = 1; t < T; t++) {
        sum = 0;
        for (int j = 0; j < N; j++) {
            const double b = emissionprob(s.obs[t], j);
            s.emit[t][j] = b;
            double in = 0;
            for (int k = 0; k < N; k++)
                in += s.alpha[t - 1][k] * current.trans[k][j];
            const double v = b * in;
            if (!std::isfinite(v)) {
                std::cout << "i:" << t << " j: " << j << " "
                          << "ERROR alpha calc\n"
                          << v << "\n"
                          << "alpha\n\n";
                for (int r = 0; r < std::min(T, 10); r++) {
                    for (int i = 0; i < N; i++)
                        std::cout << s.alpha[r][i] << " ";
                    std::cout << "\n";
                }
                fatal_exit(1);
            }
            s.alpha[t][j] = v;
            sum += v;
        }
        s.scale[t] = 1 / sum;
        for (int j = 0; j < N; j++)
            s.alpha[t][j] *= s.scale[t];
    }
    return 0;
}

long hmm::calcbeta(hmm::dseq& s)
{
    const int N = nhidden, T = s.length;
    // Starting from the last step's forward scale (not 1) makes every xi[t] sum to
    // 1: the transition counts of each sequence are then its posterior
    // expectations, not weighted by the density of its last observation, so
    // pooled sequences count alike.
    for (int i = 0; i < N; i++)
        s.beta[T - 1][i] = s.scale[T - 1];
    for (int t = T - 2; t >= 0; t--)
        for (int j = 0; j < N; j++) {
            double sum = 0;
            for (int k = 0; k < N; k++) {
                const double bs = s.emit[t + 1][k] * s.scale[t];
                sum += s.beta[t + 1][k] * bs * current.trans[j][k];
                if (!std::isfinite(sum)) {
                    std::cout << "ERROR beta calc\n"
                              << bs << "\n"
                              << sum << "\n"
                              << "beta i+1: " << s.beta[t + 1][k] << "\n"
                              << "trans: " << current.trans[j][k] << "\n"
                              << "t i j " << t << " " << j << " " << k << "\n";
                    fatal_exit(1);
                }
            }
            s.beta[t][j] = sum;
        }
    return 0;
}

long hmm::calcxi(hmm::dseq& s)
{
    const int N = nhidden, T = s.length;
    for (int t = 0; t < T - 1; t++)
        for (int j = 0; j < N; j++)
            for (int k = 0; k < N; k++)
                s.xi[t][j][k] = s.emit[t + 1][k] * s.alpha[t][j] * current.trans[j][k] * s.beta[t + 1][k];
    return 0;
}

long hmm::calcgamma(hmm::dseq& s)
{
    const int N = nhidden, T = s.length;
    for (int t = 0; t < T - 1; t++) {
        double total = 0;
        for (int j = 0; j < N; j++) {
            double sum = 0;
            for (int k = 0; k < N; k++) {
                sum += s.xi[t][j][k];
                if (std::isnan(sum)) {
                    std::cout << "ERROR gamma calc\n" << sum << "\n";
                    fatal_exit(1);
                }
            }
            s.gamma[t][j] = sum;
            total += sum;
        }
        for (int j = 0; j < N; j++)
            s.gamma[t][j] /= total;
    }
    return 0;
}

long hmm::calcalpha()
{
    for (dseq& s : sequences)
        calcalpha(s);
    return 0;
}

long hmm::calcbeta()
{
    for (dseq& s : sequences)
        calcbeta(s);
    return 0;
}

long hmm::calcxi()
{
    for (dseq& s : sequences)
        calcxi(s);
    return 0;
}

long hmm::calcgamma()
{
    for (dseq& s : sequences)
        calcgamma(s);
    return 0;
}

long hmm::estep()
{
    calcalpha();
    calcbeta();
    calcxi();
    calcgamma();
    return 0;
}

long hmm::mstep(int flag)
{
    const int N = nhidden;
    // Initial probabilities: the posteriors of the first step, pooled.
    double total = 0;
    std::vector<double> pi(N, 0.0);
    for (int i = 0; i < N; i++) {
        for (dseq& s : sequences)
            pi[i] += s.gamma[0][i];
        total += pi[i];
    }
    for (int i = 0; i < N; i++) {
        pi[i] /= total;
        if (std::isnan(pi[i])) {
            std::cout << "pi em calc error\n";
            fatal_exit(1);
        }
    }
    current.pi = pi;

    // Transitions: expected counts, each row normalised. A row that no sequence
    // ever leaves keeps its previous values.
    std::vector<double> row(N);
    for (int i = 0; i < N; i++) {
        double S = 0;
        for (int j = 0; j < N; j++) {
            double sum = 0;
            for (dseq& s : sequences)
                for (int t = 0; t < s.length - 1; t++) {
                    const double x = s.xi[t][i][j];
                    sum += x;
                    if (std::isnan(x) || std::isnan(sum)) {
                        std::cout << "xi calc error\n";
                        fatal_exit(1);
                    }
                }
            row[j] = sum;
            S += sum;
        }
        if (S == 0)
            continue;
        for (int j = 0; j < N; j++) {
            const double v = row[j] / S;
            if (std::isnan(v)) {
                std::cout << "A calc error\n" << S << "\n" << v << "\n";
                fatal_exit(1);
            }
            current.trans[i][j] = v;
        }
    }
    if (flag == 0)
        return 0;

    // State densities from the posteriors of every step but the last of each
    // sequence. A state with no posterior weight keeps its previous density.
    const int D = current.states[0].dimension;
    std::vector<double> weight(N, 0.0);
    std::vector<matrix> means(N);
    for (int i = 0; i < N; i++) {
        std::vector<double> m(D, 0.0);
        double W = 0;
        for (dseq& s : sequences)
            for (int t = 0; t < s.length - 1; t++) {
                const double w = s.gamma[t][i];
                const double* o = s.obs[t].data;
                for (int k = 0; k < D; k++)
                    m[k] += w * o[k];
                W += w;
            }
        weight[i] = W;
        if (W == 0)
            continue;
        for (int k = 0; k < D; k++)
            m[k] /= W;
        means[i].init(m.data(), D);
        current.states[i].setmean(means[i]);
    }
    matrix cov(D, D);
    std::vector<double> diff(D);
    for (int i = 0; i < N; i++) {
        if (weight[i] == 0)
            continue;
        cov.zero();
        const double* m = means[i].data;
        for (dseq& s : sequences)
            for (int t = 0; t < s.length - 1; t++) {
                const double w = s.gamma[t][i];
                const double* o = s.obs[t].data;
                for (int k = 0; k < D; k++)
                    diff[k] = o[k] - m[k];
                for (int r = 0; r < D; r++)
                    for (int c = 0; c < D; c++)
                        cov.data[static_cast<long>(r) * D + c] += w * diff[r] * diff[c];
            }
        cov.divide(weight[i]);
        current.states[i].setvariance(cov);
    }
    return 0;
}

long hmm::copymodel(hmm::model& from, hmm::model& to)
{
    if (&from == &to)
        return 0;
    to.trans = from.trans;
    to.pi = from.pi;
    to.nstates = from.nstates;
    to.states.reset(from.nstates > 0 ? new gaussianmodel[from.nstates] : nullptr);
    for (int i = 0; i < from.nstates; i++)
        to.states[i] = from.states[i];
    return 0;
}

long hmm::cleartrainlog()
{
    trainlog.clear();
    return 0;
}

long hmm::train(int N)
{
    if (refusetraining(N))
        return -1;
    const int D = sequences[0].obs[0].rows();
    const int saved = nhidden;
    nhidden = N;
    std::cout << "starting model training\n"
              << "number of sequences: " << sequences.size() << "\n"
              << "parameters in each data point: " << D << "\n"
              << "number of hidden variables: " << N << "\n";
    if (inithmm() != 0) {
        // The mixture fit has said why (too few observations for N components).
        nhidden = saved;
        return -1;
    }
    std::cout << "starting forward backward\n";

    timer I, E, M;
    cleartrainlog();
    long double prev = -1e14L, best = -1e14L;
    int bestindex = 0, n = 0;
    const long double nseq = static_cast<long double>(sequences.size());
    for (;;) {
        I.start();
        E.start();
        estep();
        E.stop();
        M.start();
        mstep(1);
        M.stop();
        calcalpha();

        long double LL = 0;
        for (dseq& s : sequences) {
            double ll = 0;
            for (int t = 0; t < s.length; t++) {
                ll -= std::log(s.scale[t]);
                if (std::isnan(ll)) {
                    std::cout << "ERROR loglikely calc is nan\n" << s.scale[t] << " t: " << t << "\n";
                    fatal_exit(1);
                }
            }
            LL += ll;
        }
        const long double e = LL / nseq;

        if (static_cast<int>(trainlog.size()) != n) {
            std::cout << "ERROR hmm train iteration count not synchronized\n";
            fatal_exit(1);
        }
        trainlog.emplace_back();
        copymodel(current, trainlog.back());
        trainlog.back().loglikelihood = e;

        if (e > best) {
            std::cout << "*";
            bestindex = n;
        } else {
            std::cout << " ";
        }
        n++;
        std::cout << std::setw(10) << "iter: " << n << " " << e << " " << e - prev;
        const bool stop = n - bestindex >= 6 || n > 50 || !std::isfinite(e);
        I.stop();
        std::cout << " time I: " << I.getseconds() << "s E: " << E.getseconds() << "s M: " << M.getseconds()
                  << "s\n";
        I.reset();
        E.reset();
        M.reset();
        prev = e;
        if (stop) {
            copymodel(trainlog[bestindex], current);
            cleartrainlog();
            print();
            return 0;
        }
        best = std::max(best, e);
    }
}
