// The Markov model set: its blob against the layout, loading and saving through
// the store, training one class among others, classifying (also from threads) and
// damaged blobs.

#include "dbhmm.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <thread>

#include "hmm_fixture.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

// The data column of a model row, read through SQLite itself.
std::string stored_blob(const std::string& file, int id)
{
    sqlite3* db = nullptr;
    // A helper that returns a value can't use ASSERT_*, which needs a void function, so a failed
    // open is recorded here and the code runs on.
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM model WHERE id = ?;", -1, &s, nullptr);
    sqlite3_bind_int(s, 1, id);
    // This text survives when the id has no row, so a missing row can't pass for a stored blob.
    std::string out = "no row";
    if (sqlite3_step(s) == SQLITE_ROW) {
        const void* p = sqlite3_column_blob(s, 0);
        // The bytes are copied before the statement is finalized, because SQLite's pointer dies
        // with it. The explicit length matters since a model's bytes contain zeros.
        out.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// One blob record: class id, length, then the bytes.
std::string record(int32_t classid, const std::string& model)
{
    std::string b;
    put_i32(b, classid);
    // The length counts the model bytes alone, not this 8-byte header. For two_state_1d it is 8 +
    // 8 * (4 + 2 + 2) = 72, which makes a record of 80 bytes.
    put_i32(b, static_cast<int32_t>(model.size()));
    return b + model;
}

// The model is allocated with new because the set keeps plain pointers. Tests store the result in
// set.models and don't delete it themselves.
hmm* model_of(const hmm_params& params)
{
    hmm* h = new hmm;
    set_model(*h, params);
    return h;
}

// A second two-state model, so two classes score differently.
hmm_params shifted_1d()
{
    hmm_params s = two_state_1d();
    s.means = {{1.0}, {-4.0}};
    s.covs = {{2.0}, {0.5}};
    return s;
}

// GoogleTest builds a new fixture object for each test, so rows don't carry over and a test can
// rely on its first row having id 1.
class ModelSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.file("store.sqlite");
        ASSERT_EQ(store.open(path), 0);
    }
    // A new row holding the given blob; returns its id.
    int row_with(std::string blob)
    {
        // The time ends in a line end, as ctime writes it, which is why the expected load output
        // closes with two.
        std::string when = "Fri Jun  7 08:09:10 2024\n", notes;
        return store.add_model(1, 2, when, notes, &blob[0], static_cast<int>(blob.size()));
    }
    // Members are destroyed in reverse order, so the store goes before the directory that holds
    // its file.
    tempdir dir;
    std::string path;
    classifierdb store;
};

}  // namespace

TEST_F(ModelSet, SavedBlobIsEachClassRecordInAscendingOrder)
{
    dbhmm set;
    captured_stdout([&] { set.init(&store, 0, 7, 8, 1); });
    EXPECT_EQ(set.modelid, 1);
    EXPECT_TRUE(set.models.empty());
    // Class 4 goes in before class 0, so the expected blob can only match if saving follows the
    // ids and not the order of insertion.
    set.models[4] = model_of(shifted_1d());
    set.models[0] = model_of(two_state_1d());
    captured_stdout([&] { set.savemodels(); });
    const std::string expected = record(0, model_bytes(two_state_1d())) + record(4, model_bytes(shifted_1d()));
    ASSERT_EQ(expected.size(), 160u);  // 2 x (8 + 72)
    EXPECT_EQ(stored_blob(path, 1), expected);
}

