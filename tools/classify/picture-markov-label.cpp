// Labels a picture file pixel by pixel with a stored Markov model set and writes the
// red and blue class overlay (class.png) and the histogram-separated picture
// (seperated.png). No image database is used.

#include <Magick++.h>

#include <iostream>
#include <string>

#include "GLCPimage.h"
#include "classifierdb.h"
#include "dbhmm.h"
#include "frame.h"
#include "image2d.h"
#include "picturefile.h"
#include "pictureset.h"
#include "statisticoptions.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> sqlitearg("s", "sqlite", "hmm sqlitedb", true, "", "sqlite database");
        TCLAP::ValueArg<std::string> imagearg("i", "image", "image", true, "", "0");
        statistic_options stats("");
        TCLAP::ValueArg<int> midarg("m", "mid", "model number", true, 1, "the model number to use");
        cmd.add(sqlitearg);
        cmd.add(imagearg);
        stats.add(cmd);
        cmd.add(midarg);
        cmd.parse(argc, argv);

        std::cout << "hmmdbdir = \"" << sqlitearg.getValue() << "\"\n";
        // The store is only read: one that does not exist is refused, not made.
        classifierdb store;
        if (store.openexisting(sqlitearg.getValue()) != 0)
            return 1;
        dbhmm models;
        models.init(&store, midarg.getValue(), 0, 0, 0);
        GLCP::mask mask = stats.mask();

        Magick::Image input;
        input.read(imagearg.getValue());
        image2d img;
        if (img.load(input, 4) != 0) {
            std::cout << "ERROR cannot read the pixels of " << imagearg.getValue() << "\n";
            return 1;
        }
        GLCPimage classes;
        if (classes.classifyimage(&img, &models, mask, 1, nullptr) != 0)
            return 1;
        // The two pictures replace the earlier ones together, once both are written.
        pictureset pictures;
        Magick::Image picture;
        img.getimage(picture);
        if (classes.overlay(picture) != 0 || writepicture(picture, "class.png") != 0)
            return 1;
        img.getimage(picture);
        if (classes.seperate_histogram(picture) != 0 || writepicture(picture, "seperated.png") != 0)
            return 1;
        if (pictures.commit() != 0)
            return 1;
        std::cout << "\n";
        models.close();
        store.close();
        return 0;
    });
}
