#!/usr/bin/python3
"""Times scikit-image's phase correlation on the slice pairs that pso_bench registers.

    mkdir /tmp/psopairs
    PSO_BENCH_DUMP=/tmp/psopairs build/bench/pso_bench --benchmark_filter='SwarmEightThreads/'
    /usr/bin/python3 bench/pso_skimage_compare.py /tmp/psopairs

A reference point for users: phase correlation finds one translation per pair from
the cross-power spectrum, while the swarm searches a window of shifts by mutual
information and returns clusters. pso_bench's pairs are 512 x 512 with the second
image moved by (12, -30): row r, column c of the first equals row r - 12, column
c + 30 of the second. Both normalisations are timed: the plain cross-correlation and
the phase correlation (scikit-image's default).
"""
import glob
import os
import sys
import time

import numpy as np
from skimage.registration import phase_cross_correlation


def main():
    d = sys.argv[1]
    pairs = sorted(glob.glob(os.path.join(d, "pair_*_a.raw")))
    images = []
    for a in pairs:
        b = a.replace("_a.raw", "_b.raw")
        images.append((np.fromfile(a, dtype="<f8").reshape(512, 512),
                       np.fromfile(b, dtype="<f8").reshape(512, 512)))
    print("pairs", len(images))
    want = np.array([12.0, -30.0])
    for normalization in ("phase", None):
        for upsample in (1, 10):
            t0 = time.perf_counter()
            shifts = [phase_cross_correlation(a, b, upsample_factor=upsample,
                                              normalization=normalization)[0]
                      for a, b in images]
            dt = time.perf_counter() - t0
            # skimage's shift of the second image onto the first is the swarm's
            # (x, y) here: (12, -30).
            found = sum(1 for s in shifts if np.all(np.abs(np.asarray(s) - want) <= 0.5))
            print("normalization %s, upsample %d: %.3f s for %d pairs (%.1f ms per pair), "
                  "%d pairs at (12, -30)"
                  % (normalization, upsample, dt, len(images), 1000 * dt / len(images), found))

if __name__ == "__main__":
    main()
