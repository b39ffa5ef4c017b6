// The eight-thread particle swarm: pso::mpoptimize and the passes its threads run.
//
// Every iteration the eight threads score their share of the particles of every
// slice pair (masked score, cache keys rounded to the nearest whole pixel), add the
// fresh scores to the caches (one thread per slice pair), cluster all particles by
// a parallel k-means that keeps its centres from one iteration to the next, find
// each slice pair's best position, let thread 0 report (and record in the tracker),
// and move the particles. Passes are separated by a barrier of eight; the caller
// meets the threads at a barrier of nine when they are done.
//
// Two things make a run reproducible and safe beyond the barriers: the threads take
// their random numbers in the update pass in thread order (the swarm's generator is
// shared), and
// they wait at a start gate until all eight have started, so that a failed start
// sends the others home. A tracked run copies each iteration to a recorder thread
// that writes it in the tracker while the swarm goes on.

#include "psothread.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "fatal.h"
#include "pso.h"

namespace {

const int kThreads = 8;
const int kStartClusters = 10;
const int kSliceStep = 4;             // scoring waits for all after every fourth slice pair
const int kMaxClusterPasses = 100;
const double kStopSpeed = 100.0;      // mean squared speed under which the run ends
const int kLastIteration = 500;
const double kSmallClusterShare = 0.025;
const double kMaxSpeed = 32.0;
const double kReseedSpread = 10.0;    // a particle leaving the window lands within +-5

// Progress lines are written whole, each in one call: during a tracked run the
// recorder prints its own lines at the same time.
struct line {
    std::ostringstream text;
    template <class T>
    line& operator<<(const T& v)
    {
        text << v;
        return *this;
    }
};

void say(const line& l)
{
    std::cout << l.text.str();
}

void say(const std::ostringstream& text)
{
    std::cout << text.str();
}

// The eight threads have to make the same number of these calls; a thread that skips one leaves
// the other seven waiting.
void wait8(psothreadd* td)
{
    td->barrier8->wait();
}

// Sleeps while the gate is 0 and returns the value it was opened with: 1 to run, -1 to go home.
// The loop tests the value again after each wakeup, since a condition wait may end without a
// broadcast.
int waitgate(psoturns* t)
{
    pthread_mutex_lock(&t->lock);
    while (t->gate == 0)
        pthread_cond_wait(&t->changed, &t->lock);
    int g = t->gate;
    pthread_mutex_unlock(&t->lock);
    return g;
}

void opengate(psoturns* t, int g)
{
    pthread_mutex_lock(&t->lock);
    t->gate = g;
    pthread_cond_broadcast(&t->changed);
    pthread_mutex_unlock(&t->lock);
}

// Spins first and sleeps only if the turn does not come soon. The acquire load pairs with the
// release store in passturn, so what the previous thread wrote during its turn, such as the
// generator's state, is visible here.
void waitturn(psoturns* t, int index)
{
    auto mine = [&] { return t->turn.load(std::memory_order_acquire) == index; };
    if (spin_briefly(mine))
        return;
    pthread_mutex_lock(&t->lock);
    while (!mine())
        pthread_cond_wait(&t->changed, &t->lock);
    pthread_mutex_unlock(&t->lock);
}

// The turn wraps from 7 to 0, which leaves it ready for the next ordered pass once all eight have
// gone. The broadcast is needed because the waiters want different turns: a single signal could
// wake one that just goes back to sleep.
void passturn(psoturns* t, int nthreads)
{
    pthread_mutex_lock(&t->lock);
    t->turn.store((t->turn.load(std::memory_order_relaxed) + 1) % nthreads,
                  std::memory_order_release);
    pthread_cond_broadcast(&t->changed);
    pthread_mutex_unlock(&t->lock);
}

// The active cluster with most members, the first on ties.
int largestcluster(const std::vector<psoparticle>& clusters, int k)
{
    int best = 0;
    for (int c = 1; c < k; c++)
        if (clusters[c].score > clusters[best].score)
            best = c;
    return best;
}

}  // namespace

