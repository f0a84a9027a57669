"""The elementwise comparison table shared by bench.py and simd.py.

Every op (add, sub, mul, div) at 64x64, 1024x1024, 4096x4096 and 8192x8192,
with b of a's shape and with b a broadcast row (1, n), timed against NumPy's
allocating call, NumPy writing into a preallocated `out=`, and numexpr on all
of its threads. The four contenders run interleaved round by round in one
process after a short pause, every round a batch of calls long enough to
time; the table prints the median and the best per-call time of each, and
the ratio of sorn's median to NumPy's allocating median (below 1: sorn is
faster). Results are checked bit for bit against NumPy first.

Needs numexpr and threadpoolctl (bench/requirements.txt); threadpoolctl
reports the BLAS threads (none of these calls uses BLAS). Time NumPy with
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE
"""
import os
import statistics
import time

import numexpr
import numpy as np
from threadpoolctl import threadpool_info

OPS = [("add", np.add, "+"), ("sub", np.subtract, "-"), ("mul", np.multiply, "*"), ("div", np.divide, "/")]
SIDES = (64, 1024, 4096, 8192)


def batch_size(fn, floor=2e-3):
    fn()
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        if time.perf_counter() - t0 >= floor or n >= 1 << 16:
            return n
        n *= 2


def interleaved(contenders, rounds, pause=0.05):
    """Per-call seconds of every contender, one batch each per round."""
    batches = [batch_size(fn) for fn in contenders]
    times = [[] for _ in contenders]
    for _ in range(rounds):
        time.sleep(pause)
        for fn, n, out in zip(contenders, batches, times):
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            out.append((time.perf_counter() - t0) / n)
    return times


def same_bits(x, y):
    return x.shape == y.shape and np.array_equal(x.view(np.uint32), y.view(np.uint32))


def header():
    blas = ", ".join(f"{i.get('internal_api')}:{i.get('num_threads')}" for i in threadpool_info()) or "none"
    return (f"NumPy {np.__version__}, numexpr {numexpr.__version__} on {numexpr.get_num_threads()} threads, "
            f"BLAS threads {blas}; {os.cpu_count()} processors; load average "
            + " ".join(f"{x:.2f}" for x in os.getloadavg()))


def fmt(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f}{unit:>2}"
    return f"{seconds / 1e-9:7.0f}ns"


def run(module, sides=SIDES, rounds=7):
    """Prints the table; returns {(op, side, 'same'|'row'): (ratio, sorn median, NumPy median, bytes moved)}
    where bytes moved counts both inputs read once and the output written once."""
    numexpr.set_num_threads(numexpr.detect_number_of_cores())
    print(header())
    print(f"{'op':<4} {'case':>13}  {'sorn med/best':>20}  {'numpy med':>9}  {'np out= med':>11}  "
          f"{'numexpr med':>11}  {'ratio':>5}  {'vs out=':>7}  {'vs ne':>5}")
    ratios = {}
    for side in sides:
        rng = np.random.default_rng(side)
        a = rng.standard_normal((side, side)).astype(np.float32)
        for kind in ("same", "row"):
            b = rng.standard_normal((side if kind == "same" else 1, side)).astype(np.float32)
            out = np.empty_like(a)
            for name, theirs, symbol in OPS:
                ours = getattr(module, name)
                assert same_bits(ours(a, b), theirs(a, b)), (name, side, kind)
                expr = f"a {symbol} b"
                contenders = [lambda: ours(a, b), lambda: theirs(a, b), lambda: theirs(a, b, out=out),
                              lambda: numexpr.evaluate(expr, local_dict={"a": a, "b": b})]
                t = interleaved(contenders, rounds)
                med = [statistics.median(x) for x in t]
                ratio = med[0] / med[1]
                ratios[(name, side, kind)] = (ratio, med[0], med[1], 2 * a.nbytes + b.nbytes)
                print(f"{name:<4} {f'{side}x{side}/{kind}':>13}  {fmt(med[0])} / {fmt(min(t[0]))}  {fmt(med[1])}  "
                      f"{fmt(med[2]):>11}  {fmt(med[3]):>11}  {ratio:5.2f}  {med[0] / med[2]:7.2f}  "
                      f"{med[0] / med[3]:5.2f}", flush=True)
            del b, out
    return ratios
