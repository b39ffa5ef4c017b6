#ifndef PICTURESET_H
#define PICTURESET_H

// Replacing the pictures of one result together.
//
// Some programs write several pictures that make one result: a keypoint picture with
// the blurs it was found on, the four pictures of a swarm run, a labelled slice with
// its class pictures. Replaced one by one, a write that fails part-way (a full disk, a
// file size limit) would leave pictures of two runs side by side; and each replacement
// frees the room that the next write then finds.
//
// While a pictureset is open, write_picture_file (picturefile.h), and so writepicture,
// stages each picture instead of replacing it: the picture is written whole to its
// hidden partial file ".NAME.partial-PID" (replacefile.h) and flushed to the disk,
// and the earlier picture of that name stays. commit() renames them all into place
// only once every one was written, and then flushes their directories. A set that is
// not committed (a picture that could not be written, an early return, fatal_exit)
// removes its partial files: every earlier picture stays as it was.
//
//     pictureset pictures;
//     if (writepicture(a, "a.png") != 0 || writepicture(b, "b.png") != 0)
//         return 1;  // neither a.png nor b.png replaced
//     if (pictures.commit() != 0)
//         return 1;
//
// A program that writes one picture, or a series of pictures that each stand alone
// (one per slice), writes without a set: each picture replaces its name at once.

#include <Magick++.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "replacefile.h"

class pictureset {
public:
    // Opens the set: until commit() or discard(), every picture written with
    // write_picture_file, from any thread, is staged here.
    // REQUIRES: no other set is open.
    pictureset();
    // Discards the set unless it was committed.
    ~pictureset();
    pictureset(const pictureset&) = delete;
    pictureset& operator=(const pictureset&) = delete;

    // Closes the set and, when every picture staged was written whole, renames each
    // over its name and flushes their directories: returns 0. Returns -1 and replaces
    // nothing when a picture of the set could not be written (its writer has said so).
    // A rename that fails (a rename in one directory needs no room) is reported on log,
    // "ERROR writing <name>: <why>", with -1: the pictures placed before it stay
    // placed, the later ones are not.
    int commit(std::ostream& log = std::cout);
    // Closes the set and removes every partial file; no picture is replaced.
    void discard();

    // The set that is open, or null.
    static pictureset* opened();

    // write_picture_file's step while the set is open: writes picture in format (as
    // write_picture_as does) to the partial file for path and flushes it. Throws what
    // write_picture_file throws; a picture that cannot be written whole leaves no
    // partial file, and the set then replaces nothing.
    // REQUIRES: one thread at a time for one path.
    void stage(Magick::Image& picture, const std::string& format, const std::string& path);

private:
    // Stops staging: write_picture_file replaces at once again.
    void close();
    // Removes every partial file. REQUIRES: lock_ held.
    void removepartials();
    // fatal_exit's step (fatal.h): the open set removes its partial files.
    static void onfatal();

    std::mutex lock_;
    std::vector<std::unique_ptr<replacefile>> staged_;  // guarded by lock_
    bool failed_;                                       // guarded by lock_
    bool open_;
};

#endif