// random_r yields 0 to 2^31 - 1, so the remainder is not negative: 12345678 gives 5678 and the
// result 0.5678. The value can be 0 but stays below 1.
double myrand(struct random_data* rng)
{
    int32_t r;
    random_r(rng, &r);
    return (double)(r % 10000) / 10000.0;
}

// Drops one cluster: the smallest active record is moved to the last active place
// and the active count lowered, so the clusters kept are the larger ones.
// bestcluster follows its record.
int dropsmallestcluster(std::vector<psoparticle>& clusters, int& nclusters, int& bestcluster)
{
    int k = nclusters;
    if (k <= 1)
        return -1;
    int small = 0;
    for (int c = 1; c < k; c++)
        if (clusters[c].score < clusters[small].score)
            small = c;
    // With five active clusters and the smallest at 1, records 1 and 4 trade places and four stay
    // active; a bestcluster of 4 becomes 1. The particles keep their old cluster numbers until the
    // next pthread_psocluster assigns them again.
    if (small != k - 1) {
        std::swap(clusters[small], clusters[k - 1]);
        if (bestcluster == k - 1)
            bestcluster = small;
        else if (bestcluster == small)
            bestcluster = k - 1;
    }
    nclusters = k - 1;
    return 0;
}

// Writes queued iterations in order until done is set and the queue is empty, so records queued
// before done still reach the tracker.
void* psorecorder_start(void* arg)
{
    psorecorder* r = (psorecorder*)arg;
    for (;;) {
        pthread_mutex_lock(&r->lock);
        while (r->queue.empty() && !r->done)
            pthread_cond_wait(&r->changed, &r->lock);
        if (r->queue.empty()) {
            pthread_mutex_unlock(&r->lock);
            break;
        }
        // The record stays at the front while it is written without the lock. Thread 0 can append
        // meanwhile, and the record still counts towards maxpending, which bounds the copies held
        // in memory.
        psorecord* rec = r->queue.front();
        pthread_mutex_unlock(&r->lock);
        std::vector<psoparticle*> pointers;
        pointers.reserve(rec->particles.size());
        for (psoparticle& p : rec->particles)
            pointers.push_back(&p);
        r->tracker->save_iterationdata(rec->iteration, pointers, rec->centres, rec->caches,
                                       rec->scored.data());
        pthread_mutex_lock(&r->lock);
        r->queue.pop_front();
        pthread_cond_broadcast(&r->changed);
        pthread_mutex_unlock(&r->lock);
        delete rec;
    }
    return nullptr;
}

void* psothread_start(void* record)
{
    pthread_psorun((psothreadd*)record);
    return nullptr;
}

// Looks the shift up in the cache, then in the slice pair's table, and computes it directly only
// when neither has it. A fresh score is just marked with computed; pthread_psotcache adds it
// later, so the threads sharing a slice pair do not add to its cache at the same time.
int pthread_psoparticle(psothreadd* td, psoparticle* p, int slice)
{
    transformation t;
    t.x = pso::wholepixel(p->x);
    t.y = pso::wholepixel(p->y);
    if (td->caches[slice]->get(t) != 0) {
        p->computed = 1;
        const scoretable* table = td->tables ? (*td->tables)[slice].get() : nullptr;
        if (table && table->has((int)t.x, (int)t.y))
            t.score = table->at((int)t.x, (int)t.y);
        else
            t.score = td->mi->miscore(*td->stack1[slice], *td->stack2[slice], *td->mask1,
                                      *td->mask2, (int)t.x, (int)t.y);
    } else {
        p->computed = 0;
    }
    p->score = t.score;
    // The best is kept at the whole shift that was scored, not at the continuous position. An
    // equal score does not replace it, so the first shift to reach a score stays.
    if (t.score > p->bestscore) {
        p->bestscore = t.score;
        p->bestx = t.x;
        p->besty = t.y;
    }
    return 0;
}

