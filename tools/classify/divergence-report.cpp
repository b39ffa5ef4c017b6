// Compares a good and a bad co-occurrence sample file feature by feature: the mean
// and variance of every value of the unmasked feature series over both files
// together, then, one line per feature, the Jensen-Shannon divergence of its good
// and bad values with bins of a fifth of its standard deviation. Every record gives
// eight rows of the series, one per direction.

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "GLCP.h"
#include "dbtmpfeature.h"
#include "fatal.h"
#include "frame.h"
#include "kldivergence.h"
#include "samplefeatures.h"
#include "statisticoptions.h"

namespace {

// Owns the rows it is given (new[] arrays) and frees them when it goes.
struct rowlist {
    std::vector<double*> rows;
    rowlist() = default;
    rowlist(const rowlist&) = delete;
    rowlist& operator=(const rowlist&) = delete;
    ~rowlist()
    {
        for (double* r : rows)
            delete[] r;
    }
};

// Appends the eight series rows of records 1 .. maxid - 1 of file to rows. Every
// record must give rows of the length n that the first row read fixed (n < 0: not
// yet fixed); a record of the same length in bytes may still hold other counts.
void readrows(dbtmpfeature& file, std::vector<double*>& rows, int& n)
{
    const unsigned int maxid = file.maxid();
    std::vector<char> buffer;
    GLCP g;
    std::vector<double*> series;
    for (unsigned int id = 1; id < maxid; id++) {
        read_record(file, id, buffer, g);
        int k = 0;
        series.clear();
        g.getfeaturets(series, k);
        rows.insert(rows.end(), series.begin(), series.end());
        if (n >= 0 && k != n) {
            std::cout << "ERROR record " << id << " of " << file.dbname << " gives " << k
                      << " features, the first gave " << n << "\n";
            fatal_exit(1);
        }
        n = k;
    }
}

void calcmean(std::vector<double*>& rows, std::vector<double>& mean)
{
    for (double& m : mean)
        m = 0;
    for (const double* r : rows)
        for (size_t j = 0; j < mean.size(); j++)
            mean[j] += r[j];
    for (double& m : mean)
        m /= static_cast<double>(rows.size());
}

void calcvar(std::vector<double*>& rows, std::vector<double>& mean, std::vector<double>& var)
{
    for (size_t j = 0; j < var.size(); j++) {
        double s = 0;
        for (const double* r : rows) {
            const double d = mean[j] - r[j];
            s += d * d;
        }
        var[j] = s / (static_cast<double>(rows.size()) - 1);
    }
}

// Prints the divergence of column col of the good rows against the bad rows, with
// bins of sqrt(var[col]) / 5.
void calcjsd(std::vector<double*>& good, std::vector<double*>& bad, std::vector<double>& var, int col)
{
    if (col < 0 || static_cast<size_t>(col) >= var.size()) {
        std::cout << "var size error\n";
        fatal_exit(1);
    }
    std::vector<double> p, q;
    p.reserve(good.size());
    q.reserve(bad.size());
    for (const double* r : good)
        p.push_back(r[col]);
    for (const double* r : bad)
        q.push_back(r[col]);
    kldivergence kl;
    std::cout << kl.calc(p, q, std::sqrt(var[col]) / 5) << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<std::string> goodarg("g", "good", "good feature db name", true, "", "file");
        TCLAP::ValueArg<std::string> badarg("b", "bad", "bad feature db name", true, "", "file");
        cmd.add(dbarg);
        cmd.add(goodarg);
        cmd.add(badarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbtmpfeature good;
        dbtmpfeature bad;
        good.setname(goodarg.getValue());
        bad.setname(badarg.getValue());
        open_sample_files(env, dbarg.getValue(), {&good, &bad});
        auto finish = [&](int status) {
            const int closed = close_sample_files(env, dbarg.getValue(), {&good, &bad});
            return status != 0 ? status : closed;
        };

        good.maxid();  // a good file without records ends the run here
        const int length = good.recsize;
        std::cout << "record size: " << length << "\n";
        // Both files hold records of one kind: the rows of both go into one table.
        if (bad.recsize != length) {
            std::cout << "ERROR " << bad.dbname << " holds records of " << bad.recsize << " bytes, "
                      << good.dbname << " of " << length << "\n";
            return finish(1);
        }

        rowlist goodrows, badrows;
        int n = -1;
        readrows(good, goodrows.rows, n);
        readrows(bad, badrows.rows, n);
        if (finish(0) != 0)
            return 1;
        // The last record of a file is never read: a file needs two to give rows.
        for (const auto* side : {&goodrows, &badrows}) {
            if (side->rows.empty()) {
                std::cout << "ERROR no record to report in "
                          << (side == &goodrows ? goodarg.getValue() : badarg.getValue()) << "\n";
                return 1;
            }
        }

        std::vector<double*> all(goodrows.rows);
        all.insert(all.end(), badrows.rows.begin(), badrows.rows.end());
        std::cout << "number of features " << n << "\n";
        std::vector<double> mean(n), var(n);
        calcmean(all, mean);
        calcvar(all, mean, var);
        for (double m : mean)
            std::cout << m << " \t";
        std::cout << "\n";
        for (double v : var)
            std::cout << v << " \t";
        std::cout << "\n";
        for (int col = 0; col < n; col++)
            calcjsd(goodrows.rows, badrows.rows, var, col);
        return 0;
    });
}
