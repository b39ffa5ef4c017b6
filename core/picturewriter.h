#ifndef PICTUREWRITER_H
#define PICTUREWRITER_H

#include <Magick++.h>

// Writes picture to the file name (the format follows the name's extension). A
// failure to write is reported on standard output ("ERROR writing <name>: <why>")
// and returns -1; 0 after a successful write.
int writepicture(Magick::Image& picture, const char* name);

#endif
