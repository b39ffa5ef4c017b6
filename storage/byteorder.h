#ifndef BYTEORDER_H
#define BYTEORDER_H

// The stored keys and records hold their integers as 32-bit signed little-endian
// values, whatever the byte order of the machine; these read and write one.

#include <cstdint>

inline int32_t read_le32(const char* p)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
}

inline void write_le32(char* p, int32_t v)
{
    const uint32_t u = (uint32_t)v;
    p[0] = (char)(u & 0xff);
    p[1] = (char)((u >> 8) & 0xff);
    p[2] = (char)((u >> 16) & 0xff);
    p[3] = (char)((u >> 24) & 0xff);
}

#endif