// Has to run after scoring and before the particles move, because it rounds their positions again
// to recover the scored shifts. Two particles scored afresh on the same shift in one iteration
// both appear in fresh.
int pthread_psotcache(psothreadd* td, int slice)
{
    std::vector<transformation>& fresh = (*td->newscores)[slice];
    fresh.clear();
    transcache* cache = td->caches[slice];
    psoparticle* arr = td->particles[slice];
    for (int j = 0; j < td->nparticles; j++) {
        if (arr[j].computed != 1)
            continue;
        transformation t;
        t.score = arr[j].score;
        t.x = pso::wholepixel(arr[j].x);
        t.y = pso::wholepixel(arr[j].y);
        fresh.push_back(t);
        cache->add(t);
    }
    psotrack_cachestat& st = (*td->cachestats)[slice];
    st.slice = slice;
    st.cachesize = (int)cache->scores.size();
    st.hitfrequency = cache->hitfrequency();
    cache->resetfreq();
    return 0;
}

// Squared distances order the centres as distances would. The first centre starts the search
// whatever its distance, and on equal distances the lower index wins: 9, 4, 4 gives cluster 1.
int pthread_clusterclosest(psothreadd* td, psoparticle& p, int k)
{
    const std::vector<psoparticle>& clusters = *td->clusters;
    int best = 0;
    double bestd = 0.0;
    for (int c = 0; c < k; c++) {
        double dx = p.x - clusters[c].x;
        double dy = p.y - clusters[c].y;
        double d = dx * dx + dy * dy;
        if (c == 0 || d < bestd) {
            best = c;
            bestd = d;
        }
    }
    return best;
}

// Adds up the sums and counts that the threads left in partials. The clusters are dealt out by
// stride: with ten clusters, thread 0 takes 0 and 8, thread 1 takes 1 and 9, and the others one
// each, so no two threads write the same record.
int pthread_psoclustermove(psothreadd* td, int k)
{
    std::vector<psoparticle>& clusters = *td->clusters;
    std::vector<std::vector<psoparticle>>& partials = *td->partials;
    for (int c = td->threadindex; c < k; c += td->nthreads) {
        double sx = 0.0, sy = 0.0, count = 0.0;
        for (int q = 0; q < td->nthreads; q++) {
            sx += partials[q][c].x;
            sy += partials[q][c].y;
            count += partials[q][c].score;
        }
        if (count > 0) {
            clusters[c].x = sx / count;
            clusters[c].y = sy / count;
        } else {
            clusters[c].x = 0.0;
            clusters[c].y = 0.0;
        }
        clusters[c].score = count;
    }
    return 0;
}

// Works in two halves around a barrier: each thread first collects over its own particles into its
// own partials, then merges its stride of clusters over all threads. The centres and counts must
// be final, since the spreads are measured from them. Members at rows 2 and 6 give centre 4 and vx
// = (4 + 4) / 2 = 4.
int pthread_psoclusterbests(psothreadd* td, int k)
{
    std::vector<psoparticle>& clusters = *td->clusters;
    std::vector<std::vector<psoparticle>>& partials = *td->partials;
    std::vector<psoparticle>& mine = partials[td->threadindex];
    for (int c = 0; c < k; c++) {
        mine[c].vx = mine[c].vy = 0.0;
        // Starting from 0 means that only positive scores count; a cluster without one reports
        // score 0 at (0, 0).
        mine[c].bestx = mine[c].besty = mine[c].bestscore = 0.0;
    }
    for (int s = 0; s < td->nslices; s++) {
        for (int j = td->first; j < td->last; j++) {
            const psoparticle& p = td->particles[s][j];
            psoparticle& acc = mine[p.cluster];
            const psoparticle& centre = clusters[p.cluster];
            acc.vx += (centre.x - p.x) * (centre.x - p.x);
            acc.vy += (centre.y - p.y) * (centre.y - p.y);
            // While the swarm runs, the best member is judged by its current score and position.
            // For the final clustering it is judged by personal best, because the last update has
            // already moved the particles to positions not yet scored.
            if (td->finalclustering) {
                if (p.bestscore > acc.bestscore) {
                    acc.bestscore = p.bestscore;
                    acc.bestx = p.bestx;
                    acc.besty = p.besty;
                }
            } else if (p.score > acc.bestscore) {
                acc.bestscore = p.score;
                acc.bestx = p.x;
                acc.besty = p.y;
            }
        }
    }
    wait8(td);
    for (int c = td->threadindex; c < k; c += td->nthreads) {
        double vx = 0.0, vy = 0.0;
        psoparticle best = partials[0][c];
        for (int q = 0; q < td->nthreads; q++) {
            vx += partials[q][c].vx;
            vy += partials[q][c].vy;
            if (partials[q][c].bestscore > best.bestscore)
                best = partials[q][c];
        }
        // An empty cluster's spreads come out as 0 / 0.
        clusters[c].vx = vx / clusters[c].score;
        clusters[c].vy = vy / clusters[c].score;
        clusters[c].bestx = best.bestx;
        clusters[c].besty = best.besty;
        clusters[c].bestscore = best.bestscore;
        clusters[c].cluster = c;
    }
    wait8(td);
    return 0;
}

