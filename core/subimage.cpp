/*
 * Ties a view to a window of a caller's buffer and renders that window as a grey picture. init
 * comes before getimage, which reads through getpixel into a local picture and assigns it to out
 * only at the end, so a refused window leaves out unchanged.
 */
#include "subimage.h"

#include <cmath>
#include <iostream>

subimage::subimage()
    : data(nullptr), parentheight(0), parentwidth(0), x0(0), x1(0), y0(0), y1(0)
{
}

int subimage::init(double* buf, int ax0, int ax1, int ay0, int ay1, int pheight, int pwidth)
{
    data = buf;
    x0 = ax0;
    x1 = ax1;
    y0 = ay0;
    y1 = ay1;
    parentheight = pheight;
    parentwidth = pwidth;
    return 0;
}

int subimage::getimage(Magick::Image& out)
{
    if (data == nullptr)
        return -1;
    const int rows = getsizex();
    const int cols = getsizey();
    if (rows <= 0 || cols <= 0)
        return -1;
    // Geometry takes the width first, so the window's columns lead: 3 rows by 5 columns make a
    // picture 5 wide and 3 high. For the same reason pixelColor below gets (j, i).
    Magick::Image img(Magick::Geometry(cols, rows), Magick::Color("black"));
    Magick::ColorGray shade;
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) {
            const double v = getpixel(i, j);
            // ColorGray casts shade * 65535 to a 16-bit quantum: keep the shade in
            // [0, 1] (NaN as 0) so bright values saturate instead of wrapping.
            double s = std::fabs(v);
            if (std::isnan(s))
                s = 0.0;
            if (s > 1.0)
                s = 1.0;
            try {
                shade.shade(s);
                img.pixelColor(j, i, shade);
            } catch (Magick::Exception& e) {
                std::cout << "Caught exception: " << e.what() << std::endl;
                std::cout << "\t" << "(" << i << "," << j << ") " << v << " " << shade.shade()
                          << "\n";
            }
        }
    }
    out = img;
    return 0;
}
