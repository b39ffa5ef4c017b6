// Aligned-set levels: loading, jobs, deletion, Graphviz text and the overview
// picture. Set assembly, blending and links are in the alignimage_*.cpp files.

#include "alignimage.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <iostream>
#include <list>
#include <mutex>

#include "clampedint.h"
#include "dbalnimage.h"
#include "dbimage.h"
#include "fatal.h"
#include "image2d.h"
#include "picturefile.h"
#include "tile.h"

namespace {

const int kTileCode = 32;          // level-0 member code: row * 32 + column
const int kBoxSize = 512;          // the overview draws every member as 512 x 512
const int kPreviewSlice = 10;
const double kPreviewTop = 0.0625;

}  // namespace

// The scan over all members keeps the first offset given for a tile: adding (2, 3) at x 10 and
// later at x 14 leaves it at x 10 and returns false. The load depends on this when two member sets
// share a raw tile.
bool alignimage::alignedset::addmember(const tileinfo& m)
{
    for (const tileinfo& e : members)
        if (e.a == m.a && e.b == m.b) return false;
    members.push_front(m);
    return true;
}

alignimage::imageset::~imageset()
{
    for (auto& s : sets) delete s.second;
}

alignimage::alignimage() : alndb(nullptr) {}

alignimage::~alignimage()
{
    del();
}

int alignimage::init(dbalnimage* tables)
{
    alndb = tables;
    return 0;
}

// The destructor of each level deletes its sets, so this frees everything the object owns. Empty
// slots are null and harmless to delete. alndb is left as it is, so load can call this first and
// go on reading.
int alignimage::del()
{
    for (imageset* l : levels) delete l;
    levels.clear();
    return 0;
}

// Null stands both for a level out of range and for a slot createalignset left empty below a
// higher level, so callers need only one test.
alignimage::imageset* alignimage::getlevel(int level)
{
    if (level < 0 || level >= static_cast<int>(levels.size())) return nullptr;
    return levels[level];
}

// Levels are read from 0 upwards, because a set above level 0 takes its raw tiles from the level
// below, which must already be in memory. Pointers into the old levels are invalid after the call.
int alignimage::load()
{
    del();
    std::vector<int> aids;
    std::vector<int> members;
    std::vector<int> xs;
    std::vector<int> ys;
    for (int level = 0;; level++) {
        alndb->get_align_sets(level, aids);
        // The first level without sets ends the load, so anything stored above a gap stays unread.
        if (aids.empty()) break;
        imageset* current = new imageset;
        current->level = level;
        levels.push_back(current);
        for (int aid : aids) {
            // A second set under the same aid would replace the first one's pointer in the map,
            // and the first would never be freed.
            if (current->sets.count(aid)) {
                std::cout << "duplicated aid: " << aid << "\n";
                for (int a : aids) std::cout << a << " ";
                std::cout << "\n";
                fatal_exit(1);
            }
            alignedset* set = new alignedset;
            set->aid = aid;
            current->sets[aid] = set;
            tile t;
            t.init(aid, alndb);
            t.getsize(set->height, set->width);

            int iteration = 0;
            alndb->get_alignedset_data(aid, iteration, members, xs, ys);
            std::cout << "aid: " << aid << " " << iteration;
            for (size_t i = 0; i < members.size(); i++) {
                if (iteration < 1) {
                    // The member code splits into row and column: 101 gives row 101 / 32 = 3 and
                    // column 101 % 32 = 5.
                    set->addmember(
                        tileinfo{members[i] / kTileCode, members[i] % kTileCode, double(xs[i]),
                                 double(ys[i])});
                    continue;
                }
                // A member set missing from the level below contributes nothing.
                imageset* below = getlevel(iteration - 1);
                if (!below) continue;
                auto found = below->sets.find(members[i]);
                if (found == below->sets.end()) continue;
                // Sets of the level below are already flattened to raw tiles, so one step is
                // enough at any level. Offsets add up: a member set at x 100 holding a tile at x
                // 20 puts that tile at x 120.
                for (const tileinfo& e : found->second->members)
                    set->addmember(tileinfo{e.a, e.b, xs[i] + e.x, ys[i] + e.y});
            }
            for (const tileinfo& e : set->members)
                std::cout << " (" << e.a << ", " << e.b << " : " << e.x << " " << e.y << ")";
            std::cout << "\n";
        }
        std::vector<dbalnimage::image_conn> stored;
        alndb->get_imconnection(level, stored);
        for (const dbalnimage::image_conn& c : stored) {
            auto owner = current->sets.find(c.aid);
            // A stored link whose owning set is not in this level is dropped; the linked set
            // itself is not looked up.
            if (owner == current->sets.end()) continue;
            owner->second->links.push_back(
                setconn{c.other, transrange{double(c.xmin), double(c.ymin), double(c.xmax),
                                            double(c.ymax)}});
        }
    }
    dotout();
    return 0;
}