// All eight threads run this together. Thread 0 prepares the centres, then each pass assigns the
// particles to their nearest centre and moves the centres to the means, until no particle changes
// cluster or the pass limit is reached.
int pthread_psocluster(psothreadd* td)
{
    if ((int)td->particles.size() != td->nslices) {
        std::cout << "ERROR nslice not match\n";
        fatal_exit(1);
    }
    const int t = td->threadindex;
    // While the threads run, nclusters changes only in enditeration, between two barriers, so all
    // threads use the same k here.
    const int k = *td->nclusters;
    std::vector<psoparticle>& clusters = *td->clusters;
    if (t == 0) {
        td->changed->store(1);
        if (td->resetclusters == 1) {
            std::cout << "resetting cluster\n";
            for (int c = 0; c < k; c++) {
                int32_t a, b;
                random_r(td->rng, &a);
                random_r(td->rng, &b);
                const psoparticle& p = td->particles[a % td->nslices][b % td->nparticles];
                clusters[c].x = p.x;
                clusters[c].y = p.y;
            }
            td->resetclusters = 0;
        } else if (*td->bestcluster != 0) {
            // The last best cluster enters the clustering as cluster 0.
            std::swap(clusters[*td->bestcluster], clusters[0]);
        }
    }
    wait8(td);

    std::vector<psoparticle>& mine = (*td->partials)[t];
    if ((int)mine.size() < k)
        mine.resize(k);
    int pass = 0;
    while (td->changed->load() == 1) {
        // The first barrier lets every thread test the flag before thread 0 clears it; the second
        // keeps a thread from setting it before it is cleared. Without them some threads could
        // leave the loop while others go on, and the barriers would no longer match.
        wait8(td);
        if (t == 0)
            td->changed->store(0);
        wait8(td);
        for (int s = 0; s < td->nslices; s++) {
            for (int j = td->first; j < td->last; j++) {
                psoparticle& p = td->particles[s][j];
                int c = pthread_clusterclosest(td, p, k);
                if (c != p.cluster) {
                    p.cluster = c;
                    td->changed->store(1);
                }
            }
        }
        wait8(td);
        for (int c = 0; c < k; c++)
            mine[c].x = mine[c].y = mine[c].score = 0.0;
        for (int s = 0; s < td->nslices; s++) {
            for (int j = td->first; j < td->last; j++) {
                const psoparticle& p = td->particles[s][j];
                mine[p.cluster].x += p.x;
                mine[p.cluster].y += p.y;
                mine[p.cluster].score += 1.0;
            }
        }
        wait8(td);
        pthread_psoclustermove(td, k);
        wait8(td);
        pass += 1;
        if (pass >= kMaxClusterPasses)
            break;
    }
    pthread_psoclusterbests(td, k);
    return 0;
}

int pthread_psobest(psothreadd* td, int slice)
{
    psoparticle* arr = td->particles[slice];
    psoparticle& sb = (*td->slicebests)[slice];
    double best = 0.0;
    int at = -1;
    for (int j = 0; j < td->nparticles; j++) {
        if (arr[j].score > best) {
            best = arr[j].score;
            at = j;
        }
    }
    // This is the best of the current iteration, not of the whole run, so it can fall. When no
    // score is above 0 the score becomes 0 and the earlier position stays.
    sb.bestscore = best;
    if (at >= 0) {
        sb.bestx = pso::wholepixel(arr[at].x);
        sb.besty = pso::wholepixel(arr[at].y);
    }
    return 0;
}

