#ifndef ALIGNIMAGE_H
#define ALIGNIMAGE_H

#include <pthread.h>

#include <Magick++.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "picturefile.h"

class dbalnimage;
class dbimage;
class image2d;
class tile;

// The hand-over between two bands of rows of one tile's weight image while it is
// smoothed (see alignimage_blend.cpp). The last three rows of the upper band and the
// first three rows of the lower band read each other through the 7 x 7 window, so
// each band updates them only after the other has finished them for the round that
// a plain top-to-bottom sweep would have finished: the lower band waits until the
// upper one is done with round r, the upper one until the lower one is done with
// round r - 1. The counters are read without the mutex; a band that has to wait
// sleeps on cond.
struct alignimage_blend_seam {
    std::atomic<int> upperdone{0};  // rounds the upper band has finished in its last rows
    std::atomic<int> lowerdone{0};  // rounds the lower band has finished in its first rows
    std::atomic<int> waiters{0};    // bands asleep on cond
    std::mutex mutex;
    std::condition_variable cond;
};

// The smoothing work shared by every thread of one addimag_calcblend call (defined in
// alignimage_blend.cpp).
struct alignimage_blend_bands;

// The work description of one of the two blending threads, one per half of the
// rows. Each plans and prints its half and prints its half's progress; the rounds
// themselves run in bands of rows (bands). Created and freed by addimag_calcblend;
// the images and synchronisation objects are borrowed.
struct alignimage_blend_td {
    pthread_t thread;
    std::vector<alignimage_blend_seam*> topmutexes;     // per tile; null: no half above
    std::vector<alignimage_blend_seam*> bottommutexes;  // per tile; null: no half below
    pthread_barrier_t* barrier;
    pthread_mutex_t* printmutex;
    image2d* overlapimage;
    std::vector<image2d*>* weightimages;
    std::vector<double*> weightdata;
    int height;
    int width;
    int rowend;    // the thread's rows: rowstart <= row < rowend
    int rowstart;
    int half;      // 0 for the upper half, 1 for the lower
    // Per tile: the overlap pixels of the thread's rows where the tile has weight,
    // row-major.
    std::vector<std::pair<int, int>>* worklist;
    std::vector<int> toprows;  // entries in the first two rows
    std::vector<int> lastrow;  // index of the first entry of the last row
    int tilecount;
    alignimage_blend_bands* bands;
};

// The aligned sets in memory, level by level, and the engine that builds a new
// level: set assembly from a graph of tiles, threaded blending of the overlaps,
// composition of every slice and channel, and the links between neighbouring sets.
// Translations are in pixels, x along rows and y along columns.
//
// Owns its levels and their sets; the tables are not owned and must stay open while
// the object is used. The object is used from one thread. The blending and the
// composition run parts of their work on threads they start and join before they
// return; the tables are only ever used from the calling thread.
class alignimage {
public:
    struct transrange {
        double xmin;
        double ymin;
        double xmax;
        double ymax;
    };
    // A stored link: the linked set of the same level and its range relative to the
    // owning set.
    struct setconn {
        int aid;
        transrange range;
    };
    // An input edge of set building: indexes into the caller's tile vector; range is
    // the translation of tile `to` relative to tile `from`.
    struct setconn2 {
        int from;
        int to;
        transrange range;
    };
    struct alignjob {
        int aid;
        int other;
        int xmin;
        int ymin;
        int xmax;
        int ymax;
    };
    // One member of a set: a raw tile (a = row, b = column) with its offset in the
    // set; in a set just built above level 0, a = the member set's aid and b = -1.
    struct tileinfo {
        int a;
        int b;
        double x;
        double y;
    };
    struct alignedset {
        int aid = 0;
        int height = 0;
        int width = 0;
        // Newest first; one entry per (a, b).
        std::deque<tileinfo> members;
        std::vector<setconn> links;
        // Puts m before all earlier members unless its (a, b) is already present;
        // returns whether it was added.
        bool addmember(const tileinfo& m);
    };
    struct imageset {
        int level = 0;
        std::map<int, alignedset*> sets;  // owned
        imageset() = default;
        ~imageset();
        imageset(const imageset&) = delete;
        imageset& operator=(const imageset&) = delete;
    };

    typedef std::map<std::pair<int, int>, transrange> linkmap;
    typedef std::vector<std::pair<tile*, transrange>> placedlist;

    std::vector<imageset*> levels;  // levels[i] is level i or null; owned
    dbalnimage* alndb;

    alignimage();
    ~alignimage();
    alignimage(const alignimage&) = delete;
    alignimage& operator=(const alignimage&) = delete;

    // Levels.
    int init(dbalnimage* tables);
    int del();
    // Replaces the levels by every level stored in the tables and prints them.
    int load();
    // One job per link of every set of the level (-1: the highest loaded level).
    int getrowalnjobs(std::vector<alignjob>& jobs, int level);
    // Deletes every set of the iteration from the tables, and its link list.
    int deliteration(int level);
    int delaid(int aid);
    // All levels as Graphviz text on standard output.
    int dotout();
    // Draws the tile boxes of one set onto boxes and writes an unblended preview of its
    // raw tiles as "noblend.png"; -1 after an "ERROR " line when no level holds the
    // aid, the set has no size or the preview cannot be written (the boxes are drawn
    // all the same in that last case).
    int showbox(int aid, Magick::Image& boxes, dbimage* raw, Magick::Image& preview);

