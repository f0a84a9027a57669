"""add, sub, mul and div against NumPy's operators.

The results must be bit-identical to `a + b`, `a - b`, `a * b` and `a / b`
in float32: every element is one IEEE single-precision operation on the
same operands, whatever route (contiguous or strided, serial or parallel)
the map takes.
"""
import concurrent.futures
import os

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

import sorn_python as s

F32 = np.float32
OPS = [(s.add, np.add), (s.sub, np.subtract), (s.mul, np.multiply), (s.div, np.divide)]
OP_IDS = ["add", "sub", "mul", "div"]


def rand(*shape, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(shape).astype(F32)


def check(ours, theirs, a, b):
    a_before, b_before = a.copy(), b.copy()
    got = ours(a, b)
    want = theirs(a, b)
    assert got.dtype == F32 and got.shape == a.shape
    # Bit-identical, NaN payloads included.
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    assert np.array_equal(a.view(np.uint32), a_before.view(np.uint32))
    assert np.array_equal(b.view(np.uint32), b_before.view(np.uint32))
    assert not np.shares_memory(got, a) and not np.shares_memory(got, b)
    return got


# Shapes of a and of b; b broadcasts to a's shape.
SHAPES = [
    ((3, 4), (3, 4)),
    ((3, 4), (1, 4)),
    ((3, 4), (3, 1)),
    ((3, 4), (1, 1)),
    ((5, 1), (1, 1)),
    ((1, 9), (1, 1)),
    ((1, 7), (1, 7)),
    ((17, 33), (1, 33)),
    ((0, 5), (0, 5)),
    ((0, 5), (1, 5)),
    ((4, 0), (1, 0)),
    ((64, 64), (64, 64)),
    ((1024, 1024), (1, 1024)),
]


@pytest.mark.parametrize("ours,theirs", OPS, ids=OP_IDS)
@pytest.mark.parametrize("a_shape,b_shape", SHAPES)
def test_matches_numpy_with_broadcast(ours, theirs, a_shape, b_shape):
    check(ours, theirs, rand(*a_shape, seed=1), rand(*b_shape, seed=2))


def parallel_threshold_bytes():
    """The traffic (12 bytes an element) from which the map shares its work
    over threads: two shares of 4 MiB (the reported level-3 size plays no
    part)."""
    return 2 * (4 << 20)


THRESHOLD_COLS = 4099


@pytest.fixture(scope="module")
def parallel_shape():
    """A shape whose traffic (12 bytes an element) just reaches two shares,
    so the map runs on the executor."""
    rows = parallel_threshold_bytes() // (12 * THRESHOLD_COLS) + 1
    assert 12 * rows * THRESHOLD_COLS >= parallel_threshold_bytes()
    return rows, THRESHOLD_COLS


@pytest.fixture(scope="module")
def serial_shape():
    """The largest shape of THRESHOLD_COLS columns whose traffic stays below
    two shares, so the map stays on the calling thread."""
    return parallel_threshold_bytes() // (12 * THRESHOLD_COLS), THRESHOLD_COLS


def b_of_kind(kind, rows, cols):
    return {
        "full": rand(rows, cols, seed=4),
        "row": rand(1, cols, seed=4),
        "column": rand(rows, 1, seed=4),
        "one": rand(1, 1, seed=4),
    }[kind]


# Equal shapes take the contiguous runs, a broadcast row or column the
# strided units, one element the run of a against it.
@pytest.mark.parametrize("b_kind", ["full", "row", "column", "one"])
def test_parallel_routes_match_numpy(parallel_shape, b_kind):
    rows, cols = parallel_shape
    a = rand(rows, cols, seed=3)
    b = b_of_kind(b_kind, rows, cols)
    for ours, theirs in OPS:
        check(ours, theirs, a, b)


# One element against a single column or a single row is one run however
# the lines fall, shared out at this size.
@pytest.mark.parametrize("a_shape", ["column", "row"])
def test_one_element_against_a_line_at_parallel_size(parallel_shape, a_shape):
    n = parallel_shape[0] * parallel_shape[1]
    a = rand(n, 1, seed=3) if a_shape == "column" else rand(1, n, seed=3)
    for ours, theirs in OPS:
        check(ours, theirs, a, rand(1, 1, seed=4))


# One row fewer than the parallel shape: the same data on the serial side
# of the threshold gives the same bits.
@pytest.mark.parametrize("b_kind", ["full", "row"])
def test_serial_side_of_threshold_matches_numpy(serial_shape, b_kind):
    rows, cols = serial_shape
    a = rand(rows, cols, seed=3)
    b = b_of_kind(b_kind, rows, cols)
    for ours, theirs in OPS:
        check(ours, theirs, a, b)


# Outputs this large are allocated as their own mapping and filled on pages
# the kernel supplies on first touch; every element must still be written.
@pytest.mark.parametrize("b_kind", ["full", "row"])
def test_outputs_beyond_32_mib_match_numpy(b_kind):
    rows, cols = 4097, 4099
    assert rows * cols * 4 > 32 << 20
    a = rand(rows, cols, seed=6)
    b = b_of_kind(b_kind, rows, cols)
    for ours, theirs in OPS:
        check(ours, theirs, a, b)


def test_large_maps_run_on_named_workers(parallel_shape):
    a = rand(*parallel_shape)
    s.add(a, a)
    names = set()
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            names.add(f.read().strip())
    assert any(name.startswith("tavrel-worker-") for name in names)


def nan_bits(sign, payload):
    return np.uint32((sign << 31) | 0x7FC00000 | payload)


# b broadcast along rows, along columns or as one element, at sizes on the
# one-thread side and on the shared side of the threshold: where both
# operands are NaN the result is a's NaN bit for bit (sign and payload),
# elsewhere NumPy's bits. (Hardware semantics; an emulator may differ.)
@pytest.mark.parametrize("b_kind", ["row", "column", "one"])
@pytest.mark.parametrize("rows,cols", [(1, 1), (3, 37), (64, 64), (700, 1031)])
def test_broadcast_keeps_the_left_operands_nan(b_kind, rows, cols):
    a = rand(rows, cols, seed=20)
    b = {"row": rand(1, cols, seed=21), "column": rand(rows, 1, seed=21), "one": rand(1, 1, seed=21)}[b_kind]
    a.view(np.uint32)[:, ::3] = nan_bits(0, 5)
    a.view(np.uint32)[1::2, 1::3] = nan_bits(1, 9)
    b.view(np.uint32).reshape(-1)[::2] = nan_bits(1, 2)
    both = np.isnan(a) & np.isnan(np.broadcast_to(b, a.shape))
    assert both.any()
    for ours, theirs in OPS:
        got = ours(a, b)
        assert np.array_equal(got.view(np.uint32)[both], a.view(np.uint32)[both])
        want = theirs(a, b)
        assert np.array_equal(got.view(np.uint32)[~both], want.view(np.uint32)[~both])


# A large map releases the interpreter lock. A tiny map keeps it (it would
# only pay for the hand-over) and still answers the same bits and errors.
def test_interpreter_lock_is_released_for_large_maps(lock_released_during):
    a, b = rand(3000, 3000, seed=30), rand(1, 3000, seed=31)

    def maps():
        for ours, _ in OPS:
            ours(a, b)

    assert lock_released_during(maps)


def test_tiny_maps_answer_as_before():
    one = np.array([[3.0]], F32)
    for ours, theirs in OPS:
        check(ours, theirs, one, np.array([[-2.0]], F32))
    with pytest.raises(ValueError) as info:
        s.add(one, rand(1, 2))
    assert str(info.value) == "Incompatible broadcast: from [1, 2] to [1, 1]"
    with pytest.raises(TypeError) as info:
        s.sub(one)
    assert str(info.value) == "sub() missing 1 required positional argument: 'b'"


def test_operand_order_is_a_then_b():
    a = np.array([[6.0, 1.0]], F32)
    b = np.array([[2.0, 4.0]], F32)
    assert s.sub(a, b).tolist() == [[4.0, -3.0]]
    assert s.div(a, b).tolist() == [[3.0, 0.25]]


def test_division_by_zero_gives_ieee_values():
    a = np.array([[1.0, -1.0, 0.0, np.nan]], F32)
    got = check(s.div, np.divide, a, np.zeros((1, 4), F32))
    assert np.isposinf(got[0, 0]) and np.isneginf(got[0, 1]) and np.isnan(got[0, 2]) and np.isnan(got[0, 3])


def test_special_values_propagate():
    vals = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-45, 3.4e38], F32)
    a = np.repeat(vals[:, None], len(vals), axis=1)
    b = np.repeat(vals[None, :], len(vals), axis=0)
    for ours, theirs in OPS:
        check(ours, theirs, a, b)


