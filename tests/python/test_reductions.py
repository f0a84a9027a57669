"""`sum`, `sum_dyn` and `dot` against NumPy, bit for bit.

The expected values are computed by replaying, in NumPy float32 arithmetic,
the summation order of the code path the module takes on this processor
(see conftest.py); NumPy's own float64 results bound the error as a sanity
check of the oracles themselves."""
import numpy as np
import pytest

import sorn_python as s

F32 = np.float32


def data(rng, shape, scale_spread=3):
    n = int(np.prod(shape))
    values = rng.standard_normal(n) * 10.0 ** rng.integers(-scale_spread, scale_spread + 1, n)
    return values.astype(F32).reshape(shape)


def close_to_exact(result, array):
    exact = float(np.sum(array, dtype=np.float64))
    bound = 1e-5 * float(np.sum(np.abs(array), dtype=np.float64)) + 1e-30
    return abs(result - exact) <= bound


# ---- sum ---------------------------------------------------------------------------------

SUM_SHAPES = [(1, 1), (1, 7), (3, 7), (4, 4), (5, 13), (16, 16), (31, 33), (128, 129), (1, 1000), (257, 3)]


@pytest.mark.parametrize("shape", SUM_SHAPES)
def test_sum_matches_float32_order(rng, sum_oracle, shape):
    a = data(rng, shape)
    result = s.sum(a)
    assert type(result) is float
    assert result == float(sum_oracle(a))
    assert close_to_exact(result, a)


@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
def test_sum_of_empty_matrix_is_positive_zero(shape):
    result = s.sum(np.ones(shape, F32))
    assert result == 0.0 and np.copysign(1.0, result) == 1.0


def test_sum_of_negative_zeros_starts_from_positive_zero():
    assert np.copysign(1.0, s.sum(np.full((3, 5), -0.0, F32))) == 1.0


def test_sum_stays_in_float32(sum_oracle):
    # 2**25 + 1 + 1 ... is not representable step by step in float32 (the
    # spacing there is 4), whichever lanes the ones are grouped in first.
    a = np.zeros((1, 21), F32)
    a[0, 0] = 2.0 ** 25
    a[0, 1:] = 1.0
    result = s.sum(a)
    assert result != 2.0 ** 25 + 20  # a double accumulator would give this
    assert result == float(sum_oracle(a))


@pytest.mark.parametrize("special,expected", [(np.inf, np.inf), (-np.inf, -np.inf), (np.nan, np.nan)])
def test_sum_propagates_specials(special, expected):
    a = np.ones((4, 9), F32)
    a[2, 3] = special
    result = s.sum(a)
    if np.isnan(expected):
        assert np.isnan(result)
    else:
        assert result == expected


def test_sum_of_opposite_infinities_is_nan():
    a = np.zeros((2, 2), F32)
    a[0, 0], a[1, 1] = np.inf, -np.inf
    assert np.isnan(s.sum(a))


def test_sum_rejects_sliced_input():
    a = np.ones((6, 6), F32)
    for sliced in (a[:, 1:4], a[::2], a.T):
        with pytest.raises(ValueError, match="^a must be C-contiguous$"):
            s.sum(sliced)


# ---- sum_dyn -------------------------------------------------------------------------------

DYN_SHAPES = [(1,), (17,), (1000,), (3, 7), (2, 3, 4), (2, 1, 3, 5), (2, 2, 2, 2, 3), (1, 2, 3, 2, 3, 2), (3, 0, 2)]


@pytest.mark.parametrize("shape", DYN_SHAPES)
def test_sum_dyn_matches_float32_order(rng, sum_oracle, shape):
    a = data(rng, shape)
    result = s.sum_dyn(a)
    assert type(result) is float
    assert result == float(sum_oracle(a.ravel()))


def test_sum_dyn_agrees_with_sum_on_matrices(rng):
    a = data(rng, (37, 41))
    assert s.sum_dyn(a) == s.sum(a)


@pytest.mark.parametrize("shape,rank", [((1,) * 7, 7), ((2, 1, 1, 1, 1, 1, 2, 1), 8), ((), 0)])
def test_sum_dyn_rank_outside_one_to_six(shape, rank):
    with pytest.raises(ValueError) as info:
        s.sum_dyn(np.ones(shape, F32))
    assert str(info.value) == f"array rank {rank} exceeds the supported dynamic-dispatch rank 6"