    // Set assembly. A segment is made into a set only when every tile holds every
    // image the set will hold (those of its first tile, and slice 0 of channel 0);
    // otherwise each missing image is reported and nothing of the segment is
    // written. Returns 0, or -1 when a segment was left out so or a picture could
    // not be written (both reported); the other segments are built either way.
    int createsets(std::vector<tile*>& tiles, std::vector<setconn2>& edges);
    int mergesets(std::vector<tile*>& tiles, std::vector<setconn2>& edges, int level);
    // Numbers the segments; returns one more than their number.
    int colorsegments(std::vector<int>& colour, std::vector<int>& indegree, linkmap& links);
    int graphdfs(std::vector<int>& colour, linkmap& links, int node, int c);
    // Places the tiles of start's segment (colour[start]) relative to start.
    int caltransforms(int start, std::vector<tile*>& tiles, linkmap& links, placedlist& placed,
                      const std::vector<int>& colour);
    int addtile(int parent, std::vector<tile*>& tiles, linkmap& links, placedlist& placed,
                transrange parentrange, const std::vector<int>& colour);
    // Writes the set's record, unfinished (dbalnimage::setstate), and registers the
    // set in memory; returns its aid.
    int createalignset(int level, placedlist& placed);
    // Composes and stores the set's mask and images, then finishes its record.
    // Returns 0, or -1 when a picture could not be written (reported).
    int addtoimageset(int aid, placedlist& placed, int& height, int& width);
    int fixtransforms(placedlist& placed, std::pair<int, double>& hext,
                      std::pair<int, double>& wext);

    // Blending. Images passed in are of the set's size. preparemerge returns 0, or -1
    // when "immap.png" or "imoverlap.png" could not be written (reported).
    int preparemerge(placedlist& placed, image2d& mask, image2d& overlap,
                     std::pair<int, double>& hext, std::pair<int, double>& wext,
                     std::vector<image2d*>& weights);
    int addimage_mark(image2d& map, image2d& weight, image2d& mask, image2d& overlap,
                      transrange r, int h, int w);
    // Smooths the weights (two threads that plan and report, the rounds in bands of
    // rows on poolthreads() threads), then normalises and checks them.
    int addimag_calcblend(std::vector<image2d*> weights, image2d& mask, image2d& overlap);
    static void* blendthread_start(void* td);
    static int blend_calctodo(alignimage_blend_td* td);
    static int blend_mainloop(alignimage_blend_td* td);
    static int blend_cleanup(alignimage_blend_td* td);
    static double blend_calc(int x, int y, double* data, int h, int w);
    // The plain one-thread smoothing: the same 1000 rounds as the threads, as one
    // top-to-bottom sweep per tile and round. The threads give exactly this result.
    // When progress is given it receives, for rounds 0, 50, ..., 950, the change the
    // upper and then the lower blending thread prints (40 values).
    static int blend_reference(std::vector<image2d*>& weights, image2d& overlap,
                               std::vector<double>* progress = nullptr);
    // Divides the weights by their sum inside the mask and checks that they sum to 1
    // there and to 0 outside (fatal otherwise).
    static int blend_normalize(std::vector<image2d*>& weights, image2d& mask);
    // Composes, stores and writes the picture of one slice of one channel of the set.
    // Returns 0, or -1 when the picture could not be written (reported).
    int createimage(int aid, int slice, int channel, placedlist& placed,
                    std::vector<image2d*>& weights);
    // The same for every (slice, channel) of ids, in that order, the decoding,
    // composing, encoding and pictures on a pool of poolthreads() threads; the
    // tables are used from the calling thread only and the output is that of
    // createimage called for each in turn.
    int createimages(int aid, const std::vector<std::pair<int, int>>& ids, placedlist& placed,
                     std::vector<image2d*>& weights);
    int addimage(image2d* img, image2d* weight, transrange r, image2d& out);
    int calcblending(int x, int y, std::vector<image2d*>& weights, image2d& mask, int h, int w,
                     std::vector<double>& out);

    // Set links.
    int createsetlinks(int level);
    int createlinks(int level, int aida, int aidb);
    int addconnection(alignedset* set, int other, transrange r);
    int savelinks(int level);

    // Starts a blending thread; pthread_create unless a test replaces it.
    static int (*blendthreadcreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

    // Writes img as a grey picture (values clamped to 0..1); a failure to write is
    // reported on standard output (on log in the second form, which any thread may
    // call) and returns -1. Pictures are written with writepicture (picturefile.h).
    static int writegrey(image2d& img, const char* name);
    static int writegrey(const image2d& img, const char* name, std::ostream& log);
    // Starts the image library once, before threads use it.
    static void ensure_magick();

    // Threads for the assembly's CPU work (composing slices, writing pictures, the
    // smoothing rounds); 0, the default, means machine_threads(). Tests set it.
    static int threads;
    static int poolthreads();

private:
    // Stores the set's mask, writes its weight pictures and composes, stores and
    // pictures every (slice, channel) of ids: the output and the table writes of
    // doing so one after the other, the CPU work on a pool of poolthreads() threads.
    int storeset(int aid, image2d& mask, const std::vector<std::pair<int, int>>& ids,
                 placedlist& placed, std::vector<image2d*>& weights);
    int buildlevel(std::vector<tile*>& tiles, std::vector<setconn2>& edges, int level);
    imageset* getlevel(int level);
};

#endif
