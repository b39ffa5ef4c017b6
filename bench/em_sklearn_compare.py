#!/usr/bin/python3
"""Times scikit-learn's GaussianMixture on the points of numerics_bench's EM fits.

    NUMERICS_BENCH_POINTS=/tmp/points.txt build/bench/numerics_bench --benchmark_filter=EmFit
    /usr/bin/python3 bench/em_sklearn_compare.py /tmp/points.txt

A reference for the C++ fit: full covariances, k-means start, one start per fit.
The stopping rules differ (scikit-learn: change of the mean per-point lower bound
below tol; the C++ fit: two iterations whose total log-likelihood gain is below
0.001), so the time per iteration is the fairer comparison.
"""
import sys
import time

import numpy as np
from sklearn.mixture import GaussianMixture


def main():
    x = np.loadtxt(sys.argv[1])
    print("points", x.shape)
    for k in range(2, 7):
        for seed in range(3):
            gm = GaussianMixture(n_components=k, covariance_type="full", tol=1e-3,
                                 max_iter=500, n_init=1, init_params="kmeans",
                                 random_state=seed)
            t0 = time.perf_counter()
            gm.fit(x)
            dt = time.perf_counter() - t0
            ll = gm.score(x) * len(x)
            print("K=%d seed=%d fit %.1f ms  iterations %d  per iteration %.2f ms  loglik %.1f"
                  % (k, seed, dt * 1e3, gm.n_iter_, dt * 1e3 / gm.n_iter_, ll))


if __name__ == "__main__":
    main()
