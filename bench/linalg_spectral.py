"""Time the spectral functions of sorn_python against NumPy and SciPy on the
same float64 inputs, in one run.

Rows: eigenvalues vs numpy.linalg.eigvals, symmetric_eigen vs
numpy.linalg.eigh, schur vs scipy.linalg.schur, hessenberg vs
scipy.linalg.hessenberg and matexp vs scipy.linalg.expm, at n = 4, 32 and
256. Each call pair runs interleaved (sorn, reference, sorn, ...) and the
figure printed is the best per-call time over the repeats, so that load
from other processes hits both sides alike; the ratio is sorn's time over
the reference's (below 1 means sorn is faster). Each row also checks that
both results agree (eigenvalue multisets, reconstruction residuals), so a
fast wrong answer cannot pass unnoticed.

sorn's routines run on the calling thread (matexp's products use the
executor from order 64); the reference's BLAS threads are capped at one by
default so that both sides compete for the same core. Set
OPENBLAS_NUM_THREADS (or OMP_NUM_THREADS) yourself to measure otherwise.

    python3 bench/linalg_spectral.py [--quick]
"""
import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

import sorn_python  # noqa: E402

EPS = np.finfo(np.float64).eps
SIZES = (4, 32, 256)


def general(n):
    return np.random.default_rng(n).standard_normal((n, n))


def symmetric(n):
    b = general(n)
    return b + b.T


def scaled(n):
    # Norm about 1: a handful of squarings at every size.
    return general(n) / np.sqrt(n)


def same_spectrum(got, want):
    got = np.sort_complex(np.asarray(got, dtype=complex))
    want = np.sort_complex(np.asarray(want, dtype=complex))
    return np.allclose(got, want, rtol=1e-7, atol=1e-7 * max(1.0, np.abs(want).max()))


def reconstructs(a, factors):
    q, x = factors
    n = a.shape[0]
    return np.linalg.norm(a - q @ x @ q.T) / (n * EPS * np.linalg.norm(a)) < 30


def eigh_agrees(a, got, want):
    w, v = got
    return np.allclose(w, want[0], atol=1e-9 * np.abs(want[0]).max()) and \
        np.linalg.norm(a @ v - v * w) / (a.shape[0] * EPS * np.linalg.norm(a)) < 30


ROWS = [
    ("eigenvalues", "numpy.linalg.eigvals", general, sorn_python.eigenvalues, np.linalg.eigvals,
     lambda a, got, want: same_spectrum(got, want)),
    ("symmetric_eigen", "numpy.linalg.eigh", symmetric, sorn_python.symmetric_eigen, np.linalg.eigh, eigh_agrees),
    ("schur", "scipy.linalg.schur", general, sorn_python.schur, scipy.linalg.schur,
     lambda a, got, want: reconstructs(a, got)),
    ("hessenberg", "scipy.linalg.hessenberg", general, sorn_python.hessenberg,
     lambda a: scipy.linalg.hessenberg(a, calc_q=True), lambda a, got, want: reconstructs(a, got)),
    ("matexp", "scipy.linalg.expm", scaled, sorn_python.matexp, scipy.linalg.expm,
     lambda a, got, want: np.allclose(got, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())),
]


def best_interleaved(f, g, a, repeats, budget):
    """Best per-call seconds of f(a) and g(a), measured alternately."""
    best_f = best_g = float("inf")
    start = time.perf_counter()
    for r in range(repeats):
        t0 = time.perf_counter()
        f(a)
        t1 = time.perf_counter()
        g(a)
        t2 = time.perf_counter()
        best_f, best_g = min(best_f, t1 - t0), min(best_g, t2 - t1)
        if r >= 2 and t2 - start > budget:
            break
    return best_f, best_g


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:9.1f} us"
    return f"{seconds * 1e3:9.2f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    args = parser.parse_args()
    repeats, budget = (20, 1.0) if args.quick else (200, 5.0)
    print(f"load average {os.getloadavg()[0]:.2f}; reference BLAS threads {os.environ['OPENBLAS_NUM_THREADS']}")
    print(f"{'function':<16} {'n':>4} {'sorn':>12} {'reference':>12} {'ratio':>7}  reference / agree")
    for name, ref_name, make, mine, ref, agree in ROWS:
        for n in SIZES:
            a = make(n)
            ok = agree(a, mine(a), ref(a))
            t_mine, t_ref = best_interleaved(mine, ref, a, repeats if n < 256 else max(3, repeats // 20), budget)
            print(f"{name:<16} {n:>4} {fmt(t_mine):>12} {fmt(t_ref):>12} {t_mine / t_ref:7.2f}  "
                  f"{ref_name} / {'yes' if ok else 'NO'}")


if __name__ == "__main__":
    main()
