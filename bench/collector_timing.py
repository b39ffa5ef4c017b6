#!/usr/bin/python3
"""Times mask-sample-collect on a 1024 x 1024 slice whose mask labels every block.

    /usr/bin/python3 bench/collector_timing.py BUILD_DIR

Stores the textured picture of cooccurrence_compare.py (scikit-image's brick, grass
and gravel, tiled) as an aligned slice in a fresh image database (through
BUILD_DIR/bench/cooccurrence_bench --write-slice), with a mask light on the left half
and dark on the right, so that every sampled pixel but those whose block straddles the
middle gives a record. Runs BUILD_DIR/mask-sample-collect under /usr/bin/time -v and
reports the wall time, the peak memory, the samples of each class and the sizes of
"good.db" and "bad.db".
"""
import os
import re
import subprocess
import sys
import tempfile

from cooccurrence_compare import textured_picture


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "db")
        samples = os.path.join(tmp, "samples")
        os.mkdir(db)
        os.mkdir(samples)
        picture = os.path.join(tmp, "picture.raw")
        textured_picture().astype("<f8").tofile(picture)
        subprocess.run([os.path.join(build, "bench", "cooccurrence_bench"), "--write-slice", db, picture,
                        os.path.join(tmp, "mask.png")], check=True, cwd=tmp)
        run = subprocess.run(["/usr/bin/time", "-v", os.path.join(build, "mask-sample-collect"),
                              "-m", "mask.png", "-a", "0", "-i", "0", "-c", "0", "-d", db, "-t", samples],
                             cwd=tmp, capture_output=True, text=True)
        lines = run.stdout.strip().splitlines()
        print("exit status", run.returncode)
        print("\n".join(lines[-2:]))
        wall = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", run.stderr).group(1)
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
        print("wall time %s, peak resident memory %.1f MB" % (wall, peak / 1024.0))
        counts = re.search(r"good (\d+) bad (\d+)", run.stdout)
        total = 0
        for name in ("good.db", "bad.db"):
            size = os.path.getsize(os.path.join(samples, name))
            total += size
            print("%-8s %10d bytes" % (name, size))
        if counts:
            n = int(counts.group(1)) + int(counts.group(2))
            print("%d samples, %.0f bytes a sample on disk (records of 976 bytes), %.1f MB in all"
                  % (n, total / n, total / 1e6))


if __name__ == "__main__":
    main()
