/*
 * Pastes square images from left to right into a wide row, and copies each into one colour
 * component of a matching picture. The returned column serves as the next start, and the order of
 * pastes matters because an overlap blends with what earlier pastes left in the row. The picture
 * receives the unblended source, so inside an overlap it differs from the row.
 */
#include "volumebuild.h"

#include <cmath>
#include <iostream>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;
const double kFullScale = 65535;  // the 16-bit quantum's full scale

}  // namespace

int align(int /*ab*/, int /*bc*/, int /*cd*/, int /*de*/, int /*ef*/, int /*fg*/, int /*gh*/, int /*mode*/,
          image3d& vol, dbimage& raw)
{
    vol.del();
    std::vector<int> rows;
    raw.rows(rows);
    return 0;
}

int addimage(int start, int end, image2d* dst, image2d* src, Magick::Image* img, int channel)
{
    // Every size is checked before the first write: a paste never runs past the end
    // of either image or of the picture.
    if (src == nullptr || src->data == nullptr || src->height != kPasteSide || src->width != kPasteSide) {
        std::cout << "ERROR paste source is " << (src && src->data ? src->height : 0) << " x "
                  << (src && src->data ? src->width : 0) << " pixels, not " << kPasteSide << " x "
                  << kPasteSide << "\n";
        return -1;
    }
    // Computed in 64 bits because a start near the int maximum would overflow before the size
    // checks could refuse it.
    const long long last = static_cast<long long>(start) + kPasteSide;  // one past the last column
    if (start < 0) {
        std::cout << "ERROR paste at column " << start << ": the first column is 0\n";
        return -1;
    }
    if (dst == nullptr || dst->data == nullptr || dst->height < kPasteSide || dst->width < last) {
        std::cout << "ERROR paste destination of " << (dst && dst->data ? dst->height : 0) << " x "
                  << (dst && dst->data ? dst->width : 0) << " pixels is too small for rows 0 to "
                  << kPasteSide - 1 << " and columns " << start << " to " << last - 1 << "\n";
        return -1;
    }
    if (img == nullptr || img->rows() < static_cast<size_t>(kPasteSide) ||
        img->columns() < static_cast<size_t>(last)) {
        std::cout << "ERROR paste picture of " << (img ? img->rows() : 0) << " x "
                  << (img ? img->columns() : 0) << " pixels is too small for rows 0 to " << kPasteSide - 1
                  << " and columns " << start << " to " << last - 1 << "\n";
        return -1;
    }

    const size_t width = img->columns();
    // Magick++ images can share pixel data, so this image gets its own copy before it is written.
    // Direct class then makes the pixel colours themselves count instead of palette indexes.
    img->modifyImage();
    img->classType(Magick::DirectClass);
    Magick::PixelPacket* pixels = img->getPixels(0, 0, width, kPasteSide);
    if (pixels == nullptr) {
        std::cout << "ERROR paste picture's pixels cannot be read\n";
        return -1;
    }
    // With end at or before start no column satisfies j < overlap, so nothing blends and the
    // division by overlap is never reached. An overlap above 512 ends the paste before the weight
    // has fallen to 0.
    const int overlap = end - start;
    for (int i = 0; i < kPasteSide; i++) {
        for (int j = 0; j < kPasteSide; j++) {
            const int c = start + j;
            const double s = src->data[static_cast<size_t>(i) * kPasteSide + j];
            double& d = dst->data[static_cast<size_t>(i) * dst->width + c];
            if (j < overlap) {
                // For an overlap of 100, column 0 keeps the old value, column 50 has w = 0.5 and
                // mixes both equally, and column 99 is almost wholly source.
                const double w = 0.5 + 0.5 * std::sin(static_cast<double>(j) / overlap * kPi + kPi / 2);
                d = s * (1 - w) + w * d;
            } else {
                d = s;
            }
            // Bounded before the cast, since converting NaN or an out-of-range value to an integer
            // is undefined. A source of 0.5 gives 32767.5, stored as 32767. The row itself keeps
            // the unclamped value.
            const double v = std::isnan(s) ? 0.0 : std::fmin(1.0, std::fmax(0.0, s));
            const Magick::Quantum q = static_cast<Magick::Quantum>(v * kFullScale);
            Magick::PixelPacket& p = pixels[static_cast<size_t>(start) + static_cast<size_t>(i) * width + j];
            if (channel == 0)
                p.red = q;
            else if (channel == 1)
                p.green = q;
            else
                p.blue = q;
        }
    }
    // Writes the edited pixels back to the image; without it the changes could be lost.
    img->syncPixels();
    return static_cast<int>(last);
}
