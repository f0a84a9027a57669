"""Time sorn_python's matmul and batched_matmul against NumPy's `@` on the
same float32 inputs, in one run.

NumPy's `@` runs on its BLAS with all threads, as a user runs it. sorn and
NumPy are timed alternately, round after round, each after a short pause
that lets the other's threads go idle, and the best per-call time of each
is kept (the machine may be shared: a best-of figure is the one that
says what the code can do). Printed per case: both times, sorn's GFLOP/s and
NumPy's, and the ratio sorn / NumPy (below 1 means sorn is faster). The
results are checked against each other before timing. The machine's load
average is printed with the table.

On processors where OPENBLAS_CORETYPE is set for an older OpenBLAS, unset it
(and OPENBLAS_L2_SIZE) for this command to compare with NumPy at its best:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python3 bench/matmul.py [--quick]
"""
import argparse
import os
import time

import numpy as np

import sorn_python as s

CASES = [
    ("matmul", (8, 8, 8)),
    ("matmul", (64, 64, 64)),
    ("matmul", (256, 256, 256)),
    ("matmul", (1024, 1024, 1024)),
    ("matmul", (2048, 2048, 2048)),
    ("batched_matmul", (1024, 16, 16, 16)),
    ("batched_matmul", (8, 256, 256, 256)),
]


def operands(name, dims):
    rng = np.random.default_rng(sum(dims))
    if name == "matmul":
        m, k, n = dims
        return rng.uniform(-1, 1, (m, k)).astype(np.float32), rng.uniform(-1, 1, (k, n)).astype(np.float32)
    b, m, k, n = dims
    return rng.uniform(-1, 1, (b, m, k)).astype(np.float32), rng.uniform(-1, 1, (b, k, n)).astype(np.float32)


PAUSE = 0.25


def flops(name, dims):
    return 2.0 * np.prod(dims, dtype=np.float64)


def per_call(fn, a, b, budget):
    """Best seconds per call over repeats of `calls` calls each, within `budget` seconds."""
    calls = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn(a, b)
        dt = time.perf_counter() - t0
        if dt > 0.02 or calls >= 1 << 16:
            return dt / calls, calls
        calls *= 4


def best_of(fns, a, b, rounds):
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            # OpenBLAS's threads spin for a while after each call, and so do
            # the executor's workers before they park: a pause lets the other
            # library's threads go idle, as they are when a program uses one.
            time.sleep(PAUSE)
            t, _ = per_call(fn, a, b, None)
            best[i] = min(best[i], t)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--rounds", type=int, default=None)
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 9)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} logical processors; best of {rounds} rounds")
    print(f"{'case':<34}{'sorn':>12}{'numpy @':>12}{'sorn GF/s':>11}{'numpy GF/s':>12}{'ratio':>8}")
    for name, dims in CASES:
        a, b = operands(name, dims)
        ours = getattr(s, name)
        want = a @ b
        got = ours(a, b)
        scale = np.abs(a).astype(np.float64) @ np.abs(b).astype(np.float64)
        assert np.all(np.abs(got.astype(np.float64) - want) <= 4 * dims[-2] * np.finfo(np.float32).eps * scale + 1e-30)
        t_ours, t_np = best_of([ours, lambda x, y: x @ y], a, b, rounds)
        f = flops(name, dims)
        label = f"{name}{dims}"
        print(f"{label:<34}{t_ours * 1e6:>10.1f}us{t_np * 1e6:>10.1f}us{f / t_ours * 1e-9:>11.1f}{f / t_np * 1e-9:>12.1f}"
              f"{t_ours / t_np:>8.2f}")


if __name__ == "__main__":
    main()
