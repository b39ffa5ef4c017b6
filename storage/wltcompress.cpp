// The stored image record.
//
// Every image in the image database (raw tiles, aligned-set slices, set masks) is
// kept as one record. All integers are 32-bit signed, little-endian; there is no
// padding, magic number or version field:
//
//     rows:    int32                 row count of the image (before padding)
//     cols:    int32                 column count of the image
//     n:       int32                 number of blocks = 1 + number of detail levels
//     len:     int32[n]              byte length of each block
//     block:   char[len[i]], n times back to back
//
// Block 0 holds the low-pass image; blocks 1 .. n-1 the detail levels from the
// coarsest to the finest. Each block is one complete bzip2 stream (block size 9,
// work factor 60) whose decompressed bytes are
//
//     R:       int32                 rows of the block's images
//     C:       int32                 columns of the block's images
//     values:  int32[R * C]          low-pass block: the low-pass image, row-major
//              int32[3 * R * C]      detail block: planes hl, lh, hh, each row-major
//
// so a low-pass block decodes to exactly 8 + 4RC bytes and a detail block to
// 8 + 12RC. The image was padded with zeros to multiples of 8 (when either side was
// not one) before the transform, so the finest level is twice the size of its
// sub-bands and the decoder crops back to rows x cols. Each detail level has twice
// the rows and columns of the one before it.
//
// Values: pixels v in [0, 1] are quantised to round(v * 2^24) clamped to
// [0, 2^24 - 1] before the transform. Low-pass values stay in that range; hl and lh
// lie in [-(2^24 - 1), 2^24 - 1] and hh, a difference of differences, in
// [-2(2^24 - 1), 2(2^24 - 1)], so planes are stored without clipping (only values
// outside int32, which no quantised image produces, are clipped).
//
// Decoding trusts nothing: the head's counts and lengths are checked against the
// record size, every block's decoded size against its R and C (64-bit arithmetic)
// and the level sizes against each other and the image, and a bzip2 stream that
// ends early is an error. A decoded block is limited to 2^31 - 1 bytes.

#include "wltcompress.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "byteorder.h"
#include "fatal.h"

namespace {

const int kBlockSize = 9;
const int kWorkFactor = 60;
const int kCompressArea = 1048576;
const int kDecompressArea = 16384;

// Writes the pixels of img as little-endian int32: the integral part (toward zero),
// with a warning for a fraction and clipping only outside the int32 range.
void plane_to_le32(const image2d* img, char* out)
{
    const size_t n = img->npixels();
    for (size_t i = 0; i < n; i++) {
        const double v = img->data[i];
        if (std::isnan(v)) {
            std::cout << "ERROR not a number in stored image plane at " << i << "\n";
            fatal_exit(1);
        }
        double w;
        const double frac = std::modf(v, &w);
        if (frac > 1e-7)
            std::cout << "conversion to integers warning " << v << "\n";
        int32_t q;
        if (w > (double)INT32_MAX) {
            std::cout << "cliping error " << w << " " << i << "\n";
            q = INT32_MAX;
        } else if (w < (double)INT32_MIN) {
            std::cout << "cliping error " << w << " " << i << "\n";
            q = INT32_MIN;
        } else {
            q = (int32_t)w;
        }
        write_le32(out + 4 * i, q);
    }
}

void le32_to_double(const char* src, double* dst, size_t n)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = read_le32(src + 4 * i);
}

const char* bzip2_code_name(int code)
{
    switch (code) {
    case BZ_RUN_OK: return "RUN OK";
    case BZ_STREAM_END: return "STREAM END";
    case BZ_CONFIG_ERROR: return "CONFIG ERROR";
    case BZ_DATA_ERROR_MAGIC: return "ERROR MAGIC";
    case BZ_DATA_ERROR: return "ERROR DATA";
    case BZ_MEM_ERROR: return "MEM ERROR";
    case BZ_PARAM_ERROR: return "PARAM ERROR";
    default: return nullptr;
    }
}

