// Writes one slice of one channel of a raw tile as a picture equalised by the image
// library, under the name given with -o.

#include <Magick++.h>

#include <iostream>

#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "picturefile.h"

namespace {

// The image library picks the picture format from the name's extension.
bool has_extension(const std::string& name)
{
    // A dot counts only behind the last slash and past the first character of the base name, with
    // something after it. For "out.d/pic" slash is 5, base 6 and dot 3, so the name is refused;
    // ".png" fails because dot equals base, and "pic." because nothing follows the dot.
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return dot != std::string::npos && dot > base && dot + 1 < name.size();
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<int> xarg("x", "stackx", "Stack x", true, 0, "stack");
        TCLAP::ValueArg<int> yarg("y", "stacky", "Stack y", true, 0, "stack");
        // Despite its help text, this number is used as the slice within the stack.
        TCLAP::ValueArg<int> idarg("i", "id", "image d", true, 0, "0");
        TCLAP::ValueArg<int> channelarg("c", "channel", "channel", true, 0, "0");
        TCLAP::ValueArg<std::string> outarg("o", "output", "image output", false, "output.png",
                                            "output file name");
        cmd.add(dbarg);
        cmd.add(xarg);
        cmd.add(yarg);
        cmd.add(channelarg);
        cmd.add(idarg);
        cmd.add(outarg);
        cmd.parse(argc, argv);

        const std::string output = outarg.getValue();
        // The name is checked before the database is opened, so this return has nothing to close.
        if (!has_extension(output)) {
            std::cout << "ERROR output name " << output << " has no extension to choose a picture format\n";
            return 1;
        }

        bdbenv env;
        dbimage images;
        open_database(env, dbarg.getValue(), {&images}, dbaccess::reading);

        const int x = xarg.getValue(), y = yarg.getValue();
        const int slice = idarg.getValue(), channel = channelarg.getValue();
        image2d img;
        // A nonzero result means img holds no usable slice. The environment is open by now, so
        // this early return has to close it first, as the normal end does.
        if (images.getimage(x, y, slice, channel, img) != 0) {
            std::cout << "ERROR no image of stack " << x << ":" << y << " slice " << slice << " channel "
                      << channel << " in the database\n";
            close_database(env, {&images});
            return 1;
        }
        Magick::Image picture;
        img.getimage(picture);
        // Equalising changes only the picture, after the conversion; img keeps the grey levels
        // read from the database.
        picture.equalize();
        write_picture_file(picture, output);

        close_database(env, {&images});
        return 0;
    });
}
