#ifndef PSOTRACKER_H
#define PSOTRACKER_H

#include <Magick++.h>
#include <db_cxx.h>

#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "gaussianmodel.h"
#include "image2d.h"
#include "psoparticle.h"
#include "transformation.h"

// One slice pair of a tracked run: which slice of which sources it compares.
// Nine int32 in this order, the last eight stored as the slice_setup.db record.
struct psotrack_slice {
    int index;    // slice-pair index in the swarm (key of slice_setup.db)
    int slice;    // slice number in the stacks
    int srca1;    // further identifiers of source A (-1 when unused)
    int srca2;
    int aida;     // aligned-set id of source A
    int srcb1;    // the same for source B
    int srcb2;
    int aidb;
    int channel;
};

// The search window: lowest and highest row shift (x) and column shift (y).
struct box {
    double lx;
    double ly;
    double hx;
    double hy;
};

// The centre of one particle cluster.
struct psotrack_cluster {
    double x;
    double y;
};

// Transformation-cache statistics of one slice pair in one iteration.
struct psotrack_cachestat {
    int slice;            // slice-pair index
    int cachesize;        // positions stored in the slice's cache
    double hitfrequency;  // cache hits per lookup in the iteration
};

// Berkeley DB comparison functions and key extractors of the tracker's tables,
// exposed for their tests. The layouts are documented in psotracker.cpp.
int bdb_int_cmp(Db* db, const Dbt* a, const Dbt* b);
int bdb_double_cmp(Db* db, const Dbt* a, const Dbt* b);
int bdb_primarykey_cmp(Db* db, const Dbt* a, const Dbt* b);
int bdb_transcache_itr_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_transcache_slice_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_transcache_size_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_transcache_hit_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_mi_score_slice_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_mi_score_xy_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_mi_score_score_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_particle_setup_psoslice_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_particle_state_vx_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_particle_state_vy_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_particle_state_speed_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_particle_state_iter_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
int bdb_particle_state_pid_extract(Db* db, const Dbt* key, const Dbt* data, Dbt* result);
// Berkeley DB's default hash of a key in a hash table (the one a table gets when
// it is created without a hash function of its own): an FNV-1 style hash over the
// key's bytes. Linear hashing stores a record in the bucket named by the low bits
// of this value, as many as the table's current size needs. The tracker only uses it
// to order its writes.
u_int32_t bdb_default_hash(const void* key, size_t len);

// Records one run of the eight-thread swarm, iteration by iteration, in a Berkeley
// DB environment directory of its own, and reads it back.
//
// One directory holds one run: set_runconfig empties every table first. The tracker
// takes no lock; one thread at a time calls it (during a swarm run only thread 0).
// Writes replace a record with the same key. A non-finite value to be saved, and
// any Berkeley DB failure, print a line and end the process (fatal_exit).
class psotracker {
public:
    // The five values of one particle_state.db record, in their stored order.
    struct particle_state_value {
        double x;
        double y;
        double vx;
        double vy;
        double speed;  // vx * vx + vy * vy
    };

    std::string home;  // directory of the tracker environment
    int numpars;       // particles per slice pair of the configured run, 0 until set
    int nslices;       // slice pairs of the configured run, 0 until set
    // The tracker's own environment, made afresh by every init (an environment
    // handle cannot be opened again once closed). No table is registered with it.
    std::unique_ptr<bdbenv> env;

    Db* pso_param;
    Db* slice_setup;
    Db* trans_cache;
    Db* trans_cache_iteridx;
    Db* trans_cache_sliceidx;
    Db* trans_cache_sizeidx;
    Db* trans_cache_hitidx;
    Db* mi_score;
    Db* mi_score_sliceidx;
    Db* mi_score_xyidx;
    Db* mi_score_scoreidx;
    Db* particle_setup;
    Db* particle_setup_psosliceidx;
    Db* particle_state;
    Db* particle_state_vxidx;
    Db* particle_state_vyidx;
    Db* particle_state_speedidx;
    Db* particle_state_iteridx;
    Db* particle_state_pididx;
    Db* iteration_stat;
    Db* cluster_state;
    DbTxn* txn;  // always null: the tracker never uses transactions
    // Threads (the calling one included) that write an iteration's files at once:
    // the cores the eight swarm threads leave, at least 1. Any value stores the
    // same records.
    int writers;
    // The clock the particle clustering seeds its fit from (::time). Tests set a
    // fixed clock to make the clusters, and the pictures drawn from them,
    // reproducible.
    time_t (*seedclock)(time_t*) = ::time;

    psotracker();
    ~psotracker();
    psotracker(const psotracker&) = delete;
    psotracker& operator=(const psotracker&) = delete;

