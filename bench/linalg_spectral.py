"""Time the spectral functions of sorn_python against NumPy and SciPy on the
same float64 inputs, in one run.

Rows: eigenvalues vs numpy.linalg.eigvals, symmetric_eigen vs
numpy.linalg.eigh, schur vs scipy.linalg.schur, hessenberg vs
scipy.linalg.hessenberg (calc_q) and matexp vs scipy.linalg.expm. Each row
also checks that both results agree (eigenvalue multisets, reconstruction
residuals), so a fast wrong answer cannot pass unnoticed. Timing and output:
bench/linalg_timing.py (each reference on one BLAS thread and on all,
medians, n = 4, 32, 256, 1024).

    python3 bench/linalg_spectral.py [--quick] [--sizes 4,32,256] [--only matexp]
"""
import numpy as np
import scipy.linalg

import sorn_python
from linalg_timing import run

EPS = np.finfo(np.float64).eps


def general_matrix(n):
    return np.random.default_rng(n).standard_normal((n, n))


def general(n):
    return (general_matrix(n),)


def symmetric(n):
    b = general_matrix(n)
    return (b + b.T,)


def scaled(n):
    # Norm about 1: a handful of squarings at every size.
    return (general_matrix(n) / np.sqrt(n),)


def same_spectrum(got, want):
    got = np.sort_complex(np.asarray(got, dtype=complex))
    want = np.sort_complex(np.asarray(want, dtype=complex))
    return np.allclose(got, want, rtol=1e-7, atol=1e-7 * max(1.0, np.abs(want).max()))


def reconstructs(a, factors):
    q, x = factors
    n = a.shape[0]
    return np.linalg.norm(a - q @ x @ q.T) / (n * EPS * np.linalg.norm(a)) < 30


def eigh_agrees(args, got, want):
    a = args[0]
    w, v = got
    return np.allclose(w, want[0], atol=1e-9 * np.abs(want[0]).max()) and \
        np.linalg.norm(a @ v - v * w) / (a.shape[0] * EPS * np.linalg.norm(a)) < 30


ROWS = [
    ("eigenvalues", "numpy.linalg.eigvals", general, sorn_python.eigenvalues, np.linalg.eigvals,
     lambda args, got, want: same_spectrum(got, want)),
    ("symmetric_eigen", "numpy.linalg.eigh", symmetric, sorn_python.symmetric_eigen, np.linalg.eigh, eigh_agrees),
    ("schur", "scipy.linalg.schur", general, sorn_python.schur, scipy.linalg.schur,
     lambda args, got, want: reconstructs(args[0], got)),
    ("hessenberg", "scipy.linalg.hessenberg", general, sorn_python.hessenberg,
     lambda a: scipy.linalg.hessenberg(a, calc_q=True), lambda args, got, want: reconstructs(args[0], got)),
    ("matexp", "scipy.linalg.expm", scaled, sorn_python.matexp, scipy.linalg.expm,
     lambda args, got, want: np.allclose(got, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())),
]


if __name__ == "__main__":
    run(ROWS, __doc__.split("\n\n")[0])
