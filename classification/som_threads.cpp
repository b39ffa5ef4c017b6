// The threaded path of the map: n winner-search workers and n training workers,
// each holding every n-th node. The caller and the workers of one kind meet only at
// that kind's barrier (n + 1 parties): the caller's first wait releases the workers
// for one step, its second collects them. Between the two waits the caller touches
// neither the nodes nor the workers' records.

#include <cmath>
#include <iostream>
#include <system_error>

#include "fatal.h"
#include "som.h"

namespace {

const double kPi = 3.141592653589793;

}  // namespace

// The wait before the loop parks a new worker until the caller's first step. Inside the loop, the
// first closing wait hands the result over and the second parks the worker for the next step, so
// run is read only after a release.
void classify_threaded(somclassify_td* td)
{
    pthread_barrier_wait(td->barrier);
    while (td->run == 1) {
        const double* v = *td->curvec;
        // Squared distances are never negative, so -2 cannot be mistaken for a real one, and a
        // worker without nodes reports it unchanged.
        double best = -2;  // none yet
        int bestid = 0;
        for (const auto& [id, w] : td->nodes) {
            double s = 0;
            for (int k = 0; k < td->sz; k++) {
                const double t = w[k] - v[k];
                s += t * t;
            }
            // The strict comparison keeps the earlier node on a tie, which is the lower id because
            // startthreads deals the nodes out in ascending order.
            if (s < best || best < -1) {
                best = s;
                bestid = id;
            }
        }
        td->best = bestid;
        td->bestdist = best;
        pthread_barrier_wait(td->barrier);
        pthread_barrier_wait(td->barrier);
    }
}

// Writes without a lock, since a node belongs to just one training worker and the search workers
// are parked during this step.
void somupdate_threaded(somupdate_td* td)
{
    pthread_barrier_wait(td->barrier);
    while (td->run == 1) {
        const double* v = *td->curvec;
        const int winner = td->winner;
        const double rate = td->rate;
        const double radius = td->radius;
        const long long n = td->map->nodecount;
        for (const auto& [id, w] : td->nodes) {
            // One number for the pair of winner and node, distinct as long as ids stay below n:
            // with n = 216, winner 2 and node 5 give 437. The product is taken in 64 bits because
            // n squared can exceed an int. The table is the worker's own and lasts over steps, so
            // a grid distance is computed once per pair.
            const long long key = (long long)winner * n + id;
            auto it = td->distances.find(key);
            if (it == td->distances.end())
                it = td->distances.emplace(key, std::sqrt(double(td->map->griddist2(winner, id)))).first;
            const double d = it->second;
            // Past this test d / radius lies in [0, 1), so the division below is never by zero.
            // With a radius of 0 not even the winner moves.
            if (!(d < radius))
                continue;
            double h = 1;
            // The pull falls from 1 at the winner towards 0 at the radius: d = 3 and radius = 6
            // give sin(pi/2) / (pi/2), about 0.64. At d = 0 the formula would be 0 / 0, hence the
            // preset 1.
            if (d != 0) {
                const double pr = kPi * (d / radius);
                h = std::sin(pr) / pr;
            }
            for (int k = 0; k < td->sz; k++) {
                const double t = w[k] + h * rate * (v[k] - w[k]);
                w[k] = t < 0 ? 0 : t;
            }
        }
        pthread_barrier_wait(td->barrier);
        pthread_barrier_wait(td->barrier);
    }
}

void* classify_threaded_start(void* td)
{
    classify_threaded(static_cast<somclassify_td*>(td));
    return nullptr;
}

void* somupdate_start(void* td)
{
    somupdate_threaded(static_cast<somupdate_td*>(td));
    return nullptr;
}

