#ifndef GLCPIMAGE_H
#define GLCPIMAGE_H

// A two-class map of one image, pixel by pixel: +1 the first class (the models
// answered a class other than 0, or a red pixel of a loaded picture), -1 the second
// (class 0, a pixel outside the region, a window that leaves the image, a blue or
// grey pixel), 0 a pixel not visited.
//
//     GLCPimage classes;
//     GLCP::mask m = {1, 1, 0, 0, 1};          // entropy, contrast and the mean
//     if (classes.classifyimage(&slice, &models, m, 1, nullptr) == 0) {
//         classes.overlay(picture);            // red and blue
//     }
//
// classifyimage runs exactly eight threads. Thread t visits the linear pixel indices
// t x step + j x 8 x step (row-major), so together they visit every step-th pixel
// once; each writes only its own pixels of the map and takes no lock. Each thread
// computes the co-occurrence window of every pixel it visits (window size 14) with a
// window that moves from pixel to pixel (GLCPsliding), and lets the model set pick
// the class of the window's feature series (dbhmm::classify_t). Nothing in a
// thread's pixel loop allocates or locks. The threads print their progress lines
// without a lock of their own, each line in one write: lines of different threads
// come in any order but whole.

#include <pthread.h>

#include <atomic>

#include "GLCP.h"
#include "dbhmm.h"
#include "image2d.h"

namespace Magick {
class Image;
}

class GLCPimage {
public:
    // The work of one classification thread.
    struct thread_d {
        pthread_t id;             // filled when the thread is started
        image2d* source;          // image to classify (shared, read only)
        image2d* classmap;        // the object's class map (each thread its own pixels)
        image2d* roi;             // region of interest of the source's size, or null
        GLCP::mask mask;          // the caller's selection of statistics
        dbhmm* models;            // the model set (shared, read only)
        dbhmm::thread_d scratch;  // this thread's buffers for dbhmm::classify_t
        int mod;                  // number of threads, 8
        int step;                 // pixel step
        int start;                // first linear pixel index: thread number x step
        std::atomic<int>* stop;   // set when the run is abandoned; threads then end early
    };

    image2d* source;  // image of the last classifyimage; not owned
    image2d classmap;
    dbhmm* models;    // model set of the last classifyimage; not owned
    // How classifyimage starts its threads (pthread_create). Tests use it to make a
    // start fail.
    int (*threadstart)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

    GLCPimage();
    ~GLCPimage();
    GLCPimage(const GLCPimage&) = delete;
    GLCPimage& operator=(const GLCPimage&) = delete;

    // Classifies every step-th pixel of source (values in [0, 1]) into classmap with
    // eight threads; roi, when not null, limits the work to its pixels above 0.5.
    // models has been loaded. Returns 0; -1 after an "ERROR " line when the run is
    // refused or abandoned: a step below 1, a roi of another size than source, a
    // mask of 7 values a step (two statistics and the mean) with a model of another
    // dimension, or a thread that cannot be started or joined. A mask that does not
    // give 7 values a step ends the process in the first thread that meets a window
    // ("ERROR fj;klafkldns").
    long classifyimage(image2d* source, dbhmm* models, GLCP::mask& mask, int step, image2d* roi);
    // Replaces classmap by a majority vote over discs of radius r: +1 where more
    // pixels of the disc are above 0.5 than below -0.5, else -1 (a tie too); pixels
    // whose disc would leave the map (one column more on the left) become 0.
    long classify_vote(int r);
    // Makes classmap from a picture: +1 where red is above blue, else -1.
    long load(Magick::Image& picture);
    // Paints "red" where the class is above 0.5 and "blue" where it is below -0.5.
    // Returns 0, or -1 after an "ERROR " line when the picture is smaller than the
    // map.
    long overlay(Magick::Image& picture);
    // Grey shade s of each pixel becomes s / 2 + 1/2 where the class is above 0, and
    // s / 2 elsewhere. Returns 0, or -1 after an "ERROR " line when the picture is
    // smaller than the map.
    long seperate_histogram(Magick::Image& picture);

    // Thread entry: prints "thread <id> started", then runs GLCPimstart.
    static void* pt_GLCPimstart(void* description);
    // The pixel loop of one thread.
    static long GLCPimstart(GLCPimage::thread_d* description);
};

#endif
