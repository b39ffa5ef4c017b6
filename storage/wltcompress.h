#ifndef WLTCOMPRESS_H
#define WLTCOMPRESS_H

#include <bzlib.h>

#include <ostream>
#include <string>

#include "databuffer.h"
#include "image2d.h"
#include "wavelet.h"

// Builds and parses the stored image record: an integer wavelet pyramid packed as
// 32-bit integers, one bzip2 stream per level, behind a small head. The byte layout
// is described at the top of wltcompress.cpp.
//
// Every image table encodes with
//     copy = img; copy.multquantize(16777216); w.analyze(copy, 1); compress(w)
// and decodes with
//     decompress(w, data, size); w.istrans(out, 1); out.dividefactor(16777216)
// so any image with values in [0, 1] comes back as round(v * 2^24) / 2^24 (values
// at or above 1 - 2^-25 as 16777215 / 2^24, values below 0 as 0).
class wltcompress {
public:
    // The record being built. Its bytes belong to this object and stay valid until
    // the next compress, clear() or the object's destruction.
    databuffer record;

    wltcompress();
    ~wltcompress();
    wltcompress(const wltcompress&) = delete;
    wltcompress& operator=(const wltcompress&) = delete;

    // Builds the record of w (w must hold a pyramid), prints the "compressed" summary
    // line and returns the record's bytes (see compressdata).
    char* compress(wavelet& w);
    // The same with the summary line written to log, so that a worker thread can
    // build a record while another thread prints.
    char* compress(wavelet& w, std::ostream& log);
    int compresssize();
    char* compressdata();
    int clear();

    // Rebuilds w's pyramid (and rows, cols) from the size bytes at data. Damaged or
    // truncated bytes print an "ERROR " line and end the process (fatal_exit); the
    // bytes are never read past size. Returns 0.
    int decompress(wavelet& w, char* data, int size);
    // The checking decoder behind decompress: returns 0, or -1 with the lines
    // decompress would print in error (w is then left empty).
    int decode(wavelet& w, const char* data, int size, std::string& error);

    // Stored images hold their pixel values times quantum.
    static const int quantum = 16777216;
    // The stored image record of img (img itself is not changed): its pixels
    // quantised (multquantize by quantum, and checked to be whole numbers when
    // checkwhole), the integer pyramid built and compressed. Returns compressdata().
    char* compressimage(image2d& img, bool checkwhole);
    // The same with the summary line written to log. When stored is given it receives
    // the image that decoding the record gives back, without decoding: the quantised
    // pixels divided by quantum (the integer transform inverts exactly). A NaN pixel
    // still ends the process (see image2d::multquantize); callers on worker threads
    // check for one first.
    char* compressimage(image2d& img, bool checkwhole, std::ostream& log, image2d* stored = nullptr);
    // Rebuilds img from the stored image record of size bytes at data; damaged bytes
    // end the process, as in decompress. Returns 0, or -1 when the pyramid cannot be
    // inverted (img then left as it was).
    int decompressimage(image2d& img, char* data, int size);
    // The decoder behind decompressimage, safe on any thread: prints nothing and ends
    // nothing. Returns 0; -1 with the lines decompress would print in error (img
    // untouched); -2 when the pyramid cannot be inverted (img untouched, error empty).
    static int decodeimage(image2d& img, const char* data, int size, std::string& error);

    // One block each: a low-pass block holds R, C and the R x C image; a detail
    // block R, C and the three planes hl, lh, hh. Both append one bzip2 stream to buf.
    int compresslowpass(image2d* img, databuffer* buf);
    int compresslevel(wavelet::wavelettree* node, databuffer* buf);
    // Decode one block of len bytes at p; these end the process on damaged bytes.
    int decompresslowpass(image2d* img, char* p, int len);
    int decompresslevel(wavelet::wavelettree* node, char* p, int len);

    // Feeds n bytes to the compressor (run action) and drains its output area into buf.
    int bzcompdata(bz_stream* strm, char* data, int n, char* out, int outsize, databuffer& buf);
    // Appends what the compressor produced in out to buf and resets the output area.
    int bzprepout(bz_stream* strm, char* out, int outsize, databuffer& buf);
    // Prints the name of a bzip2 result code ("RUN OK", "STREAM END", "ERROR DATA",
    // ...); nothing for codes without a name here.
    static int bzretcheck(int code);
    static int converttodouble(int* src, double* dst, int rows, int cols);
};

#endif
