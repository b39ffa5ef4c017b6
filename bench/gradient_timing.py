#!/usr/bin/python3
"""Times the four programs of the gradient texture route on a 20-slice 1024 x 1024 set.

    /usr/bin/python3 bench/gradient_timing.py BUILD_DIR [WORK_DIR]

Stores a synthetic texture of 20 slices (ids 0 .. 19) of 1024 x 1024 as channel 1 of
an aligned set in a fresh image database (BUILD_DIR/bench/gradient_bench --write-set),
with a mask that is light everywhere, then runs under /usr/bin/time -v:

    gradient-descriptor-harvest  18 windows, about 4.6 million records
    node-map-train               a new map over the full cache (records 2100000 to
                                 4599999), standard output to a file
    node-map-colour              the 14 windows of slices up to 15
    object-extract-tally         the 14 class maps, with special nodes chosen here so
                                 that a third of the pixels are special

and reports wall time, peak resident memory and the sizes of what each leaves. The
results are checked: the record count against the windows' pixel count, the map's
update count against the cycles made, one class map per window, and the tally's
counts against the object it wrote. WORK_DIR (default: a temporary directory that is
removed) keeps the database and products. Exit status 1 when a check fails or a
program fails.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import tifffile

SLICES = 20
SIDE = 1024


def timed(cmd, cwd, stdout_path):
    with open(stdout_path, "w") as out:
        run = subprocess.run(["/usr/bin/time", "-v"] + cmd, cwd=cwd, stdout=out, stderr=subprocess.PIPE, text=True)
    wall = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", run.stderr).group(1)
    parts = [float(p) for p in wall.split(":")]
    seconds = parts[-1] + 60 * parts[-2] + (3600 * parts[-3] if len(parts) > 2 else 0)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) / 1024.0
    return run.returncode, seconds, peak


def mb(path):
    return os.path.getsize(path) / 1e6


def fail(message):
    print("CHECK FAILED:", message)
    return False


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    keep = len(sys.argv) == 3
    work = os.path.abspath(sys.argv[2]) if keep else tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    db = os.path.join(work, "db")
    if os.path.exists(db):
        shutil.rmtree(db)
    os.mkdir(db)
    ok = True
    try:
        subprocess.run([os.path.join(build, "bench", "gradient_bench"), "--write-set", db, str(SLICES)], check=True)
        mask = os.path.join(db, "mask.png")
        rows = []

        status, t, peak = timed([os.path.join(build, "gradient-descriptor-harvest"), "-d", db, "-a", "0", "-c", "1",
                                 "-m", mask], work, os.path.join(work, "harvest.log"))
        records = (os.path.getsize(os.path.join(db, "tmpfeature.db")))
        per_window = ((SIDE - 10) // 2 + 1) ** 2
        want = per_window * (SLICES - 2)
        with open(os.path.join(work, "harvest.log")) as f:
            progress = [l for l in f if l.startswith("::")]
        last = int(progress[-1][2:]) if progress else 0
        ok &= status == 0 or fail("harvest status %d" % status)
        ok &= (last <= want < last + 100000) or fail("harvest: last milestone %d for %d records" % (last, want))
        rows.append(("gradient-descriptor-harvest", t, peak, "tmpfeature.db %.0f MB, %d records" % (records / 1e6, want)))

        status, t, peak = timed([os.path.join(build, "node-map-train"), "-d", db, "-x", "map.xml"], work,
                                os.path.join(work, "train.log"))
        cycles = 0
        updates = 0
        with open(os.path.join(work, "train.log")) as f:
            for line in f:
                if line.startswith("cycle finished in:"):
                    cycles += 1
                elif line.startswith(": "):
                    updates += 1
        with open(os.path.join(work, "map.xml")) as f:
            saved_time = int(re.search(r"<time>(\d+)</time>", f.read()).group(1))
        ok &= status == 0 or fail("training status %d" % status)
        ok &= (cycles == 8 and updates == 8 * 2500000 and saved_time == updates) or \
            fail("training: %d cycles, %d updates, time %d" % (cycles, updates, saved_time))
        rows.append(("node-map-train", t, peak, "%d cycles; log %.0f MB; map %.2f MB" %
                     (cycles, mb(os.path.join(work, "train.log")), mb(os.path.join(work, "map.xml")))))

        maps = os.path.join(work, "maps")
        if os.path.exists(maps):
            shutil.rmtree(maps)
        os.mkdir(maps)
        status, t, peak = timed([os.path.join(build, "node-map-colour"), "-d", db, "-a", "0", "-c", "1", "-m", mask,
                                 "-s", os.path.join(work, "map.xml")], maps, os.path.join(work, "colour.log"))
        written = sorted(n for n in os.listdir(maps) if n.startswith("class"))
        ok &= status == 0 or fail("colouring status %d" % status)
        ok &= len(written) == 14 or fail("colouring wrote %s" % written)
        rows.append(("node-map-colour", t, peak, "%d class maps, %.1f s a slice, %.1f MB each" %
                     (len(written), t / max(len(written), 1), mb(os.path.join(maps, written[0])))))

        # Special nodes: nodes taken from the most frequent down, each as long as the
        # pixels they hold stay within a third of all pixels (and 5% more).
        counts = collections.Counter()
        for name in written:
            rgb = tifffile.imread(os.path.join(maps, name)).astype(np.int64)
            k = np.rint(6 * rgb / 65535).astype(np.int64) - 1
            coloured = k[..., 0] >= 0
            ids = (k[..., 0] * 36 + k[..., 1] * 6 + k[..., 2])[coloured]
            counts.update(dict(zip(*np.unique(ids, return_counts=True))))
        total = len(written) * SIDE * SIDE
        chosen, covered = [], 0
        for node, n in counts.most_common():
            if covered + n <= total / 3 * 1.05:
                chosen.append(node)
                covered += n
        with open(os.path.join(work, "map.xml")) as f:
            text = f.read()
        marks = "".join('<special somid="%d %d %d"></special>\n' % (n // 36, n // 6 % 6, n % 6) for n in chosen)
        text = text.replace("</somstate>", marks + "</somstate>")
        with open(os.path.join(work, "marked.xml"), "w") as f:
            f.write(text)

        status, t, peak = timed([os.path.join(build, "object-extract-tally"), "-x", "marked.xml", "-i", "maps"], work,
                                os.path.join(work, "tally.log"))
        with open(os.path.join(work, "tally.log")) as f:
            log = f.read()
        final = int(re.search(r"final size: (\d+)", log).group(1))
        per_slice = sum(int(n) for n in re.findall(r"^\d+->(\d+)$", log, re.M))
        points = sum(1 for line in open(os.path.join(work, "object.xml")) if line.startswith("  <point"))
        ok &= status == 0 or fail("tally status %d" % status)
        ok &= (final == per_slice == points) or fail("tally: final %d, counts %d, points %d" % (final, per_slice, points))
        rows.append(("object-extract-tally", t, peak, "%d special nodes, %.1f%% of pixels; %d voxels kept; "
                     "object.xml %.0f MB" % (len(chosen), 100.0 * covered / total, final,
                                             mb(os.path.join(work, "object.xml")))))

        print("%-28s %10s %12s  %s" % ("program", "wall (s)", "peak (MB)", "products"))
        for name, t, peak, what in rows:
            print("%-28s %10.1f %12.0f  %s" % (name, t, peak, what))
    finally:
        if not keep:
            shutil.rmtree(work)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