int pthread_printpsostat(psothreadd* td, int iteration)
{
    std::vector<psoparticle>& clusters = *td->clusters;
    const int k = *td->nclusters;
    *td->bestcluster = largestcluster(clusters, k);
    double total = 0.0;
    for (int c = 0; c < k; c++)
        total += clusters[c].score;
    double expected = (double)td->nslices * (double)td->nparticles;
    if (total != expected) {
        std::cout << "ERROR mismatch cluster counts\n" << total << " expecting " << expected << "\n";
        fatal_exit(1);
    }
    say(line() << "-" << td->name << "-\n");
    double e = 0.0;
    td->smallcluster = 0;
    for (int c = 0; c < k; c++) {
        double p = clusters[c].score / total;
        // An empty cluster adds nothing, and log(0) is avoided. Two clusters of equal size give ln
        // 0.5 = -0.693.
        if (p > 0)
            e += p * std::log(p);
        // With 400 particles in all, a cluster of 9 (0.0225) is small and one of 10 (0.025) is
        // not. Empty clusters count as small too.
        if (p < kSmallClusterShare)
            td->smallcluster = 1;
    }
    *td->entropy = e;
    std::ostringstream table;
    table << "cluster  size  center  best score location  best score\n";
    for (int c = 0; c < k; c++) {
        const psoparticle& r = clusters[c];
        table << (c == *td->bestcluster ? "*" : " ") << c << " " << r.score / total << "\t" << r.x
              << " " << r.y << "\t" << r.bestx << " " << r.besty << " " << r.bestscore << " | "
              << r.vx << " " << r.vy << "\n";
    }
    table << "entropy: " << e << "\n";
    say(table);
    if (td->tracker) {
        std::vector<psotrack_cluster> centres;
        for (int c = 0; c < k; c++)
            centres.push_back(psotrack_cluster{clusters[c].x, clusters[c].y});
        psorecorder* r = td->recorder;
        if (!r) {
            td->tracker->save_iterationdata(iteration, td->allparticles, centres, *td->cachestats,
                                            td->newscores->data());
        } else {
            // The record owns copies, because the swarm moves the particles while the recorder is
            // still writing.
            psorecord* rec = new psorecord();
            rec->iteration = iteration;
            rec->particles.reserve(td->allparticles.size());
            for (const psoparticle* p : td->allparticles)
                rec->particles.push_back(*p);
            rec->centres = centres;
            rec->caches = *td->cachestats;
            rec->scored = *td->newscores;
            pthread_mutex_lock(&r->lock);
            while (r->queue.size() >= psorecorder::maxpending)
                pthread_cond_wait(&r->changed, &r->lock);
            r->queue.push_back(rec);
            pthread_cond_broadcast(&r->changed);
            pthread_mutex_unlock(&r->lock);
        }
    }
    return 0;
}

