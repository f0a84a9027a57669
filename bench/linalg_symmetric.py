"""Time sorn_python's symmetric factorizations and cheap matrix functions
against numpy.linalg / scipy.linalg on the same float64 inputs, in one run.

References: cholesky -> numpy.linalg.cholesky; cholesky_solve ->
scipy.linalg.cho_factor followed by cho_solve; cholesky_inv -> cho_factor
followed by cho_solve with the identity; bunch_kaufman and udu ->
scipy.linalg.ldl (udu is pivot-free, ldl pivots: the nearest reference
there is); norm -> numpy.linalg.norm (Frobenius) and, for the "max" order,
numpy.abs(a).max(); kron -> numpy.kron of a 4 x 4 matrix with an n x n
matrix (a (4n) x (4n) output); trace -> numpy.trace. Timing, checks and
output: bench/linalg_timing.py (each reference on one BLAS thread and on
all, medians, n = 4, 32, 256, 1024).

    python3 bench/linalg_symmetric.py [--quick] [--sizes 4,32,256] [--only cholesky,udu]
"""
import numpy as np
import scipy.linalg as sl

import sorn_python as s
from linalg_timing import run


def spd(n):
    g = np.random.default_rng(1).standard_normal((n, n))
    return (g @ g.T + n * np.eye(n),)


def spd_system(n):
    return spd(n)[0], np.random.default_rng(2).standard_normal(n)


def symmetric(n):
    g = np.random.default_rng(3).standard_normal((n, n))
    return (g + g.T + 2 * n * np.eye(n),)  # diagonally dominant: udu needs no pivoting


def general(n):
    return (np.random.default_rng(4).standard_normal((n, n)),)


def kron_pair(n):
    return np.random.default_rng(5).standard_normal((4, 4)), general(n)[0]


def close(x, y):
    return np.allclose(x, y, rtol=1e-8, atol=1e-10)


def ldl_agrees(args, got, want):
    lu, d, perm = got
    sym = args[0]
    return close(lu @ d @ lu.T, sym[np.ix_(perm, perm)])


def udu_agrees(args, got, want):
    u, d = got
    return close((u * d) @ u.T, args[0])


def cho_inv_reference(a):
    return sl.cho_solve(sl.cho_factor(a, lower=True), np.eye(a.shape[0]))


ROWS = [
    ("cholesky", "numpy.linalg.cholesky", spd, s.cholesky, np.linalg.cholesky, lambda a, g, w: close(g, w)),
    ("cholesky_solve", "scipy cho_factor+cho_solve", spd_system, s.cholesky_solve,
     lambda a, b: sl.cho_solve(sl.cho_factor(a, lower=True), b), lambda a, g, w: close(g, w)),
    ("cholesky_inv", "scipy cho_solve with I", spd, s.cholesky_inv, cho_inv_reference, lambda a, g, w: close(g, w)),
    ("bunch_kaufman", "scipy.linalg.ldl", symmetric, s.bunch_kaufman, sl.ldl, ldl_agrees),
    ("udu", "scipy.linalg.ldl", symmetric, s.udu, sl.ldl, udu_agrees),
    ("norm", "numpy.linalg.norm (fro)", general, s.norm, np.linalg.norm, lambda a, g, w: close(g, w)),
    ("norm max", "numpy abs().max()", general, lambda a: s.norm(a, "max"), lambda a: np.abs(a).max(),
     lambda a, g, w: g == w),
    ("kron 4x4 (x) n", "numpy.kron", kron_pair, s.kron, np.kron, lambda a, g, w: np.array_equal(g, w)),
    ("trace", "numpy.trace", general, s.trace, np.trace, lambda a, g, w: close(g, w)),
]

if __name__ == "__main__":
    run(ROWS, __doc__.split("\n\n")[0])
