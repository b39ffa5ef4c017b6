#!/usr/bin/python3
"""Reference values for the Markov model tests in tests/classification/.

A plain NumPy scaled forward-backward with per-step scaling (Rabiner's form):

    alpha[0]   = start * b(o0),             c[0] = 1 / sum(alpha[0]),   alpha[0] *= c[0]
    alpha[t]   = (alpha[t-1] @ A) * b(ot),  c[t] = 1 / sum(alpha[t]),   alpha[t] *= c[t]
    log P      = -sum(ln c)
    beta[T-1]  = c[T-1]
    beta[t]    = c[t] * A @ (b(o{t+1}) * beta[t+1])
    xi[t]      = alpha[t][:, None] * A * (b(o{t+1}) * beta[t+1])[None, :]    (sums to 1)
    gamma[t]   = xi[t].sum(axis=1)                                           (t = 0 .. T-2)

and one re-estimation from pooled sequences: pi from gamma[0], A from the summed
xi rows, means and covariances weighted by gamma over every step but the last of
each sequence.

The densities are the suite's own Gaussian form (not the textbook one):

    lognorm = d/2 * (-1.83784757342081) - sum ln u(i,i)      (U: upper Cholesky factor)
    q       = sum_j ((x_j - m_j) / u(j,j))^2                 (diagonal of U only)
    p       = max(exp(lognorm - q/2), 1e-14)                 (d > 1)
    p       = exp(-(x - m)^2 / (2 v)) / sqrt(2 v 3.1415)     (d = 1, no floor)

The scorers: match starts from pi * b(o0); the guarded scorers (the vector form
and match_t) start from b(o0) and raise every forward value below 2^-1000 to it.

Run: /usr/bin/python3 tests/data/hmm_reference.py          (the values the tests use)
     /usr/bin/python3 tests/data/hmm_reference.py --time   (forward scoring time of
                                                            1000 series of 8 x 7, 3 states)
"""
import sys
import time

import numpy as np

LOGNORM = -1.83784757342081
FLOOR = 2.0 ** -1000


def density(x, mean, cov):
    x = np.asarray(x, float)
    mean = np.asarray(mean, float)
    cov = np.atleast_2d(np.asarray(cov, float))
    d = len(mean)
    if d == 1:
        v = cov[0, 0]
        return np.exp((x[0] - mean[0]) ** 2 / (v * -2)) / np.sqrt(2 * v * 3.1415)
    u = np.diag(np.linalg.cholesky(cov))
    lognorm = d * 0.5 * LOGNORM - np.sum(np.log(u))
    q = np.sum(((x - mean) / u) ** 2)
    return max(np.exp(lognorm - 0.5 * q), 1e-14)


def emissions(model, seq):
    """b[t, i] for every step of seq, each state's factor computed once."""
    x = np.atleast_2d(np.asarray(seq, float))
    cols = []
    for mean, cov in zip(model["means"], model["covs"]):
        mean = np.asarray(mean, float)
        cov = np.atleast_2d(np.asarray(cov, float))
        d = len(mean)
        if d == 1:
            v = cov[0, 0]
            cols.append(np.exp((x[:, 0] - mean[0]) ** 2 / (v * -2)) / np.sqrt(2 * v * 3.1415))
            continue
        u = np.diag(np.linalg.cholesky(cov))
        lognorm = d * 0.5 * LOGNORM - np.sum(np.log(u))
        q = np.sum(((x - mean) / u) ** 2, axis=1)
        cols.append(np.maximum(np.exp(lognorm - 0.5 * q), 1e-14))
    return np.stack(cols, axis=1)


def forward(model, seq, with_pi, floor):
    A = np.asarray(model["trans"], float)
    b = emissions(model, seq)
    start = np.asarray(model["pi"], float) if with_pi else np.ones(len(A))
    logp = 0.0
    a = start * b[0]
    if floor:
        a = np.maximum(a, FLOOR)
    c = 1 / a.sum()
    logp -= np.log(c)
    a = a * c
    for t in range(1, len(seq)):
        a = (a @ A) * b[t]
        if floor:
            a = np.maximum(a, FLOOR)
        c = 1 / a.sum()
        logp -= np.log(c)
        a = a * c
    return logp


def forward_backward(model, seq):
    A = np.asarray(model["trans"], float)
    b = emissions(model, seq)
    T, N = b.shape
    alpha = np.zeros((T, N))
    c = np.zeros(T)
    alpha[0] = np.asarray(model["pi"], float) * b[0]
    c[0] = 1 / alpha[0].sum()
    alpha[0] *= c[0]
    for t in range(1, T):
        alpha[t] = (alpha[t - 1] @ A) * b[t]
        c[t] = 1 / alpha[t].sum()
        alpha[t] *= c[t]
    beta = np.zeros((T, N))
    beta[T - 1] = c[T - 1]
    for t in range(T - 2, -1, -1):
        beta[t] = c[t] * (A @ (b[t + 1] * beta[t + 1]))
    xi = np.array([alpha[t][:, None] * A * (b[t + 1] * beta[t + 1])[None, :] for t in range(T - 1)])
    gamma = xi.sum(axis=2)
    return xi, gamma, -np.sum(np.log(c))


