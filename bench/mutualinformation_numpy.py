#!/usr/bin/python3
"""Plain NumPy version of the mutual-information score, timed on the same case as
mutualinformation_bench (two 512 x 512 images at a 400 x 400 overlap, with and
without masks), to compare scores per second with the C++ score.

Usage: /usr/bin/python3 bench/mutualinformation_numpy.py [a.f64 b.f64 ma.f64 mb.f64]
With four files of 512 x 512 raw doubles, it also prints their scores.
"""
import sys
import time

import numpy as np

BINS = 32


def overlap(ha, wa, hb, wb, dx, dy):
    ra, rb, ca, cb = max(dx, 0), max(-dx, 0), max(dy, 0), max(-dy, 0)
    n, m = min(ha - ra, hb - rb), min(wa - ca, wb - cb)
    if n <= 0 or m <= 0 or 0.05 * wa * ha > n * m:
        return None
    return (slice(ra, ra + n), slice(ca, ca + m)), (slice(rb, rb + n), slice(cb, cb + m))


def split(v):
    v = np.where(v >= 0, v, 0.0)
    v = np.where(v >= BINS, BINS - 1.0, v)
    k = np.trunc(v).astype(np.int64)
    return k, v - k


def marginal(k, f):
    # Bin 32 takes the weight dropped beyond bin 31 and is cut off.
    h = np.bincount(k, 1 - f, BINS + 1) + np.bincount(k + 1, f, BINS + 2)[:BINS + 1]
    h = h[:BINS]
    return h / h.sum()


def joint(ka, fa, kb, fb):
    s = BINS + 1
    idx = ka * s + kb
    size = s * s + s + 2
    j = (np.bincount(idx, (1 - fa) * (1 - fb), size) + np.bincount(idx + 1, (1 - fa) * fb, size)
         + np.bincount(idx + s, fa * (1 - fb), size) + np.bincount(idx + s + 1, fa * fb, size))
    j = j[:s * s].reshape(s, s)[:BINS, :BINS]
    return j / j.sum()


def entropy(p):
    p = p[p > 0]
    return -(p * np.log(p)).sum()


def score(a, b, dx, dy, ma=None, mb=None):
    w = overlap(a.shape[0], a.shape[1], b.shape[0], b.shape[1], dx, dy)
    if w is None:
        return 0.0
    x, y = a[w[0]].ravel(), b[w[1]].ravel()
    if ma is not None:
        keep = (ma[w[0]].ravel() > 0.5) & (mb[w[1]].ravel() > 0.5)
        if keep.sum() < 26214:
            return 0.0
        x, y = x[keep], y[keep]
    ka, fa = split(x)
    kb, fb = split(y)
    return (entropy(marginal(ka, fa)) + entropy(marginal(kb, fb))) / (2 * entropy(joint(ka, fa, kb, fb)))


def timed(f, n=20):
    f()
    t = time.perf_counter()
    for _ in range(n):
        f()
    return (time.perf_counter() - t) / n


def main():
    if len(sys.argv) == 5:
        a, b, ma, mb = (np.fromfile(p, dtype=np.float64).reshape(512, 512) for p in sys.argv[1:])
    else:
        rng = np.random.default_rng(1)
        a, b = rng.random((512, 512)), rng.random((512, 512))
        ma = np.where(rng.random((512, 512)) < 0.05, 0.0, 1.0)
        mb = np.ones((512, 512))
    print("unmasked score %.17g" % score(a, b, 112, 112))
    print("masked score   %.17g" % score(a, b, 112, -112, ma, mb))
    t = timed(lambda: score(a, b, 112, 112))
    print("numpy unmasked: %.3f ms per score, %.1f scores/s" % (t * 1e3, 1 / t))
    t = timed(lambda: score(a, b, 112, -112, ma, mb))
    print("numpy masked:   %.3f ms per score, %.1f scores/s" % (t * 1e3, 1 / t))


if __name__ == "__main__":
    main()
