#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "align_fixture.h"
#include "psotracker.h"
#include "tempdir.h"

namespace {

// Bytes written out by hand, in the host's (little-endian) byte order.
struct bytes {
    std::vector<unsigned char> b;
    bytes& i32(int v)
    {
        for (int k = 0; k < 4; k++) b.push_back((unsigned char)(((unsigned)v >> (8 * k)) & 0xff));
        return *this;
    }
    bytes& f64(double v)
    {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        for (int k = 0; k < 8; k++) b.push_back((unsigned char)((u >> (8 * k)) & 0xff));
        return *this;
    }
    bytes& raw(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// The stored record under key, or an empty vector when there is none.
std::vector<unsigned char> rawget(Db* db, const bytes& key)
{
    std::vector<unsigned char> k = key.b;
    Dbt dk(k.data(), (u_int32_t)k.size());
    dk.set_ulen((u_int32_t)k.size());
    dk.set_flags(DB_DBT_USERMEM);
    std::vector<unsigned char> buf(256);
    Dbt dd;
    dd.set_data(buf.data());
    dd.set_ulen((u_int32_t)buf.size());
    dd.set_flags(DB_DBT_USERMEM);
    if (db->get(nullptr, &dk, &dd, 0) != 0)
        return {};
    buf.resize(dd.get_size());
    return buf;
}

void rawput(Db* db, const bytes& key, const bytes& data)
{
    std::vector<unsigned char> k = key.b, d = data.b;
    Dbt dk(k.data(), (u_int32_t)k.size());
    Dbt dd(d.data(), (u_int32_t)d.size());
    db->put(nullptr, &dk, &dd, 0);
}

// Every (key, data) pair of a table in the file's order; an index file's data is the
// primary key.
typedef std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> pairs;
pairs dump(Db* db)
{
    pairs out;
    Dbc* c;
    db->cursor(nullptr, &c, 0);
    unsigned char kb[64], db_[64];
    Dbt k, d;
    k.set_data(kb);
    k.set_ulen(64);
    k.set_flags(DB_DBT_USERMEM);
    d.set_data(db_);
    d.set_ulen(64);
    d.set_flags(DB_DBT_USERMEM);
    while (c->get(&k, &d, DB_NEXT) == 0)
        out.push_back({std::vector<unsigned char>(kb, kb + k.get_size()),
                       std::vector<unsigned char>(db_, db_ + d.get_size())});
    c->close();
    return out;
}

u_int32_t count(Db* db) { return (u_int32_t)dump(db).size(); }

psotrack_slice sliceof(int index, int slice, int channel)
{
    return psotrack_slice{index, slice, -1, -1, 4, -1, -1, 9, channel};
}

// The thirteen index files of an open tracker, in the order of its layout.
std::vector<Db*> indexfiles(psotracker& t)
{
    return {t.trans_cache_iteridx,        t.trans_cache_sliceidx,
            t.trans_cache_sizeidx,        t.trans_cache_hitidx,
            t.mi_score_sliceidx,          t.mi_score_xyidx,
            t.mi_score_scoreidx,          t.particle_setup_psosliceidx,
            t.particle_state_vxidx,       t.particle_state_vyidx,
            t.particle_state_speedidx,    t.particle_state_iteridx,
            t.particle_state_pididx};
}

class TrackerStore : public ::testing::Test {
protected:
    tempdir dir;
    psotracker tracker;

    void open(int rebuild = 0) { openat(dir.path(), rebuild); }
    void openat(const std::string& path, int rebuild = 0)
    {
        stdout_capture cap;
        tracker.init(path, rebuild);
        initout = cap.text();
    }
    void configure(int nslices, int n, box window = box{-10, 300, 10, 600})
    {
        std::vector<psotrack_slice> s;
        for (int i = 0; i < nslices; i++) s.push_back(sliceof(i, 5 + i, 1));
        stdout_capture cap;
        tracker.set_runconfig(s, n, window);
        configout = cap.text();
    }
    std::string initout, configout;
};

}  // namespace

TEST_F(TrackerStore, InitCreatesEveryFileAndAssociatesEveryIndex)
{
    open();
    for (const char* f :
         {"pso_param", "slice_setup", "trans_cache", "trans_cache_iteridx", "trans_cache_sliceidx",
          "trans_cache_sizeidx", "trans_cache_hitidx", "mi_score", "mi_score_sliceidx",
          "mi_score_xyidx", "mi_score_scoreidx", "particle_setup", "particle_setup_psosliceidx",
          "particle_state", "particle_state_vxidx", "particle_state_vyidx",
          "particle_state_speedidx", "particle_state_iteridx", "particle_state_pididx",
          "iteration_stat", "cluster_state"})
        EXPECT_EQ(0, access(dir.file(std::string(f) + ".db").c_str(), F_OK)) << f;
    EXPECT_EQ(
        "switching flags\nopening with flags\ndatabase opened\n"
        "associating secondary index trans_cache_itridx\n"
        "associating secondary index trans_cache_sliceidx\n"
        "associating secondary index trans_cache_sizeidx\n"
        "associating secondary index trans_cache_hitidx\n"
        "associating secondary index mi_score_sliceidx\n"
        "associating secondary index mi_score_xyidx\n"
        "associating secondary index mi_score_scoreidx\n"
        "associating secondary index particle_setup_psosliceidx\n"
        "associating secondary index particle_state_vxidx\n"
        "associating secondary index particle_state_vyidx\n"
        "associating secondary index particle_state_speedidx\n"
        "associating secondary index particle_state_itridx\n"
        "associating secondary index particle_state_pididx\n",
        initout);
    // The cache is split into regions, so that the threads writing an iteration
    // meet less on its bookkeeping.
    DB_MPOOL_STAT* st = nullptr;
    ASSERT_EQ(0, tracker.env->envptr()->memp_stat(&st, nullptr, 0));
    EXPECT_EQ(16u, st->st_ncache);
    free(st);
    tracker.close();
    tracker.close();
    EXPECT_EQ(nullptr, tracker.pso_param);
    EXPECT_EQ(nullptr, tracker.particle_state_pididx);
    EXPECT_EQ(nullptr, tracker.cluster_state);
}

TEST_F(TrackerStore, RunConfigurationRecordsByHand)
{
    open();
    std::vector<psotrack_slice> s = {sliceof(0, 5, 1), sliceof(10, 5, 0)};
    stdout_capture cap;
    tracker.set_runconfig(s, 3, box{-20, 300, 20, 600});
    EXPECT_EQ(
        "removing from database 0 0 0 0 0 0 0 0\ninserting parperslice data\n"
        "inserting psoslice data\nsetting up particle data\ndone with setup\n",
        cap.text());
    EXPECT_EQ(3, tracker.numpars);
    EXPECT_EQ(2, tracker.nslices);

    EXPECT_EQ(6u, count(tracker.pso_param));
    EXPECT_EQ(bytes().f64(3).b, rawget(tracker.pso_param, bytes().raw("numpars")));
    EXPECT_EQ(bytes().f64(300).b, rawget(tracker.pso_param, bytes().raw("searchly")));
    EXPECT_EQ(bytes().f64(40.0 * 300.0).b, rawget(tracker.pso_param, bytes().raw("searchspace")));
    EXPECT_EQ(12000.0, tracker.getparam("searchspace"));
    double lx, ly, hx, hy;
    tracker.printsliceparticles(lx, ly, hx, hy);
    EXPECT_EQ(-20.0, lx);
    EXPECT_EQ(300.0, ly);
    EXPECT_EQ(20.0, hx);
    EXPECT_EQ(600.0, hy);

    EXPECT_EQ(2u, count(tracker.slice_setup));
    EXPECT_EQ(bytes().i32(5).i32(-1).i32(-1).i32(4).i32(-1).i32(-1).i32(9).i32(0).b,
              rawget(tracker.slice_setup, bytes().i32(10)));

    EXPECT_EQ(6u, count(tracker.particle_setup));
    int want[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    for (int id = 0; id < 6; id++)
        EXPECT_EQ(bytes().i32(want[id][0]).i32(want[id][1]).b,
                  rawget(tracker.particle_setup, bytes().i32(id)));

    // A second run in the same directory first reports and empties the first.
    stdout_capture again;
    tracker.set_runconfig(s, 1, box{0, 0, 4, 4});
    EXPECT_EQ(0u, again.text().find("removing from database 6 2 0 0 6 0 0 0\n"));
    EXPECT_EQ(2u, count(tracker.particle_setup));
}

TEST_F(TrackerStore, IterationRecordsByHand)
{
    open();
    configure(2, 3);
    psoparticle p;
    p.x = 1.5;
    p.y = -2.25;
    p.vx = 3;
    p.vy = -4;
    p.slice = 1;
    p.index = 2;
    std::vector<psoparticle*> particles = {&p};
    std::vector<psotrack_cluster> clusters = {{7.5, 8.5}, {-1, 2}};
    std::vector<psotrack_cachestat> caches = {{0, 17, 0.25}, {1, 3, 0.5}};
    std::vector<transformation> scored[2];
    scored[1].push_back(at(-3, 12, 0.625));
    stdout_capture cap;
    tracker.save_iterationdata(4, particles, clusters, caches, scored);
    std::string out = cap.text();
    EXPECT_EQ(0u, out.find("updating mutual information table\nupdating particles\nupdating "
                           "kmeans\nupdating cache\niteration data saved\nupdated 1 particles in "));

    EXPECT_EQ(bytes().f64(1.5).f64(-2.25).f64(3).f64(-4).f64(25).b,
              rawget(tracker.particle_state, bytes().i32(4).i32(5)));
    EXPECT_EQ(bytes().f64(0.625).b, rawget(tracker.mi_score, bytes().i32(1).i32(-3).i32(12)));
    EXPECT_EQ(bytes().f64(7.5).f64(8.5).b, rawget(tracker.cluster_state, bytes().i32(4).i32(0)));
    EXPECT_EQ(bytes().f64(-1).f64(2).b, rawget(tracker.cluster_state, bytes().i32(4).i32(1)));
    std::vector<unsigned char> tc = rawget(tracker.trans_cache, bytes().i32(4).i32(0));
    ASSERT_EQ(16u, tc.size());
    std::vector<unsigned char> want = bytes().i32(17).b;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), tc.begin()));
    want = bytes().f64(0.25).b;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), tc.begin() + 8));

    // Read back through the indexes.
    std::vector<psoparticle> got;
    tracker.getparticles(4, got);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1.5, got[0].x);
    EXPECT_EQ(-2.25, got[0].y);
    EXPECT_EQ(3.0, got[0].vx);
    EXPECT_EQ(-4.0, got[0].vy);
    EXPECT_EQ(5, got[0].pid);
}

