// The serialized Markov model: its bytes against the layout, reading back, damaged
// bytes, and the two text dumps.

#include "hmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "hmm_fixture.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

// The 72 bytes of the two-state model, value by value.
std::string two_state_bytes()
{
    // The layout is two 32-bit counts, states then values per state, followed by doubles: the
    // transitions row by row, then for each state its mean and its covariance. Here that is 8 + 8
    // x (4 + 2 x 2) = 72 bytes. The initial probabilities are not part of it.
    std::string b;
    put_i32(b, 2);
    put_i32(b, 1);
    for (double v : {0.9, 0.1, 0.2, 0.8})
        put_f64(b, v);
    for (double v : {0.0, 1.0, 5.0, 1.0})
        put_f64(b, v);
    return b;
}

// Reads bytes into h through a record of exactly their length.
void read_bytes(hmm& h, std::string bytes)
{
    // The string parameter owns the bytes and lives until the call returns, so nothing is released
    // here, unlike a record filled by serialize, whose data the caller frees with delete[]. Empty
    // input becomes a null pointer with a count of 0.
    hmm::hmmserialized s;
    s.data = bytes.empty() ? nullptr : &bytes[0];
    s.bytes = static_cast<int>(bytes.size());
    h.deserialize(s);
}

}  // namespace

TEST(HmmSerialized, TwoStateModelWritesTheLayoutByteForByte)
{
    hmm h;
    set_model(h, two_state_1d());
    hmm::hmmserialized s;
    const std::string out = captured_stdout([&] { h.serialize(s); });
    // This has to stop the test on a mismatch, because the string built below reads s.bytes bytes
    // from s.data.
    ASSERT_EQ(s.bytes, 72);
    EXPECT_EQ(s.nstates, 2);
    EXPECT_EQ(s.dimension, 1);
    EXPECT_EQ(std::string(s.data, s.bytes), two_state_bytes());
    EXPECT_EQ(out,
              "writing model\n"
              "hmmodel:::\npi\n  0.5 0.5 \ntransition matrix\n0.9 \t0.1 \t\n0.2 \t0.8 \t\n"
              "GEM::\n0\t1 \n-----\n5\t1 \n-----\n"
              "calculated data size: 72\n"
              "actural data size: 72\n");
    delete[] s.data;
}

// The model starts with three states of two values, so reading must replace both counts and shrink
// the tables, not just overwrite numbers. The record carries no initial probabilities, so with N =
// 2 each becomes 1/2.
TEST(HmmSerialized, ReadingSetsEveryInitialProbabilityToOneOverN)
{
    hmm h;
    hmm_params params = three_state_2d();
    set_model(h, params);
    EXPECT_EQ(captured_stdout([&] { read_bytes(h, two_state_bytes()); }), "deserializing 2 states\n");
    EXPECT_EQ(h.nhidden, 2);
    EXPECT_EQ(h.current.nstates, 2);
    EXPECT_EQ(h.current.pi, std::vector<double>({0.5, 0.5}));
    EXPECT_EQ(h.current.trans, std::vector<std::vector<double>>({{0.9, 0.1}, {0.2, 0.8}}));
    EXPECT_EQ(h.current.states[1].mean.get(0, 0), 5.0);
    EXPECT_EQ(h.current.states[1].covariance.get(0, 0), 1.0);
    int N, D;
    h.size(N, D);
    EXPECT_EQ(N, 2);
    EXPECT_EQ(D, 1);
}