def test_extent_one_axis_with_foreign_stride():
    # NumPy calls a (1, n) row C-contiguous whatever its row stride; the map
    # must take the strided route and still compute the same result.
    a = rand(5, 8)[::4][:1]
    b = rand(1, 8, seed=9)
    assert a.flags.c_contiguous and a.strides[0] != 32
    for ours, theirs in OPS:
        check(ours, theirs, a, b)
        check(ours, theirs, b, a)


def column_with_wide_stride(rows, seed):
    """A (rows, 1) array that NumPy calls C-contiguous (an axis of extent 1
    may have any stride) whose column stride is 32 elements: two cache lines,
    so the map walks it in tiles rather than row by row."""
    base = rand(rows, seed=seed)
    column = np.lib.stride_tricks.as_strided(base, shape=(rows, 1), strides=(4, 128))
    assert column.flags.c_contiguous
    return column


# The tiled walk, on both sides of the serial/parallel threshold, with the
# wide stride on a, on b, or on both.
@pytest.mark.parametrize("side", ["serial", "parallel"])
@pytest.mark.parametrize("wide", ["a", "b", "both"])
def test_tiled_walk_matches_numpy(side, wide):
    rows = 100 if side == "serial" else parallel_threshold_bytes() // 12 + 1
    assert side == "serial" or 12 * rows >= parallel_threshold_bytes()
    a = column_with_wide_stride(rows, 10) if wide != "b" else rand(rows, 1, seed=10)
    b = column_with_wide_stride(rows, 11) if wide != "a" else rand(rows, 1, seed=11)
    for ours, theirs in OPS:
        check(ours, theirs, a, b)
    check(s.add, np.add, a, rand(1, 1, seed=12))


