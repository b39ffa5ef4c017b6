#!/usr/bin/python3
"""Reference statistics for the small windows of tests/classification/cooccurrence_window_test.cpp.

Computed independently of the C++ code, with numpy: the pairs of a window are listed
as arrays, partners sampled bilinearly (the image read with clamped coordinates,
weights as the suite's bilinear sample forms them), grey levels 31 x value taken into
[0, 31], each vote split over the four cells round (a, b) by the fractional parts and
added with np.add.at in both orders, the matrix divided by the vote count; the
statistics as whole-array formulas:

    entropy     = -sum p ln p  (p > 0)        contrast = sum (i - j)^2 p
    power       = sum p^2                     correlation = sum (i - mr)(j - mc) p / (sr sc)
    mean        = 31 x mean of the window's pixels

numpy sums in another order than the suite, so the test allows 1e-12 (relative).

Run: /usr/bin/python3 tests/data/cooccurrence_reference.py
"""
import numpy as np


def checkerboard(i, j):
    return ((i + j) % 2).astype(np.float64)


def ramp(i, j):
    return (2 * i + j) / 64.0


def pattern(i, j):
    return ((i * i * 3 + j * 5 + i * j) % 17) / 16.0


# (name, rows, cols, picture, [(winsize, row, column), ...]); the same in the test.
CASES = [
    ("checkerboard", 20, 24, checkerboard, [(14, 9, 11)]),
    ("ramp", 17, 23, ramp, [(14, 8, 11)]),
    ("pattern", 21, 26, pattern, [(14, 10, 13), (9, 5, 20)]),
]


def picture(rows, cols, f):
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    return f(i, j)


def bilinear(img, x, y):
    rows, cols = img.shape
    x0, y0 = np.floor(x), np.floor(y)
    x1, y1 = np.ceil(x), np.ceil(y)
    x1 = np.where(x1 == x0, x0 + 1, x1)
    y1 = np.where(y1 == y0, y0 + 1, y1)

    def at(a, b):
        return img[np.clip(a.astype(int), 0, rows - 1), np.clip(b.astype(int), 0, cols - 1)]

    return ((y1 - y) * ((x1 - x) * at(x0, y0) + (x - x0) * at(x1, y0)) +
            (y - y0) * ((x1 - x) * at(x0, y1) + (x - x0) * at(x1, y1)))


def comatrix(img, xmin, xmax, ymin, ymax, delta, theta):
    phi = theta / 10.0 * np.pi / 180.0
    i, j = np.meshgrid(np.arange(xmin, xmax + 1), np.arange(ymin, ymax + 1), indexing="ij")
    i, j = i.ravel().astype(np.float64), j.ravel().astype(np.float64)
    r, c = i + delta * np.cos(phi), j + delta * np.sin(phi)
    keep = (xmin <= r) & (r <= xmax) & (ymin <= c) & (c <= ymax)
    g1 = np.clip(31 * bilinear(img, i[keep], j[keep]), 0, 31)
    g2 = np.clip(31 * bilinear(img, r[keep], c[keep]), 0, 31)
    m = np.zeros((33, 33))  # a spare row and column take the weight past level 31
    for a, b in ((g1, g2), (g2, g1)):
        ia, ib = np.floor(a).astype(int), np.floor(b).astype(int)
        fa, fb = a - ia, b - ib
        np.add.at(m, (ia, ib), (1 - fa) * (1 - fb))
        np.add.at(m, (ia + 1, ib), fa * (1 - fb))
        np.add.at(m, (ia, ib + 1), (1 - fa) * fb)
        np.add.at(m, (ia + 1, ib + 1), fa * fb)
    return m[:32, :32] / (2 * keep.sum())


def statistics(p):
    i, j = np.meshgrid(np.arange(32.0), np.arange(32.0), indexing="ij")
    nz = p > 0
    entropy = -np.sum(p[nz] * np.log(p[nz]))
    contrast = np.sum((i - j) ** 2 * p)
    power = np.sum(p * p)
    mr, mc = np.sum(i * p), np.sum(j * p)
    sr, sc = np.sqrt(np.sum((i - mr) ** 2 * p)), np.sqrt(np.sum((j - mc) ** 2 * p))
    correlation = np.sum((i - mr) * (j - mc) * p) / (sr * sc)
    return entropy, contrast, correlation, power


def main():
    for name, rows, cols, f, windows in CASES:
        img = picture(rows, cols, f)
        for winsize, x, y in windows:
            h = winsize // 2
            xmin, xmax, ymin, ymax = x - h, x + h, y - h, y + h
            mean = 31 * img[xmin:xmax + 1, ymin:ymax + 1].mean()
            print('    {"%s", %d, %d, %d, %r, {' % (name, winsize, x, y, float(mean)))
            delta = 2
            while winsize * 0.5 > delta:
                for theta in range(0, 1800, 225):
                    e, c, r, p = statistics(comatrix(img, xmin, xmax, ymin, ymax, delta, theta))
                    print("        {%d, %d, %r, %r, %r, %r}," % (delta, theta, e, c, r, p))
                delta += 2
            print("    }},")


if __name__ == "__main__":
    main()
