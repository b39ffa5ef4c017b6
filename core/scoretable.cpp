#include "scoretable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fftwplan.h"
#include "mutualinformation.h"
#include "parallel.h"

namespace {

// Beyond these a window is scored shift by shift: a table of 4M shifts is 32 MB per
// slice pair, a grid of 32M cells 256 MB per transform buffer.
const long long kMaxWindowShifts = 1LL << 22;
const long long kMaxGridCells = 1LL << 25;
// Scratch of the slice-pair jobs running at once is kept under this.
const double kScratchBudget = 2.0e9;

// The padded grid: rows x cols real values, rows x (cols / 2 + 1) complex ones in
// the half-spectrum. Index d of a correlation sits at d mod rows (cols).
struct grid {
    int rows = 0;
    int cols = 0;
    size_t real() const { return (size_t)rows * cols; }
    size_t spectrum() const { return (size_t)rows * (cols / 2 + 1); }
};

// The window of shifts and the sizes of the two images.
struct layout {
    int ha, wa, hb, wb;
    int xlo, ylo, xhi, yhi;
    size_t shifts() const { return (size_t)(xhi - xlo + 1) * (size_t)(yhi - ylo + 1); }
};

// True when every pixel of img that counts (mask above 0.5, or every pixel without a
// mask) lies in [0, 1): the condition under which a pixel touches bins 0 and 1 only.
bool inunitrange(const image2d& img, const image2d* mask)
{
    const size_t n = img.npixels();
    for (size_t k = 0; k < n; k++) {
        if (mask && !(mask->data[k] > 0.5))
            continue;
        const double v = img.data[k];
        if (!(v >= 0.0 && v < 1.0))
            return false;
    }
    return true;
}

// Writes the h x w image into the top-left corner of the zeroed grid buffer: the
// pixel value where it counts, 0 elsewhere (a value outside the mask never enters
// the sums, whatever it is). values null writes the mask itself (1 where it counts).
void fillpadded(double* buf, const grid& g, int h, int w, const double* values,
                const double* mask)
{
    std::fill(buf, buf + g.real(), 0.0);
    for (int i = 0; i < h; i++) {
        double* row = buf + (size_t)i * g.cols;
        for (int j = 0; j < w; j++) {
            const size_t k = (size_t)i * w + j;
            const bool counts = mask == nullptr || mask[k] > 0.5;
            row[j] = counts ? (values ? values[k] : 1.0) : 0.0;
        }
    }
}

// out = f conj(g), element by element over the half-spectrum. out may be f or g.
void correlate(const fftw_complex* f, const fftw_complex* g, fftw_complex* out, size_t n)
{
    for (size_t k = 0; k < n; k++) {
        const double re = f[k][0] * g[k][0] + f[k][1] * g[k][1];
        const double im = f[k][1] * g[k][0] - f[k][0] * g[k][1];
        out[k][0] = re;
        out[k][1] = im;
    }
}

// Reads the window's shifts out of an inverse transform, divided by the grid size.
void extract(const double* buf, const grid& g, const layout& l, std::vector<double>& out)
{
    const double norm = 1.0 / (double)g.real();
    out.resize(l.shifts());
    size_t k = 0;
    for (int x = l.xlo; x <= l.xhi; x++) {
        const int r = ((x % g.rows) + g.rows) % g.rows;
        const double* row = buf + (size_t)r * g.cols;
        for (int y = l.ylo; y <= l.yhi; y++) {
            const int c = ((y % g.cols) + g.cols) % g.cols;
            out[k++] = row[c] * norm;
        }
    }
}

// The shared part of one build: the grid, the plans and the mask terms.
struct tablebuild {
    layout l;
    grid g;
    bool masked = false;
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;
    std::unique_ptr<fftw_buffer<fftw_complex>> maskaspectrum, maskbspectrum;
    std::vector<double> counts;  // N at every shift of the window, rounded
    const double* maskadata = nullptr;
    const double* maskbdata = nullptr;

