#ifndef MISSINGIMAGE_H
#define MISSINGIMAGE_H

// The one report of an image that a tile or an aligned set lacks, shared by the
// programs and the set assembly.

#include <string>

// Prints "ERROR <owner> has no slice <slice> channel <channel>" on standard output;
// owner names the tile or aligned set, e.g. "tile 2 3" or "set 5".
void report_missing_image(const std::string& owner, int slice, int channel);

#endif