int pthread_psoupdate(psothreadd* td)
{
    const int k = *td->nclusters;
    // The pull towards the largest cluster grows as the sizes become uneven. Equal sizes give an
    // entropy of ln(1/k) and c = 0; all particles in one of several clusters give entropy 0 and c
    // = 4; ten clusters with two holding half each give 4 * (1 - 0.693 / 2.303), about 2.8. A
    // single cluster is handled apart, since ln 1 = 0 would be the divisor.
    const double c = (k == 1) ? 1.0 : 4.0 * (1.0 - *td->entropy / std::log(1.0 / k));
    if (td->threadindex == 0)
        say(line() << "contribution: " << c << "\n");
    const std::vector<psoparticle>& clusters = *td->clusters;
    const psoparticle& centre = clusters[*td->bestcluster];
    // The generator is shared: the threads draw one after the other, in thread order.
    waitturn(td->turns, td->threadindex);
    for (int s = 0; s < td->nslices; s++) {
        const psoparticle& sb = (*td->slicebests)[s];
        for (int j = td->first; j < td->last; j++) {
            psoparticle& p = td->particles[s][j];
            // Separate variables fix the order of the draws; inside one sum C++ leaves the order
            // of the calls open, and equal seeds could give different runs.
            double r1 = myrand(td->rng), r2 = myrand(td->rng), r3 = myrand(td->rng);
            double r4 = myrand(td->rng), r5 = myrand(td->rng), r6 = myrand(td->rng);
            // A quarter of the old velocity remains, and random pulls lead to the personal best,
            // the slice pair's best and the largest cluster's centre. At x = 0 with vx = 8, bests
            // at 10 and 20, centre at 40, c = 1 and draws of 0.5 it is 7.5 + 2 + 10 + 20 = 39.5,
            // cut to 32 below.
            p.vx = 1.5 * r1 * (p.bestx - p.x) + 0.25 * p.vx + r2 * (sb.bestx - p.x) +
                   c * r3 * (centre.x - p.x);
            p.vy = 1.5 * r4 * (p.besty - p.y) + 0.25 * p.vy + r5 * (sb.besty - p.y) +
                   c * r6 * (centre.y - p.y);
            p.vx = std::max(-kMaxSpeed, std::min(kMaxSpeed, p.vx));
            p.vy = std::max(-kMaxSpeed, std::min(kMaxSpeed, p.vy));
            p.x += p.vx;
            p.y += p.vy;
            // Leaving on one axis replaces both coordinates, and the step repeats until the
            // position is inside the window. The velocity is kept. The number of draws therefore
            // varies, which is one more reason for the threads to take turns.
            while (p.x < td->xmin || p.x > td->xmax || p.y < td->ymin || p.y > td->ymax) {
                int32_t pick;
                random_r(td->rng, &pick);
                const psoparticle& g = clusters[pick % clusters.size()];
                p.x = g.x + kReseedSpread * (myrand(td->rng) - 0.5);
                p.y = g.y + kReseedSpread * (myrand(td->rng) - 0.5);
            }
        }
    }
    passturn(td->turns, td->nthreads);
    return 0;
}

namespace {

// Thread 0 at the end of an iteration: report, and decide whether to stop or to
// drop a cluster.
void enditeration(psothreadd* td, int iteration)
{
    std::ostringstream sizes;
    sizes << "tcache sizes: ";
    for (int s = 0; s < td->nslices; s++)
        sizes << td->caches[s]->scores.size() << " ";
    sizes << "\n";
    say(sizes);
    double v = 0.0;
    for (const psoparticle* p : td->allparticles)
        v += p->vx * p->vx + p->vy * p->vy;
    v /= (double)td->allparticles.size();
    td->itertimer.stop();
    say(line() << iteration << "/" << kLastIteration << " average speed: " << v << " finished in "
               << td->itertimer.getseconds() << "s\n");
    // The count starts at 0 and the test is greater than, so a run that does not slow down ends
    // after iteration 501, its 502nd. Stopping comes first: no cluster is dropped in the last
    // iteration.
    if (v < kStopSpeed || iteration > kLastIteration) {
        *td->stop = 1;
    } else if (td->smallcluster) {
        dropsmallestcluster(*td->clusters, *td->nclusters, *td->bestcluster);
        td->resetclusters = 1;
    }
}

}  // namespace

