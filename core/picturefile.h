#ifndef PICTUREFILE_H
#define PICTUREFILE_H

// Writing picture files so that a failed write leaves nothing behind.

#include <Magick++.h>

#include <exception>
#include <ostream>
#include <string>

// Writes picture to path as Magick::Image::write would (the format chosen by the
// name's extension), but through a hidden partial file in the same directory that
// replaces path only once complete and flushed: a write that fails (no encoder for the
// extension, a full disk, an unwritable place) leaves neither a truncated picture
// nor a 0-byte file, and an older picture at path stays as it was. While a picture
// set is open (pictureset.h) the picture is staged in it and replaces path only with
// the whole set. Throws what Magick::Image::write throws. A path with an explicit
// format prefix ("png:...") is written directly.
void write_picture_file(Magick::Image& picture, const std::string& path);

// Writes picture to file in format (an extension such as "png", whatever file's own
// name) as Magick::Image::write does. Throws the library's errors; a warning, after
// which the picture is written all the same, is returned instead (null without one).
std::exception_ptr write_picture_as(Magick::Image& picture, const std::string& format, const std::string& file);

// Writes picture to the file name as write_picture_file does. A failure to write is
// reported on standard output ("ERROR writing <name>: <why>") and returns -1; 0
// after a successful write.
int writepicture(Magick::Image& picture, const char* name);
// The same, reporting on log instead: any thread may call it.
int writepicture(Magick::Image& picture, const char* name, std::ostream& log);

#endif
