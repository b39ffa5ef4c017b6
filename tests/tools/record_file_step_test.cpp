// The frame's record-file step: files opened in one order and registered with the
// environment in another, and a file that cannot be opened ending the program.
#include <gtest/gtest.h>

#include <vector>

#include "bdbenv.h"
#include "dbtmpfeature.h"
#include "frame.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

TEST(RecordFileStep, OpensInOneOrderAndRegistersInAnother)
{
    tempdir dir;
    bdbenv env;
    captured_stdout([&] { env.open(dir.path()); });
    dbtmpfeature good, bad;
    good.setname("good.db");
    bad.setname("bad.db");
    good.setrecsize(976);
    bad.setrecsize(576);
    const std::string out = captured_stdout([&] { open_record_files(env, 0, {&bad, &good}, {&good, &bad}); });
    EXPECT_EQ(out, "database length set to 576 (576)\ndatabase length set to 976 (976)\n");
    EXPECT_EQ(env.tables, (std::vector<dbtable*>{&good, &bad}));
    env.close();  // closes the registered files
    EXPECT_EQ(good.db, nullptr);
    EXPECT_EQ(bad.db, nullptr);
}

TEST(RecordFileStepDeathTest, AFileThatCannotBeOpenedEndsTheProgram)
{
    tempdir dir;
    bdbenv env;
    captured_stdout([&] { env.open(dir.path()); });
    dbtmpfeature reader;
    reader.setname("good.db");  // no length: a reader, and the file is missing
    EXPECT_FATAL_STDOUT(open_record_files(env, 0, {&reader}, {&reader}), "^ERROR record file good.db does not exist\n$");
    env.close();
}

}  // namespace
