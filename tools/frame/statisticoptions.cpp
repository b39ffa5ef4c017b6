#include "statisticoptions.h"

#include <iostream>

#include "fatal.h"
#include "frame.h"

namespace {

const char* flag(bool letters, const char* letter)
{
    return letters ? letter : "";
}

}  // namespace

statistic_options::statistic_options(bool letters)
    : mean(flag(letters, "m"), "mean", "mean flag", false, true, "true/false"),
      entropy(flag(letters, "e"), "entropy", "entropy flag", false, true, "true/false"),
      contrast(flag(letters, "c"), "contrast", "contrast flag", false, true, "true/false"),
      correlation(flag(letters, "r"), "correlation", "correlation flag", false, true, "true/false"),
      power(flag(letters, "p"), "power", "power flag", false, true, "true/false")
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

void open_sample_files(bdbenv& env, const std::string& dir, std::initializer_list<dbtmpfeature*> files)
{
    if (lock_database(dir, dbaccess::reading) != 0)
        fatal_exit(1);
    env.open(dir);
    open_record_files(env, 0, files, files);
    env.cleanlog();
}

int close_sample_files(bdbenv& env, const std::string& dir, std::initializer_list<dbtmpfeature*> files)
{
    int status = 0;
    for (dbtmpfeature* f : files)
        if (f->close() != 0)
            status = 1;
    env.close();
    unlock_database(dir);
    return status;
}
