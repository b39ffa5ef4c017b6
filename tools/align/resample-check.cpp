// Reduces a picture by a factor, samples the reduction back up to the input size
// and writes the result as "lowresitr.png", to show what the low-resolution
// reduction and the bilinear sampling do.

#include <Magick++.h>

#include <iostream>

#include "frame.h"
#include "image2d.h"
#include "picturefile.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<int> ratioarg("r", "ratio", "ratio", true, 0, "ratio");
        TCLAP::ValueArg<std::string> imagearg("i", "image", "input image", true, "", "image");
        cmd.add(ratioarg);
        cmd.add(imagearg);
        cmd.parse(argc, argv);

        const int ratio = ratioarg.getValue();
        if (ratio < 1) {
            std::cout << "ERROR ratio " << ratio << " is below 1\n";
            return 1;
        }
        Magick::Image picture;
        picture.read(imagearg.getValue());
        image2d img;
        img.load(picture, 4);
        const int R = img.height, C = img.width;
        if (R / ratio < 1 || C / ratio < 1) {
            std::cout << "ERROR ratio " << ratio << " leaves nothing of a " << R << "x" << C << " image\n";
            return 1;
        }

        image2d low;
        low.loadlowres(&img, ratio);
        for (int i = 0; i < R; i++)
            for (int j = 0; j < C; j++)
                img.data[(size_t)i * C + j] =
                    low.getpixelb((double)i / R * low.height, (double)j / C * low.width);

        img.getimage(picture);
        write_picture_file(picture, "lowresitr.png");
        return 0;
    });
}
