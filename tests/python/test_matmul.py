"""matmul and batched_matmul against NumPy.

Results must lie within float32 rounding of the float64 product
(|C - A.B| <= 2 k u (|A|.|B|) elementwise), and be exact on small-integer
data. The tests of worker threads run in fresh interpreters, since the
global executor, once started, lives as long as the process.
"""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import sorn_python as s
from fresh_process import WORKER_THREADS

F32 = np.float32
U = np.finfo(F32).eps / 2


def rand(*shape, seed=0):
    return np.random.default_rng(seed + sum(shape)).uniform(-1, 1, shape).astype(F32)


def assert_within_rounding(c, a, b):
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    exact = a64 @ b64
    bound = 2 * max(a.shape[-1], 1) * U * (np.abs(a64) @ np.abs(b64))
    assert c.dtype == F32 and c.shape == exact.shape
    assert np.all(np.abs(c.astype(np.float64) - exact) <= bound)


SHAPES = [(1, 1, 1), (1, 7, 1), (1, 9, 13), (5, 1, 6), (7, 9, 1), (3, 3, 3), (17, 33, 15), (64, 64, 64),
          (63, 129, 65), (100, 37, 300), (200, 200, 200), (128, 128, 128), (64, 4096, 64), (1, 600, 700)]


@pytest.mark.parametrize("m,k,n", SHAPES)
def test_matmul_within_float32_rounding(m, k, n):
    a, b = rand(m, k), rand(k, n, seed=1)
    assert_within_rounding(s.matmul(a, b), a, b)


@pytest.mark.parametrize("m,k,n", [(1, 5, 9), (9, 1, 4), (31, 47, 29), (96, 128, 80)])
def test_small_integers_are_exact(m, k, n):
    rng = np.random.default_rng(m * n)
    a = rng.integers(-8, 9, (m, k)).astype(F32)
    b = rng.integers(-8, 9, (k, n)).astype(F32)
    np.testing.assert_array_equal(s.matmul(a, b), a @ b)
    sa = rng.integers(-8, 9, (3, m, k)).astype(F32)
    np.testing.assert_array_equal(s.batched_matmul(sa, b[None]), sa @ b)


@pytest.mark.parametrize("m,k,n", [(0, 3, 4), (3, 0, 4), (3, 4, 0), (0, 0, 0), (2, 0, 3), (300, 0, 300), (70, 0, 1)])
def test_empty_shapes(m, k, n):
    # Results are not cleared before the product: released NaN outputs of
    # the same sizes go first, so memory handed out again holds them.
    for _ in range(3):
        s.matmul(np.full((m, 5), np.nan, F32), np.ones((5, n), F32))
        s.batched_matmul(np.full((1, m, 5), np.nan, F32), np.ones((1100, 5, n), F32))
    c = s.matmul(np.ones((m, k), F32), np.ones((k, n), F32))
    assert c.dtype == F32 and c.shape == (m, n)
    assert np.all(c == 0) and not np.any(np.signbit(c))
    c = s.batched_matmul(np.ones((1, m, k), F32), np.ones((1100, k, n), F32))
    assert c.shape == (1100, m, n) and np.all(c == 0) and not np.any(np.signbit(c))


def test_batched_matmul_broadcasts_and_matches_numpy():
    a, b = rand(5, 6, 7), rand(5, 7, 3, seed=2)
    for x, y in [(a, b), (a[:1], b), (a, b[:1]), (a[:1], b[:1])]:
        c = s.batched_matmul(x, y)
        assert c.shape == (max(len(x), len(y)), 6, 3)
        assert_within_rounding(c, np.broadcast_to(x, (len(c), 6, 7)), np.broadcast_to(y, (len(c), 7, 3)))
    assert s.batched_matmul(np.ones((0, 2, 3), F32), np.ones((0, 3, 4), F32)).shape == (0, 2, 4)
    np.testing.assert_array_equal(s.batched_matmul(np.ones((3, 0, 2), F32), np.ones((1, 2, 4), F32)),
                                  np.zeros((3, 0, 4), F32))
    # An empty result is returned at once, not after a walk over 2^40 batches.
    c = s.batched_matmul(np.ones((2**40, 0, 3), F32), np.ones((1, 3, 0), F32))
    assert c.shape == (2**40, 0, 0) and c.dtype == F32


