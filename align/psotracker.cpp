// The swarm-run tracker: one run of the eight-thread particle swarm, recorded in a
// Berkeley DB environment directory of its own.
//
// Every record is a fixed binary layout in the host's byte order (little-endian on
// x86-64), with no header, version or padding other than the one noted. int32 is a
// signed 32-bit integer, double an IEEE 754 binary64.
//
// Primary tables (file, access method and key order):
//
//   pso_param.db        B-tree, byte order
//     key:  name: char[len]            parameter name, no terminating NUL
//     data: value: double              (8 bytes)
//     names: numpars, searchlx, searchly, searchhx, searchhy, searchspace
//
//   slice_setup.db      B-tree, int order
//     key:  index: int32               slice-pair index (4 bytes)
//     data: slice: int32  srca1: int32  srca2: int32  aida: int32
//           srcb1: int32  srcb2: int32  aidb: int32   channel: int32   (32 bytes)
//
//   trans_cache.db      B-tree, byte order
//     key:  iteration: int32  slice: int32                             (8 bytes)
//     data: cachesize: int32  padding: 4 bytes (zero, never read)
//           hitfrequency: double                                       (16 bytes)
//
//   mi_score.db         hash
//     key:  slice: int32  x: int32  y: int32   row and column shift    (12 bytes)
//     data: score: double                                              (8 bytes)
//
//   particle_setup.db   B-tree, int order
//     key:  pid: int32                 particle id = numpars * slice + index
//     data: slice: int32  index: int32 slice-pair index, index within it (8 bytes)
//
//   particle_state.db   hash
//     key:  iteration: int32  pid: int32                               (8 bytes)
//     data: x: double  y: double  vx: double  vy: double
//           speed: double              vx * vx + vy * vy               (40 bytes)
//
//   iteration_stat.db   B-tree, int order; no record is ever written
//
//   cluster_state.db    B-tree, byte order
//     key:  iteration: int32  k: int32 cluster index                   (8 bytes)
//     data: x: double  y: double       cluster centre                  (16 bytes)
//
// Index files (B-trees of sorted duplicates whose data is the primary key). The
// secondary key points into the primary record, no copy:
//
//   trans_cache_iteridx.db          key bytes 0-3 (iteration)      int order
//   trans_cache_sliceidx.db         key bytes 4-7 (slice)          int order
//   trans_cache_sizeidx.db          data bytes 0-3 (cachesize)     int order
//   trans_cache_hitidx.db           data bytes 8-15 (hitfrequency) double order
//   mi_score_sliceidx.db            key bytes 0-3 (slice)          int order
//   mi_score_xyidx.db               key bytes 4-11 (x, y)          byte order
//   mi_score_scoreidx.db            data bytes 0-7 (score)         double order
//   particle_setup_psosliceidx.db   data bytes 0-3 (slice)         int order
//   particle_state_vxidx.db         data bytes 16-23 (vx)          double order
//   particle_state_vyidx.db         data bytes 24-31 (vy)          double order
//   particle_state_speedidx.db      data bytes 32-39 (speed)       double order
//   particle_state_iteridx.db       key bytes 0-3 (iteration)      int order
//   particle_state_pididx.db        key bytes 4-7 (pid)            int order
//
// Int order compares the int32 in the first four bytes; double order the double in
// the first eight bytes (equal or unordered compare as equal); byte order is the
// library's lexicographic default. The duplicates under one secondary key are kept
// sorted by their primary key read as a sequence of int32 (bdb_primarykey_cmp): an
// index with unsorted duplicates has to walk every duplicate of a key to insert or
// replace one, which for the iteration index of particle_state means the whole
// iteration on every write. Sorting by the primary key keeps the read orders the
// readers rely on: the particles of an iteration come in particle-id order, which
// is the order thread 0 writes them in.
//
// The index files are associated with their primaries (DB->associate), so every
// handle a reader or another writer uses keeps them up to date. The three tables
// written every iteration (trans_cache, mi_score, particle_state) are written through
// a second, plain handle on each of their files and index files instead: the
// library's upkeep of an associated index reads the stored record and probes every
// index before each put, which made recording an iteration cost as much as scoring
// it. The tracker keeps those index files itself with the same entries (replacing a
// record removes the entries of the old one), and writes a new iteration's particle
// states as one batch: the records in the order of their hash buckets, and each
// index's entries sorted in that index's order, each stored with one bulk put.
// Nothing stored differs: the files, their records and every read order are those
// of the associated indexes.
//
// An iteration's files are written in seven lanes: the particle_state records, each
// of its five index files, and mi_score with its three index files; the clusters and
// cache statistics go through the tracker's own handle. Up to `writers` threads, the
// calling one included, run these eight tasks at once. Each file is written by one
// thread only, so the environment's lack of locking does not matter; but every
// insert takes the environment handle's list mutex (the library walks the file's
// cursors under it), so writers sharing one handle wait for each other and gain
// nothing. Each lane therefore writes through an
// environment handle of its own joined to the tracker's environment, as another
// process would: the buffer pool is shared, and what a lane writes is seen at once
// through every other handle. No cursor is open while the lanes write (reads open
// and close theirs within one call), so none needs moving by another handle's
// insert. When a value cannot be stored, nothing runs in parallel: the records go
// one by one in the documented order up to that value.

#include "psotracker.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "dbtable.h"
#include "fatal.h"
#include "psotrackerrecord.h"
#include "replacefile.h"
#include "timer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

const unsigned int kTrackerOpenFlags = 529;  // create, thread, memory pool only
const unsigned int kTrackerCacheGb = 1;
const unsigned int kTrackerCacheMb = 512;
// The lanes (below) write different files at the same time; a cache in 16 regions
// spreads the bookkeeping they all update on every page they touch.
const unsigned int kTrackerCacheRegions = 16;
const u_int32_t kTableOpenFlags = DB_CREATE | DB_THREAD;

using namespace psotrackerrecord;

// Berkeley DB failures of the tracker's own table operations are fatal: the tracker
// has no recovery path, and a run recorded with holes would mislead its reports.
[[noreturn]] void dbfailure(const char* what, const DbException& e)
{
    std::cout << "ERROR tracker database " << what << ": " << e.what() << "\n";
    fatal_exit(1);
}

[[noreturn]] void badrecord(const char* table, u_int32_t size, u_int32_t expected)
{
    std::cout << "ERROR tracker record of " << table << " has " << size << " bytes, expecting "
              << expected << "\n";
    fatal_exit(1);
}

void put(Db* db, const char* table, void* k, u_int32_t klen, void* d, u_int32_t dlen)
{
    Dbt key(k, klen);
    Dbt data(d, dlen);
    try {
        db->put(nullptr, &key, &data, 0);
    } catch (DbException& e) {
        dbfailure(table, e);
    }
}

