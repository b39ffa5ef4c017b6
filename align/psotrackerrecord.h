#ifndef PSOTRACKERRECORD_H
#define PSOTRACKERRECORD_H

// The record sizes of the swarm-run tracker's tables and the reads and writes of
// their fields, shared by the tracker that writes them and the reports that read
// them. The layouts are documented at the top of psotracker.cpp; fields are in the
// host's byte order.

#include <db_cxx.h>

#include <cstring>

namespace psotrackerrecord {

const u_int32_t kPsoParamData = 8;
const u_int32_t kSliceSetupData = 32;
const u_int32_t kTransCacheKey = 8;
const u_int32_t kTransCacheData = 16;
const u_int32_t kMiScoreKey = 12;
const u_int32_t kMiScoreData = 8;
const u_int32_t kParticleSetupKey = 4;
const u_int32_t kParticleSetupData = 8;
const u_int32_t kParticleStateKey = 8;
const u_int32_t kParticleStateData = 40;
const u_int32_t kClusterStateKey = 8;
const u_int32_t kClusterStateData = 16;

inline void put_int(char* p, int v) { std::memcpy(p, &v, 4); }
inline void put_double(char* p, double v) { std::memcpy(p, &v, 8); }

// REQUIRES: p holds at least 4 (get_int) or 8 (get_double) bytes.
inline int get_int(const char* p)
{
    int v;
    std::memcpy(&v, p, 4);
    return v;
}

inline double get_double(const char* p)
{
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

// A Dbt over caller-owned memory of len bytes; the library writes into it and never
// allocates.
inline void usermem(Dbt& d, void* buf, u_int32_t len)
{
    d.set_data(buf);
    d.set_ulen(len);
    d.set_size(len);
    d.set_flags(DB_DBT_USERMEM);
}

}  // namespace psotrackerrecord

#endif
