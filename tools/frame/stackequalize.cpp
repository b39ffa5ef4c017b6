/*
 * Brings the slices of two image stacks to comparable grey levels and drops translations that
 * scored nothing. The stack routine runs the pair routine as parallel jobs, so an image must not
 * occur in two pairs. The path check and the listing exit touch no images.
 */
#include "stackequalize.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "fatal.h"
#include "histequalize.h"
#include "parallel.h"

namespace {

const int histogram_bins = 16777216;  // 2^24: one bin per stored grey level

}  // namespace

void equalize_pair(image2d& a, image2d& b)
{
    histequalize hist;
    hist.equalizejointly({&a, &b}, histogram_bins);
}

void equalize_stack_pairs(std::vector<image2d*>& a, std::vector<image2d*>& b)
{
    // The shorter list sets the count; surplus slices of the longer one stay unequalised.
    const size_t pairs = std::min(a.size(), b.size());
    parallel_for(pairs, 0, [&](size_t k) { equalize_pair(*a[k], *b[k]); });
}

std::vector<transformation> scored_translations(const std::vector<transformation>& results,
                                                const std::vector<double>& sums)
{
    std::vector<transformation> kept;
    // A NaN sum also fails this test, so its translation is dropped.
    for (size_t k = 0; k < results.size() && k < sums.size(); k++)
        if (sums[k] > 0)
            kept.push_back(results[k]);
    return kept;
}

bool writable_file_path(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path p(path);
    if (path.empty() || std::filesystem::is_directory(p, ec))
        return false;
    std::filesystem::path dir = p.parent_path();
    // A bare file name has an empty parent, which stands for the current directory.
    if (dir.empty())
        dir = ".";
    return std::filesystem::is_directory(dir, ec) && access(dir.c_str(), W_OK | X_OK) == 0;
}

void damaged_listing(const std::string& dir)
{
    std::cout << "ERROR the tile listing of " << dir
              << " cannot be read: its database files are damaged\n";
    fatal_exit(1);
}
