// Programs take turns on a database directory: one writer alone, readers together.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "bdbenv.h"
#include "dbimage.h"
#include "frame.h"
#include "mosaic_fixture.h"
#include "programrun.h"
#include "tempdir.h"

namespace {

TEST(DatabaseLock, AWriterIsAloneAndReadersShare)
{
    tempdir db, work;
    mosaic_options opt;
    opt.gridrows = 1;
    opt.gridcols = 2;
    opt.tilerows = opt.tilecols = 32;
    opt.slices = {0};
    opt.channels = {0};
    {
        stdout_capture quiet;
        make_synthetic_mosaic(db.path(), opt);
    }
    {
        std::ofstream xml(work.file("offsets.xml"));
        xml << "<image>\n<rows>2 </rows>\n</image>\n";
    }
    const std::string busy = "ERROR database " + db.path() + " is in use by another program\n";
    const std::string writer = program("grid-graph-join") + " -d " + db.path() + " -x offsets.xml";
    const std::string reader = program("grid-list") + " -d " + db.path();
    std::string out;

    // This process writes: every other program waits its turn.
    ASSERT_EQ(lock_database(db.path(), dbaccess::writing), 0);
    EXPECT_EQ(run_in(work.path(), writer, &out), 1);
    EXPECT_EQ(out, busy);
    EXPECT_EQ(run_in(work.path(), reader, &out), 1);
    EXPECT_EQ(out, busy);
    unlock_database(db.path());

    // This process reads: another reader goes ahead, a writer does not.
    ASSERT_EQ(lock_database(db.path(), dbaccess::reading), 0);
    EXPECT_EQ(run_in(work.path(), reader, &out), 0) << out;
    EXPECT_EQ(run_in(work.path(), writer, &out), 1);
    EXPECT_EQ(out, busy);
    unlock_database(db.path());

    // Nobody holds it: the writer goes ahead.
    run_in(work.path(), writer, &out);
    EXPECT_EQ(out.find("is in use by another program"), std::string::npos) << out;
}

}  // namespace
