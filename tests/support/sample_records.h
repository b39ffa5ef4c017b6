#ifndef SAMPLE_RECORDS_H
#define SAMPLE_RECORDS_H

// Co-occurrence sample files of known statistics for the tests of the programs that
// read them: records written byte by byte after the stored layout of a window of
// size 14 (distances 2, 4, 6; directions 0, 225, ..., 1575), and appended to a
// record file through the storage class.
//
//     std::vector<std::string> good;
//     for (int i = 0; i < 101; i++)
//         good.push_back(cooccurrence_record([&](int delta, int theta) {
//             return keystats{1.0 + i % 2, 5, 0.5, 0.1};
//         }, 12.0));
//     write_records(dir.path(), "good.db", good);

#include <functional>
#include <string>
#include <vector>

// The four statistics of one (delta, theta) key.
struct keystats {
    double entropy;
    double contrast;
    double correlation;
    double power;
};

extern const int kRecordDeltas[3];
extern const int kRecordThetas[8];

// The 976-byte record whose key (delta, theta) holds at(delta, theta) and whose
// window mean is mean.
std::string cooccurrence_record(const std::function<keystats(int delta, int theta)>& at, double mean);

// The same with every key holding s.
std::string cooccurrence_record(const keystats& s, double mean);

// Appends the records, in order, to the record file name in the environment at dir
// (created with the first record's length when missing). Numbers them from 1 in a
// new file. The environment's and file's lines are swallowed.
void write_records(const std::string& dir, const std::string& name, const std::vector<std::string>& records);

#endif
