// Turns the class maps "class<slice id>.tif" of the map colouring into one
// three-dimensional object: the pixels whose map node is special in the map state
// file (and not excluded) become voxels (row, column, slice id); the set is opened
// (eroded, then dilated, with a 3 x 3 x 3 cube) and written as "object.xml"; every
// class map is then painted down to the voxels of the object ("filtered<slice
// id>.png") and the voxels of each slice are counted.
//
// A class map's slice id is the first number in its whole path, directory
// included: the image directory should be given as a relative path without digits.

#include <Magick++.h>
#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "clampedint.h"
#include "frame.h"
#include "object.h"
#include "picturefile.h"
#include "som.h"

namespace {

const int kCoded = 3;  // map coordinates the colours hold
const int kDotRows = 64;

// The names in dir that begin with "class" and contain ".tif", in the order the
// directory gives them, into names. Returns 0, or -1 after an "ERROR " line when
// the directory cannot be read.
int getimages(const std::string& dir, std::vector<std::string>& names)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        std::cout << "ERROR cannot read image directory " << dir << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, 5, "class") == 0 && name.find(".tif") != std::string::npos) {
            std::cout << "found " << name << "\n";
            names.push_back(name);
        }
    }
    closedir(d);
    return 0;
}

// Whether the node a pixel's colour codes is kept: som::checkspecial of the decoded
// coordinates, looked up once per colour code of a map of up to a million codes.
class nodemarks {
public:
    explicit nodemarks(som& m) : map(m), k(kCoded)
    {
        long long n = 1;
        for (int j = 0; j < kCoded; j++)
            n *= (long long)map.dims[j] + 1;
        if (n <= kTable)
            table.assign(size_t(n), -2);
    }

    // The mark of the node coded by the 16-bit channel values.
    int mark(int red, int green, int blue)
    {
        k[0] = rounded(map.dims[0] * double(red) / 65535) - 1;
        k[1] = rounded(map.dims[1] * double(green) / 65535) - 1;
        k[2] = rounded(map.dims[2] * double(blue) / 65535) - 1;
        if (k[0] < 0)
            return 0;  // black: no node
        if (table.empty())
            return map.checkspecial(k);
        // Each coordinate lies in -1 .. dims - 1.
        const size_t at = (size_t(k[0] + 1) * (map.dims[1] + 1) + size_t(k[1] + 1)) * (map.dims[2] + 1) +
                          size_t(k[2] + 1);
        if (table[at] == -2)
            table[at] = map.checkspecial(k);
        return table[at];
    }

private:
    static const long long kTable = 1 << 20;
    som& map;
    std::vector<int> k;
    std::vector<int> table;  // -2 not yet known
};

// One pass over one class map (Magick++ reads it; a file it cannot read ends the
// run). Pass 0 adds the special pixels to the object, pass 1 keeps the pixels the
// object holds and writes the result. Returns false after an "ERROR " line.
bool process(nodemarks& marks, const std::string& path, std::map<int, long>& counts, object& obj, int pass)
{
    Magick::Image picture;
    picture.read(path);

    std::string digits = path;
    for (char& ch : digits)
        if (ch < '0' || ch > '9')
            ch = ' ';
    std::cout << "'" << digits << "'\n";
    errno = 0;
    const long id = std::strtol(digits.c_str(), nullptr, 10);
    std::cout << "processing " << digits << "\n";
    std::cout.flush();
    if (errno == ERANGE || id < INT_MIN || id > INT_MAX) {
        std::cout << "ERROR slice id of " << path << " out of range\n";
        return false;
    }
    const int z = int(id);

    const int rows = int(picture.rows());
    const int cols = int(picture.columns());
    picture.modifyImage();
    Magick::PixelPacket* px = picture.getPixels(0, 0, cols, rows);
    long count = 0;
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
            Magick::PixelPacket& p = px[size_t(r) * cols + c];
            bool keep;
            if (pass == 0) {
                keep = marks.mark(p.red, p.green, p.blue) == 1;
                if (keep)
                    obj.addpixel(r, c, z);
            } else {
                keep = obj.count(r, c, z) == 1;
            }
            if (keep)
                count++;
            else
                p.red = p.green = p.blue = 0;
        }
        if (r % kDotRows == 0) {
            std::cout << ".";
            std::cout.flush();
        }
    }
    std::cout << "\n";
    counts[z] = count;
    picture.syncPixels();
    if (pass == 1) {
        char name[128];
        std::snprintf(name, sizeof name, "filtered%i.png", z);
        if (writepicture(picture, name) != 0)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> xmlarg("x", "xml", "xml som file", true, "", "xml");
        TCLAP::ValueArg<std::string> imagesarg("i", "images", "image directory", true, ".", "directory");
        cmd.add(xmlarg);
        cmd.add(imagesarg);
        cmd.parse(argc, argv);

        som map;
        map.init(nullptr, xmlarg.getValue());
        if (map.ndims < kCoded) {
            std::cout << "ERROR map of " << map.ndims << " dimensions: class maps code three\n";
            return 1;
        }

        // Without its class maps the run has nothing to tally (a mistyped directory,
        // say): it is refused, and an earlier object.xml and its pictures are left as
        // they were.
        const std::string dir = imagesarg.getValue();
        std::vector<std::string> names;
        if (getimages(dir, names) != 0)
            return 1;
        if (names.empty()) {
            std::cout << "ERROR no class maps in " << dir << "\n";
            return 1;
        }
        object obj;
        nodemarks marks(map);
        std::map<int, long> counts;
        bool ok = true;
        for (const std::string& name : names)
            ok = process(marks, dir + "/" + name, counts, obj, 0) && ok;
        std::cout << "total size: " << obj.size() << "\n";
        obj.errode();
        obj.expand();
        std::cout << "final size: " << obj.size() << "\n";
        if (obj.xmlprint("object.xml") != 0)
            ok = false;
        for (const std::string& name : names)
            ok = process(marks, dir + "/" + name, counts, obj, 1) && ok;
        for (const auto& [z, n] : counts)
            std::cout << z << "->" << n << "\n";
        return ok ? 0 : 1;
    });
}
