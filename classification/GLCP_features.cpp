// Feature vectors and series of a co-occurrence window, and its comparisons. They
// read only the statistic maps and the mean, never the matrices, so they work alike
// on an object filled by init and on one rebuilt from a stored record.

#include <climits>
#include <cmath>
#include <iostream>

#include "GLCP.h"
#include "fatal.h"
#include "matrix.h"

namespace {

// The directions of a feature series, whatever the object holds.
const int kSeriesThetas[] = {0, 225, 450, 675, 900, 1125, 1350, 1575};

// Every mask field must be 0 or 1; compared as unsigned, so negatives fail too.
void checkmask(const GLCP::mask& m)
{
    const int fields[] = {m.entropy, m.contrast, m.correlation, m.power, m.mean};
    for (int f : fields) {
        if (static_cast<unsigned>(f) > 1u) {
            std::cout << "mask error\n";
            fatal_exit(1);
        }
    }
}

// The four statistics summed over the keys of the entropy map, in key order, and the
// number of keys. The other maps are read by operator[], as every feature reader does.
struct statistic_sums {
    double e = 0, c = 0, r = 0, p = 0;
    int count = 0;
};

statistic_sums sum_statistics(flatmap<GLCP::key, double>& entropy, flatmap<GLCP::key, double>& contrast,
                              flatmap<GLCP::key, double>& correlation, flatmap<GLCP::key, double>& power)
{
    statistic_sums s;
    for (auto& item : entropy) {
        s.e += item.second;
        s.c += contrast[item.first];
        s.r += correlation[item.first];
        s.p += power[item.first];
        s.count++;
    }
    return s;
}

int selected_statistics(const GLCP::mask& m)
{
    return m.entropy + m.contrast + m.correlation + m.power;
}

[[noreturn]] void size_report(int n, int written, const GLCP::mask& m, size_t ndeltas)
{
    std::cout << "get featurets size check failed\n"
              << "expect " << n << " got " << written << "\n"
              << "entropy: " << m.entropy << "\ncontrast: " << m.contrast
              << "\ncorrelation: " << m.correlation << "\npower: " << m.power << "\nmean: " << m.mean
              << "\n"
              << "num deltas: " << ndeltas << "\n";
    fatal_exit(1);
}

}  // namespace

int GLCP::size()
{
    return 4 * static_cast<int>(entropymap.size()) + 1;
}

long GLCP::getfeaturevector(std::vector<double>& out)
{
    for (auto& item : entropymap) {
        out.push_back(item.second);
        out.push_back(contrastmap[item.first]);
        out.push_back(correlationmap[item.first]);
        out.push_back(powermap[item.first]);
    }
    out.push_back(mean);
    return 0;
}

long GLCP::getfeaturevector(double* out)
{
    int k = 0;
    for (auto& item : entropymap) {
        out[k++] = item.second;
        out[k++] = contrastmap[item.first];
        out[k++] = correlationmap[item.first];
        out[k++] = powermap[item.first];
    }
    out[k] = mean;
    return 0;
}

long GLCP::getfeaturets(std::vector<double*>& out, mask& m, int& n)
{
    checkmask(m);
    n = selected_statistics(m) * static_cast<int>(deltas.size()) + m.mean;
    // Every key must be in all four maps, whatever the mask selects.
    const struct {
        flatmap<key, double> GLCP::*map;
        const char* name;
    } maps[] = {{&GLCP::entropymap, "entropy"},
                {&GLCP::contrastmap, "contrast"},
                {&GLCP::correlationmap, "correlation"},
                {&GLCP::powermap, "power"}};
    for (int theta : kSeriesThetas) {
        double* v = new double[n > 0 ? n : 1];
        int k = 0;
        for (int delta : deltas) {
            const key at(delta, theta);
            for (const auto& stat : maps) {
                if ((this->*stat.map).count(at) == 0) {
                    std::cout << "ERROR " << stat.name << " map does not contain " << delta << " " << theta
                              << "\n";
                    fatal_exit(1);
                }
            }
            if (m.entropy)
                v[k++] = entropymap[at];
            if (m.contrast)
                v[k++] = contrastmap[at];
            if (m.correlation)
                v[k++] = correlationmap[at];
            if (m.power)
                v[k++] = powermap[at];
        }
        if (m.mean)
            v[k++] = mean;
        out.push_back(v);
        if (k != n)
            size_report(n, k, m, deltas.size());
    }
    return 0;
}

long GLCP::getfeaturets(std::vector<matrix>& out, mask& m, int& n)
{
    out.clear();
    std::vector<double*> series;
    getfeaturets(series, m, n);
    for (double* v : series) {
        out.emplace_back();
        out.back().init(v, n, 1);
        delete[] v;
    }
    return 0;
}

