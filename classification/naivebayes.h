#ifndef NAIVEBAYES_H
#define NAIVEBAYES_H

#include <vector>

// A Gaussian naive Bayes model of one group of feature vectors: every feature has a
// normal distribution of its own, independent of the others, and a vector scores
// its log-likelihood under their product.
//
//     naivebayes nb;
//     nb.train(samples, n);          // samples: arrays of at least n doubles
//     long double s = nb.prob(x);    // -inf far from the means
//
// The score is taken term by term as ln(norm x exp(-(x - mean)^2 / (2 variance))),
// the exponential first: a term whose exponential underflows is -inf, and a feature
// of zero variance makes every score NaN. The painting tool relies on both. Nothing
// is checked: training needs at least two samples. The model keeps no pointer to
// the samples. Scoring only reads the model, so threads may score at once.
class naivebayes {
public:
    struct model {
        double mean;
        double variance;  // unbiased: divisor n - 1
        double norm;      // 1 / sqrt(2 pi variance)
    };

    std::vector<model> models;  // one per feature
    int nfeatures;
    int nsamples;  // of the last training

    naivebayes();
    ~naivebayes();

    // Fits one entry per feature to the samples (each at least n doubles). Returns 0.
    long train(std::vector<double*>& samples, int n);
    // The log-likelihood of x (nfeatures doubles), accumulated in long double.
    long double prob(const double* x) const;
    long double prob(const std::vector<double>& x) const;
    // "====", then the mean and the variance of every feature, indented. Returns 1.
    int print() const;

    // The two passes of train.
    long calcmean(std::vector<double*>& samples);
    long calcvariance(std::vector<double*>& samples);
};

#endif
