// Damaged database files: a program that meets one says so with an "ERROR " line and
// status 1, never a signal or a hang; a damaged index file, derived from its
// primary, is rebuilt from it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "damaged_file.h"
#include "mosaic_fixture.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

// A small mosaic written afresh, and the environment's regions removed, so that the
// next program reads every page from the files as a program after a restart would.
struct mosaic {
    tempdir dir;
    mosaic()
    {
        mosaic_options opt;
        opt.gridrows = 2;
        opt.gridcols = 3;
        opt.tilerows = opt.tilecols = 64;
        opt.slices = {0, 5};
        {
            stdout_capture quiet;
            make_synthetic_mosaic(dir.path(), opt);
        }
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("__db.", 0) == 0)
                std::filesystem::remove(e.path());
    }
};

TEST(DamagedFiles, IndexesAreRebuiltAndDamagedTablesEndTheRunWithAnErrorLine)
{
    const std::string listing = "0 1 \n0 1 2 \n0 1 2 \n";
    struct damage {
        const char* what;
        const char* file;
        long offset, len;  // scrambled (0: to the end); len < 0 truncates the file to offset bytes
        const char* program;
        int status;
        const char* line;  // what standard output must hold
    } cases[] = {
        {"4 KB of noise in the row index", "image_t1idx.db", 4096, 4096, "grid-list", 0,
         "index image_t1idx.db is damaged: rebuilding it from image.db\n"},
        {"the slice index cut short", "image_lidx.db", 4096, -1, "grid-list", 0,
         "index image_lidx.db is damaged: rebuilding it from image.db\n"},
        {"the raw tile table cut short", "image.db", 16384, -1, "mosaic-inventory", 1,
         "ERROR the raw tile table cannot be read: its file is damaged\n"},
        {"noise in the pages of the raw tile table", "image.db", 4096, 0, "mosaic-inventory", 1,
         "cannot be read: its database files are damaged\n"},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        mosaic m;
        tempdir work;
        const std::string file = m.dir.file(d.file);
        if (d.len < 0)
            std::filesystem::resize_file(file, d.offset);
        else  // 0: to the end of the file
            scramble(file, d.offset, d.len > 0 ? d.len : long(std::filesystem::file_size(file)) - d.offset);
        std::string out, err;
        const int status = run_in(work.path(), "timeout 60 " + program(d.program) + " -d " + m.dir.path(), &out, &err);
        EXPECT_EQ(status, d.status) << out << err;
        EXPECT_NE(out.find(d.line), std::string::npos) << out;
        if (d.status == 0) {
            // The listing comes out whole, from the rebuilt index.
            EXPECT_EQ(out.substr(out.size() - listing.size()), listing) << out;
            // and the rebuilt file serves the next program without a word.
            EXPECT_EQ(run_in(work.path(), program(d.program) + " -d " + m.dir.path(), &out, &err), 0);
            EXPECT_EQ(out.find("is damaged"), std::string::npos) << out;
        }
    }
}

}  // namespace
