// The co-occurrence window: its keys and bounds, the statistics of small windows
// against values worked out by hand and by an independent script, and the library's
// window against the plain step-by-step form, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "GLCP.h"
#include "glcp_reference.h"
#include "image2d.h"
#include "stdout_death.h"
#include "texture_fixture.h"

namespace {

// Pixels are stored row by row, so (i, j) is at i * cols + j; f gets the row first. As f is a
// plain function pointer, a lambda passed here cannot capture.
image2d filled(int rows, int cols, double (*f)(int, int))
{
    image2d img;
    img.create(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++)
            img.data[size_t(i) * cols + j] = f(i, j);
    return img;
}

// A fixed seed repeats the same pixels on each run. The standard fixes the numbers of mt19937 but
// not those of the distribution, so these images serve only where the expected values are computed
// too, not read from a table.
image2d noise(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    image2d img;
    img.create(rows, cols);
    for (size_t k = 0; k < img.npixels(); k++)
        img.data[k] = u(rng);
    return img;
}

// init takes the centre's row and column and the window size, and returns 0 or -1. The image has
// 40 rows and 30 columns, so that swapped axes would change the outcome of the bounds cases.
TEST(CooccurrenceWindow, KeysBoundsAndSizeFollowTheWindowSize)
{
    image2d img = noise(40, 30, 2);
    GLCP g;
    // Half of 14 is 7, so the window runs from 0 to 14 with both ends included: 15 x 15 pixels.
    ASSERT_EQ(g.init(&img, 7, 7, 14), 0);  // xmin = ymin = 0
    EXPECT_EQ(g.xmin, 0);
    EXPECT_EQ(g.xmax, 14);
    EXPECT_EQ(g.ymin, 0);
    EXPECT_EQ(g.ymax, 14);
    // Deltas are the even numbers below half the window size: 2, 4 and 6 are below 7. The half is
    // not truncated for this; size 9 in the table below has delta 4 because 4 < 4.5.
    EXPECT_EQ(std::vector<int>(g.deltas.begin(), g.deltas.end()), (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(std::vector<int>(g.thetas.begin(), g.thetas.end()),
              (std::vector<int>{0, 225, 450, 675, 900, 1125, 1350, 1575}));
    // 3 deltas x 8 directions give 24 matrices; size() counts four statistics for each and the
    // mean, 4 x 24 + 1 = 97.
    ASSERT_EQ(g.comatrices.size(), 24u);
    EXPECT_EQ(g.size(), 97);
    // Keys by delta, then theta.
    auto it = g.entropymap.begin();
    EXPECT_EQ(it->first, GLCP::key(2, 0));
    EXPECT_EQ((++it)->first, GLCP::key(2, 225));
    EXPECT_EQ((--g.entropymap.end())->first, GLCP::key(6, 1575));

    ASSERT_EQ(g.init(&img, 20, 15, 4), 0);  // 2 < 2 fails: no keys
    EXPECT_TRUE(g.comatrices.empty());
    EXPECT_TRUE(g.deltas.empty());
    EXPECT_TRUE(g.thetas.empty());
    EXPECT_EQ(g.size(), 1);

    struct refused {
        int x, y, winsize;
    } cases[] = {
        {40 - 7, 15, 14},  // xmax would be the row count
        {15, 30 - 7, 14},  // ymax would be the column count
        {6, 15, 14},       // xmin -1
        {15, 6, 14},       // ymin -1
        {15, 15, -2},
    };
    for (const refused& c : cases) {
        // An accepted window comes first, so that there are entries to lose: a refused init must
        // leave none behind.
        ASSERT_EQ(g.init(&img, 7, 7, 14), 0);
        EXPECT_EQ(g.init(&img, c.x, c.y, c.winsize), -1) << c.x << " " << c.y;
        EXPECT_TRUE(g.entropymap.empty());
        EXPECT_TRUE(g.comatrices.empty());
    }
    // Row 32 + 7 = 39 and column 22 + 7 = 29 are the last of the image.
    EXPECT_EQ(g.init(&img, 32, 22, 14), 0);  // the last accepted centre
    image2d none;
    EXPECT_EQ(g.init(&none, 0, 0, 0), -1);
}

// A constant 0.5 is grey level 15.5: every vote is split into four quarters over the
// cells of levels 15 and 16. All black puts the whole weight on one cell, whose
// correlation is 0 / 0.
TEST(CooccurrenceWindow, WindowsOfOneGreyLevel)
{
    image2d half = filled(20, 20, [](int, int) { return 0.5; });
    image2d black = filled(20, 20, [](int, int) { return 0.0; });
    GLCP g;
    ASSERT_EQ(g.init(&half, 9, 10, 14), 0);
    for (auto& item : g.comatrices) {
        const double* m = item.second;
        for (int k = 0; k < 1024; k++) {
            // Cells lie at first level * 32 + second level. With 15.5, half of each vote goes to
            // level 15 and half to 16 on both axes, so four cells get 0.5 x 0.5 = 0.25.
            const bool quarter = k == 15 * 32 + 15 || k == 15 * 32 + 16 || k == 16 * 32 + 15 || k == 16 * 32 + 16;
            ASSERT_EQ(m[k], quarter ? 0.25 : 0.0) << k;
        }
        const GLCP::key& k = item.first;
        // -4 x 0.25 x ln(0.25) = ln(4); the small tolerance allows for rounding.
        EXPECT_NEAR(g.entropymap[k], std::log(4.0), 1e-15);
        // The cells (15, 16) and (16, 15) differ by one level: 0.25 x 1 + 0.25 x 1.
        EXPECT_EQ(g.contrastmap[k], 0.5);
        // Sum of the squared cells: 4 x 0.0625.
        EXPECT_EQ(g.powermap[k], 0.25);
        // The deviations from 15.5 are 0.5 or -0.5, and the four products of equal weight cancel,
        // while the variance stays 0.25, so the quotient is a true 0 and not a NaN.
        EXPECT_EQ(g.correlationmap[k], 0.0);
    }
    EXPECT_EQ(g.mean, 15.5);

    ASSERT_EQ(g.init(&black, 9, 10, 14), 0);
    for (auto& item : g.comatrices) {
        const GLCP::key& k = item.first;
        // Level 0 has no fraction to share out, so one cell holds the whole normalised weight:
        // entropy -1 x ln(1) = 0, power 1. The 1023 empty cells must add nothing to the entropy,
        // though 0 x ln(0) would be NaN in floating point.
        EXPECT_EQ(item.second[0], 1.0);
        EXPECT_EQ(g.entropymap[k], 0.0);
        EXPECT_EQ(g.contrastmap[k], 0.0);
        EXPECT_EQ(g.powermap[k], 1.0);
        EXPECT_TRUE(std::isnan(g.correlationmap[k]));
    }
    EXPECT_EQ(g.mean, 0.0);
}

// Statistics from tests/data/cooccurrence_reference.py (numpy, another summation
// order): checkerboard, ramp and a modular pattern on non-square images.
struct refstat {
    int delta, theta;
    double entropy, contrast, correlation, power;
};
struct refwindow {
    const char* picture;
    // x is the centre's row and y its column, in the order init takes them.
    int winsize, x, y;
    double mean;
    std::vector<refstat> stats;
};
// Figures to check the table by: the checkerboard window covers rows 2 to 16 and columns 4 to 18,
// 113 black and 112 white pixels, so its mean is 31 x 112 / 225 = 15.4311. At (2, 0) a pixel meets
// its own colour in all 15 x 13 = 195 pairs, 98 of one colour and 97 of the other, which gives
// contrast 0, correlation 1 and power (98 x 98 + 97 x 97) / (195 x 195) = 0.500013.
const refwindow kReference[] = {
    {"checkerboard", 14, 9, 11, 15.431111111111111, {
        {2, 0, 0.693134031258392, 0.0, 1.0, 0.5000131492439185},
        {2, 225, 1.9152091771136455, 450.528431555593, -0.649326111447461, 0.1637556655000334},
        {2, 450, 1.56587631777956, 226.3554006432661, 0.05879585964466617, 0.2291025534749405},
        {2, 675, 1.9152091771136415, 450.52843155559276, -0.6493261114474609, 0.16375566550003415},
        {2, 900, 0.693134031258392, 0.0, 1.0, 0.5000131492439185},
        {2, 1125, 1.9152091771136397, 450.52843155559276, -0.6493261114474608, 0.16375566550003454},
        {2, 1350, 1.5658763177795594, 226.35540064326602, 0.05879585964466621, 0.22910255347494055},
        {2, 1575, 1.9152091771136517, 450.5284315555932, -0.6493261114474617, 0.16375566550003195},
        {4, 0, 0.6931288149746025, 0.0, 1.0, 0.5000183654729109},
        {4, 225, 1.7677647166002028, 228.95069947564008, 0.0479976550539408, 0.19440926858546528},
        {4, 450, 1.869005817555458, 77.81094741242194, 0.7271000491639601, 0.17379958895763128},
        {4, 675, 1.7677647166001993, 228.95069947563996, 0.04799765505394104, 0.19440926858546592},
        {4, 900, 0.6931288149746688, 1.865174681370263e-15, 1.0, 0.5000183654729095},
        {4, 1125, 1.767764716600205, 228.95069947564008, 0.047997655053940665, 0.19440926858546487},
        {4, 1350, 1.869005817555458, 77.81094741242194, 0.7271000491639601, 0.17379958895763128},
        {4, 1575, 1.7677647166001789, 228.95069947563962, 0.0479976550539424, 0.1944092685854698},
        {6, 0, 0.6931197454668, 0.0, 1.0, 0.5000274348422495},
        {6, 225, 1.57618068602882, 223.634098541784, 0.07049256196406022, 0.2275591822266891},
        {6, 450, 2.0565837984654354, 130.05057848890533, 0.49465870758739144, 0.13067076156806556},
        {6, 675, 1.5761806860288152, 223.63409854178383, 0.07049256196406004, 0.2275591822266893},
        {6, 900, 0.6931197454668663, 1.865174681370263e-15, 1.0, 0.5000274348422481},
        {6, 1125, 1.5761806860288183, 223.634098541784, 0.07049256196406013, 0.22755918222668933},
        {6, 1350, 2.0565837984654367, 130.0505784889054, 0.494658707587391, 0.1306707615680652},
        {6, 1575, 1.576180686028812, 223.63409854178389, 0.07049256196405987, 0.22755918222668986},
    }},
    {"ramp", 14, 8, 11, 13.078125, {
        {2, 0, 4.383850687565133, 4.089986478365384, 0.8902002069513917, 0.01604666143087554},
        {2, 225, 4.354142507836201, 4.999709507075992, 0.8632755308069789, 0.015852053949985005},
        {2, 450, 4.351734593588038, 4.5642321509951325, 0.8706992196957972, 0.016199207713888962},
        {2, 675, 4.3969427119931, 3.0167928800438233, 0.9221424997838698, 0.014377031753582206},
        {2, 900, 4.331216555563698, 1.2779997996794872, 0.9698688392251649, 0.01565371108478343},
        {2, 1125, 3.745525139144517, 0.36257256050933434, 0.9903108849986816, 0.029398145746969903},
        {2, 1350, 4.063396612771171, 0.8002219731117279, 0.9760500656417875, 0.02007400947571397},
        {2, 1575, 4.332111964195449, 2.3467040312835685, 0.9334116763974912, 0.015166370313272635},
        {4, 0, 4.267965339951263, 15.350671756628788, 0.5660158730145451, 0.01796905836126364},
        {4, 225, 4.206589886657394, 19.00220784492139, 0.45713360076232146, 0.01790462088703512},
        {4, 450, 4.259066254747135, 17.227022001747123, 0.5311037030689801, 0.01745831345635931},
        {4, 675, 4.29517738502665, 11.042158512354794, 0.6987617606678529, 0.016298056857430666},
        {4, 900, 4.4292718812811405, 4.09518525094697, 0.9023725630531182, 0.014908566888698863},
        {4, 1125, 3.7271538680090073, 0.42476440300376006, 0.9864497422563415, 0.029239922495763813},
        {4, 1350, 4.230720653700693, 2.2121379883927506, 0.9243259265894146, 0.0167442825915319},
        {4, 1575, 4.228032747878788, 8.39692379508479, 0.7173420204724948, 0.018277376760454028},
        {6, 0, 4.144116556695565, 34.12096715856482, 0.11375318529304693, 0.02019859042841384},
        {6, 225, 4.077109572817145, 42.367758883224646, -0.0736091858028255, 0.020125435892943116},
        {6, 450, 4.0777155979821105, 38.34404082238538, 0.00909471232228558, 0.02067998445570396},
        {6, 675, 4.213492704601458, 24.445803557733278, 0.35482371887593356, 0.01832919523350649},
        {6, 900, 4.399318254639907, 8.789973958333334, 0.7942977634867637, 0.015123643966695736},
        {6, 1125, 3.736087096725754, 0.5355547448584768, 0.9793419297806212, 0.028134904181852403},
        {6, 1350, 4.052160177973066, 4.537975027296528, 0.7916685960861037, 0.0225745900164933},
        {6, 1575, 4.061853357771306, 18.467234120254673, 0.32864137627655954, 0.021264455719769704},
    }},
    {"pattern", 14, 10, 13, 15.758333333333333, {
        {2, 0, 5.836218023635066, 161.0901842948718, 0.033252063264788856, 0.003579981977574376},
        {2, 225, 6.147117073267795, 135.00937286382697, -0.09571281063890204, 0.0026960767696388643},
        {2, 450, 5.91377021864092, 111.57460653253803, -0.08097141431775072, 0.0034399970097927415},
        {2, 675, 6.192193104747513, 122.75567706872462, -0.016523514219173373, 0.0024935030157328154},
        {2, 900, 6.179567857416027, 169.52780448717948, -0.05108483739478294, 0.003171276767186473},
        {2, 1125, 6.178090649669399, 129.36364638608393, -0.06685956236803997, 0.0025411810132564545},
        {2, 1350, 5.834891550006516, 105.20905560686666, -0.017706977306889603, 0.003748504517410078},
        {2, 1575, 6.131699754228215, 116.10379555655527, 0.041938170654206526, 0.0026593617440309426},
        {4, 0, 5.795935342094553, 179.0383996212121, -0.09379182544189939, 0.003780777636091024},
        {4, 225, 5.964743977309091, 106.01880406796994, 0.008739974690639416, 0.0031681637299698358},
        {4, 450, 5.621641481580781, 114.59427651730363, 0.03993528097275318, 0.004785963866793111},
        {4, 675, 6.030565801392427, 94.79972404839951, 0.09399239241541514, 0.0028899551169378757},
        {4, 900, 6.018825572057766, 150.39611742424245, 0.07579447106347971, 0.0035807190782110878},
        {4, 1125, 5.910160014030811, 113.11857601786839, -0.08455527379487103, 0.00333368185740896},
        {4, 1350, 5.793574986172563, 128.87751450465063, -0.08166969409318169, 0.0040835743115620795},
        {4, 1575, 5.892138289704438, 103.56380364477737, -0.04136895641575139, 0.003427875096764202},
        {6, 0, 5.71737111604137, 190.96620370370368, -0.12495025347291606, 0.004305004648383917},
        {6, 225, 5.8485213835435506, 111.56349110954005, 0.024979094096789257, 0.0035813153568985444},
        {6, 450, 5.510179372688371, 120.84611113745314, -0.012955044979869853, 0.005548316610379117},
        {6, 675, 5.898516277160278, 96.39815107472839, 0.114051306993164, 0.003324184286356078},
        {6, 900, 5.8123753466253945, 151.11938657407407, 0.10903857289717059, 0.004167949325917353},
        {6, 1125, 5.772655640588765, 106.27722403953872, 0.023085072405073154, 0.0038175667668510116},
        {6, 1350, 5.579809328962394, 108.18474242857893, 0.019789513946938862, 0.0049987578187799375},
        {6, 1575, 5.784400309678186, 101.14012055028675, -0.018115383271572732, 0.0038425606999408796},
    }},
    {"pattern", 9, 5, 20, 16.50462962962963, {
        {2, 0, 5.100295949842147, 144.38219246031744, 0.22639337396410972, 0.00823393322172619},
        {2, 225, 5.483763002442982, 164.6677346822155, -0.18128978954768205, 0.004886046048798611},
        {2, 450, 5.123984156763621, 129.52816421528513, -0.13789193078599513, 0.008080677407052893},
        {2, 675, 5.47239504020807, 130.05272743768296, 0.06735012243893591, 0.0052495240866773565},
        {2, 900, 5.470964110855405, 195.98288690476193, -0.04152793002052486, 0.005402449427398275},
        {2, 1125, 5.497731495449858, 145.71331079252565, -0.08957462503521021, 0.004950349532114316},
        {2, 1350, 5.222501221365665, 126.69331572660852, -0.18147831802319594, 0.006698779481342912},
        {2, 1575, 5.418321079954571, 114.55702173723657, 0.12863794934690956, 0.005289981565337245},
        {4, 0, 4.936641238066653, 193.34270833333335, -0.061169409920843056, 0.009258746865354939},
        {4, 225, 5.023469427370488, 111.94026774989656, 0.07063066290425442, 0.00781008468128169},
        {4, 450, 5.050974351926659, 134.32659255456846, 0.0019018021121406177, 0.00796264780133367},
        {4, 675, 5.013533892721737, 99.76648525737663, 0.1381123025968496, 0.007920770342418768},
        {4, 900, 5.228323436770599, 222.45555555555552, -0.21212519351653583, 0.006790967399691355},
        {4, 1125, 5.05233300562481, 134.05922254496602, -0.1816693995709444, 0.007516301587507036},
        {4, 1350, 4.86627889440377, 110.02741298404617, 0.11791941531842136, 0.010139702116283894},
        {4, 1575, 4.89029914082043, 99.86782094036458, 0.011455283835289445, 0.009660700353716509},
    }},
};

// Only 0 and 1 occur, which are the whole grey levels 0 and 31, so along the axes at even deltas
// no vote is split, apart from rounding.
double checkerboard(int i, int j) { return (i + j) % 2; }
// A plane, so the mean of a window is its centre pixel: at (8, 11) that is 27 / 64 x 31 =
// 13.078125. On 17 x 23 pixels the largest value is 54 / 64, so nothing is clamped.
double ramp(int i, int j) { return (2 * i + j) / 64.0; }
// Remainders 0 to 16 over 16 fill [0, 1] without a smooth gradient. In the window of size 9, rows
// 1 to 9 and columns 16 to 24, the remainders sum to 690, so the mean is 690 / 16 / 81 x 31 =
// 16.50463.
double pattern(int i, int j) { return ((i * i * 3 + j * 5 + i * j) % 17) / 16.0; }

TEST(CooccurrenceWindow, SmallWindowsMatchAnIndependentReference)
{
    std::map<std::string, image2d> pictures;
    pictures["checkerboard"] = filled(20, 24, checkerboard);
    pictures["ramp"] = filled(17, 23, ramp);
    pictures["pattern"] = filled(21, 26, pattern);
    // Relative to the expected value where that is above 1 in size, absolute below, so that a
    // contrast expected as 0 may come out as a rounding residue. Exact equality is out of reach,
    // as the reference adds in another order.
    auto close = [](double got, double want) { return std::fabs(got - want) <= 1e-12 * std::max(1.0, std::fabs(want)); };
    GLCP g;
    for (const refwindow& w : kReference) {
        SCOPED_TRACE(std::string(w.picture) + " window " + std::to_string(w.winsize));
        ASSERT_EQ(g.init(&pictures[w.picture], w.x, w.y, w.winsize), 0);
        ASSERT_EQ(g.entropymap.size(), w.stats.size());
        EXPECT_TRUE(close(g.mean, w.mean)) << g.mean << " " << w.mean;
        for (const refstat& s : w.stats) {
            const GLCP::key k(s.delta, s.theta);
            // Checked before the lookups because operator[] would insert a missing key with value
            // 0 and so show a wrong number, not a missing entry.
            ASSERT_EQ(g.entropymap.count(k), 1u) << s.delta << " " << s.theta;
            EXPECT_TRUE(close(g.entropymap[k], s.entropy)) << s.delta << " " << s.theta << " " << g.entropymap[k];
            EXPECT_TRUE(close(g.contrastmap[k], s.contrast)) << s.delta << " " << s.theta << " " << g.contrastmap[k];
            EXPECT_TRUE(close(g.correlationmap[k], s.correlation))
                << s.delta << " " << s.theta << " " << g.correlationmap[k];
            EXPECT_TRUE(close(g.powermap[k], s.power)) << s.delta << " " << s.theta << " " << g.powermap[k];
        }
    }
}

// Every window of several pictures and window sizes, borders included, in one object
// reused throughout (nothing may carry over from one window to the next): keys,
// every cell, every statistic and the mean as bits. Values outside [0, 1] take the
// nearest end of the grey levels in both forms.
TEST(CooccurrenceWindow, LibraryWindowMatchesThePlainFormBitForBit)
{
    texture_canvas t = two_texture_canvas(48, 60, 5);
    image2d textured = t.slice;
    captured_stdout([&] { textured.normalize(0, 0.0625); });
    struct picture {
        std::string name;
        image2d img;
    } pictures[] = {
        {"noise", noise(33, 41, 1)},
        {"textures", textured},
        {"constant", filled(24, 24, [](int, int) { return 0.5; })},
        {"steps", filled(24, 20, [](int i, int j) { return double((i / 5 + j / 7) % 2); })},
        {"out of range", filled(24, 24, [](int i, int j) { return ((i * 7 + j * 3) % 5) * 0.6 - 0.8; })},
    };
    GLCP g;
    // The last picture takes the values -0.8, -0.2, 0.4, 1 and 1.6, so both ends of the grey
    // levels are clamped.
    for (picture& p : pictures) {
        // The sizes go down, up and down again, with three, one, two and then no deltas, so an
        // entry left by a larger window would show in the next.
        for (int winsize : {14, 5, 10, 4, 1}) {
            for (int x = 0; x < p.img.height; x += 3) {
                for (int y = 0; y < p.img.width; y += 5) {
                    glcp_reference r;
                    const int got = g.init(&p.img, x, y, winsize);
                    // Centres near the border are refused by both forms; row 0 fits only size 1,
                    // whose half is 0. The return values must agree there as well, and a refused
                    // window has nothing further to compare.
                    ASSERT_EQ(got, r.init(&p.img, x, y, winsize)) << p.name;
                    if (got != 0)
                        continue;
                    ASSERT_TRUE(same_window(g, r)) << p.name << " window " << winsize << " at " << x << " " << y;
                }
            }
        }
    }
}

// The operations that recompute from the matrices give what init stored, and one
// matrix alone comes out as init made it.
TEST(CooccurrenceWindow, StatisticsRecomputedFromTheMatricesAreThoseOfInit)
{
    image2d img = noise(30, 30, 9);
    GLCP g;
    ASSERT_EQ(g.init(&img, 15, 14, 14), 0);
    // Copies, since the four calls below overwrite the maps in g. Those calls work from the
    // matrices that init left there, so they need an accepted init first.
    const auto entropy = g.entropymap, contrast = g.contrastmap, correlation = g.correlationmap, power = g.powermap;
    g.calcentropy();
    g.calccontrast();
    g.calccorrelation();
    g.calcpower();
    for (auto& item : entropy) {
        const GLCP::key& k = item.first;
        EXPECT_TRUE(same_bits(g.entropymap[k], item.second));
        EXPECT_TRUE(same_bits(g.contrastmap[k], contrast.find(k)->second));
        EXPECT_TRUE(same_bits(g.correlationmap[k], correlation.find(k)->second));
        EXPECT_TRUE(same_bits(g.powermap[k], power.find(k)->second));
    }
    const double kept = g.mean;
    g.calcmean();
    EXPECT_TRUE(same_bits(g.mean, kept));

    // Filled with 7 to show that calccomatrix clears the matrix it is given, which needs room for
    // 32 x 32 doubles.
    std::vector<double> m(1024, 7.0);
    // The angle is in degrees here, 67.5, where the key holds tenths, 675. No centre is passed:
    // the window is the one set by the last init.
    g.calccomatrix(&img, 4, 67.5, m.data());
    EXPECT_EQ(std::memcmp(m.data(), g.comatrices[GLCP::key(4, 675)], sizeof(double) * 1024), 0);

    // One vote at levels 2.25 and 30.5 in an empty matrix; levels past the ends are
    // taken as 0 and 31, a NaN casts nothing.
    std::vector<double> v(1024, 0.0);
    // 2.25 gives 0.75 to level 2 and 0.25 to level 3; 30.5 gives half each to 30 and 31. A cell
    // gets the product of its two shares, and the four add up to one vote.
    g.addtoglcp(2.25, 30.5, v.data());
    EXPECT_EQ(v[2 * 32 + 30], 0.75 * 0.5);
    EXPECT_EQ(v[3 * 32 + 30], 0.25 * 0.5);
    EXPECT_EQ(v[2 * 32 + 31], 0.75 * 0.5);
    EXPECT_EQ(v[3 * 32 + 31], 0.25 * 0.5);
    std::fill(v.begin(), v.end(), 0.0);
    // Clamped to 0 and 31, the vote has no fraction and lands on one cell; a share for a level 32
    // would lie outside the row.
    g.addtoglcp(-3, 40, v.data());
    EXPECT_EQ(v[0 * 32 + 31], 1.0);
    EXPECT_EQ(g.addtoglcp(std::nan(""), 1, v.data()), -1);
    double total = 0;
    for (double c : v)
        total += c;
    // Only the clamped vote is there; the NaN call returned -1 and left the matrix as it was.
    EXPECT_EQ(total, 1.0);
}

// A pair with a NaN grey level is reported and casts no vote; the window goes on.
TEST(CooccurrenceWindow, APairWithANaNLevelIsReportedAndSkipped)
{
    image2d img = noise(20, 20, 4);
    // Row 10, column 10, inside the window, which covers 2 to 16 on both axes.
    img.data[10 * 20 + 10] = std::nan("");
    GLCP g;
    glcp_reference r;
    std::string got, want;
    int status = 0;
    got = captured_stdout([&] { status = g.init(&img, 9, 9, 14); });
    ASSERT_EQ(status, 0);
    want = captured_stdout([&] { r.init(&img, 9, 9, 14); });
    // The same text means the same number of reports: both forms meet the NaN in equally many
    // pairs.
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.rfind("v1 v2 error\n", 0), 0u) << got;
    EXPECT_TRUE(same_window(g, r));
    // One NaN vote would have turned cells, and through the normalisation whole matrices, into
    // NaN.
    for (auto& item : g.powermap)
        EXPECT_TRUE(std::isfinite(item.second));
}

}  // namespace
