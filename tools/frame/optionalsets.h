#ifndef OPTIONALSETS_H
#define OPTIONALSETS_H

// The aligned-set tables of a sample directory, for the Markov training and tally
// programs. Those programs open the tables beside their sample files and register
// them with the environment without reading them. Their samples may live in the
// image database itself, which holds the tables, or in a directory of their own,
// which does not: there opening would create the seven empty table files, so
// nothing is opened.

#include <string>

#include "bdbenv.h"
#include "dbalnimage.h"

// When dir, whose environment env is open, holds every file of the aligned-set
// tables, opens them (dbalnimage::init) and registers them with env. Returns true
// when it did; false, touching nothing, when a file is missing.
bool open_aligned_sets_if_present(bdbenv& env, const std::string& dir, dbalnimage& sets);

#endif
