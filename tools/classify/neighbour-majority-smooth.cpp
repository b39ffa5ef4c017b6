// Smooths a two-class picture (red over blue, as the Markov labellers paint it) by a
// majority vote over a disc round every pixel, and writes it red and blue on black.
// No database is used.

#include <Magick++.h>

#include <iostream>
#include <string>

#include "GLCPimage.h"
#include "frame.h"
#include "picturefile.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> imagearg("i", "image", "image", true, "", "0");
        TCLAP::ValueArg<std::string> outarg("o", "outimage", "image", true, "", "0");
        TCLAP::ValueArg<int> radiusarg("r", "radius", "radius", true, 1, "the model number to use");
        cmd.add(imagearg);
        cmd.add(outarg);
        cmd.add(radiusarg);
        cmd.parse(argc, argv);

        const int radius = radiusarg.getValue();
        if (radius < 1) {
            // A disc of radius 0 or less holds no pixel: every vote would be a tie.
            std::cout << "ERROR radius " << radius << " is below 1\n";
            return 1;
        }
        Magick::Image picture;
        picture.read(imagearg.getValue());
        GLCPimage classes;
        classes.load(picture);
        classes.classify_vote(radius);
        Magick::Image out(Magick::Geometry(picture.columns(), picture.rows()), Magick::Color("black"));
        if (classes.overlay(out) != 0)
            return 1;
        return writepicture(out, outarg.getValue().c_str()) == 0 ? 0 : 1;
    });
}
