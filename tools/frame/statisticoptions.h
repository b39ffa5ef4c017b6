#ifndef STATISTICOPTIONS_H
#define STATISTICOPTIONS_H

// What the programs reading sample files share: the opening of a sample directory for reading
// (the five statistic options are in samplefeatures.h).

#include <tclap/CmdLine.h>

#include <initializer_list>
#include <string>

#include "GLCP.h"
#include "samplefeatures.h"
#include "bdbenv.h"
#include "dbtmpfeature.h"

// A directory that holds none of the record files a reader asks for is no sample
// directory (a mistyped path, say): "ERROR no sample files in DIR" ends the process
// with status 1, before anything is created there. Setting the files' names is the
// caller's.
void require_sample_files(const std::string& dir, std::initializer_list<dbtmpfeature*> files);
// Takes the sample directory's lock for reading, opens its environment and the
// given record files (mode 0: existing files only) and registers them. A directory
// refused by require_sample_files, or a missing file, ends the process with status
// 1 after its ERROR line.
void open_sample_files(bdbenv& env, const std::string& dir, std::initializer_list<dbtmpfeature*> files);
// Closes the files, the environment and the lock. Returns 0, or 1 when a file did
// not close cleanly.
int close_sample_files(bdbenv& env, const std::string& dir, std::initializer_list<dbtmpfeature*> files);

#endif
