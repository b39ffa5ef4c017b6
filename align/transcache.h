#ifndef TRANSCACHE_H
#define TRANSCACHE_H

#include <atomic>
#include <map>
#include <set>
#include <utility>

#include "transformation.h"

// A whole-pixel translation of x rows and y columns: the key of a transcache.
struct tctransform {
    double x;
    double y;
};

// Key order: by x, then by y, with the ordinary less-than on doubles.
struct tctlt {
    bool operator()(const tctransform& a, const tctransform& b) const
    {
        if (a.x < b.x) return true;
        if (b.x < a.x) return false;
        return a.y < b.y;
    }
};

// The score of every translation one slice pair of the swarm has already scored,
// so that a particle landing on a known position takes the stored score.
//
// Callers build the keys from whole-pixel positions; the cache compares the doubles
// exactly. There is no lock: get() may run in many threads at once (it never changes
// the map and its counters are atomic), while add() and the counter reads and resets
// must run alone, separated from the lookups by a barrier.
class transcache {
public:
    std::map<tctransform, double, tctlt> scores;  // stored score per position
    std::atomic<int> hits;                        // lookups that found their position
    std::atomic<int> lookups;                     // lookups since the last reset

    transcache();
    transcache(const transcache&) = delete;
    transcache& operator=(const transcache&) = delete;

    // Looks up (t.x, t.y). Found: copies the score into t.score and returns 0.
    // Not found: returns -1 and leaves t alone. Either way counts one lookup.
    int get(transformation& t);
    // Stores t.score under (t.x, t.y), replacing any score stored there.
    int add(transformation& t);
    // hits / lookups, or 0 before the first lookup since the last reset.
    double hitfrequency();
    // Sets both counters to 0; the scores stay.
    int resetfreq();
    // Inserts the key of every stored position into keys (not emptied first).
    int getkeys(std::set<std::pair<double, double>>& keys);
};

#endif
