#ifndef PSOTHREAD_H
#define PSOTHREAD_H

#include <pthread.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "image2d.h"
#include "mutualinformation.h"
#include "psoparticle.h"
#include "psotracker.h"
#include "scoretable.h"
#include "spinbarrier.h"
#include "timer.h"
#include "transcache.h"
#include "transformation.h"

// Shared by the eight threads of one run for a fixed order of events: the threads
// take turns (0, 1, ..., 7) for the draws of the update pass, so that one seed
// gives one run however the threads are scheduled, and for their start lines.
// mpoptimize also holds them at a gate until every thread has started, so that a
// failed start lets the others go home instead of waiting at a barrier for ever.
struct psoturns {
    pthread_mutex_t lock;     // guards gate; turn changes under it too
    pthread_cond_t changed;
    std::atomic<int> turn;    // the thread whose turn it is (spun on, then slept on)
    int gate;                 // 0 wait, 1 run, -1 give up
};

// One iteration of a tracked run, copied by thread 0 for the recorder.
struct psorecord {
    int iteration;
    std::vector<psoparticle> particles;  // every particle, slice by slice
    std::vector<psotrack_cluster> centres;
    std::vector<psotrack_cachestat> caches;
    std::vector<std::vector<transformation>> scored;  // per slice pair
};

// Records the iterations of a tracked run in the tracker while the swarm goes on:
// writing one iteration costs about as much as scoring an average one, so thread 0
// only copies the iteration and queues it, and the recorder, the only caller of
// the tracker during the run, writes the copies in iteration order. At most
// maxpending copies wait; beyond that thread 0 waits for the recorder.
struct psorecorder {
    static constexpr size_t maxpending = 4;
    psotracker* tracker;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    std::deque<psorecord*> queue;
    int done;  // no further iteration will be queued
};

// The record of one swarm thread, owned by mpoptimize.
struct psothreadd {
    std::string name;  // run name, printed by thread 0 every iteration
    pthread_t thread;
    int threadindex;
    int nthreads;
    std::vector<image2d*> stack1;
    std::vector<image2d*> stack2;
    spinbarrier* barrier8;        // the eight threads, between passes
    pthread_barrier_t* barrier9;  // the eight threads and the caller, at the end
    std::vector<psoparticle*> particles;
    std::vector<transcache*> caches;
    std::vector<psoparticle>* clusters;
    std::vector<psoparticle>* slicebests;
    std::vector<std::vector<psoparticle>>* partials;  // per-thread per-cluster sums
    image2d* mask1;
    image2d* mask2;
    int first;  // the thread's particles [first, last) of every slice pair
    int last;
    int nslices;
    int nparticles;
    std::atomic<int>* changed;  // a clustering pass moved a particle
    int* stop;                  // written by thread 0 between barriers
    int* nclusters;
    double* entropy;
    int* bestcluster;
    mutualinformation* mi;  // the thread's own scorer
    struct random_data* rng = nullptr;  // the swarm's generator, drawn in thread order
    // The run's score tables, one per slice pair (null entries: scored by mi).
    const std::vector<std::unique_ptr<scoretable>>* tables = nullptr;
    // The clustering after the last update: the particles have moved since they
    // were scored, so a cluster's best member is taken by personal best, whose
    // position and score belong together.
    int finalclustering = 0;
    double xmin, ymin, xmax, ymax;
    psotracker* tracker;
    psorecorder* recorder;  // null: thread 0 calls the tracker itself
    int resetclusters;  // thread 0: re-seed every centre at the next clustering
    std::vector<psoparticle*> allparticles;
    std::vector<std::vector<transformation>>* newscores;  // per slice pair
    std::vector<psotrack_cachestat>* cachestats;          // per slice pair
    psoturns* turns;
    // Thread 0's clocks and per-iteration state.
    timer scoretimer;
    timer itertimer;
    int smallcluster;  // the iteration found a cluster under 2.5% of the particles
};

// Recorder thread entry: writes the queued iterations until done is set and the
// queue is empty.
void* psorecorder_start(void* recorder);
// Thread entry: runs pthread_psorun on its psothreadd.
void* psothread_start(void* record);
int pthread_psorun(psothreadd* td);
int pthread_psoparticle(psothreadd* td, psoparticle* p, int slice);
int pthread_psotcache(psothreadd* td, int slice);
int pthread_psocluster(psothreadd* td);
int pthread_clusterclosest(psothreadd* td, psoparticle& p, int k);
int pthread_psoclustermove(psothreadd* td, int k);
int pthread_psoclusterbests(psothreadd* td, int k);
int pthread_psobest(psothreadd* td, int slice);
int pthread_printpsostat(psothreadd* td, int iteration);
int pthread_psoupdate(psothreadd* td);
// Drops the smallest of the nclusters active cluster records (moved to the last
// active place); bestcluster follows its record. -1 when only one is active.
int dropsmallestcluster(std::vector<psoparticle>& clusters, int& nclusters, int& bestcluster);
// (next number mod 10000) / 10000 of the swarm's generator, as pso::rand.
double myrand(struct random_data* rng);

#endif
