#!/usr/bin/python3
"""Times the co-occurrence window against scikit-image on the same windows.

    /usr/bin/python3 bench/cooccurrence_compare.py build/bench/cooccurrence_bench

Builds a textured 1024 x 1024 picture from scikit-image's brick, grass and gravel
(512 x 512 each, tiled brick | grass over gravel | brick), runs cooccurrence_bench on
it (which first checks that the library's window and the plain form agree bit for bit
on every window, then times both on one core), and times scikit-image's graycomatrix +
graycoprops on the same windows: 15 x 15 pixels round rows and columns 7, 23, 39, ...
(step 16, as the benchmark), distances 2, 4, 6, the eight directions 0 to 157.5
degrees, 32 levels, symmetric and normalised; contrast, correlation and ASM from
graycoprops and the entropy from the matrices (scikit-image 0.19 has none).

scikit-image is a speed reference only: it counts whole grey levels (the picture
quantised to 0..31) at whole-pixel partners, where the library splits every vote
bilinearly over real grey levels and bilinear partners, so the values differ.
The requirement checked: the library's window at least 5 times faster. Exit status 1
when it is not met or the two forms differ.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from skimage import data
from skimage.feature import graycomatrix, graycoprops

SIDE = 1024
FIRST, STEP, HALF = 7, 16, 7
DISTANCES = [2, 4, 6]
ANGLES = [k * np.pi / 8 for k in range(8)]
REQUIRED = 5.0


def textured_picture():
    """scikit-image's brick, grass and gravel tiled into 1024 x 1024, values in [0, 1]."""
    brick, grass, gravel = (t.astype(np.float64) / 255.0 for t in (data.brick(), data.grass(), data.gravel()))
    top = np.hstack([brick, grass])
    bottom = np.hstack([gravel, brick])
    return np.vstack([top, bottom])


def centres():
    return [(x, y) for x in range(FIRST, SIDE - HALF, STEP) for y in range(FIRST, SIDE - HALF, STEP)]


def skimage_window(levels, x, y):
    w = levels[x - HALF:x + HALF + 1, y - HALF:y + HALF + 1]
    p = graycomatrix(w, DISTANCES, ANGLES, levels=32, symmetric=True, normed=True)
    contrast = graycoprops(p, "contrast")
    correlation = graycoprops(p, "correlation")
    asm = graycoprops(p, "ASM")
    with np.errstate(divide="ignore", invalid="ignore"):
        entropy = -np.sum(np.where(p > 0, p * np.log(p), 0.0), axis=(0, 1))
    return contrast, correlation, asm, entropy


def time_skimage(picture):
    levels = np.floor(picture * 31).astype(np.uint8)
    windows = centres()
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        for x, y in windows:
            skimage_window(levels, x, y)
        dt = (time.perf_counter() - t0) / len(windows)
        best = dt if best is None else min(best, dt)
    return best, len(windows)


def run_bench(binary, picture_path):
    env = dict(os.environ, COOCCURRENCE_PICTURE=picture_path)
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=2"],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stdout.write(out.stdout + out.stderr)
        sys.exit(1)
    # The identity verdict comes before the JSON report.
    verdict, _, report = out.stdout.partition("\n")
    times = {b["name"]: b["real_time"] * {"us": 1e-6, "ns": 1e-9, "ms": 1e-3}[b["time_unit"]]
             for b in json.loads(report)["benchmarks"]}
    return verdict, times["BM_LibraryWindow"], times["BM_PlainWindow"]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    picture = textured_picture()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "picture.raw")
        picture.astype("<f8").tofile(path)
        verdict, library, plain = run_bench(sys.argv[1], path)
    reference, n = time_skimage(picture)
    print(verdict)
    print("%d windows of 15 x 15, 24 matrices each, one core" % n)
    print("library window (GLCP::init)      %8.3f ms" % (library * 1e3))
    print("plain step-by-step form          %8.3f ms" % (plain * 1e3))
    print("scikit-image graycomatrix+props  %8.3f ms" % (reference * 1e3))
    ratio = reference / library
    print("scikit-image / library           %8.2f (required >= %.0f)" % (ratio, REQUIRED))
    print("plain / library                  %8.2f" % (plain / library))
    ok = ratio >= REQUIRED and verdict.startswith("bit-identical")
    print("requirement met" if ok else "requirement NOT met")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
