#ifndef TEXTURE_H
#define TEXTURE_H

#include <vector>

#include "gaussianmodel.h"
#include "image2d.h"

// The texture of a square window of an orientation image described by all its
// pixel pairs: for every ordered pair of distinct pixels, the difference of their
// orientations, their distance relative to the window's diagonal and the product of
// their weights. The cloud of pairs can be reduced to a short histogram by soft
// assignment to two-dimensional Gaussian models over (angle, distance), handed out
// as points for clustering, or printed as two vectors of a statistics language.
class texture {
public:
    struct descriptor {
        double angle;   // absolute orientation difference, in [0, pi]
        double dist;    // pixel distance / window diagonal
        double weight;  // product of the two pixels' weights
    };

    int bins1;  // 18: angle classes of generateid
    int bins2;  // 4: distance classes of generateid
    int x;      // window centre (row) of the last init
    int y;      // window centre (column) of the last init
    std::vector<double> hist;              // one entry per model of the last quantize
    std::vector<descriptor> descriptors;  // the pairs

    texture();

    // Appends the pairs of the window of rows x - r .. x + r - 1 and columns
    // y - r .. y + r - 1 of orient, clipped to the image; weights are read from
    // weight at the same coordinates (clamped to its border). Earlier pairs stay. A
    // window of k pixels adds k (k - 1) descriptors, each unordered pair twice, pixels
    // in row-major order for both members; a pair whose angle is not a number (a NaN
    // or infinite orientation) is reported with "ERROR" and left out. A window whose
    // pairs would not fit in memory is refused with a message before anything is
    // allocated (-1, nothing added); otherwise 0.
    int init(int x, int y, int r, image2d& orient, image2d& weight);
    // Appends one descriptor. Returns 0.
    int addvalue(double angle, double dist, double weight);
    // Appends every descriptor of other (other may be this object). Returns 0.
    int add(texture& other);
    // hist = for every model j, the sum over the descriptors of weight x p_j / sum p,
    // p_j the density of (angle, dist) under model j; as many entries as models, any
    // number of them. Every model must be of dimension 2: otherwise hist is all
    // zeros and the call returns -1 with a message; else 0.
    int quantize(std::vector<gaussianmodel*> models);
    // Copies hist into out. REQUIRES: out holds hist.size() doubles. Returns 0.
    int getvec(double* out);
    // A new array of n new arrays of d = 2 doubles {angle, dist}, one per descriptor
    // in order. The caller deletes each array (delete[]) and then the outer array.
    double** getemdata(int& n, int& d);
    // b + a x bins2; prints "ERROR bins1" for a outside [0, bins1) and "ERROR bins2"
    // for b outside [0, bins2), and returns the same formula then too.
    int generateid(int a, int b);
    // "c(" every angle followed by " ", ")\nc(" every dist followed by " ", ")\n".
    int print();
    // Empties the descriptors and the histogram. Returns 0.
    int clear();
};

#endif
