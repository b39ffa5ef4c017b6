#include "errorlinebuf.h"

#include <cstring>

namespace {

bool starts_error(const char* s, std::streamsize n)
{
    return n >= 5 && std::memcmp(s, "ERROR", 5) == 0;
}

}  // namespace

std::streamsize errorlinebuf::xsputn(const char* s, std::streamsize n)
{
    if (n <= 0)
        return 0;
    std::lock_guard<std::mutex> hold(lock_);
    lineposition line = line_.load(std::memory_order_relaxed);
    if (line == otherline && starts_error(s, n)) {
        // A "\n" that cannot be written loses the write it precedes too: the stream
        // then knows that its output went missing.
        if (traits_type::eq_int_type(target_->sputc('\n'), traits_type::eof()))
            return 0;
        line = empty;
        line_.store(line, std::memory_order_relaxed);
    }
    const std::streamsize written = target_->sputn(s, n);
    if (written <= 0)
        return written;
    // The line the write leaves open: what follows its last newline, or else the
    // line it went on with.
    const void* newline = memrchr(s, '\n', size_t(written));
    if (newline != nullptr || line == empty) {
        const char* tail = newline ? static_cast<const char*>(newline) + 1 : s;
        const std::streamsize left = s + written - tail;
        line = left == 0 ? empty : starts_error(tail, left) ? errorline : otherline;
    }
    line_.store(line, std::memory_order_relaxed);
    return written;
}

errorlinebuf::int_type errorlinebuf::overflow(int_type c)
{
    // There is no put area: every byte comes here or to xsputn.
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

int errorlinebuf::sync()
{
    return target_->pubsync();
}
