#ifndef DATABUFFER_H
#define DATABUFFER_H

#include <vector>

// A segmented, append-only byte buffer, joined into one contiguous block on demand.
// Each append copies its bytes into a segment of its own, owned by the buffer.
class databuffer {
public:
    struct dataseg {
        char* data;  // new[], owned by the buffer
        int len;
    };

    std::vector<dataseg> segs;
    int total;

    databuffer();
    databuffer(const databuffer&) = delete;
    databuffer& operator=(const databuffer&) = delete;
    ~databuffer();

    int append(const char* p, int n);
    // Joins other and appends its single block as one new segment.
    int append(databuffer& other);
    // Joins two or more segments into one block of total bytes.
    int consolidate();
    // Joins the buffer and returns its bytes, owned by the buffer until the next
    // append or clear. An empty buffer returns null.
    char* getptr();
    int size() const { return total; }
    // Byte i inside the segment that holds it, without joining; an index at or past
    // the end (or below 0) gives the start of the first segment (null when empty).
    char* operator[](int i);
    const char* operator[](int i) const;
    int clear();
};

#endif