TEST(HmmSerialized, RoundTripKeepsEveryValueOfACorrelatedModel)
{
    hmm a, b;
    set_model(a, three_state_2d());
    hmm::hmmserialized s;
    captured_stdout([&] { a.serialize(s); });
    // 9 transitions, 3 x 2 mean values and 3 x 4 covariance values are 27 doubles, which with the
    // header make 224 bytes.
    ASSERT_EQ(s.bytes, 8 + 8 * (9 + 3 * 2 + 3 * 4));
    EXPECT_EQ(std::string(s.data, s.bytes), model_bytes(three_state_2d()));
    captured_stdout([&] { b.deserialize(s); });
    // The buffer goes before the comparisons, so b passes only if it holds its own copies of the
    // values.
    delete[] s.data;
    EXPECT_EQ(b.current.trans, a.current.trans);
    for (int i = 0; i < 3; i++) {
        for (int k = 0; k < 2; k++)
            EXPECT_EQ(b.current.states[i].mean.get(k, 0), a.current.states[i].mean.get(k, 0));
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(b.current.states[i].covariance.data[k], a.current.states[i].covariance.data[k]);
    }
    EXPECT_EQ(b.current.pi, std::vector<double>(3, 1.0 / 3));
}

TEST(HmmSerialized, DamagedBytesAreRefusedBeforeUse)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Builds a record with the given counts and total length. Everything after the 8-byte header
    // is zero, so the counts and the length decide the outcome, not the values.
    auto header = [](int32_t N, int32_t D, size_t total) {
        std::string b;
        put_i32(b, N);
        put_i32(b, D);
        b.resize(total, '\0');
        return b;
    };
    // Replaces one double of the valid two-state record. The index counts doubles after the
    // header: 0 to 3 are the transitions, 4 and 5 the mean and variance of state 0, 6 and 7 those
    // of state 1. Index 6, for example, lies at byte 56.
    auto with_value = [](size_t index, double v) {
        std::string b = two_state_bytes();
        std::memcpy(&b[8 + 8 * index], &v, 8);
        return b;
    };
    // Two states of one value need exactly 72 bytes, so 64 and 80 miss by one double on either
    // side. The two zero counts fit their lengths (0 states need 8 bytes, 2 states of 0 values
    // need 8 + 8 x 4 = 40), so a length check alone would let them through.
    const struct {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"shorter than the header", std::string(7, '\0'), "ERROR serialized model of 7 bytes is shorter than its 8-byte header"},
        {"no states", header(0, 1, 8), "ERROR serialized model of 0 states of 1 values does not match its record of 8 bytes"},
        {"no values", header(2, 0, 40), "ERROR serialized model of 2 states of 0 values does not match"},
        {"negative states", header(-1, 1, 72), "ERROR serialized model of -1 states"},
        {"one double short", header(2, 1, 64), "ERROR serialized model of 2 states of 1 values does not match its record of 64 bytes"},
        {"one double long", header(2, 1, 80), "does not match its record of 80 bytes"},
        {"states beyond the record", header(0x7fffffff, 1, 72), "ERROR serialized model of 2147483647 states"},
        // 1 + 65536 + 65536^2 doubles: wraps in 32-bit arithmetic.
        {"values that overflow 32 bits", header(1, 65536, 72), "ERROR serialized model of 1 states of 65536 values"},
        {"NaN transition", with_value(1, nan), "model read error\nERROR a stored Markov model is damaged"},
        {"infinite transition", with_value(3, -inf), "model read error"},
        {"infinite mean", with_value(6, inf), "ERROR:: INF in read"},
        {"NaN variance", with_value(7, nan), "ERROR:: INF in read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hmm h;
        EXPECT_FATAL_STDOUT(read_bytes(h, c.bytes), c.message);
    }
}

