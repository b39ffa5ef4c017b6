/*
 * Groups points by alternating two steps: group assigns points to their nearest centre and
 * recalcenter moves the centres to the means. A load must come first, since it sets the points,
 * the dimension and the ownership flag that clear relies on; cluster then replaces the centres,
 * and classify and clustersize read what it left. assignment is shared by both steps and carries
 * the previous round's result, from which the number of changes is counted.
 */
#include "kmeans.h"

#include "fatal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

kmeans::kmeans() : npoints(0), dimension(0), nocopy(0) {}

kmeans::~kmeans()
{
    clear();
    clearclusters();
}

long kmeans::clear()
{
    // Borrowed arrays stay with the caller; just the pointers to them are dropped.
    if (nocopy != 1)
        for (double* p : points)
            delete[] p;
    points.clear();
    assignment.clear();
    npoints = 0;
    return 0;
}

long kmeans::clearclusters()
{
    for (double* c : centres)
        delete[] c;
    centres.clear();
    sizes.clear();
    return 0;
}

long kmeans::load(const double* values, int n)
{
    // clear runs before nocopy changes, because the flag still describes the points being dropped.
    // In the other order owned arrays would leak or borrowed ones be freed.
    clear();
    clearclusters();
    nocopy = 0;
    for (int i = 0; i < n; i++)
        points.push_back(new double[1]{values[i]});
    assignment.assign(points.size(), 0);
    npoints = n;
    dimension = 1;
    return 0;
}

long kmeans::load(double* const* p, int n, int d)
{
    clear();
    clearclusters();
    nocopy = 0;
    for (int i = 0; i < n; i++) {
        double* x = new double[d];
        std::memcpy(x, p[i], sizeof(double) * d);
        points.push_back(x);
    }
    assignment.assign(points.size(), 0);
    npoints = n;
    dimension = d;
    return 0;
}

long kmeans::loadnocopy(std::vector<double*>& v, int d)
{
    clear();
    clearclusters();
    nocopy = 1;
    // Copies the pointers, not the coordinates, so later changes to the caller's arrays are seen
    // here.
    points = v;
    assignment.resize(points.size(), 0);
    npoints = static_cast<int>(v.size());
    dimension = d;
    return 0;
}

double kmeans::distance(const double* a, const double* b)
{
    double s = 0;
    for (int i = 0; i < dimension; i++) {
        const double d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

long kmeans::add(double* a, const double* b)
{
    for (int i = 0; i < dimension; i++)
        a[i] += b[i];
    return 0;
}

long kmeans::divide(double* a, double x)
{
    for (int i = 0; i < dimension; i++)
        a[i] /= x;
    return 0;
}

long kmeans::cluster(int K)
{
    if (npoints <= 0 || K < 1 || K > npoints) {
        std::cout << "ERROR cannot make " << K << " clusters of " << npoints << " points\n";
        std::cout.flush();
        return -1;
    }
    clearclusters();
    for (int k = 0; k < K; k++) {
        centres.push_back(new double[dimension]);
        sizes.push_back(0);
    }
    for (int& a : assignment)
        a = 0;
    // The same point can be drawn twice. Ties go to the lower index, so the later twin gets no
    // points and recalcenter re-seeds it.
    for (double* c : centres)
        std::memcpy(c, points[random() % npoints], sizeof(double) * dimension);

    // Stops after five rounds with fewer than two changes, which need not be consecutive, or after
    // 500 rounds. The centres move once more after the last assignment, so classify may place a
    // loaded point differently from assignment.
    int count = 5, round = 0;
    do {
        const int changes = group();
        recalcenter();
        if (changes < 2)
            count--;
        round++;
    } while (count > 0 && round <= 499);

    for (int k = 0; k < K; k++)
        for (int i = 0; i < dimension; i++)
            if (std::isnan(centres[k][i])) {
                std::cout << "ERROR got nan as final in kmeans\n" << k << "\n";
                fatal_exit(1);
            }
    return 0;
}

int kmeans::group()
{
    // Two centres, the painter's split: both squared distances summed side by side,
    // each in dimension order exactly as distance() sums it, so the assignment is
    // groupplain()'s while the two sums' additions overlap.
    if (centres.size() != 2)
        return groupplain();
    const double* c0 = centres[0];
    const double* c1 = centres[1];
    const int d = dimension;
    int changes = 0;
    for (int i = 0; i < npoints; i++) {
        const double* x = points[i];
        double s0 = 0, s1 = 0;
        for (int j = 0; j < d; j++) {
            const double t0 = x[j] - c0[j];
            const double t1 = x[j] - c1[j];
            s0 += t0 * t0;
            s1 += t1 * t1;
        }
        // The strict comparison leaves a tie with centre 0, as groupplain does.
        const int best = s1 < s0 ? 1 : 0;
        changes += best != assignment[i];
        assignment[i] = best;
    }
    return changes;
}

int kmeans::groupplain()
{
    const int K = static_cast<int>(centres.size());
    int changes = 0;
    for (int i = 0; i < npoints; i++) {
        double best = distance(points[i], centres[0]);
        const int old = assignment[i];
        assignment[i] = 0;
        for (int k = 1; k < K; k++) {
            const double d = distance(points[i], centres[k]);
            if (d < best) {
                best = d;
                assignment[i] = k;
            }
        }
        if (assignment[i] != old)
            changes++;
    }
    return changes;
}

long kmeans::recalcenter()
{
    const int K = static_cast<int>(centres.size());
    for (int k = 0; k < K; k++) {
        for (int i = 0; i < dimension; i++)
            centres[k][i] = 0;
        sizes[k] = 0;
    }
    for (int i = 0; i < npoints; i++) {
        add(centres[assignment[i]], points[i]);
        sizes[assignment[i]]++;
    }
    for (int k = 0; k < K; k++) {
        if (sizes[k] != 0) {
            divide(centres[k], sizes[k]);
        } else {
            // Size 1 stands for the point copied in, although assignment does not list it there
            // until a later round, so the sizes can add up to more than npoints.
            sizes[k] = 1;
            std::memcpy(centres[k], points[random() % npoints], sizeof(double) * dimension);
        }
    }
    return 0;
}

int kmeans::classify(const double* x)
{
    const int K = static_cast<int>(centres.size());
    if (K == 0)
        return -1;
    int best = 0;
    double bd = distance(x, centres[0]);
    for (int k = 1; k < K; k++) {
        const double d = distance(x, centres[k]);
        if (d < bd) {
            bd = d;
            best = k;
        }
    }
    return best;
}

int kmeans::clustersize(int k)
{
    // Before the first cluster call sizes is empty, so any k gives 0.
    if (k < 0 || k >= static_cast<int>(sizes.size()))
        return 0;
    return sizes[k];
}
