/*
 * Builds each record as a byte string, field by field, and stores a list of them through
 * dbtmpfeature. The numbers are written byte by byte with shifts, so the layout does not depend on
 * the machine's byte order or on struct padding. When storing, the environment is opened before
 * the file and closed after it, and the first record sets the length that the others must match.
 */
#include "sample_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "bdbenv.h"
#include "dbtmpfeature.h"
#include "tempdir.h"

const int kRecordDeltas[3] = {2, 4, 6};
const int kRecordThetas[8] = {0, 225, 450, 675, 900, 1125, 1350, 1575};

namespace {

void put_int(std::string& out, int32_t v)
{
    // Shifting the unsigned value is well defined for negatives too: -1 becomes four 0xff bytes.
    const uint32_t u = static_cast<uint32_t>(v);
    for (int b = 0; b < 4; b++)
        out.push_back(static_cast<char>((u >> (8 * b)) & 0xff));
}

void put_double(std::string& out, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int b = 0; b < 8; b++)
        out.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
}

}  // namespace

std::string cooccurrence_record(const std::function<keystats(int, int)>& at, double mean)
{
    // nthetas, ndeltas, mean; then per delta ascending, per theta ascending: delta,
    // theta, entropy, contrast, correlation, power. Little-endian throughout.
    std::string r;
    put_int(r, 8);
    put_int(r, 3);
    put_double(r, mean);
    // The header takes 4 + 4 + 8 = 16 bytes and each of the 3 x 8 keys 8 + 32 = 40, so the record
    // has 16 + 960 = 976 bytes.
    for (int delta : kRecordDeltas) {
        for (int theta : kRecordThetas) {
            const keystats s = at(delta, theta);
            put_int(r, delta);
            put_int(r, theta);
            put_double(r, s.entropy);
            put_double(r, s.contrast);
            put_double(r, s.correlation);
            put_double(r, s.power);
        }
    }
    return r;
}

std::string cooccurrence_record(const keystats& s, double mean)
{
    return cooccurrence_record([&](int, int) { return s; }, mean);
}

void write_records(const std::string& dir, const std::string& name, const std::vector<std::string>& records)
{
    stdout_capture quiet;
    bdbenv env;
    env.open(dir);
    dbtmpfeature file;
    file.setname(name);
    file.setrecsize(records.empty() ? 976 : static_cast<int>(records[0].size()));
    ASSERT_EQ(file.init(env.envptr(), 0), 0);
    for (const std::string& r : records) {
        ASSERT_EQ(static_cast<int>(r.size()), file.recsize);
        // Inserting from a copy keeps the caller's record unchanged whatever happens to the
        // buffer.
        std::string copy = r;
        ASSERT_NE(file.insert(copy.data()), 0u);
    }
    file.close();
    env.close();
}