    ~tablebuild()
    {
        if (forward)
            fftw_plan_destroy(forward);
        if (inverse)
            fftw_plan_destroy(inverse);
    }
};

// The scores of one slice pair from its three correlation tables.
void scoreshifts(const tablebuild& t, const std::vector<double>& sa, const std::vector<double>& sb,
                 const std::vector<double>& sab, scoretable& table)
{
    const layout& l = t.l;
    table.scores.resize(l.shifts());
    size_t k = 0;
    for (int x = l.xlo; x <= l.xhi; x++) {
        for (int y = l.ylo; y <= l.yhi; y++, k++) {
            double score = 0.0;
            if (mutualinformation::scoredoverlap(l.ha, l.wa, l.hb, l.wb, x, y)) {
                const double n = t.counts[k];
                if (!(t.masked && n < mutualinformation::mincommonpixels))
                    score = mutualinformation::twobinscore(n, sa[k], sb[k], sab[k]);
            }
            table.scores[k] = score;
        }
    }
}

// One slice pair: two forward transforms (a and b where they count), three
// products with the mask spectra and each other, three inverse transforms.
void buildone(const tablebuild& t, const image2d& a, const image2d& b, scoretable& table)
{
    const grid& g = t.g;
    fftw_buffer<double> real(g.real());
    fftw_buffer<fftw_complex> fa(g.spectrum()), fb(g.spectrum());
    const fftw_complex* fma = t.maskaspectrum->get();
    const fftw_complex* fmb = t.maskbspectrum->get();
    const size_t ns = g.spectrum();
    std::vector<double> sa, sb, sab;

    fillpadded(real.get(), g, t.l.ha, t.l.wa, a.data, t.maskadata);
    fftw_execute_dft_r2c(t.forward, real.get(), fa.get());
    // Sa = C(A, mb), through fb as scratch.
    correlate(fa.get(), fmb, fb.get(), ns);
    fftw_execute_dft_c2r(t.inverse, fb.get(), real.get());
    extract(real.get(), g, t.l, sa);

    fillpadded(real.get(), g, t.l.hb, t.l.wb, b.data, t.maskbdata);
    fftw_execute_dft_r2c(t.forward, real.get(), fb.get());
    // Sab = C(A, B) into fa, then Sb = C(ma, B) into fb (fb is read by both).
    correlate(fa.get(), fb.get(), fa.get(), ns);
    correlate(fma, fb.get(), fb.get(), ns);
    fftw_execute_dft_c2r(t.inverse, fa.get(), real.get());
    extract(real.get(), g, t.l, sab);
    fftw_execute_dft_c2r(t.inverse, fb.get(), real.get());
    extract(real.get(), g, t.l, sb);

    table.xlo = t.l.xlo;
    table.xhi = t.l.xhi;
    table.ylo = t.l.ylo;
    table.yhi = t.l.yhi;
    scoreshifts(t, sa, sb, sab, table);
}

}  // namespace

int fft_fast_size(int n)
{
    for (int m = std::max(n, 1);; m++) {
        int r = m;
        for (int p : {2, 3, 5, 7})
            while (r % p == 0)
                r /= p;
        if (r == 1)
            return m;
    }
}

