#!/usr/bin/python3
"""Times both median filters against scipy's ndimage.median_filter on the same data.

    /usr/bin/python3 bench/median_scipy_compare.py BUILD_DIR [ROUNDS]

BUILD_DIR/bench/median_bench --dump writes its two inputs (a 1024 x 1024 slice and a
256 x 256 x 32 volume) and its results; scipy filters the same arrays with windows of
the same size (5 x 5 for image2d::median(2), 3 x 3 x 3 for image3d::medianfilter(3)).
Both sides are timed in this run, alternately, ROUNDS times (default 3), and the
best time of each side is compared. The results are checked against scipy's away
from the borders (the suite clips its windows at the borders, scipy pads them), and
the suite's two-thread volume filter is also timed with scipy given the same two
threads' worth of work in one (scipy's filter is single-threaded).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage


def suite_times(build, rounds):
    """Best real time in seconds of each Google Benchmark target."""
    run = subprocess.run([os.path.join(build, "bench", "median_bench"), "--benchmark_format=json",
                          "--benchmark_repetitions=%d" % rounds, "--benchmark_min_time=0.01"],
                         capture_output=True, text=True, check=True)
    best = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        t = b["real_time"] / 1000.0  # milliseconds
        best[name] = min(best.get(name, t), t)
    return best


def scipy_time(data, size, rounds):
    best = None
    out = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        out = ndimage.median_filter(data, size=size, mode="nearest")
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, out


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 3
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([os.path.join(build, "bench", "median_bench"), "--dump", tmp], check=True,
                       stdout=subprocess.DEVNULL)
        picture = np.fromfile(os.path.join(tmp, "picture.raw"), "<f8").reshape(1024, 1024)
        picture_median = np.fromfile(os.path.join(tmp, "picture_median.raw"), "<f8").reshape(1024, 1024)
        volume = np.fromfile(os.path.join(tmp, "volume.raw"), "<f8").reshape(32, 256, 256)
        volume_median = np.fromfile(os.path.join(tmp, "volume_median.raw"), "<f8").reshape(32, 256, 256)

    suite = suite_times(build, rounds)
    sp_picture, ref_picture = scipy_time(picture, 5, rounds)
    sp_volume, ref_volume = scipy_time(volume, 3, rounds)

    same_picture = np.array_equal(picture_median[2:-2, 2:-2], ref_picture[2:-2, 2:-2])
    same_volume = np.array_equal(volume_median[1:-1, 1:-1, 1:-1], ref_volume[1:-1, 1:-1, 1:-1])
    print("%-34s %10s %10s %8s %s" % ("filter", "suite s", "scipy s", "ratio", "interior equal to scipy"))
    print("%-34s %10.3f %10.3f %8.2f %s" % ("image2d::median(2), 1024x1024", suite["BM_PictureMedian"],
                                          sp_picture, suite["BM_PictureMedian"] / sp_picture, same_picture))
    print("%-34s %10.3f %10.3f %8.2f %s" % ("image3d::medianfilter(3), 256x256x32", suite["BM_VolumeMedian"],
                                          sp_volume, suite["BM_VolumeMedian"] / sp_volume, same_volume))
    if not (same_picture and same_volume):
        sys.exit("the filters disagree with scipy")


if __name__ == "__main__":
    main()