// The text printed when a decompression call fails: the code's name, or a line of
// its own for codes without one.
std::string decompress_failure(int code)
{
    const char* name = bzip2_code_name(code);
    if (name)
        return std::string(name) + "\n";
    return "ERROR bzip2 result " + std::to_string(code) + "\n";
}

std::string size_mismatch(uint64_t expected, uint64_t actual)
{
    std::ostringstream s;
    s << "ERROR expected data size not equal to actural size\n"
      << " expect: " << expected << "\n"
      << " decompressed: " << actual << "\n";
    return s.str();
}

// One decoded block: R, C and planes x R x C values (still little-endian bytes).
struct block {
    int rows = 0;
    int cols = 0;
    std::vector<char> bytes;  // the whole decoded stream, header included
    const char* values() const { return bytes.data() + 8; }
};

// Decompresses the len bytes at p, which must be one bzip2 stream decoding to
// exactly 8 + 4 * planes * R * C bytes. Never writes more than that plus one byte
// and never reads past p + len. Returns 0, or -1 with the message in error.
int inflate_block(const char* p, int len, int planes, block& out, std::string& error)
{
    bz_stream s;
    std::memset(&s, 0, sizeof s);
    int ret = BZ2_bzDecompressInit(&s, 0, 0);
    if (ret != BZ_OK) {
        error = "ret not ok\n";
        if (ret == BZ_CONFIG_ERROR || ret == BZ_PARAM_ERROR || ret == BZ_MEM_ERROR)
            error += decompress_failure(ret);
        return -1;
    }
    s.next_in = const_cast<char*>(p);
    s.avail_in = (unsigned)len;

    std::vector<char>& buf = out.bytes;
    buf.assign(kDecompressArea, 0);
    uint64_t have = 0;
    uint64_t expected = 0;  // 0 until R and C are known
    int status = 0;
    for (;;) {
        s.next_out = buf.data() + have;
        s.avail_out = (unsigned)(buf.size() - have);
        const unsigned room = s.avail_out;
        ret = BZ2_bzDecompress(&s);
        have += room - s.avail_out;
        if (ret != BZ_OK && ret != BZ_STREAM_END) {
            error = decompress_failure(ret);
            status = -1;
            break;
        }
        if (expected == 0 && have >= 8) {
            out.rows = read_le32(buf.data());
            out.cols = read_le32(buf.data() + 4);
            if (out.rows < 0 || out.cols < 0) {
                error = "ERROR block of " + std::to_string(out.rows) + " x " +
                        std::to_string(out.cols) + " values\n";
                status = -1;
                break;
            }
            expected = 8 + 4 * (uint64_t)planes * (uint64_t)out.rows * (uint64_t)out.cols;
            if (expected > (uint64_t)INT_MAX) {
                error = "ERROR block of " + std::to_string(out.rows) + " x " +
                        std::to_string(out.cols) + " values is too large\n";
                status = -1;
                break;
            }
        }
        if (expected != 0 && have > expected) {
            error = size_mismatch(expected, have);
            status = -1;
            break;
        }
        if (ret == BZ_STREAM_END)
            break;
        if (s.avail_out > 0 && s.avail_in == 0) {
            // bzip2 answers a stream cut short with BZ_OK for ever.
            error = "ERROR block ends before its compressed stream\n";
            status = -1;
            break;
        }
        if (s.avail_out == 0) {
            // Grow with the data actually decoded, never beyond one byte past the size
            // the block announced (that byte reveals an over-long stream).
            uint64_t grown = 2 * (uint64_t)buf.size();
            if (expected != 0 && grown > expected + 1)
                grown = expected + 1;
            if (grown > (uint64_t)INT_MAX + 1)
                grown = (uint64_t)INT_MAX + 1;
            buf.resize(grown);
        }
    }
    BZ2_bzDecompressEnd(&s);
    if (status == 0 && (have < 8 || have != expected)) {
        error = size_mismatch(expected != 0 ? expected : 8, have);
        status = -1;
    }
    if (status == 0)
        buf.resize(have);
    return status;
}

