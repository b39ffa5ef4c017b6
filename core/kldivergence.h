#ifndef KLDIVERGENCE_H
#define KLDIVERGENCE_H

#include <vector>

// How differently two samples of one scalar feature are distributed: the
// Jensen-Shannon divergence (natural logarithm, between 0 and ln 2) of their soft
// histograms over the common range, with bins of a given width.
//
//     kldivergence d;
//     double jsd = d.calc(good, bad, width);   // probp, probq, probm kept in d
//
// Soft binning: a value at bin position v = k + f (k whole, 0 <= f < 1) adds 1 - f
// to bin k and f to bin k + 1 (the fraction is dropped at the last bin); each
// histogram is then divided by its sum.
//
// Data that give no histogram end the process with "ERROR over flow" (status 1),
// before anything is sized: a bin count that is not a finite whole number from 1
// to INT_MAX (all values equal, a NaN or infinite value setting the range, a width
// that is zero, negative or NaN, an empty sample) and a NaN value to be binned. A
// histogram that does not sum to 1 within 1e-6 ends it with "ERROR probp failed" or
// "ERROR probq failed" and the sum. One object per call site; single-threaded.
class kldivergence {
public:
    std::vector<double> probp;  // normalised histogram of the first sample
    std::vector<double> probq;  // of the second
    std::vector<double> probm;  // 0.5 x probq + 0.5 x probp
    double minvalue = 0;        // smallest value of both samples
    double maxvalue = 0;        // largest
    double scale = 0;           // (nbins - 1) / (maxvalue - minvalue)
    double nbins = 0;           // number of bins, a whole number

    // The divergence of the samples p and q (the caller's vectors are not changed).
    double calc(std::vector<double> p, std::vector<double> q, double width);
    // Fills the range, nbins, scale and the three histograms; rescales p and q in
    // place to bin positions 0 .. nbins - 1. Returns 0.
    long genprobs(std::vector<double>& p, std::vector<double>& q, double width);
    // hist (its size is the bin count) = the normalised soft histogram of values,
    // which are bin positions. A position below 0, at or past the bin count, or NaN
    // is the overflow above. Returns 0.
    long calcprob(std::vector<double>& values, std::vector<double>& hist);
};

#endif