    // Opens (creating when missing) the environment in dir and all tables.
    // rebuild != 0 removes the index files first, so that they are rebuilt from
    // the primary tables. Returns 0, or -1 after an "ERROR " line.
    //
    // One process at a time: the tracker holds an exclusive lock (flock) on
    // dir/tracker.lock while it is open; another process holding it is refused.
    //
    // What a program that ended without closing left behind (its regions still
    // there, nobody holding the lock) is told apart by two notes in dir:
    // - A recording that did not finish (the note recordingnote, written before
    //   set_runconfig empties the tables and removed once close has put the whole
    //   run in the files) is refused, and nothing in dir is touched; only a
    //   recorder (below) starts such a tracker afresh, deleting its tables.
    // - Otherwise the recording is whole in its files and the regions hold nothing
    //   of it (its reader, or a recorder before its recording began, died): they
    //   are removed and the files read as they are. Index files whose building did
    //   not end (the note indexnote) are built again from their primaries.
    long init(std::string dir, int rebuild);
    // The program that records runs sets this before init (or upgrade): it may start
    // afresh a tracker whose recording did not finish. A reader leaves it false.
    bool recorder = false;
    // Whether dir holds a tracker: its parameter table, or the note of a recording
    // that did not finish.
    static bool holdstracker(const std::string& dir);
    static const char* const recordingnote;
    static const char* const indexnote;

    // Syncs and closes every table, then the environment, removes its regions and
    // releases the lock; after a recording (set_runconfig) its note goes last, once
    // every record is in the files. Safe to call again. Returns 0, or -1 after an
    // "ERROR " line when the note cannot be removed (the recording then stays
    // marked as not finished).
    long close();
    // Brings every file in dir to the running library's on-disk format.
    long upgrade(std::string dir);

    // Writing a run. set_runconfig first marks the directory as holding a recording
    // that is not finished (recordingnote), for good on the disk, then empties every
    // table; a note that cannot be written ends the process before anything is
    // emptied.
    long set_runconfig(std::vector<psotrack_slice>& slices, int n, box window);
    long droptables();
    // REQUIRES: scored points to nslices vectors, vector s holding the positions of
    // slice pair s scored afresh in this iteration.
    long save_iterationdata(int iteration, std::vector<psoparticle*>& particles,
                            std::vector<psotrack_cluster>& clusters,
                            std::vector<psotrack_cachestat>& caches,
                            std::vector<transformation>* scored);
    long savemutualinformation(transformation& t, int slice);
    long save_pso_particles(int iteration, psoparticle* p);
    long save_kmeans(int iteration, int k, psotrack_cluster& c);
    long save_cache(int iteration, psotrack_cachestat& c);
    long setparam(std::string name, double value);

    // Reading a run.
    // The stored value, or 0 (with an error line) when the name is not stored.
    double getparam(std::string name);
    long printsliceparticles(double& lx, double& ly, double& hx, double& hy);
    // Appends the particles recorded for the iteration, in particle-id order. Only
    // x, y, vx, vy and pid are filled.
    long getparticles(int iteration, std::vector<psoparticle>& out);
    // The same for the particles of one slice pair.
    long getparticles(int iteration, int slice, std::vector<psoparticle>& out);
    // Share of the search window scored at least once, in any slice pair.
    double searched();

    // Analysis of a recorded run (psotracker_analysis.cpp). Positions (x, y) are row
    // and column shifts; a position is drawn at picture row x - lx and column
    // y - ly of the search window [lx, hx] x [ly, hy] read from the parameters.
    // Pictures go to fixed names in the current directory, each through a partial
    // file renamed into place once complete (picturefile.h). The operations that
    // write a picture return 0, or -1 after a line when the window gives a picture
    // no cell (it is then not written) or a picture cannot be written ("ERROR
    // writing NAME: why"; an earlier picture of that name stays as it was).

    // Appends to out the particles of the iteration that move slower than limit
    // (any speed when limit < 0, but below 1000 always) and lie at least one cell
    // inside the window. With limit < 0 it then erases from out, elements already
    // there included, every particle faster than the average speed of those
    // accepted.
    long filterparticles(int iteration, double limit, std::list<particle_state_value>& out);
    // Erases isolated particles: one whose cell (its rounded position) holds at most
    // two particles stays only when at least two other occupied cells lie within r
    // cells in both directions.
    long filteroutliers(int r, std::list<particle_state_value>& list);
    // Fits three Gaussians to the particle positions (seeded from seedclock).
    // models receives newly allocated models; the caller deletes them. Fewer than
    // three particles give no models.
    long clusterparticles(std::list<particle_state_value>& list, std::vector<gaussianmodel*>& models);
    // The index of the model with the highest density at (x, y), the first of equal
    // densities; -1 when models is empty.
    int closestgaussian(double x, double y, std::vector<gaussianmodel*>& models);
    // Appends at least n distinct colours that are not grey: the corners and steps
    // of an RGB cube of the smallest side that holds enough.
    long generatecolors(std::vector<Magick::ColorRGB>& colors, int n);
    // Mean and sample variance of v (0 and 0 when empty, variance 0 for one value).
    long avgstd(std::vector<double>& v, double& mean, double& var);
    // Draws the quarter lines of the window, labelled with their shifts, onto a
    // picture of the window (rows red, columns green).
    long overlaygrid(Magick::Image& image);
    // Draws a circle of radius 5 around every model mean.
    long overlaygaussians(Magick::Image& image, std::vector<gaussianmodel*> models);
    // "searchregion.png": for every position, the number of slice pairs that scored it.
    long printsearched();
    // "avg.png" and "std.png": mean and variance of the scores of every position over
    // the slice pairs that scored it.
    long printavgmiscore();
    // "points.png": the filtered particles of the iteration, coloured by the nearest
    // of three Gaussians fitted to them. With fewer than three particles left the
    // picture stays black.
    long printpoints(int iteration);
    // One picture per slice pair, "<slice>-<aida>-<aidb>-<channel>.png", with a dot
    // at every particle of the iteration.
    long printsliceparticles(int iteration);

