#!/usr/bin/python3
"""Times the pyramid search against scikit-image's phase correlation on the same pairs.

    /usr/bin/python3 bench/imagealign_skimage_compare.py [BUILD_DIR]

In one run: builds nothing, runs build/bench/imagealign_bench (the pyramid search on
a 512 x 512 and a 1024 x 1024 pair, which it also writes out), once on all cores and
once confined to one core (taskset -c 0), then times skimage's
phase_cross_correlation on the very same pairs, and prints the times side by side
with their ratio and the shift each method recovered.

The pairs are smooth textures equalised into [0, 1); the second image shows the
first moved by a whole shift: row r, column c of the first is row r - dx, column
c - dy of the second, which is also the shift skimage reports for (first, second).
skimage is timed with both of its normalisations: the phase correlation (its
default) and the plain cross-correlation; each line gives the shift it found.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from skimage.registration import phase_cross_correlation


def run_bench(binary, dump, pin):
    cmd = [binary, "--benchmark_format=json"]
    if pin:
        if not shutil.which("taskset"):
            return None
        cmd = ["taskset", "-c", "0"] + cmd
    env = dict(os.environ, IMAGEALIGN_BENCH_DUMP=dump)
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        size = int(b["name"].split("/")[1])
        runs[size] = (b["real_time"] / 1000.0, (b["found_x"], b["found_y"]), (b["true_x"], b["true_y"]))
    return runs


def time_skimage(a, b, normalization, repeats):
    best = None
    shift = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        shift = phase_cross_correlation(a, b, normalization=normalization)[0]
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, tuple(float(s) for s in shift)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
    binary = os.path.join(build, "bench", "imagealign_bench")
    if not os.access(binary, os.X_OK):
        sys.exit("no %s: build the suite with its benchmarks first" % binary)
    dump = tempfile.mkdtemp(prefix="imagealign-pairs-")
    try:
        cores = run_bench(binary, dump, False)
        one = run_bench(binary, dump, True)
        print("pyramid search: %s" % binary)
        for size in sorted(cores):
            a = np.fromfile(os.path.join(dump, "pair_%d_a.raw" % size), dtype="<f8").reshape(size, size)
            b = np.fromfile(os.path.join(dump, "pair_%d_b.raw" % size), dtype="<f8").reshape(size, size)
            t, found, true = cores[size]
            t1 = one[size][0] if one else float("nan")
            print()
            print("%dx%d pair, true shift (%g, %g)" % (size, size, true[0], true[1]))
            print("  %-40s %9.1f ms   found (%g, %g)" % ("pyramid search, all cores", 1000 * t, found[0], found[1]))
            print("  %-40s %9.1f ms" % ("pyramid search, one core", 1000 * t1))
            for normalization, label in (("phase", "skimage phase correlation (default)"),
                                         (None, "skimage cross-correlation")):
                sk, skshift = time_skimage(a, b, normalization, 20)
                print("  %-40s %9.1f ms   found (%g, %g)   pyramid / skimage: %.2f (one core %.2f)"
                      % (label, 1000 * sk, skshift[0], skshift[1], t / sk, t1 / sk))
    finally:
        shutil.rmtree(dump)


if __name__ == "__main__":
    main()
