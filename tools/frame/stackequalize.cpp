#include "stackequalize.h"

#include <iostream>

#include "histequalize.h"

namespace {

const int histogram_bins = 16777216;  // 2^24: one bin per stored grey level

}  // namespace

void equalize_stack_pairs(std::vector<image2d*>& a, std::vector<image2d*>& b)
{
    histequalize hist;
    for (size_t k = 0; k < a.size() && k < b.size(); k++) {
        hist.init(histogram_bins);
        hist.addimage(a[k]);
        hist.addimage(b[k]);
        hist.equalize(a[k]);
        hist.equalize(b[k]);
    }
}

void report_missing_image(const std::string& owner, int slice, int channel)
{
    std::cout << "ERROR " << owner << " has no slice " << slice << " channel " << channel << "\n";
}
