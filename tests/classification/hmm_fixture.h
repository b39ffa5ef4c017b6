#ifndef HMM_FIXTURE_H
#define HMM_FIXTURE_H

// Small Markov models set by hand, their bytes written out from the serialized
// layout, and sequences drawn from a known model, for the Markov model tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "hmm.h"

struct hmm_params {
    std::vector<std::vector<double>> trans;
    std::vector<double> pi;
    std::vector<std::vector<double>> means;  // one per state
    std::vector<std::vector<double>> covs;   // one per state, D x D row by row
};

// The two-state one-dimensional model worked by hand in the tests.
inline hmm_params two_state_1d()
{
    return {{{0.9, 0.1}, {0.2, 0.8}}, {0.5, 0.5}, {{0.0}, {5.0}}, {{1.0}, {1.0}}};
}

// A three-state two-dimensional model with correlated covariances.
inline hmm_params three_state_2d()
{
    return {{{0.7, 0.2, 0.1}, {0.25, 0.5, 0.25}, {0.05, 0.15, 0.8}},
            {0.2, 0.3, 0.5},
            {{0.0, 0.0}, {3.0, -1.0}, {-2.0, 4.0}},
            {{1.0, 0.3, 0.3, 2.0}, {0.5, 0.0, 0.0, 0.5}, {2.0, -0.4, -0.4, 1.0}}};
}

// Makes h the model of params (nhidden and nstates N).
inline void set_model(hmm& h, const hmm_params& params)
{
    const int N = static_cast<int>(params.trans.size());
    const int D = static_cast<int>(params.means[0].size());
    h.clearmodel();
    h.nhidden = N;
    h.current.nstates = N;
    h.current.trans = params.trans;
    h.current.pi = params.pi;
    h.current.states.reset(new gaussianmodel[N]);
    for (int i = 0; i < N; i++) {
        matrix m, c;
        m.init(params.means[i].data(), D, 1);
        c.init(params.covs[i].data(), D, D);
        h.current.states[i].init(D);
        h.current.states[i].setmean(m);
        h.current.states[i].setvariance(c);
    }
}

inline void put_i32(std::string& out, int32_t v)
{
    for (int k = 0; k < 4; k++)
        out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xff));
}

inline void put_f64(std::string& out, double v)
{
    char b[8];
    std::memcpy(b, &v, 8);  // the machines the suite runs on are little-endian
    out.append(b, 8);
}

// The serialized bytes of params, written field by field from the layout:
// N, D, the transitions row by row, then each state's mean and covariance.
inline std::string model_bytes(const hmm_params& params)
{
    std::string out;
    put_i32(out, static_cast<int32_t>(params.trans.size()));
    put_i32(out, static_cast<int32_t>(params.means[0].size()));
    for (const auto& row : params.trans)
        for (double v : row)
            put_f64(out, v);
    for (size_t i = 0; i < params.means.size(); i++) {
        for (double v : params.means[i])
            put_f64(out, v);
        for (double v : params.covs[i])
            put_f64(out, v);
    }
    return out;
}

// Columns of D x 1 from rows of values.
inline std::vector<matrix> columns(const std::vector<std::vector<double>>& rows)
{
    std::vector<matrix> out(rows.size());
    for (size_t t = 0; t < rows.size(); t++)
        out[t].init(rows[t].data(), static_cast<int>(rows[t].size()));
    return out;
}

// Sequences of T steps of 7 values drawn from a two-state model: state 0 has mean
// 0 in every value, state 1 mean 3, both unit variance and independent values;
// the chain starts in either state with equal odds and moves by trans. Owned
// arrays of 7 doubles (free with free_sequences).
inline std::vector<std::vector<double*>> two_state_sequences(int count, int T, unsigned seed,
                                                              double stay0 = 0.8, double stay1 = 0.7)
{
    std::mt19937 gen(seed);
    auto uniform = [&]() { return (gen() + 0.5) / 4294967296.0; };
    auto normal = [&]() { return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); };
    std::vector<std::vector<double*>> out(count);
    for (auto& seq : out) {
        int state = uniform() < 0.5 ? 0 : 1;
        for (int t = 0; t < T; t++) {
            double* o = new double[7];
            for (int k = 0; k < 7; k++)
                o[k] = (state == 0 ? 0.0 : 3.0) + normal();
            seq.push_back(o);
            const double stay = state == 0 ? stay0 : stay1;
            if (uniform() >= stay)
                state = 1 - state;
        }
    }
    return out;
}

inline void free_sequences(std::vector<std::vector<double*>>& seqs)
{
    for (auto& seq : seqs)
        for (double* p : seq)
            delete[] p;
    seqs.clear();
}

// A fixed clock for reproducible mixture starts.
inline time_t fixed_clock(time_t* t)
{
    if (t)
        *t = 1234567;
    return 1234567;
}

#endif