int alignimage::getrowalnjobs(std::vector<alignjob>& jobs, int level)
{
    jobs.clear();
    // With nothing loaded, -1 stays -1 here, getlevel returns null and the job list comes back
    // empty.
    if (level == -1) level = static_cast<int>(levels.size()) - 1;
    imageset* current = getlevel(level);
    if (!current) return 0;
    // Jobs come in ascending order of the owning aid, and within a set in the order of its links.
    for (const auto& s : current->sets) {
        for (const setconn& l : s.second->links) {
            jobs.push_back(alignjob{s.first, l.aid, truncated(l.range.xmin),
                                    truncated(l.range.ymin), truncated(l.range.xmax),
                                    truncated(l.range.ymax)});
        }
    }
    return 0;
}

// The sets to delete are taken from the tables, not from memory. The loaded levels keep their
// copies until load or del is called.
int alignimage::deliteration(int level)
{
    std::vector<int> aids;
    alndb->get_align_sets(level, aids);
    for (int aid : aids) {
        std::cout << "deleting stack: " << aid << "\n";
        alndb->deleteaid(aid);
    }
    alndb->deleteconnection(level);
    return 0;
}

int alignimage::delaid(int aid)
{
    return alndb->deleteaid(aid);
}

int alignimage::dotout()
{
    std::cout << "digraph G{\n";
    for (size_t i = 0; i < levels.size(); i++) {
        imageset* current = levels[i];
        // Building a level without the ones below it leaves null slots, which are skipped here.
        if (!current) continue;
        std::cout << "subgraph cluster_level" << i << " {\n";
        std::cout << "label=\"iteration " << current->level << "\";\n";
        for (const auto& s : current->sets) {
            const alignedset* set = s.second;
            std::cout << "S" << set->aid << " [shape=\"record\" label=\"{ {" << set->aid
                      << " | size: " << set->height << "x" << set->width << "} | { ";
            for (const tileinfo& e : set->members) std::cout << e.a << " " << e.b << " | ";
            std::cout << "} }\"];\n";
        }
        for (const auto& s : current->sets) {
            const int aid = s.first;
            for (const setconn& l : s.second->links) {
                // Only the side with the smaller aid draws a link, so a pair linked both ways gets
                // one range node and one path instead of two.
                if (l.aid <= aid) continue;
                std::cout << "TS" << aid << "_" << l.aid << " [shape=\"circle\" label=\"("
                          << l.range.xmin << " " << l.range.xmax << ")\\n(" << l.range.ymin
                          << " " << l.range.ymax << ")\"];\n";
                std::cout << "S" << aid << " -> TS" << aid << "_" << l.aid << ";\n";
                std::cout << "TS" << aid << "_" << l.aid << " -> S" << l.aid << ";\n";
            }
        }
        std::cout << "}\n";
    }
    std::cout << "}\n";
    return 0;
}

