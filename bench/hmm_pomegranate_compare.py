#!/usr/bin/python3
"""Times the Markov models against pomegranate's HiddenMarkovModel in one run.

    scripts/install-bench-deps.sh                      # python3-pomegranate (bench only)
    cmake --build build --target hmm_bench register-descriptor-kind register-model-kind
    /usr/bin/python3 bench/hmm_pomegranate_compare.py [BUILD_DIR]

Runs build/bench/hmm_bench (which writes its 1,000 training sequences of 8 x 7
values for this script), then, on the same sequences:
  - training: pomegranate's HiddenMarkovModel.from_samples with 3 multivariate
    Gaussian states and at most 50 Baum-Welch iterations, against hmm::train
    with 3 states (mixture start, at most 51 iterations, usually far fewer);
  - scoring: pomegranate's log_probability of each series, and the NumPy scaled
    forward pass of tests/data/hmm_reference.py, against hmm::match_t;
  - threads: dbhmm::classify_t of two classes from 1 and from 8 threads;
  - peak memory (/usr/bin/time -v) of the training and match_t benchmarks and of
    the kind registration tools, this script's own (pomegranate's side), and the
    store sizes.
Both sides of every ratio are measured here, in alternating rounds (three by
default, HMM_COMPARE_ROUNDS=n), and each side's fastest round is kept, so a load
that comes and goes on a shared machine weighs on both sides alike.
"""
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "data"))
import hmm_reference  # noqa: E402


def peak_kb(cmd, cwd=None):
    """Peak resident memory of a command, in kB, from /usr/bin/time -v."""
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, cwd=cwd, capture_output=True, text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1)) if m else None, r