int pthread_psorun(psothreadd* td)
{
    // A thread sent home leaves before it touches a barrier, since the barriers would wait for a
    // thread that does not exist.
    if (waitgate(td->turns) < 0)
        return -1;
    const int t = td->threadindex;
    waitturn(td->turns, t);
    say(line() << "thread " << t << " running\n");
    passturn(td->turns, td->nthreads);

    td->resetclusters = 1;
    int i = 0;
    for (;;) {
        // stop is written by thread 0 before the barrier that ends an iteration, so all eight read
        // the same value and leave together.
        wait8(td);
        if (*td->stop == 1)
            break;
        if (t == 0) {
            td->scoretimer.reset();
            td->scoretimer.start();
            td->itertimer.reset();
            td->itertimer.start();
        }
        for (int s = 0; s < td->nslices; s++) {
            for (int j = td->first; j < td->last; j++)
                pthread_psoparticle(td, &td->particles[s][j], s);
            // The loop over s is the same in each thread, so the waits match; with six slice pairs
            // they fall after 0 and 4.
            if (s % kSliceStep == 0)
                wait8(td);
        }
        wait8(td);
        // A slice pair's cache is filled by one thread: with ten pairs thread 0 takes 0 and 8. All
        // scores have to be in first, hence the barrier above.
        for (int s = t; s < td->nslices; s += td->nthreads)
            pthread_psotcache(td, s);
        wait8(td);
        if (t == 0) {
            td->scoretimer.stop();
            double sec = td->scoretimer.getseconds();
            say(line() << "mi finished in: " << sec << "s ("
                       << sec / ((double)td->nparticles * td->nslices) << "\n");
        }
        pthread_psocluster(td);
        for (int s = t; s < td->nslices; s += td->nthreads)
            pthread_psobest(td, s);
        if (t == 0)
            pthread_printpsostat(td, i);
        // The update reads the slice bests, bestcluster and entropy, which different threads have
        // just written.
        wait8(td);
        pthread_psoupdate(td);
        wait8(td);
        if (t == 0)
            enditeration(td, i);
        i += 1;
        wait8(td);
    }
    td->finalclustering = 1;
    pthread_psocluster(td);
    // The results describe the final clustering.
    if (t == 0)
        *td->bestcluster = largestcluster(*td->clusters, *td->nclusters);
    wait8(td);
    pthread_barrier_wait(td->barrier9);
    return 0;
}