@pytest.mark.parametrize("ba,bb", [(2, 3), (0, 1), (3, 0)])
def test_batch_extents_neither_equal_nor_one(ba, bb):
    with pytest.raises(ValueError) as info:
        s.batched_matmul(np.ones((ba, 2, 3), F32), np.ones((bb, 3, 4), F32))
    assert str(info.value) == f"Shape mismatch: lhs [{ba}, 2, 3], rhs [{bb}, 3, 4]"


@pytest.mark.parametrize("call,message", [
    (lambda: s.matmul(np.ones((2, 3), F32), np.ones((4, 5), F32)), "Dimension mismatch for matrix multiplication"),
    (lambda: s.batched_matmul(np.ones((2, 2, 3), F32), np.ones((3, 4, 5), F32)),
     "Inner dimension mismatch for batched matmul"),
    (lambda: s.matmul(np.ones((3, 2), F32).T, np.ones((3, 4), F32)), "a must be C-contiguous"),
    (lambda: s.matmul(np.ones((2, 3), F32), np.ones((8, 4), F32)[::2]), "b must be C-contiguous"),
])
def test_value_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_wrong_dtype_or_rank_is_a_type_error():
    with pytest.raises(TypeError):
        s.matmul(np.ones((2, 2)), np.ones((2, 2), F32))
    with pytest.raises(TypeError):
        s.batched_matmul(np.ones((2, 2), F32), np.ones((1, 2, 2), F32))


# Exact zeros of A are skipped only by the one-row outer route; the dense
# product and the dot route multiply them (0 * inf = NaN).
@pytest.mark.parametrize("m,n,skips", [(1, 5, True), (4, 5, False), (1, 1, False), (4, 1, False), (40, 40, False)])
def test_zero_times_infinity(m, n, skips):
    a = np.ones((m, 3), F32)
    a[:, 1] = -0.0
    b = np.full((3, n), 2, F32)
    b[1] = np.inf
    c = s.matmul(a, b)
    np.testing.assert_array_equal(s.batched_matmul(np.stack([a, a]), b[None])[1], c)
    if skips:
        np.testing.assert_array_equal(c, np.full((m, n), 4, F32))
    else:
        assert np.all(np.isnan(c))


# An outer product (k = 1) is a dot of one term per element: the product
# rounded, plus +0 (a negative product that underflows gives +0, 0 * inf
# NaN), alone or stacked, from views whose unused strides are 0.
@pytest.mark.parametrize("m,n", [(2, 3), (17, 33), (300, 70)])
def test_outer_products_are_single_term_dots(m, n):
    rng = np.random.default_rng(m + n)
    special = np.array([0, -0.0, np.inf, -np.inf, np.nan, 1e-30, -1e-30, 1e-20, 3e38, -1], F32)
    x, y = rng.choice(special, m), rng.choice(special, n)
    with np.errstate(all="ignore"):
        want = np.multiply.outer(x, y) + F32(0)
    for got in (s.matmul(x[:, None], y[None, :]), s.batched_matmul(np.stack([x[:, None]] * 3), y[None, None, :])[2]):
        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


def test_nan_in_a_is_never_skipped():
    a = np.array([[np.nan, 0, 1]], F32)
    c = s.matmul(a, np.ones((3, 4), F32))
    assert np.all(np.isnan(c))


# ---- threads --------------------------------------------------------------------------

WORKERS = """
import os, numpy as np, sorn_python as s
""" + WORKER_THREADS + """
def z(*shape):
    return np.ones(shape, np.float32)
"""