// Records written by hand are read back field by field, through both readers.
TEST_F(TrackerStore, ReadersDecodeHandWrittenRecords)
{
    open();
    configure(2, 3);
    rawput(tracker.particle_state, bytes().i32(7).i32(4), bytes().f64(-6).f64(0.5).f64(1).f64(2).f64(5));
    rawput(tracker.particle_state, bytes().i32(7).i32(1), bytes().f64(9).f64(8).f64(7).f64(6).f64(85));
    std::vector<psoparticle> all;
    tracker.getparticles(7, all);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(1, all[0].pid);
    EXPECT_EQ(9.0, all[0].x);
    EXPECT_EQ(4, all[1].pid);
    EXPECT_EQ(-6.0, all[1].x);
    EXPECT_EQ(0.5, all[1].y);
    EXPECT_EQ(1.0, all[1].vx);
    EXPECT_EQ(2.0, all[1].vy);

    // Slice pair 1 holds ids 3, 4, 5; only id 4 was recorded in iteration 7, and an
    // unrecorded particle is not made up.
    std::vector<psoparticle> one;
    tracker.getparticles(7, 1, one);
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ(4, one[0].pid);
    EXPECT_EQ(-6.0, one[0].x);

    std::vector<psoparticle> none = {psoparticle()};
    tracker.getparticles(8, none);
    EXPECT_EQ(1u, none.size());
    tracker.getparticles(8, 0, none);
    EXPECT_EQ(1u, none.size());
}