// A secondary key pointing at len bytes from offset off of the primary key or data.
int extract(const Dbt* from, u_int32_t off, u_int32_t len, Dbt* result)
{
    if (from->get_size() < off + len)
        return DB_DONOTINDEX;
    result->set_data((char*)from->get_data() + off);
    result->set_size(len);
    return 0;
}

typedef int (*extractor)(Db*, const Dbt*, const Dbt*, Dbt*);
typedef int (*comparison)(Db*, const Dbt*, const Dbt*);

struct indexspec {
    Db* psotracker::*handle;
    Db* psotracker::*primary;
    const char* file;
    const char* label;  // name in the association progress line
    comparison cmp;     // null: byte order
    extractor extract;
};

const indexspec kIndexes[] = {
    {&psotracker::trans_cache_iteridx, &psotracker::trans_cache, "trans_cache_iteridx.db",
     "trans_cache_itridx", bdb_int_cmp, bdb_transcache_itr_extract},
    {&psotracker::trans_cache_sliceidx, &psotracker::trans_cache, "trans_cache_sliceidx.db",
     "trans_cache_sliceidx", bdb_int_cmp, bdb_transcache_slice_extract},
    {&psotracker::trans_cache_sizeidx, &psotracker::trans_cache, "trans_cache_sizeidx.db",
     "trans_cache_sizeidx", bdb_int_cmp, bdb_transcache_size_extract},
    {&psotracker::trans_cache_hitidx, &psotracker::trans_cache, "trans_cache_hitidx.db",
     "trans_cache_hitidx", bdb_double_cmp, bdb_transcache_hit_extract},
    {&psotracker::mi_score_sliceidx, &psotracker::mi_score, "mi_score_sliceidx.db",
     "mi_score_sliceidx", bdb_int_cmp, bdb_mi_score_slice_extract},
    {&psotracker::mi_score_xyidx, &psotracker::mi_score, "mi_score_xyidx.db", "mi_score_xyidx",
     nullptr, bdb_mi_score_xy_extract},
    {&psotracker::mi_score_scoreidx, &psotracker::mi_score, "mi_score_scoreidx.db",
     "mi_score_scoreidx", bdb_double_cmp, bdb_mi_score_score_extract},
    {&psotracker::particle_setup_psosliceidx, &psotracker::particle_setup,
     "particle_setup_psosliceidx.db", "particle_setup_psosliceidx", bdb_int_cmp,
     bdb_particle_setup_psoslice_extract},
    {&psotracker::particle_state_vxidx, &psotracker::particle_state, "particle_state_vxidx.db",
     "particle_state_vxidx", bdb_double_cmp, bdb_particle_state_vx_extract},
    {&psotracker::particle_state_vyidx, &psotracker::particle_state, "particle_state_vyidx.db",
     "particle_state_vyidx", bdb_double_cmp, bdb_particle_state_vy_extract},
    {&psotracker::particle_state_speedidx, &psotracker::particle_state,
     "particle_state_speedidx.db", "particle_state_speedidx", bdb_double_cmp,
     bdb_particle_state_speed_extract},
    {&psotracker::particle_state_iteridx, &psotracker::particle_state,
     "particle_state_iteridx.db", "particle_state_itridx", bdb_int_cmp,
     bdb_particle_state_iter_extract},
    {&psotracker::particle_state_pididx, &psotracker::particle_state, "particle_state_pididx.db",
     "particle_state_pididx", bdb_int_cmp, bdb_particle_state_pid_extract},
};

struct primaryspec {
    Db* psotracker::*handle;
    const char* file;
    DBTYPE type;
    comparison cmp;  // null: byte order (or hash)
};

const primaryspec kPrimaries[] = {
    {&psotracker::pso_param, "pso_param.db", DB_BTREE, nullptr},
    {&psotracker::slice_setup, "slice_setup.db", DB_BTREE, bdb_int_cmp},
    {&psotracker::trans_cache, "trans_cache.db", DB_BTREE, nullptr},
    {&psotracker::mi_score, "mi_score.db", DB_HASH, nullptr},
    {&psotracker::particle_setup, "particle_setup.db", DB_BTREE, bdb_int_cmp},
    {&psotracker::particle_state, "particle_state.db", DB_HASH, nullptr},
    {&psotracker::iteration_stat, "iteration_stat.db", DB_BTREE, bdb_int_cmp},
    {&psotracker::cluster_state, "cluster_state.db", DB_BTREE, nullptr},
};

// The handles in member order, the order in which init creates them.
Db* psotracker::*const kMembers[] = {
    &psotracker::pso_param,
    &psotracker::slice_setup,
    &psotracker::trans_cache,
    &psotracker::trans_cache_iteridx,
    &psotracker::trans_cache_sliceidx,
    &psotracker::trans_cache_sizeidx,
    &psotracker::trans_cache_hitidx,
    &psotracker::mi_score,
    &psotracker::mi_score_sliceidx,
    &psotracker::mi_score_xyidx,
    &psotracker::mi_score_scoreidx,
    &psotracker::particle_setup,
    &psotracker::particle_setup_psosliceidx,
    &psotracker::particle_state,
    &psotracker::particle_state_vxidx,
    &psotracker::particle_state_vyidx,
    &psotracker::particle_state_speedidx,
    &psotracker::particle_state_iteridx,
    &psotracker::particle_state_pididx,
    &psotracker::iteration_stat,
    &psotracker::cluster_state,
};

// The tables written every iteration, in the numbering of the writer handles.
struct writerspec {
    Db* psotracker::*primary;
    const char* file;
    const char* table;
    DBTYPE type;
};

const writerspec kWriters[3] = {
    {&psotracker::trans_cache, "trans_cache.db", "trans_cache", DB_BTREE},
    {&psotracker::mi_score, "mi_score.db", "mi_score", DB_HASH},
    {&psotracker::particle_state, "particle_state.db", "particle_state", DB_HASH},
};

const int kNumIndexes = 13;
const int kParticleStateIterIndex = 11;  // particle_state_iteridx in kIndexes

// The notes a tracker directory holds while something in it is not whole (see init).
// Each is written for good on the disk (file and directory flushed) before the work
// it stands for begins, and removed the same way once that work is in the files.
// Its text is for a user who looks into the directory. Both return 0, or -1 after an
// "ERROR " line.
int writenote(const std::string& dir, const char* name, const char* text)
{
    replacefile note(dir + "/" + name);
    std::ofstream f(note.partial(), std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    std::string why = f ? "" : std::strerror(errno);
    if (f && note.commit() != 0)
        why = note.error();
    if (why.empty())
        return 0;
    std::cout << "ERROR cannot write " << dir << "/" << name << ": " << why << "\n";
    return -1;
}

int removenote(const std::string& dir, const char* name)
{
    std::error_code ec;
    std::filesystem::remove(dir + "/" + name, ec);
    if (ec) {
        std::cout << "ERROR cannot remove " << dir << "/" << name << ": " << ec.message() << "\n";
        return -1;
    }
    sync_directory(dir);
    return 0;
}

bool hasfile(const std::string& dir, const char* name)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(dir + "/" + name, ec);
}

