// The best score of a vector over a class's naive Bayes models, given as a pointer
// to its values or as the vector itself.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "naivebayes.h"
#include "twofoldmodels.h"

namespace {

// A one-feature model of the given mean and variance.
std::unique_ptr<naivebayes> model(double mean, double variance)
{
    auto m = std::make_unique<naivebayes>();
    m->nfeatures = 1;
    m->models = {naivebayes::model{mean, variance, 1 / std::sqrt(2 * M_PI * variance)}};
    return m;
}

// The log density of x under a Gaussian of the given mean and variance.
long double logdensity(double x, double mean, double variance)
{
    return std::log(1 / std::sqrt(2 * M_PI * variance) * std::exp(-(x - mean) * (x - mean) / (2 * variance)));
}

TEST(TwofoldModels, NbsprobOfAVectorIsThatOfItsValues)
{
    classmodels none(2);
    classmodels one(2);
    one[1] = model(0, 1);
    classmodels both(2);
    both[0] = model(0, 1);
    both[1] = model(10, 4);
    classmodels flat(2);  // a model of no spread scores every value NaN
    flat[0] = model(3, 0);
    flat[1] = model(0, 1);

    const struct {
        const char* name;
        const classmodels& models;
        double x;
        long double best;
    } cases[] = {
        {"no models", none, 1.5, -1e201L},
        {"no models, a value that is not a number", none, NAN, -1e201L},
        {"one model", one, 1.5, logdensity(1.5, 0, 1)},
        {"the nearer model of two", both, 1.5, logdensity(1.5, 0, 1)},
        {"the other one", both, 9.0, logdensity(9.0, 10, 4)},
        {"a NaN score is passed over", flat, 3.0, logdensity(3.0, 0, 1)},
        {"far from both: -inf scores never beat the start", both, 1e200, -1e201L},
        {"a value that is not a number", both, NAN, -1e201L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> v = {c.x};
        const long double byvalues = nbsprob(v.data(), c.models);
        const long double byvector = nbsprob(v, c.models);
        EXPECT_NEAR(double(byvalues), double(c.best), 1e-12 * std::fabs(double(c.best)));
        // The same number, bit for bit.
        EXPECT_TRUE(byvector == byvalues || (std::isnan(byvector) && std::isnan(byvalues)))
            << double(byvector) << " " << double(byvalues);
    }
}

}  // namespace
