"""Time sorn_python against NumPy on the same float32 inputs, in one run.

Each row is one function at one size. Reductions run at 16 elements
(per-call overhead: argument matching, conversion, lock release) and 16
million elements (throughput); the figure printed is the best per-call time
over several repeats, the ratio sorn's time divided by NumPy's (below 1
means sorn is faster). The elementwise functions follow in the table of
elementwise_table.py: each op at 64x64, 1024x1024, 4096x4096 and 8192x8192,
with equal shapes and with b a broadcast row, interleaved round by round
with NumPy (allocating and out=) and numexpr on all threads, medians and
bests. The machine's load average is printed with the tables: the parallel
rows compete with whatever else runs. Add a function by adding rows to ROWS.

Needs the packages of bench/requirements.txt (numpy, numexpr,
threadpoolctl).

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/release/sorn-python python3 bench/bench.py [--quick]
"""
import argparse
import os
import time

import numpy as np

import sorn_python

import elementwise_table

SMALL = 16
LARGE = 16 * 1024 * 1024


def matrix(n, seed):
    rows = 4 if n == SMALL else 4096
    return np.random.default_rng(seed).standard_normal((rows, n // rows)).astype(np.float32)


def vector(n, seed):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def square(side, seed, rows=None):
    return np.random.default_rng(seed).standard_normal((rows or side, side)).astype(np.float32)


def close_sum(got, expected, n):
    # Both sum in float32, in different orders: agreement to float32 rounding.
    return abs(got - expected) <= 1e-3 * max(1.0, abs(expected)) + 1e-2 * np.sqrt(n)


# (label, size, make inputs, sorn call, NumPy call, result check, bytes moved as a function of the inputs or None)
ROWS = [
    ("sum", str(n), lambda n=n: (matrix(n, 1),), sorn_python.sum, np.sum, close_sum, None) for n in (SMALL, LARGE)
] + [
    ("sum_dyn", str(n), lambda n=n: (matrix(n, 1),), sorn_python.sum_dyn, np.sum, close_sum, None)
    for n in (SMALL, LARGE)
] + [
    ("dot", str(n), lambda n=n: (vector(n, 2), vector(n, 3)), sorn_python.dot, np.dot, close_sum, None)
    for n in (SMALL, LARGE)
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
    quick = parser.parse_args().quick
    budget = 0.2 if quick else 1.0

    print(f"NumPy {np.__version__}, {os.cpu_count()} processors, load average "
          + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    print(f"{'function':<10} {'size':>14}  {'sorn':>11}  {'NumPy':>11}  {'sorn/NumPy':>10}  {'sorn GB/s':>9}  {'NumPy GB/s':>10}")
    for label, size, make, ours, theirs, check, moved in ROWS:
        args = make()
        n = args[0].size
        assert check(ours(*args), theirs(*args), n), (label, size)
        t_ours = best_time(ours, args, budget)
        t_theirs = best_time(theirs, args, budget)
        moved = moved(*args) if moved else None
        rates = f"  {moved / t_ours / 1e9:9.1f}  {moved / t_theirs / 1e9:10.1f}" if moved else ""
        print(f"{label:<10} {size:>14}  {human(t_ours)}  {human(t_theirs)}  {t_ours / t_theirs:10.2f}{rates}")
        del args
    print()
    elementwise_table.run(sorn_python, sides=(64, 1024) if quick else elementwise_table.SIDES,
                          rounds=3 if quick else 7)


if __name__ == "__main__":
    main()
