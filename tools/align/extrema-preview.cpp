// Shows where the scale-space detector finds keypoints on one slice of one channel of
// an aligned set: the slice, stretched to the full grey range, with a red circle round
// every kept keypoint, as "output.png"; the detector leaves its nine blurs as
// "sspscale0.png" to "sspscale8.png". The ten pictures are one result: they replace
// the earlier ones together, once all are written. An unknown set or channel, a slice
// that cannot be read or a picture that cannot be written ends the run with an ERROR
// line and status 1; a picture that cannot be written replaces none of the ten.
// --median is read but not used.

#include <Magick++.h>

#include <iostream>
#include <string>

#include "dbalnimage.h"
#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "missingimage.h"
#include "picturefile.h"
#include "pictureset.h"
#include "scalespace.h"
#include "settools.h"

namespace {

const double kBaseBlur = 0.005;
const size_t kPictureQuality = 15;  // PNG: zlib level 1, adaptive filtering

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<int> aidarg("a", "aid", "tile id", true, 0, "id");
        TCLAP::ValueArg<int> medianarg("m", "median", "median filter size", true, 0, "filter size");
        TCLAP::ValueArg<int> idarg("i", "id", "image d", true, 0, "0");
        TCLAP::ValueArg<int> channelarg("c", "channel", "channel", true, 0, "0");
        TCLAP::ValueArg<std::string> dbarg(database_option());
        cmd.add(aidarg);
        cmd.add(idarg);
        cmd.add(channelarg);
        cmd.add(medianarg);
        cmd.add(dbarg);
        bdbenv env;
        dbimage images;
        dbalnimage sets;
        cmd.parse(argc, argv);

        open_database(env, dbarg.getValue(), {&images, &sets}, dbaccess::reading);
        const int aid = aidarg.getValue();
        const int slice = idarg.getValue();
        const int channel = channelarg.getValue();
        int status = 1;
        if (check_set(sets, aid, nullptr, {channel})) {
            image2d img;
            if (sets.get_aligned_image(aid, slice, channel, &img) != 0) {
                report_missing_image("set " + std::to_string(aid), slice, channel);
            } else {
                Magick::Image picture;
                img.getimage_normalized(picture);
                pictureset pictures;
                scalespace detector;
                int analysed = -1;
                try {
                    analysed = detector.analyze(img, kBaseBlur);
                } catch (Magick::Exception& e) {
                    // A blur picture could not be written; the earlier pictures stay.
                    std::cout << "ERROR writing the blurs sspscale0.png to sspscale8.png: " << e.what() << "\n";
                }
                if (analysed == 0) {
                    std::cout << "printing\n";
                    std::cout.flush();
                    detector.print(picture);
                    picture.quality(kPictureQuality);
                    if (writepicture(picture, "output.png") == 0 && pictures.commit() == 0)
                        status = 0;
                }
            }
        }
        close_database(env, {&sets, &images});
        return status;
    });
}
