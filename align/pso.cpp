/*
 * Searches for the pixel shift that best registers two stacks of slices, using a particle swarm in
 * which every slice pair has its own particles. init() takes the stacks and masks; optimize() then
 * repeats a cycle of scoring the particles, grouping those of all pairs with kmeans(), choosing
 * the fullest group in findbestcluster() and moving everything with updateparticle(). Scores are
 * remembered per pair in caches, with tables as a second source when no manager is given. When the
 * movement settles, placeclusters() puts each populated cluster on the whole shift with the
 * highest score summed over all pairs, and the getresult() functions read the clusters afterwards.
 */
#include "pso.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "mutualinformation.h"
#include "parallel.h"
#include "psothread.h"
#include "timer.h"
#include "transcache.h"

namespace {

const int kStartClusters = 10;
const int kMaxIterations = 250;
const int kConvergenceStart = 5;    // passing iterations needed from the start, minus one
const int kConvergenceRestart = 10; // ... and after a failing one
const double kConvergenceShare = 0.6;
const double kSmallClusterShare = 0.05;
const int kReduceAfter = 5;         // iterations between cluster reductions
const double kMaxSpeed = 32.0;

}  // namespace

// Without a manager scoring stays in this process. The clock and the thread starter are held as
// function pointers, so calls through them can be redirected without changing the code.
pso::pso()
    : nparticles(0),
      nclusters(0),
      bestcluster(0),
      gooddistribution(0),
      entropy(0.0),
      xmin(0.0),
      ymin(0.0),
      xmax(0.0),
      ymax(0.0),
      manager(nullptr),
      sincereduce(0),
      tracker(nullptr),
      seedclock(::time),
      threadstart(pthread_create)
{
    seed(1);  // as random() is before any srandom
}

pso::~pso()
{
    del();
}

// initstate_r expects the state pointer inside rng to be null beforehand, hence the clearing.
// Afterwards rng points into rngstate, so the two must stay together in the same object.
void pso::seed(unsigned int s)
{
    std::memset(&rng, 0, sizeof rng);
    std::memset(rngstate, 0, sizeof rngstate);
    initstate_r(s, rngstate, sizeof rngstate, &rng);
}

