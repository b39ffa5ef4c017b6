#ifndef GRADIENTWINDOW_H
#define GRADIENTWINDOW_H

// The slice window of the gradient texture programs: three neighbouring slices of
// one channel of an aligned set, each prepared as the gradient texture vector wants
// it, moving up the set one slice at a time.
//
//     gradientwindow w(sets, aid, channel, mask, ids);  // ids ascending, 3 or more
//     for (int p = 1; p + 1 < int(ids.size()); p++) {
//         if (w.ready()) ... texturefeature::init(w.slices(), &mask) ...
//         w.advance(p);
//     }
//     if (w.failed()) ... a window was skipped ...
//
// A slice that cannot be read (reported with report_missing_image) or whose size is
// not the mask's (an "ERROR " line) leaves its place unusable: every window holding
// it is skipped, never computed on another slice.

#include <vector>

#include "dbalnimage.h"
#include "image2d.h"

// What every slice goes through before use: Gaussian smoothing (filter parameter
// 0.002), then the offset 0.00300228 subtracted and the result divided by 0.15 x
// 0.00384478, so that the offset falls on bin 15 of the intensity histogram.
void prepare_gradient_slice(image2d& img);

class gradientwindow {
public:
    // Fetches and prepares the slices ids[0], ids[1], ids[2].
    // REQUIRES: ids holds at least three slice ids.
    gradientwindow(dbalnimage& sets, int aid, int channel, const image2d& mask, const std::vector<int>& ids);
    gradientwindow(const gradientwindow&) = delete;
    gradientwindow& operator=(const gradientwindow&) = delete;

    // True when the window centred on the current slice can be computed.
    bool ready() const { return usable[0] && usable[1] && usable[2]; }
    // Before, centre and after; owned by the window, valid until the next advance.
    image2d** slices() { return window; }
    // After the window centred on ids[p]: the centre becomes the slice before, the
    // slice after the centre, and ids[p + 2] (when there is one) is fetched into the
    // freed place as the slice after.
    void advance(int p);
    // True once a slice could not be used.
    bool failed() const { return unusable; }
    // True once a slice of another size than the mask was met.
    bool mismatched() const { return wrongsize; }

private:
    dbalnimage& sets;
    int aid;
    int channel;
    const image2d& mask;
    std::vector<int> ids;
    image2d images[3];
    image2d* window[3];
    bool usable[3];
    bool unusable;
    bool wrongsize;

    // Fetches ids[k] into place; false when the slice cannot be used.
    bool fetch(int k, image2d* place);
};

// The mean and the mean squared deviation of the smoothed slices (filter parameter
// 0.002) of one channel of a set where the mask is above 0.5, each sum divided by
// the number of such positions times the number of slices; prints the running mean
// after each slice of the first pass. Returns 0, or -1 after an "ERROR " line when
// the mask selects no position or a slice cannot be read.
int calchiststretch(double& mean, double& var, image2d& mask, int aid, std::vector<int>& slices, int channel,
                    dbalnimage& tables);

#endif