// Every table file of a tracker, the primaries first.
std::vector<const char*> trackerfiles()
{
    std::vector<const char*> files;
    for (const primaryspec& p : kPrimaries)
        files.push_back(p.file);
    for (const indexspec& x : kIndexes)
        files.push_back(x.file);
    return files;
}

// The writer-table number of index i, or -1 when it belongs to another table.
int writerof(int i)
{
    for (int t = 0; t < 3; t++)
        if (kIndexes[i].primary == kWriters[t].primary)
            return t;
    return -1;
}

// Lanes: an iteration's files are written by up to seven threads at once, each
// through an environment handle of its own (see the top of the file). Lane l
// writes the files whose entry below is l; -1 is the tracker's own handle, used
// by the calling thread.
const int kLanes = 7;
const int kPrimaryLane[3] = {-1, 6, 0};  // trans_cache, mi_score, particle_state
const int kIndexLane[13] = {-1, -1, -1, -1, 6, 6, 6, -1, 1, 2, 3, 4, 5};

// The secondary key of index i for a primary record, as the library would extract it.
bool secondarykey(int i, const Dbt& key, const Dbt& data, Dbt& skey)
{
    return kIndexes[i].extract(nullptr, &key, &data, &skey) == 0;
}

bool samekey(const Dbt& a, const Dbt& b)
{
    return a.get_size() == b.get_size() &&
           std::memcmp(a.get_data(), b.get_data(), a.get_size()) == 0;
}

// Adds the pair (skey, pkey) to an index file of sorted duplicates. The pair may
// already be there when a record is stored again unchanged.
void indexput(Db* db, const char* table, Dbt& skey, Dbt& pkey)
{
    try {
        int ret = db->put(nullptr, &skey, &pkey, 0);
        if (ret != 0 && ret != DB_KEYEXIST) {
            std::cout << "ERROR tracker database index of " << table << ": " << db_strerror(ret)
                      << "\n";
            fatal_exit(1);
        }
    } catch (DbException& e) {
        dbfailure(table, e);
    }
}

// Removes the pair (skey, pkey) from an index file, when present.
void indexdel(Db* db, const char* table, Dbt& skey, Dbt& pkey)
{
    Dbc* cur = nullptr;
    try {
        db->cursor(nullptr, &cur, 0);
        char kb[16], pb[16];
        Dbt k, p;
        usermem(k, kb, sizeof kb);
        k.set_size(skey.get_size());
        std::memcpy(kb, skey.get_data(), skey.get_size());
        usermem(p, pb, sizeof pb);
        p.set_size(pkey.get_size());
        std::memcpy(pb, pkey.get_data(), pkey.get_size());
        if (cur->get(&k, &p, DB_GET_BOTH) == 0)
            cur->del(0);
        cur->close();
    } catch (DbException& e) {
        if (cur) cur->close();
        dbfailure(table, e);
    }
}

// Stores n key/data pairs in one call (a bulk buffer of DB_MULTIPLE_KEY), which
// saves the cursor that the library sets up and tears down for every single put.
// pair(r, k, klen, d, dlen) gives pair r. None of the pairs may be stored already.
// buf is the caller's buffer, kept from batch to batch and grown as needed.
template <typename Pair>
void bulkput(Db* db, const char* table, std::vector<u_int32_t>& buf, size_t n, size_t klen,
             size_t dlen, Pair pair)
{
    // Each pair takes its bytes, each rounded up to 4, and four offset words.
    size_t per = ((klen + 3) & ~(size_t)3) + ((dlen + 3) & ~(size_t)3) + 16;
    const size_t kChunk = 16384;
    size_t words = (std::min(n, kChunk) * per + 64) / 4;
    if (buf.size() < words)
        buf.resize(words);
    for (size_t start = 0; start < n; start += kChunk) {
        size_t end = std::min(n, start + kChunk);
        Dbt bulk;
        usermem(bulk, buf.data(), (u_int32_t)(buf.size() * 4));
        {
            DbMultipleKeyDataBuilder builder(bulk);
            for (size_t r = start; r < end; r++) {
                void* k;
                void* d;
                pair(r, k, d);
                if (!builder.append(k, klen, d, dlen)) {
                    std::cout << "ERROR tracker bulk buffer of " << table << " too small\n";
                    fatal_exit(1);
                }
            }
        }
        Dbt none;
        int ret;
        try {
            ret = db->put(nullptr, &bulk, &none, DB_MULTIPLE_KEY);
        } catch (DbException& e) {
            dbfailure(table, e);
        }
        if (ret != 0) {
            std::cout << "ERROR tracker database " << table << ": " << db_strerror(ret) << "\n";
            fatal_exit(1);
        }
    }
}

// Runs the tasks in `threads` threads at once (the calling thread one of them),
// thread g taking tasks g, g + threads, g + 2 threads, ..., and returns when all are
// done. The tasks of a thread that cannot be started run in the calling thread
// after its own. A task that throws ends the process: a batch stored in part would
// leave tables and index files disagreeing.
void runtogether(std::vector<std::function<void()>>& tasks, int threads)
{
    const size_t n = std::min(std::max<size_t>(1, tasks.size()), (size_t)std::max(1, threads));
    auto group = [&tasks, n](size_t g) {
        for (size_t i = g; i < tasks.size(); i += n) {
            try {
                tasks[i]();
            } catch (std::exception& e) {
                std::cout << "ERROR tracker write failed: " << e.what() << "\n";
                fatal_exit(1);
            }
        }
    };
    std::vector<std::thread> started;
    std::vector<size_t> left;
    started.reserve(n);
    left.reserve(n);
    for (size_t g = 1; g < n; g++) {
        try {
            started.emplace_back(group, g);
        } catch (std::exception&) {
            // No thread (system_error) or no memory for its state (bad_alloc):
            // letting that escape would destroy the threads already started
            // while they run, which aborts the process mid-write.
            left.push_back(g);
        }
    }
    group(0);
    for (size_t g : left)
        group(g);
    for (std::thread& th : started)
        th.join();
}

// A particle state record can be stored: every value finite.
bool statenormal(const psoparticle* p, int id, double speed)
{
    return std::isfinite(p->x) && std::isfinite(p->y) && std::isfinite(p->vx) &&
           std::isfinite(p->vy) && std::isfinite(speed) && std::isfinite((float)id);
}