def reestimate(model, seqs):
    N = len(model["trans"])
    pi = np.zeros(N)
    counts = np.zeros((N, N))
    ws, xs = [], []
    for seq in seqs:
        xi, gamma, _ = forward_backward(model, seq)
        pi += gamma[0]
        counts += xi.sum(axis=0)
        ws.append(gamma)
        xs.append(np.asarray(seq, float)[:-1])
    w = np.concatenate(ws)
    x = np.concatenate(xs)
    means = (w.T @ x) / w.sum(axis=0)[:, None]
    covs = []
    for i in range(N):
        d = x - means[i]
        covs.append((w[:, i, None] * d).T @ d / w[:, i].sum())
    return {
        "pi": pi / pi.sum(),
        "trans": counts / counts.sum(axis=1, keepdims=True),
        "means": means,
        "covs": covs,
    }


def fmt(v):
    return "%.17g" % v


# The models and series the tests build (tests/classification/hmm_scoring_test.cpp
# and hmm_training_test.cpp).
TWO_STATE_1D = {
    "trans": [[0.9, 0.1], [0.2, 0.8]],
    "pi": [0.5, 0.5],
    "means": [[0.0], [5.0]],
    "covs": [[[1.0]], [[1.0]]],
}
SERIES_1D = [[0.0], [0.4], [4.1], [5.3], [-0.2]]

THREE_STATE_2D = {
    "trans": [[0.7, 0.2, 0.1], [0.25, 0.5, 0.25], [0.05, 0.15, 0.8]],
    "pi": [0.2, 0.3, 0.5],
    "means": [[0.0, 0.0], [3.0, -1.0], [-2.0, 4.0]],
    "covs": [[[1.0, 0.3], [0.3, 2.0]], [[0.5, 0.0], [0.0, 0.5]], [[2.0, -0.4], [-0.4, 1.0]]],
}
SERIES_2D = [[0.1, -0.3], [2.5, -0.8], [3.3, -1.2], [-1.5, 3.0], [-2.2, 4.4], [0.4, 0.2]]

# Two pooled sequences of different lengths for one re-estimation.
TRAIN_START = {
    "trans": [[0.6, 0.4], [0.3, 0.7]],
    "pi": [0.55, 0.45],
    "means": [[0.0, 0.0], [4.0, 1.0]],
    "covs": [[[1.0, 0.2], [0.2, 1.5]], [[2.0, 0.0], [0.0, 1.0]]],
}
TRAIN_SEQS = [
    [[0.2, -0.1], [0.5, 0.4], [3.6, 1.3], [4.4, 0.7]],
    [[3.9, 1.1], [-0.3, 0.2], [0.1, -0.6]],
]


def main():
    if "--time" in sys.argv:
        rng = np.random.default_rng(1)
        model = {
            "trans": [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]],
            "pi": [1 / 3] * 3,
            "means": [rng.normal(size=7) * 2 for _ in range(3)],
            "covs": [np.eye(7) * (1 + k) for k in range(3)],
        }
        series = rng.normal(size=(1000, 8, 7))
        t0 = time.perf_counter()
        for s in series:
            forward(model, s, False, True)
        dt = time.perf_counter() - t0
        print("numpy forward: %.1f us per series (8 steps, 7 values, 3 states)" % (dt / len(series) * 1e6))
        return

    print("two-state 1-D model")
    b0, b1 = density([0.0], [0.0], [[1.0]]), density([0.0], [5.0], [[1.0]])
    print("  b0(0)", fmt(b0), "b1(0)", fmt(b1))
    print("  one step: match", fmt(forward(TWO_STATE_1D, SERIES_1D[:1], True, False)),
          "match_t", fmt(forward(TWO_STATE_1D, SERIES_1D[:1], False, True)))
    print("  five steps: match", fmt(forward(TWO_STATE_1D, SERIES_1D, True, False)),
          "match_t", fmt(forward(TWO_STATE_1D, SERIES_1D, False, True)))
    far = [[1e6]] * 4
    print("  far series of 4: guarded", fmt(forward(TWO_STATE_1D, far, False, True)),
          "= 4 ln(2 * 2^-1000)", fmt(4 * np.log(2 * FLOOR)))

    print("three-state 2-D model")
    print("  match", fmt(forward(THREE_STATE_2D, SERIES_2D, True, False)),
          "match_t", fmt(forward(THREE_STATE_2D, SERIES_2D, False, True)))

    print("one re-estimation of two pooled sequences")
    new = reestimate(TRAIN_START, TRAIN_SEQS)
    for key in ("pi", "trans", "means"):
        print(" ", key, ", ".join(fmt(v) for v in np.ravel(new[key])))
    for i, c in enumerate(new["covs"]):
        print("  cov", i, ", ".join(fmt(v) for v in np.ravel(c)))
    lls = [forward_backward(TRAIN_START, s)[2] for s in TRAIN_SEQS]
    print("  log-likelihoods", ", ".join(fmt(v) for v in lls))


if __name__ == "__main__":
    main()