// The duplicates under one index key are ordered by their primary key as numbers,
// whatever order they were written in (byte order would put id 256 before id 1).
TEST_F(TrackerStore, IterationReadsComeInParticleIdOrder)
{
    open();
    configure(3, 200);
    std::vector<psoparticle> ps(600);
    std::vector<psoparticle*> order;
    for (int s = 0; s < 3; s++)
        for (int j = 0; j < 200; j++) {
            psoparticle& p = ps[s * 200 + j];
            p.slice = s;
            p.index = j;
            p.x = s * 1000 + j;
            order.push_back(&p);
        }
    std::vector<psoparticle*> shuffled;
    for (int i = 0; i < 600; i++) shuffled.push_back(order[(i * 7919) % 600]);
    std::vector<psotrack_cluster> clusters;
    std::vector<psotrack_cachestat> caches;
    std::vector<transformation> scored[3];
    {
        stdout_capture cap;
        tracker.save_iterationdata(0, shuffled, clusters, caches, scored);
        tracker.save_iterationdata(1, order, clusters, caches, scored);
    }
    std::vector<psoparticle> got;
    tracker.getparticles(0, got);
    ASSERT_EQ(600u, got.size());
    for (int i = 0; i < 600; i++) EXPECT_EQ(i, got[i].pid);
    std::vector<psoparticle> slice2;
    tracker.getparticles(1, 2, slice2);
    ASSERT_EQ(200u, slice2.size());
    for (int j = 0; j < 200; j++) EXPECT_EQ(2000.0 + j, slice2[j].x);
}

