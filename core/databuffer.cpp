/*
 * Gathers bytes as separately allocated segments and joins them only when a single block is
 * needed. Appending copies the input, so the caller keeps its own memory. Joining two or more
 * segments frees the old ones, which invalidates pointers handed out earlier.
 */
#include "databuffer.h"

#include <cstring>
#include <iostream>

#include "fatal.h"

databuffer::databuffer() : total(0) {}

databuffer::~databuffer() { clear(); }

int databuffer::append(const char* p, int n)
{
    if (n < 0)
        n = 0;
    dataseg s;
    // Even an empty append allocates one byte and adds a segment, so getptr() then returns a
    // non-null pointer.
    s.data = new char[n > 0 ? n : 1];
    s.len = n;
    if (n > 0)
        std::memcpy(s.data, p, n);
    segs.push_back(s);
    total += n;
    return 0;
}

int databuffer::append(databuffer& other)
{
    other.consolidate();
    if (other.segs.empty())
        return append(nullptr, 0);
    return append(other.segs[0].data, other.segs[0].len);
}

int databuffer::consolidate()
{
    if (segs.size() < 2)
        return 0;
    char* block = new char[total > 0 ? total : 1];
    long copied = 0;
    for (auto& s : segs) {
        // A segment that would overrun the block is not copied but still counted, so the check
        // below catches the mismatch with total.
        if (copied + s.len <= total)
            std::memcpy(block + copied, s.data, s.len);
        copied += s.len;
        delete[] s.data;
    }
    segs.clear();
    if (copied != total) {
        delete[] block;
        std::cout << "consolidate check failed\n";
        fatal_exit();
    }
    segs.push_back(dataseg{block, total});
    return 0;
}

char* databuffer::getptr()
{
    consolidate();
    return segs.empty() ? nullptr : segs[0].data;
}

const char* databuffer::operator[](int i) const
{
    if (segs.empty())
        return nullptr;
    if (i < 0 || i >= total)
        return segs[0].data;
    // With segments of 3 and 5 bytes, index 4 passes the first, becomes 1 and selects the second
    // byte of the next.
    for (const auto& s : segs) {
        if (i < s.len)
            return s.data + i;
        i -= s.len;
    }
    return segs[0].data;
}

char* databuffer::operator[](int i)
{
    return const_cast<char*>(static_cast<const databuffer&>(*this)[i]);
}

int databuffer::clear()
{
    for (auto& s : segs)
        delete[] s.data;
    segs.clear();
    total = 0;
    return 0;
}
