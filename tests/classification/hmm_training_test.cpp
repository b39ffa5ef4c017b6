// Baum-Welch training: one re-estimation against the NumPy reference, the guards
// for states and rows without weight, refusals, and whole runs on sequences drawn
// from a known model.

#include "hmm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>

#include "hmm_fixture.h"
#include "stdout_death.h"

namespace {

// Adds each sequence of rows (values per step) to h.
void add_rows(hmm& h, const std::vector<std::vector<std::vector<double>>>& seqs)
{
    // The value count of a sequence is taken from its first row, so the rows of one sequence must
    // have equal length. A sequence without rows has no first row and is added with size 0.
    // Callers pass temporaries that are gone before training starts, so these tests rely on
    // adddata keeping its own copy of the values.
    for (const auto& rows : seqs) {
        std::vector<double*> p;
        for (const auto& r : rows)
            p.push_back(const_cast<double*>(r.data()));
        h.adddata(p, static_cast<int>(rows.empty() ? 0 : rows[0].size()));
    }
}

// One parsed progress line: best is set by a leading star, n is the iteration number counted from
// 1, and e is the mean log-likelihood per sequence. The gain stays text so that it can be compared
// exactly as printed.
struct iteration {
    bool best;
    int n;
    double e;
    std::string gain;
};

// The "iter: " lines of a training run.
std::vector<iteration> iterations(const std::string& out)
{
    // The three timings vary from run to run, so they must be present but are not captured.
    static const std::regex line(R"(^([* ])    iter: (\d+) (\S+) (\S+) time I: \S+s E: \S+s M: \S+s$)");
    std::vector<iteration> its;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        // A line that mentions "iter: " without fitting the pattern fails the test. Dropping it
        // silently would make the iteration counts checked by the callers wrong.
        if (std::regex_match(l, m, line))
            its.push_back({m[1] == "*", std::stoi(m[2]), std::stod(m[3]), m[4]});
        else
            EXPECT_EQ(l.find("iter: "), std::string::npos) << "malformed iteration line: " << l;
    }
    return its;
}

}  // namespace

// Drives the two halves of an iteration by hand: allocatememory prepares the buffers, estep fills
// the scales and transition posteriors of each sequence, and mstep turns them into new parameters.
// The sequences have different lengths, 4 and 3, so the pooling across them is tested as well.
TEST(HmmTraining, OneReestimationOfPooledSequencesAgreesWithTheNumpyReference)
{
    hmm h;
    set_model(h, {{{0.6, 0.4}, {0.3, 0.7}},
                  {0.55, 0.45},
                  {{0.0, 0.0}, {4.0, 1.0}},
                  {{1.0, 0.2, 0.2, 1.5}, {2.0, 0.0, 0.0, 1.0}}});
    add_rows(h, {{{0.2, -0.1}, {0.5, 0.4}, {3.6, 1.3}, {4.4, 0.7}}, {{3.9, 1.1}, {-0.3, 0.2}, {0.1, -0.6}}});
    h.allocatememory();
    h.estep();

    // Scaled backward values make every step's transition terms a posterior: they
    // sum to 1, whatever the sequence's last observation.
    for (auto& s : h.sequences)
        for (int t = 0; t < s.length - 1; t++) {
            double sum = 0;
            for (auto& row : s.xi[t])
                for (double v : row)
                    sum += v;
            EXPECT_NEAR(sum, 1.0, 1e-14);
        }
    const double ll[] = {-11.125469259410842, -8.9338020496945418};
    for (int k = 0; k < 2; k++) {
        double sum = 0;
        // Each scale is the reciprocal of a step's forward sum, so the sum of -ln c is the
        // log-likelihood of the sequence.
        for (double c : h.sequences[k].scale)
            sum -= std::log(c);
        EXPECT_NEAR(sum, ll[k], 1e-12);
    }

    h.mstep(1);
    const double pi[] = {0.4975514375329087, 0.50244856246709135};
    const double trans[] = {0.65917958507583518, 0.34082041492416487, 0.48818980608082874, 0.51181019391917137};
    // The last observation of each sequence has no part in these means. The first value of state
    // 0, about 0.131, lies close to (0.2 + 0.5 - 0.3) / 3 = 0.133, the mean of its nearby
    // observations without the final 0.1.
    const double means[] = {0.13097519594403093, 0.16418611485870585, 3.6538205244243427, 1.1751060098715431};
    const double covs[][4] = {{0.11667870617275125, 0.019214060248639028, 0.019214060248639028, 0.042725821929164506},
                              {0.34011399584584895, 0.067989852236283607, 0.067989852236283607, 0.031593033631455034}};
    for (int i = 0; i < 2; i++) {
        EXPECT_NEAR(h.current.pi[i], pi[i], 1e-12);
        for (int j = 0; j < 2; j++)
            EXPECT_NEAR(h.current.trans[i][j], trans[2 * i + j], 1e-12);
        for (int k = 0; k < 2; k++)
            EXPECT_NEAR(h.current.states[i].mean.get(k, 0), means[2 * i + k], 1e-12);
        for (int k = 0; k < 4; k++)
            EXPECT_NEAR(h.current.states[i].covariance.data[k], covs[i][k], 1e-12);
    }
}

