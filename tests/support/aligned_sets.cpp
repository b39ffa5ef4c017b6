/*
 * Fills the aligned-set tables of an environment directory with synthetic sets. Both writers
 * follow the same order: open the environment and its tables, create a set, give it an all-ones
 * mask, add its images under slice and channel, then close. A set's id ties these calls together,
 * so the set has to be created before its mask and images can be filed under it.
 */
#include "aligned_sets.h"

#include <gtest/gtest.h>

#include "bdbenv.h"
#include "dbimage.h"
#include "mosaic_fixture.h"
#include "tempdir.h"

namespace {

// The programs' database road, in the storage classes' own terms. The raw tile
// table is made as well, empty: every image database has one, and the programs
// reading sets open it beside them.
void open_sets(bdbenv& env, const std::string& dir, dbalnimage& sets)
{
    env.open(dir);
    dbimage raw;
    raw.init(env.envptr());
    raw.close();
    sets.init(env.envptr());
    env.adddb(&sets);
    env.cleanlog();
}

void close_sets(bdbenv& env, dbalnimage& sets)
{
    // Berkeley DB wants table handles closed before the environment they belong to.
    sets.close();
    env.close();
}

}  // namespace

void write_sets(const std::string& dir, const std::vector<setwindow>& windows,
                std::vector<dbalnimage::image_conn> links)
{
    const int canvas = 400;
    stdout_capture quiet;
    bdbenv env;
    dbalnimage sets;
    open_sets(env, dir, sets);
    std::vector<int> slices = {0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (size_t k = 0; k < windows.size(); k++) {
        std::vector<int> members = {int(k)}, xs = {0}, ys = {0};
        // Masks and images are filed under k below, so the id handed out must be k as well; in a
        // directory that already holds sets this assertion can stop the function.
        ASSERT_EQ(sets.create_align(0, members, xs, ys), int(k));
        image2d mask;
        mask.create(windows[k].h, windows[k].w);
        mask.setall(1);
        sets.set_aligned_mask(int(k), &mask);
    }
    for (int channel = 0; channel <= 2; channel++) {
        for (int slice : slices) {
            image2d c = mosaic_canvas(canvas, canvas, 3, slice, channel);
            for (size_t k = 0; k < windows.size(); k++) {
                const setwindow& s = windows[k];
                // The default lacking of (-1, -1) equals no slice and channel, so nothing is
                // dropped; (5, 1) leaves slice 5 of channel 1 out of this set alone.
                if (std::make_pair(slice, channel) == s.lacking) continue;
                image2d img;
                img.create(s.h, s.w);
                // x offsets rows and y offsets columns: with x = 10 and y = 20, pixel (0, 0) comes
                // from index 10 * 400 + 20 = 4020. The data is indexed directly, so x + h and y +
                // w must not exceed 400.
                for (int i = 0; i < s.h; i++)
                    for (int j = 0; j < s.w; j++)
                        img.data[size_t(i) * s.w + j] = c.data[size_t(s.x + i) * canvas + (s.y + j)];
                sets.add_aligned_image(int(k), slice, channel, &img);
            }
        }
    }
    sets.set_imconnection(0, links);
    close_sets(env, sets);
}

int write_set(const std::string& dir, const std::vector<setslice>& images)
{
    stdout_capture quiet;
    bdbenv env;
    dbalnimage sets;
    open_sets(env, dir, sets);
    std::vector<int> members = {0}, xs = {0}, ys = {0};
    const int aid = sets.create_align(0, members, xs, ys);
    image2d mask;
    if (!images.empty())
        mask.create(images[0].image.height, images[0].image.width);
    mask.setall(1);
    sets.set_aligned_mask(aid, &mask);
    for (const setslice& s : images) {
        image2d img(s.image);
        sets.add_aligned_image(aid, s.slice, s.channel, &img);
    }
    close_sets(env, sets);
    return aid;
}
