// The Markov model set and its blob in the classifier store.
//
// A model blob holds one record per class, in ascending class id order, packed,
// with no gap and no count; the blob ends after the last record:
//     classid: int32 little-endian      the class of the model
//     n: int32 little-endian            length of the serialized model, >= 8
//     model: char[n]                    the serialized model (layout in hmm.cpp)
// Every record must end within the blob.

#include "dbhmm.h"

#include "byteorder.h"
#include "databuffer.h"
#include "fatal.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace {

constexpr size_t kCacheLine = 64;

// n long doubles on cache lines of their own (at least one line); std::free releases them.
long double* line_buffer(size_t n)
{
    size_t bytes = (n > 0 ? n : 1) * sizeof(long double);
    // The size is rounded up to whole lines, which aligned_alloc may require and which keeps other
    // data off the last line. With 16-byte long doubles, 5 values take 80 bytes and become 128; n
    // = 0 still gets one line of 64.
    bytes = (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
    void* p = std::aligned_alloc(kCacheLine, bytes);
    if (p == nullptr)
        throw std::bad_alloc();
    return static_cast<long double*>(p);
}

// Each step must hold the D values the model reads from it.
void require_width(const std::vector<matrix>& series, int D, int classid)
{
    // An empty series passes, since there is no step to compare.
    for (const matrix& m : series)
        if (m.rows() != D || m.cols() != 1) {
            fatal_once();  // classify_t runs in worker threads
            std::cout << "ERROR series step of " << m.rows() << " values, the model of class " << classid
                      << " reads " << D << "\n";
            fatal_exit(1);
        }
}

int model_dimension(hmm& h)
{
    int N, D;
    h.size(N, D);
    return D;
}

}  // namespace

dbhmm::dbhmm() : db(nullptr), fvid(0), ctid(0), modelid(0), seedclock(::time) {}

dbhmm::~dbhmm()
{
    close();
}

long dbhmm::close()
{
    for (auto& kv : models)
        delete kv.second;
    models.clear();
    return 0;
}

void dbhmm::requirestore()
{
    if (db == nullptr) {
        std::cout << "ERROR model set is not bound to a store\n";
        fatal_exit(1);
    }
}

hmm* dbhmm::requireclass(int classid)
{
    // Looked up with find, because models[classid] would insert a null pointer for an absent
    // class, and the loops over the set dereference every entry.
    auto it = models.find(classid);
    if (it == models.end()) {
        std::cout << "ERROR class " << classid << " is not in the model set\n";
        fatal_exit(1);
    }
    return it->second;
}

long dbhmm::init(classifierdb* store, int id, int fv, int ct, int create)
{
    // Emptied first because loadmodels replaces only the classes found in the blob; models of an
    // earlier binding would otherwise stay in the set and be written to the new row by the next
    // save.
    close();
    db = store;
    requirestore();
    if (create != 0) {
        // Set only for a new row; loading leaves both fields as they were.
        fvid = fv;
        ctid = ct;
        const time_t now = time(nullptr);
        char text[32];
        // ctime_r needs at least 26 bytes and ends its text with a newline, which stays in the
        // stored string.
        std::string created = ctime_r(&now, text) ? text : "";
        modelid = db->add_model(ctid, fvid, created);
        if (modelid < 0) {
            std::cout << "ERROR on add mondel\n";
            fatal_exit(1);
        }
        return 0;
    }
    modelid = id;
    return loadmodels();
}

long dbhmm::loadmodels()
{
    requirestore();
    std::cout << "getting model\n";
    classifierdb::model row;
    db->get_model(modelid, row);
    // Takes ownership of the row's array, which is released with delete[] on return, so no model
    // may keep a pointer into it.
    std::unique_ptr<char[]> blob(row.data);
    std::cout << "got data of size " << row.datasize << "\n";

    const long long size = row.datasize;
    long long off = 0;
    while (off < size) {
        if (size - off < 8) {
            std::cout << "ERROR model blob of " << size << " bytes ends inside the record header at offset " << off
                      << "\n";
            fatal_exit(1);
        }
        const int32_t classid = read_le32(blob.get() + off);
        const int32_t n = read_le32(blob.get() + off + 4);
        // Comparing n with what remains avoids adding to an unchecked length. In a 100-byte blob
        // with a record at offset 60, 32 bytes remain: n = 32 passes and brings off to exactly
        // 100, ending the loop, while 33 is refused. Negative lengths fail the first test.
        if (n < 8 || n > size - off - 8) {
            std::cout << "ERROR model blob record of class " << classid << " at offset " << off << " claims " << n
                      << " bytes, " << size - off - 8 << " remain\n";
            fatal_exit(1);
        }
        // A new class gets a null entry here, which delete accepts. If the blob repeats a class
        // id, the later record wins.
        hmm*& slot = models[classid];
        delete slot;
        slot = new hmm;
        hmm::hmmserialized s;
        s.data = blob.get() + off + 8;
        s.bytes = n;
        slot->deserialize(s);
        std::cout << "loaded model " << classid << "\n";
        off += 8 + static_cast<long long>(n);
    }
    std::cout << "loaded total of " << models.size() << "\n"
              << "model created on " << row.createtime << "\n";
    return 0;
}

