#ifndef PSO_H
#define PSO_H

#include <pthread.h>
#include <stdlib.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image2d.h"
#include "psoparticle.h"
#include "scoretable.h"
#include "transformation.h"

class clustermanager;
class mutualinformation;
class psotracker;
class transcache;
class workunit;

// Finds the translation between two image stacks by a particle swarm over
// whole-pixel shifts.
//
// Slice s of the first stack is matched against slice s of the second; each slice
// pair has its own swarm, transformation cache and best position. All particles of
// all slice pairs are clustered together, and the clusters are the result: one
// transformation per cluster, the one with most members first.
//
// init binds the stacks (not owned: the caller keeps the images alive during a run)
// and copies the masks. Each optimize or mpoptimize call places new particles,
// runs, and leaves particles, caches, slice bests and clusters for getresult.
// One object serves one run at a time.
//
// Where a cluster is reported: at the end of a run every active cluster keeps its
// member count and spreads, and its position becomes the whole shift with the
// highest score summed over all slice pairs among its candidates: its members'
// personal bests and the whole shifts within round(centre) +- 2 spread (at least
// +- 2) that the search could score. The mean of the members is not reported: the
// swarm has rarely settled when a run ends, and a lopsided cloud's mean lies off
// the peak where nearly every member's personal best sits.
//
// Local runs score from tables of every whole shift of the window made once per
// run (scoretable.h) when the slices allow it (values in [0, 1)); remote scoring
// and other slices use the direct score.
class pso {
public:
    std::vector<image2d*> stack1;
    std::vector<image2d*> stack2;
    image2d mask1;
    image2d mask2;
    std::vector<psoparticle*> particles;  // one owned array of nparticles per slice pair
    std::vector<transcache*> caches;      // one owned cache per slice pair
    std::vector<psoparticle> slicebests;  // best position per slice pair
    std::vector<psoparticle> clusters;    // cluster records; the first nclusters are active
    int nparticles;
    int nclusters;
    int bestcluster;       // index of the cluster with most members
    int gooddistribution;  // single-threaded search: 1 when the largest cluster stands out
    // Entropy statistic of the cluster sizes: H >= 0 in the single-threaded search,
    // sum of p ln p <= 0 in the eight-thread one.
    double entropy;
    double xmin, ymin, xmax, ymax;  // search window, rows (x) and columns (y)
    clustermanager* manager;        // remote scoring for optimize, or null
    int sincereduce;                // single-threaded: iterations since the last reduction
    psotracker* tracker;            // recorder for mpoptimize, or null
    // Score summed over all slice pairs at each active cluster's reported position,
    // by cluster index; filled at the end of a run. 0 when no candidate scored.
    std::vector<double> clustersums;
    // The run's score tables, one per slice pair (null: scored directly); made when
    // a local run starts and freed when it ends.
    std::vector<std::unique_ptr<scoretable>> tables;

    // The clock every run seeds the generator from (::time). Tests set a fixed clock
    // to make runs reproducible.
    time_t (*seedclock)(time_t*);
    // The swarm's generator: the C library's random() generator on a state of the
    // swarm's own (random_r), seeded as srandom seeds random(). A run draws exactly
    // the numbers random() would give in the same order, but without the lock that
    // random() takes on every draw (the update pass draws six numbers per particle).
    struct random_data rng;
    char rngstate[128];
    // Seeds the generator as srandom(s) seeds random().
    void seed(unsigned int s);
    // The next number, as random() would give it.
    long draw();
    // How mpoptimize starts its threads (pthread_create). Tests use it to make a
    // start fail.
    int (*threadstart)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

    pso();
    ~pso();
    pso(const pso&) = delete;
    pso& operator=(const pso&) = delete;

    // Binds two stacks and copies their masks. stack2 needs at least as many slices
    // as stack1; each mask has the size of its stack's slices.
    int init(std::vector<image2d*> stack1, std::vector<image2d*> stack2, image2d& mask1,
             image2d& mask2);
    // The single-threaded search with n particles per slice pair in the window
    // [xmin, xmax] x [ymin, ymax]; scores through manager when it is not null.
    // Returns 0, or -1 (with a message) for a window narrower than one pixel, no
    // particles or no slice pairs, or when remote scoring has no worker left.
    int optimize(int n, double xmin, double ymin, double xmax, double ymax,
                 clustermanager* manager);
    // The eight-thread search over masked scores; thread 0 records every iteration
    // in tracker when it is not null (open and configured). Returns 0, or -1 with
    // a message when the run is refused or a thread cannot be started.
    int mpoptimize(int n, double xmin, double ymin, double xmax, double ymax, std::string name,
                   psotracker* tracker);
    // One transformation per active cluster {member count, row, column, spreads},
    // most members first (ties in cluster order); the row and column are the
    // cluster's reported position. sums, when given, receives each one's summed
    // score in the same order.
    int getresult(std::vector<transformation>& out, std::vector<double>* sums = nullptr);
    // The best member's position and score of cluster bestcluster; -1 before a run.
    int getresult(double& x, double& y, double& score);
    // Frees the particles, caches and slice bests; the cluster records stay.
    int del();

    // Steps of the searches.
    int initparticles(int n);
    int calcparticle(psoparticle* p, int slice);
    int distributeparticle(int particle, int slice);
    int distributework();
    int kmeans();
    int closestcluster(psoparticle& p);
    int findbestcluster();
    int updateparticle(psoparticle* p);
    // (next number mod 10000) / 10000: [0, 0.9999] in steps of 0.0001.
    double rand();

    // The position a whole-pixel score is taken at: C round, halves away from zero.
    static int wholepixel(double v);

    // Places every active cluster at its best candidate (see the class comment)
    // and fills clustersums. nearest: the run keyed positions by rounding (the
    // eight-thread search) rather than by the whole number below. Remote runs score
    // the candidates through manager. Returns 0, or -1 when remote scoring lost
    // its workers (the clusters then keep their centres).
    int placeclusters(bool nearest);
    // The score of whole shift (x, y) summed over all slice pairs: from a slice's
    // cache when it holds the shift, else its table, else scored directly with mi
    // (masked as the eight-thread search scores, or not).
    double summedscore(int x, int y, bool masked, mutualinformation& mi);

private:
    // Refuses a run that cannot be searched: prints why and returns -1.
    int checkrun(int n, double xmin, double ymin, double xmax, double ymax, bool masked);
    // Hands the stacks and masks to every worker of manager.
    int sendstacks();
    // Takes p's score, scored at whole-pixel position (x, y), into the bests of p
    // and of its slice pair.
    void notebest(psoparticle& p, int slice, double x, double y);
    // Runs the distributor's queue and takes the finished units (owned by the
    // caller). -1, after an "ERROR " line, when no worker was left to empty it.
    int runqueue(std::vector<workunit*>& finished);
    // Summed scores of the candidate shifts through the work distributor (cached
    // positions are not sent). -1 when no worker is left.
    int remotesums(const std::vector<std::pair<int, int>>& candidates, std::vector<double>& sums);
};

#endif
