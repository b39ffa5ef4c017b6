#ifndef ALIGNIMAGE_H
#define ALIGNIMAGE_H

#include <pthread.h>

#include <Magick++.h>

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "picturefile.h"

class dbalnimage;
class dbimage;
class image2d;
class tile;

// The hand-over between the two blending threads for one tile's weight image. The
// upper thread's last three rows and the lower thread's first three rows read each
// other through the 7 x 7 window, so each thread updates those rows only after the
// other has finished them for the round that a plain top-to-bottom sweep would have
// finished: the lower thread waits until the upper one is done with round r, the
// upper one until the lower one is done with round r - 1. Guarded by mutex.
struct alignimage_blend_seam {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int upperdone;  // rounds the upper thread has finished in its last rows
    int lowerdone;  // rounds the lower thread has finished in its first rows
};

// The work description of one blending thread. Created and freed by
// addimag_calcblend; the images and synchronisation objects are borrowed.
struct alignimage_blend_td {
    pthread_t thread;
    std::vector<alignimage_blend_seam*> topmutexes;     // per tile; null: no thread above
    std::vector<alignimage_blend_seam*> bottommutexes;  // per tile; null: no thread below
    pthread_barrier_t* barrier;
    pthread_mutex_t* printmutex;
    image2d* overlapimage;
    std::vector<image2d*>* weightimages;
    std::vector<double*> weightdata;
    int height;
    int width;
    int rowend;    // the thread's rows: rowstart <= row < rowend
    int rowstart;
    // Per tile: the overlap pixels of the thread's rows where the tile has weight,
    // row-major.
    std::vector<std::pair<int, int>>* worklist;
    std::vector<int> toprows;  // entries in the first two rows
    std::vector<int> lastrow;  // index of the first entry of the last row
    std::vector<int> seamtop;      // entries in the first three rows
    std::vector<int> seambottom;   // index of the first entry of the last three rows
    int tilecount;
};

// The aligned sets in memory, level by level, and the engine that builds a new
// level: set assembly from a graph of tiles, two-thread blending of the overlaps,
// composition of every slice and channel, and the links between neighbouring sets.
// Translations are in pixels, x along rows and y along columns.
//
// Owns its levels and their sets; the tables are not owned and must stay open while
// the object is used. The object is used from one thread; only addimag_calcblend
// starts threads, and joins them before it returns.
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
    // raw tiles as "noblend.png"; -1 when no level holds the aid.
    int showbox(int aid, Magick::Image& boxes, dbimage* raw, Magick::Image& preview);

    // Set assembly.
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
    int createalignset(int level, placedlist& placed);
    int addtoimageset(int aid, placedlist& placed, int& height, int& width);
    int fixtransforms(placedlist& placed, std::pair<int, double>& hext,
                      std::pair<int, double>& wext);

    // Blending. Images passed in are of the set's size.
    int preparemerge(placedlist& placed, image2d& mask, image2d& overlap,
                     std::pair<int, double>& hext, std::pair<int, double>& wext,
                     std::vector<image2d*>& weights);
    int addimage_mark(image2d& map, image2d& weight, image2d& mask, image2d& overlap,
                      transrange r, int h, int w);
    // Smooths the weights in two threads, then normalises and checks them.
    int addimag_calcblend(std::vector<image2d*> weights, image2d& mask, image2d& overlap);
    static void* blendthread_start(void* td);
    static int blend_calctodo(alignimage_blend_td* td);
    static int blend_mainloop(alignimage_blend_td* td);
    static int blend_cleanup(alignimage_blend_td* td);
    static double blend_calc(int x, int y, double* data, int h, int w);
    // The plain one-thread smoothing: the same 1000 rounds as the two threads, as one
    // top-to-bottom sweep per tile and round. The threads give exactly this result.
    static int blend_reference(std::vector<image2d*>& weights, image2d& overlap);
    // Divides the weights by their sum inside the mask and checks that they sum to 1
    // there and to 0 outside (fatal otherwise).
    static int blend_normalize(std::vector<image2d*>& weights, image2d& mask);
    int createimage(int aid, int slice, int channel, placedlist& placed,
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
    // reported on standard output and returns -1. Pictures are written with
    // writepicture (picturefile.h).
    static int writegrey(image2d& img, const char* name);

private:
    int buildlevel(std::vector<tile*>& tiles, std::vector<setconn2>& edges, int level);
    imageset* getlevel(int level);
};

#endif
