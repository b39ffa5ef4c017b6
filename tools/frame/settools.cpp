/*
 * Checks an aligned set before it is used and runs a piece of work inside another directory. Both
 * report problems on standard output and hand a result back instead of ending the process. The
 * directory change affects the whole process, so relative paths used elsewhere during the work
 * resolve against the new directory too.
 */
#include "settools.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

const size_t kFirstDirectoryBuffer = 256;
const int kDirectoryBufferDoublings = 12;  // 512 bytes up to 1 MB

// The current directory, or "" after its ERROR line.
std::string current_directory()
{
    size_t size = kFirstDirectoryBuffer;
    // Only ERANGE, a buffer too small, leads to another try. The sizes run 256, 512 and so on up
    // to 256 * 2^12, which is 1 MB.
    for (int tries = 0; tries <= kDirectoryBufferDoublings; tries++, size *= 2) {
        std::unique_ptr<char[]> buffer(new char[size]);
        if (getcwd(buffer.get(), size) != nullptr)
            return buffer.get();
        if (errno != ERANGE) {
            std::cout << "ERROR current directory: " << std::strerror(errno) << "\n";
            return "";
        }
    }
    std::cout << "ERROR current directory name too long\n";
    return "";
}

}  // namespace

bool check_set(dbalnimage& sets, int aid, std::set<int>* slices, std::initializer_list<int> channels)
{
    std::cout << "checking aid\n";
    if (sets.checkaid(aid) != 1) {
        std::cout << "invalid aid\n";
        std::cout << "ERROR there is no finished aligned set " << aid << "\n";
        return false;
    }
    // A null slices skips this step. The slices are fetched before the channels are checked, so
    // they may be filled even when the result is false.
    if (slices) {
        std::cout << "getting slices\n";
        sets.get_slices(aid, *slices);
    }
    std::cout << "getting channels\n";
    std::set<int> present;
    sets.get_channels(aid, present);
    std::cout << "checking for valid channel\n";
    for (int c : channels) {
        if (present.count(c) == 0) {
            std::cout << "invalid channel\n";
            std::cout << "ERROR set " << aid << " has no channel " << c << "\n";
            return false;
        }
    }
    return true;
}

int in_working_directory(const std::string& dir, const std::function<int()>& work)
{
    const std::string back = current_directory();
    if (back.empty())
        return 1;
    if (chdir(dir.c_str()) != 0) {
        std::cout << "ERROR moving to working directory\n";
        return 1;
    }
    // Returns to the old directory even when work throws: the destructor then calls go().
    struct comeback {
        const std::string& to;
        bool done = false;
        int go()
        {
            // Set before the attempt, so a failed return is not tried and reported again by the
            // destructor.
            done = true;
            if (chdir(to.c_str()) != 0) {
                std::cout << "ERROR moving back to original directory\n";
                return 1;
            }
            return 0;
        }
        ~comeback()
        {
            if (!done)
                go();
        }
    } guard{back};
    const int status = work();
    // A failed return outranks the result of work: status 0 becomes 1, while a status of 3 is
    // passed on if the return succeeds.
    return guard.go() != 0 ? 1 : status;
}