image2d* block_plane(const block& b, int plane)
{
    const size_t n = (size_t)b.rows * b.cols;
    double* px = new double[n > 0 ? n : 1];
    le32_to_double(b.values() + 4 * n * plane, px, n);
    image2d* img = new image2d;
    img->load(px, b.rows, b.cols);
    return img;
}

void free_list(std::vector<wavelet::wavelettree*>& nodes)
{
    for (wavelet::wavelettree* n : nodes) {
        delete n->hl;
        delete n->lh;
        delete n->hh;
        delete n;
    }
    nodes.clear();
}

}  // namespace

wltcompress::wltcompress() {}

wltcompress::~wltcompress()
{
    clear();
}

int wltcompress::clear()
{
    return record.clear();
}

int wltcompress::compresssize()
{
    return record.size();
}

char* wltcompress::compressdata()
{
    return record.getptr();
}

int wltcompress::bzretcheck(int code)
{
    if (const char* name = bzip2_code_name(code))
        std::cout << name << "\n";
    return 0;
}

int wltcompress::converttodouble(int* src, double* dst, int rows, int cols)
{
    const size_t n = (size_t)rows * cols;
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i];
    return 0;
}

int wltcompress::bzprepout(bz_stream* strm, char* out, int outsize, databuffer& buf)
{
    const int produced = outsize - (int)strm->avail_out;
    if (produced > 0)
        buf.append(out, produced);
    strm->next_out = out;
    strm->avail_out = (unsigned)outsize;
    return 0;
}

int wltcompress::bzcompdata(bz_stream* strm, char* data, int n, char* out, int outsize, databuffer& buf)
{
    strm->next_in = data;
    strm->avail_in = (unsigned)n;
    while (strm->avail_in > 0) {
        const int ret = BZ2_bzCompress(strm, BZ_RUN);
        if (ret != BZ_RUN_OK) {
            bzretcheck(ret);
            std::cout << "ERROR bzip2 compression failed: " << ret << "\n";
            fatal_exit(1);
        }
        if (strm->avail_in > 0)
            bzprepout(strm, out, outsize, buf);
    }
    bzprepout(strm, out, outsize, buf);
    return 0;
}

namespace {

// Compresses R, C and the given planes (all R x C) as one bzip2 stream into buf.
void compress_planes(wltcompress& wc, const image2d* const* planes, int count, databuffer* buf)
{
    bz_stream s;
    std::memset(&s, 0, sizeof s);
    int ret = BZ2_bzCompressInit(&s, kBlockSize, 0, kWorkFactor);
    if (ret != BZ_OK) {
        wltcompress::bzretcheck(ret);
        std::cout << "ERROR bzip2 compressor init failed: " << ret << "\n";
        fatal_exit(1);
    }
    std::vector<char> area(kCompressArea);
    s.next_out = area.data();
    s.avail_out = kCompressArea;

    const int rows = planes[0]->height, cols = planes[0]->width;
    char head[8];
    write_le32(head, rows);
    write_le32(head + 4, cols);
    wc.bzcompdata(&s, head, 4, area.data(), kCompressArea, *buf);
    wc.bzcompdata(&s, head + 4, 4, area.data(), kCompressArea, *buf);

    std::vector<char> values(4 * planes[0]->npixels());
    for (int k = 0; k < count; k++) {
        plane_to_le32(planes[k], values.data());
        wc.bzcompdata(&s, values.data(), (int)values.size(), area.data(), kCompressArea, *buf);
    }
    do {
        ret = BZ2_bzCompress(&s, BZ_FINISH);
        if (ret != BZ_FINISH_OK && ret != BZ_STREAM_END) {
            wltcompress::bzretcheck(ret);
            std::cout << "ERROR bzip2 compression failed: " << ret << "\n";
            fatal_exit(1);
        }
        wc.bzprepout(&s, area.data(), kCompressArea, *buf);
    } while (ret != BZ_STREAM_END);
    BZ2_bzCompressEnd(&s);
}

}  // namespace

