/*
 * Trains up to two naive Bayes models per class and compares classes by their best score. Training
 * fills two slots by cluster number and leaves a slot null when its cluster is too small; scoring
 * skips null slots, and counting runs the scoring in parallel over blocks of vectors.
 */
#include "twofoldmodels.h"

#include <algorithm>
#include <atomic>
#include <iostream>

#include "kmeans.h"
#include "parallel.h"

namespace {

const size_t kMinGroup = 11;
const long double kNoModel = -1e201L;
const size_t kChunk = 512;  // vectors scored by one job

}  // namespace

int trainnb(std::vector<double*>& samples, int n, classmodels& models)
{
    std::cout << "training with " << n << " features\n";
    models.clear();
    models.resize(2);
    // k-means cannot split fewer than two points.
    if (samples.size() < 2)
        return 0;
    kmeans km;
    km.loadnocopy(samples, n);
    km.cluster(2);
    std::vector<int> label(samples.size());
    for (size_t i = 0; i < samples.size(); i++)
        label[i] = km.classify(samples[i]);
    for (int c = 0; c < 2; c++) {
        std::vector<double*> group;
        for (size_t i = 0; i < samples.size(); i++)
            if (label[i] == c)
                group.push_back(samples[i]);
        // Ten samples leave the slot null, eleven train a model.
        if (group.size() < kMinGroup)
            continue;
        models[c] = std::make_unique<naivebayes>();
        std::cout << "training with " << group.size() << " points\n";
        models[c]->train(group, n);
        models[c]->print();
    }
    return 0;
}

long double nbsprob(const double* x, const classmodels& models)
{
    long double best = kNoModel;
    for (const auto& m : models) {
        if (!m)
            continue;
        // A NaN compares false here, so it leaves best unchanged.
        const long double p = m->prob(x);
        if (p > best)
            best = p;
    }
    return best;
}

long double nbsprob(const std::vector<double>& x, const classmodels& models)
{
    return nbsprob(x.data(), models);
}

void countcorrect(const std::vector<std::vector<double>>& vectors, const classmodels& own,
                  const classmodels& other, int& hits, int& misses)
{
    std::atomic<int> found(0);
    // Rounds up so a partial block gets its own job: 1000 vectors give 1511 / 512 = 2 jobs, the
    // second covering 512 to 999.
    const size_t chunks = (vectors.size() + kChunk - 1) / kChunk;
    parallel_for(chunks, 0, [&](size_t c) {
        int h = 0;
        const size_t end = std::min(vectors.size(), (c + 1) * kChunk);
        // When neither class has a model both scores are equal, and the vector counts as a hit.
        for (size_t i = c * kChunk; i < end; i++)
            h += nbsprob(vectors[i].data(), own) >= nbsprob(vectors[i].data(), other);
        // Each job adds its local count once, which keeps contention on the shared counter low.
        found += h;
    });
    hits += found;
    misses += static_cast<int>(vectors.size()) - found;
}