// The tracker writes particle_state in bucket order computed from the library's
// default hash. A cursor walks a hash table bucket by bucket, so with the right hash
// the buckets of the records it returns never go down; a wrong one only costs speed,
// but would show here. (FNV-1a, with the two steps swapped, breaks the order.)
TEST_F(TrackerStore, DefaultHashNamesTheBucketOfEveryRecord)
{
    open();
    const int nsl = 4, n = 2500;
    configure(nsl, n);
    std::vector<psoparticle> ps(nsl * n);
    std::vector<psoparticle*> list;
    for (int i = 0; i < nsl * n; i++) {
        ps[i].slice = i / n;
        ps[i].index = i % n;
        list.push_back(&ps[i]);
    }
    std::vector<psotrack_cluster> clusters;
    std::vector<psotrack_cachestat> caches;
    std::vector<transformation> scored[nsl];
    {
        stdout_capture cap;
        tracker.save_iterationdata(0, list, clusters, caches, scored);
        tracker.save_iterationdata(1, list, clusters, caches, scored);
    }
    DB_HASH_STAT* st = nullptr;
    tracker.particle_state->stat(nullptr, &st, 0);
    u_int32_t maxbucket = st->hash_buckets - 1;
    free(st);
    ASSERT_GT(maxbucket, 64u);
    u_int32_t high = 1;
    while (high <= maxbucket) high <<= 1;
    high -= 1;
    auto bucketof = [&](u_int32_t h) {
        u_int32_t b = h & high;
        return b > maxbucket ? b & (high >> 1) : b;
    };
    Dbc* cur = nullptr;
    tracker.particle_state->cursor(nullptr, &cur, 0);
    Dbt key, data;
    long records = 0, fnv1 = 0, fnv1a = 0;
    u_int32_t last1 = 0, last1a = 0;
    while (cur->get(&key, &data, DB_NEXT) == 0) {
        const unsigned char* k = (const unsigned char*)key.get_data();
        u_int32_t b1 = bucketof(bdb_default_hash(k, key.get_size()));
        u_int32_t h = 0;
        for (u_int32_t i = 0; i < key.get_size(); i++) h = (h ^ k[i]) * 16777619u;
        u_int32_t b1a = bucketof(h);
        if (b1 < last1) fnv1++;
        if (b1a < last1a) fnv1a++;
        last1 = b1;
        last1a = b1a;
        records++;
    }
    cur->close();
    EXPECT_EQ(2L * nsl * n, records);
    EXPECT_EQ(0, fnv1);
    EXPECT_GT(fnv1a, 0);
}

