/*
 * Turns command-line switches into the statistics mask and loads sample records for the programs
 * that use it. The options must be added to the command line and parsed before mask() is called,
 * since it reads their current values. Record loading is separate from the options and ends the
 * process on failure, so its callers have no status to test.
 */
#include "samplefeatures.h"

#include <iostream>

#include "fatal.h"

namespace {

// Positions past the end of flags give an empty string, so "me" gives short flags to the first two
// options only.
std::string flag(const std::string& flags, size_t k)
{
    return k < flags.size() ? flags.substr(k, 1) : std::string();
}

}  // namespace

statistic_options::statistic_options(const std::string& flags)
    : mean(flag(flags, 0), "mean", "mean flag", false, true, "true/false"),
      entropy(flag(flags, 1), "entropy", "entropy flag", false, true, "true/false"),
      contrast(flag(flags, 2), "contrast", "contrast flag", false, true, "true/false"),
      correlation(flag(flags, 3), "correlation", "correlation flag", false, true, "true/false"),
      power(flag(flags, 4), "power", "power flag", false, true, "true/false")
{
}

void statistic_options::add(TCLAP::CmdLine& cmd)
{
    cmd.add(mean);
    cmd.add(entropy);
    cmd.add(contrast);
    cmd.add(correlation);
    cmd.add(power);
}

GLCP::mask statistic_options::mask() const
{
    GLCP::mask m;
    m.entropy = entropy.getValue() ? 1 : 0;
    m.contrast = contrast.getValue() ? 1 : 0;
    m.correlation = correlation.getValue() ? 1 : 0;
    m.power = power.getValue() ? 1 : 0;
    m.mean = mean.getValue() ? 1 : 0;
    return m;
}

int selected_count(const GLCP::mask& mask)
{
    return mask.entropy + mask.contrast + mask.correlation + mask.power + mask.mean;
}

void read_record(dbtmpfeature& file, unsigned int id, std::vector<char>& buffer, GLCP& g)
{
    buffer.resize(file.recsize > 0 ? static_cast<size_t>(file.recsize) : 0);
    // A record size of 0 or less leaves the buffer empty and is reported as unreadable without
    // asking the file.
    if (buffer.empty() || file.get(id, buffer.data()) != 0) {
        std::cout << "ERROR cannot read record " << id << " of " << file.dbname << "\n";
        fatal_exit(1);
    }
    g.del();
    g.deserialize(buffer.data(), static_cast<int>(buffer.size()));
}
