#ifndef IMAGE3D_H
#define IMAGE3D_H

#include <pthread.h>

#include <Magick++.h>

#include <cstddef>
#include <string>

class image2d;

// A volume of doubles: sizex rows x sizey columns x sizez slices, with the operations
// a stacked-slice viewer needs (a three-dimensional median filter in two threads, a
// contrast stretch, a gamma correction, 8-bit greyscale TIFF output of every slice).
//
// Voxel (x, y, z) is element y + sizey * (x + sizex * z) of data: slice z is one
// row-major block shaped like an image2d of sizex rows and sizey columns, and slices
// follow each other. Offsets are computed in 64 bits. The buffer comes from new[]
// and is owned; it is null when the volume is empty. del() frees it and leaves the
// sizes: a volume without a buffer has no voxels whatever its sizes say, and every
// operation treats it so.
class image3d {
public:
    double* data;
    int sizex;  // rows (the first index, as in image2d)
    int sizey;  // columns
    int sizez;  // slices

    image3d();
    ~image3d();
    image3d(const image3d&) = delete;
    image3d& operator=(const image3d&) = delete;

    // Number of voxels held: 0 without a buffer.
    size_t nvoxels() const;

    // Frees the buffer; the sizes stay. Returns 0.
    int del();
    // rows x cols x slices voxels of 0.0, announced as "allocating <kbytes> kbytes of
    // data". A negative size (or one whose voxel count does not fit in memory
    // addresses) is refused with an "ERROR " line: the volume is left empty with sizes
    // 0 and -1 is returned.
    int create(int rows, int cols, int slices);
    // Copies img into slice z. Refused (-1, nothing copied) with "ERROR size" and both
    // sizes when img is not sizex rows by sizey columns (or has no pixels), and with
    // an "ERROR " line when z is not a slice of the volume.
    int loadd(image2d& img, int z);
    // The voxel; 0 without a buffer. Outside the volume: "offset error" and
    // "ERROR getpixel", and 0.
    double getpixel(int x, int y, int z) const;
    // Stores v; nothing without a buffer; outside the volume the same two lines as
    // getpixel and nothing is stored. Returns 0.
    int setpixel(int x, int y, int z, double v);
    // Every voxel becomes voxel^p. Returns 0.
    int gamma(double p);
    // n-bin histogram of the voxel values, normalised to sum 1 (all 0 without
    // voxels): value v counts in bin floor(n v), values from 1 up in the last bin,
    // values below 0 and NaN in the first. REQUIRES: hist holds n doubles. -1 for
    // n < 1.
    int calcpmf(double* hist, int n) const;
    // w x w x w median filter (the window clipped at the volume's borders; the upper
    // middle value for an even count), slices split between the calling thread and one
    // extra thread. No memory is allocated per voxel. When the thread cannot be
    // started the calling thread filters its slices too. -1 for w < 1.
    int medianfilter(int w);
    // Scales the voxels from [min, max] onto [0, 1], then stretches them so that
    // 0.1% of the voxels saturate at each end. Returns at once on a volume without
    // voxels or whose voxels are all equal, and leaves out the stretch when its upper
    // limit is not above its lower one. Returns 0.
    int normalizeminmax();
    // Writes slice z into img's pixels as grey shades clamped to [0, 1] (NaN as 0):
    // pixel (column y, row x) is voxel (x, y, z). Refused (-1) when z is not a slice
    // or img is not sizey wide and sizex high.
    int getslice(Magick::Image& img, int z) const;
    // Writes every slice z as the 8-bit greyscale TIFF file prefix + "_" + z + ".tiff",
    // each through a partial file renamed into place once complete (picturefile.h);
    // nothing without a buffer. Returns 0; throws what the image library throws when
    // a file cannot be written (an earlier file of that name stays as it was).
    int write(std::string prefix) const;

    // Starts the median filter's extra thread; pthread_create unless a test replaces it.
    static int (*medianthreadcreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
};

// The work of one median thread: slices zfirst .. zend - 1 of src filtered into dst.
struct image3d_mediantask {
    const double* src;
    double* dst;
    int sizex;
    int sizey;
    int sizez;
    int w;
    int zfirst;
    int zend;
};

// Thread start routine: runs pthread_medianftr on an image3d_mediantask.
void* pthread_median(void* task);
// Filters slices zfirst .. zend - 1 of src into dst, printing zfirst ">" zend and
// then every slice number, one line each. REQUIRES: src and dst hold
// sizex * sizey * sizez voxels, w >= 1.
void pthread_medianftr(const double* src, double* dst, int sizex, int sizey, int sizez, int w,
                       int zfirst, int zend);
// Copies the voxels of the window of w voxels per axis round (x, y, z) into out,
// clipped to the volume, slice by slice, row by row, column by column; returns their
// number. With h = w / 2 the window covers x - h .. x - h + w - 1 (likewise y and
// z): centred for odd w, one voxel further below than above for even w.
// REQUIRES: out holds min(w, sizex) * min(w, sizey) * min(w, sizez) doubles.
int pthread_getpixels(const double* src, int x, int y, int z, int w, int sizex, int sizey,
                      int sizez, double* out);
// Top-down merge sort of [first, end) alternating between the two arrays at each
// level: dst receives the sorted range, src is scratch. Both must hold the same
// values on entry. In a merge a value of the right half goes before an equal value
// of the left half.
void pthread_sort(double* src, double* dst, int first, int end);

#endif
