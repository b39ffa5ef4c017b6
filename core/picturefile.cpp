#include "picturefile.h"

#include <iostream>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

void write_picture_file(Magick::Image& picture, const std::string& path)
{
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    const size_t dot = name.rfind('.');
    const size_t colon = path.find(':');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
        (colon != std::string::npos && colon < path.find('/'))) {
        picture.write(path);
        return;
    }
    const std::string extension = name.substr(dot + 1);
    const std::filesystem::path partial =
        p.parent_path() / ("." + name + ".partial-" + std::to_string(getpid()));
    auto replace = [&]() {
        if (std::rename(partial.c_str(), path.c_str()) != 0) {
            std::remove(partial.c_str());
            throw Magick::ErrorBlob("cannot replace " + path);
        }
    };
    try {
        picture.write(extension + ":" + partial.string());
    } catch (Magick::Warning&) {
        // The picture was written; the library only has something to say about it.
        replace();
        throw;
    } catch (...) {
        std::remove(partial.c_str());
        throw;
    }
    replace();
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
