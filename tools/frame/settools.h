#ifndef SETTOOLS_H
#define SETTOOLS_H

// What the programs reading one aligned set share: the checks of the set and its
// channels before their work, and the working directory the export programs write
// their pictures into.

#include <functional>
#include <initializer_list>
#include <set>
#include <string>

#include "dbalnimage.h"

// Prints "checking aid" and, when the set has no record, "invalid aid" and "ERROR
// there is no finished aligned set AID". With slices given, prints "getting slices"
// and fills them with the set's slices. Then prints "getting channels" and "checking
// for valid channel", and "invalid channel" and "ERROR set AID has no channel C" when
// one of channels (checked in the order given) is not among the set's. Returns true
// when the set exists and holds every channel asked for.
bool check_set(dbalnimage& sets, int aid, std::set<int>* slices, std::initializer_list<int> channels);

// Runs work with dir as the working directory and returns to the directory before,
// also when work throws. Returns work's status, or 1 when the working directory cannot
// be read ("ERROR current directory name too long" for a name beyond 1 MB), dir cannot
// be entered ("ERROR moving to working directory"; work does not run) or the way back
// fails ("ERROR moving back to original directory").
int in_working_directory(const std::string& dir, const std::function<int()>& work);

#endif
