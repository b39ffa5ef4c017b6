#ifndef SOM_H
#define SOM_H

// A self-organising map: a grid of nodes in D dimensions, each holding a weight
// vector of sz doubles, trained one vector at a time on the records of a record file
// and saved to (and resumed from) its map state file (layout in som_state.cpp).
//
//     som map;
//     std::vector<int> dims = {6, 6, 6};
//     map.init(&records, 38, dims);          // a new map of random nodes
//     map.run("map.xml");                    // one training run, saved
//
//     som trained;
//     trained.init(nullptr, "map.xml");      // load a map to classify with
//     std::vector<int> c;
//     int id = trained.classify(v, c);       // winner and its grid coordinates
//
// Node ids: node (c[0], ..., c[D-1]) has the id sum of c[j] x dimmult[j], with
// dimmult[D-1] = 1 and dimmult[j] = dimmult[j+1] x dims[j+1]: the last coordinate
// varies fastest. Grid distances are Euclidean distances between coordinates.
//
// The map owns its nodes, its node table, its cache and its worker records. Fatal
// data errors (a map whose node ids are not 0 .. N-1, a malformed state file, worker
// threads started twice) print their line on standard output and end the process
// through fatal_exit(1); a state file that is not well-formed XML prints its parse
// error on standard error and ends it with status -1 (255).

#include <pthread.h>

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class dbtmpfeature;
class som;

// The weights of one node: sz doubles starting on a 64-byte boundary, so that the
// vector loads of the hot loops never straddle a cache line. Made by
// som::newweights (owned: freed with the pointer) or placed by the map in its node
// block (not owned: the block is freed with the map).
struct freeweights {
    bool owned = true;
    void operator()(double* p) const;
};
using nodeweights = std::unique_ptr<double[], freeweights>;

// Worker record of the threaded winner search.
struct somclassify_td {
    std::thread thread;
    double** curvec;             // the map's curvec
    pthread_barrier_t* barrier;  // the map's classifybarrier
    std::vector<std::pair<int, double*>> nodes;  // this worker's share, id order
    int best;
    double bestdist;
    int sz;
    int run;
};

// Worker record of the threaded training step.
struct somupdate_td {
    std::thread thread;
    double** curvec;
    pthread_barrier_t* barrier;  // the map's updatebarrier
    int winner;
    const std::vector<int>* winnercoords;
    std::vector<std::pair<int, double*>> nodes;
    double rate;
    double radius;
    int sz;
    int run;
    som* map;
    // Grid distance from winner to node, by winner x node count + node, each pair
    // computed once.
    std::map<long long, double> distances;
};

class som {
public:
    double griddiag;         // length of the grid's diagonal
    dbtmpfeature* featuredb;  // records run() trains on; not owned; may be null
    std::map<int, nodeweights> nodes;  // id -> sz weights
    std::vector<double*> nodetable;                  // nodetable[id] = nodes[id]
    int nodecount;
    std::vector<double*> cache;  // training vectors of loadcache (in cacheblocks)
    int time;                    // training updates made so far, over all runs
    int maxtime;                 // update count at which the schedule ends
    int sz;
    std::vector<int> dims;
    std::vector<int> dimmult;
    int ndims;
    double* curvec;   // vector being classified or trained, read by the workers
    double bestdist;  // squared distance to the winner of the last classify
    std::vector<std::vector<int>> excludes;  // grid coordinates from the state file
    std::vector<std::vector<int>> specials;
    pthread_barrier_t classifybarrier;
    pthread_barrier_t updatebarrier;
    std::vector<std::unique_ptr<somclassify_td>> classifytds;
    std::vector<std::unique_ptr<somupdate_td>> updatetds;

    som();
    ~som();
    som(const som&) = delete;
    som& operator=(const som&) = delete;

    // A new map of random nodes (time 0, maxtime 60000000), printing its walk over
    // the grid. Returns 0, or -1 after an "ERROR " line for dims that are empty,
    // not positive or whose product does not fit an int, or sz below 1.
    int init(dbtmpfeature* db, int sz, std::vector<int>& dims);
    // Empties the map, keeps db (may be null) and loads the state file. Returns 0; a
    // file that cannot be read or holds no valid map (a weight that is not a finite
    // number included) ends the process after an "ERROR " line naming it.
    int init(dbtmpfeature* db, std::string file);

    // The winner for v (sz doubles): the first node at the smallest squared
    // distance. coords gets its grid coordinates, bestdist the distance.
    int classify(double* v, std::vector<int>& coords);
    // The winner for v and its squared distance, without touching the map: several
    // threads may call it at once on a map that is not being changed. 0 (dist -1)
    // for a map without nodes. guess, a node likely to be near v (the winner of a
    // similar vector), only speeds the search up; any value is safe.
    int nearest(const double* v, double& dist, int guess = -1) const;
    // Grid coordinates of a node id. REQUIRES: coords has ndims entries.
    void decode(int id, int* coords) const;

