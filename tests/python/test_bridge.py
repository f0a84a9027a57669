"""How argument arrays become views: strides, unusual buffers, empty arrays.

Results of the functions computed so far are Python floats; the hand-over of
result arrays (owner object, writeability, dtypes) is covered by the C++
bridge test that drives the bridge directly."""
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


def test_the_documented_misaligned_example():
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