long dbhmm::savemodels()
{
    requirestore();
    databuffer buf;
    // Map order gives the ascending class ids of the blob layout. An empty set yields an empty
    // blob, which loads as no models.
    for (auto& kv : models) {
        hmm::hmmserialized s;
        kv.second->serialize(s);
        char header[8];
        write_le32(header, kv.first);
        write_le32(header + 4, s.bytes);
        buf.append(header, 8);
        buf.append(s.data, s.bytes);
        // The array from serialize belongs to this loop, unlike in loadmodels, where s.data points
        // into the blob.
        delete[] s.data;
    }
    buf.consolidate();
    db->modify_model_data(modelid, buf.getptr(), buf.size());
    return 0;
}

long dbhmm::train(int classid, std::map<int, std::vector<double*>>& seqs, int D, int N, int freeflag)
{
    requirestore();
    // A fresh model, so a refused training leaves the class's old model in place.
    std::unique_ptr<hmm> fresh(new hmm);
    fresh->cluster.seedclock = seedclock;
    for (auto& kv : seqs) {
        fresh->adddata(kv.second, D);
        // This happens before training is tried, so with freeflag 1 the caller's pointers are dead
        // even when the result is -1.
        if (freeflag == 1)
            for (double* p : kv.second)
                delete[] p;
    }
    if (fresh->train(N) != 0)
        return -1;
    fresh->cleardata();
    hmm*& slot = models[classid];
    delete slot;
    // Ownership passes to the map only after training has succeeded; on the early return the
    // unique_ptr deletes the fresh model.
    slot = fresh.release();
    return savemodels();
}

int dbhmm::classify(std::vector<double*>& seq, int D)
{
    const int T = static_cast<int>(seq.size());
    std::vector<matrix> columns(T);
    for (int t = 0; t < T; t++)
        columns[t].init(seq[t], D);
    int best = -1;
    double bestscore = 0;
    bool first = true;
    for (auto& kv : models) {
        require_width(columns, model_dimension(*kv.second), kv.first);
        const double L = kv.second->match(columns.data(), T);
        // The flag lets the first score in whatever its value: log-likelihoods are often negative
        // and would never beat the initial 0. Scores -120, -98, -98 for classes 2, 5, 9 return 5,
        // as an equal score does not replace the best.
        if (first || L > bestscore) {
            best = kv.first;
            bestscore = L;
            first = false;
        }
    }
    return best;
}

int dbhmm::classify_t(std::vector<matrix>& series, dbhmm::thread_d& scratch)
{
    // Checked before any model runs, because alpha has room for maxT steps only.
    if (static_cast<long>(series.size()) > scratch.maxT) {
        fatal_once();
        std::cout << "ERROR series of " << series.size() << " steps is longer than the " << scratch.maxT
                  << " the thread buffers hold\n";
        fatal_exit(1);
    }
    int best = -1;
    double bestscore = 0;
    bool first = true;
    for (auto& kv : models) {
        require_width(series, model_dimension(*kv.second), kv.first);
        const double L = kv.second->match_t(series, scratch.alpha, scratch.scratch);
        if (first || L > bestscore) {
            best = kv.first;
            bestscore = L;
            first = false;
        }
    }
    return best;
}

long dbhmm::prepthread(int nthreads, int maxT, std::vector<dbhmm::thread_d>& list)
{
    // The two maxima may come from different models: sizes N = 3, D = 10 and N = 5, D = 4 give 5
    // and 10, so one record serves every model in turn. With maxT 100, alpha then holds 500
    // values.
    int Nmax = 0, Dmax = 0;
    for (auto& kv : models) {
        kv.second->prepthread();
        int N, D;
        kv.second->size(N, D);
        Nmax = std::max(Nmax, N);
        Dmax = std::max(Dmax, D);
    }
    // A negative maxT counts as 0; converted directly to size_t it would become a huge length.
    const size_t T = maxT > 0 ? static_cast<size_t>(maxT) : 0;
    for (int i = 0; i < nthreads; i++) {
        thread_d rec;
        rec.alpha = line_buffer(T * static_cast<size_t>(Nmax));
        rec.scratch = line_buffer(static_cast<size_t>(Dmax));
        rec.maxT = static_cast<int>(T);
        rec.dimension = Dmax;
        list.push_back(rec);
    }
    return 0;
}

long dbhmm::cleanthreaddata(std::vector<dbhmm::thread_d>& list)
{
    for (thread_d& rec : list) {
        std::free(rec.alpha);
        std::free(rec.scratch);
        // The null pointers make a second call harmless, and maxT 0 makes classify_t refuse any
        // series that has steps.
        rec = thread_d();
    }
    return 0;
}

double dbhmm::scorediff(std::vector<double*>& seq, int D, int classa, int classb)
{
    hmm* a = requireclass(classa);
    hmm* b = requireclass(classb);
    const int T = static_cast<int>(seq.size());
    std::vector<matrix> columns(T);
    for (int t = 0; t < T; t++)
        columns[t].init(seq[t], D);
    require_width(columns, model_dimension(*a), classa);
    require_width(columns, model_dimension(*b), classb);
    // Positive when classa explains the sequence better: -100 against -130 gives 30. Both scores
    // come from match, as in classify, so the sign agrees with its choice between the two classes.
    return a->match(columns.data(), T) - b->match(columns.data(), T);
}
