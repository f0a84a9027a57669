"""Time sorn_python against NumPy on the same float32 inputs, in one run.

Each row is one function at one size: 16 elements shows the per-call
overhead (argument matching, conversion, lock release), 16 million elements
the throughput. The figure printed is the best per-call time over several
repeats; the ratio is sorn's time divided by NumPy's (below 1 means sorn is
faster). Add a function by adding rows to ROWS.

    python3 bench/bench.py [--quick]
"""
import argparse
import time

import numpy as np

import sorn_python

SMALL = 16
LARGE = 16 * 1024 * 1024


def matrix(n, seed):
    rows = 4 if n == SMALL else 4096
    return np.random.default_rng(seed).standard_normal((rows, n // rows)).astype(np.float32)


def vector(n, seed):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


# (label, elements, make inputs, sorn call, NumPy call)
ROWS = [
    ("sum", n, lambda n=n: (matrix(n, 1),), sorn_python.sum, np.sum) for n in (SMALL, LARGE)
] + [
    ("sum_dyn", n, lambda n=n: (matrix(n, 1),), sorn_python.sum_dyn, np.sum) for n in (SMALL, LARGE)
] + [
    ("dot", n, lambda n=n: (vector(n, 2), vector(n, 3)), sorn_python.dot, np.dot) for n in (SMALL, LARGE)
]


def best_time(fn, args, budget):
    """Best per-call seconds: calls are batched so one batch takes >= 1 ms."""
    fn(*args)  # warm up (loads the NumPy table, touches the pages)
    batch = 1
    while True:
        start = time.perf_counter()
        for _ in range(batch):
            fn(*args)
        elapsed = time.perf_counter() - start
        if elapsed >= 1e-3 or batch >= 1 << 20:
            break
        batch *= 4
    best = elapsed / batch
    deadline = time.perf_counter() + budget
    while time.perf_counter() < deadline:
        start = time.perf_counter()
        for _ in range(batch):
            fn(*args)
        best = min(best, (time.perf_counter() - start) / batch)
    return best


def human(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timing budget per row")
    budget = 0.2 if parser.parse_args().quick else 1.0

    print(f"NumPy {np.__version__}")
    print(f"{'function':<10} {'elements':>10}  {'sorn':>11}  {'NumPy':>11}  {'sorn/NumPy':>10}")
    for label, n, make, ours, theirs in ROWS:
        args = make()
        expected = float(theirs(*args))
        got = ours(*args)
        # Both sum in float32, in different orders: agreement to float32 rounding.
        assert abs(got - expected) <= 1e-3 * max(1.0, abs(expected)) + 1e-2 * np.sqrt(n), (label, got, expected)
        t_ours = best_time(ours, args, budget)
        t_theirs = best_time(theirs, args, budget)
        print(f"{label:<10} {n:>10}  {human(t_ours)}  {human(t_theirs)}  {t_ours / t_theirs:10.2f}")


if __name__ == "__main__":
    main()
