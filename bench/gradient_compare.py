#!/usr/bin/python3
"""Times the map's training step against NumPy and the object's opening against SciPy.

    /usr/bin/python3 bench/gradient_compare.py build/bench/gradient_bench

Training step: 20000 gradient texture vectors of the benchmark's texture (written by
gradient_bench --write-vectors) in a shuffled order, as a training run meets its
cache (neighbouring pixels are alike, and the file's raster order would favour a
search that starts from the last winner), and 216 nodes taken from them (every 92nd
vector plus a little noise, a map part of the way through its training), are written
to files. gradient_bench times som::update over the vectors (schedule positions
0 .. 0.3, where every node moves; each pass over the vectors starts again from the
216 nodes), its per-update line written to /dev/null and flushed each time, as a
run writes it. NumPy makes the same steps from the same nodes: winner search ((w -
v)^2 summed per node, first minimum), the same line written to /dev/null and flushed,
and neighbourhood move (factor rate x sinc(d / radius) inside the radius, negative
weights set to 0) with the grid distances computed once, in three forms: moving the
nodes inside the radius only (masked copies), moving every node, those outside by a
factor of 0, and the latter with one sinc per distinct grid distance of the winner
(as the library computes its factors). Both sides are also timed without the line.
Library and NumPy alternate over several rounds; each keeps its best round. Before
timing, the library's weights after 2000 steps are checked against NumPy's (relative
1e-9).

Opening: 14 slices of 1024 x 1024 whose voxels are a third of a smooth random field
(the pixels of one texture in a stack of class maps); gradient_bench times
object::errode then object::expand; SciPy times binary_erosion then binary_dilation
with a 3 x 3 x 3 cube on the same voxels (label of the result timed too). The
library's opened object, clipped to the volume, is checked against SciPy's.

Requirements: the training step with its line at least 20 times faster than NumPy's
fastest form with the line; the opening no slower than SciPy's. Exit status 1 when
one is not met or a check fails.
"""
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage

SZ = 38
NODES = 216
RECORDS = 20000
TRACE = 2000
EARLY = 0.3
ROUNDS = 5
ORDER_SEED = 5
SLICES, SIDE = 14, 1024


