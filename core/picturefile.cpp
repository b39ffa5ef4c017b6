/*
 * Writes a picture through a partial file that then takes the final name, or hands it to the open
 * picture set. write_picture_file picks the route and lets errors out as exceptions; the
 * writepicture forms turn the library's exceptions into a log line and -1.
 */
#include "picturefile.h"

#include <filesystem>
#include <iostream>

#include "pictureset.h"
#include "replacefile.h"

std::exception_ptr write_picture_as(Magick::Image& picture, const std::string& format, const std::string& file)
{
    try {
        picture.write(format + ":" + file);
    } catch (Magick::Warning&) {
        // The picture was written; the library only has something to say about it.
        return std::current_exception();
    }
    return nullptr;
}

void write_picture_file(Magick::Image& picture, const std::string& path)
{
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    const size_t dot = name.rfind('.');
    const size_t colon = path.find(':');
    // Without a usable extension, as in "name", ".png" or "name.", or with a colon before the
    // first slash, as in "png:a/b", the path goes to the library unchanged.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
        (colon != std::string::npos && colon < path.find('/'))) {
        picture.write(path);
        return;
    }
    const std::string extension = name.substr(dot + 1);
    if (pictureset* set = pictureset::opened()) {
        set->stage(picture, extension, path);
        return;
    }
    replacefile target(path);
    const std::exception_ptr warning = write_picture_as(picture, extension, target.partial());
    if (target.commit() != 0)
        throw Magick::ErrorBlob(target.error());
    // Rethrown only after the commit, so that a warning does not cost the picture.
    if (warning)
        std::rethrow_exception(warning);
}

int writepicture(Magick::Image& picture, const char* name)
{
    return writepicture(picture, name, std::cout);
}

int writepicture(Magick::Image& picture, const char* name, std::ostream& log)
{
    try {
        write_picture_file(picture, name);
    } catch (Magick::Exception& e) {
        log << "ERROR writing " << name << ": " << e.what() << "\n";
        return -1;
    }
    return 0;
}
