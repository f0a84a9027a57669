"""The SIMD kernel paths against NumPy, timed in one run.

dot and sum at 16 and 16 million elements: each figure is the best per-call
time over several interleaved repeats (sorn, NumPy, sorn, ...), so both see
the same machine load; the ratio is sorn / NumPy (below 1: sorn is faster).
The machine's all-core copy bandwidth, measured in the same run (a parallel
np.copyto of 512 MiB split over the cores' threads), bounds the elementwise
rows, which follow in the table of elementwise_table.py: add, sub, mul and
div at 64x64, 1024x1024, 4096x4096 and 8192x8192, equal shapes and b a
broadcast row, interleaved with NumPy (allocating and out=) and numexpr on
all threads, medians and bests, each also as GB/s of the inputs read and the
output written once.

Needs the packages of bench/requirements.txt (numpy, numexpr,
threadpoolctl).

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/release/sorn-python python3 bench/simd.py [--quick]
"""
import argparse
import concurrent.futures
import os
import time

import numpy as np

import sorn_python as s

import elementwise_table


def best_of(fn, repeats, inner):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        best = min(best, (time.perf_counter() - t0) / inner)
    return best


def interleaved(ours, theirs, repeats, inner):
    """Best per-call seconds of both, measured turn about."""
    t_ours = t_theirs = float("inf")
    for _ in range(repeats):
        t_ours = min(t_ours, best_of(ours, 1, inner))
        t_theirs = min(t_theirs, best_of(theirs, 1, inner))
    return t_ours, t_theirs


def copy_bandwidth(repeats):
    """GB/s of a parallel copy (read + write) over every core."""
    n = 64 * 1024 * 1024  # 512 MiB of float64
    src = np.ones(n)
    dst = np.empty_like(src)
    workers = os.cpu_count() or 1
    bounds = np.linspace(0, n, workers + 1, dtype=np.int64)
    parts = [(dst[lo:hi], src[lo:hi]) for lo, hi in zip(bounds[:-1], bounds[1:])]
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        def run():
            list(pool.map(lambda p: np.copyto(*p), parts))
        seconds = best_of(run, repeats, 1)
    return 2 * src.nbytes / seconds / 1e9


def rng_f32(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repeats, no 8192x8192 rows")
    args = parser.parse_args()
    repeats = 3 if args.quick else 7

    rows = []
    for n in (16, 16 * 1024 * 1024):
        a, b = rng_f32(n, 1), rng_f32(n, 2)
        m = a.reshape(4, -1) if n == 16 else a.reshape(4096, -1)
        inner = 20000 if n == 16 else 5
        rows.append(("dot", str(n), lambda a=a, b=b: s.dot(a, b), lambda a=a, b=b: np.dot(a, b), inner, None))
        rows.append(("sum", str(n), lambda m=m: s.sum(m), lambda m=m: np.sum(m), inner, None))

    bandwidth = copy_bandwidth(repeats)
    print(f"machine: {os.cpu_count()} logical cores, load average {os.getloadavg()[0]:.1f}; "
          f"all-core copy bandwidth {bandwidth:.1f} GB/s")
    print(f"{'function':<8} {'size':>12} {'sorn':>12} {'numpy':>12} {'ratio':>7} {'sorn GB/s':>10} {'numpy GB/s':>11}")
    for name, size, ours, theirs, inner, nbytes in rows:
        t_ours, t_theirs = interleaved(ours, theirs, repeats, inner)
        line = f"{name:<8} {size:>12} {t_ours * 1e6:>10.2f}us {t_theirs * 1e6:>10.2f}us {t_ours / t_theirs:>7.2f}"
        if nbytes:
            line += f" {nbytes / t_ours / 1e9:>10.1f} {nbytes / t_theirs / 1e9:>11.1f}"
        print(line, flush=True)
    print()
    sides = (64, 1024) if args.quick else elementwise_table.SIDES
    ratios = elementwise_table.run(s, sides=sides, rounds=repeats)
    print()
    print(f"GB/s at the medians, sorn / NumPy (both inputs read once, the output written once; "
          f"all-core copy {bandwidth:.1f} GB/s):")
    for side in sides:
        cells = []
        for kind in ("same", "row"):
            for name, _, _ in elementwise_table.OPS:
                _, ours, theirs, moved = ratios[(name, side, kind)]
                cells.append(f"{name}/{kind} {moved / ours / 1e9:.1f}/{moved / theirs / 1e9:.1f}")
        print(f"  {side}x{side}: " + ", ".join(cells))


if __name__ == "__main__":
    main()
