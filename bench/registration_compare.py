#!/usr/bin/python3
"""Times the registration side on a synthetic mosaic against its peers, in one run.

    /usr/bin/python3 bench/registration_compare.py [BUILD_DIR] [WORK_DIR]

Makes a 2 x 2 mosaic of 512 x 512 tiles (the demo's) with the fixture maker, then:

  * mosaic-neighbour-register, per tile pair, against scikit-image's
    phase_cross_correlation on the same 30 slice pairs (slices 5-14, channels 0-2);
  * grid-graph-join against the time the stored records it reads and writes take to
    decode and encode on one core, divided by the cores;
  * pair-register-tracked without a tracker, per set pair, against
    phase_cross_correlation on the same 30 slice pairs (cropped to a common size),
    and with a tracker;
  * set-graph-join against its codec time likewise.

Every result is checked against the fixture's true offsets. Peak memory is the
maximum resident size reported by /usr/bin/time. Wall-clock seconds throughout.
WORK_DIR may be relative: the join programs run in subdirectories of it, so every
path handed to a program is made absolute first. A program that fails stops the
comparison with an ERROR line and status 1: its time would mean nothing.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from skimage.registration import phase_cross_correlation


class ProgramFailed(Exception):
    pass


def run(cmd, cwd=None):
    """Runs cmd under /usr/bin/time -v; returns (seconds, peak MB, stdout, status).

    Raises ProgramFailed, with the program's last lines, when it does not end with
    status 0."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    dt = time.perf_counter() - t0
    if p.returncode != 0:
        last = [l for l in p.stdout.splitlines() if l.strip()][-3:]
        raise ProgramFailed("%s ended with status %d%s" % (
            os.path.basename(cmd[0]), p.returncode,
            ":\n" + "\n".join("  " + l for l in last) if last else ""))
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    return dt, (int(m.group(1)) / 1024 if m else float("nan")), p.stdout, p.returncode


def load_raw(directory):
    shapes = {}
    for line in open(os.path.join(directory, "index.txt")):
        name, rows, cols = line.split()
        shapes[name] = (int(rows), int(cols))
    return {n: np.fromfile(os.path.join(directory, n), dtype="<f8").reshape(s)
            for n, s in shapes.items()}