def run_bench(build, work):
    seqfile = work / "sequences.txt"
    store = work / "models.sqlite"
    out = work / "bench.json"
    if store.exists():
        store.unlink()  # one model row per run: the size of a store holding one two-class set
    env = dict(os.environ, HMM_BENCH_SEQUENCES=str(seqfile), HMM_BENCH_STORE=str(store))
    subprocess.run([str(build / "bench" / "hmm_bench"), "--benchmark_out=" + str(out),
                    "--benchmark_out_format=json", "--benchmark_min_time=0.5"],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {b["name"]: b for b in json.loads(out.read_text())["benchmarks"]}
    return results, seqfile, store


def fastest(rounds, key):
    return min(r[key] for r in rounds)


def per_item_us(b):
    # Time per series: real time per iteration (the threaded runs report it per thread's share).
    t = b["real_time"]
    unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return t * unit


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
    print("load average before: %.1f %.1f %.1f" % os.getloadavg())
    print("fastest of each side's rounds; the machine's other work weighs on both")
    rounds = int(os.environ.get("HMM_COMPARE_ROUNDS", "3"))
    from pomegranate import HiddenMarkovModel, MultivariateGaussianDistribution
    ours, peer = [], []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for _ in range(rounds):
            results, seqfile, store = run_bench(build, work)
            train = results["BM_Train/iterations:3"]
            ours.append({
                "train_ms": train["real_time"],
                "iterations": int(train["baum_welch_iterations"]),
                "matcht_us": per_item_us(results["BM_MatchT"]),
                "match_us": per_item_us(results["BM_Match"]),
                "classify1_us": per_item_us(results["BM_ClassifyT/real_time/threads:1"]),
                "classify8_us": per_item_us(results["BM_ClassifyT/real_time/threads:8"]),
            })
            seqs = [s for s in np.loadtxt(seqfile).reshape(-1, 8, 7)]
            t0 = time.perf_counter()
            model, history = HiddenMarkovModel.from_samples(
                MultivariateGaussianDistribution, n_components=3, X=seqs, max_iterations=50,
                verbose=False, random_state=0, n_jobs=1, return_history=True)
            train_s = time.perf_counter() - t0
            t0 = time.perf_counter()
            for s in seqs:
                model.log_probability(s)
            logp_us = (time.perf_counter() - t0) / len(seqs) * 1e6
            ref = {
                "trans": [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]],
                "pi": [1 / 3] * 3,
                "means": [np.full(7, 2.0 * k) for k in range(3)],
                "covs": [np.eye(7) for _ in range(3)],
            }
            t0 = time.perf_counter()
            for s in seqs:
                hmm_reference.forward(ref, s, False, True)
            numpy_us = (time.perf_counter() - t0) / len(seqs) * 1e6
            peer.append({"train_ms": train_s * 1e3, "iterations": len(history.epochs),
                         "logp_us": logp_us, "numpy_us": numpy_us})

        train_peak, _ = peak_kb([str(build / "bench" / "hmm_bench"), "--benchmark_filter=BM_Train"])
        matcht_peak, _ = peak_kb([str(build / "bench" / "hmm_bench"), "--benchmark_filter=BM_MatchT$",
                                  "--benchmark_min_time=0.2"])
        text = work / "kind.txt"
        text.write_text("glcp: entropy, contrast with their mean (7 values a step)\n")
        kinds = work / "kinds.sqlite"
        desc_peak, _ = peak_kb([str(build / "register-descriptor-kind"), "-d", str(kinds), "-t", str(text)])
        model_peak, _ = peak_kb([str(build / "register-model-kind"), "-d", str(kinds), "-t", str(text)])
        kinds_size = kinds.stat().st_size
        store_size = store.stat().st_size if store.exists() else 0

    ours_train_ms, pom_train_ms = fastest(ours, "train_ms"), fastest(peer, "train_ms")
    ours_iters, pom_iters = ours[0]["iterations"], peer[0]["iterations"]
    matcht_us, match_us = fastest(ours, "matcht_us"), fastest(ours, "match_us")
    classify1_us, classify8_us = fastest(ours, "classify1_us"), fastest(ours, "classify8_us")
    pom_logp_us, numpy_us = fastest(peer, "logp_us"), fastest(peer, "numpy_us")
    print("load average after:  %.1f %.1f %.1f" % os.getloadavg())
    print()
    print("%-52s %14s %14s %8s" % ("", "this suite", "peer", "ratio"))
    print("%-52s %11.1f ms %12.1f ms %7.1fx" % (
        "train 1,000 x 8 x 7, 3 states (pomegranate <= 50 it.)", ours_train_ms, pom_train_ms,
        pom_train_ms / ours_train_ms))
    print("%-52s %14d %14d" % ("  Baum-Welch iterations", ours_iters, pom_iters))
    print("%-52s %11.2f us %12.2f us %7.1fx" % ("score one series (match_t vs log_probability)", matcht_us,
                                                pom_logp_us, pom_logp_us / matcht_us))
    print("%-52s %s" % ("  each round (match_t / log_probability, us)",
                        ", ".join("%.2f / %.2f" % (o["matcht_us"], p["logp_us"]) for o, p in zip(ours, peer))))
    print("%-52s %11.2f us %12.2f us %7.1fx" % ("score one series (match vs NumPy reference)", match_us,
                                                numpy_us, numpy_us / match_us))
    print("%-52s %11.2f us %12.2f us %7.1fx" % ("classify_t, 2 classes: 1 thread vs 8 threads", classify1_us,
                                                classify8_us, classify1_us / classify8_us))
    print()
    print("peak memory: training benchmark %d kB, register-descriptor-kind %d kB, register-model-kind %d kB"
          % (train_peak, desc_peak, model_peak))
    print("peak memory: match_t benchmark (two trained classes, 1,000 series) %d kB; this script "
          "(pomegranate trained and scoring, NumPy reference) %d kB"
          % (matcht_peak, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
    print("store sizes: two kind rows %d bytes; two trained classes (3 states x 7 values) %d bytes"
          % (kinds_size, store_size))


if __name__ == "__main__":
    main()
