/*
 * Checks the byte layout that workunit gives its job and result records, and how unpack treats a
 * job record of the wrong length. Records are compared byte by byte, because both ends of the
 * connection depend on the same layout.
 */
#include "workunit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(WorkUnit, JobRecordLayout)
{
    workunit u;
    // -2 shows the sign bytes (fe ff ff ff), and 258 = 1 * 256 + 2 shows the byte order (2, 1, 0,
    // 0).
    u.init(3, -2, 7, 258);
    char* rec;
    int len;
    u.pack(&rec, len);
    ASSERT_EQ(len, 16);
    // dx, dy, slice, particle: int32 each, little-endian on the target machines.
    const unsigned char expect[16] = {3, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff,
                                      7, 0, 0, 0, 2,    1,    0,    0};
    EXPECT_EQ(std::memcmp(rec, expect, 16), 0);

    workunit back;
    EXPECT_EQ(back.unpack(rec, len), 0);
    int dx, dy, slice, particle;
    back.getinput(dx, dy, slice, particle);
    EXPECT_EQ(dx, 3);
    EXPECT_EQ(dy, -2);
    EXPECT_EQ(slice, 7);
    EXPECT_EQ(particle, 258);
    // pack hands over an array from new[], which the caller must free.
    delete[] rec;
}

TEST(WorkUnit, ResultRecordLayout)
{
    workunit u;
    u.setresult(0.75);
    char* rec;
    int len;
    u.packresult(&rec, len);
    ASSERT_EQ(len, 8);
    // IEEE 754 double 0.75 = 0x3FE8000000000000, little-endian.
    const unsigned char expect[8] = {0, 0, 0, 0, 0, 0, 0xe8, 0x3f};
    EXPECT_EQ(std::memcmp(rec, expect, 8), 0);
    double r;
    u.getresult(r);
    EXPECT_EQ(r, 0.75);
    delete[] rec;
}

TEST(WorkUnit, UnexpectedJobLengths)
{
    std::vector<char> buf(20, 0);
    // The low byte of the first word, so dx becomes 9; it must still be 9 after the short record
    // is refused.
    buf[0] = 9;
    workunit u;
    u.init(1, 1, 1, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(u.unpack(buf.data(), 20), 0);  // longer: first 16 bytes, with a warning
    EXPECT_EQ(u.dx, 9);
    EXPECT_EQ(u.unpack(buf.data(), 8), -1);  // shorter: nothing read
    EXPECT_EQ(u.dx, 9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "unexpected size work workunit\nunexpected size work workunit\n");
}
