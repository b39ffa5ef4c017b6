// The pair list of neural-net-train: loading the samples of a record file as
// training pairs, and the shuffle of such a list under a fixed seed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bdbenv.h"
#include "dbtmpfeature.h"
#include "neuralnettrain.h"
#include "sample_records.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

// Pairs whose single input tells them apart: pair k holds {k}.
std::vector<nnpair> numbered(int n)
{
    std::vector<nnpair> pairs;
    for (int k = 0; k < n; k++)
        pairs.push_back(nnpair{{float(k)}, {1.0f}});
    return pairs;
}

std::vector<int> inputs(const std::vector<nnpair>& pairs)
{
    std::vector<int> v;
    for (const nnpair& p : pairs)
        v.push_back(int(p.input.at(0)));
    return v;
}

// The first draws of random() after srandom(1) with the C library here; the
// expected orders below are worked out from them.
const long kSeedOneDraws[] = {1804289383, 846930886, 1681692777, 1714636915, 1957747793,
                              424238335,  719885386, 1649760492, 596516649,  1189641421};

TEST(NeuralNetOperations, ShuffleFollowsItsDrawRule)
{
    srandom(1);
    for (long d : kSeedOneDraws)
        ASSERT_EQ(random(), d) << "this C library draws another sequence";

    const struct {
        int n;
        std::vector<int> order;
    } cases[] = {
        // Draws mod 5: 3 1 2 0, then 3 0 1 2 hit moved pairs (four misses), 4 moves
        // the last one: every pair placed by a draw.
        {5, {3, 1, 2, 0, 4}},
        // Draws mod 6: 1 4 3, 1 (miss 1), 5, 1 (miss 2), 4 (miss 3), 0, 3 (miss 4),
        // 1 (miss 5): drawing stops and pair 2, still in place, follows.
        {6, {1, 4, 3, 5, 0, 2}},
        // Draws mod 7: 1 4 2 5, 1 (miss 1), 3, 3 2 1 3 (misses 2 to 5); 0 and 6
        // follow in their order.
        {7, {1, 4, 2, 5, 3, 0, 6}},
        // One pair: the first draw moves it.
        {1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<nnpair> pairs = numbered(c.n);
        srandom(1);
        EXPECT_EQ(shuffle(pairs), 0);
        EXPECT_EQ(inputs(pairs), c.order);
        // Every pair is kept whole.
        for (const nnpair& p : pairs)
            EXPECT_EQ(p.output, std::vector<float>{1.0f});
    }

    // An empty list stays empty and draws nothing.
    std::vector<nnpair> none;
    srandom(1);
    EXPECT_EQ(shuffle(none), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(random(), kSeedOneDraws[0]);
}

TEST(NeuralNetOperations, ShuffleOfALongListIsAPermutation)
{
    std::vector<nnpair> pairs = numbered(1000);
    srandom(42);
    ASSERT_EQ(shuffle(pairs), 0);
    ASSERT_EQ(pairs.size(), 1000u);
    std::vector<int> seen(1000, 0);
    for (int k : inputs(pairs))
        seen.at(k)++;
    EXPECT_EQ(seen, std::vector<int>(1000, 1));
    EXPECT_NE(inputs(pairs), inputs(numbered(1000)));
}

// Record i of the file holds entropy i, contrast 2i, correlation 0.5, power 0.25 in
// every key and window mean 10 + i, so its feature vector is {i, 2i, 0.5, 0.25, 10 + i}.
TEST(NeuralNetOperations, OutputsamplesTakesEveryStepthRecordButTheLast)
{
    tempdir dir;
    std::vector<std::string> records;
    for (int i = 1; i <= 7; i++)
        records.push_back(cooccurrence_record(keystats{double(i), 2.0 * i, 0.5, 0.25}, 10.0 + i));
    write_records(dir.path(), "good.db", records);

    bdbenv env;
    dbtmpfeature file;
    file.setname("good.db");
    captured_stdout([&] {
        env.open(dir.path());
        ASSERT_EQ(file.init(env.envptr(), 0), 0);
    });
    GLCP::mask all = {1, 1, 1, 1, 1};
    GLCP::mask two = {0, 1, 0, 0, 1};  // contrast and the mean
    const struct {
        const char* name;
        int step;
        float target;
        GLCP::mask mask;
        std::vector<std::vector<float>> inputs;
    } cases[] = {
        {"step 1", 1, 1.0f, all,
         {{1, 2, 0.5, 0.25, 11}, {2, 4, 0.5, 0.25, 12}, {3, 6, 0.5, 0.25, 13},
          {4, 8, 0.5, 0.25, 14}, {5, 10, 0.5, 0.25, 15}, {6, 12, 0.5, 0.25, 16}}},
        {"step 3", 3, -1.0f, all, {{1, 2, 0.5, 0.25, 11}, {4, 8, 0.5, 0.25, 14}}},
        {"step 3, two statistics", 3, -1.0f, two, {{2, 11}, {8, 14}}},
        {"step past the end", 10, 1.0f, all, {{1, 2, 0.5, 0.25, 11}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<nnpair> pairs;
        GLCP::mask mask = c.mask;
        int ret = -2;
        const std::string out = captured_stdout([&] { ret = outputsamples(file, c.target, mask, pairs, c.step); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(out, "loaded " + std::to_string(c.inputs.size()) + " elements\n");
        ASSERT_EQ(pairs.size(), c.inputs.size());
        for (size_t k = 0; k < pairs.size(); k++) {
            EXPECT_EQ(pairs[k].input, c.inputs[k]) << k;
            EXPECT_EQ(pairs[k].output, std::vector<float>{c.target}) << k;
        }
    }

    // Pairs are appended: the count is that of the whole list.
    std::vector<nnpair> pairs = numbered(3);
    EXPECT_EQ(captured_stdout([&] { outputsamples(file, 1.0f, all, pairs, 3); }), "loaded 5 elements\n");
    EXPECT_EQ(pairs.size(), 5u);

    // A step that would never move on is refused.
    int ret = 0;
    EXPECT_EQ(captured_stdout([&] { ret = outputsamples(file, 1.0f, all, pairs, 0); }),
              "ERROR step 0 through the records of good.db: it must be 1 or more\n");
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(pairs.size(), 5u);

    captured_stdout([&] {
        file.close();
        env.close();
    });
}

// A network whose training error or weights are not finite numbers is not one to
// save.
TEST(NeuralNetOperations, FiniteNetwork)
{
    const struct {
        const char* name;
        float weight;      // given to connection 3, unless NaN-tested below
        bool nanerror;     // the last error made NaN by a run on a NaN input
        bool finite;
    } cases[] = {
        {"fresh", 0.5f, false, true},
        {"a NaN weight", NAN, false, false},
        {"an infinite weight", -INFINITY, false, false},
        {"a NaN training error", 0.5f, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct fann* ann = fann_create_standard(3, 2, 4, 1);
        ASSERT_NE(ann, nullptr);
        fann_set_activation_function_hidden(ann, FANN_SIGMOID_SYMMETRIC);
        fann_set_activation_function_output(ann, FANN_SIGMOID_SYMMETRIC);
        std::vector<struct fann_connection> conn(fann_get_total_connections(ann));
        fann_get_connection_array(ann, conn.data());
        fann_set_weight(ann, conn[3].from_neuron, conn[3].to_neuron, c.weight);
        if (c.nanerror) {
            fann_type in[2] = {NAN, 1};
            fann_type want[1] = {1};
            fann_reset_MSE(ann);
            fann_test(ann, in, want);
        }
        EXPECT_EQ(finite_network(ann), c.finite);
        fann_destroy(ann);
    }
}

}  // namespace