// x with its 32 bits in reverse order. Sorting by the reversed hash sorts by the
// lowest bit first, so records that share their low bits, that is that fall into one
// bucket, come together whatever the table's size.
u_int32_t reversebits(u_int32_t x)
{
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    return (x >> 16) | (x << 16);
}

// One index entry of a batch: the secondary key (at most 8 bytes) and the primary
// key of a particle_state record.
struct indexentry {
    union {
        int i;
        double d;
        char b[8];
    } skey;
    int pkey[2];
};

}  // namespace

int bdb_int_cmp(Db*, const Dbt* a, const Dbt* b)
{
    int x = get_int((const char*)a->get_data());
    int y = get_int((const char*)b->get_data());
    if (x < y) return -1;
    if (x > y) return 1;
    return 0;
}

u_int32_t bdb_default_hash(const void* key, size_t len)
{
    const unsigned char* p = (const unsigned char*)key;
    u_int32_t h = 0;
    for (size_t i = 0; i < len; i++) {
        h *= 16777619u;
        h ^= p[i];
    }
    return h;
}

int bdb_double_cmp(Db*, const Dbt* a, const Dbt* b)
{
    double d = get_double((const char*)a->get_data()) - get_double((const char*)b->get_data());
    if (d < 0) return -1;
    if (d > 0) return 1;
    return 0;
}

int bdb_primarykey_cmp(Db*, const Dbt* a, const Dbt* b)
{
    u_int32_t na = a->get_size() / 4;
    u_int32_t nb = b->get_size() / 4;
    const char* pa = (const char*)a->get_data();
    const char* pb = (const char*)b->get_data();
    for (u_int32_t i = 0; i < na && i < nb; i++) {
        int x = get_int(pa + 4 * i);
        int y = get_int(pb + 4 * i);
        if (x < y) return -1;
        if (x > y) return 1;
    }
    if (a->get_size() < b->get_size()) return -1;
    if (a->get_size() > b->get_size()) return 1;
    return std::memcmp(pa, pb, a->get_size());
}

int bdb_transcache_itr_extract(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return extract(key, 0, 4, result);
}
int bdb_transcache_slice_extract(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return extract(key, 4, 4, result);
}
int bdb_transcache_size_extract(Db*, const Dbt*, const Dbt* data, Dbt* result)
{
    return extract(data, 0, 4, result);
}
int bdb_transcache_hit_extract(Db*, const Dbt*, const Dbt* data, Dbt* result)
{
    return extract(data, 8, 8, result);
}
int bdb_mi_score_slice_extract(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return extract(key, 0, 4, result);
}
int bdb_mi_score_xy_extract(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return extract(key, 4, 8, result);
}
int bdb_mi_score_score_extract(Db*, const Dbt*, const Dbt* data, Dbt* result)
{
    return extract(data, 0, 8, result);
}
int bdb_particle_setup_psoslice_extract(Db*, const Dbt*, const Dbt* data, Dbt* result)
{
    return extract(data, 0, 4, result);
}
int bdb_particle_state_vx_extract(Db*, const Dbt*, const Dbt* data, Dbt* result)
{
    return extract(data, 16, 8, result);
}
int bdb_particle_state_vy_extract(Db*, const Dbt*, const Dbt* data, Dbt* result)
{
    return extract(data, 24, 8, result);
}
int bdb_particle_state_speed_extract(Db*, const Dbt*, const Dbt* data, Dbt* result)
{
    return extract(data, 32, 8, result);
}
int bdb_particle_state_iter_extract(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return extract(key, 0, 4, result);
}
int bdb_particle_state_pid_extract(Db*, const Dbt* key, const Dbt*, Dbt* result)
{
    return extract(key, 4, 4, result);
}

const char* const psotracker::recordingnote = ".recording-unfinished";
const char* const psotracker::indexnote = ".indexes-unfinished";

bool psotracker::holdstracker(const std::string& dir)
{
    return hasfile(dir, "pso_param.db") || hasfile(dir, recordingnote);
}

psotracker::psotracker() : numpars(0), nslices(0), txn(nullptr)
{
    // The swarm scores in eight threads while an iteration is recorded; the lanes
    // take the cores left over, and at least the recording thread itself.
    writers = std::max(1, (int)std::thread::hardware_concurrency() - 8);
    for (auto m : kMembers)
        this->*m = nullptr;
    for (Db*& w : wprimary)
        w = nullptr;
    for (Db*& w : windex)
        w = nullptr;
}

psotracker::~psotracker()
{
    close();
}

std::vector<Db**> psotracker::closeorder()
{
    std::vector<Db**> order;
    for (Db*& w : windex)
        order.push_back(&w);
    for (Db*& w : wprimary)
        order.push_back(&w);
    std::vector<Db**> tables = {&pso_param,
            &slice_setup,
            &trans_cache_iteridx,
            &trans_cache_sliceidx,
            &trans_cache_sizeidx,
            &trans_cache_hitidx,
            &trans_cache,
            &mi_score_sliceidx,
            &mi_score_xyidx,
            &mi_score_scoreidx,
            &mi_score,
            &particle_setup_psosliceidx,
            &particle_setup,
            &particle_state_vxidx,
            &particle_state_vyidx,
            &particle_state_speedidx,
            &particle_state_iteridx,
            &particle_state_pididx,
            &particle_state,
            &iteration_stat,
            &cluster_state};
    order.insert(order.end(), tables.begin(), tables.end());
    return order;
}

long psotracker::init(std::string dir, int rebuild)
{
    close();
    home = dir;
    if (lock() != 0)
        return -1;
    std::cout << "switching flags\n";
    env.reset(new bdbenv());
    env->openflags = kTrackerOpenFlags;
    env->cachegb = kTrackerCacheGb;
    env->cachemb = kTrackerCacheMb;
    env->ncache = kTrackerCacheRegions;
    // This process holds the directory alone (the lock above), and whatever the
    // regions hold that matters is in the files or under a note: a process that
    // ends on an error leaves no regions behind.
    env->disposableregions = true;
    // A table file made now is flushed before init returns, so that nothing of it
    // lives in the regions alone.
    bool made = false;
    for (const primaryspec& p : kPrimaries)
        made = made || !hasfile(dir, p.file);
    // A creation cut short would hold up every later one; this process holds the
    // directory alone, so nobody is making one now.
    for (const char* file : trackerfiles())
        bdbenv::removefailedcreate(dir, file);
    env->open(dir);

    try {
        for (auto m : kMembers) {
            this->*m = new Db(env->envptr(), 0);
            dbtable::checksummed(this->*m);
        }
        for (const primaryspec& p : kPrimaries) {
            Db* db = this->*p.handle;
            if (p.cmp)
                db->set_bt_compare(p.cmp);
            db->open(nullptr, p.file, nullptr, p.type, kTableOpenFlags, 0);
        }
        if (made)
            for (const primaryspec& p : kPrimaries)
                (this->*p.handle)->sync(0);
    } catch (DbException& e) {
        dbfailure("open", e);
    }
    openindexes(rebuild);
    return 0;
}