TEST(HmmTraining, StateWithoutPosteriorWeightKeepsItsParameters)
{
    hmm h;
    // State 1 sits so far away that its density is exactly 0 at every observation:
    // it never holds any weight, and no sequence ever leaves it.
    set_model(h, {{{0.5, 0.5}, {0.3, 0.7}}, {0.5, 0.5}, {{0.0}, {1e6}}, {{1.0}, {1.0}}});
    add_rows(h, {{{0.1}, {-0.2}, {0.3}}, {{0.0}, {0.5}}});
    h.allocatememory();
    h.estep();
    h.mstep(1);
    // Exact comparisons are intended: state 1 has a posterior of exactly 0, so state 0 gets
    // exactly 1, and the row, mean and variance of state 1 must be left untouched rather than
    // divided by a zero weight.
    EXPECT_EQ(h.current.pi, std::vector<double>({1.0, 0.0}));
    EXPECT_EQ(h.current.trans[0], std::vector<double>({1.0, 0.0}));
    EXPECT_EQ(h.current.trans[1], std::vector<double>({0.3, 0.7}));
    EXPECT_EQ(h.current.states[1].mean.get(0, 0), 1e6);
    EXPECT_EQ(h.current.states[1].covariance.get(0, 0), 1.0);
    // State 0 takes every step but the last of each sequence: 0.1, -0.2 and 0.0.
    const double m = (0.1 - 0.2 + 0.0) / 3;
    // The final observations 0.3 and 0.5 are left out, which gives a mean of -0.1 / 3, about
    // -0.0333, and a variance of about 0.01556.
    EXPECT_NEAR(h.current.states[0].mean.get(0, 0), m, 1e-15);
    EXPECT_NEAR(h.current.states[0].covariance.get(0, 0),
                ((0.1 - m) * (0.1 - m) + (-0.2 - m) * (-0.2 - m) + m * m) / 3, 1e-15);
}