int pso::mpoptimize(int n, double x0, double y0, double x1, double y1, std::string name,
                    psotracker* trk)
{
    if (checkrun(n, x0, y0, x1, y1, true) != 0)
        return -1;
    nparticles = n;
    xmin = x0;
    ymin = y0;
    xmax = x1;
    ymax = y1;
    tracker = trk;
    clusters.assign(kStartClusters, psoparticle());
    clustersums.clear();
    nclusters = kStartClusters;
    bestcluster = 0;
    entropy = 0.0;
    seed((unsigned int)seedclock(nullptr));
    if (initparticles(n) != 0)
        return -1;
    std::cout << "particles inited\n";
    const int nslices = (int)particles.size();
    // The masked score of every whole shift the particles can reach (positions in
    // the window, rounded), made on all cores before the swarm starts.
    tables = build_score_tables(stack1, stack2, &mask1, &mask2, wholepixel(xmin),
                                wholepixel(ymin), wholepixel(xmax), wholepixel(ymax));

    pthread_barrier_t barrier9;
    pthread_barrier_init(&barrier9, nullptr, kThreads + 1);
    spinbarrier barrier8(kThreads);
    std::vector<psoparticle*> allparticles;
    for (int s = 0; s < nslices; s++)
        for (int j = 0; j < n; j++)
            allparticles.push_back(&particles[s][j]);
    std::vector<std::vector<transformation>> newscores(nslices);
    std::vector<psotrack_cachestat> cachestats;
    for (int s = 0; s < nslices; s++)
        cachestats.push_back(psotrack_cachestat{s, 0, 0.0});
    std::vector<std::vector<psoparticle>> partials(kThreads);
    std::atomic<int> changed(0);
    int stop = 0;
    psoturns turns;
    pthread_mutex_init(&turns.lock, nullptr);
    pthread_cond_init(&turns.changed, nullptr);
    turns.turn = 0;
    turns.gate = 0;

    // A tracked run writes its iterations from a recorder thread; should that thread
    // not start, thread 0 writes them itself.
    psorecorder recorder;
    psorecorder* rec = nullptr;
    if (tracker) {
        recorder.tracker = tracker;
        recorder.done = 0;
        pthread_mutex_init(&recorder.lock, nullptr);
        pthread_cond_init(&recorder.changed, nullptr);
        if (pthread_create(&recorder.thread, nullptr, psorecorder_start, &recorder) == 0)
            rec = &recorder;
        else
            std::cout << "recording in the swarm's thread 0\n";
    }

    std::vector<psothreadd*> threads;
    // With 100 particles the share is 12 and the last thread takes 84 to 99, 16 particles. Below
    // eight particles the share is 0 and the last thread takes them all.
    const int share = n / kThreads;
    for (int m = 0; m < kThreads; m++) {
        psothreadd* td = new psothreadd();
        td->name = name;
        td->threadindex = m;
        td->nthreads = kThreads;
        td->stack1 = stack1;
        td->stack2 = stack2;
        td->barrier8 = &barrier8;
        td->barrier9 = &barrier9;
        td->particles = particles;
        td->caches = caches;
        td->clusters = &clusters;
        td->slicebests = &slicebests;
        td->partials = &partials;
        td->mask1 = &mask1;
        td->mask2 = &mask2;
        td->first = m * share;
        td->last = std::min(td->first + share, n);
        if (m == kThreads - 1)
            td->last = n;
        td->nslices = nslices;
        td->nparticles = n;
        // The pointers set here lead to locals of this function or members of this object; they
        // stay valid because every started thread is joined before the return.
        td->changed = &changed;
        td->stop = &stop;
        td->nclusters = &nclusters;
        td->entropy = &entropy;
        td->bestcluster = &bestcluster;
        td->mi = new mutualinformation();
        td->tables = &tables;
        td->rng = &rng;
        td->finalclustering = 0;
        td->xmin = xmin;
        td->ymin = ymin;
        td->xmax = xmax;
        td->ymax = ymax;
        td->tracker = tracker;
        td->recorder = rec;
        td->resetclusters = 1;
        td->allparticles = allparticles;
        td->newscores = &newscores;
        td->cachestats = &cachestats;
        td->turns = &turns;
        td->smallcluster = 0;
        threads.push_back(td);
        std::cout << td->first << ":" << td->last << "\n";
        std::cout << "thread " << m << " data set\n";
    }

    int started = 0;
    int failed = -1;
    for (int m = 0; m < kThreads; m++) {
        int r = threadstart(&threads[m]->thread, nullptr, psothread_start, threads[m]);
        std::cout << "started thread: " << m << " return: " << r << "\n";
        // The eight-thread barrier could not be passed with a thread missing, so no further thread
        // is started and the gate is opened with -1.
        if (r != 0) {
            failed = m;
            break;
        }
        started++;
    }
    int result = 0;
    if (failed >= 0) {
        // The threads already running wait at the gate; send them home.
        opengate(&turns, -1);
        for (int m = 0; m < started; m++)
            pthread_join(threads[m]->thread, nullptr);
        std::cout << "ERROR could not start swarm thread " << failed << "\n";
        nclusters = 0;
        result = -1;
    } else {
        std::cout << "threads started\n";
        opengate(&turns, 1);
        pthread_barrier_wait(&barrier9);
        for (int m = 0; m < kThreads; m++)
            pthread_join(threads[m]->thread, nullptr);
    }
    // The tracker holds the whole run when mpoptimize returns.
    if (rec) {
        // The swarm threads are joined by now, so no more records arrive; the recorder empties its
        // queue before it ends.
        pthread_mutex_lock(&rec->lock);
        rec->done = 1;
        pthread_cond_broadcast(&rec->changed);
        pthread_mutex_unlock(&rec->lock);
        pthread_join(rec->thread, nullptr);
    }
    // The lock and condition were made for every tracked run, even when the recorder thread did
    // not start.
    if (tracker) {
        pthread_mutex_destroy(&recorder.lock);
        pthread_cond_destroy(&recorder.changed);
    }
    for (psothreadd* td : threads) {
        delete td->mi;
        delete td;
    }
    // Has to come before the tables are cleared, since the candidates are scored from them.
    if (result == 0)
        placeclusters(true);
    tables.clear();
    pthread_mutex_destroy(&turns.lock);
    pthread_cond_destroy(&turns.changed);
    pthread_barrier_destroy(&barrier9);
    return result;
}