@pytest.mark.parametrize("make", [lambda a: a.T, lambda a: a[:, ::2], lambda a: a[::-1]])
def test_sum_dyn_rejects_non_contiguous(make):
    with pytest.raises(ValueError, match="^a must be C-contiguous$"):
        s.sum_dyn(make(np.ones((4, 6), F32)))


def test_sum_dyn_ignores_strides_of_unit_axes(sum_oracle):
    big = np.arange(64, dtype=F32).reshape(8, 8)
    row = big[3:4, 1:6]  # shape (1, 5), flagged C-contiguous, row stride 32 bytes
    assert row.flags.c_contiguous
    assert s.sum_dyn(row) == float(sum_oracle(row.ravel()))


# ---- contiguous slices of larger arrays ---------------------------------------------------

# Each input is flagged C-contiguous but starts inside a larger buffer, or
# carries NumPy's arbitrary (here negative) stride on an axis of extent 1.
SLICED_SUMS = [
    lambda big: big[3:7],
    lambda big: big[9:10, ::-1][:, ::-1],
    lambda big: big[4:5][::-1],
    lambda big: big[2:2],
    lambda big: big[-1:],
]


@pytest.mark.parametrize("make", SLICED_SUMS)
def test_sums_of_contiguous_slices(rng, sum_oracle, make):
    big = data(rng, (12, 37))
    a = make(big)
    assert a.flags.c_contiguous and not a.flags.owndata
    expected = float(sum_oracle(a.copy()))
    assert s.sum(a) == expected
    assert s.sum_dyn(a) == expected
    assert s.sum_dyn(a[None, :, None]) == expected


@pytest.mark.parametrize("start,stop,step", [(5, 70, 1), (0, 33, 1), (40, 41, 1), (40, 39, -1), (7, 7, 1)])
def test_dot_of_contiguous_slices(rng, dot_oracle, start, stop, step):
    u, v = data(rng, (100,)), data(rng, (120,))
    a, b = u[start:stop:step], v[start + 20:stop + 20:step]
    assert a.flags.c_contiguous and b.flags.c_contiguous
    assert s.dot(a, b) == float(dot_oracle(a.copy(), b.copy()))


# ---- dot ----------------------------------------------------------------------------------

DOT_LENGTHS = [0, 1, 3, 4, 7, 8, 15, 16, 17, 21, 31, 32, 33, 63, 64, 65, 85, 100, 1000, 4099]


@pytest.mark.parametrize("n", DOT_LENGTHS)
def test_dot_matches_float32_order(rng, dot_oracle, n):
    a, b = data(rng, (n,)), data(rng, (n,))
    result = s.dot(a, b)
    assert type(result) is float
    assert result == float(dot_oracle(a, b))
    exact = float(np.dot(a.astype(np.float64), b.astype(np.float64)))
    assert abs(result - exact) <= 1e-5 * float(np.abs(a.astype(np.float64)) @ np.abs(b.astype(np.float64))) + 1e-30


def test_dot_of_empty_vectors_is_zero():
    result = s.dot(np.ones(0, F32), np.ones(0, F32))
    assert result == 0.0 and np.copysign(1.0, result) == 1.0


def test_dot_returns_the_float32_result():
    a = np.array([1.0 + 2.0 ** -12, 1.0], F32)
    b = np.array([1.0 + 2.0 ** -12, 2.0 ** -24], F32)
    exact = (1.0 + 2.0 ** -12) ** 2 + 2.0 ** -24
    result = s.dot(a, b)
    assert result != exact
    assert result == float(F32(result))


@pytest.mark.parametrize("la,lb", [(3, 4), (4, 3), (0, 1), (1, 0)])
def test_dot_length_mismatch(la, lb):
    with pytest.raises(ValueError) as info:
        s.dot(np.ones(la, F32), np.ones(lb, F32))
    assert str(info.value) == f"Shape mismatch: lhs [{la}], rhs [{lb}]"


def test_dot_of_length_one_with_any_stride():
    a = np.arange(10, dtype=F32)[3:4]
    b = np.arange(20, dtype=F32).reshape(4, 5)[2:3, 1]  # stride 20 bytes
    assert s.dot(a, b) == float(a[0] * b[0])


def test_dot_rejects_float64():
    with pytest.raises(TypeError) as info:
        s.dot(np.ones(3), np.ones(3))
    assert str(info.value) == "argument 'a': 'ndarray' object cannot be converted to 'PyArray<T, D>'"
