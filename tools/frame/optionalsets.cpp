/*
 * Checks that each table file exists as a regular file, counting a failed check as absence, before
 * opening and registering the tables.
 */
#include "optionalsets.h"

#include <filesystem>

bool open_aligned_sets_if_present(bdbenv& env, const std::string& dir, dbalnimage& sets)
{
    for (const std::string& name : sets.files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(std::filesystem::path(dir) / name, ec))
            return false;
    }
    sets.init(env.envptr());
    env.adddb(&sets);
    return true;
}
