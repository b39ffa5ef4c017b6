#ifndef TWOFOLDMODELS_H
#define TWOFOLDMODELS_H

// The two-class naive Bayes classifier of twofold-bayes-paint: each class is split in
// two by k-means and every cluster of at least 11 samples gets a naive Bayes model;
// a vector belongs to the class whose best model scores it higher, ties to the
// class asked about.
//
//     classmodels good, bad;
//     trainnb(goodsamples, n, good);
//     trainnb(badsamples, n, bad);
//     int hits = 0, misses = 0;
//     countcorrect(goodvectors, good, bad, hits, misses);

#include <memory>
#include <vector>

#include "naivebayes.h"

// The two models of a class, one per k-means cluster; null where the cluster was too
// small (or the class too small to split). Owned.
using classmodels = std::vector<std::unique_ptr<naivebayes>>;

// Prints "training with <n> features", splits samples (arrays of n doubles, used in
// place) with k-means into two clusters and fits a model to each cluster of at least
// 11 samples, printing "training with <size> points" and the model. A list of fewer
// than two samples is not clustered. models ends with two entries. Returns 0.
int trainnb(std::vector<double*>& samples, int n, classmodels& models);

// The best score of x over the models present; -1e201 when there is none. A score
// that is not a number never becomes the best.
long double nbsprob(const double* x, const classmodels& models);
// The same for the values of x.
// REQUIRES: x holds as many values as the models were trained on (or there are no models).
long double nbsprob(const std::vector<double>& x, const classmodels& models);

// Counts the vectors that own scores at least as high as other (hits) and the rest
// (misses), adding to both counters. The vectors are scored on all cores.
void countcorrect(const std::vector<std::vector<double>>& vectors, const classmodels& own,
                  const classmodels& other, int& hits, int& misses);

#endif
