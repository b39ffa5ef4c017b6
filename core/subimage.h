#ifndef SUBIMAGE_H
#define SUBIMAGE_H

#include <Magick++.h>

// A non-owning view of a rectangular window of a row-major image buffer.
//
// Window pixel (i, j) is parent element (x0 + i) * parentwidth + y0 + j. Rows
// x0 .. x1 - 1 and columns y0 .. y1 - 1 of the parent. There is no clamping and
// no bounds check: the caller keeps the window inside the parent buffer, which
// must outlive the view.
class subimage {
public:
    double* data;
    int parentheight;
    int parentwidth;
    int x0;
    int x1;
    int y0;
    int y1;

    subimage();
    subimage(const subimage& other) = default;
    subimage& operator=(const subimage& other) = default;

    int init(double* buf, int x0, int x1, int y0, int y1, int parentheight, int parentwidth);
    double getpixel(int i, int j) const { return data[(x0 + i) * parentwidth + y0 + j]; }
    int setpixel(double v, int i, int j)
    {
        data[(x0 + i) * parentwidth + y0 + j] = v;
        return 0;
    }
    int getsizex() const { return x1 - x0; }
    int getsizey() const { return y1 - y0; }
    // Exports the window as a picture of |value| grey shades, clamped to [0, 1]
    // (NaN as 0); -1 without a buffer or for an empty window.
    int getimage(Magick::Image& out);
};

#endif
