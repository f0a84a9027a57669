"""Shared oracles for the sorn_python tests.

sorn accumulates float32 data in float32 in a fixed order, and the order
depends on the code path the process takes: a portable loop, or an AVX2+FMA
or AVX-512F kernel when the processor has one. The functions below replay
each order with NumPy float32 arithmetic, so the tests can demand
bit-for-bit agreement with the order the module actually uses. Which order
that is gets decided once per session from a probe vector on which the
candidate orders give pairwise different results.

Fused multiply-adds in float32 are emulated exactly: the product of two
float32 values is exact in float64, the float64 sum is corrected to
round-to-odd with its TwoSum error, and rounding that to float32 gives the
correctly rounded fused result (53 >= 24 + 2 bits).
"""
import sys
import threading

import numpy as np
import pytest

F32 = np.float32


def fmaf(a, b, c):
    """Correctly rounded float32 a*b + c, elementwise."""
    a64 = np.asarray(a, dtype=np.float64)
    b64 = np.asarray(b, dtype=np.float64)
    c64 = np.asarray(c, dtype=np.float64)
    p = a64 * b64  # exact: 24 + 24 bits fit a double
    s = p + c64
    bb = s - p
    err = (p - (s - bb)) + (c64 - bb)
    even = (np.asarray(s).view(np.uint64) & np.uint64(1)) == 0
    toward = np.where(err > 0, np.inf, -np.inf)
    s_odd = np.where((err != 0) & even, np.nextafter(s, toward), s)
    return np.asarray(s_odd).astype(F32)


def lanes_left_to_right(v):
    total = F32(v[0])
    for x in v[1:]:
        total = F32(total + x)
    return total


def halving_sum(v):
    """Horizontal reduction of a SIMD vector: upper half onto lower half."""
    v = np.array(v, dtype=F32)
    while len(v) > 1:
        half = len(v) // 2
        v = (v[:half] + v[half:]).astype(F32)
    return F32(v[0])


# ---- whole-buffer sums ----------------------------------------------------------------


def sum_lanes(x, lanes, fold):
    """Four accumulators of `lanes` lanes, then whole vectors, then the masked
    tail; `fold` reduces a vector to one value (left to right for the
    portable loop's 128-bit groups, halving for a SIMD register)."""
    x = np.ascontiguousarray(x, dtype=F32).ravel()
    n = len(x)
    if n == 0:
        return F32(0.0)
    block = 4 * lanes
    mains = n // block
    if mains:
        acc = (np.zeros((4, lanes), dtype=F32) + x[:block].reshape(4, lanes)).astype(F32)
        for j in range(1, mains):
            acc = (acc + x[block * j:block * (j + 1)].reshape(4, lanes)).astype(F32)
        v = ((acc[0] + acc[1]) + (acc[2] + acc[3])).astype(F32)
    else:
        v = np.zeros(lanes, dtype=F32)
    p = mains * block
    while p + lanes <= n:
        v = (v + x[p:p + lanes]).astype(F32)
        p += lanes
    total = fold(v)
    t = n % lanes
    if t:
        w = np.zeros(lanes, dtype=F32)
        w[:t] = x[n - t:]
        total = F32(total + fold(w))
    return total


def sum_portable(x):
    """Sixteen partial sums (four accumulators of four lanes)."""
    return sum_lanes(x, 4, lanes_left_to_right)


def sum_simd(x, lanes):
    return sum_lanes(x, lanes, halving_sum)


# ---- dot products ---------------------------------------------------------------------


def dot_lanes(a, b, lanes, fold):
    """Four accumulators of `lanes` lanes fed by fused multiply-adds, then
    whole vectors, then the masked tail; `fold` as in `sum_lanes`."""
    a = np.asarray(a, dtype=F32)
    b = np.asarray(b, dtype=F32)
    n = len(a)
    block = 4 * lanes
    mains = n // block
    v = None
    if mains:
        acc = (a[:block] * b[:block]).astype(F32).reshape(4, lanes)
        for j in range(1, mains):
            sl = slice(block * j, block * (j + 1))
            acc = fmaf(a[sl], b[sl], acc.ravel()).reshape(4, lanes)
        v = (((acc[0] + acc[1]) + acc[2]) + acc[3]).astype(F32)
    p = mains * block
    while p + lanes <= n:
        if v is None:
            v = (a[p:p + lanes] * b[p:p + lanes]).astype(F32)
        else:
            v = fmaf(a[p:p + lanes], b[p:p + lanes], v)
        p += lanes
    total = F32(0.0) if v is None else fold(v)
    t = n % lanes
    if t:
        w = np.zeros(lanes, dtype=F32)
        w[:t] = fmaf(a[n - t:], b[n - t:], np.zeros(t, dtype=F32))
        total = F32(total + fold(w))
    return total


def dot_portable(a, b):
    return dot_lanes(a, b, 4, lanes_left_to_right)


def dot_simd(a, b, lanes):
    return dot_lanes(a, b, lanes, halving_sum)


# ---- which order this process uses ------------------------------------------------------


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def candidate_paths():
    """The code paths this processor may take, each as (name, sum, dot)."""
    flags = cpu_flags()
    paths = [("portable", sum_portable, dot_portable)]
    if "avx2" in flags and "fma" in flags:
        paths.append(("avx2_fma", lambda x: sum_simd(x, 8), lambda a, b: dot_simd(a, b, 8)))
    if "avx512f" in flags:
        paths.append(("avx512f", lambda x: sum_simd(x, 16), lambda a, b: dot_simd(a, b, 16)))
    return paths


def probe_vector(seed, n=1003):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)).astype(F32)


def pick_path(module_fn, oracle_index, make_args):
    """The one candidate whose order reproduces the module on probe inputs."""
    paths = candidate_paths()
    for seed in range(20):
        args = make_args(seed)
        got = F32(module_fn(*args))
        matching = [p for p in paths if p[oracle_index](*args) == got]
        assert matching, f"no known summation order reproduces the module's result {got!r}"
        if len(matching) == 1:
            return matching[0]
    return matching[0]


@pytest.fixture(scope="session")
def sum_oracle():
    import sorn_python

    path = pick_path(sorn_python.sum_dyn, 1, lambda seed: (probe_vector(seed),))
    return path[1]


@pytest.fixture(scope="session")
def dot_oracle():
    import sorn_python

    path = pick_path(sorn_python.dot, 2, lambda seed: (probe_vector(seed), probe_vector(seed + 100)))
    return path[2]


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture(scope="session")
def lock_released_during():
    """check(work) -> True once the interpreter lock was seen free while work() ran.

    With a switch interval far beyond the test, the lock changes hands only
    when its holder gives it up itself. The main thread, back from starting a
    worker, waits for the lock while the worker first runs Python code (so
    that the main thread is surely waiting) and then calls work(): the main
    thread finds the work unfinished only if the lock was released for it.
    A loaded machine may not wake the main thread before the work ends, so a
    few attempts are made; a call that keeps the lock fails every one.
    """
    def check(work, attempts=5):
        old = sys.getswitchinterval()
        sys.setswitchinterval(100.0)
        try:
            for _ in range(attempts):
                done = []

                def run():
                    sum(range(2_000_000))
                    work()
                    done.append(True)

                t = threading.Thread(target=run)
                t.start()
                seen_running = not done
                t.join()
                assert done == [True]
                if seen_running:
                    return True
            return False
        finally:
            sys.setswitchinterval(old)

    return check
