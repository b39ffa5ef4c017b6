#ifndef SAMPLEFEATURES_H
#define SAMPLEFEATURES_H

// What the classification programs share about the co-occurrence sample files: the
// five statistic options and reading a record back into a co-occurrence object.
//
//     statistic_options stats("metrp");   // -m --mean, -e --entropy, -t --contrast, ...
//     stats.add(cmd);
//     cmd.parse(argc, argv);
//     GLCP::mask mask = stats.mask();
//     ...
//     std::vector<char> buffer;
//     GLCP g;
//     for (unsigned id = 1; id < file.maxid(); id++)   // the last record is never read
//         read_record(file, id, buffer, g);

#include <tclap/CmdLine.h>

#include <string>
#include <vector>

#include "GLCP.h"
#include "dbtmpfeature.h"

// The options --mean, --entropy, --contrast, --correlation and --power: bool, not
// required, default true, descriptions "mean flag" and so on, type label
// "true/false". A bool is read as 1 or 0.
struct statistic_options {
    TCLAP::ValueArg<bool> mean;
    TCLAP::ValueArg<bool> entropy;
    TCLAP::ValueArg<bool> contrast;
    TCLAP::ValueArg<bool> correlation;
    TCLAP::ValueArg<bool> power;

    // flags: the five short flags in the order mean, entropy, contrast, correlation,
    // power, or "" for options with long names only.
    explicit statistic_options(const std::string& flags);
    // Adds the five to cmd in that order.
    void add(TCLAP::CmdLine& cmd);
    // Each field 1 when its option is true.
    GLCP::mask mask() const;
};

// The number of statistics mask selects, the mean included: the length of a
// GLCP::meanthetadelta vector.
int selected_count(const GLCP::mask& mask);

// Reads record id of file into buffer (sized to the file's record length here) and
// rebuilds g from it. A record that cannot be read ends the process after "ERROR
// cannot read record <id> of <file>" (status 1); one whose length does not match
// its counts ends it in GLCP::deserialize.
void read_record(dbtmpfeature& file, unsigned int id, std::vector<char>& buffer, GLCP& g);

#endif