TEST_F(TrackerStore, SearchedCountsEachPositionOnce)
{
    open();
    configure(2, 1, box{0, 0, 10, 5});
    EXPECT_EQ(0.0, tracker.searched());
    transformation a, b;
    a.x = 1;
    a.y = 2;
    a.score = 0.5;
    b.x = 3;
    b.y = 2;
    b.score = 0.6;
    tracker.savemutualinformation(a, 0);
    tracker.savemutualinformation(a, 1);
    tracker.savemutualinformation(b, 1);
    a.score = 0.7;
    tracker.savemutualinformation(a, 0);  // a later score replaces the earlier one
    EXPECT_EQ(bytes().f64(0.7).b, rawget(tracker.mi_score, bytes().i32(0).i32(1).i32(2)));
    EXPECT_DOUBLE_EQ(2.0 / 50.0, tracker.searched());
}

TEST_F(TrackerStore, MissingParameterIsReportedAndReadAsZero)
{
    open();
    stdout_capture cap;
    EXPECT_EQ(0.0, tracker.getparam("searchlx"));
    EXPECT_EQ("ERROR can not find param\"searchlx\"\n", cap.text());
}

// Rebuilding drops every index file and builds it again from the primaries.
TEST_F(TrackerStore, RebuildFindsTheSameRecordsThroughEveryIndex)
{
    open();
    configure(2, 2);
    psoparticle p[4];
    std::vector<psoparticle*> ps;
    for (int i = 0; i < 4; i++) {
        p[i].slice = i / 2;
        p[i].index = i % 2;
        p[i].x = i;
        ps.push_back(&p[i]);
    }
    std::vector<psotrack_cluster> clusters = {{1, 1}};
    std::vector<psotrack_cachestat> caches = {{0, 1, 0.5}, {1, 2, 0.25}};
    std::vector<transformation> scored[2];
    scored[0].push_back(at(1, 1, 0.5));
    {
        stdout_capture cap;
        tracker.save_iterationdata(0, ps, clusters, caches, scored);
        tracker.save_iterationdata(1, ps, clusters, caches, scored);
    }
    std::vector<u_int32_t> before;
    for (Db* db : indexfiles(tracker)) before.push_back(count(db));
    EXPECT_EQ((std::vector<u_int32_t>{4, 4, 4, 4, 1, 1, 1, 4, 8, 8, 8, 8, 8}), before);
    tracker.close();

    open(1);
    std::vector<u_int32_t> after;
    for (Db* db : indexfiles(tracker)) after.push_back(count(db));
    EXPECT_EQ(before, after);
    std::vector<psoparticle> got;
    tracker.getparticles(1, got);
    ASSERT_EQ(4u, got.size());
    for (int i = 0; i < 4; i++) EXPECT_EQ(i, got[i].pid);
    EXPECT_DOUBLE_EQ(1.0 / (20.0 * 300.0), tracker.searched());
}

namespace {

std::vector<pairs> dumpindexes(psotracker& t)
{
    std::vector<pairs> out;
    for (Db* db : indexfiles(t))
        out.push_back(dump(db));
    return out;
}

}  // namespace