def run_fresh(code):
    proc = subprocess.run([sys.executable, "-c", WORKERS + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()




def test_tiny_products_start_no_worker():
    # Far below one fork-join of the workers: the executor is not even built.
    out = run_fresh("""
    for n in (2, 8, 16, 32, 64):
        s.matmul(z(n, n), z(n, n))
    s.batched_matmul(z(16, 2, 2), z(16, 2, 2)); s.batched_matmul(z(4, 32, 32), z(1, 32, 32)); print(workers())
    """)
    assert out == ["0"]


def test_large_products_run_on_the_workers():
    out = run_fresh("""
    c = s.matmul(z(256, 256), z(256, 256)); print(workers(), int(c.min()), int(c.max()))
    """)
    assert int(out[0]) >= 1 and out[1:] == ["256", "256"]


def test_many_small_batches_run_on_the_workers():
    out = run_fresh("""
    c = s.batched_matmul(z(100000, 4, 4), z(1, 4, 4)); print(workers(), int(c.min()), int(c.max()))
    """)
    assert int(out[0]) >= 1 and out[1:] == ["4", "4"]


def test_stream_of_mid_sized_products_wakes_the_workers_and_keeps_the_bits():
    # An isolated 128^3 product is worth less than waking the workers; a
    # stream of them wins the wake-up back, so after its first products the
    # stream runs on the workers, with the serial product's bits throughout.
    out = run_fresh("""
    rng = np.random.default_rng(7)
    a = rng.uniform(-1, 1, (128, 128)).astype(np.float32)
    b = rng.uniform(-1, 1, (128, 128)).astype(np.float32)
    first = s.matmul(a, b)
    alone = workers()
    same = all(np.array_equal(s.matmul(a, b), first) for _ in range(400))
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    bound = 2 * 128 * np.finfo(np.float32).eps / 2 * (np.abs(a64) @ np.abs(b64))
    close = bool(np.all(np.abs(first - a64 @ b64) <= bound))
    print(alone, workers(), same, close, len(os.sched_getaffinity(0)))
    """)
    alone, later, same, close, processors = int(out[0]), int(out[1]), out[2], out[3], int(out[4])
    assert alone == 0 and same == "True" and close == "True"
    assert (later >= 1) == (processors > 1)


def test_stacks_of_dot_products_run_on_the_workers_with_each_products_bits():
    # Outer products (k = 1), single dots and matrix-vector products take
    # the dot kernel; a stack of them is shared out by batches and every
    # batch keeps the bits of its own product.
    out = run_fresh("""
    rng = np.random.default_rng(3)
    ok = True
    for b, m, k, n in ((1000, 64, 1, 64), (3000, 1, 64, 1), (500, 40, 33, 1)):
        x = rng.uniform(-1, 1, (b, m, k)).astype(np.float32)
        y = rng.uniform(-1, 1, (b, k, n)).astype(np.float32)
        c = s.batched_matmul(x, y)
        ok = ok and all(np.array_equal(c[i], s.matmul(x[i], y[i])) for i in range(0, b, 97))
    print(workers(), ok)
    """)
    assert int(out[0]) >= 1 and out[1] == "True"


def test_few_batches_parallelise_each_product():
    out = run_fresh("""
    c = s.batched_matmul(z(2, 512, 512), z(2, 512, 512)); print(workers(), int(c.min()), int(c.max()))
    """)
    assert int(out[0]) >= 1 and out[1:] == ["512", "512"]


def test_forked_child_multiplies_in_parallel():
    out = run_fresh("""
    a = np.random.default_rng(1).uniform(-1, 1, (256, 256)).astype(np.float32)
    want = s.matmul(a, a)
    pid = os.fork()
    if pid == 0:
        ok = np.array_equal(s.matmul(a, a), want) and workers() >= 1
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    """)
    assert out == ["0"]


def test_concurrent_callers_agree():
    a, b = rand(300, 200), rand(200, 250, seed=3)
    want = s.matmul(a, b)
    stack = rand(1500, 8, 8, seed=4)
    want_batched = s.batched_matmul(stack, stack)
    results = []

    def work():
        for _ in range(3):
            results.append(np.array_equal(s.matmul(a, b), want))
            results.append(np.array_equal(s.batched_matmul(stack, stack), want_batched))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert results == [True] * 24


# The product is made long (about a gigaflop) so that the waiting thread has
# time to wake up while the lock is free.
@pytest.mark.parametrize("call", [lambda a: s.matmul(a, a), lambda a: s.batched_matmul(a[None], a[None])])
def test_interpreter_lock_is_released(call, lock_released_during):
    a = rand(800, 800)
    assert lock_released_during(lambda: call(a))
