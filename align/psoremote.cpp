// Remote scoring for the single-threaded swarm: the particles whose position is not
// cached become work units that the work distributor hands to its workers.

#include <cmath>
#include <iostream>
#include <mutex>

#include "clustermanager.h"
#include "pso.h"
#include "transcache.h"
#include "workunit.h"

int pso::sendstacks()
{
    manager->setdata(stack1, stack2, &mask1, &mask2);
    return 0;
}

// Units the workers finished are handed over even when -1 is returned, so the caller has to use
// and delete them in both cases.
int pso::runqueue(std::vector<workunit*>& finished)
{
    manager->runjoblist();
    manager->getfinished(finished);
    // With no worker left the queue is not emptied; those positions stay unscored.
    std::vector<workunit*> left;
    {
        // The swap empties the queue in one step under the lock; the units are then deleted
        // without holding it.
        std::lock_guard<std::mutex> hold(manager->joblock);
        left.swap(manager->jobs);
    }
    for (workunit* u : left)
        delete u;
    // The units are freed by now, but left still holds their pointers, so only its size is used
    // from here on.
    if (left.empty())
        return 0;
    std::cout << "ERROR no worker left, " << left.size() << " positions not scored\n";
    return -1;
}

int pso::distributeparticle(int particle, int slice)
{
    psoparticle& p = particles[slice][particle];
    transformation t;
    // floor rounds towards minus infinity, so -0.5 is scored at -1, where a plain cast to int
    // would give 0.
    t.x = std::floor(p.x);
    t.y = std::floor(p.y);
    if (caches[slice]->get(t) == 0) {
        p.score = t.score;
        return 0;
    }
    workunit* u = new workunit();
    u->init((int)t.x, (int)t.y, slice, particle);
    manager->addwork(u);
    return 0;
}

// Runs in three steps: queue the uncached positions, store the returned scores in particles and
// caches, then update the bests. The caches are filled only after the run, so two particles on the
// same uncached shift each queue a unit.
int pso::distributework()
{
    const int nslices = (int)particles.size();
    for (int s = 0; s < nslices; s++)
        for (int j = 0; j < nparticles; j++)
            distributeparticle(j, s);
    std::vector<workunit*> finished;
    int result = runqueue(finished);
    for (workunit* u : finished) {
        int dx = 0, dy = 0, slice = 0, particle = 0;
        double score = 0.0;
        u->getinput(dx, dy, slice, particle);
        u->getresult(score);
        delete u;
        if (slice < 0 || slice >= nslices || particle < 0 || particle >= nparticles) {
            std::cout << "ERROR work unit for slice " << slice << " particle " << particle
                      << " outside the swarm\n";
            continue;
        }
        particles[slice][particle].score = score;
        transformation t;
        t.x = dx;
        t.y = dy;
        t.score = score;
        caches[slice]->add(t);
    }
    for (int s = 0; s < nslices; s++) {
        for (int j = 0; j < nparticles; j++) {
            psoparticle& p = particles[s][j];
            notebest(p, s, std::floor(p.x), std::floor(p.y));
        }
    }
    return result;
}

int pso::remotesums(const std::vector<std::pair<int, int>>& candidates, std::vector<double>& sums)
{
    // Cached positions are summed at once; the others go to the workers, one work
    // unit per candidate and slice pair, the candidate's index in the particle field.
    const int nslices = (int)particles.size();
    sums.assign(candidates.size(), 0.0);
    size_t queued = 0;
    for (size_t i = 0; i < candidates.size(); i++) {
        const tctransform key{(double)candidates[i].first, (double)candidates[i].second};
        for (int s = 0; s < nslices; s++) {
            auto hit = caches[s]->scores.find(key);
            if (hit != caches[s]->scores.end()) {
                sums[i] += hit->second;
                continue;
            }
            workunit* u = new workunit();
            u->init(candidates[i].first, candidates[i].second, s, (int)i);
            manager->addwork(u);
            queued++;
        }
    }
    // With every position cached the sums are complete, and 0 is returned even if no worker is
    // left.
    if (queued == 0)
        return 0;
    std::vector<workunit*> finished;
    int result = runqueue(finished);
    for (workunit* u : finished) {
        int dx = 0, dy = 0, slice = 0, index = 0;
        double score = 0.0;
        u->getinput(dx, dy, slice, index);
        u->getresult(score);
        delete u;
        // A unit counts only if its shift matches the candidate at its index, so that a score is
        // not added to another candidate's sum.
        if (slice < 0 || slice >= nslices || index < 0 || (size_t)index >= candidates.size() ||
            candidates[index] != std::make_pair(dx, dy)) {
            std::cout << "ERROR work unit for slice " << slice << " candidate " << index
                      << " outside the request\n";
            // Dropping a score leaves one candidate's sum incomplete and not comparable with the
            // others, so the whole request fails.
            result = -1;
            continue;
        }
        sums[index] += score;
    }
    return result;
}