def grid():
    coords = np.array([(i // 36, i // 6 % 6, i % 6) for i in range(NODES)], dtype=np.float64)
    return np.sqrt(((coords[:, None, :] - coords[None, :, :]) ** 2).sum(-1))


class NumpyMap:
    def __init__(self, nodes, line=None):
        self.w = nodes.copy()
        self.gridd = grid()
        self.diag = np.sqrt(108.0)
        self.line = line
        # For each winner: its distinct grid distances and each node's place among them.
        self.distinct = [np.unique(self.gridd[w], return_inverse=True) for w in range(NODES)]

    def winner(self, t):
        d = np.einsum("ij,ij->i", t, t)
        winner = int(d.argmin())
        if self.line is not None:
            self.line.write(": %d | %d %d %d \n" % (winner, winner // 36, winner // 6 % 6, winner % 6))
            self.line.flush()
        return winner

    def update(self, x, v):
        t = self.w - v
        winner = self.winner(t)
        rate = max(0.025, 0.75 * (1 - x) + 0.05)
        radius = max(1.5, (1 - x) * 1.2 * self.diag)
        g = self.gridd[winner]
        inside = g < radius
        h = rate * np.sinc(g[inside] / radius)
        moved = self.w[inside]
        moved += h[:, None] * (v - moved)
        np.maximum(moved, 0, out=moved)
        self.w[inside] = moved

    def update_all(self, x, v):
        """The same step moving every node, those outside the radius by a factor of 0
        (the same weights for finite values): no masked copies."""
        t = self.w - v
        winner = self.winner(t)
        rate = max(0.025, 0.75 * (1 - x) + 0.05)
        radius = max(1.5, (1 - x) * 1.2 * self.diag)
        g = self.gridd[winner]
        h = rate * np.sinc(g / radius)
        h[g >= radius] = 0
        t *= -h[:, None]
        self.w += t
        np.maximum(self.w, 0, out=self.w)

    def update_distinct(self, x, v):
        """update_all with one sinc per distinct grid distance of the winner."""
        t = self.w - v
        winner = self.winner(t)
        rate = max(0.025, 0.75 * (1 - x) + 0.05)
        radius = max(1.5, (1 - x) * 1.2 * self.diag)
        u, place = self.distinct[winner]
        h = rate * np.sinc(u / radius)
        h[u >= radius] = 0
        t *= -h[place][:, None]
        self.w += t
        np.maximum(self.w, 0, out=self.w)


FORMS = (("update", "moving the nodes inside the radius"), ("update_all", "moving every node"),
         ("update_distinct", "moving every node, one sinc a distance"))


def bench_json(binary, name, env, repetitions=3, min_time=1):
    out = subprocess.run([binary, "--benchmark_filter=^%s$" % name, "--benchmark_format=json",
                          "--benchmark_repetitions=%d" % repetitions, "--benchmark_min_time=%g" % min_time],
                         env=dict(os.environ, **env), capture_output=True, text=True, check=True)
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
    return min(b["real_time"] for b in runs) * unit


def peak_kb(binary, name, env):
    """Peak resident memory of the benchmark binary running one benchmark, from /usr/bin/time -v."""
    out = subprocess.run(["/usr/bin/time", "-v", binary, "--benchmark_filter=^%s$" % name,
                          "--benchmark_min_time=0.2"], env=dict(os.environ, **env), capture_output=True, text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", out.stderr)
    return int(m.group(1)) if m else -1


def numpy_pass(nodes, records, form, line):
    """Seconds per step of one pass of NumPy steps over the records from the nodes."""
    with open(os.devnull, "w") as sink:
        m = NumpyMap(nodes, sink if line else None)
        step = getattr(m, form)
        n = len(records)
        t0 = time.perf_counter()
        for i in range(n):
            step(EARLY * i / n, records[i])
        return (time.perf_counter() - t0) / n


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        records_path = os.path.join(tmp, "records.raw")
        nodes_path = os.path.join(tmp, "nodes.raw")
        voxels_path = os.path.join(tmp, "voxels.raw")
        subprocess.run([binary, "--write-vectors", records_path, str(RECORDS)], check=True)
        records = np.fromfile(records_path, dtype="<f8").reshape(RECORDS, SZ)
        rng = np.random.default_rng(7)
        nodes = records[:: RECORDS // NODES][:NODES] * (1 + 0.05 * rng.standard_normal((NODES, SZ)))
        nodes = np.abs(nodes)
        nodes.astype("<f8").tofile(nodes_path)
        records = records[np.random.default_rng(ORDER_SEED).permutation(RECORDS)]
        records.astype("<f8").tofile(records_path)

        # The same steps on both sides first.
        trace_path = os.path.join(tmp, "trace.raw")
        subprocess.run([binary, "--som-trace", nodes_path, records_path, str(TRACE), trace_path], check=True)
        library = np.fromfile(trace_path, dtype="<f8").reshape(NODES, SZ)
        m = NumpyMap(nodes)
        for i in range(TRACE):
            m.update(EARLY * i / TRACE, records[i])
        same = np.allclose(library, m.w, rtol=1e-9, atol=1e-12)
        print("training steps: library and NumPy weights after %d steps %s" % (TRACE, "agree" if same else "DIFFER"))
        ok &= same

        env = {"GRADIENT_NODES": nodes_path, "GRADIENT_RECORDS": records_path, "GRADIENT_VOXELS": voxels_path}
        print("load average before: %s" % open("/proc/loadavg").read().split(" ", 3)[:3])
        lib = {True: [], False: []}
        peers = {(form, line): [] for form, _ in FORMS for line in (True, False)}
        for _ in range(ROUNDS):
            for line in (True, False):
                lib[line].append(bench_json(binary, "BM_SomUpdate" if line else "BM_SomUpdateWithoutLine", env,
                                            repetitions=2, min_time=0.5))
                for form, _ in FORMS:
                    peers[(form, line)].append(numpy_pass(nodes, records, form, line))
        print("load average after: %s" % open("/proc/loadavg").read().split(" ", 3)[:3])
        for line in (True, False):
            t_lib = min(lib[line])
            print("training step %s: library %.2f us (rounds %s)" %
                  ("with its line" if line else "without the line", t_lib * 1e6,
                   " ".join("%.2f" % (t * 1e6) for t in lib[line])))
            for form, label in FORMS:
                t = min(peers[(form, line)])
                print("    NumPy %s %.2f us (rounds %s): %.1f times the library's time" %
                      (label, t * 1e6, " ".join("%.1f" % (x * 1e6) for x in peers[(form, line)]), t / t_lib))
        fastest = min(min(peers[(form, True)]) for form, _ in FORMS)
        ratio = fastest / min(lib[True])
        print("training step: %.1f times faster than NumPy's fastest form, both with the line (required 20)" % ratio)
        # On a loaded machine the best rounds flatter whichever side met a quiet moment.
        for line in (True, False):
            lib_median = statistics.median(lib[line])
            peer_median = min(statistics.median(peers[(form, line)]) for form, _ in FORMS)
            print("    medians of the rounds %s: library %.2f us, NumPy's fastest form %.2f us: %.1f times" %
                  ("with the line" if line else "without it", lib_median * 1e6, peer_median * 1e6,
                   peer_median / lib_median))
        ok &= ratio >= 20
        print("peak memory: gradient_bench BM_SomUpdate %d kB, this script so far %d kB" %
              (peak_kb(binary, "BM_SomUpdate", env), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))

        # Opening.
        field = ndimage.gaussian_filter(rng.standard_normal((SLICES, SIDE, SIDE)), sigma=(1.0, 6.0, 6.0))
        voxels = field > np.quantile(field, 2.0 / 3)
        voxels.astype(np.uint8).tofile(voxels_path)
        cube = np.ones((3, 3, 3), dtype=bool)
        opened_path = os.path.join(tmp, "opened.raw")
        subprocess.run([binary, "--opening", voxels_path, opened_path], check=True)
        library_opened = np.fromfile(opened_path, dtype=np.uint8).reshape(SLICES, SIDE, SIDE).astype(bool)
        scipy_opened = ndimage.binary_dilation(ndimage.binary_erosion(voxels, cube), cube)
        same = np.array_equal(library_opened, scipy_opened)
        print("opening: %d voxels, %d after; library and SciPy %s" %
              (voxels.sum(), scipy_opened.sum(), "agree" if same else "DIFFER"))
        ok &= same
        t_open = bench_json(binary, "BM_ObjectOpening", env)
        t_fill = bench_json(binary, "BM_ObjectFill", env)
        times = {"erosion + dilation": None, "label": None}
        for _ in range(3):
            t0 = time.perf_counter()
            o = ndimage.binary_dilation(ndimage.binary_erosion(voxels, cube), cube)
            t1 = time.perf_counter()
            ndimage.label(o, structure=cube)
            t2 = time.perf_counter()
            for k, v in (("erosion + dilation", t1 - t0), ("label", t2 - t1)):
                times[k] = v if times[k] is None else min(times[k], v)
        print("opening: library %.1f ms (filling the object %.1f ms more), SciPy %.1f ms: %.2f times SciPy's "
              "speed (required 1); SciPy label %.1f ms" %
              (t_open * 1e3, t_fill * 1e3, times["erosion + dilation"] * 1e3, times["erosion + dilation"] / t_open,
               times["label"] * 1e3))
        ok &= t_open <= times["erosion + dilation"]
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