std::vector<std::unique_ptr<scoretable>> build_score_tables(
    const std::vector<image2d*>& a, const std::vector<image2d*>& b, const image2d* maska,
    const image2d* maskb, int xlo, int ylo, int xhi, int yhi, int threads)
{
    const size_t npairs = std::min(a.size(), b.size());
    std::vector<std::unique_ptr<scoretable>> tables(npairs);
    if (npairs == 0 || !a[0] || !b[0] || xhi < xlo || yhi < ylo)
        return tables;

    tablebuild t;
    t.masked = maska != nullptr && maskb != nullptr;
    t.l = layout{a[0]->height, a[0]->width, b[0]->height, b[0]->width, xlo, ylo, xhi, yhi};
    const layout& l = t.l;
    if (l.ha <= 0 || l.wa <= 0 || l.hb <= 0 || l.wb <= 0)
        return tables;
    if ((long long)(xhi - (long long)xlo + 1) * (long long)(yhi - (long long)ylo + 1) >
        kMaxWindowShifts)
        return tables;
    if (t.masked) {
        if (maska->height != l.ha || maska->width != l.wa || !maska->data ||
            maskb->height != l.hb || maskb->width != l.wb || !maskb->data)
            return tables;
        t.maskadata = maska->data;
        t.maskbdata = maskb->data;
    }

    // Which pairs can be tabulated at all.
    std::vector<char> usable(npairs, 0);
    size_t nusable = 0;
    for (size_t s = 0; s < npairs; s++) {
        const image2d* pa = a[s];
        const image2d* pb = b[s];
        if (!pa || !pb || !pa->data || !pb->data || pa->height != l.ha || pa->width != l.wa ||
            pb->height != l.hb || pb->width != l.wb)
            continue;
        if (!inunitrange(*pa, t.masked ? maska : nullptr) ||
            !inunitrange(*pb, t.masked ? maskb : nullptr))
            continue;
        usable[s] = 1;
        nusable++;
    }
    if (nusable == 0)
        return tables;

    // The grid: shifts that overlap at all lie in [-(hb - 1), ha - 1] x [-(wb - 1),
    // wa - 1]; for those of the window to come out unwrapped the grid needs at least
    // ha - xlo and xhi + hb rows (columns alike), and room for both images.
    const int cxlo = std::max(xlo, -(l.hb - 1)), cxhi = std::min(xhi, l.ha - 1);
    const int cylo = std::max(ylo, -(l.wb - 1)), cyhi = std::min(yhi, l.wa - 1);
    long long rows = std::max(l.ha, l.hb), cols = std::max(l.wa, l.wb);
    if (cxlo <= cxhi && cylo <= cyhi) {
        rows = std::max({rows, (long long)l.ha - cxlo, (long long)cxhi + l.hb});
        cols = std::max({cols, (long long)l.wa - cylo, (long long)cyhi + l.wb});
    }
    if (rows * cols > kMaxGridCells)
        return tables;
    t.g.rows = fft_fast_size((int)rows);
    t.g.cols = fft_fast_size((int)cols);
    if ((long long)t.g.rows * t.g.cols > kMaxGridCells)
        return tables;
    const grid& g = t.g;

    // Mask terms, shared by every pair: their spectra and N at every shift.
    t.maskaspectrum.reset(new fftw_buffer<fftw_complex>(g.spectrum()));
    t.maskbspectrum.reset(new fftw_buffer<fftw_complex>(g.spectrum()));
    {
        fftw_buffer<double> real(g.real());
        fftw_buffer<fftw_complex> product(g.spectrum());
        t.forward = fftw_plan_forward(g.rows, g.cols, real.get(), product.get());
        t.inverse = fftw_plan_inverse(g.rows, g.cols, product.get(), real.get());
        fillpadded(real.get(), g, l.ha, l.wa, nullptr, t.maskadata);
        fftw_execute_dft_r2c(t.forward, real.get(), t.maskaspectrum->get());
        fillpadded(real.get(), g, l.hb, l.wb, nullptr, t.maskbdata);
        fftw_execute_dft_r2c(t.forward, real.get(), t.maskbspectrum->get());
        correlate(t.maskaspectrum->get(), t.maskbspectrum->get(), product.get(), g.spectrum());
        fftw_execute_dft_c2r(t.inverse, product.get(), real.get());
        extract(real.get(), g, l, t.counts);
        for (double& n : t.counts)
            n = std::round(n);
    }

    std::vector<size_t> jobs;
    for (size_t s = 0; s < npairs; s++)
        if (usable[s])
            jobs.push_back(s);
    const double perjob =
        (double)g.real() * sizeof(double) + 2.0 * g.spectrum() * sizeof(fftw_complex) +
        4.0 * l.shifts() * sizeof(double);
    if (threads < 1)
        threads = machine_threads();
    threads = std::max(1, std::min(threads, (int)(kScratchBudget / perjob)));
    parallel_for(jobs.size(), threads, [&](size_t j) {
        const size_t s = jobs[j];
        std::unique_ptr<scoretable> table(new scoretable);
        buildone(t, *a[s], *b[s], *table);
        tables[s] = std::move(table);
    });
    return tables;
}

scoretable direct_score_table(image2d& a, image2d& b, image2d* maska, image2d* maskb, int xlo,
                              int ylo, int xhi, int yhi)
{
    scoretable table;
    table.xlo = xlo;
    table.xhi = xhi;
    table.ylo = ylo;
    table.yhi = yhi;
    mutualinformation mi;
    for (int x = xlo; x <= xhi; x++)
        for (int y = ylo; y <= yhi; y++)
            table.scores.push_back(maska && maskb ? mi.miscore(a, b, *maska, *maskb, x, y)
                                                  : mi.miscore(a, b, x, y));
    return table;
}