    // One training step at schedule position x (0 at the start, 1 at maxtime):
    // prints ": <winner> | <coordinates> " and moves the winner's neighbourhood
    // towards v. Returns 0.
    int update(double x, double* v);
    // One training run on featuredb's records 2100000 .. 4599999, saved to file.
    // Returns 0, or -1 after an "ERROR " line when the records do not hold sz
    // doubles or the state file cannot be written.
    int run(std::string file);
    // Appends the records first .. last - 1 of featuredb to the cache, skipping
    // numbers the file does not hold. Returns 0, or -1 after an "ERROR " line when
    // there is no file, its records are not sz doubles long, or one holds a value that
    // is not a finite number (the cache is then as it was).
    int loadcache(unsigned first, unsigned last);
    int clearcache();
    int clear();
    int clearsomgridvec();
    // Rebuilds nodetable; node ids must be exactly 0 .. N-1 with N the product of
    // dims ("ERROR som grid vec 1" otherwise).
    int initsomgridvec();

    // -1 when coords lies within 0.1 of an exclude entry, else 1 when within 0.1 of
    // a special entry, else 0. Entries are compared over their own length; one
    // longer than coords does not match.
    int checkspecial(std::vector<int>& coords);

    // Writes the state file through a partial file that replaces it only once
    // complete; -1 after an "ERROR " line naming it when it cannot be written or a
    // weight is not a finite number (an earlier file is then left as it was), else 0.
    int savestate(int time, int maxtime, std::string file);
    int xmlout(std::ofstream& out);

    // The threaded path: n winner-search and n training workers, each with every
    // n-th node. classifyt has the contract of classify, updatet that of update.
    int startthreads(int n);
    int classifyt(double* v, std::vector<int>& coords);
    int updatet(double x, double* v);
    int endthreads();

    // Room for n weights (uninitialised), aligned as nodeweights wants.
    static nodeweights newweights(int n);
    // Whether the winner search and the training step use their vector kernels
    // (on processors with AVX2) or the plain loops; both give the same winners and
    // weights. Returns whether the vector kernels are in use. For tests: not to be
    // switched while any map is searched or trained.
    static bool usevectorkernels(bool on);

    // The schedule: learning rate and neighbourhood radius at position x.
    double rateat(double x) const;
    double radiusat(double x) const;

private:
    std::vector<std::unique_ptr<double[]>> cacheblocks;  // owns the cached vectors
    // Every node's weights, in id order, node id at nodeblock + id x nodestride
    // (nodestride: sz rounded up to whole cache lines). The nodes' entries in nodes
    // point into it; initsomgridvec places them there.
    nodeweights nodeblock;
    int nodestride;
    std::vector<int> nodecoords;  // ndims coordinates per node, by id
    // For grids of up to 1024 nodes, every winner's distinct squared grid distances
    // in ascending order (those of winner w from distancestart[w] to
    // distancestart[w + 1] in winnerdist2), and the place of each node's distance in
    // its winner's list (nodedistance[w x N + node]).
    std::vector<int> distancestart;
    std::vector<int> winnerdist2;
    std::vector<unsigned short> nodedistance;
    std::vector<double> gridroot;  // square root of each squared grid distance
    std::vector<double> factors;   // scratch of a training step: by distance place
    std::vector<int> winnercoords;  // of the last training step
    int maxdist2;                  // largest squared grid distance
    int lastwinner;                // of the last classify: the next one's guess
    // The line of eight components (components 8 x boundline onwards) whose partial
    // sums bound the winner search, chosen again every few thousand updates.
    int boundline;
    int sinceboundline;  // updates since it was chosen
    bool moveup;         // direction of the last training step's moves

    void computedimmult();
    // Squared grid distance between nodes a and b.
    int griddist2(int a, int b) const;
    // Moves node weights into nodeblock and fills the distance tables.
    void packnodes();
    void moveneighbourhood(int winner, double rate, double radius, const double* v);
    void chooseboundline();
    void printwinner(int w, const std::vector<int>& coords);

    friend void classify_threaded(somclassify_td* td);
    friend void somupdate_threaded(somupdate_td* td);
};

// Worker entry functions of the threaded path.
void* classify_threaded_start(void* td);
void* somupdate_start(void* td);
void classify_threaded(somclassify_td* td);
void somupdate_threaded(somupdate_td* td);

#endif