long GLCP::getfeaturets(std::vector<double*>& out, int& n)
{
    n = 4 * static_cast<int>(deltas.size()) + 1;
    for (int theta : kSeriesThetas) {
        double* v = new double[n];
        int k = 0;
        for (int delta : deltas) {
            const key at(delta, theta);
            v[k++] = entropymap[at];
            v[k++] = contrastmap[at];
            v[k++] = correlationmap[at];
            v[k++] = powermap[at];
        }
        v[k++] = mean;
        out.push_back(v);
        if (k != n) {
            std::cout << "get featurets size check failed\n";
            fatal_exit(1);
        }
    }
    return 0;
}

long GLCP::getfeaturetsavg(std::vector<double*>& out, mask& m, int& n)
{
    checkmask(m);
    const int k = selected_statistics(m);
    n = k + m.mean;
    for (int theta : kSeriesThetas) {
        double* v = new double[n > 0 ? n : 1]();
        for (int delta : deltas) {
            const key at(delta, theta);
            int slot = 0;
            if (m.entropy)
                v[slot++] += entropymap[at];
            if (m.contrast)
                v[slot++] += contrastmap[at];
            if (m.correlation)
                v[slot++] += correlationmap[at];
            if (m.power)
                v[slot++] += powermap[at];
        }
        if (m.mean)
            v[k] += mean;
        for (int slot = 0; slot < k; slot++)
            v[slot] /= static_cast<double>(deltas.size());
        out.push_back(v);
    }
    return 0;
}

long GLCP::meanthetadelta(mask& m, std::vector<double>& out)
{
    out.clear();
    checkmask(m);
    const statistic_sums s = sum_statistics(entropymap, contrastmap, correlationmap, powermap);
    if (m.entropy)
        out.push_back(s.e / s.count);
    if (m.contrast)
        out.push_back(s.c / s.count);
    if (m.correlation)
        out.push_back(s.r / s.count);
    if (m.power)
        out.push_back(s.p / s.count);
    if (m.mean)
        out.push_back(mean);
    return 0;
}

long GLCP::varthetadelta(mask& m, std::vector<double>& out)
{
    out.clear();
    checkmask(m);
    const statistic_sums s = sum_statistics(entropymap, contrastmap, correlationmap, powermap);
    int count = s.count;
    const double me = s.e / count, mc = s.c / count, mr = s.r / count, mp = s.p / count;
    // The second walk reads every statistic again and goes on counting: the value
    // kept is each average divided by twice the number of keys.
    for (auto& item : entropymap) {
        (void)contrastmap[item.first];
        (void)correlationmap[item.first];
        (void)powermap[item.first];
        count++;
    }
    if (m.entropy)
        out.push_back(me / count);
    if (m.contrast)
        out.push_back(mc / count);
    if (m.correlation)
        out.push_back(mr / count);
    if (m.power)
        out.push_back(mp / count);
    return 0;
}

long GLCP::print()
{
    std::cout << "::" << x << " " << y << ":: ";
    for (auto& item : entropymap)
        std::cout << item.second << " " << contrastmap[item.first] << " " << correlationmap[item.first]
                  << " " << powermap[item.first] << " ";
    std::cout << "[" << size() << "]\n";
    std::cout.flush();
    return 0;
}

int GLCP::distance(GLCP& other)
{
    double sum = 0;
    for (auto& item : entropymap) {
        const key& at = item.first;
        const double de = item.second - other.entropymap[at];
        const double dc = contrastmap[at] - other.contrastmap[at];
        const double dr = correlationmap[at] - other.correlationmap[at];
        const double dp = powermap[at] - other.powermap[at];
        sum += de * de + dc * dc + dr * dr + dp * dp;
    }
    // A NaN statistic (the correlation of a window of one grey level) or a sum past
    // the int range has no int: it is as far as can be.
    if (!(sum < static_cast<double>(INT_MAX)))
        return INT_MAX;
    return static_cast<int>(sum);
}

int GLCP::checkequal(GLCP& other)
{
    for (auto& item : entropymap) {
        const key at = item.first;
        const double mine[] = {item.second, contrastmap[at], correlationmap[at], powermap[at]};
        const double theirs[] = {other.entropymap[at], other.contrastmap[at], other.correlationmap[at],
                                 other.powermap[at]};
        for (int s = 0; s < 4; s++)
            if (std::fabs(mine[s] - theirs[s]) > 1e-4)
                std::cout << "[" << at.first << ", " << at.second << "] " << mine[s] << " " << theirs[s]
                          << "\n";
    }
    return 0;
}
