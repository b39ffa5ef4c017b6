#ifndef REPLACEFILE_H
#define REPLACEFILE_H

// Replacing a whole file so that a failed write costs nothing.
//
// A file a program writes whole (a network, a map state, an XML list, a picture)
// is written to a hidden partial file beside it, ".NAME.partial-PID", which is
// flushed to the disk and renamed over NAME only once complete. A write that fails
// part-way (a full disk, a kill) leaves the earlier NAME as it was and no partial
// file under the final name.

#include <string>

class replacefile {
public:
    // REQUIRES: path names a file in an existing directory.
    explicit replacefile(std::string path);
    // Removes the partial file unless commit() moved it into place.
    ~replacefile();
    replacefile(const replacefile&) = delete;
    replacefile& operator=(const replacefile&) = delete;

    // The final name, and the partial file the caller writes instead.
    const std::string& path() const { return final_; }
    const std::string& partial() const { return partial_; }

    // Flushes the partial file to the disk, renames it over the final name and
    // flushes the directory. Returns 0, or -1 with the reason in error() (the
    // partial file is then removed and the earlier file left as it was).
    int commit();
    // The steps of commit, for a caller that replaces several files together
    // (pictureset.h): flush() flushes the partial file to the disk; place() renames
    // it over the final name and leaves the flush of directory() to the caller. Each
    // returns 0, or -1 with the reason in error() (the partial file is then removed).
    int flush();
    int place();
    std::string directory() const;
    // Removes the partial file; the final name is not touched.
    void discard();
    const std::string& error() const { return error_; }

private:
    std::string final_;
    std::string partial_;
    std::string error_;
    bool done_;
};

// Flushes the file at path to the disk (fsync). Returns 0, or -1 with errno set.
int sync_file(const std::string& path);

// Flushes directory dir, so that a rename or removal in it reaches the disk. A
// directory that cannot be flushed is passed over.
void sync_directory(const std::string& dir);

#endif
