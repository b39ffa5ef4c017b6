// stack-pair-register: registers two raw tiles (stacks) of one row with the
// single-threaded particle swarm on slices 15 to 34 of channel 2, each blurred
// strongly before the pair is equalised, and writes previews of the registered pair.
//
// Writes "abc1.jpg" and "abc2.jpg" (the last slice pair after blurring and
// equalisation) and one overlay per slice pair, "result_<k>.png" for k = 0 .. 19 (A
// red, B blue shifted by the translation found), into the current directory. A
// picture that cannot be written is reported and the run ends with status 1; an
// earlier picture of that name stays as it was.

#include <Magick++.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dbimage.h"
#include "frame.h"
#include "image2d.h"
#include "imagealign.h"
#include "missingimage.h"
#include "picturefile.h"
#include "pso.h"
#include "stackequalize.h"
#include "transformation.h"

namespace {

const int kFirstSlice = 15;
const int kSlices = 20;
const int kChannel = 2;
const double kBlur = 25;
const int kParticles = 20;

// The frequency-domain blur rings below 0 near edges and can pass 1 by a little;
// the equaliser takes values in [0, 1] only.
void clamp_unit(image2d& img)
{
    const size_t n = img.npixels();
    for (size_t k = 0; k < n; k++)
        img.data[k] = std::clamp(img.data[k], 0.0, 1.0);
}

}  // namespace

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<int> rowarg("r", "row", "Row", true, 0, "row");
        TCLAP::ValueArg<int> aarg("a", "stacka", "Stack A", true, 0, "stack");
        TCLAP::ValueArg<int> barg("b", "stackb", "Stack B", true, 1, "stack");
        TCLAP::ValueArg<std::string> dbarg(database_option());
        cmd.add(rowarg);
        cmd.add(aarg);
        cmd.add(barg);
        cmd.add(dbarg);
        cmd.parse(argc, argv);
        const int row = rowarg.getValue();
        const int stacka = aarg.getValue(), stackb = barg.getValue();

        bdbenv env;
        dbimage images;
        open_database(env, dbarg.getValue(), {&images}, dbaccess::reading);

        std::vector<std::unique_ptr<image2d>> own;
        std::vector<image2d*> stackA, stackB;
        Magick::Image picture;
        // A picture that cannot be written is reported and the run goes on; it then
        // ends with status 1.
        int status = 0;
        for (int s = kFirstSlice; s < kFirstSlice + kSlices; s++) {
            std::unique_ptr<image2d> a(new image2d), b(new image2d);
            for (auto [stack, img] : {std::make_pair(stacka, a.get()), std::make_pair(stackb, b.get())}) {
                if (images.getimage(row, stack, s, kChannel, *img) != 0) {
                    report_missing_image("tile " + std::to_string(row) + " " + std::to_string(stack),
                                         s, kChannel);
                    close_database(env, {&images});
                    return 1;
                }
            }
            a->gaussian(kBlur);
            clamp_unit(*a);
            b->gaussian(kBlur);
            clamp_unit(*b);
            // One histogram of both slices.
            equalize_pair(*a, *b);
            a->getimage(picture);
            if (writepicture(picture, "abc1.jpg") != 0) status = 1;
            b->getimage(picture);
            if (writepicture(picture, "abc2.jpg") != 0) status = 1;
            stackA.push_back(a.get());
            stackB.push_back(b.get());
            own.push_back(std::move(a));
            own.push_back(std::move(b));
        }
        close_database(env, {&images});

        image2d maskA, maskB;
        maskA.load(stackA[0]);
        maskA.setall(1.0);
        maskB.load(stackB[0]);
        maskB.setall(1.0);
        pso swarm;
        swarm.init(stackA, stackB, maskA, maskB);
        if (swarm.optimize(kParticles, -32, 10, 32, 500, nullptr) != 0)
            return 1;

        double x, y, score;
        if (swarm.getresult(x, y, score) != 0) {
            std::cout << "ERROR the swarm found no cluster\n";
            return 1;
        }
        std::vector<transformation> results;
        swarm.getresult(results);
        for (const transformation& t : results)
            std::cout << t.score << "\n";

        for (int j = 0; j < kSlices; j++) {
            imagealign overlay;
            Magick::Image out;
            if (overlay.write(*stackA[j], *stackB[j], imagealign::transform{x, y}, out) != 0)
                return 1;
            char name[32];
            std::snprintf(name, sizeof name, "result_%u.png", (unsigned)j);
            if (writepicture(out, name) != 0) status = 1;
        }
        std::cout << "transformation: " << x << " " << y << " " << score << "\n";
        return status;
    });
}
