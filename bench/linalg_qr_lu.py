"""Time sorn_python's det, inv, solve, qr, col_piv_qr and full_piv_lu
against numpy.linalg and scipy.linalg on the same float64 inputs, in one run.

References: numpy.linalg for det, inv, solve and qr (mode "complete", as
sorn's Q is the full m x m factor); scipy.linalg.qr(pivoting=True) for
col_piv_qr; scipy.linalg.lu for full_piv_lu (partial pivoting: the nearest
peer LAPACK offers). Sizes n = 4 (per-call overhead), 32, 256 and 1024. The
two sides are timed interleaved, each figure is the best per-call time over
several repeats, and the ratio is sorn's time divided by the reference's
(below 1 means sorn is faster). The load average is printed: on a shared
machine the figures are noisy.

sorn's routines are serial, so the references run on one BLAS thread too
unless BENCH_BLAS_THREADS says otherwise (a multi-threaded OpenBLAS on a
loaded machine also spins and distorts the small sizes).

    python3 bench/linalg_qr_lu.py [--quick] [--sizes 4,32,256]
"""
import argparse
import os
import time

_threads = os.environ.get("BENCH_BLAS_THREADS", "1")
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = _threads

import numpy as np
import scipy.linalg

import sorn_python as s


def well_conditioned(n, seed=1):
    # Moderate determinant at every size, so det neither overflows nor underflows.
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, n)) / np.sqrt(n) + 2.0 * np.eye(n)


ROWS = [
    ("det", s.det, np.linalg.det, "numpy.linalg.det"),
    ("inv", s.inv, np.linalg.inv, "numpy.linalg.inv"),
    ("solve", lambda a, b: s.solve(a, b), lambda a, b: np.linalg.solve(a, b), "numpy.linalg.solve"),
    ("qr", s.qr, lambda a: np.linalg.qr(a, mode="complete"), "numpy.linalg.qr"),
    ("col_piv_qr", s.col_piv_qr, lambda a: scipy.linalg.qr(a, pivoting=True), "scipy qr(pivoting)"),
    ("full_piv_lu", s.full_piv_lu, scipy.linalg.lu, "scipy.linalg.lu"),
]


def best_of(fn, args, calls, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn(*args)
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def interleaved(f, g, args, n, quick):
    # Aim at roughly 20 ms per timing block, at least one call.
    probe = best_of(f, args, 1, 1)
    calls = max(1, int(0.02 / max(probe, 1e-7)))
    repeats = 3 if quick else (5 if n < 1024 else 3)
    tf = tg = float("inf")
    for _ in range(repeats):
        tf = min(tf, best_of(f, args, calls, 1))
        tg = min(tg, best_of(g, args, calls, 1))
    return tf, tg


def fmt(t):
    return f"{t * 1e6:10.1f} us" if t < 1e-3 else f"{t * 1e3:10.2f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--sizes", default="4,32,256,1024")
    args = parser.parse_args()
    sizes = [int(x) for x in args.sizes.split(",")]
    print(f"load average: {os.getloadavg()}, reference BLAS threads: {_threads}")
    print(f"{'function':<12} {'n':>5} {'sorn':>13} {'reference':>13} {'ratio':>7}  reference")
    for n in sizes:
        a = well_conditioned(n)
        b = np.arange(1.0, n + 1.0)
        for name, f, g, ref in ROWS:
            call_args = (a, b) if name == "solve" else (a,)
            tf, tg = interleaved(f, g, call_args, n, args.quick)
            print(f"{name:<12} {n:>5} {fmt(tf)} {fmt(tg)} {tf / tg:7.2f}  {ref}", flush=True)


if __name__ == "__main__":
    main()