// The tracker keeps the index files of the tables it writes every iteration itself.
// After a run that replaces records in every way a run can (an iteration recorded
// again, a particle listed twice, positions scored again, single-record writes and
// writes through the public table handles), every index holds exactly the entries,
// in the same order, that the library builds from the primary tables, whatever the
// number of threads that write an iteration.
TEST_F(TrackerStore, IndexesMatchThoseBuiltFromThePrimaries)
{
    for (int writers : {1, 3, 8}) {
        SCOPED_TRACE(writers);
        tempdir where;
        tracker.writers = writers;
        openat(where.path());
        const int nsl = 3, n = 40;
        configure(nsl, n);
        std::vector<psoparticle> ps(nsl * n);
        std::vector<psoparticle*> list;
        for (int s = 0; s < nsl; s++)
            for (int j = 0; j < n; j++) {
                ps[s * n + j].slice = s;
                ps[s * n + j].index = j;
                list.push_back(&ps[s * n + j]);
            }
        unsigned seed = 11;
        auto rnd = [&seed](int m) {
            seed = seed * 1103515245u + 12345u;
            return (int)((seed >> 8) % (unsigned)m);
        };
        auto iteration = [&](int it, std::vector<psoparticle*> order) {
            for (psoparticle& p : ps) {
                p.x = rnd(30) - 15;
                p.y = rnd(30) * 0.5;
                p.vx = rnd(7) - 3;  // few distinct values: long runs of duplicates
                p.vy = (rnd(9) - 4) * 0.25;
            }
            std::vector<transformation> scored[nsl];
            for (int k = 0; k < 25; k++) {
                transformation t;
                t.x = rnd(6) - 3;
                t.y = rnd(6) - 3;
                t.score = 0.5 + rnd(4) * 0.125;
                scored[rnd(nsl)].push_back(t);
            }
            std::vector<psotrack_cluster> clusters = {{1.0 * it, 2}, {3, 4}};
            std::vector<psotrack_cachestat> caches;
            for (int s = 0; s < nsl; s++) caches.push_back({s, rnd(5), rnd(3) * 0.25});
            stdout_capture cap;
            tracker.save_iterationdata(it, order, clusters, caches, scored);
        };
        std::vector<psoparticle*> reversed(list.rbegin(), list.rend());
        std::vector<psoparticle*> twice = list;
        twice.push_back(list[7]);
        twice.push_back(list[0]);
        iteration(0, list);
        iteration(1, reversed);
        iteration(2, list);
        iteration(2, reversed);  // the same iteration again replaces its records
        iteration(3, twice);
        // Single-record writes replacing stored records, and writes through the
        // public handles, which the library indexes itself.
        ps[5].vx = 9;
        tracker.save_pso_particles(1, &ps[5]);
        tracker.save_pso_particles(6, &ps[6]);
        transformation t = at(1, -2, 0.875);
        tracker.savemutualinformation(t, 2);
        psotrack_cachestat c{1, 99, 0.75};
        tracker.save_cache(2, c);
        rawput(tracker.particle_state, bytes().i32(3).i32(8),
               bytes().f64(1).f64(2).f64(3).f64(4).f64(25));
        rawput(tracker.mi_score, bytes().i32(0).i32(1).i32(1), bytes().f64(0.25));
        iteration(4, list);

        std::vector<pairs> written = dumpindexes(tracker);
        EXPECT_EQ((size_t)(5 * nsl), written[0].size());  // one cache record replaced
        EXPECT_EQ((size_t)(5 * nsl * n + 1), written[11].size());  // and one of iteration 6
        std::vector<psoparticle> before;
        tracker.getparticles(3, before);
        double searched = tracker.searched();
        tracker.close();

        openat(where.path(), 1);
        std::vector<pairs> rebuilt = dumpindexes(tracker);
        for (size_t i = 0; i < rebuilt.size(); i++)
            EXPECT_EQ(rebuilt[i], written[i]) << "index " << i;
        std::vector<psoparticle> after;
        tracker.getparticles(3, after);
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < after.size(); i++) {
            EXPECT_EQ(before[i].pid, after[i].pid);
            EXPECT_EQ(before[i].vx, after[i].vx);
        }
        EXPECT_EQ(searched, tracker.searched());
        tracker.close();
    }
}

TEST_F(TrackerStore, UpgradeKeepsTheRecords)
{
    open();
    configure(1, 2);
    stdout_capture cap;
    tracker.upgrade(dir.path());
    std::string out = cap.text();
    EXPECT_EQ(0u, out.find("upgrading database\n"));
    EXPECT_NE(std::string::npos, out.find("upgrade done\n"));
    open();
    EXPECT_EQ(2.0, tracker.getparam("numpars"));
}