// The workers get bare pointers to the weights and a copy of sz, so nodes must be neither added
// nor removed until endthreads has run.
int som::startthreads(int n)
{
    if (!classifytds.empty() || !updatetds.empty()) {
        std::cout << "ERROR threads not ended\n";
        fatal_exit(1);
    }
    if (n < 1)
        return -1;
    for (int i = 0; i < n; i++) {
        auto c = std::make_unique<somclassify_td>();
        // The address of the member, not its value: setting curvec once per step reaches all
        // workers.
        c->curvec = &curvec;
        c->barrier = &classifybarrier;
        c->best = 0;
        c->bestdist = -2;
        c->sz = sz;
        c->run = 1;
        classifytds.push_back(std::move(c));
        auto u = std::make_unique<somupdate_td>();
        u->curvec = &curvec;
        u->barrier = &updatebarrier;
        u->winner = 0;
        u->winnercoords = nullptr;
        u->rate = 0;
        u->radius = 0;
        u->sz = sz;
        u->run = 1;
        u->map = this;
        updatetds.push_back(std::move(u));
    }
    pthread_barrier_init(&classifybarrier, nullptr, unsigned(n) + 1);
    pthread_barrier_init(&updatebarrier, nullptr, unsigned(n) + 1);
    int k = 0;
    // Dealt out in turn to keep the loads even: 216 nodes on 5 workers give the first 44 and the
    // others 43. The lists must be complete before the threads start, as they are read without a
    // lock.
    for (const auto& [id, w] : nodes) {
        classifytds[k % n]->nodes.emplace_back(id, w.get());
        updatetds[k % n]->nodes.emplace_back(id, w.get());
        k++;
    }
    try {
        for (int i = 0; i < n; i++) {
            classifytds[i]->thread = std::thread(classify_threaded_start, classifytds[i].get());
            updatetds[i]->thread = std::thread(somupdate_start, updatetds[i].get());
        }
    } catch (std::system_error& e) {
        // The barriers count every worker: without all of them no step could end.
        std::cout << "ERROR cannot start the map's worker threads: " << e.what() << "\n";
        fatal_exit(1);
    }
    return 0;
}

// Each worker finds the winner among its own nodes, and the caller then picks the best of these.
// On a tie the worker with the lower index wins, which need not be the lower id.
int som::classifyt(double* v, std::vector<int>& coords)
{
    if (classifytds.empty())
        return classify(v, coords);  // no workers: the plain search
    curvec = v;
    pthread_barrier_wait(&classifybarrier);
    pthread_barrier_wait(&classifybarrier);
    int best = 0;
    double bestd = -1;
    bool have = false;
    for (const auto& td : classifytds) {
        if (td->nodes.empty())
            continue;  // a worker without nodes has no winner
        if (!have || td->bestdist < bestd) {
            best = td->best;
            bestd = td->bestdist;
            have = true;
        }
    }
    bestdist = bestd;
    coords.assign(ndims, 0);
    if (ndims > 0)
        decode(best, coords.data());
    return best;
}

// The search finishes before the training workers are released, so no weight is read while it
// changes. wc is local, so winnercoords is valid only during this call.
int som::updatet(double x, double* v)
{
    if (updatetds.empty())
        return update(x, v);  // no workers: the plain step
    std::vector<int> wc;
    const int w = classifyt(v, wc);
    printwinner(w, wc);
    curvec = v;
    const double rate = rateat(x);
    const double radius = radiusat(x);
    for (const auto& td : updatetds) {
        td->winner = w;
        td->winnercoords = &wc;
        td->rate = rate;
        td->radius = radius;
    }
    pthread_barrier_wait(&updatebarrier);
    pthread_barrier_wait(&updatebarrier);
    return 0;
}

// Call it between steps, when all workers are parked at the release wait. Clearing run before the
// waits makes them leave the loop on release, so one wait per barrier is enough here.
int som::endthreads()
{
    if (classifytds.empty() && updatetds.empty())
        return 0;
    for (const auto& td : classifytds)
        td->run = 0;
    for (const auto& td : updatetds)
        td->run = 0;
    pthread_barrier_wait(&updatebarrier);
    pthread_barrier_wait(&classifybarrier);
    // Joined before the records and barriers go away, because a worker still uses both while it
    // leaves its last wait.
    for (const auto& td : classifytds)
        td->thread.join();
    for (const auto& td : updatetds)
        td->thread.join();
    classifytds.clear();
    updatetds.clear();
    pthread_barrier_destroy(&classifybarrier);
    pthread_barrier_destroy(&updatebarrier);
    return 0;
}
