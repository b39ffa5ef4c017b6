#ifndef RECORD_DIGEST_H
#define RECORD_DIGEST_H

// Digests that pin down exactly what a run wrote: every record of a Berkeley DB
// file, the pixels of every picture in a directory. Two runs that wrote the same
// bytes give the same numbers, so a test can hold the digest of a known-good run
// as a constant.

#include <db_cxx.h>

#include <cstddef>
#include <cstdint>
#include <string>

// 64-bit FNV-1a.
class fnv1a {
public:
    void add(const void* data, size_t n);
    void add(uint64_t v);  // the eight bytes of v, least significant first
    void add(const std::string& s);
    uint64_t value() const { return h; }

private:
    uint64_t h = 14695981039346656037ull;
};

// Every record of the open file db in key order: key length, key, data length,
// data. A secondary index handle digests the index entries.
uint64_t records_digest(Db* db);

// The bytes of a picture file except its writing time: of a PNG file every chunk
// but "tIME" and the "tEXt" chunks whose keyword starts with "date:"; of any other
// file all its bytes.
uint64_t picture_digest(const std::string& file);

// Every "*.png" in dir, in name order: its name and picture_digest. count receives
// the number of pictures.
uint64_t pictures_digest(const std::string& dir, int* count = nullptr);

#endif