void psotracker::openindexes(int rebuild)
{
    // An index file is built (filled from its primary when associated) when asked,
    // when it is missing, and again when a build was cut short: such a file may hold
    // some of the entries and not others, and associating only fills an empty one.
    const bool halfbuilt = hasfile(home, indexnote);
    bool build = rebuild != 0 || halfbuilt;
    for (const indexspec& s : kIndexes)
        build = build || !hasfile(home, s.file);
    if (halfbuilt && rebuild == 0)
        std::cout << "index files of tracker " << home << " were left half built: rebuilding them\n";
    if (build && !halfbuilt &&
        writenote(home, indexnote, "the index files of this tracker are being built from its tables\n") != 0)
        fatal_exit(1);
    if (rebuild != 0 || halfbuilt) {
        for (const indexspec& s : kIndexes) {
            try {
                env->removedb(s.file);
            } catch (DbException& e) {
                // An index that was never written has nothing to remove.
                if (e.get_errno() != ENOENT)
                    dbfailure("remove index", e);
            }
        }
    }

    try {
        for (const indexspec& s : kIndexes) {
            Db* db = this->*s.handle;
            db->set_flags(DB_DUPSORT);
            db->set_dup_compare(bdb_primarykey_cmp);
            if (s.cmp)
                db->set_bt_compare(s.cmp);
            db->open(nullptr, s.file, nullptr, DB_BTREE, kTableOpenFlags, 0);
        }
        for (const indexspec& s : kIndexes) {
            std::cout << "associating secondary index " << s.label << "\n";
            (this->*s.primary)->associate(nullptr, this->*s.handle, s.extract, DB_CREATE);
        }
        if (build)
            for (const indexspec& s : kIndexes)
                (this->*s.handle)->sync(0);
    } catch (DbException& e) {
        dbfailure("index", e);
    }
    if (build && removenote(home, indexnote) != 0)
        fatal_exit(1);
}

void psotracker::openlanes()
{
    if (!lanes.empty())
        return;
    try {
        // The lanes join the environment the tracker opened: its regions, buffer
        // pool included, are shared, with the cache settings of its creator.
        for (int l = 0; l < kLanes; l++) {
            lanes.emplace_back(new DbEnv(0));
            lanes.back()->open(home.c_str(), native_env_open_flags(kTrackerOpenFlags), 0);
        }
        // The writer handles share the files (and the environment's buffer pool)
        // with the tracker's own handles, with the same comparisons.
        for (int t = 0; t < 3; t++) {
            wprimary[t] = new Db(laneenv(kPrimaryLane[t]), 0);
            dbtable::checksummed(wprimary[t]);
            wprimary[t]->open(nullptr, kWriters[t].file, nullptr, kWriters[t].type,
                              kTableOpenFlags, 0);
        }
        for (int i = 0; i < kNumIndexes; i++) {
            if (writerof(i) < 0)
                continue;
            const indexspec& s = kIndexes[i];
            windex[i] = new Db(laneenv(kIndexLane[i]), 0);
            dbtable::checksummed(windex[i]);
            windex[i]->set_flags(DB_DUPSORT);
            windex[i]->set_dup_compare(bdb_primarykey_cmp);
            if (s.cmp)
                windex[i]->set_bt_compare(s.cmp);
            windex[i]->open(nullptr, s.file, nullptr, DB_BTREE, kTableOpenFlags, 0);
        }
    } catch (DbException& e) {
        dbfailure("index", e);
    }
}

void psotracker::closelanes()
{
    // The tracker's own handles keep every file open, so the pages the lanes
    // wrote stay in the shared buffer pool and are written out when those handles
    // close: the writer handles close without writing anything.
    try {
        for (Db*& w : windex)
            if (w)
                w->close(DB_NOSYNC);
        for (Db*& w : wprimary)
            if (w)
                w->close(DB_NOSYNC);
    } catch (DbException& e) {
        dbfailure("close", e);
    }
    for (Db*& w : windex) {
        delete w;
        w = nullptr;
    }
    for (Db*& w : wprimary) {
        delete w;
        w = nullptr;
    }
    try {
        for (std::unique_ptr<DbEnv>& l : lanes)
            l->close(0);
    } catch (DbException& e) {
        dbfailure("close", e);
    }
    lanes.clear();
}

void psotracker::writerecord(int t, void* k, u_int32_t klen, void* d, u_int32_t dlen,
                             bool mayexist)
{
    const char* table = kWriters[t].table;
    Dbt key(k, klen);
    Dbt data(d, dlen);
    char oldbuf[64];
    Dbt old;
    usermem(old, oldbuf, sizeof oldbuf);
    bool replaced = false;
    if (mayexist) {
        Dbt kk;
        usermem(kk, k, klen);
        try {
            replaced = wprimary[t]->get(nullptr, &kk, &old, 0) == 0;
        } catch (DbException& e) {
            dbfailure(table, e);
        }
    }
    try {
        wprimary[t]->put(nullptr, &key, &data, 0);
    } catch (DbException& e) {
        dbfailure(table, e);
    }
    for (int i = 0; i < kNumIndexes; i++) {
        if (writerof(i) != t)
            continue;
        Dbt skey;
        bool has = secondarykey(i, key, data, skey);
        if (replaced) {
            Dbt oldskey;
            if (secondarykey(i, key, old, oldskey)) {
                if (has && samekey(skey, oldskey))
                    continue;
                indexdel(windex[i], table, oldskey, key);
            }
        }
        if (has)
            indexput(windex[i], table, skey, key);
    }
}

long psotracker::close()
{
    closelanes();
    std::vector<Db**> order = closeorder();
    try {
        for (Db** h : order)
            if (*h) (*h)->sync(0);
        for (Db** h : order)
            if (*h) (*h)->close(0);
    } catch (DbException& e) {
        dbfailure("close", e);
    }
    for (Db** h : order) {
        delete *h;
        *h = nullptr;
    }
    if (env) {
        env->close();
        env.reset();
        // A clean close leaves no regions behind: regions found at the next open
        // are those of a process that ended without closing (killed, or crashed).
        bdbenv::removeregions(home, true);
    }
    long status = 0;
    if (recording) {
        // Every record of the run is in the files: the recording is whole.
        recording = false;
        status = removenote(home, recordingnote);
    }
    unlock();
    return status;
}

