#!/usr/bin/python3
"""Times the sample-file classifiers against their peers on the same data.

    /usr/bin/python3 bench/classifier_timing.py BUILD_DIR [KEEP_DIR]

Inputs, made in a temporary directory: the textured 1024 x 1024 picture of
cooccurrence_compare.py (scikit-image's brick, grass and gravel, tiled brick | grass
over gravel | brick) stored as an aligned slice, and its co-occurrence samples
collected by mask-sample-collect under a mask that calls gravel bad and the rest
good. From them record files of 10,000 good and 5,000 bad records ("good.db",
"bad.db") and of 100,000 good records ("big.db"), copied record by record.

Each program runs under /usr/bin/time -v (wall time and peak memory), and its peer
on the same vectors in this process:
  twofold-bayes-paint   whole run; its models (naive Bayes fits of the k-means clusters,
                        every vector scored against both classes) timed on the same
                        vectors by classifiers_bench --models against GaussianNB fit +
                        predict; the k-means split before the fits is reported beside
  mixture-bic-scan      1 to 6 components, default flags, against GaussianMixture's BIC
                        scan over the same points; chosen counts also against
                        BayesianGaussianMixture's effective components (weight > 1%)
  neural-net-train      against the bare FANN loop training the same network on the
                        same vectors for the same number of epochs; MLPClassifier on the
                        same vectors as the users' reference
  divergence-report, descriptor-dump, neural-net-paint: wall time and memory.
Requirements: the scan within 20 times scikit-learn, neural-net-train within 1.5
times the bare loop, the painter's models at least as fast as GaussianNB. Exit
status 1 when one is not met. With KEEP_DIR the inputs and products are left there.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from skimage import io
from sklearn.mixture import BayesianGaussianMixture, GaussianMixture
from sklearn.naive_bayes import GaussianNB
from sklearn.neural_network import MLPClassifier

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cooccurrence_compare import textured_picture  # noqa: E402

SIDE = 1024


def timed(cmd, cwd, out_path=None):
    """Runs cmd under /usr/bin/time -v; returns (stdout, wall seconds, peak MB, status)."""
    stdout = open(out_path, "w") if out_path else subprocess.PIPE
    run = subprocess.run(["/usr/bin/time", "-v"] + cmd, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE, text=True)
    if out_path:
        stdout.close()
    wall = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", run.stderr).group(1)
    parts = [float(p) for p in wall.split(":")]
    seconds = sum(p * 60 ** (len(parts) - 1 - k) for k, p in enumerate(parts))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) / 1024.0
    return (run.stdout if not out_path else open(out_path).read()), seconds, peak, run.returncode


def helper(build, *args):
    out = subprocess.run([os.path.join(build, "bench", "classifiers_bench")] + list(args),
                         capture_output=True, text=True, check=True)
    return out.stdout


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    keep = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    prog = lambda name: os.path.join(build, name)
    ok = True
    with tempfile.TemporaryDirectory() as scratch:
        tmp = keep or scratch
        os.makedirs(tmp, exist_ok=True)
        db = os.path.join(tmp, "db")
        samples = os.path.join(tmp, "samples")
        os.mkdir(db)
        os.mkdir(samples)
        picture = textured_picture()
        raw = os.path.join(tmp, "picture.raw")
        picture.astype("<f8").tofile(raw)
        subprocess.run([os.path.join(build, "bench", "cooccurrence_bench"), "--write-slice", db, raw,
                        os.path.join(tmp, "unused.png")], check=True, cwd=tmp, capture_output=True)
        mask = np.ones((SIDE, SIDE))
        mask[SIDE // 2:, :SIDE // 2] = 0  # gravel
        io.imsave(os.path.join(tmp, "mask.png"), (mask * 65535).astype(np.uint16), check_contrast=False)
        io.imsave(os.path.join(tmp, "picture.png"), (picture * 65535).astype(np.uint16), check_contrast=False)
        print("collecting samples ...", flush=True)
        out, wall, _, status = timed([prog("mask-sample-collect"), "-m", "mask.png", "-a", "0", "-i", "0", "-c", "0",
                                      "-d", db, "-t", samples], tmp)
        print("  " + out.strip().splitlines()[-2] + " in %.1f s" % wall)
        for src, dst, n in (("good.db", "good.db", 10000), ("bad.db", "bad.db", 5000), ("good.db", "big.db", 100000)):
            helper(build, "--copy-records", samples, src, db, dst, str(n))
        for name in ("good", "bad"):
            helper(build, "--vectors", db, name + ".db", os.path.join(tmp, name + ".txt"))
        helper(build, "--bic-points", db, "big.db", os.path.join(tmp, "points.txt"))
        helper(build, "--bic-points", db, "big.db", os.path.join(tmp, "points4.txt"), "10001")
        good = np.loadtxt(os.path.join(tmp, "good.txt"))
        bad = np.loadtxt(os.path.join(tmp, "bad.txt"))
        points = np.loadtxt(os.path.join(tmp, "points.txt"))
        x = np.vstack([good, bad])
        y = np.hstack([np.ones(len(good)), -np.ones(len(bad))])
        print("vectors: %d good, %d bad (5 values); BIC points: %d of %d values\n"
              % (len(good), len(bad), points.shape[0], points.shape[1]))

        rows = []

        # twofold-bayes-paint and its models against GaussianNB.
        out, wall, peak, status = timed([prog("twofold-bayes-paint"), "-d", db, "-a", "0", "-i", "0", "-c", "0"], tmp)
        checks = re.findall(r"^(\d+) : (\d+)$", out, re.M)
        rows.append(("twofold-bayes-paint", wall, peak, "output.png %d bytes; self-check %s"
                     % (os.path.getsize(os.path.join(tmp, "output.png")), " / ".join(":".join(c) for c in checks))))
        m = re.search(r"split (\S+) s fit (\S+) s score (\S+) s",
                      helper(build, "--models", os.path.join(tmp, "good.txt"), os.path.join(tmp, "bad.txt")))
        models_split, models_fit, models_score = (float(v) for v in m.groups())
        models = models_fit + models_score
        nb_best = nb_fit = nb_predict = 1e30
        for _ in range(5):
            t0 = time.perf_counter()
            nb = GaussianNB().fit(x, y)
            t1 = time.perf_counter()
            nb.predict(x)
            t2 = time.perf_counter()
            nb_best = min(nb_best, t2 - t0)
            nb_fit = min(nb_fit, t1 - t0)
            nb_predict = min(nb_predict, t2 - t1)
        nb_ratio = nb_best / models
        nb_ratio_split = nb_best / (models + models_split)
        ok &= nb_ratio >= 1

        # divergence-report and descriptor-dump.
        out, wall, peak, status = timed([prog("divergence-report"), "-d", db, "-g", "good.db", "-b", "bad.db"], tmp)
        rows.append(("divergence-report", wall, peak, "status %d, %d lines" % (status, len(out.splitlines()))))
        dump = os.path.join(tmp, "dump.txt")
        out, wall, peak, status = timed([prog("descriptor-dump"), "-d", db, "-f", "good.db"], tmp, dump)
        rows.append(("descriptor-dump", wall, peak, "%d bytes of text" % os.path.getsize(dump)))

        # mixture-bic-scan against scikit-learn's scans: the default flags (13 values),
        # and entropy with the mean (4 values) for the chosen counts.
        scans = []
        for flags, pointfile in (([], "points.txt"), (["-c", "0", "-r", "0", "-p", "0"], "points4.txt")):
            out, wall, peak, status = timed([prog("mixture-bic-scan"), "-d", db, "-f", "big.db", "-l", "1", "-u", "6"]
                                            + flags, tmp)
            marked = re.findall(r"trying (\d+) mixtures : [^\n]*?\*", out)
            ours = int(marked[-1]) if marked else 0
            pts = np.loadtxt(os.path.join(tmp, pointfile))
            t0 = time.perf_counter()
            bics = []
            for k in range(1, 7):
                gm = GaussianMixture(n_components=k, covariance_type="full", random_state=0).fit(pts)
                bics.append(gm.bic(pts))
            sk_scan = time.perf_counter() - t0
            bgm = BayesianGaussianMixture(n_components=6, covariance_type="full", max_iter=500,
                                          random_state=0).fit(pts)
            scans.append((pts.shape[1], wall, peak, status, ours, sk_scan, 1 + int(np.argmin(bics)),
                          int(np.sum(bgm.weights_ > 0.01))))
            rows.append(("mixture-bic-scan", wall, peak, "%d values: status %d, chosen %d" % (pts.shape[1], status, ours)))
        scan_wall, sk_scan = scans[0][1], scans[0][5]
        scan_ratio = scan_wall / sk_scan
        ok &= scan_ratio <= 20

        # neural-net-train against the bare FANN loop for the same epochs.
        out, wall, peak, status = timed([prog("neural-net-train"), "-d", db, "-g", "good.db", "-b", "bad.db"], tmp)
        train_wall = wall
        epochs = [int(e) for e in re.findall(r"^Epochs\s+(\d+)\.", out, re.M)]
        last = epochs[-1] if epochs else 0
        hits = re.findall(r"^ERROR (\d+)/(\d+)$", out, re.M)
        rows.append(("neural-net-train", wall, peak, "%d epochs; hits %s; myann.conf %d bytes"
                     % (last, " ".join("/".join(h) for h in hits), os.path.getsize(os.path.join(tmp, "myann.conf")))))
        loop = float(re.search(r"fann (\S+) s", helper(build, "--fann-loop", os.path.join(tmp, "good.txt"),
                                                       os.path.join(tmp, "bad.txt"), str(last))).group(1))
        train_ratio = train_wall / loop
        ok &= train_ratio <= 1.5
        t0 = time.perf_counter()
        mlp = MLPClassifier(hidden_layer_sizes=(10,), activation="tanh", max_iter=max(last, 1), random_state=0)
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            mlp.fit(x, y)
        mlp_time = time.perf_counter() - t0
        mlp_acc = mlp.score(x, y)

        out, wall, peak, status = timed([prog("neural-net-paint"), "-i", "picture.png"], tmp)
        rows.append(("neural-net-paint", wall, peak, "blsh.png %d bytes" % os.path.getsize(os.path.join(tmp, "blsh.png"))))

        print("%-20s %9s %10s  %s" % ("program", "wall s", "peak MB", "notes"))
        for name, wall, peak, note in rows:
            print("%-20s %9.2f %10.1f  %s" % (name, wall, peak, note))
        print()
        print("painter's models: naive Bayes fits %8.4f s, scoring %8.4f s, k-means split before the fits %8.4f s"
              % (models_fit, models_score, models_split))
        print("naive Bayes fits + scoring                 %8.4f s" % models)
        print("GaussianNB fit %8.4f s, predict %8.4f s" % (nb_fit, nb_predict))
        print("GaussianNB fit + predict                   %8.4f s   GaussianNB / ours %.2f (required >= 1)"
              % (nb_best, nb_ratio))
        print("  with the k-means split counted in: GaussianNB / ours %.2f" % nb_ratio_split)
        print("mixture-bic-scan 1..6, default flags       %8.2f s" % scan_wall)
        print("GaussianMixture BIC scan 1..6              %8.2f s   ours / scikit-learn %.2f (required <= 20)"
              % (sk_scan, scan_ratio))
        for d, wall, _, _, ours, sk, choice, effective in scans:
            print("%2d values: chosen counts mixture-bic-scan %d (%.2f s), GaussianMixture BIC %d (%.2f s), "
                  "BayesianGaussianMixture effective %d" % (d, ours, wall, choice, sk, effective))
        print("neural-net-train (%d epochs)               %8.2f s" % (last, train_wall))
        print("bare FANN loop, same network and epochs    %8.2f s   ours / bare %.2f (required <= 1.5)"
              % (loop, train_ratio))
        print("MLPClassifier (10 tanh, %d iterations)     %8.2f s   accuracy %.4f" % (mlp.n_iter_, mlp_time, mlp_acc))
        print("requirements met" if ok else "requirements NOT met")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
