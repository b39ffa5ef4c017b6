#ifndef WORKUNIT_H
#define WORKUNIT_H

// One scoring job: the masked score of slice pair `slice` at the shift (dx rows,
// dy columns), and its result once a worker has answered. `particle` is the
// caller's bookkeeping and travels with the job untouched.
class workunit {
public:
    int dx;
    int dy;
    int slice;
    int particle;
    double result;

    static constexpr int jobsize = 16;    // bytes of a job record
    static constexpr int resultsize = 8;  // bytes of a result record

    workunit();
    ~workunit();

    int init(int dx, int dy, int slice, int particle);
    int getinput(int& dx, int& dy, int& slice, int& particle);
    int setresult(double score);
    int getresult(double& score);

    // Job and result records. *out becomes a new array of len bytes (16 or 8); the
    // caller frees it with delete[]. Return 0.
    int pack(char** out, int& len);
    int packresult(char** out, int& len);

    // Reads the four inputs from the first 16 bytes of buf. A len other than 16
    // prints "unexpected size work workunit"; with fewer than 16 bytes nothing is
    // read and -1 is returned. Otherwise 0.
    int unpack(const char* buf, int len);
};

#endif