// random_r yields 0 to 2^31 - 1, so the remainders taken from a draw are never negative and can
// serve directly as indexes and offsets.
long pso::draw()
{
    int32_t r;
    random_r(&rng, &r);
    return r;
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3, whereas the floor used while
// scoring gives 2 and -3.
int pso::wholepixel(double v)
{
    return (int)std::round(v);
}

// Only the slice pointers are stored, so the images must outlive every later optimize() and remain
// owned by the caller. Results of an earlier run are dropped first because their scores belong to
// the old stacks.
int pso::init(std::vector<image2d*> s1, std::vector<image2d*> s2, image2d& m1, image2d& m2)
{
    del();
    stack1 = s1;
    stack2 = s2;
    mask1.load(&m1);
    mask2.load(&m2);
    return 0;
}

// Frees the per-run particles and caches and empties the vectors, so a second call does nothing.
// The stacks, masks and clusters stay, which is why initparticles() can call this in the middle of
// setting up a run.
int pso::del()
{
    for (psoparticle* p : particles)
        delete[] p;
    for (transcache* c : caches)
        delete c;
    particles.clear();
    caches.clear();
    slicebests.clear();
    tables.clear();
    return 0;
}

// Takes its numbers from the same generator as draw(), so one seed governs placement, cluster
// seeding and movement together.
double pso::rand()
{
    return myrand(&rng);
}

// Rejects a run before optimize() changes any state. A second stack longer than the first is
// accepted; its surplus slices are not used.
int pso::checkrun(int n, double x0, double y0, double x1, double y1, bool masked)
{
    // The test below is written as a negated conjunction so that a NaN bound, for which every
    // comparison is false, is rejected too. A window from 0 to 0.5 also fails, as its whole width
    // would be 0 and a remainder by 0 is undefined.
    double wx = x1 - x0;
    double wy = y1 - y0;
    // Placement draws positions modulo the window's whole width and height.
    if (!(wx >= 1.0 && wy >= 1.0 && wx < 2147483647.0 && wy < 2147483647.0)) {
        std::cout << "ERROR search window too small: " << x0 << " " << y0 << " " << x1 << " "
                  << y1 << "\n";
        return -1;
    }
    if (n < 1) {
        std::cout << "ERROR no particles: " << n << "\n";
        return -1;
    }
    if (stack1.empty()) {
        std::cout << "ERROR no slice pairs\n";
        return -1;
    }
    if (stack2.size() < stack1.size()) {
        std::cout << "ERROR second stack has " << stack2.size() << " slices, expecting "
                  << stack1.size() << "\n";
        return -1;
    }
    // The masked score reads each mask over its image's area.
    if (masked) {
        for (size_t s = 0; s < stack1.size(); s++) {
            if (stack1[s]->height != mask1.height || stack1[s]->width != mask1.width ||
                stack2[s]->height != mask2.height || stack2[s]->width != mask2.width) {
                std::cout << "ERROR mask size does not match slice " << s << "\n";
                return -1;
            }
        }
    }
    return 0;
}

// The del() here also empties the score tables, so optimize() has to build them after this call,
// not before.
int pso::initparticles(int n)
{
    del();
    int wx = (int)(xmax - xmin);
    int wy = (int)(ymax - ymin);
    std::cout << "search window: " << xmin << " " << ymin << " " << xmax << " " << ymax << "\n";
    std::cout << "\t" << wx << " " << wy << "\n";
    if (wx < 1 || wy < 1 || n < 1) {
        std::cout << "ERROR search window too small or no particles\n";
        return -1;
    }
    for (size_t s = 0; s < stack1.size(); s++) {
        psoparticle* arr = new psoparticle[n];
        particles.push_back(arr);
        caches.push_back(new transcache());
        slicebests.push_back(psoparticle());
        for (int j = 0; j < n; j++) {
            psoparticle& p = arr[j];
            // With xmin = -10 and xmax = 10, wx is 20 and the start lies in -10 .. 9; the upper
            // edge is reached only by moving. Start speeds are whole numbers from -5 to 4. The
            // order of the four draws matters for repeating a run from the same seed.
            p.x = xmin + (double)(draw() % wx);
            p.y = ymin + (double)(draw() % wy);
            p.vx = (double)(draw() % 10) - 5.0;
            p.vy = (double)(draw() % 10) - 5.0;
            p.index = j;
            p.slice = (int)s;
            p.bestx = p.besty = p.bestscore = 0.0;
            // No cluster yet: the first assignment counts every particle as moved.
            p.cluster = -1;
        }
    }
    return 0;
}

// Scores the whole shift below the particle's position, so all particles within one pixel cell
// share a score: 3.7 counts as 3 and -0.5 as -1. The score comes from the pair's cache, else its
// table, else a direct unmasked computation.
int pso::calcparticle(psoparticle* p, int slice)
{
    transformation t;
    t.x = std::floor(p->x);
    t.y = std::floor(p->y);
    // A non-zero return is a miss. The new score is added even when it came from a table, so the
    // cache also records which shifts were visited, and optimize() prints that coverage at the
    // end.
    if (caches[slice]->get(t) != 0) {
        const scoretable* table = (size_t)slice < tables.size() ? tables[slice].get() : nullptr;
        if (table && table->has((int)t.x, (int)t.y)) {
            t.score = table->at((int)t.x, (int)t.y);
        } else {
            mutualinformation mi;
            t.score = mi.miscore(*stack1[slice], *stack2[slice], (int)t.x, (int)t.y);
        }
        caches[slice]->add(t);
    }
    p->score = t.score;
    notebest(*p, slice, t.x, t.y);
    return 0;
}

// Expects p.score to be set already, and updates the particle's own best and the best of its slice
// pair. The comparisons are strict, so an equal score keeps the earlier position and a score of 0
// is never recorded.
void pso::notebest(psoparticle& p, int slice, double x, double y)
{
    // The bests keep the position that was scored, so they can be revisited.
    if (p.score > p.bestscore) {
        p.bestscore = p.score;
        p.bestx = x;
        p.besty = y;
    }
    psoparticle& sb = slicebests[slice];
    if (p.score > sb.bestscore) {
        sb.bestscore = p.score;
        sb.bestx = x;
        sb.besty = y;
    }
}

// Compares squared distances, which order the same way as the distances themselves. On a tie the
// lowest index wins, which keeps assignments from flickering between passes.
int pso::closestcluster(psoparticle& p)
{
    int best = 0;
    double bestd = 0.0;
    for (size_t c = 0; c < clusters.size(); c++) {
        double dx = p.x - clusters[c].x;
        double dy = p.y - clusters[c].y;
        double d = dx * dx + dy * dy;
        if (c == 0 || d < bestd) {
            best = (int)c;
            bestd = d;
        }
    }
    return best;
}

// Groups the particles of all slice pairs by their current position, not by their best one. Each
// call starts from fresh random centres and leaves the member count in score and the best single
// score among the members in bestscore.
int pso::kmeans()
{
    // findbestcluster() has moved the small clusters to the end and lowered nclusters, so cutting
    // the tail removes exactly those.
    if ((int)clusters.size() > nclusters)
        clusters.resize(nclusters);
    size_t k = clusters.size();
    size_t nslices = particles.size();
    // Puts a centre on a randomly chosen particle. The two draws are separate statements so that
    // their order is fixed.
    auto seed = [&](psoparticle& c) {
        long a = draw();
        long b = draw();
        psoparticle& p = particles[a % nslices][b % nparticles];
        c.x = p.x;
        c.y = p.y;
    };
    for (psoparticle& c : clusters)
        seed(c);

    std::vector<double> sx(k), sy(k);
    std::vector<int> count(k);
    for (int i = 0;; i++) {
        for (size_t j = 0; j < k; j++) {
            // Numbers are renewed to match the positions, since a reduction may have reordered the
            // records. The bests restart because they must describe this pass's members only.
            clusters[j].cluster = (int)j;
            clusters[j].bestscore = clusters[j].bestx = clusters[j].besty = 0.0;
        }
        int changed = 0;
        std::fill(sx.begin(), sx.end(), 0.0);
        std::fill(sy.begin(), sy.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        for (size_t s = 0; s < nslices; s++) {
            for (int j = 0; j < nparticles; j++) {
                psoparticle& p = particles[s][j];
                int c = closestcluster(p);
                if (c != p.cluster)
                    changed++;
                p.cluster = c;
                psoparticle& r = clusters[c];
                if (p.bestscore > r.bestscore) {
                    r.bestscore = p.bestscore;
                    r.bestx = p.bestx;
                    r.besty = p.besty;
                }
                sx[c] += p.x;
                sy[c] += p.y;
                count[c]++;
            }
        }
        for (size_t j = 0; j < k; j++) {
            clusters[j].score = (double)count[j];
            if (count[j] > 0) {
                clusters[j].x = sx[j] / count[j];
                clusters[j].y = sy[j] / count[j];
            } else {
                // An empty cluster has no mean to move to, so it gets a new random centre and may
                // win members in the next pass.
                seed(clusters[j]);
            }
        }
        // At least three passes run. After that they go on while more than two particles change
        // cluster, up to a limit of 102 passes (i = 0 to 101), so an oscillating assignment still
        // ends.
        if (!(i < 2 || (i <= 100 && changed > 2)))
            break;
    }
    return 0;
}

// Reads the member counts left by kmeans() and sets bestcluster, entropy and gooddistribution,
// which steer updateparticle() and the convergence test. Every few iterations it also marks small
// clusters for removal.
int pso::findbestcluster()
{
    std::cout << "finding best cluster\n\t";
    size_t k = clusters.size();
    double total = (double)nparticles * (double)particles.size();
    bestcluster = 0;
    for (size_t j = 1; j < k; j++)
        if (clusters[j].score > clusters[bestcluster].score)
            bestcluster = (int)j;
    // Entropy of the cluster sizes: 0 when one cluster holds everything, log(k) when all are
    // equal. Empty clusters are skipped because log(0) is not finite.
    double h = 0.0;
    for (size_t j = 0; j < k; j++) {
        double p = clusters[j].score / total;
        if (p > 0)
            h -= p * std::log(p);
    }
    // With 4 slice pairs of 100 particles each, a cluster with fewer than 20 members counts as
    // small.
    double threshold = kSmallClusterShare * (double)particles.size() * nparticles;
    int small = 0;
    double sum = 0.0;
    for (size_t j = 0; j < k; j++) {
        if (clusters[j].score < threshold)
            small++;
        sum += clusters[j].score;
    }
    double mean = sum / (double)k;
    double var = 0.0;
    for (size_t j = 0; j < k; j++)
        var += (mean - clusters[j].score) * (mean - clusters[j].score);
    // This is the standard deviation of the cluster sizes. The distribution is good when no other
    // cluster comes within d of the largest: sizes 60, 20, 20 give d = 18.9 and a limit of 41.1,
    // so they pass; 45, 35, 20 give 10.3 and 34.7, so 35 fails them.
    double d = std::sqrt(var / (double)k);
    double largest = clusters[bestcluster].score;
    gooddistribution = 1;
    for (size_t j = 0; j < k; j++)
        if ((int)j != bestcluster && clusters[j].score > largest - d)
            gooddistribution = 0;
    std::cout << "\n";
    std::cout << "variance: " << d << " good distribution: " << gooddistribution << "\n";
    std::cout << "\t" << h << "\n";
    entropy = h;

    // The counter grows once per iteration in optimize(), so the first reduction can happen in the
    // seventh. It is reset only when something was removed; otherwise the check repeats in each
    // following iteration.
    if (sincereduce > kReduceAfter) {
        // At least one cluster survives: with at most ten clusters the largest holds a tenth of
        // the particles or more, above the 5% limit.
        nclusters = (int)k - small;
        if (small > 0) {
            // The next kmeans() keeps only the first nclusters records, so the small
            // clusters are moved behind the others (keeping their order otherwise).
            psoparticle best = clusters[bestcluster];
            // The partition changes indexes, so the best cluster is found again by the number
            // kmeans() gave it. It is never small and therefore stays within the first nclusters
            // records.
            std::stable_partition(clusters.begin(), clusters.end(),
                                  [&](const psoparticle& c) { return c.score >= threshold; });
            for (size_t j = 0; j < k; j++)
                if (clusters[j].cluster == best.cluster) {
                    bestcluster = (int)j;
                    break;
                }
            sincereduce = 0;
        }
    }
    return 0;
}

// Moves one particle by a quarter of its old velocity plus random pulls towards its own best, its
// slice pair's best and the centre of the largest cluster. The last pull is what couples the slice
// pairs to each other.
int pso::updateparticle(psoparticle* p)
{
    size_t k = clusters.size();
    // The cluster pull grows as the swarm concentrates: 0 for equal clusters, up to 4 when one
    // holds everything. With k = 10 and the particles split evenly over two clusters, entropy is
    // 0.693 and c is 4 * (1 - 0.301) = 2.8. A single cluster is handled apart because log(1) = 0
    // would be the divisor.
    double c = (k == 1) ? 1.0 : 4.0 * (1.0 - entropy / std::log((double)k));
    double r1 = rand(), r2 = rand(), r3 = rand(), r4 = rand(), r5 = rand(), r6 = rand();
    const psoparticle& sb = slicebests[p->slice];
    const psoparticle& cb = clusters[bestcluster];
    p->vx = 1.5 * r1 * (p->bestx - p->x) + 0.25 * p->vx + 1.5 * r2 * (sb.bestx - p->x) +
            c * r3 * (cb.x - p->x);
    p->vy = 1.5 * r4 * (p->besty - p->y) + 0.25 * p->vy + 1.5 * r5 * (sb.besty - p->y) +
            c * r6 * (cb.y - p->y);
    // The limit applies per axis, so one step moves at most 32 rows and 32 columns.
    p->vx = std::max(-kMaxSpeed, std::min(kMaxSpeed, p->vx));
    p->vy = std::max(-kMaxSpeed, std::min(kMaxSpeed, p->vy));
    p->x += p->vx;
    p->y += p->vy;
    // A particle that leaves the window is put on its edge and loses its speed on that axis.
    // Keeping positions inside matters because the score tables cover only the window's whole
    // shifts.
    if (p->x < xmin) {
        p->x = xmin;
        p->vx = 0.0;
    }
    if (p->x > xmax) {
        p->x = xmax;
        p->vx = 0.0;
    }
    if (p->y < ymin) {
        p->y = ymin;
        p->vy = 0.0;
    }
    if (p->y > ymax) {
        p->y = ymax;
        p->vy = 0.0;
    }
    return 0;
}

// Runs the whole search in the window. A null m scores in this process without masks; otherwise
// the stacks are sent out, distributework() does the scoring and the masks must match the slices.
// Returns -1 when the checks, the distribution or the final placement fail.
int pso::optimize(int n, double x0, double y0, double x1, double y1, clustermanager* m)
{
    if (checkrun(n, x0, y0, x1, y1, m != nullptr) != 0)
        return -1;
    xmin = x0;
    ymin = y0;
    xmax = x1;
    ymax = y1;
    manager = m;
    if (manager)
        sendstacks();
    nparticles = n;
    clusters.assign(kStartClusters, psoparticle());
    clustersums.clear();
    nclusters = kStartClusters;
    // Seeding from the clock makes runs differ; it has to come before initparticles(), which makes
    // the first draws.
    seed((unsigned int)seedclock(nullptr));
    if (initparticles(n) != 0)
        return -1;
    sincereduce = 0;
    int counter = kConvergenceStart;
    size_t nslices = particles.size();
    // The unmasked score of every whole shift the search can reach (positions are
    // keyed by the whole number below), unless the work goes to remote workers.
    if (!manager)
        tables = build_score_tables(stack1, stack2, nullptr, nullptr, (int)std::floor(xmin),
                                    (int)std::floor(ymin), (int)std::floor(xmax),
                                    (int)std::floor(ymax));

    for (int itr = 0; itr < kMaxIterations; itr++) {
        std::cout << "calc particle\n";
        timer t;
        t.reset();
        t.start();
        if (!manager) {
            for (size_t s = 0; s < nslices; s++)
                for (int j = 0; j < n; j++)
                    calcparticle(&particles[s][j], (int)s);
        } else if (distributework() != 0) {
            return -1;
        }
        t.stop();
        std::cout << "mutual information calculations done in " << t.getseconds() << "s ("
                  << t.getseconds() / ((double)nslices * n) << ")s\n";

        kmeans();
        findbestcluster();
        for (size_t s = 0; s < nslices; s++)
            for (int j = 0; j < n; j++)
                updateparticle(&particles[s][j]);

        std::cout << "itr: " << itr << "\n";
        for (size_t j = 0; j < clusters.size(); j++) {
            const psoparticle& c = clusters[j];
            if ((int)j == bestcluster)
                std::cout << "*";
            std::cout << "\t" << j << ":" << c.bestx << " " << c.besty << " : " << c.bestscore
                      << " - " << c.x << " " << c.y << " - " << c.score << "\n";
        }
        size_t k = clusters.size();
        double factor = (k == 1) ? 1.0 : 4.0 * (1.0 - entropy / std::log((double)k));
        std::cout << "entropy: " << entropy << "\n";
        std::cout << "cluster contributeion: " << factor << "\n";

        // Converged when most particles of most slice pairs barely move.
        std::vector<double> speeds;
        // For n = 100 this is index 60. The share is below 1, so the index stays inside the array
        // for any n of at least 1.
        size_t at = (size_t)std::floor(kConvergenceShare * n);
        for (size_t s = 0; s < nslices; s++) {
            // This reorders the particle array itself, so from here on a particle's place need not
            // equal its index field.
            std::sort(particles[s], particles[s] + n, particle_cmp);
            const psoparticle& p = particles[s][at];
            speeds.push_back(p.vx * p.vx + p.vy * p.vy);
        }
        std::sort(speeds.begin(), speeds.end());
        // With 4 slice pairs this is index 2, so three of the four values must lie below the
        // limit. The values are squared speeds; below 1 means less than one pixel per iteration.
        double v = speeds[(size_t)std::floor(kConvergenceShare * nslices)];
        std::cout << "convergance check: " << v << "\n";
        sincereduce += 1;
        if (v < 1 && gooddistribution == 1) {
            counter -= 1;
            // Six passing iterations in a row end the search from the start, eleven after any
            // failing one, so a brief lull does not stop it.
            if (counter < 0)
                break;
        } else {
            counter = kConvergenceRestart;
        }
    }

    std::cout << "search space covered:\n";
    for (size_t s = 0; s < nslices; s++)
        std::cout << s << " : "
                  << (double)caches[s]->scores.size() / ((ymax - ymin) * (xmax - xmin)) << "\n";
    // The tables must last until the placement is done, because summedscore() reads them;
    // getresult() needs only the clusters.
    const int placed = placeclusters(false);
    tables.clear();
    return placed;
}

// Adds up one shift's score over all slice pairs, taking each from the cache, then the table, then
// a direct computation. It does not store what it computes: placeclusters() calls it from
// parallel_for, where the caches are shared.
double pso::summedscore(int x, int y, bool masked, mutualinformation& mi)
{
    double sum = 0.0;
    const tctransform key{(double)x, (double)y};
    for (size_t s = 0; s < particles.size(); s++) {
        const transcache* cache = caches[s];
        auto hit = cache->scores.find(key);
        if (hit != cache->scores.end()) {
            sum += hit->second;
            continue;
        }
        const scoretable* table = s < tables.size() ? tables[s].get() : nullptr;
        if (table && table->has(x, y))
            sum += table->at(x, y);
        else if (masked)
            sum += mi.miscore(*stack1[s], *stack2[s], mask1, mask2, x, y);
        else
            sum += mi.miscore(*stack1[s], *stack2[s], x, y);
    }
    return sum;
}

// Moves each cluster to its best candidate shift and stores that sum in clustersums. The flag
// nearest selects both rounding instead of floor and the masked score for sums computed here. Only
// x and y change; the bests from kmeans() stay.
int pso::placeclusters(bool nearest)
{
    // The whole shifts the search could score: positions in [min, max] keyed by
    // rounding, or by the whole number below.
    auto whole = [nearest](double v) { return nearest ? wholepixel(v) : (int)std::floor(v); };
    const int xlo = whole(xmin), xhi = whole(xmax), ylo = whole(ymin), yhi = whole(ymax);
    const int k = std::min(nclusters, (int)clusters.size());
    clustersums.assign(k, 0.0);
    std::vector<std::set<std::pair<int, int>>> candidates(k);
    std::vector<int> members(k, 0);
    for (size_t s = 0; s < particles.size(); s++) {
        for (int j = 0; j < nparticles; j++) {
            const psoparticle& p = particles[s][j];
            // Particles whose cluster lies beyond the nclusters kept have no record to contribute
            // to.
            if (p.cluster < 0 || p.cluster >= k)
                continue;
            members[p.cluster]++;
            // A particle that never scored above 0 has no best position yet.
            if (p.bestscore > 0)
                candidates[p.cluster].insert({(int)p.bestx, (int)p.besty});
        }
    }
    for (int c = 0; c < k; c++) {
        // Without members there are no candidates, so such a cluster keeps its centre and ends
        // with a sum of 0.
        if (members[c] == 0)
            continue;
        const psoparticle& r = clusters[c];
        const int cx = wholepixel(r.x), cy = wholepixel(r.y);
        // Half the side of the box searched around the centre: twice the square root of the value,
        // at least 2. A vx of 9 gives 6 rows each way, anything under 2.25 gives 2. The loops cut
        // the box to the window.
        const int hx = std::max(2, (int)std::floor(2.0 * std::sqrt(std::max(0.0, r.vx))));
        const int hy = std::max(2, (int)std::floor(2.0 * std::sqrt(std::max(0.0, r.vy))));
        for (int x = std::max(xlo, cx - hx); x <= std::min(xhi, cx + hx); x++)
            for (int y = std::max(ylo, cy - hy); y <= std::min(yhi, cy + hy); y++)
                candidates[c].insert({x, y});
    }

    // Every candidate of every cluster, scored once.
    std::set<std::pair<int, int>> all;
    for (const auto& set : candidates)
        all.insert(set.begin(), set.end());
    // Clusters may share candidates; the set removes duplicates and leaves the shifts sorted,
    // which the lower_bound lookup below relies on.
    std::vector<std::pair<int, int>> shifts(all.begin(), all.end());
    std::vector<double> sums(shifts.size(), 0.0);
    if (manager) {
        if (remotesums(shifts, sums) != 0)
            return -1;
    } else {
        bool everytable = !tables.empty();
        for (const auto& t : tables)
            everytable = everytable && t != nullptr;
        parallel_for(shifts.size(), everytable ? 1 : 0, [&](size_t i) {
            // Each task has its own scorer and writes only its own element of sums, so tasks do
            // not touch each other's data.
            mutualinformation mi;
            sums[i] = summedscore(shifts[i].first, shifts[i].second, nearest, mi);
        });
    }

    for (int c = 0; c < k; c++) {
        // Starting below 0 lets a candidate with sum 0 be chosen. On equal sums the first in order
        // of x, then y, stays.
        double best = -1.0;
        for (const auto& shift : candidates[c]) {
            const size_t i = std::lower_bound(shifts.begin(), shifts.end(), shift) - shifts.begin();
            if (sums[i] > best) {
                best = sums[i];
                clusters[c].x = shift.first;
                clusters[c].y = shift.second;
            }
        }
        clustersums[c] = std::max(best, 0.0);
    }
    return 0;
}

// Lists the clusters kept, with the shifts set by placeclusters(). The score given out is the
// member count, not a similarity; the similarity summed over the pairs goes to sums when that is
// not null.
int pso::getresult(std::vector<transformation>& out, std::vector<double>* sums)
{
    out.clear();
    std::cout << "getting " << nclusters << " results\n";
    std::vector<std::pair<transformation, double>> results;
    for (int i = 0; i < nclusters && i < (int)clusters.size(); i++) {
        const psoparticle& c = clusters[i];
        transformation t;
        t.score = c.score;
        t.x = c.x;
        t.y = c.y;
        t.varx = c.vx;
        t.vary = c.vy;
        results.push_back({t, i < (int)clustersums.size() ? clustersums[i] : 0.0});
        std::cout << c.x << " " << c.y << " " << c.score << "\n";
    }
    // Shift and sum are sorted as pairs, so sums[i] belongs to out[i]. Clusters that compare equal
    // keep their order.
    std::stable_sort(results.begin(), results.end(),
                     [](const std::pair<transformation, double>& a,
                        const std::pair<transformation, double>& b) { return a.first < b.first; });
    if (sums)
        sums->clear();
    for (const auto& r : results) {
        out.push_back(r.first);
        if (sums)
            sums->push_back(r.second);
    }
    return 0;
}

// Gives the best position kmeans() found among the largest cluster's members, with its score from
// a single slice pair, so it can differ from the placed shift in the list. Before any run there
// are no clusters: it returns -1 and leaves the arguments alone.
int pso::getresult(double& x, double& y, double& score)
{
    if (bestcluster < 0 || bestcluster >= (int)clusters.size())
        return -1;
    x = clusters[bestcluster].bestx;
    y = clusters[bestcluster].besty;
    score = clusters[bestcluster].bestscore;
    return 0;
}
