/*
 * Memoises scores in an ordered map: add fills it, and get reads it and counts lookups and hits
 * for hitfrequency.
 */
#include "transcache.h"

transcache::transcache() : hits(0), lookups(0) {}

int transcache::get(transformation& t)
{
    // Relaxed order is enough, since the counter publishes no other data.
    lookups.fetch_add(1, std::memory_order_relaxed);
    auto it = scores.find(tctransform{t.x, t.y});
    if (it == scores.end())
        return -1;
    hits.fetch_add(1, std::memory_order_relaxed);
    t.score = it->second;
    return 0;
}

int transcache::add(transformation& t)
{
    scores[tctransform{t.x, t.y}] = t.score;
    return 0;
}

double transcache::hitfrequency()
{
    int n = lookups.load();
    if (n == 0)
        return 0.0;
    // The casts keep the fraction: 3 hits in 4 lookups give 0.75, not 0.
    return (double)hits.load() / (double)n;
}

int transcache::resetfreq()
{
    hits = 0;
    lookups = 0;
    return 0;
}

int transcache::getkeys(std::set<std::pair<double, double>>& keys)
{
    for (const auto& e : scores)
        keys.insert(std::make_pair(e.first.x, e.first.y));
    return 0;
}
