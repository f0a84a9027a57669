"""Time sorn_python's det, inv, solve, qr, col_piv_qr and full_piv_lu
against numpy.linalg and scipy.linalg on the same float64 inputs, in one run.

References: numpy.linalg for det, inv, solve and qr (mode "complete", as
sorn's Q is the full m x m factor); scipy.linalg.qr(pivoting=True) for
col_piv_qr; scipy.linalg.lu for full_piv_lu (partial pivoting: the nearest
peer LAPACK offers). Timing, checks and output: bench/linalg_timing.py (each
reference on one BLAS thread and on all, medians, n = 4, 32, 256, 1024).

    python3 bench/linalg_qr_lu.py [--quick] [--sizes 4,32,256] [--only det,inv]
"""
import numpy as np
import scipy.linalg

import sorn_python as s
from linalg_timing import run

EPS = np.finfo(np.float64).eps


def well_conditioned(n, seed=1):
    # Moderate determinant at every size, so det neither overflows nor underflows.
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, n)) / (2.0 * np.sqrt(n)) + np.eye(n)


def matrix(n):
    return (well_conditioned(n),)


def system(n):
    return well_conditioned(n), np.arange(1.0, n + 1.0)


def close(got, want):
    return np.allclose(got, want, rtol=1e-9, atol=1e-11 * max(1.0, np.abs(want).max()))


def factors_rebuild(a, product):
    n = a.shape[0]
    return np.linalg.norm(product - a) / (n * EPS * np.linalg.norm(a)) < 30


def qr_agrees(args, got, want):
    q, r = got
    return factors_rebuild(args[0], q @ r)


def pivoted_qr_agrees(args, got, want):
    q, r, perm = got
    return factors_rebuild(args[0][:, np.asarray(perm, dtype=np.int64)], q @ r)


def full_piv_agrees(args, got, want):
    lo, up, rp, cp = got
    a = args[0][np.ix_(np.asarray(rp, dtype=np.int64), np.asarray(cp, dtype=np.int64))]
    return factors_rebuild(a, lo @ up)


ROWS = [
    ("det", "numpy.linalg.det", matrix, s.det, np.linalg.det,
     lambda args, got, want: abs(got - want) <= 1e-9 * abs(want)),
    ("inv", "numpy.linalg.inv", matrix, s.inv, np.linalg.inv, lambda args, got, want: close(got, want)),
    ("solve", "numpy.linalg.solve", system, s.solve, np.linalg.solve, lambda args, got, want: close(got, want)),
    ("qr", "numpy.linalg.qr complete", matrix, s.qr, lambda a: np.linalg.qr(a, mode="complete"), qr_agrees),
    ("col_piv_qr", "scipy qr(pivoting)", matrix, s.col_piv_qr, lambda a: scipy.linalg.qr(a, pivoting=True),
     pivoted_qr_agrees),
    ("full_piv_lu", "scipy.linalg.lu", matrix, s.full_piv_lu, scipy.linalg.lu, full_piv_agrees),
]

if __name__ == "__main__":
    run(ROWS, __doc__.split("\n\n")[0])