// With a single state every posterior is 1, so training reduces to a plain mean and covariance
// that can be worked by hand. The last observations, (100, 100) and (-50, 50), are far outliers,
// so including either would show at once.
TEST(HmmTraining, OneStateTakesTheMeanOfAllButTheLastObservations)
{
    hmm h;
    h.cluster.seedclock = fixed_clock;
    add_rows(h, {{{1, 2}, {3, 1}, {100, 100}}, {{-1, 0}, {2, 5}, {0, 1}, {-50, 50}}});
    std::string out;
    // The lambda returns the status to the assertion and leaves the printed text in out, which is
    // parsed further down.
    ASSERT_EQ(0, [&] {
        long rc = 0;
        out = captured_stdout([&] { rc = h.train(1); });
        return rc;
    }());
    EXPECT_EQ(h.current.trans, std::vector<std::vector<double>>({{1.0}}));
    // The five observations that are not last: (1,2), (3,1), (-1,0), (2,5), (0,1).
    const double mx = 5.0 / 5, my = 9.0 / 5;
    EXPECT_NEAR(h.current.states[0].mean.get(0, 0), mx, 1e-14);
    EXPECT_NEAR(h.current.states[0].mean.get(1, 0), my, 1e-14);
    const double xs[] = {1, 3, -1, 2, 0}, ys[] = {2, 1, 0, 5, 1};
    double cxx = 0, cxy = 0, cyy = 0;
    // The covariance divides by the full count of 5, not by 4. The sums give cxx = 10 / 5 = 2, cxy
    // = 6 / 5 = 1.2 and cyy = 14.8 / 5 = 2.96.
    for (int k = 0; k < 5; k++) {
        cxx += (xs[k] - mx) * (xs[k] - mx) / 5;
        cxy += (xs[k] - mx) * (ys[k] - my) / 5;
        cyy += (ys[k] - my) * (ys[k] - my) / 5;
    }
    EXPECT_NEAR(h.current.states[0].covariance.get(0, 0), cxx, 1e-13);
    EXPECT_NEAR(h.current.states[0].covariance.get(0, 1), cxy, 1e-13);
    EXPECT_NEAR(h.current.states[0].covariance.get(1, 1), cyy, 1e-13);
    // The first iteration already reaches the fixed point: no later one gains, so
    // the run stops after six.
    const std::vector<iteration> its = iterations(out);
    ASSERT_EQ(its.size(), 6u);
    EXPECT_TRUE(its[0].best);
    for (size_t k = 1; k < its.size(); k++)
        EXPECT_FALSE(its[k].best);
    EXPECT_TRUE(h.trainlog.empty());
    EXPECT_EQ(h.nhidden, 1);
    EXPECT_EQ(h.current.nstates, 1);
}

// The captured text is compared whole, so each refusal must come before training prints anything
// else. Sequences and observations are numbered from 0 in the messages. The model set beforehand
// has to survive with its state count and transitions.
TEST(HmmTraining, NothingToTrainOnIsRefusedAndTheModelStays)
{
    const struct {
        const char* what;
        std::vector<std::vector<std::vector<double>>> seqs;
        int N;
        const char* message;
    } cases[] = {
        {"no sequence", {}, 2, "ERROR no sequences to train on\n"},
        {"an empty sequence", {{}, {{1.0}, {2.0}}}, 2,
         "ERROR sequence 0 has 0 observations, training needs at least 2\n"},
        {"a sequence of one observation", {{{1.0}, {2.0}}, {{3.0}}}, 1,
         "ERROR sequence 1 has 1 observations, training needs at least 2\n"},
        {"observations of different sizes", {{{1.0, 2.0}, {2.0, 3.0}}, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}}, 1,
         "ERROR observation 0 of sequence 1 has 3 values, the first has 2\n"},
        {"no states", {{{1.0}, {2.0}}}, 0, "ERROR cannot train a model of 0 states\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hmm h;
        set_model(h, two_state_1d());
        add_rows(h, c.seqs);
        long rc = 0;
        EXPECT_EQ(captured_stdout([&] { rc = h.train(c.N); }), c.message);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(h.nhidden, 2);
        EXPECT_EQ(h.current.trans, two_state_1d().trans);
    }
}

