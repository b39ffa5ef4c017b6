// The sample files of the tool tests are written byte by byte; the co-occurrence
// object must read them as the windows they describe and store them back unchanged.
#include <gtest/gtest.h>

#include <string>

#include "GLCP.h"
#include "databuffer.h"
#include "sample_records.h"

TEST(SampleRecords, HandWrittenRecordsAreWindowRecords)
{
    const std::string r = cooccurrence_record(
        [](int delta, int theta) { return keystats{delta + theta / 1000.0, 2.0 * delta, -0.25, 0.125 * delta}; },
        17.5);
    ASSERT_EQ(r.size(), 976u);
    std::string bytes = r;
    GLCP g;
    g.deserialize(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(g.mean, 17.5);
    EXPECT_EQ(g.deltas.size(), 3u);
    EXPECT_EQ(g.thetas.size(), 8u);
    EXPECT_EQ(g.entropymap[GLCP::key(4, 1350)], 5.35);
    EXPECT_EQ(g.contrastmap[GLCP::key(6, 0)], 12);
    EXPECT_EQ(g.correlationmap[GLCP::key(2, 1575)], -0.25);
    EXPECT_EQ(g.powermap[GLCP::key(6, 225)], 0.75);
    databuffer back;
    g.serialize(back);
    EXPECT_EQ(std::string(back.getptr(), back.size()), r);
}