TEST(HmmSerialized, StatesOfDifferentSizesEndWritingWithStatus255)
{
    hmm h;
    set_model(h, two_state_1d());
    // State 1 of two values where state 0 has one: the count of bytes written
    // differs from the one computed from state 0.
    matrix m, c;
    const double mean[] = {1, 2}, cov[] = {1, 0, 0, 1};
    m.init(mean, 2, 1);
    c.init(cov, 2, 2);
    // The state is resized to two values before it receives a mean and covariance of that size.
    // The real output is then 8 + 32 for the transitions, 16 for state 0 and 48 for state 1, in
    // total 104 bytes, against the 72 computed.
    h.current.states[1].init(2);
    h.current.states[1].setmean(m);
    h.current.states[1].setvariance(c);
    hmm::hmmserialized s;
    // A death test matches only the child's stderr, so stdout is redirected there. The flush comes
    // first so that text buffered earlier does not end up in the matched output. The redirection
    // happens in the child and leaves the parent's stdout alone.
    EXPECT_EXIT(
        {
            std::cout.flush();
            dup2(STDERR_FILENO, STDOUT_FILENO);
            h.serialize(s);
        },
        ::testing::ExitedWithCode(255), "calculated data size: 72\nactural data size: 104\n");
}

TEST(HmmSerialized, GraphvizDumpNamesStatesColoursAndTransitions)
{
    hmm h;
    hmm_params params = two_state_1d();
    // One transition lies below the 1e-6 cut and must vanish from the dump, while its neighbour
    // 0.9999995 is printed as 1. An edge takes the colour of the state it leads to, so s0 -> s1
    // has the colour of s1.
    params.trans = {{0.9, 0.1}, {0.0000005, 0.9999995}};
    set_model(h, params);
    tempdir dir;
    ASSERT_EQ(h.printdot(dir.file("m.dot")), 0);
    std::ifstream in(dir.file("m.dot"));
    std::stringstream text;
    text << in.rdbuf();
    // Colours 0x0f0f0f, then steps of (16777216 - 986895) / 4; the transition of
    // 5e-7 is below 1e-6 and left out.
    EXPECT_EQ(text.str(),
              "digraph hmm {node [shape=record] s0 [label=\"{0}||{1}\" color=\"#f0f0f\"];\n"
              "node [shape=record] s1 [label=\"{5}||{1}\" color=\"#4b4b4b\"];\n"
              "s0 -> s0[ label = \"0.9\" color=\"#f0f0f\" fontcolor=\"#f0f0f\"];\n"
              "s0 -> s1[ label = \"0.1\" color=\"#4b4b4b\" fontcolor=\"#4b4b4b\"];\n"
              "s1 -> s1[ label = \"1\" color=\"#4b4b4b\" fontcolor=\"#4b4b4b\"];\n"
              "}\n");
}

TEST(HmmSerialized, GraphvizLabelListsTheCovarianceByColumns)
{
    hmm h;
    hmm_params params = three_state_2d();
    // Stored by rows, this is (1, 0.3) over (0.7, 2). The label therefore has to show {1|0.7} and
    // then {0.3|2}, after the mean.
    params.covs[0] = {1, 0.3, 0.7, 2};  // not symmetric, so columns differ from rows
    set_model(h, params);
    tempdir dir;
    ASSERT_EQ(h.printdot(dir.file("m.dot")), 0);
    std::ifstream in(dir.file("m.dot"));
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "digraph hmm {node [shape=record] s0 [label=\"{0|0}||{1|0.7}|{0.3|2}\" color=\"#f0f0f\"];");
    std::string line;
    std::getline(in, line);
    // Five steps for three states: (16777216 - 986895) / 5 = 3158064 = 0x303030.
    EXPECT_EQ(line, "node [shape=record] s1 [label=\"{3|-1}||{0.5|0}|{0|0.5}\" color=\"#3f3f3f\"];");
}

TEST(HmmSerialized, GraphvizDumpToAnUnwritablePathIsRefused)
{
    hmm h;
    set_model(h, two_state_1d());
    tempdir dir;
    // Starts at 0 so that the -1 checked below can only come from the call. The directory
    // "missing" is never created, which is what makes the path unwritable.
    long rc = 0;
    EXPECT_EQ(captured_stdout([&] { rc = h.printdot(dir.file("missing/m.dot")); }),
              "ERROR cannot write " + dir.file("missing/m.dot") + "\n");
    EXPECT_EQ(rc, -1);
}
