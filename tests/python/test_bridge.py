"""How argument arrays become views (strides, unusual buffers, empty arrays)
and how result arrays are handed back to NumPy.

Result arrays are seen here through `add`, the public path that returns one;
the element types no public function returns yet (float64, uint64,
complex128), tuples and the owner's failure paths are covered by the C++
bridge test that drives the bridge directly."""
import gc
import sys

import numpy as np
import pytest

import sorn_python as s

F32 = np.float32


def misaligned(values):
    """A float32 array whose data pointer is one byte past an aligned address."""
    values = np.asarray(values, F32)
    raw = bytearray(values.nbytes + 8)
    base = np.frombuffer(raw, np.uint8)
    start = (-base.ctypes.data) % 8 + 1  # odd offset from an 8-aligned address
    arr = np.frombuffer(raw, F32, count=values.size, offset=start).reshape(values.shape)
    arr[...] = values
    return arr


@pytest.mark.parametrize("shape", [(4,), (5, 7), (2, 3, 4), (33,)])
def test_misaligned_buffers_are_read_correctly(rng, sum_oracle, dot_oracle, shape):
    values = rng.standard_normal(shape).astype(F32)
    arr = misaligned(values)
    assert not arr.flags.aligned
    assert s.sum_dyn(arr) == float(sum_oracle(values.ravel()))
    if arr.ndim == 2:
        assert s.sum(arr) == float(sum_oracle(values.ravel()))
    if arr.ndim == 1:
        other = misaligned(values[::-1].copy())
        assert s.dot(arr, other) == float(dot_oracle(values, values[::-1].copy()))
    np.testing.assert_array_equal(arr, values)  # inputs are never modified


def test_a_misaligned_float32_buffer_is_read_in_place():
    arr = np.frombuffer(b"\0" * 17, np.float32, count=4, offset=1)
    assert s.sum_dyn(arr) == 0.0
    assert s.dot(arr, arr) == 0.0
    assert s.sum(arr.reshape(2, 2)) == 0.0


RECORD = np.dtype([("x", F32), ("tag", np.uint8)])  # 5-byte records


@pytest.mark.parametrize(
    "shape,call",
    [((1,), lambda f: s.dot(f, f)), ((1, 1), lambda f: s.sum(f))],
)
def test_stride_not_a_multiple_of_the_element_size(shape, call):
    field = np.zeros(shape, RECORD)["x"]
    assert set(field.strides) == {5} and field.flags.c_contiguous
    with pytest.raises(ValueError) as info:
        call(field)
    assert str(info.value) == "Non-element-aligned NumPy stride"


def test_sum_dyn_does_not_use_numpy_strides():
    records = np.zeros((1, 1), RECORD)
    records["x"] = 2.5
    assert s.sum_dyn(records["x"]) == 2.5


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_matrices_make_empty_views(shape):
    assert s.sum(np.empty(shape, F32)) == 0.0
    assert s.sum_dyn(np.empty(shape, F32)) == 0.0


def test_views_do_not_copy_or_modify_inputs(rng):
    a = rng.standard_normal((64, 64)).astype(F32)
    before = a.copy()
    s.sum(a)
    s.sum_dyn(a)
    s.dot(a[0], a[1])
    np.testing.assert_array_equal(a, before)
    assert a.flags.writeable and a.flags.owndata


# ---- results handed to NumPy ------------------------------------------------------------


def test_result_is_a_writeable_array_over_our_own_buffer():
    r = s.add(np.ones((3, 4), F32), np.ones((1, 4), F32))
    assert r.dtype == F32 and r.shape == (3, 4) and r.strides == (16, 4)
    assert r.flags.writeable and r.flags.c_contiguous and not r.flags.owndata
    owner = type(r.base)
    assert (owner.__module__, owner.__name__) == ("sorn_python", "PySliceContainer")
    owner_refs = sys.getrefcount(r.base)  # outside the assert, which would hold a reference
    assert owner_refs == 2  # the result's and getrefcount's own: nothing leaks the owner


def test_writing_a_result_does_not_affect_later_calls():
    a, b = np.full((2, 3), 2.0, F32), np.ones((2, 3), F32)
    first = s.add(a, b)
    first[...] = -7.0
    second = s.add(a, b)
    np.testing.assert_array_equal(second, np.full((2, 3), 3.0, F32))
    np.testing.assert_array_equal(first, np.full((2, 3), -7.0, F32))
    np.testing.assert_array_equal(a, np.full((2, 3), 2.0, F32))


def test_slice_of_a_result_outlives_the_result():
    a = np.arange(64, dtype=F32).reshape(8, 8)
    r = s.add(a, a)
    tail = r[5:, 2:4]
    del r
    gc.collect()
    # Reuse the heap so that a freed buffer would be overwritten.
    for _ in range(20):
        s.add(np.full((8, 8), -1.0, F32), np.zeros((8, 8), F32))
    np.testing.assert_array_equal(tail, (a + a)[5:, 2:4])


@pytest.mark.parametrize("shape", [(0, 4), (4, 0), (0, 0)])
def test_empty_results_keep_their_shape(shape):
    r = s.add(np.empty(shape, F32), np.empty(shape, F32))
    assert r.shape == shape and r.dtype == F32 and r.flags.writeable