TEST_F(ModelSet, LoadingReadsEveryRecordOfAHandWrittenBlob)
{
    // The sizes add up to the 312 bytes reported below: 8 + 72 for class 2, then 8 + 224 for class
    // 9, whose model takes 8 + 8 * (9 + 6 + 12).
    const int id = row_with(record(2, model_bytes(two_state_1d())) + record(9, model_bytes(three_state_2d())));
    dbhmm set;
    const std::string out = captured_stdout([&] { set.init(&store, id, 0, 0, 0); });
    EXPECT_EQ(out,
              "getting model\n"
              "got data size of 312\n"
              "got data of size 312\n"
              "deserializing 2 states\n"
              "loaded model 2\n"
              "deserializing 3 states\n"
              "loaded model 9\n"
              "loaded total of 2\n"
              "model created on Fri Jun  7 08:09:10 2024\n\n");
    ASSERT_EQ(set.models.size(), 2u);
    EXPECT_EQ(set.models[2]->current.trans, two_state_1d().trans);
    EXPECT_EQ(set.models[9]->current.trans, three_state_2d().trans);
    // Initial probabilities aren't part of the serialized layout, so the fixture's 0.2, 0.3 and
    // 0.5 are lost and loading gives every state an equal share.
    EXPECT_EQ(set.models[9]->current.pi, std::vector<double>(3, 1.0 / 3));
    // This value sits in the last covariance of the last record, so a wrong offset anywhere
    // earlier would show here. Exact comparison works because the doubles are stored as raw bytes.
    EXPECT_EQ(set.models[9]->current.states[2].covariance.get(0, 1), -0.4);
}

