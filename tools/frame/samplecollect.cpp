// The staged records of a collector run, in the hidden file ".NAME.staged" of the
// sample directory beside the sample file NAME:
//
//     record 1, record 2, ...: recsize bytes each, as they go into NAME, back to
//     back; no header. The file's length is a multiple of recsize.
//
// The file is written and read by the one run that made it; what a run that did not
// end leaves behind is never read, and the next run empties it.

#include "samplecollect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

#include "fatal.h"

namespace {

const double kShadeTolerance = 1e-6;
const int kCheckedValues = 40;
const size_t kWriteBytes = 1 << 16;   // records written to the staging file at once
const size_t kReadRecords = 64;       // records read back at once

}  // namespace

double getshade(image2d& mask, int i, int j, int c)
{
    const double s = mask.getpixel(i, j);
    for (int r = i - c; r < i + c; r++)
        for (int k = j - c; k < j + c; k++)
            if (std::fabs(mask.getpixel(r, k) - s) > kShadeTolerance)
                return -1;
    return s;
}

double distance(double* a, double* b, int n)
{
    double sum = 0;
    for (int k = 0; k < n; k++)
        sum += (a[k] - b[k]) * (a[k] - b[k]);
    return sum;
}

void checkts(double* series)
{
    for (int k = 0; k < kCheckedValues; k++) {
        if (!std::isfinite(series[k])) {
            std::cout << "time series failed\n";
            std::cout << "ERROR value " << k << " of the feature series is " << series[k]
                      << ", not a finite number\n";
            fatal_exit(1);
        }
    }
}

stagedrecords::stagedrecords(const std::string& dir, const std::string& file, int size)
    : path(dir + "/." + file + ".staged"), name(file), recsize(size), fd(-1), records(0)
{
}

stagedrecords::~stagedrecords()
{
    remove();
}

int stagedrecords::fail(const char* doing, int err)
{
    why = std::string("cannot ") + doing + " the samples for " + name + " in " + path + ": " + std::strerror(err);
    return -1;
}

int stagedrecords::open()
{
    remove();
    why.clear();
    // A file a run that did not end left under this name is emptied: it was never
    // part of the samples.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("keep", errno);
    waiting.reserve(kWriteBytes + size_t(recsize));
    return 0;
}

int stagedrecords::flush()
{
    size_t done = 0;
    while (done < waiting.size()) {
        const ssize_t n = ::write(fd, waiting.data() + done, waiting.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("keep", n < 0 ? errno : ENOSPC);
        done += size_t(n);
    }
    waiting.clear();
    return 0;
}

int stagedrecords::add(const char* record)
{
    waiting.insert(waiting.end(), record, record + recsize);
    records++;
    if (waiting.size() >= kWriteBytes)
        return flush();
    return 0;
}

int stagedrecords::appendto(dbtmpfeature& file)
{
    if (flush() != 0)
        return -1;
    std::vector<char> chunk(kReadRecords * size_t(recsize));
    off_t at = 0;
    for (unsigned long k = 0; k < records;) {
        const size_t want = std::min<unsigned long>(kReadRecords, records - k) * size_t(recsize);
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, chunk.data() + got, want - got, at + off_t(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail("read back", n < 0 ? errno : EIO);
            got += size_t(n);
        }
        at += off_t(want);
        for (size_t r = 0; r < want; r += size_t(recsize), k++) {
            if (file.insert(chunk.data() + r) == 0) {
                why.clear();  // the file said why
                return -1;
            }
        }
    }
    return 0;
}

void stagedrecords::remove()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    ::unlink(path.c_str());
    waiting.clear();
    records = 0;
}
