#ifndef IMAGESIFT_H
#define IMAGESIFT_H

#include <Magick++.h>

#include <list>
#include <map>
#include <vector>

#include "featuresift.h"
#include "image2d.h"
#include "scalespace.h"

// Gradient descriptors at the keypoints of the scale-space detector, and their
// matching between two images.
//
// init runs the detector on an image, computes gradient magnitude and orientation
// images at each of its nine scales and one featuresift per keypoint whose
// neighbourhood lies inside the image. match pairs the descriptors of two such
// objects: candidate lists by descriptor distance in both directions, a mutual
// check, a two-cluster split of the match distances, pictures "ima.png" and
// "imb.png" in the working directory, and a vote over the displacements of the
// matched pairs on standard output.
//
// Scale factors are scalespace::scalefactor(k), the same doubles for the blurs and
// for the keypoints, so they serve as exact map keys. The object owns every image,
// scale record and descriptor it holds; copying is deleted.
class imagesift {
public:
    // A candidate match: descriptors of the first and of the second image (owned by
    // their imagesift objects) and their descriptor distance.
    struct featurepair {
        featuresift* feata;
        featuresift* featb;
        double score;
    };

    std::vector<scalespace::scales*> scales;    // the nine blurs with their factors, owned
    std::map<double, image2d*> blurs;           // factor -> image of scales
    std::map<double, image2d*> magnitudes;      // factor -> gradient magnitude, owned
    std::map<double, image2d*> orientations;    // factor -> gradient orientation in [-pi, pi], owned
    std::vector<featuresift*> features;         // one per kept keypoint, owned

    imagesift();
    ~imagesift();
    imagesift(const imagesift&) = delete;
    imagesift& operator=(const imagesift&) = delete;

    // Replaces the contents by the detector's result on img with base filter
    // parameter 0.005, writing "sspscale0.png" .. "sspscale8.png" and "scale0.png" ..
    // "scale8.png" into the working directory; a keypoint of factor f gets a
    // neighbourhood of side 41 f (truncated). Reports on standard output, ending
    // with "inserted <n> features" and the mean self distance. Returns 0; -1 for an
    // image without pixels. A picture that cannot be written is thrown once the
    // descriptors are made.
    int init(image2d& img);
    // Matches this object's descriptors against other's and leaves the accepted
    // pairs in out (emptied first): pairs that are among each other's candidates,
    // less the upper of two distance clusters. Draws the descriptors on copies of
    // the pictures a (of this object's image) and b (of other's), written to
    // "ima.png" and "imb.png", and prints "4u 4v : count" for every displacement
    // class (u, v) = (row difference / 4, column difference / 4, truncated toward
    // zero) that more than one pair votes for, in ascending order. Returns 0. A
    // picture that cannot be made or written is thrown once the vote is printed.
    int match(imagesift& other, std::list<featurepair>& out, Magick::Image a, Magick::Image b);
    // For every descriptor fa of from (nothing when to is empty): its pairs with all
    // of to, sorted by distance, of which the first j are kept: j grows from 1 while
    // the distance of pair j is below best + standard deviation of the distances and
    // j < |to| - 1. out (emptied first) maps the address of fa to its kept pairs.
    // Prints "matched: <entries> features". Returns 0.
    int match(std::vector<featuresift*>& from, std::vector<featuresift*>& to,
              std::map<unsigned long, std::vector<featurepair>>& out);
    // Removes the pairs whose distance lies above the midpoint of the two centres of
    // a 2-means clustering of the distances. Fewer than two pairs are left as they
    // are. Returns 0.
    int cluster_filter(std::list<featurepair>& pairs);
    // Central differences of img into mag and ori (created with img's size):
    // gy = (img(i - 1, j) - img(i + 1, j)) / 2, gx = (img(i, j - 1) - img(i, j + 1)) / 2,
    // one-sided at the borders and 0 across an image one pixel thick;
    // mag = sqrt(gy^2 + gx^2), ori = atan2(gy, gx). A difference that is not a number
    // is reported and ends the process through the image's NaN guard. Returns 0.
    int calc_magori(image2d& img, image2d* mag, image2d* ori);
    // Prints "avg score: " and the mean distance over all ordered pairs of this
    // object's descriptors, each with itself included. Returns 0.
    int selfsearch();
    // Frees everything the object holds. Returns 0.
    int clear();
    // Frees the scale records and gradient images, keeping the descriptors. Returns 0.
    int clearimages();
};

// The order of the candidate sort: a.score < b.score.
bool featurepair_score_cmp(imagesift::featurepair a, imagesift::featurepair b);

#endif
