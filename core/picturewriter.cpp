/*
 * Writes a picture straight to its name and turns a library exception into -1.
 */
#include "picturewriter.h"

#include <iostream>

int writepicture(Magick::Image& picture, const char* name)
{
    try {
        picture.write(name);
    } catch (Magick::Exception& e) {
        std::cout << "ERROR writing " << name << ": " << e.what() << "\n";
        return -1;
    }
    return 0;
}