// Both sequences have two observations and pass the length check, so this refusal comes later,
// from the mixture start. Other output may already have been printed, hence the search instead of
// a whole comparison. The old model must still be in place.
TEST(HmmTraining, MoreStatesThanMixturePointsIsRefused)
{
    hmm h;
    set_model(h, two_state_1d());
    // Four observations, of which the mixture start takes every second: two points.
    add_rows(h, {{{1.0}, {2.0}}, {{3.0}, {4.0}}});
    long rc = 0;
    const std::string out = captured_stdout([&] { rc = h.train(3); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("ERROR cannot fit 3 mixtures to 2 points\n"), std::string::npos) << out;
    EXPECT_EQ(h.nhidden, 2);
    EXPECT_EQ(h.current.trans, two_state_1d().trans);
}

TEST(HmmTraining, RecoversAKnownTwoStateModelAndKeepsItsBestIteration)
{
    std::vector<std::vector<double*>> seqs = two_state_sequences(200, 8, 11);
    std::string bytes[2];
    std::string out;
    // The whole training runs twice on the same data, and the serialized results are compared at
    // the end to show that it is repeatable.
    for (int run = 0; run < 2; run++) {
        hmm h;
        h.cluster.seedclock = fixed_clock;
        for (auto& s : seqs)
            h.adddata(s, 7);
        long rc = -1;
        out = captured_stdout([&] { rc = h.train(2); });
        ASSERT_EQ(rc, 0);

        ASSERT_EQ(h.current.nstates, 2);
        // The mixture start may number the states either way round, so the one with the smaller
        // first mean is taken as the state around 0, and 1 - lo as the one around 3.
        const int lo = h.current.states[0].mean.get(0, 0) < h.current.states[1].mean.get(0, 0) ? 0 : 1;
        for (int k = 0; k < 7; k++) {
            EXPECT_NEAR(h.current.states[lo].mean.get(k, 0), 0.0, 0.2);
            EXPECT_NEAR(h.current.states[1 - lo].mean.get(k, 0), 3.0, 0.2);
            EXPECT_NEAR(h.current.states[lo].covariance.get(k, k), 1.0, 0.25);
        }
        // The bounds are wide because the sequences are a finite random sample: the estimates
        // approach 0.8 and 0.7 but do not reach them exactly.
        EXPECT_NEAR(h.current.trans[lo][lo], 0.8, 0.08);
        EXPECT_NEAR(h.current.trans[1 - lo][1 - lo], 0.7, 0.08);

        // The stop rule: six iterations after the last best, or 51 in all.
        const std::vector<iteration> its = iterations(out);
        ASSERT_GE(its.size(), 6u);
        ASSERT_LE(its.size(), 51u);
        int lastbest = -1;
        for (size_t k = 0; k < its.size(); k++) {
            EXPECT_EQ(its[k].n, static_cast<int>(k) + 1);
            if (its[k].best)
                lastbest = static_cast<int>(k);
        }
        // lastbest counts from 0, so a best at iteration 10 has lastbest 9 and the run ends with
        // 15 lines, five after the best. A run that reaches 51 lines may have been cut off by the
        // limit, so the rule is not checked there.
        if (its.size() < 51) {
            EXPECT_EQ(static_cast<int>(its.size()), lastbest + 6);
        }
        EXPECT_EQ(its[0].gain, "1e+14");

        // The kept model is the best iteration's: its mean log-likelihood per
        // sequence is the highest printed.
        double best = -1e300;
        for (const auto& it : its)
            best = std::max(best, it.e);
        EXPECT_EQ(best, its[lastbest].e);
        double mean = 0;
        for (auto& s : seqs) {
            std::vector<matrix> obs(s.size());
            for (size_t t = 0; t < s.size(); t++)
                obs[t].init(s[t], 7);
            // This form of match uses the initial probabilities; the vector form leaves them out
            // and would give another score. Dividing each score by the number of sequences makes
            // the sum a mean, comparable with the printed value.
            mean += h.match(obs.data(), static_cast<int>(obs.size())) / seqs.size();
        }
        EXPECT_NEAR(mean, best, 1e-5 * std::fabs(best));

        hmm::hmmserialized s;
        captured_stdout([&] { h.serialize(s); });
        // The bytes are copied out before the buffer is released, since the comparison waits until
        // both runs are done.
        bytes[run].assign(s.data, s.bytes);
        delete[] s.data;
    }
    // The same clock gives the same mixture start and so the same model.
    EXPECT_EQ(bytes[0], bytes[1]);
    // Searching backwards from position 0 can match only at the very start, so the result is 0
    // exactly when the output begins with this text. By now out holds the output of the second
    // run.
    EXPECT_EQ(out.rfind("starting model training\n"
                        "number of sequences: 200\n"
                        "parameters in each data point: 7\n"
                        "number of hidden variables: 2\n"
                        "starting initial training 2\n",
                        0),
              0u);
    // Both runs and the scoring read these buffers through raw pointers, so they are released only
    // here.
    free_sequences(seqs);
}
