/*
 * Folds database records and picture files into a running 64-bit hash in which the order of the
 * bytes matters. Records and strings go in behind their length, so that neighbouring items cannot
 * run together. The directory digest combines each file name with the digest of that picture,
 * which is itself built chunk by chunk to leave out the chunks that hold a time. Digests kept as
 * constants depend on the order and width of all that is added, so changing either invalidates
 * them.
 */
#include "record_digest.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

void fnv1a::add(const void* data, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        // The product wraps modulo 2^64, which is well defined for unsigned values and part of the
        // hash.
        h *= 1099511628211ull;
    }
}

void fnv1a::add(uint64_t v)
{
    unsigned char b[8];
    // Shifting gives the same bytes on any machine: 258 becomes 2, 1 and six zeros.
    for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(v >> (8 * i));
    add(b, sizeof b);
}

void fnv1a::add(const std::string& s)
{
    // Without the length, "ab" then "c" would hash like "a" then "bc".
    add(static_cast<uint64_t>(s.size()));
    add(s.data(), s.size());
}

uint64_t records_digest(Db* db)
{
    fnv1a f;
    Dbc* cursor = nullptr;
    db->cursor(nullptr, &cursor, 0);
    Dbt key;
    Dbt data;
    // Berkeley DB allocates a new buffer for each key and data item it returns; the loop must free
    // both.
    key.set_flags(DB_DBT_MALLOC);
    data.set_flags(DB_DBT_MALLOC);
    while (cursor->get(&key, &data, DB_NEXT) == 0) {
        f.add(static_cast<uint64_t>(key.get_size()));
        f.add(key.get_data(), key.get_size());
        f.add(static_cast<uint64_t>(data.get_size()));
        f.add(data.get_data(), data.get_size());
        free(key.get_data());
        free(data.get_data());
    }
    cursor->close();
    return f.value();
}

uint64_t picture_digest(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const char signature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    fnv1a f;
    if (bytes.size() < 8 || bytes.compare(0, 8, signature, 8) != 0) {
        f.add(bytes);
        return f.value();
    }
    // Chunks: length (4 bytes, big-endian), type (4), data, CRC (4).
    size_t at = 8;
    // The smallest chunk has 12 bytes: length, type and CRC around no data.
    while (at + 12 <= bytes.size()) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const size_t length = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
        // A length running past the end stops the walk, and the remaining bytes are hashed below.
        if (at + 12 + length > bytes.size()) break;
        const std::string type = bytes.substr(at + 4, 4);
        const bool when = type == "tIME" || (type == "tEXt" && bytes.compare(at + 8, 5, "date:") == 0);
        if (!when) f.add(bytes.substr(at, 12 + length));
        at += 12 + length;
    }
    f.add(bytes.substr(at));
    return f.value();
}

uint64_t pictures_digest(const std::string& dir, int* count)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.size() > 4 && name.substr(name.size() - 4) == ".png")
            names.push_back(name);
    }
    // Directory iteration has no specified order, so the names are sorted to make the digest
    // repeatable.
    std::sort(names.begin(), names.end());
    fnv1a f;
    for (const std::string& name : names) {
        f.add(name);
        f.add(picture_digest(dir + "/" + name));
    }
    if (count) *count = static_cast<int>(names.size());
    return f.value();
}