    // The score pictures' cells: cell (i, j), 0 <= i < nx, 0 <= j < ny, holds the
    // mean and variance of the scores stored for row shift trunc(i + lx) and column
    // shift trunc(j + ly), so with fractional bounds two cells can share a key.
    // lowest receives the least mean above 1e-4 (10000 when none). avg and var are
    // created nx x ny; -1 (nothing created) when nx or ny is below 1. scoregrid reads every score once, in one walk of the score
    // table; scoregrid_lookup finds the scores of each cell through the shift index,
    // cell by cell, and gives the same values.
    long scoregrid(int nx, int ny, double lx, double ly, image2d& avg, image2d& var,
                   double& lowest);
    long scoregrid_lookup(int nx, int ny, double lx, double ly, image2d& avg, image2d& var,
                          double& lowest);

    // How the particles covered the window: visited receives, for each iteration i
    // below iterations, the number of cells of a rows x cols picture of the window
    // holding a particle of iterations 0 .. i. A particle at (x, y) is in cell
    // (trunc(trunc(x) - lx), trunc(trunc(y) - ly)), moved onto the picture's border
    // when outside it. coverage reads every particle state once, in one walk of the
    // state table; coverage_lookup reads the iterations one by one through the
    // iteration index (getparticles) and gives the same counts.
    long coverage(int iterations, double lx, double ly, int rows, int cols,
                  std::vector<long>& visited);
    long coverage_lookup(int iterations, double lx, double ly, int rows, int cols,
                         std::vector<long>& visited);

private:
    // Plain handles on the files of the three tables written every iteration
    // (trans_cache, mi_score, particle_state) and on their twelve index files, in the
    // order of the index list (null for the particle_setup index). Writing through
    // them skips the library's secondary-index upkeep; the tracker keeps the index
    // files itself, with exactly the entries the associated handles would keep.
    Db* wprimary[3];
    Db* windex[13];
    // Environment handles of their own on the tracker's environment, one per lane
    // that writes an iteration's files at the same time as the others.
    std::vector<std::unique_ptr<DbEnv>> lanes;
    // The bulk-put buffers of the particle_state file and its five index files,
    // kept across iterations.
    std::vector<u_int32_t> bulkbuf[6];

    // The environment handle of a lane; -1 is the tracker's own.
    DbEnv* laneenv(int lane);
    // Joins the lanes and opens the writer handles at the first write, and closes
    // them. Each lane handle maps the environment's regions of its own: the kernel
    // counts a shared page once per mapping in the resident size, so over a long run
    // that size shows the buffer pool up to eight times over, while the memory used
    // holds it once (see the proportional size, Pss, in /proc/PID/smaps_rollup).
    // Joining the lanes afresh for every iteration keeps the count down but costs
    // more than the iteration's writes (every page is faulted in again).
    void openlanes();
    void closelanes();
    // The lock on home/tracker.lock, and clearing what a dead process left: 0, or
    // -1 after an "ERROR " line.
    int lock();
    void unlock();
    int lockfd = -1;
    // This tracker wrote recordingnote: close removes it.
    bool recording = false;
    // Opens the index files and associates them with their primaries, building
    // them (from scratch when asked, or when an earlier build did not end) under
    // indexnote.
    void openindexes(int rebuild);

    // Every handle in the order close() releases them: each index before its primary.
    std::vector<Db**> closeorder();
    // Stores one record of primary table t (0 trans_cache, 1 mi_score, 2
    // particle_state) and its index entries; mayexist = 0 promises that no record
    // with this key is stored yet.
    void writerecord(int t, void* key, u_int32_t klen, void* data, u_int32_t dlen,
                     bool mayexist);
    // The keys and records of one iteration's particle states, kept while the
    // tasks that write them run.
    struct particlebatch {
        std::vector<int> keys;      // iteration, particle id
        std::vector<double> data;   // x, y, vx, vy, squared speed
    };
    // Adds the tasks that store the particle states of one iteration, every value
    // finite, to tasks: one per file, each on the lane of its file.
    void writeparticles(int iteration, std::vector<psoparticle*>& particles,
                        particlebatch& batch, std::vector<std::function<void()>>& tasks);
};

#endif
