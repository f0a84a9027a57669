"""What the SIMD kernels must not change from Python: elementwise results
bit-identical to NumPy, and sums and dot products that follow the order of
the path the processor takes.

Where both operands are NaN the result is a's NaN on every path, checked
on its own: NumPy agrees in its vector loops but not everywhere (its scalar
remainder loop for add and multiply returns b's NaN, because the compiler
swapped the commutative operands), and processor emulators differ from the
hardware there too (qemu 7.2 returns the second operand's NaN), so only the
dedicated test below asks for it and the others stay valid under emulation.

The sizes cover every tail length of the widest kernels (16 float32 lanes,
blocks of 64) and sizes on both sides of the kernels' streaming threshold
of 2**21 elements. Run under an emulated processor, the same tests cover
the portable and the AVX2 paths.
"""
import numpy as np
import pytest

import sorn_python as s

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

F32 = np.float32
OPS = [(s.add, np.add), (s.sub, np.subtract), (s.mul, np.multiply), (s.div, np.divide)]
OP_IDS = ["add", "sub", "mul", "div"]


def bits(x):
    return np.ascontiguousarray(x).view(np.uint32)


def nan(sign, payload):
    return np.array([(sign << 31) | 0x7FC00000 | payload], np.uint32).view(F32)[0]


def rand(shape, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 4, shape)).astype(F32)


@pytest.mark.parametrize("ours,theirs", OPS, ids=OP_IDS)
# Ids spell the shape ("889x2359"), so that a run can pick sizes by name:
# the emulated runs of CI leave out the two largest.
@pytest.mark.parametrize("shape", [(1, 1), (1, 15), (1, 17), (3, 37), (1, 81), (64, 64), (889, 2359), (1024, 2048)],
                         ids=lambda shape: "x".join(map(str, shape)))
def test_elementwise_matches_numpy_bits(ours, theirs, shape):
    a, b = rand(shape, 1), rand(shape, 2)
    # Specials on both sides: zeros (division by zero), infinities, and NaN
    # with distinct payloads and signs against ordinary values.
    flat_a, flat_b = a.reshape(-1), b.reshape(-1)
    n = flat_a.size
    for i, (x, y) in enumerate([(nan(0, 1), -2.0), (nan(1, 3), 1.0), (2.0, nan(0, 4)), (0.0, 0.0),
                                (np.inf, -np.inf), (-3.0, 0.0), (np.inf, nan(1, 6))]):
        if i < n:
            flat_a[(i * 7919) % n], flat_b[(i * 7919) % n] = x, y
    got = ours(a, b)
    assert got.dtype == F32 and got.shape == a.shape
    assert np.array_equal(bits(got), bits(theirs(a, b)))


@pytest.mark.parametrize("ours", [op[0] for op in OPS], ids=OP_IDS)
@pytest.mark.parametrize("shape", [(1, 1), (5, 33), (64, 64)])
def test_both_nan_gives_the_left_operands_nan(ours, shape):
    # Hardware semantics: not meaningful under an emulator (see above).
    a = np.full(shape, nan(0, 7), F32)
    b = -a
    assert np.array_equal(bits(ours(a, b)), bits(a))
    assert np.array_equal(bits(ours(b, a)), bits(b))


@pytest.mark.parametrize("n", range(0, 5 * 16 + 2))
def test_sum_and_dot_follow_their_order_for_every_tail(rng, sum_oracle, dot_oracle, n):
    a, b = rand((1, n), n), rand((1, n), n + 1000)
    assert s.sum(a) == float(sum_oracle(a))
    assert s.dot(a[0], b[0]) == float(dot_oracle(a[0], b[0]))


@pytest.mark.parametrize("n", [1 << 12, (1 << 16) + 13])
def test_long_sum_and_dot_within_float32_bounds(sum_oracle, dot_oracle, n):
    a, b = rand((1, n), 3), rand((1, n), 4)
    total, product = s.sum(a), s.dot(a[0], b[0])
    assert total == float(sum_oracle(a))
    assert product == float(dot_oracle(a[0], b[0]))
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    eps = float(np.finfo(F32).eps)
    assert abs(total - a64.sum()) <= n * eps * float(np.abs(a64).sum())
    assert abs(product - float(a64[0] @ b64[0])) <= n * eps * float(np.abs(a64[0]) @ np.abs(b64[0]))