TEST_F(TrackerStore, NonFiniteValuesEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tempdirs_inside children(dir);
    open();
    configure(1, 2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    psotrack_cluster c{nan, 1};
    EXPECT_FATAL_STDOUT(tracker.save_kmeans(3, 1, c), "ERROR pso kmeans not normal\n3 1 : nan 1\n");
    psoparticle p;
    p.slice = 0;
    p.index = 1;
    p.vx = inf;
    EXPECT_FATAL_STDOUT(tracker.save_pso_particles(0, &p),
                        "ERROR pso particle state value not normal\n1 1:0\n0 0 inf 0 inf\n");
    transformation t = at(2, -1, nan);
    EXPECT_FATAL_STDOUT(tracker.savemutualinformation(t, 0),
                        "ERROR pso mutual information not normal\n0 2 -1:nan\n");
    psotrack_cachestat s{0, 4, inf};
    EXPECT_FATAL_STDOUT(tracker.save_cache(2, s), "ERROR pso cache stat not normal\n2 0 : 4 inf\n");
    EXPECT_EQ(0u, count(tracker.cluster_state));
    EXPECT_EQ(0u, count(tracker.particle_state));
}

// With a value that cannot be stored anywhere in an iteration, the records go one by
// one in their documented order, so the run ends at that record: here the scores
// were written and the second particle is the one reported.
TEST_F(TrackerStore, IterationWithANonFiniteValueEndsAtThatRecord)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tempdirs_inside children(dir);
    open();
    configure(2, 3);
    std::vector<psoparticle> ps(2);
    ps[0].slice = 0;
    ps[0].index = 2;
    ps[1].slice = 1;
    ps[1].index = 1;
    ps[1].x = std::numeric_limits<double>::quiet_NaN();
    std::vector<psoparticle*> list = {&ps[0], &ps[1]};
    std::vector<psotrack_cluster> clusters = {{1, 2}};
    std::vector<psotrack_cachestat> caches = {{0, 3, 0.5}};
    std::vector<transformation> scored[2];
    scored[1].push_back(at(1, 2, 0.5));
    EXPECT_FATAL_STDOUT(tracker.save_iterationdata(0, list, clusters, caches, scored),
                     "^updating mutual information table\nupdating particles\n"
                     "ERROR pso particle state value not normal\n4 1:1\nnan 0 0 0 0\n$");
}

// A tracker left open by a process that died mid-run: its regions stay behind and
// may hold latches nobody will release, and its recording is not whole. A reader is
// refused and touches nothing; the recording program removes what the dead process
// left and starts afresh instead of joining it.
TEST_F(TrackerStore, WhatADeadWriterLeftIsClearedBeforeUse)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!freopen("/dev/null", "w", stdout))
            _exit(3);
        psotracker t;
        t.recorder = true;
        t.init(dir.path(), 0);
        std::vector<psotrack_slice> s{sliceof(0, 5, 1)};
        t.set_runconfig(s, 2, box{-10, 300, 10, 600});
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st));
    ASSERT_EQ(0, access(dir.file("__db.001").c_str(), F_OK));

    open();
    EXPECT_EQ("ERROR tracker " + dir.path() + " holds a recording that did not finish: pair-register-tracked -t " +
                  dir.path() + " records it again\n",
              initout);
    EXPECT_EQ(0, access(dir.file("__db.001").c_str(), F_OK));
    tracker.recorder = true;
    open();
    EXPECT_EQ(0u, initout.find("tracker " + dir.path() +
                                " holds a recording that did not finish: starting it afresh\n"))
        << initout;
    configure(1, 3);
    EXPECT_EQ(3.0, tracker.getparam("numpars"));
    tracker.close();
    // A clean close leaves no regions, so the next open has nothing to clear.
    EXPECT_NE(0, access(dir.file("__db.001").c_str(), F_OK));
    tracker.recorder = false;
    open();
    EXPECT_EQ(std::string::npos, initout.find("did not finish"));
    EXPECT_EQ(3.0, tracker.getparam("numpars"));
}

// One program at a time: another process is refused while the tracker is open, and
// let in once it is closed.
TEST_F(TrackerStore, ASecondProgramIsRefusedWhileTheTrackerIsOpen)
{
    open();
    auto other = [&]() {
        pid_t child = fork();
        if (child == 0) {
            if (!freopen(dir.file("other.out").c_str(), "w", stdout))
                _exit(3);
            psotracker t;
            const int refused = t.init(dir.path(), 0) == -1;
            std::cout.flush();
            _exit(refused ? 1 : 0);
        }
        int st = 0;
        waitpid(child, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    EXPECT_EQ(1, other());
    std::ifstream f(dir.file("other.out"));
    std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ("ERROR tracker " + dir.path() + " is in use by another program\n", out);
    tracker.close();
    EXPECT_EQ(0, other());
}
