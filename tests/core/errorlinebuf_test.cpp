#include "errorlinebuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a stream through the filter puts on its target for each sequence of writes:
// an ERROR line that would start inside another line is moved onto a line of its
// own, and nothing else changes.
TEST(ErrorLineBuf, StartsEveryErrorWriteOnALine)
{
    struct Case {
        const char* what;
        std::vector<std::string> writes;
        std::string out;
        bool linestart;  // after the writes
    };
    const std::vector<Case> cases = {
        {"nothing written yet", {"ERROR x\n"}, "ERROR x\n", true},
        {"after a whole line", {"a\n", "ERROR x\n"}, "a\nERROR x\n", true},
        {"after progress dots", {".", ".", ".", "ERROR x\n"}, "...\nERROR x\n", true},
        {"after a newline inside a write", {"a\nb", "ERROR x\n"}, "a\nb\nERROR x\n", true},
        {"the ERROR line's later pieces", {"..", "ERROR", " x", "\n"}, "..\nERROR x\n", true},
        {"an ERROR line's piece that starts with ERROR", {"..", "ERROR a: ", "ERROR b\n"}, "..\nERROR a: ERROR b\n", true},
        {"an ERROR line's piece after a newline inside a write", {"ERROR a\n..", "ERROR b\n"}, "ERROR a\n..\nERROR b\n", true},
        {"an ERROR line begun inside a write", {"a\nERROR", " b: ", "ERROR c\n"}, "a\nERROR b: ERROR c\n", true},
        {"an empty write keeps the position", {"..", "", "ERROR x\n"}, "..\nERROR x\n", true},
        {"a write that holds ERROR further on", {"0 ", "DB GET ERROR\n"}, "0 DB GET ERROR\n", true},
        {"a write that ends a line before ERROR", {"..", "\nERROR x\n"}, "..\nERROR x\n", true},
        {"a shorter beginning", {"..", "ERR", "OR\n"}, "..ERROR\n", true},
        {"a write ending mid-line", {"ERROR x\n", "0\t| 0 "}, "ERROR x\n0\t| 0 ", false},
    };
    for (const Case& c : cases) {
        std::stringbuf target;
        errorlinebuf filter(&target);
        std::ostream out(&filter);
        for (const std::string& w : c.writes)
            out << w;
        EXPECT_TRUE(out.good()) << c.what;
        EXPECT_EQ(target.str(), c.out) << c.what;
        EXPECT_EQ(filter.atlinestart(), c.linestart) << c.what;
    }
}

// Single bytes (put, endl) come one at a time and move the position as writes do.
TEST(ErrorLineBuf, SingleBytesMoveThePosition)
{
    std::stringbuf target;
    errorlinebuf filter(&target);
    std::ostream out(&filter);
    out.put('.');
    EXPECT_FALSE(filter.atlinestart());
    out << "ERROR a" << std::endl;
    EXPECT_TRUE(filter.atlinestart());
    out << "ERROR b\n";
    EXPECT_EQ(target.str(), ".\nERROR a\nERROR b\n");
}

// A target that takes nothing: the stream through the filter goes bad, so the loss
// of standard output is seen.
TEST(ErrorLineBuf, PassesOnATargetThatRefuses)
{
    struct refusing : std::streambuf {
        int_type overflow(int_type) override { return traits_type::eof(); }
        std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
        int sync() override { return -1; }
    };
    for (const char* text : {"report", "ERROR x\n"}) {
        refusing target;
        errorlinebuf filter(&target);
        std::ostream out(&filter);
        out << text;
        EXPECT_FALSE(out.good()) << text;
    }
    refusing target;
    errorlinebuf filter(&target);
    std::ostream out(&filter);
    out.flush();
    EXPECT_FALSE(out.good());
}

// Threads writing progress dots and whole ERROR lines (each in one write) through one
// filter: every ERROR line starts a line, and no byte is lost or doubled.
TEST(ErrorLineBuf, ThreadsTakeTurns)
{
    std::stringbuf target;
    errorlinebuf filter(&target);
    const int threads = 4;
    const int rounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&filter, t] {
            std::ostream out(&filter);
            for (int k = 0; k < rounds; k++) {
                if ((k + t) % 3 == 0)
                    out << "ERROR worker " + std::to_string(t) + "\n";
                else
                    out << ".";
            }
        });
    for (std::thread& w : workers)
        w.join();
    const std::string text = target.str();
    size_t errors = 0;
    for (size_t at = text.find("ERROR"); at != std::string::npos; at = text.find("ERROR", at + 1)) {
        EXPECT_TRUE(at == 0 || text[at - 1] == '\n') << at;
        errors++;
    }
    size_t expected = 0;
    for (int t = 0; t < threads; t++)
        for (int k = 0; k < rounds; k++)
            expected += (k + t) % 3 == 0;
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '.')), threads * rounds - expected);
}

}  // namespace
