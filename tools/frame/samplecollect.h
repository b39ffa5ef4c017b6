#ifndef SAMPLECOLLECT_H
#define SAMPLECOLLECT_H

// The operations of the sample collector (mask-sample-collect) beside its run: the
// mask shade of a block, the distance of two feature series and the check of a
// series, and the staging of a run's records until the run is complete.
//
//     stagedrecords good(dir, "good.db", length);
//     if (good.open() != 0) ...
//     ... good.add(record) for every sample of the class ...
//     dbtmpfeature::beginappend({&goodfile, ...});
//     good.appendto(goodfile);
//     dbtmpfeature::commitappend({&goodfile, ...});

#include <string>
#include <vector>

#include "dbtmpfeature.h"
#include "image2d.h"

// The mask value at (i, j) when every mask value of the block of rows i - c .. i + c
// - 1 and columns j - c .. j + c - 1 lies within 1e-6 of it, else -1 (a mixed block).
// Reads outside the mask are clamped to its border.
double getshade(image2d& mask, int i, int j, int c);

// The sum over k < n of (a[k] - b[k])^2; 0 when n is 0 or less.
// REQUIRES: a and b hold n values.
double distance(double* a, double* b, int n);

// The first 40 values of series must be finite numbers. Otherwise prints "time
// series failed", then an "ERROR " line naming the first bad value, and ends the
// process with status 1.
// REQUIRES: series holds 40 values.
void checkts(double* series);

// The records one run of the collector made for one sample file, kept back in a
// hidden file of the sample directory until the run is complete, then appended to
// the sample file in one go: a run that does not end adds nothing to the sample
// file. The file goes with the object (one a killed run left behind is emptied by
// the next open). Layout in samplecollect.cpp.
class stagedrecords {
public:
    // Records of recsize bytes for the sample file name in the directory dir.
    stagedrecords(const std::string& dir, const std::string& name, int recsize);
    ~stagedrecords();
    stagedrecords(const stagedrecords&) = delete;
    stagedrecords& operator=(const stagedrecords&) = delete;

    // Creates the file, empty. Returns 0, or -1 with failure() telling why.
    int open();
    // Keeps one record. Returns 0, or -1 with failure() telling why (a full disk).
    // REQUIRES: record holds recsize bytes; open() succeeded.
    int add(const char* record);
    // Appends every record kept, in order, to file. Returns 0, or -1 after the
    // file's "ERROR " line or with failure() telling why.
    // REQUIRES: file holds records of recsize bytes.
    int appendto(dbtmpfeature& file);
    // Records kept so far.
    unsigned long count() const { return records; }
    // Removes the file; nothing when there is none.
    void remove();
    // What the last failure was, as the rest of an "ERROR " line; empty when the
    // failure was reported already.
    const std::string& failure() const { return why; }

private:
    std::string path;
    std::string name;
    int recsize;
    int fd;
    std::vector<char> waiting;  // records not yet written to the file
    unsigned long records;
    std::string why;

    int flush();
    int fail(const char* doing, int err);
};

#endif
