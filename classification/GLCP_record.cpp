// The stored form of a co-occurrence window: the mean and the four statistics of
// every (delta, theta) key, without the matrices. Packed, no header, magic or
// version; integers 32-bit two's complement and reals IEEE 754 binary64, both
// little-endian (the host order of the x86-64 build):
//
//     nthetas: int32             number of directions
//     ndeltas: int32             number of distances (counted second, grouped first)
//     mean: double               mean grey level of the window (31 x pixel value)
//     ndeltas * nthetas entries, deltas ascending, within each delta thetas
//     ascending; entry e = delta index * nthetas + theta index at byte 16 + 40 e:
//       delta: int32             pixels
//       theta: int32             tenths of a degree
//       entropy: double
//       contrast: double
//       correlation: double      NaN for a window of one grey level, stored as such
//       power: double
//
// 16 + 40 x ndeltas x nthetas bytes (16 when either count is 0 or negative): 976 for
// window size 14 (deltas 2, 4, 6; thetas 0, 225, ..., 1575). Every record of a
// sample file has the same length.

#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "GLCP.h"
#include "byteorder.h"
#include "databuffer.h"
#include "fatal.h"

namespace {

const int kHeaderBytes = 16;
const int kEntryBytes = 40;

void put_double(char* p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    write_le32(p, static_cast<int32_t>(bits & 0xffffffffu));
    write_le32(p + 4, static_cast<int32_t>(bits >> 32));
}

double get_double(const char* p)
{
    const uint64_t bits = static_cast<uint64_t>(static_cast<uint32_t>(read_le32(p))) |
                          static_cast<uint64_t>(static_cast<uint32_t>(read_le32(p + 4))) << 32;
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

[[noreturn]] void size_mismatch()
{
    std::cout << "ERROR size does not match\n";
    fatal_exit(1);
}

}  // namespace

long GLCP::serialize(databuffer& out)
{
    out.clear();
    // The fields are laid out in one block and appended at once.
    const size_t entries = deltas.size() * thetas.size();
    std::vector<char> record(kHeaderBytes + kEntryBytes * entries);
    char* p = record.data();
    write_le32(p, static_cast<int32_t>(thetas.size()));
    write_le32(p + 4, static_cast<int32_t>(deltas.size()));
    put_double(p + 8, mean);
    p += kHeaderBytes;
    for (int delta : deltas) {
        for (int theta : thetas) {
            const key at(delta, theta);
            write_le32(p, delta);
            write_le32(p + 4, theta);
            put_double(p + 8, entropymap[at]);
            put_double(p + 16, contrastmap[at]);
            put_double(p + 24, correlationmap[at]);
            put_double(p + 32, powermap[at]);
            p += kEntryBytes;
        }
    }
    out.append(record.data(), static_cast<int>(record.size()));
    out.consolidate();
    return 0;
}

long GLCP::deserialize(char* data, int size)
{
    del();
    if (data == nullptr || size < kHeaderBytes)
        size_mismatch();
    const int nthetas = read_le32(data);
    const int ndeltas = read_le32(data + 4);
    // The length check comes before any entry is read, in 64 bits: counts whose
    // entries could not fit in size bytes are the same mismatch.
    int64_t entries = 0;
    if (nthetas > 0 && ndeltas > 0)
        entries = static_cast<int64_t>(nthetas) * ndeltas;
    if (entries > (static_cast<int64_t>(size) - kHeaderBytes) / kEntryBytes ||
        kHeaderBytes + kEntryBytes * entries != size)
        size_mismatch();
    mean = get_double(data + 8);
    for (int64_t e = 0; e < entries; e++) {
        const char* p = data + kHeaderBytes + kEntryBytes * e;
        const key at(read_le32(p), read_le32(p + 4));
        deltas.insert(at.first);
        thetas.insert(at.second);
        entropymap[at] = get_double(p + 8);
        contrastmap[at] = get_double(p + 16);
        correlationmap[at] = get_double(p + 24);
        powermap[at] = get_double(p + 32);
    }
    return 0;
}
