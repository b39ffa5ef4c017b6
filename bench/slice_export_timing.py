#!/usr/bin/python3
"""Times set-slice-export on a set of 15 slices of 1024 x 1024.

    /usr/bin/python3 bench/slice_export_timing.py BUILD_DIR

The slices (a textured picture with values in [0, 0.08], shifted one column per
slice) are stored as an aligned set in a fresh image database
(BUILD_DIR/bench/median_bench --write-set). BUILD_DIR/set-slice-export runs under
/usr/bin/time -v; reports its wall time, peak memory and the sizes of the pictures.
As a peer, the same work in numpy and scipy on the arrays in memory (a 5 x 5 median of
each slice, stretched from [0, 0.0625]) is timed in the same run; the tool also
counts the filtered slices into its 2^24-bin histogram, reads and decodes every
slice twice, and writes 16-bit PNG files. The pictures are checked against that
reference away from the borders.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage
from skimage import io

SLICES = 15


def picture():
    rng = np.random.default_rng(5)
    x, y = np.mgrid[0:1024, 0:1024]
    img = 0.04 + 0.02 * np.sin(x * 0.03) * np.cos(y * 0.05) + 0.02 * (rng.random((1024, 1024)) - 0.5)
    return np.clip(img, 0, 0.08)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    img = picture()
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "db")
        work = os.path.join(tmp, "work")
        os.mkdir(db)
        os.mkdir(work)
        raw = os.path.join(tmp, "slice.raw")
        img.astype("<f8").tofile(raw)
        subprocess.run([os.path.join(build, "bench", "median_bench"), "--write-set", db, raw, "1024", "1024",
                        str(SLICES)], check=True, stdout=subprocess.DEVNULL)

        run = subprocess.run(["/usr/bin/time", "-v", os.path.join(build, "set-slice-export"), "-d", db, "-a", "0",
                              "-c", "0", "-w", work], cwd=tmp, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("set-slice-export failed:\n" + run.stdout[-2000:])
        wall = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", run.stderr).group(1)
        minutes, seconds = wall.split(":")[-2:]
        tool = 60 * float(minutes) + float(seconds)
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))

        # The slices as stored (quantised to 2^24 levels), each shifted k columns.
        stored = np.round(img * 2 ** 24) / 2 ** 24
        t0 = time.perf_counter()
        reference = [np.clip(ndimage.median_filter(np.roll(stored, k, axis=1), size=5) / 0.0625, 0, 1)
                     for k in range(SLICES)]
        peer = time.perf_counter() - t0

        names = sorted(os.listdir(work))
        sizes = [os.path.getsize(os.path.join(work, n)) for n in names]
        worst = 0.0
        for k, name in enumerate(names):
            got = io.imread(os.path.join(work, name)).astype(float)
            got /= 65535.0 if got.max() > 255 else 255.0
            worst = max(worst, np.abs(got[2:-2, 2:-2] - reference[k][2:-2, 2:-2]).max())

    print("set-slice-export, %d slices of 1024 x 1024: %.2f s, peak resident memory %.0f MB"
          % (SLICES, tool, peak / 1024.0))
    print("numpy/scipy median and stretch of the same slices in memory: %.2f s (tool / peer %.2f)"
          % (peer, tool / peer))
    print("%d pictures (%s .. %s), %d to %d bytes, %.1f MB in all; largest difference from the reference %.2g"
          % (len(names), names[0], names[-1], min(sizes), max(sizes), sum(sizes) / 1e6, worst))
    if len(names) != SLICES or worst > 1.0 / 255:
        sys.exit("the pictures differ from the reference")


if __name__ == "__main__":
    main()
