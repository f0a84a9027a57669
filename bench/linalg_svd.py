"""Time sorn_python's svd and singular_values against numpy.linalg.svd
(full thin factors, and compute_uv=False) on the same square float64
matrices, in one run.

The two libraries' calls alternate within each repetition, and the figure
printed is the best per-call time over the repetitions; the ratio is sorn's
time divided by NumPy's (below 1 means sorn is faster). NumPy computes by
divide and conquer (LAPACK gesdd; dqds for the values alone); sorn runs
bidiagonal QR iteration on the calling thread, so NumPy runs on one BLAS
thread too unless BENCH_BLAS_THREADS says otherwise (a multi-threaded
OpenBLAS on a loaded machine also spins and distorts the figures). The
machine's load average is printed with the table. With --big, an order-3000 matrix is added (it takes
minutes) to show that the iteration converges at that order.

    python3 bench/linalg_svd.py [--big] [--reps N]
"""
import argparse
import os
import time

_threads = os.environ.get("BENCH_BLAS_THREADS", "1")
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = _threads

import numpy as np  # noqa: E402

import sorn_python  # noqa: E402

SIZES = (4, 32, 256, 1024)


def best_of(calls, reps, budget):
    """Best time of each call, the calls interleaved within a repetition."""
    best = [float("inf")] * len(calls)
    inner = []
    for fn in calls:
        # Enough calls per timing that a small problem is not lost in the
        # timer's resolution.
        start = time.perf_counter()
        fn()
        once = time.perf_counter() - start
        inner.append(max(1, int(2e-3 / max(once, 1e-9))))
    deadline = time.perf_counter() + budget
    for _ in range(reps):
        for i, fn in enumerate(calls):
            start = time.perf_counter()
            for _ in range(inner[i]):
                fn()
            best[i] = min(best[i], (time.perf_counter() - start) / inner[i])
        if time.perf_counter() > deadline:
            break
    return best


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:9.1f} us"
    if seconds < 1.0:
        return f"{seconds * 1e3:9.2f} ms"
    return f"{seconds:9.2f} s "


def check(a):
    eps = np.finfo(np.float64).eps
    ref = np.linalg.svd(a, compute_uv=False)
    u, s, vt = sorn_python.svd(a)
    values = sorn_python.singular_values(a)
    scale = max(a.shape) * eps * ref[0]
    ok = np.max(np.abs(s - ref)) < 2 * scale and np.max(np.abs(values - ref)) < 2 * scale
    ok = ok and np.abs(u * s @ vt - a).max() < 30 * scale
    return "ok" if ok else "MISMATCH"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big", action="store_true", help="add an order-3000 row")
    parser.add_argument("--reps", type=int, default=7)
    args = parser.parse_args()
    sizes = SIZES + ((3000,) if args.big else ())
    print(f"load average: {os.getloadavg()}")
    print(f"{'function':<16}{'n':>6}{'sorn':>14}{'numpy':>14}{'ratio':>8}  check")
    for n in sizes:
        a = np.random.default_rng(n).standard_normal((n, n))
        status = check(a)
        reps = args.reps if n <= 256 else 3 if n <= 1024 else 1
        budget = 20.0 if n <= 1024 else 1e9
        t = best_of([lambda: sorn_python.svd(a), lambda: np.linalg.svd(a),
                     lambda: sorn_python.singular_values(a), lambda: np.linalg.svd(a, compute_uv=False)],
                    reps, budget)
        print(f"{'svd':<16}{n:>6}{fmt(t[0]):>14}{fmt(t[1]):>14}{t[0] / t[1]:>8.2f}  {status}")
        print(f"{'singular_values':<16}{n:>6}{fmt(t[2]):>14}{fmt(t[3]):>14}{t[2] / t[3]:>8.2f}  {status}")


if __name__ == "__main__":
    main()
