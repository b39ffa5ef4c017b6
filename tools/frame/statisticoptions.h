#ifndef STATISTICOPTIONS_H
#define STATISTICOPTIONS_H

// What the Markov model tools share: the five statistic options that make a
// GLCP::mask, and the opening of a sample directory for reading.

#include <tclap/CmdLine.h>

#include <initializer_list>
#include <string>

#include "GLCP.h"
#include "bdbenv.h"
#include "dbtmpfeature.h"

// The options --mean, --entropy, --contrast, --correlation and --power ("mean flag",
// ..., optional, default true, type label "true/false"); with letters, also the
// flags -m, -e, -c, -r and -p. Values are 0 or 1.
struct statistic_options {
    TCLAP::ValueArg<bool> mean;
    TCLAP::ValueArg<bool> entropy;
    TCLAP::ValueArg<bool> contrast;
    TCLAP::ValueArg<bool> correlation;
    TCLAP::ValueArg<bool> power;

    explicit statistic_options(bool letters = false);
    // Adds the five to cmd in the order mean, entropy, contrast, correlation, power.
    void add(TCLAP::CmdLine& cmd);
    // The parsed values as a mask: 1 selects a statistic.
    GLCP::mask mask() const;
};

// Takes the sample directory's lock for reading, opens its environment and the
// given record files (mode 0: existing files only) and registers them. A missing
// file or directory ends the process with status 1 after its ERROR line.
void open_sample_files(bdbenv& env, const std::string& dir, std::initializer_list<dbtmpfeature*> files);
// Closes the files, the environment and the lock. Returns 0, or 1 when a file did
// not close cleanly.
int close_sample_files(bdbenv& env, const std::string& dir, std::initializer_list<dbtmpfeature*> files);

#endif
