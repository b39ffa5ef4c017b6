/*
 * Turns two samples into soft histograms over one shared range and averages the relative entropy
 * of each against their mean. calc owns copies of the samples, and genprobs rewrites them as bin
 * positions before calcprob fills probp and probq; probm is mixed last, from the finished pair.
 * The members hold the state of the latest call, and data that cannot be binned end the process
 * instead of returning.
 */
#include "kldivergence.h"

#include <climits>
#include <cmath>
#include <iostream>

#include "fatal.h"

namespace {

[[noreturn]] void overflow()
{
    std::cout << "ERROR over flow\n";
    fatal_exit(1);
}

double sum(const std::vector<double>& h)
{
    double s = 0;
    for (double v : h)
        s += v;
    return s;
}

void checksum(const std::vector<double>& h, const char* name)
{
    const double s = sum(h);
    // Negated so that a NaN sum, which fails the comparison, also ends the process.
    if (!(std::fabs(s - 1.0) <= 1e-6)) {
        std::cout << "ERROR " << name << " failed\n" << s << "\n";
        fatal_exit(1);
    }
}

}  // namespace

long kldivergence::calcprob(std::vector<double>& values, std::vector<double>& hist)
{
    const double bins = static_cast<double>(hist.size());
    for (double& b : hist)
        b = 0;
    for (double v : values) {
        double whole;
        const double f = std::modf(v, &whole);
        // Checked on the double, so that no position is converted out of range.
        if (std::isnan(v) || whole < 0 || whole >= bins)
            overflow();
        const size_t k = static_cast<size_t>(whole);
        hist[k] += 1 - f;
        if (k + 1 < hist.size())
            hist[k + 1] += f;
    }
    const double s = sum(hist);
    for (double& b : hist)
        b /= s;
    return 0;
}

long kldivergence::genprobs(std::vector<double>& p, std::vector<double>& q, double width)
{
    // Both samples open the range with their first value; an empty one has no range.
    if (p.empty() || q.empty())
        overflow();
    minvalue = p[0];
    maxvalue = q[0];
    for (const std::vector<double>* sample : {&p, &q}) {
        for (double v : *sample) {
            if (v < minvalue)
                minvalue = v;
            if (v > maxvalue)
                maxvalue = v;
        }
    }
    nbins = std::ceil((maxvalue - minvalue) / width);
    // Not (nbins >= 1) also catches NaN; past INT_MAX a bin has no int index.
    if (!(nbins >= 1) || nbins > static_cast<double>(INT_MAX))
        overflow();
    // With values from 0 to 10 and width 2, nbins is 5 and scale 0.4: 10 lands on position 4, the
    // last index, and 3 on 1.2, giving 0.8 to bin 1 and 0.2 to bin 2.
    scale = (nbins - 1) / (maxvalue - minvalue);
    for (std::vector<double>* sample : {&p, &q})
        for (double& v : *sample)
            v = (v - minvalue) * scale;
    const size_t n = static_cast<size_t>(nbins);
    probp.assign(n, 0.0);
    probq.assign(n, 0.0);
    probm.assign(n, 0.0);
    calcprob(p, probp);
    calcprob(q, probq);
    checksum(probq, "probq");
    checksum(probp, "probp");
    for (size_t i = 0; i < n; i++)
        probm[i] = 0.5 * probq[i] + 0.5 * probp[i];
    return 0;
}

double kldivergence::calc(std::vector<double> p, std::vector<double> q, double width)
{
    genprobs(p, q, width);
    double d = 0;
    // probm contains half of probp, so the divisor is positive wherever probp is; empty bins are
    // skipped because log(0) is not finite.
    for (size_t i = 0; i < probp.size(); i++)
        if (probp[i] > 0)
            d += probp[i] * std::log(probp[i] / probm[i]);
    for (size_t i = 0; i < probq.size(); i++)
        if (probq[i] > 0)
            d += probq[i] * std::log(probq[i] / probm[i]);
    return 0.5 * d;
}
