#!/usr/bin/python3
"""Reference values for the mixture tests in tests/core/emcluster_test.cpp.

Builds the same two well-separated clusters as the test (a deterministic
"sunflower" sample with Gaussian radial quantiles), fits them the way the
mixture code converges on such data (K = 1: all points; K = 2: one component
per cluster, maximum-likelihood mean and covariance, weights = cluster share),
and scores them with the density form the mixture code uses:

    lognorm = d/2 * (-1.83784757342081) - sum ln u(i,i)      (U: upper Cholesky factor)
    q       = sum_j ((x_j - m_j) / u(j,j))^2                 (diagonal of U only)
    p       = max(exp(lognorm - q/2), 1e-14)                 (d > 1)
    L       = sum_i ln(sum_k pi_k p_k(x_i))
    score   = 2 L - 2 d (d+1) K ln(n)

Run: /usr/bin/python3 tests/data/em_reference.py
"""
import numpy as np

GOLDEN = 2.399963229728653
N = 100


def cluster_points():
    pts = []
    for i in range(N):
        a = i * GOLDEN
        r = np.sqrt(-2.0 * np.log(1.0 - (i + 0.5) / N))
        u, v = r * np.cos(a), r * np.sin(a)
        pts.append(((1.5 * u, 0.5 * u + 0.8 * v),
                    (20.0 + 0.7 * u, 10.0 - 0.3 * u + 1.2 * v)))
    # Interleaved: even indices cluster 0, odd indices cluster 1.
    xs = []
    for a, b in pts:
        xs.append(a)
        xs.append(b)
    return np.array(xs)


def density(x, mean, cov):
    d = len(mean)
    u = np.linalg.cholesky(cov).T  # upper factor, cov = U^T U
    lognorm = d * 0.5 * -1.83784757342081 - np.sum(np.log(np.diag(u)))
    q = np.sum(((x - mean) / np.diag(u)) ** 2, axis=1)
    return np.maximum(np.exp(lognorm - 0.5 * q), 1e-14)


def fit_score(x, labels, K):
    n, d = x.shape
    total = np.zeros(n)
    for k in range(K):
        sel = x[labels == k]
        m = sel.mean(axis=0)
        c = (sel - m).T @ (sel - m) / len(sel)
        total += len(sel) / n * density(x, m, c)
    L = np.sum(np.log(total))
    return L, 2 * L - 2 * d * (d + 1) * K * np.log(n)


def main():
    x = cluster_points()
    labels = np.arange(len(x)) % 2
    for K, lab in ((1, np.zeros(len(x), dtype=int)), (2, labels)):
        L, s = fit_score(x, lab, K)
        print("K=%d  L=%.12g  score=%.12g  printed='%s'" % (K, L, s, "%g" % s))
    sel = x[labels == 0]
    m = sel.mean(axis=0)
    c = (sel - m).T @ (sel - m) / len(sel)
    print("cluster 0 mean", repr(m), "covariance", repr(c.ravel()))


if __name__ == "__main__":
    main()