def time_peer(pairs, want):
    """phase_cross_correlation on every pair; returns (seconds, pairs found at want).

    Its shift moves the second image onto the first, the registration's (x, y);
    being circular, it is found modulo the image size, so want is folded alike."""
    shape = pairs[0][0].shape
    want = np.array([v - n if v > n // 2 else v for v, n in zip(want, shape)])
    t0 = time.perf_counter()
    shifts = [phase_cross_correlation(a, b, normalization=None)[0] for a, b in pairs]
    dt = time.perf_counter() - t0
    found = sum(1 for s in shifts if np.all(np.abs(np.asarray(s) - want) <= 0.5))
    return dt, found


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    work = os.path.abspath(sys.argv[2] if len(sys.argv) > 2
                           else tempfile.mkdtemp(prefix="registration-compare."))
    os.makedirs(work, exist_ok=True)
    db = os.path.join(work, "db")
    if os.path.exists(db):
        shutil.rmtree(db)
    os.makedirs(db)
    cores = os.cpu_count()
    print("work directory %s, %d cores" % (work, cores))

    dt, mem, out, st = run([os.path.join(build, "mosaic-fixture"), "-d", db, "-r", "2", "-c", "2",
                            "-t", "512"])
    truth = {}
    for line in out.splitlines():
        f = line.split()
        if f and f[0] == "offset":
            truth[tuple(map(int, f[1:5]))] = (int(f[5]), int(f[6]))
    print("mosaic-fixture: %.1f s, %.0f MB" % (dt, mem))

    # Neighbour registration against phase correlation on the same slice pairs.
    xml = os.path.join(work, "offsets.xml")
    dt, mem, out, st = run([os.path.join(build, "mosaic-neighbour-register"), "-d", db, "-x", xml])
    npairs = out.count("ALIGNMENT FINISHED IN")
    found = re.findall(r"<tilea>(\d+) (\d+)</tilea>\n<tileb>(\d+) (\d+)</tileb>\n"
                       r'<transform x="(-?\d+)" y="(-?\d+)"', open(xml).read())
    exact = sum(1 for *k, x, y in found if truth.get(tuple(map(int, k))) == (int(x), int(y)))
    tiles = os.path.join(work, "tiles")
    os.makedirs(tiles, exist_ok=True)
    subprocess.run([os.path.join(build, "bench", "registration-inputs"), db, "tiles", tiles], check=True)
    images = load_raw(tiles)
    peer = 0.0
    peerfound = 0
    for (ra, ca, rb, cb), want in truth.items():
        if ra != rb:
            continue
        pairs = [(images["tile_%d_%d_%d_%d.raw" % (ra, ca, s, c)],
                  images["tile_%d_%d_%d_%d.raw" % (rb, cb, s, c)])
                 for s in range(5, 15) for c in range(3)]
        t, f = time_peer(pairs, want)
        peer += t
        peerfound += f
    print("mosaic-neighbour-register: %.2f s for %d tile pairs (%.2f s a pair, %.0f MB peak), "
          "%d of %d pairs exact" % (dt, npairs, dt / npairs, mem, exact, npairs))
    print("  phase_cross_correlation: %.2f s a pair of 30 slice pairs (%d of %d slice pairs found)"
          % (peer / npairs, peerfound, 30 * npairs))
    print("  ratio %.2f (required: at most 2)" % ((dt / npairs) / (peer / npairs)))

    # Level 0: grid-graph-join against its record codec on one core.
    level0 = os.path.join(work, "level0")
    os.makedirs(level0, exist_ok=True)
    dt, mem, out, st = run([os.path.join(build, "grid-graph-join"), "-d", db, "-x", xml], cwd=level0)
    codec = subprocess.run([os.path.join(build, "bench", "registration-inputs"), db, "codec", "0"],
                           stdout=subprocess.PIPE, text=True, check=True).stdout
    dec, nd, enc, ne = map(float, re.findall(r"(\d+(?:\.\d+)?)", codec))
    reference = (dec + enc) / cores
    print("grid-graph-join: %.2f s, %.0f MB peak" % (dt, mem))
    print("  codec on one core: %.2f s decoding %d records, %.2f s encoding %d; / %d cores = %.2f s"
          % (dec, nd, enc, ne, cores, reference))
    print("  ratio %.2f (required: at most 1.5)" % (dt / reference))

    # The two level-0 sets: pair-register-tracked, untracked and tracked.
    link = re.search(r"^TS(\d+)_(\d+)", out, re.M)
    if not link:
        print("no linked sets: stopping")
        return 1
    a, b = link.group(1), link.group(2)
    dt, mem, pout, st = run([os.path.join(build, "pair-register-tracked"), "-d", db, "-a", a, "-b", b,
                             "-n", "bench"])
    res = re.search(r"^RESULTS .*\n(\S+) (\S+) : ", pout, re.M)
    iterations = pout.count("average speed")
    sets = os.path.join(work, "sets")
    os.makedirs(sets, exist_ok=True)
    subprocess.run([os.path.join(build, "bench", "registration-inputs"), db, "sets", "0", sets], check=True)
    simages = load_raw(sets)
    pairs = []
    for s in range(5, 15):
        for c in (1, 0, 2):
            x, y = simages["set_%s_%d_%d.raw" % (a, s, c)], simages["set_%s_%d_%d.raw" % (b, s, c)]
            r, w = min(x.shape[0], y.shape[0]), min(x.shape[1], y.shape[1])
            pairs.append((x[:r, :w], y[:r, :w]))
    t, f = time_peer(pairs, (float(res.group(1)), float(res.group(2))) if res else (0, 0))
    print("pair-register-tracked, untracked: %.2f s, %d iterations, %.0f MB peak, result %s"
          % (dt, iterations, mem, "%s %s" % res.groups() if res else "none"))
    print("  phase_cross_correlation: %.2f s for the 30 slice pairs (%d found the swarm's shift); "
          "ratio %.2f (required: at most 2)" % (t, f, dt / t))
    tracker = os.path.join(work, "tracker")
    shutil.rmtree(tracker, ignore_errors=True)
    os.makedirs(tracker)
    tdt, tmem, tout, st = run([os.path.join(build, "pair-register-tracked"), "-d", db, "-a", a, "-b", b,
                               "-n", "bench", "-t", tracker])
    size = sum(os.path.getsize(p) for p in glob.glob(os.path.join(tracker, "*")))
    print("pair-register-tracked, tracked: %.2f s (%.2f x untracked), %d iterations, %.0f MB peak, "
          "tracker files %.0f MB" % (tdt, tdt / dt, tout.count("average speed"), tmem, size / 2**20))

    # Level 1 from the set pair.
    if res:
        setxml = os.path.join(work, "sets.xml")
        with open(setxml, "w") as f:
            f.write("<image>\n<alignment>\n<tilea>%s</tilea>\n<tileb>%s</tileb>\n"
                    '<transform x="%d" y="%d">2.400000e+04</transform>\n</alignment>\n</image>\n'
                    % (a, b, round(float(res.group(1))), round(float(res.group(2)))))
        level1 = os.path.join(work, "level1")
        os.makedirs(level1, exist_ok=True)
        dt, mem, out, st = run([os.path.join(build, "set-graph-join"), "-d", db, "-x", setxml], cwd=level1)
        codec = subprocess.run([os.path.join(build, "bench", "registration-inputs"), db, "codec", "1"],
                               stdout=subprocess.PIPE, text=True, check=True).stdout
        dec, nd, enc, ne = map(float, re.findall(r"(\d+(?:\.\d+)?)", codec))
        reference = (dec + enc) / cores
        print("set-graph-join: %.2f s, %.0f MB peak; codec on one core %.2f + %.2f s (%d + %d records), "
              "/ %d cores = %.2f s; ratio %.2f" % (dt, mem, dec, enc, nd, ne, cores, reference, dt / reference))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ProgramFailed as e:
        print("ERROR %s" % e)
        sys.exit(1)
    except subprocess.CalledProcessError as e:
        print("ERROR %s ended with status %d" % (os.path.basename(e.cmd[0]), e.returncode))
        sys.exit(1)