// Neither of the caller's images is touched until the set is found and has a size. Offsets are
// shifted by their smallest value, since a set's tiles may lie at negative offsets from its start
// tile.
int alignimage::showbox(int aid, Magick::Image& boxes, dbimage* raw, Magick::Image& preview)
{
    alignedset* set = nullptr;
    for (imageset* l : levels) {
        if (!l) continue;
        auto found = l->sets.find(aid);
        if (found != l->sets.end()) {
            set = found->second;
            break;
        }
    }
    if (!set) {
        std::cout << "did not fin anyting\n" << "aid = " << aid << "\n";
        std::cout << "ERROR set " << aid << " is in no level of the aligned sets: nothing is drawn\n";
        return -1;
    }
    const int height = set->height;
    const int width = set->width;
    std::cout << "aid: " << aid << " (" << height << " " << width << ")\n";
    // This must come before the casts to size_t, which would turn a negative side into a huge one.
    if (height <= 0 || width <= 0) {
        std::cout << "ERROR set " << aid << " has no image to draw\n";
        return -1;
    }

    Magick::Geometry size(static_cast<size_t>(width), static_cast<size_t>(height));
    preview = Magick::Image(size, Magick::Color("black"));
    preview.type(Magick::TrueColorType);
    boxes = Magick::Image(size, Magick::Color("black"));
    boxes.type(Magick::TrueColorType);
    Magick::PixelPacket* pixels = preview.getPixels(0, 0, width, height);

    int minx = 10000;
    int miny = 10000;
    for (const tileinfo& e : set->members) {
        if (e.x < minx) minx = truncated(e.x);
        if (e.y < miny) miny = truncated(e.y);
    }
    std::list<Magick::Drawable> rectangles;
    for (const tileinfo& e : set->members) {
        const int dx = truncated(e.x - minx);
        const int dy = truncated(e.y - miny);
        std::cout << "drawing box at " << dy << " " << dx << "\n";
        // In this code x runs along rows, while the drawing library takes the horizontal
        // coordinate first, so the column offset dy leads.
        rectangles.push_back(Magick::DrawableRectangle(dy, dx, dy + kBoxSize, dx + kBoxSize));
        image2d red;
        image2d blue;
        raw->getimage(e.a, e.b, kPreviewSlice, 3, red);
        raw->getimage(e.a, e.b, kPreviewSlice, 2, blue);
        red.normalize(0, kPreviewTop);
        blue.normalize(0, kPreviewTop);
        for (int i = 0; i < kBoxSize; i++) {
            // The sum is made in 64 bits so that a large offset cannot overflow, and rows outside
            // the picture are skipped because pixels is indexed without any check.
            const long long row = static_cast<long long>(i) + dx;
            if (row < 0 || row >= height) continue;
            for (int j = 0; j < kBoxSize; j++) {
                const long long col = static_cast<long long>(j) + dy;
                if (col < 0 || col >= width) continue;
                Magick::PixelPacket& p = pixels[row * width + col];
                // Pixels are overwritten, not blended. Members are listed newest first, so where
                // tiles overlap the one added earliest is drawn last and stays visible.
                p.red = static_cast<Magick::Quantum>(red.getpixel(i, j) * 65535);
                p.blue = static_cast<Magick::Quantum>(blue.getpixel(i, j) * 65535);
                p.green = 0;
            }
        }
    }
    // Changes made through the pixel pointer have to be synced back to the image before it is
    // written.
    preview.syncPixels();
    // A preview that cannot be written is reported; the boxes are still drawn for the
    // caller, and the call then fails.
    const int written = writepicture(preview, "noblend.png");

    boxes.strokeColor(Magick::Color("red"));
    boxes.fillColor(Magick::Color(0, 65535, 0, 49151));
    boxes.strokeWidth(5);
    // All rectangles are drawn in one call, after the stroke and fill settings that apply to them.
    boxes.draw(rectangles);
    return written == 0 ? 0 : -1;
}

int alignimage::writegrey(image2d& img, const char* name)
{
    return writegrey(img, name, std::cout);
}

// An image without data and an exception from the picture library end the same way, with one line
// on log and -1, so no library exception leaves this function and a caller on a pool thread can
// carry on.
int alignimage::writegrey(const image2d& img, const char* name, std::ostream& log)
{
    try {
        Magick::Image picture;
        if (img.getimage(picture) != 0) {
            log << "ERROR writing " << name << ": empty image\n";
            return -1;
        }
        write_picture_file(picture, name);
    } catch (Magick::Exception& e) {
        log << "ERROR writing " << name << ": " << e.what() << "\n";
        return -1;
    }
    return 0;
}

void alignimage::ensure_magick()
{
    // Programs start the library themselves; starting it again does nothing. The
    // library sets up a coder, its colour names and the like on first use, unguarded:
    // one tiny picture written to a scratch file here does that before threads write
    // theirs.
    static std::once_flag started;
    std::call_once(started, [] {
        Magick::InitializeMagick(nullptr);
        // mkstemp replaces the X characters in place, so the name has to be a writable array.
        char name[] = "/tmp/alignimagepng.XXXXXX";
        const int fd = mkstemp(name);
        // Failing here only skips the warm-up. The function still counts as having run, so
        // call_once does not try again.
        if (fd < 0) return;
        // Only the reserved name is needed, as the library opens the file itself.
        close(fd);
        try {
            Magick::Image tiny(Magick::Geometry(1, 1), Magick::Color("black"));
            // The scratch name has no extension, so the prefix is what selects the PNG coder.
            tiny.write(std::string("png:") + name);
        } catch (Magick::Exception&) {
            // The real pictures report what goes wrong.
        }
        unlink(name);
    });
}
