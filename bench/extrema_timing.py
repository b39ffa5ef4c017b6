#!/usr/bin/python3
"""Times extrema-preview on a 1024 x 1024 slice against scikit-image's blob_dog.

    /usr/bin/python3 bench/extrema_timing.py BUILD_DIR [ROUNDS]

The slice is a faint noisy ground with four bright blobs of known centres, drawn out
along a diagonal (standard deviations 60 and 100 pixels: the detector's strength is
|dxy|, which a round blob lacks at its centre). It is stored as an aligned set in a
fresh image database (BUILD_DIR/bench/median_bench --write-set). Each round runs
BUILD_DIR/extrema-preview under /usr/bin/time -v and blob_dog on the same array, twice:
with its default parameters (the usual reference) and with scales that cover the
blobs (min_sigma 30, max_sigma 120, threshold 0.01). Best times of ROUNDS rounds
(default 3) are compared. The keypoints are checked against the known centres: the
tool's circles are looked for in "output.png" round each centre, blob_dog's blobs
within 8 pixels of it. Reports the peak memory of the tool and the sizes of the
pictures it writes.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from skimage import io
from skimage.feature import blob_dog

CENTRES = [(256, 256), (256, 768), (768, 256), (768, 768)]


def picture():
    rng = np.random.default_rng(1)
    x, y = np.mgrid[0:1024, 0:1024]
    img = 0.1 + 0.05 * rng.random((1024, 1024))
    for cx, cy in CENTRES:
        u = ((x - cx) + (y - cy)) / np.sqrt(2)
        v = ((x - cx) - (y - cy)) / np.sqrt(2)
        img += 0.6 * np.exp(-u * u / (2 * 60.0 ** 2) - v * v / (2 * 100.0 ** 2))
    return img


def circled(output, cx, cy):
    """Whether a red circle of one of the detector's radii 10 * 1.7^L surrounds (cx, cy)."""
    red = (output[..., 0].astype(int) - output[..., 1].astype(int)) > 40
    angles = np.linspace(0, 2 * np.pi, 32, endpoint=False)
    for level in range(1, 7):
        r = 10 * 1.7 ** level
        hits = 0
        for a in angles:
            x, y = int(round(cx + r * np.sin(a))), int(round(cy + r * np.cos(a)))
            if 0 <= x < red.shape[0] and 0 <= y < red.shape[1] and red[max(x - 1, 0):x + 2, max(y - 1, 0):y + 2].any():
                hits += 1
        if hits >= 28:
            return True
    return False


def run_tool(build, db, work):
    run = subprocess.run(["/usr/bin/time", "-v", os.path.join(build, "extrema-preview"), "-a", "0", "-i", "0",
                          "-c", "0", "-m", "3", "-d", db], cwd=work, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("extrema-preview failed:\n" + run.stdout[-2000:])
    wall = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", run.stderr).group(1)
    minutes, seconds = wall.split(":")[-2:]
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
    circles = int(re.search(r"drew (\d+) circles", run.stdout).group(1))
    return 60 * float(minutes) + float(seconds), peak, circles


def timed_blob_dog(img, **kw):
    t0 = time.perf_counter()
    blobs = blob_dog(img, **kw)
    return time.perf_counter() - t0, blobs


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 3
    img = picture()
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "db")
        work = os.path.join(tmp, "work")
        os.mkdir(db)
        os.mkdir(work)
        raw = os.path.join(tmp, "slice.raw")
        img.astype("<f8").tofile(raw)
        subprocess.run([os.path.join(build, "bench", "median_bench"), "--write-set", db, raw, "1024", "1024", "1"],
                       check=True, stdout=subprocess.DEVNULL)
        # The slice as stored (quantised to 2^24 levels), for both sides.
        stored = np.round(img * 2 ** 24) / 2 ** 24

        tool, peak, circles = None, 0, 0
        default, tuned = None, None
        for _ in range(rounds):
            t, p, circles = run_tool(build, db, work)
            tool = t if tool is None else min(tool, t)
            peak = max(peak, p)
            t, _ = timed_blob_dog(stored)
            default = t if default is None else min(default, t)
            t, blobs = timed_blob_dog(stored, min_sigma=30, max_sigma=120, threshold=0.01)
            tuned = t if tuned is None else min(tuned, t)

        output = io.imread(os.path.join(work, "output.png"))
        found = [c for c in CENTRES if circled(output, *c)]
        blob_found = [c for c in CENTRES if any(abs(b[0] - c[0]) <= 8 and abs(b[1] - c[1]) <= 8 for b in blobs)]
        sizes = {name: os.path.getsize(os.path.join(work, name)) for name in sorted(os.listdir(work))}

    print("%-46s %8s %8s" % ("", "seconds", "ratio"))
    print("%-46s %8.2f" % ("extrema-preview (whole run)", tool))
    print("%-46s %8.2f %8.2f" % ("blob_dog, default parameters", default, tool / default))
    print("%-46s %8.2f %8.2f" % ("blob_dog, sigma 30 to 120, threshold 0.01", tuned, tool / tuned))
    print("extrema-preview peak resident memory %.0f MB, %d circles drawn, %d of %d blob centres circled"
          % (peak / 1024.0, circles, len(found), len(CENTRES)))
    print("blob_dog (sigma 30 to 120) found %d blobs, %d of %d centres within 8 pixels"
          % (len(blobs), len(blob_found), len(CENTRES)))
    for name, size in sizes.items():
        print("  %-14s %9d bytes" % (name, size))
    if len(found) != len(CENTRES):
        sys.exit("the detector missed a blob")


if __name__ == "__main__":
    main()