@pytest.mark.parametrize(
    "a_shape,b_shape,message",
    [
        ((1, 4), (3, 4), "Incompatible broadcast: from [3, 4] to [1, 4]"),
        ((3, 4), (3, 2), "Incompatible broadcast: from [3, 2] to [3, 4]"),
        ((2, 3), (2, 0), "Incompatible broadcast: from [2, 0] to [2, 3]"),
    ],
)
def test_broadcast_is_one_way(a_shape, b_shape, message):
    a, b = rand(*a_shape), rand(*b_shape)
    with pytest.raises(ValueError) as info:
        s.add(a, b)
    assert str(info.value) == message


def test_larger_first_operand_broadcasts_the_second():
    a, b = rand(3, 4), rand(1, 4)
    assert s.add(a, b).shape == (3, 4)


@pytest.mark.parametrize("bad", ["a", "b"])
def test_non_contiguous_argument_is_named(bad):
    good = rand(4, 4)
    transposed = rand(4, 4, seed=5).T
    args = {"a": good, "b": good}
    args[bad] = transposed
    with pytest.raises(ValueError) as info:
        s.mul(args["a"], args["b"])
    assert str(info.value) == f"{bad} must be C-contiguous"
    with pytest.raises(ValueError) as info:
        s.mul(transposed, transposed)
    assert str(info.value) == "a must be C-contiguous"


@pytest.mark.parametrize(
    "a,b",
    [
        (np.ones((2, 2), np.float64), np.ones((2, 2), F32)),
        (np.ones(4, F32), np.ones(4, F32)),
        (np.ones((2, 2, 2), F32), np.ones((2, 2), F32)),
    ],
)
def test_wrong_dtype_or_rank_is_type_error(a, b):
    with pytest.raises(TypeError):
        s.add(a, b)


def test_result_is_writeable_and_owned():
    got = s.add(rand(3, 3), rand(3, 3))
    assert got.flags.writeable and got.flags.c_contiguous and got.base is not None
    got[0, 0] = 5.0
    assert got[0, 0] == 5.0


def test_many_threads_at_once():
    a, b = rand(1500, 1500), rand(1, 1500)
    want = a * b

    def one(_):
        return s.mul(a, b)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for got in pool.map(one, range(24)):
            assert np.array_equal(got, want)


# Several Python threads each running maps large enough for the executor:
# their parallel regions share the workers, and every caller takes part in
# its own. Contiguous and broadcast calls are interleaved across threads.
def test_many_threads_at_once_above_threshold(parallel_shape):
    rows, cols = parallel_shape
    a = rand(rows, cols, seed=7)
    full, row = rand(rows, cols, seed=8), rand(1, cols, seed=9)
    want = {"full": a / full, "row": a / row}

    def one(i):
        kind = "full" if i % 2 == 0 else "row"
        got = s.div(a, full if kind == "full" else row)
        return np.array_equal(got.view(np.uint32), want[kind].view(np.uint32))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        futures = [pool.submit(one, i) for i in range(8)]
        assert all(f.result(timeout=300) for f in futures)
