/*
 * Fits a normal distribution to each feature in two passes over the samples, then scores a vector
 * by summing the per-feature log densities. Both passes read nfeatures and nsamples and fill
 * models, so train sets these up before calling them.
 */
#include "naivebayes.h"

#include <cmath>
#include <iostream>

naivebayes::naivebayes() : nfeatures(0), nsamples(0) {}

naivebayes::~naivebayes() = default;

long naivebayes::train(std::vector<double*>& samples, int n)
{
    // Entries beyond the old size come in zeroed; every entry is cleared anyway.
    models.resize(n > 0 ? static_cast<size_t>(n) : 0, model{0, 0, 0});
    nfeatures = n > 0 ? n : 0;
    nsamples = static_cast<int>(samples.size());
    for (model& m : models) {
        m.mean = 0;
        m.variance = 0;
    }
    // The means must be stored first, because the variance pass measures deviations from them.
    calcmean(samples);
    calcvariance(samples);
    return 0;
}

long naivebayes::calcmean(std::vector<double*>& samples)
{
    for (int j = 0; j < nfeatures; j++) {
        double s = 0;
        for (const double* x : samples)
            s += x[j];
        models[j].mean = s / nsamples;
    }
    return 0;
}

long naivebayes::calcvariance(std::vector<double*>& samples)
{
    const double pi = 3.14159265358979323846;
    for (int j = 0; j < nfeatures; j++) {
        model& m = models[j];
        double s = 0;
        for (const double* x : samples) {
            const double d = m.mean - x[j];
            s += d * d;
        }
        m.variance = s / (nsamples - 1);
        // Kept so that scoring needs no square root: samples 1 and 3 give mean 2, variance 2 / 1 =
        // 2 and norm about 0.282.
        m.norm = 1.0 / std::sqrt(2 * pi * m.variance);
    }
    return 0;
}

long double naivebayes::prob(const double* x) const
{
    long double sum = 0;
    // Before training nfeatures is 0, so the score is 0.
    for (int j = 0; j < nfeatures; j++) {
        const model& m = models[j];
        const double d = x[j] - m.mean;
        // Exponential first, then the logarithm: an underflow gives -inf.
        const double term = std::log(m.norm * std::exp(-(d * d) / (2 * m.variance)));
        // At 39 standard deviations the exponent is -760.5, which underflows in double, and the
        // sum becomes -inf.
        sum += term;
    }
    return sum;
}

long double naivebayes::prob(const std::vector<double>& x) const
{
    return prob(x.data());
}

int naivebayes::print() const
{
    for (const model& m : models)
        std::cout << "====\n"
                  << "  " << m.mean << "\n  " << m.variance << "\n";
    return 1;
}