int wltcompress::compresslowpass(image2d* img, databuffer* buf)
{
    const image2d* planes[1] = {img};
    compress_planes(*this, planes, 1, buf);
    return 0;
}

int wltcompress::compresslevel(wavelet::wavelettree* node, databuffer* buf)
{
    const image2d* planes[3] = {node->hl, node->lh, node->hh};
    compress_planes(*this, planes, 3, buf);
    return 0;
}

char* wltcompress::compress(wavelet& w)
{
    return compress(w, std::cout);
}

char* wltcompress::compress(wavelet& w, std::ostream& log)
{
    clear();
    if (!w.head || !w.head->hl) {
        std::cout << "ERROR compress of an empty wavelet\n";
        fatal_exit(1);
    }
    std::vector<std::unique_ptr<databuffer>> blocks;
    blocks.emplace_back(new databuffer);
    compresslowpass(w.head->hl, blocks.back().get());
    for (wavelet::wavelettree* node = w.head->next; node; node = node->next) {
        blocks.emplace_back(new databuffer);
        compresslevel(node, blocks.back().get());
    }

    const int n = (int)blocks.size();
    std::vector<char> head(12 + 4 * (size_t)n);
    write_le32(head.data(), w.rows);
    write_le32(head.data() + 4, w.cols);
    write_le32(head.data() + 8, n);
    for (int i = 0; i < n; i++)
        write_le32(head.data() + 12 + 4 * i, blocks[i]->size());
    record.append(head.data(), (int)head.size());
    // The blocks' segments move into the record as they are; one join at the end.
    for (auto& b : blocks) {
        for (const databuffer::dataseg& seg : b->segs) {
            record.segs.push_back(seg);
            record.total += seg.len;
        }
        b->segs.clear();
        b->total = 0;
    }
    record.consolidate();

    const long long raw = (long long)w.rows * w.cols * 4;
    log << "compressed " << raw << " bytes to " << record.size() << " bytes "
        << (double)record.size() / (double)raw << "\n";
    return record.getptr();
}

int wltcompress::decode(wavelet& w, const char* data, int size, std::string& error)
{
    w.del();
    if (!data || size < 12) {
        error = "ERROR record of " + std::to_string(size) + " bytes has no room for its head\n";
        return -1;
    }
    const int rows = read_le32(data), cols = read_le32(data + 4), n = read_le32(data + 8);
    if (rows < 0 || cols < 0) {
        error = "ERROR record of a " + std::to_string(rows) + " x " + std::to_string(cols) + " image\n";
        return -1;
    }
    // Each detail level halves a side above 64, so no real record has 32 blocks.
    if (n < 1 || n > 31 || 12 + 4 * (int64_t)n > size) {
        error = "ERROR record head of " + std::to_string(n) + " blocks does not fit in " +
                std::to_string(size) + " bytes\n";
        return -1;
    }
    std::vector<int64_t> offset(n);
    int64_t at = 12 + 4 * (int64_t)n;
    for (int i = 0; i < n; i++) {
        const int32_t len = read_le32(data + 12 + 4 * i);
        if (len < 0 || at + len > size) {
            error = "ERROR record block lengths run past its " + std::to_string(size) + " bytes\n";
            return -1;
        }
        offset[i] = at;
        at += len;
    }
    auto block_len = [&](int i) { return read_le32(data + 12 + 4 * i); };

    std::vector<wavelet::wavelettree*> nodes;
    block b;
    if (inflate_block(data + offset[0], block_len(0), 1, b, error) != 0)
        return -1;
    const int64_t lowrows = b.rows, lowcols = b.cols;
    const int64_t fullrows = lowrows << (n - 1), fullcols = lowcols << (n - 1);
    // The finest level covers the image, at most padded by 8 on each side.
    if (fullrows < rows || fullrows > (int64_t)rows + 8 || fullcols < cols || fullcols > (int64_t)cols + 8) {
        error = "ERROR record levels of " + std::to_string(fullrows) + " x " +
                std::to_string(fullcols) + " do not match its " + std::to_string(rows) + " x " +
                std::to_string(cols) + " image\n";
        return -1;
    }
    nodes.push_back(new wavelet::wavelettree{block_plane(b, 0), nullptr, nullptr, nullptr});
    for (int i = 1; i < n; i++) {
        if (inflate_block(data + offset[i], block_len(i), 3, b, error) != 0) {
            free_list(nodes);
            return -1;
        }
        if (b.rows != lowrows << (i - 1) || b.cols != lowcols << (i - 1)) {
            error = "ERROR record level " + std::to_string(i) + " of " + std::to_string(b.rows) +
                    " x " + std::to_string(b.cols) + " does not follow the level before it\n";
            free_list(nodes);
            return -1;
        }
        nodes.push_back(new wavelet::wavelettree{block_plane(b, 0), block_plane(b, 1), block_plane(b, 2), nullptr});
        nodes[i - 1]->next = nodes[i];
    }
    w.load(nodes[0]);
    w.rows = rows;
    w.cols = cols;
    return 0;
}

