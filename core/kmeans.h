#ifndef KMEANS_H
#define KMEANS_H

#include <vector>

// Lloyd's k-means over points of dimension d, started from K points drawn with
// random(). Distances are squared Euclidean. Points are either copied into the
// object (load) or used in place (loadnocopy: the caller keeps the arrays alive
// and frees them). Used by one thread at a time.
class kmeans {
public:
    std::vector<double*> points;    // each d doubles; owned unless nocopy
    std::vector<int> assignment;    // cluster index of each point
    std::vector<double*> centres;   // K owned arrays of d doubles
    std::vector<int> sizes;         // points per cluster after the last update
    int npoints;
    int dimension;
    int nocopy;                     // 1 when the point arrays belong to the caller

    kmeans();
    ~kmeans();
    kmeans(const kmeans&) = delete;
    kmeans& operator=(const kmeans&) = delete;

    // n one-dimensional points, copied.
    long load(const double* values, int n);
    // n points of dimension d, copied from p[i].
    long load(double* const* p, int n, int d);
    // The points of v used in place; the arrays must outlive the clustering.
    long loadnocopy(std::vector<double*>& v, int d);

    // Clusters into K groups. Returns 0, or -1 with a message (nothing done) when
    // there are no points, K < 1 or K exceeds the number of points.
    long cluster(int K);
    // Index of the nearest centre (lowest index on ties); -1 before any cluster().
    int classify(const double* x);
    // Size of cluster k after the last update (0 for an unknown k).
    int clustersize(int k);

    long clear();
    long clearclusters();

    double distance(const double* a, const double* b);  // squared
    long add(double* a, const double* b);               // a += b
    long divide(double* a, double x);                   // a /= x

    // One assignment round; returns the number of points whose cluster changed.
    int group();
    // The same assignment one point and one centre at a time: the plain form group()
    // is checked against, and its path for any number of centres but two.
    int groupplain();
    // Moves every centre to the mean of its points; an empty cluster is re-seeded
    // with a random point and reports size 1.
    long recalcenter();
};

#endif
