"""Time sorn_python's symmetric factorizations and cheap matrix functions
against numpy.linalg / scipy.linalg on the same float64 inputs, in one run.

Sizes n = 4 (per-call overhead), 32 and 256. The references: cholesky ->
numpy.linalg.cholesky; cholesky_solve -> scipy.linalg.cho_factor followed by
cho_solve; cholesky_inv -> numpy.linalg.inv; bunch_kaufman and udu ->
scipy.linalg.ldl (udu is pivot-free, ldl pivots: the nearest reference
there is); norm -> numpy.linalg.norm (Frobenius) and, for the "max" order,
numpy.abs(a).max(); kron -> numpy.kron of a 4 x 4 matrix with an n x n
matrix (a (4n) x (4n) output); trace -> numpy.trace. sorn and the reference
are timed interleaved, each as the best of several repeats of a loop of
calls, so machine load hits both alike. The ratio is sorn / reference
(below 1 means sorn is faster). Each result is checked against the
reference before timing.

The references run with one BLAS thread (OPENBLAS_NUM_THREADS and
OMP_NUM_THREADS default to 1 here): every sorn function is serial, and on a
shared, loaded machine a threaded BLAS measures the scheduler rather than
the library. Set those variables yourself to compare against threaded BLAS.

    python3 bench/linalg_symmetric.py [--quick]
"""
import argparse
import os
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402  (after the thread settings)
import scipy.linalg as sl  # noqa: E402

import sorn_python as s  # noqa: E402

SIZES = (4, 32, 256)


def spd(n, seed):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return g @ g.T + n * np.eye(n)


def symmetric(n, seed):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return g + g.T + 2 * n * np.eye(n)  # diagonally dominant: udu needs no pivoting


def general(n, seed):
    return np.random.default_rng(seed).standard_normal((n, n))


def close(x, y):
    return np.allclose(x, y, rtol=1e-8, atol=1e-10)


def cases(n):
    a, b = spd(n, 1), np.random.default_rng(2).standard_normal(n)
    sym, g, small = symmetric(n, 3), general(n, 4), general(4, 5)

    def ldl_check(res):
        lu, d, perm = res
        return close(lu @ d @ lu.T, sym[np.ix_(perm, perm)])

    def udu_check(res):
        u, d = res
        return close((u * d) @ u.T, sym)

    return [
        ("cholesky", lambda: s.cholesky(a), lambda: np.linalg.cholesky(a), lambda r: close(r, np.linalg.cholesky(a))),
        ("cholesky_solve", lambda: s.cholesky_solve(a, b), lambda: sl.cho_solve(sl.cho_factor(a, lower=True), b),
         lambda r: close(r, np.linalg.solve(a, b))),
        ("cholesky_inv", lambda: s.cholesky_inv(a), lambda: np.linalg.inv(a), lambda r: close(r, np.linalg.inv(a))),
        ("bunch_kaufman", lambda: s.bunch_kaufman(sym), lambda: sl.ldl(sym), ldl_check),
        ("udu", lambda: s.udu(sym), lambda: sl.ldl(sym), udu_check),
        ("norm fro", lambda: s.norm(g), lambda: np.linalg.norm(g), lambda r: close(r, np.linalg.norm(g))),
        ("norm max", lambda: s.norm(g, "max"), lambda: np.abs(g).max(), lambda r: r == np.abs(g).max()),
        ("kron 4x4 (x) n", lambda: s.kron(small, g), lambda: np.kron(small, g), lambda r: np.array_equal(r, np.kron(small, g))),
        ("trace", lambda: s.trace(g), lambda: np.trace(g), lambda r: close(r, np.trace(g))),
    ]


def best_per_call(fn, calls, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def timed_pair(mine, ref, budget):
    # Calls per repeat sized so one repeat takes about `budget` seconds.
    t0 = time.perf_counter()
    ref()
    once = max(time.perf_counter() - t0, 1e-7)
    calls = max(1, min(20000, int(budget / once)))
    best_mine = best_ref = float("inf")
    for _ in range(5):  # interleaved repeats
        best_mine = min(best_mine, best_per_call(mine, calls, 1))
        best_ref = min(best_ref, best_per_call(ref, calls, 1))
    return best_mine, best_ref


def fmt(t):
    if t < 1e-3:
        return f"{t * 1e6:9.2f} us"
    return f"{t * 1e3:9.3f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter repeats")
    args = parser.parse_args()
    budget = 0.005 if args.quick else 0.03
    print(f"load average: {os.getloadavg()[0]:.2f}")
    print(f"{'function':<16} {'n':>4} {'sorn':>12} {'reference':>12} {'ratio':>7}")
    for n in SIZES:
        for label, mine, ref, check in cases(n):
            if not check(mine()):
                print(f"{label:<16} {n:>4}  RESULT MISMATCH")
                continue
            t_mine, t_ref = timed_pair(mine, ref, budget)
            print(f"{label:<16} {n:>4} {fmt(t_mine)} {fmt(t_ref)} {t_mine / t_ref:7.2f}")


if __name__ == "__main__":
    main()