TEST_F(ModelSet, NewRowIsMadeWithItsKindsAndCreationTime)
{
    dbhmm set;
    EXPECT_EQ(captured_stdout([&] { set.init(&store, 0, 11, 12, 1); }), "");
    classifierdb::model m;
    // The new row has empty data: reading it before a first training fails.
    EXPECT_FATAL_STDOUT(store.get_model(set.modelid, m), "ERROR unexpeced size");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT ctid, fvid, createtime FROM model WHERE id = 1;", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // The kinds arrive in init in the opposite order to this query's columns: 11 is stored as fvid
    // and 12 as ctid.
    EXPECT_EQ(sqlite3_column_int(s, 0), 12);
    EXPECT_EQ(sqlite3_column_int(s, 1), 11);
    const std::string when(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
    EXPECT_EQ(when.size(), 25u);  // ctime: 24 characters and a line end
    EXPECT_EQ(when.back(), '\n');
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST_F(ModelSet, TrainingOneClassKeepsTheOthersBytes)
{
    const std::string class0 = record(0, model_bytes(three_state_2d()));
    // Class 1 starts as a 72-byte model and is trained into a larger one, so its record has to
    // grow without disturbing the record in front of it.
    const int id = row_with(class0 + record(1, model_bytes(two_state_1d())));
    dbhmm set;
    // The clock must be replaced before train runs, so that the mixture starts are the same on
    // every run.
    set.seedclock = fixed_clock;
    captured_stdout([&] { set.init(&store, id, 0, 0, 0); });

    std::vector<std::vector<double*>> drawn = two_state_sequences(60, 8, 5);
    std::map<int, std::vector<double*>> seqs;
    // Keys run 1, 49, 97 and so on up to 2833, so training has to walk the map and can't treat the
    // keys as positions.
    for (size_t k = 0; k < drawn.size(); k++)
        seqs[static_cast<int>(1 + 48 * k)] = drawn[k];
    long rc = -1;
    captured_stdout([&] { rc = set.train(1, seqs, 7, 3, 1); });
    drawn.clear();  // freed by the training
    ASSERT_EQ(rc, 0);

    const std::string blob = stored_blob(path, id);
    // Class 0 first, byte for byte as it was; then class 1's new 3-state model of 7 values.
    ASSERT_GT(blob.size(), class0.size());
    EXPECT_EQ(blob.substr(0, class0.size()), class0);
    std::string header;
    put_i32(header, 1);
    // With N = 3 and D = 7 the model holds 9 + 21 + 147 = 177 doubles, so the length is 8 + 1416 =
    // 1424 and the whole blob is 232 + 8 + 1424 = 1664 bytes.
    put_i32(header, 8 + 8 * (9 + 3 * 7 + 3 * 49));
    EXPECT_EQ(blob.substr(class0.size(), 8), header);
    EXPECT_EQ(blob.size(), class0.size() + 8 + 8 + 8 * (9 + 3 * 7 + 3 * 49));
    int N, D;
    set.models[1]->size(N, D);
    EXPECT_EQ(N, 3);
    EXPECT_EQ(D, 7);
    // The training arrays have been freed by now, so the model must not keep pointers to them.
    EXPECT_TRUE(set.models[1]->sequences.empty());
}

TEST_F(ModelSet, RefusedTrainingLeavesTheSetAndTheRowAsTheyWere)
{
    const std::string blob = record(1, model_bytes(two_state_1d()));
    const int id = row_with(blob);
    dbhmm set;
    captured_stdout([&] { set.init(&store, id, 0, 0, 0); });
    hmm* before = set.models[1];
    std::map<int, std::vector<double*>> none;
    // Starting from 0 makes the -1 below proof that train returned it; the successful training
    // test starts from -1 for the same reason.
    long rc = 0;
    EXPECT_EQ(captured_stdout([&] { rc = set.train(1, none, 7, 2, 1); }), "ERROR no sequences to train on\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(set.models[1], before);
    EXPECT_EQ(stored_blob(path, id), blob);
}

TEST_F(ModelSet, ClassifyPicksTheHighestScoreAndTheLowerIdOnTies)
{
    dbhmm set;
    std::vector<double*> empty;
    EXPECT_EQ(set.classify(empty, 1), -1) << "an empty set";
    double a = 0.2, b = -3.9, far = 1e6;
    // With one value per step, each step is a pointer to a single double, and steps can share one.
    // These are locals, so nothing may free them.
    std::vector<double*> nearzero = {&a, &a, &a}, nearminus4 = {&b, &b, &b}, away = {&far, &far};

    set.models[3] = model_of(two_state_1d());  // means 0 and 5
    set.models[5] = model_of(shifted_1d());    // means 1 and -4
    // For 0.2, class 3 has a state 0.2 away with variance 1, an exponent of -0.02. Class 5's
    // nearest state is 0.8 away with variance 2, giving -0.16 and a lower peak.
    EXPECT_EQ(set.classify(nearzero, 1), 3);
    EXPECT_EQ(set.classify(nearminus4, 1), 5);
    // A positive difference means the first class named scores higher, so the sign flips for the
    // series near -4.
    EXPECT_GT(set.scorediff(nearzero, 1, 3, 5), 0);
    EXPECT_LT(set.scorediff(nearminus4, 1, 3, 5), 0);

    // Equal models: the lower id.
    set.models[1] = model_of(shifted_1d());
    // Classes 1 and 5 now hold equal models. Class 1 was added last, so its win comes from its id.
    EXPECT_EQ(set.classify(nearminus4, 1), 1);

    // The first score is NaN here (no state explains the series at all): nothing
    // compares greater than it, so the lowest class stays.
    hmm_params nowhere = two_state_1d();
    // The value 1e6 lies 2e6 and 3e6 from these means, so the exponents are -2e12 and -4.5e12 and
    // both densities underflow to zero.
    nowhere.means = {{-1e6}, {-2e6}};
    set.models[0] = model_of(nowhere);
    std::vector<matrix> cols = columns({{far}, {far}});
    // Checking the score directly confirms the NaN premise; otherwise the classification below
    // could pass for another reason.
    EXPECT_TRUE(std::isnan(set.models[0]->match(cols.data(), 2)));
    EXPECT_EQ(set.classify(away, 1), 0);
    set.close();
    EXPECT_TRUE(set.models.empty());
}

TEST_F(ModelSet, ScoreDifferenceOfAClassNotInTheSetIsRefused)
{
    dbhmm set;
    set.models[3] = model_of(two_state_1d());
    double a = 0;
    std::vector<double*> seq = {&a, &a};
    EXPECT_FATAL_STDOUT(set.scorediff(seq, 1, 3, 4), "ERROR class 4 is not in the model set\n");
    EXPECT_FATAL_STDOUT(set.scorediff(seq, 1, 2, 3), "ERROR class 2 is not in the model set\n");
}

TEST_F(ModelSet, ThreadRecordsHoldTheLargestModelOnLinesOfTheirOwn)
{
    dbhmm set;
    hmm_params wide = three_state_2d();
    // Three states of seven values.
    wide.means.assign(3, std::vector<double>(7, 0.0));
    wide.covs.assign(3, std::vector<double>(49, 0.0));
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 7; k++) {
            wide.means[i][k] = i * 2.0 + k * 0.1;
            // Index k * 8 is k * 7 + k, the diagonal of a 7 x 7 matrix stored row by row: 0, 8, up
            // to 48.
            wide.covs[i][k * 8] = 1.0 + i;
        }
    set.models[0] = model_of(wide);
    // The smaller model has the higher id, so buffers sized from the last model visited would be
    // too small.
    set.models[1] = model_of(two_state_1d());
    std::vector<dbhmm::thread_d> list(1);
    // Eight records are appended after the one already in the list, hence 9 in total and checks
    // from index 1. Each needs 3 states x 30 steps = 90 alpha values and 7 scratch values.
    set.prepthread(8, 30, list);
    ASSERT_EQ(list.size(), 9u);
    for (size_t k = 1; k < list.size(); k++) {
        EXPECT_EQ(list[k].maxT, 30);
        EXPECT_EQ(list[k].dimension, 7);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(list[k].alpha) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(list[k].scratch) % 64, 0u);
        // 90 and 7 long doubles are writable.
        list[k].alpha[89] = 1;
        list[k].scratch[6] = 1;
    }
    set.cleanthreaddata(list);
    for (const auto& rec : list) {
        EXPECT_EQ(rec.alpha, nullptr);
        EXPECT_EQ(rec.scratch, nullptr);
    }
}

TEST_F(ModelSet, EightThreadsClassifyAsOneDoes)
{
    // Two classes of three states, loaded as the classifier loads them (so every
    // initial probability is 1/3, and the score with them differs from the
    // threaded score by ln 3 in every class alike).
    std::vector<std::vector<double*>> drawn = two_state_sequences(40, 8, 3);
    hmm_params b = three_state_2d();
    std::string m0, m1;
    {
        hmm_params a;
        a.trans = b.trans;
        a.pi = b.pi;
        for (int i = 0; i < 3; i++) {
            a.means.push_back(std::vector<double>(7, i * 1.5));
            // Off-diagonal 0.1 with a diagonal of at least 1.0 keeps each covariance positive
            // definite.
            std::vector<double> c(49, 0.1);
            for (int k = 0; k < 7; k++)
                c[k * 8] = 1.0 + 0.2 * i;
            a.covs.push_back(c);
        }
        // Class 0 is serialized before the loop below turns the means 0, 1.5, 3 into 3, 1.5, 0, so
        // the classes share everything but the order of their means.
        m0 = model_bytes(a);
        for (auto& m : a.means)
            for (double& v : m)
                v = 3.0 - v;
        m1 = model_bytes(a);
    }
    const int id = row_with(record(0, m0) + record(1, m1));
    dbhmm set;
    captured_stdout([&] { set.init(&store, id, 0, 0, 0); });
    std::vector<std::vector<matrix>> series;
    std::vector<int> expected;
    for (auto& s : drawn) {
        expected.push_back(set.classify(s, 7));
        std::vector<matrix> cols(s.size());
        for (size_t t = 0; t < s.size(); t++)
            cols[t].init(s[t], 7);
        series.push_back(cols);
    }
    // The list starts empty, so records 0 to 7 line up with the thread numbers.
    std::vector<dbhmm::thread_d> list;
    set.prepthread(8, 8, list);
    // All eight slots exist before any thread starts, so the outer vector never reallocates, and
    // each thread writes only its own slot and its own buffers.
    std::vector<std::vector<int>> got(8);
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes it; everything else is
    // shared by reference and must outlive the joins.
    for (int th = 0; th < 8; th++)
        threads.emplace_back([&, th] {
            // Only the first round is recorded, leaving one answer per series to compare with
            // expected.
            for (int rep = 0; rep < 20; rep++)
                for (auto& cols : series)
                    if (rep == 0)
                        got[th].push_back(set.classify_t(cols, list[th]));
                    else
                        set.classify_t(cols, list[th]);
        });
    for (auto& t : threads)
        t.join();
    for (int th = 0; th < 8; th++)
        EXPECT_EQ(got[th], expected) << "thread " << th;
    // Both classes must occur among the answers, or a classifier that returned a constant would
    // pass.
    int zeros = 0;
    for (int c : expected)
        zeros += c == 0;
    EXPECT_GT(zeros, 0);
    EXPECT_LT(zeros, static_cast<int>(expected.size()));

    // A series longer than the buffers hold is refused, not written past them.
    std::vector<matrix> longer(9, series[0][0]);
    EXPECT_FATAL_STDOUT(set.classify_t(longer, list[0]),
                        "ERROR series of 9 steps is longer than the 8 the thread buffers hold\n");
    // Steps of another size than the models read are refused.
    std::vector<matrix> narrow = columns({{1.0, 2.0}});
    // One step fits the buffers, so the length check passes and the step size is what gets
    // refused. The buffers must still exist here, which is why cleanup comes afterwards.
    EXPECT_FATAL_STDOUT(set.classify_t(narrow, list[0]), "ERROR series step of 2 values, the model of class 0 reads 7\n");
    set.cleanthreaddata(list);
    free_sequences(drawn);
}

TEST_F(ModelSet, DamagedBlobsAreRefusedBeforeUse)
{
    const std::string good = model_bytes(two_state_1d());
    // Puts a chosen length in front of the true 72 bytes, so the header can disagree with what
    // follows it.
    auto with_length = [&](int32_t n) {
        std::string b;
        put_i32(b, 0);
        put_i32(b, n);
        return b + good;
    };
    std::string zero_states = good;
    // The first four bytes are the state count; clearing them leaves the dimension at 1 and the
    // record length correct.
    std::memset(&zero_states[0], 0, 4);
    // Lengths 7 and 73 sit just outside the accepted range of 8 to 72. Length 64 is inside it, so
    // that record is refused only once its model, 2 states of 1 value, turns out to need 72 bytes.
    const struct {
        const char* what;
        std::string blob;
        const char* message;
    } cases[] = {
        {"a record header cut short", record(0, good) + std::string(5, '\0'),
         "ERROR model blob of 85 bytes ends inside the record header at offset 80\n"},
        {"a length below 8", with_length(7), "ERROR model blob record of class 0 at offset 0 claims 7 bytes, 72 remain\n"},
        {"a negative length", with_length(-8), "ERROR model blob record of class 0 at offset 0 claims -8 bytes, 72 remain\n"},
        {"a record past the end", with_length(73), "ERROR model blob record of class 0 at offset 0 claims 73 bytes, 72 remain\n"},
        {"a length far past the end", record(3, good) + with_length(0x7fffffff),
         "ERROR model blob record of class 0 at offset 80 claims 2147483647 bytes, 72 remain\n"},
        {"a model of no states", record(0, zero_states), "ERROR serialized model of 0 states of 1 values"},
        {"a model shorter than its record says", with_length(64),
         "ERROR serialized model of 2 states of 1 values does not match its record of 64 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own row and a fresh set, so no case depends on what an earlier one
        // left behind.
        const int id = row_with(c.blob);
        dbhmm set;
        EXPECT_FATAL_STDOUT(set.init(&store, id, 0, 0, 0), c.message);
    }
}