int wltcompress::decompress(wavelet& w, char* data, int size)
{
    std::string error;
    if (decode(w, data, size, error) != 0) {
        std::cout << error;
        fatal_exit(1);
    }
    return 0;
}

char* wltcompress::compressimage(image2d& img, bool checkwhole)
{
    return compressimage(img, checkwhole, std::cout);
}

char* wltcompress::compressimage(image2d& img, bool checkwhole, std::ostream& log, image2d* stored)
{
    image2d copy;
    copy.load(&img);
    copy.multquantize(quantum);
    if (checkwhole) copy.checkint();
    wavelet w;
    w.analyze(copy, 1);
    char* bytes = compress(w, log);
    if (stored) {
        // Each step of the transform is an integer lifting step that the decoder
        // undoes exactly, so the decoded image is the quantised one. The decoder
        // never yields a negative zero (a pixel of -0.0 quantises to -0.0).
        copy.dividefactor(quantum);
        const size_t n = copy.npixels();
        for (size_t i = 0; i < n; i++)
            if (copy.data[i] == 0.0)
                copy.data[i] = 0.0;
        if (n == 0)
            copy.create(0, 0);
        stored->del();
        std::swap(stored->data, copy.data);
        stored->height = copy.height;
        stored->width = copy.width;
    }
    return bytes;
}

int wltcompress::decodeimage(image2d& img, const char* data, int size, std::string& error)
{
    wavelet w;
    if (wltcompress().decode(w, data, size, error) != 0)
        return -1;
    if (w.istrans(img, 1) != 0)
        return -2;
    img.dividefactor(quantum);
    return 0;
}

int wltcompress::decompressimage(image2d& img, char* data, int size)
{
    std::string error;
    const int ret = decodeimage(img, data, size, error);
    if (ret == -1) {
        std::cout << error;
        fatal_exit(1);
    }
    return ret == 0 ? 0 : -1;
}

int wltcompress::decompresslowpass(image2d* img, char* p, int len)
{
    block b;
    std::string error;
    if (inflate_block(p, len, 1, b, error) != 0) {
        std::cout << error;
        fatal_exit(1);
    }
    image2d* plane = block_plane(b, 0);
    img->del();
    img->load(plane);
    delete plane;
    return 0;
}

int wltcompress::decompresslevel(wavelet::wavelettree* node, char* p, int len)
{
    block b;
    std::string error;
    if (inflate_block(p, len, 3, b, error) != 0) {
        std::cout << error;
        fatal_exit(1);
    }
    image2d* planes[3] = {node->hl, node->lh, node->hh};
    for (int k = 0; k < 3; k++) {
        image2d* plane = block_plane(b, k);
        planes[k]->del();
        planes[k]->load(plane);
        delete plane;
    }
    return 0;
}
