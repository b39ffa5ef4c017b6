// Classifies the windows of an image file on a grid of 32 pixels with the network
// that neural-net-train saved as "myann.conf" in the current directory, and marks
// every window origin whose output is positive (good texture) red in "blsh.png".
// Window origins whose window leaves the picture carry no texture and stay as they
// are.

#include <Magick++.h>
#include <fann.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "GLCP.h"
#include "fatal.h"
#include "frame.h"
#include "image2d.h"
#include "picturefile.h"
#include "samplefeatures.h"

namespace {

const int kWindow = 14;
const int kGrid = 32;
const char* const kNetworkFile = "myann.conf";
const char* const kOutput = "blsh.png";

struct fann_deleter {
    void operator()(struct fann* ann) const { fann_destroy(ann); }
};

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> imagearg("i", "image", "image", true, "", "0");
        statistic_options stats("");
        cmd.add(imagearg);
        stats.add(cmd);
        cmd.parse(argc, argv);
        GLCP::mask mask = stats.mask();

        Magick::Image picture;
        picture.read(imagearg.getValue());
        image2d img;
        if (img.load(picture, 4) != 0) {
            std::cout << "ERROR cannot read the pixels of " << imagearg.getValue() << "\n";
            return 1;
        }
        picture.type(Magick::TrueColorType);

        std::unique_ptr<struct fann, fann_deleter> ann(fann_create_from_file(kNetworkFile));
        if (!ann) {
            std::cout << "ERROR cannot load the network from " << kNetworkFile << "\n";
            return 1;
        }
        // The network reads exactly as many values as it has inputs.
        const unsigned int inputs = fann_get_num_input(ann.get());
        const int n = selected_count(mask);
        if (static_cast<int>(inputs) != n || fann_get_num_output(ann.get()) < 1) {
            std::cout << "ERROR the network in " << kNetworkFile << " takes " << inputs
                      << " inputs, the flags select " << n << " statistics\n";
            return 1;
        }

        picture.modifyImage();
        const Magick::Color red("red");
        GLCP g;
        std::vector<double> v;
        std::vector<fann_type> in;
        size_t previous = 0;
        for (int r = 0; r < img.height; r += kGrid) {
            for (int c = 0; c < img.width; c += kGrid) {
                // A window that leaves the picture has no co-occurrence data.
                if (g.init(&img, r, c, kWindow) != 0)
                    continue;
                g.meanthetadelta(mask, v);
                if (previous > 0 && v.size() != previous) {
                    std::cout << "ERROR number of features inconsistant\n";
                    fatal_exit(1);
                }
                previous = v.size();
                in.assign(v.begin(), v.end());
                if (fann_run(ann.get(), in.data())[0] > 0)
                    picture.pixelColor(c, r, red);
            }
            std::cout << ".";
            std::cout.flush();
        }
        const int written = writepicture(picture, kOutput);
        std::cout << "\n";
        return written == 0 ? 0 : 1;
    });
}