int psotracker::lock()
{
    const std::string path = home + "/tracker.lock";
    lockfd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockfd < 0) {
        std::cout << "ERROR cannot open tracker lock " << path << ": " << std::strerror(errno)
                  << "\n";
        return -1;
    }
    if (flock(lockfd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lockfd);
        lockfd = -1;
        if (err == EWOULDBLOCK)
            std::cout << "ERROR tracker " << home << " is in use by another program\n";
        else
            std::cout << "ERROR cannot lock tracker " << home << ": " << std::strerror(err) << "\n";
        return -1;
    }
    // Nobody else has the tracker open. A recording that did not finish is not
    // whole: its tables may miss records, and pages of them may have been in the
    // regions only. Reports refuse it and leave every file as it is, for the
    // recording program to start afresh.
    if (hasfile(home, recordingnote)) {
        if (!recorder) {
            std::cout << "ERROR tracker " << home << " holds a recording that did not finish: "
                      << "pair-register-tracked -t " << home << " records it again\n";
            unlock();
            return -1;
        }
        std::cout << "tracker " << home << " holds a recording that did not finish: starting it afresh\n";
        std::string why;
        bdbenv::recoverleft(home, why);
        std::error_code ec;
        for (const char* file : trackerfiles())
            std::filesystem::remove(home + "/" + file, ec);
        std::filesystem::remove(home + "/" + indexnote, ec);
        sync_directory(home);
        return 0;
    }
    // Regions found now were left by a process that ended without closing, after a
    // whole recording or before a recording began: what it wrote is in the files
    // (or, for index files, under their note), so the regions are dropped unjoined
    // (their latches may be held by the dead process) and the files read as they are.
    if (bdbenv::hasregions(home)) {
        std::string why;
        bdbenv::recoverleft(home, why);
    }
    return 0;
}

void psotracker::unlock()
{
    if (lockfd >= 0) {
        ::close(lockfd);  // releases the flock
        lockfd = -1;
    }
}

DbEnv* psotracker::laneenv(int lane)
{
    return lane < 0 ? env->envptr() : lanes[lane].get();
}

long psotracker::upgrade(std::string dir)
{
    close();
    home = dir;
    if (lock() != 0)
        return -1;
    std::cout << "upgrading database\n";
    // The environment takes the tracker's own settings: one opened with logging and
    // transactions could not join the tracker's regions, and would leave regions
    // the tracker could not join afterwards.
    bdbenv upenv;
    upenv.openflags = kTrackerOpenFlags;
    upenv.cachegb = kTrackerCacheGb;
    upenv.cachemb = kTrackerCacheMb;
    upenv.ncache = kTrackerCacheRegions;
    upenv.disposableregions = true;
    upenv.open(dir);
    Db* db = new Db(upenv.envptr(), 0);
    try {
        for (const primaryspec& p : kPrimaries)
            db->upgrade(p.file, 0);
        for (const indexspec& s : kIndexes)
            db->upgrade(s.file, 0);
    } catch (DbException& e) {
        dbfailure("upgrade", e);
    }
    delete db;
    upenv.close();
    bdbenv::removeregions(dir, true);
    unlock();
    std::cout << "upgrade done\n";
    return 0;
}

long psotracker::droptables()
{
    Db* order[] = {pso_param, slice_setup, trans_cache, mi_score,
                   particle_setup, particle_state, iteration_stat, cluster_state};
    u_int32_t counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    try {
        for (int i = 0; i < 8; i++)
            order[i]->truncate(nullptr, &counts[i], 0);
    } catch (DbException& e) {
        dbfailure("truncate", e);
    }
    std::cout << "removing from database ";
    for (int i = 0; i < 8; i++)
        std::cout << counts[i] << (i < 7 ? " " : "\n");
    return 0;
}

long psotracker::set_runconfig(std::vector<psotrack_slice>& slices, int n, box window)
{
    // From here until close the directory holds no whole recording.
    if (!recording) {
        if (writenote(home, recordingnote,
                      "a recording of pair-register-tracked began in this tracker and has not finished\n") != 0)
            fatal_exit(1);
        recording = true;
    }
    droptables();
    txn = nullptr;
    std::cout << "inserting parperslice data\n";
    setparam("numpars", (double)n);
    setparam("searchlx", window.lx);
    setparam("searchly", window.ly);
    setparam("searchhx", window.hx);
    setparam("searchhy", window.hy);
    setparam("searchspace", (window.hx - window.lx) * (window.hy - window.ly));

    std::cout << "inserting psoslice data\n";
    for (const psotrack_slice& s : slices) {
        int key = s.index;
        int data[8] = {s.slice, s.srca1, s.srca2, s.aida, s.srcb1, s.srcb2, s.aidb, s.channel};
        put(slice_setup, "slice_setup", &key, 4, data, kSliceSetupData);
    }

    std::cout << "setting up particle data\n";
    int counter = 0;
    for (size_t i = 0; i < slices.size(); i++) {
        for (int j = 0; j < n; j++) {
            int data[2] = {(int)i, j};
            put(particle_setup, "particle_setup", &counter, kParticleSetupKey, data,
                kParticleSetupData);
            counter++;
        }
    }
    txn = nullptr;
    std::cout << "done with setup\n";
    numpars = n;
    nslices = (int)slices.size();
    return 0;
}

long psotracker::save_iterationdata(int iteration, std::vector<psoparticle*>& particles,
                                    std::vector<psotrack_cluster>& clusters,
                                    std::vector<psotrack_cachestat>& caches,
                                    std::vector<transformation>* scored)
{
    timer t;
    t.reset();
    t.start();
    txn = nullptr;
    openlanes();
    // Every value is checked before anything is written. With one that cannot be
    // stored, the records go one by one in the documented order, so that the run
    // ends at that record with exactly the records before it stored.
    bool valid = true;
    for (int s = 0; s < nslices && valid; s++)
        for (const transformation& tr : scored[s])
            valid = valid && std::isfinite(tr.score);
    for (const psoparticle* p : particles) {
        int id = numpars * p->slice + p->index;
        valid = valid && statenormal(p, id, p->vx * p->vx + p->vy * p->vy);
    }
    for (const psotrack_cluster& c : clusters)
        valid = valid && std::isfinite(c.x) && std::isfinite(c.y);
    for (const psotrack_cachestat& c : caches)
        valid = valid && std::isfinite(c.hitfrequency);

    if (!valid) {
        std::cout << "updating mutual information table\n";
        for (int s = 0; s < nslices; s++)
            for (transformation& tr : scored[s])
                savemutualinformation(tr, s);
        std::cout << "updating particles\n";
        for (psoparticle* p : particles)
            save_pso_particles(iteration, p);
        std::cout << "updating kmeans\n";
        for (size_t k = 0; k < clusters.size(); k++)
            save_kmeans(iteration, (int)k, clusters[k]);
        std::cout << "updating cache\n";
        for (psotrack_cachestat& c : caches)
            save_cache(iteration, c);
    } else {
        // The lanes write their files at the same time; the calling thread writes
        // the clusters and cache statistics meanwhile.
        std::vector<std::function<void()>> tasks;
        tasks.push_back([&] {
            for (size_t k = 0; k < clusters.size(); k++)
                save_kmeans(iteration, (int)k, clusters[k]);
            for (psotrack_cachestat& c : caches)
                save_cache(iteration, c);
        });
        std::cout << "updating mutual information table\n";
        tasks.push_back([&] {
            for (int s = 0; s < nslices; s++)
                for (transformation& tr : scored[s])
                    savemutualinformation(tr, s);
        });
        std::cout << "updating particles\n";
        particlebatch batch;
        writeparticles(iteration, particles, batch, tasks);
        std::cout << "updating kmeans\n";
        std::cout << "updating cache\n";
        runtogether(tasks, writers);
    }
    std::cout << "iteration data saved\n";
    t.stop();
    // One write: during a swarm run the swarm's threads print at the same time.
    std::ostringstream done;
    done << "updated " << particles.size() << " particles in " << t.getseconds() << " s\n";
    std::cout << done.str();
    txn = nullptr;
    return 0;
}

