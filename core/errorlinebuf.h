#ifndef ERRORLINEBUF_H
#define ERRORLINEBUF_H

// A stream buffer in front of another that starts every ERROR line on a line of its
// own.
//
// Scripts find a program's failure by the line that starts with "ERROR". A report
// may stand mid-line when a failure is printed (progress dots, a table row), so a
// write that starts with "ERROR" while the line written so far is neither empty nor
// an ERROR line itself is preceded by "\n". Every other byte passes unchanged.
//
// The check is made on one write (one sputn): std::ostream's << of a literal or a
// string hands its text over in one piece, so `std::cout << "ERROR ..." << x` is
// seen, while a write that merely holds "ERROR" further on is not. Nothing is kept
// here: each write goes on to the target at once, so output written to the same
// place another way (the C stream, for std::cout synchronised with it) keeps its
// order; that output is not seen, and the line position stays what the last write
// here left.
//
// Writes from several threads are taken one at a time: the "\n" and the write it
// precedes reach the target together. Not copyable; the target is not owned and
// must outlive every write.
//
//     errorlinebuf filter(std::cout.rdbuf());
//     std::streambuf* plain = std::cout.rdbuf(&filter);
//     ...
//     std::cout.rdbuf(plain);

#include <atomic>
#include <mutex>
#include <streambuf>

class errorlinebuf : public std::streambuf {
public:
    explicit errorlinebuf(std::streambuf* target) : target_(target) {}
    errorlinebuf(const errorlinebuf&) = delete;
    errorlinebuf& operator=(const errorlinebuf&) = delete;

    std::streambuf* target() const { return target_; }

    // Whether the last byte written here ended a line (true before any byte).
    // Async-signal-safe: a signal handler about to write its own ERROR line straight
    // to the target's file may ask it.
    bool atlinestart() const { return line_.load(std::memory_order_relaxed) == empty; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    // What the line written so far holds.
    enum lineposition : unsigned char { empty, errorline, otherline };

    std::streambuf* const target_;
    std::mutex lock_;
    std::atomic<lineposition> line_{empty};
};

#endif