// The particle states of one iteration, every value finite, are written as one
// batch: the records in the order of their hash buckets and each index file's
// entries sorted in the index's own order (secondary key, then primary key), each
// file by a task of its own. Each put then lands next to the previous one, on pages
// still in the processor's cache, instead of at a random place of the table; the
// records and entries, and so every read, are the same as record by record.
void psotracker::writeparticles(int iteration, std::vector<psoparticle*>& particles,
                                particlebatch& batch, std::vector<std::function<void()>>& tasks)
{
    const int t = 2;
    const char* table = kWriters[t].table;
    const size_t n = particles.size();
    std::vector<int>& keys = batch.keys;
    std::vector<double>& data = batch.data;
    keys.resize(2 * n);
    data.resize(5 * n);
    for (size_t r = 0; r < n; r++) {
        psoparticle* p = particles[r];
        keys[2 * r] = iteration;
        keys[2 * r + 1] = numpars * p->slice + p->index;
        double* d = &data[5 * r];
        d[0] = p->x;
        d[1] = p->y;
        d[2] = p->vx;
        d[3] = p->vy;
        d[4] = p->vx * p->vx + p->vy * p->vy;
    }

    // An iteration without any entry in the iteration index has no stored record
    // to replace; otherwise (the same iteration recorded again, or one particle id
    // twice in the list, whose later record replaces the earlier) go record by
    // record, in one task.
    std::vector<int> ids(n);
    for (size_t r = 0; r < n; r++)
        ids[r] = keys[2 * r + 1];
    std::sort(ids.begin(), ids.end());
    bool fresh = std::adjacent_find(ids.begin(), ids.end()) == ids.end();
    if (fresh) {
        int ikey = iteration;
        char pbuf[64];
        Dbt k, pk;
        usermem(k, &ikey, 4);
        usermem(pk, pbuf, sizeof pbuf);
        try {
            fresh = windex[kParticleStateIterIndex]->get(nullptr, &k, &pk, 0) == DB_NOTFOUND;
        } catch (DbException& e) {
            dbfailure(table, e);
        }
    }
    if (!fresh) {
        tasks.push_back([this, n, t, &keys, &data] {
            for (size_t r = 0; r < n; r++)
                writerecord(t, &keys[2 * r], kParticleStateKey, &data[5 * r], kParticleStateData,
                            true);
        });
        return;
    }
    if (n == 0)
        return;
    // The records go in bucket order: each bucket's pages are then fetched from the
    // buffer pool once for all its records, not once per record.
    tasks.push_back([this, n, t, table, &keys, &data] {
        std::vector<std::pair<u_int32_t, u_int32_t>> order(n);
        for (size_t r = 0; r < n; r++)
            order[r] = {reversebits(bdb_default_hash(&keys[2 * r], kParticleStateKey)),
                        (u_int32_t)r};
        std::sort(order.begin(), order.end());
        bulkput(wprimary[t], table, bulkbuf[0], n, kParticleStateKey, kParticleStateData,
                [&](size_t r, void*& k, void*& d) {
                    k = &keys[2 * order[r].second];
                    d = &data[5 * order[r].second];
                });
    });
    int buffer = 1;
    for (int i = 0; i < kNumIndexes; i++) {
        if (writerof(i) != t)
            continue;
        std::vector<u_int32_t>& buf = bulkbuf[buffer++];
        tasks.push_back([this, i, n, table, &keys, &data, &buf] {
            bool isint = kIndexes[i].cmp == bdb_int_cmp;
            std::vector<indexentry> entries(n);
            for (size_t r = 0; r < n; r++) {
                indexentry& e = entries[r];
                Dbt key(&keys[2 * r], kParticleStateKey);
                Dbt rec(&data[5 * r], kParticleStateData);
                Dbt skey;
                secondarykey(i, key, rec, skey);
                std::memcpy(e.skey.b, skey.get_data(), skey.get_size());
                e.pkey[0] = keys[2 * r];
                e.pkey[1] = keys[2 * r + 1];
            }
            std::sort(entries.begin(), entries.end(),
                      [isint](const indexentry& a, const indexentry& b) {
                          if (isint) {
                              if (a.skey.i != b.skey.i) return a.skey.i < b.skey.i;
                          } else {
                              if (a.skey.d < b.skey.d) return true;
                              if (b.skey.d < a.skey.d) return false;
                          }
                          if (a.pkey[0] != b.pkey[0]) return a.pkey[0] < b.pkey[0];
                          return a.pkey[1] < b.pkey[1];
                      });
            bulkput(windex[i], table, buf, n, isint ? 4 : 8, kParticleStateKey,
                    [&](size_t r, void*& k, void*& d) {
                        k = entries[r].skey.b;
                        d = entries[r].pkey;
                    });
        });
    }
}

long psotracker::savemutualinformation(transformation& t, int slice)
{
    openlanes();
    int key[3] = {slice, (int)t.x, (int)t.y};
    if (!std::isfinite(t.score)) {
        std::cout << "ERROR pso mutual information not normal\n";
        std::cout << slice << " " << key[1] << " " << key[2] << ":" << t.score << "\n";
        fatal_exit(1);
    }
    double score = t.score;
    writerecord(1, key, kMiScoreKey, &score, kMiScoreData, true);
    return 0;
}

long psotracker::save_pso_particles(int iteration, psoparticle* p)
{
    openlanes();
    int id = numpars * p->slice + p->index;
    double speed = p->vx * p->vx + p->vy * p->vy;
    if (!statenormal(p, id, speed)) {
        std::cout << "ERROR pso particle state value not normal\n";
        std::cout << id << " " << p->index << ":" << p->slice << "\n";
        std::cout << p->x << " " << p->y << " " << p->vx << " " << p->vy << " " << speed << "\n";
        fatal_exit(1);
    }
    int key[2] = {iteration, id};
    char data[kParticleStateData];
    put_double(data, p->x);
    put_double(data + 8, p->y);
    put_double(data + 16, p->vx);
    put_double(data + 24, p->vy);
    put_double(data + 32, speed);
    writerecord(2, key, kParticleStateKey, data, kParticleStateData, true);
    return 0;
}

long psotracker::save_kmeans(int iteration, int k, psotrack_cluster& c)
{
    if (!std::isfinite(c.x) || !std::isfinite(c.y)) {
        std::cout << "ERROR pso kmeans not normal\n";
        std::cout << iteration << " " << k << " : " << c.x << " " << c.y << "\n";
        fatal_exit(1);
    }
    int key[2] = {iteration, k};
    double data[2] = {c.x, c.y};
    put(cluster_state, "cluster_state", key, kClusterStateKey, data, kClusterStateData);
    return 0;
}

long psotracker::save_cache(int iteration, psotrack_cachestat& c)
{
    if (!std::isfinite(c.hitfrequency)) {
        std::cout << "ERROR pso cache stat not normal\n";
        std::cout << iteration << " " << c.slice << " : " << c.cachesize << " " << c.hitfrequency
                  << "\n";
        fatal_exit(1);
    }
    int key[2] = {iteration, c.slice};
    char data[kTransCacheData];
    put_int(data, c.cachesize);
    put_int(data + 4, 0);
    put_double(data + 8, c.hitfrequency);
    writerecord(0, key, kTransCacheKey, data, kTransCacheData, true);
    return 0;
}

long psotracker::setparam(std::string name, double value)
{
    put(pso_param, "pso_param", (void*)name.data(), (u_int32_t)name.size(), &value,
        kPsoParamData);
    return 0;
}

double psotracker::getparam(std::string name)
{
    std::string keybuf = name;
    Dbt key;
    usermem(key, (void*)keybuf.data(), (u_int32_t)keybuf.size());
    double value = 0.0;
    Dbt data;
    usermem(data, &value, kPsoParamData);
    int ret = -1;
    try {
        ret = pso_param->get(nullptr, &key, &data, 0);
    } catch (DbException&) {
        ret = -1;  // a value of another size is no parameter of ours
    }
    if (ret != 0 || data.get_size() != kPsoParamData) {
        std::cout << "ERROR can not find param\"" << name << "\"\n";
        return 0.0;
    }
    return value;
}

long psotracker::printsliceparticles(double& lx, double& ly, double& hx, double& hy)
{
    lx = getparam("searchlx");
    hx = getparam("searchhx");
    ly = getparam("searchly");
    hy = getparam("searchhy");
    return 0;
}

namespace {

psoparticle readparticle(const char* key, const char* data)
{
    psoparticle p;
    p.x = get_double(data);
    p.y = get_double(data + 8);
    p.vx = get_double(data + 16);
    p.vy = get_double(data + 24);
    p.pid = get_int(key + 4);
    return p;
}

}  // namespace

long psotracker::getparticles(int iteration, std::vector<psoparticle>& out)
{
    int ikey = iteration;
    char pkbuf[kParticleStateKey];
    char databuf[kParticleStateData];
    Dbt key, pkey, data;
    usermem(key, &ikey, 4);
    usermem(pkey, pkbuf, kParticleStateKey);
    usermem(data, databuf, kParticleStateData);
    Dbc* cur = nullptr;
    try {
        particle_state_iteridx->cursor(nullptr, &cur, 0);
        int ret = cur->pget(&key, &pkey, &data, DB_SET);
        while (ret == 0) {
            if (pkey.get_size() != kParticleStateKey)
                badrecord("particle_state", pkey.get_size(), kParticleStateKey);
            if (data.get_size() != kParticleStateData)
                badrecord("particle_state", data.get_size(), kParticleStateData);
            out.push_back(readparticle(pkbuf, databuf));
            ret = cur->pget(&key, &pkey, &data, DB_NEXT_DUP);
        }
        cur->close();
    } catch (DbException& e) {
        dbfailure("read particle_state", e);
    }
    return 0;
}

long psotracker::getparticles(int iteration, int slice, std::vector<psoparticle>& out)
{
    int skey = slice;
    int id = 0;
    char setup[kParticleSetupData];
    Dbt key, pkey, data;
    usermem(key, &skey, 4);
    usermem(pkey, &id, kParticleSetupKey);
    usermem(data, setup, kParticleSetupData);
    Dbc* cur = nullptr;
    try {
        particle_setup_psosliceidx->cursor(nullptr, &cur, 0);
        int ret = cur->pget(&key, &pkey, &data, DB_SET);
        while (ret == 0) {
            if (pkey.get_size() != kParticleSetupKey)
                badrecord("particle_setup", pkey.get_size(), kParticleSetupKey);
            char skbuf[kParticleStateKey];
            put_int(skbuf, iteration);
            put_int(skbuf + 4, id);
            char state[kParticleStateData];
            Dbt sk;
            usermem(sk, skbuf, kParticleStateKey);
            Dbt sd;
            usermem(sd, state, kParticleStateData);
            // A particle without a record for this iteration is left out rather than
            // read from whatever the buffer held.
            if (particle_state->get(nullptr, &sk, &sd, 0) == 0) {
                if (sd.get_size() != kParticleStateData)
                    badrecord("particle_state", sd.get_size(), kParticleStateData);
                out.push_back(readparticle(skbuf, state));
            }
            ret = cur->pget(&key, &pkey, &data, DB_NEXT_DUP);
        }
        cur->close();
    } catch (DbException& e) {
        dbfailure("read particle_setup", e);
    }
    return 0;
}

double psotracker::searched()
{
    char kbuf[8];
    char pkbuf[kMiScoreKey];
    char dbuf[kMiScoreData];
    Dbt key, pkey, data;
    usermem(key, kbuf, 8);
    usermem(pkey, pkbuf, kMiScoreKey);
    usermem(data, dbuf, kMiScoreData);
    double count = 0;
    Dbc* cur = nullptr;
    try {
        mi_score_xyidx->cursor(nullptr, &cur, 0);
        int ret = cur->pget(&key, &pkey, &data, DB_FIRST);
        while (ret == 0) {
            count += 1;
            ret = cur->pget(&key, &pkey, &data, DB_NEXT_NODUP);
        }
        cur->close();
    } catch (DbException& e) {
        dbfailure("read mi_score", e);
    }
    return count / getparam("searchspace");
}
