"""The entry-point frame every function runs: argument matching, conversion,
contiguity, error mapping, release of the arguments, interpreter-lock release
and the fatal-error exception."""
import inspect
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import sorn_python as s

F32, F64 = np.float32, np.float64


def m32(rows=2, cols=3):
    return np.arange(rows * cols, dtype=F32).reshape(rows, cols)


def m64(rows=2, cols=2):
    return np.eye(rows, cols, dtype=F64)


# ---- argument matching -------------------------------------------------------------

MATCHING = [
    # (function, positional, keywords, message)
    ("add", (m32(),), {}, "add() missing 1 required positional argument: 'b'"),
    ("add", (), {}, "add() missing 2 required positional arguments: 'a' and 'b'"),
    ("add", (m32(), m32(), m32()), {}, "add() takes 2 positional arguments but 3 were given"),
    ("sum", (m32(), m32()), {}, "sum() takes 1 positional arguments but 2 were given"),
    ("sum_dyn", (), {}, "sum_dyn() missing 1 required positional argument: 'a'"),
    ("norm", (m64(), None, None), {}, "norm() takes from 1 to 2 positional arguments but 3 were given"),
    ("norm", (), {}, "norm() missing 1 required positional argument: 'a'"),
    ("add", (m32(),), {"a": m32()}, "add() got multiple values for argument 'a'"),
    ("add", (m32(), m32()), {"c": m32()}, "add() got an unexpected keyword argument 'c'"),
    ("dot", (), {"b": m32()[0], "x": 1}, "dot() got an unexpected keyword argument 'x'"),
    ("solve", (m64(),), {}, "solve() missing 1 required positional argument: 'b'"),
    ("qr", (m64(), m64()), {}, "qr() takes 1 positional arguments but 2 were given"),
    ("norm", (m64(),), {"ord": "fro", "a": m64()}, "norm() got multiple values for argument 'a'"),
]


@pytest.mark.parametrize("name,args,kwargs,message", MATCHING)
def test_argument_matching_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(s, name)(*args, **kwargs)
    assert str(info.value) == message


def _quoted(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) == 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + (", and " if len(quoted) > 2 else "") + quoted[-1]


@pytest.mark.parametrize("name", s.__all__)
def test_every_function_matches_the_parameters_of_its_text_signature(name):
    # The names and the required count the frame matches against must be
    # those Python shows in the function's signature.
    fn = getattr(s, name)
    params = list(inspect.signature(fn).parameters.values())
    names = [p.name for p in params]
    required = [p.name for p in params if p.default is inspect.Parameter.empty]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    plural = "s" if len(required) > 1 else ""
    with pytest.raises(TypeError) as info:
        fn()
    assert str(info.value) == (f"{name}() missing {len(required)} required positional argument{plural}: "
                               + _quoted(required))
    takes = str(len(names)) if len(required) == len(names) else f"from {len(required)} to {len(names)}"
    with pytest.raises(TypeError) as info:
        fn(*[None] * (len(names) + 1))
    assert str(info.value) == f"{name}() takes {takes} positional arguments but {len(names) + 1} were given"
    with pytest.raises(TypeError) as info:
        fn(*[None] * len(names), **{names[-1]: None})
    assert str(info.value) == f"{name}() got multiple values for argument '{names[-1]}'"


def test_one_positional_argument_uses_singular_verb():
    with pytest.raises(TypeError) as info:
        s.sum_dyn(m32(), m32())
    assert str(info.value) == "sum_dyn() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as info:
        s.norm()
    assert "1 required positional argument:" in str(info.value)


def test_missing_check_runs_before_any_conversion():
    # The first argument is not even an array, yet the missing one is reported.
    with pytest.raises(TypeError, match=r"^add\(\) missing 1 required positional argument: 'b'$"):
        s.add("not an array")


@pytest.mark.parametrize(
    "args,kwargs",
    [((), {"a": np.ones(3, F32), "b": np.arange(3, dtype=F32)}),
     ((), {"b": np.arange(3, dtype=F32), "a": np.ones(3, F32)}),
     ((np.ones(3, F32),), {"b": np.arange(3, dtype=F32)})],
)
def test_keywords_fill_their_parameters(args, kwargs):
    assert s.dot(*args, **kwargs) == 3.0


def test_keyword_order_does_not_swap_parameters():
    # a is all-ones (3x4); b would make a larger shape if the order were swapped.
    a, b = np.ones((3, 4), F32), np.ones((1, 4), F32)
    assert s.add(b=b, a=a).shape == (3, 4)  # b broadcasts to a
    with pytest.raises(TypeError, match="argument 'b'"):
        s.add(b=[1.0], a=a)


@pytest.mark.parametrize("ord_args", [(), (None,)])
def test_norm_ord_is_optional(ord_args):
    assert s.norm(m64(), *ord_args) == s.norm(m64(), "fro")


def test_norm_ord_by_keyword_and_string():
    assert s.norm(a=m64(), ord="1") == s.norm(m64(), "1") == 2.0


def test_norm_ord_of_wrong_type():
    with pytest.raises(TypeError) as info:
        s.norm(m64(), 2)
    assert str(info.value) == "argument 'ord': 'int' object cannot be converted to 'PyString'"


def test_norm_ord_type_error_precedes_contiguity():
    with pytest.raises(TypeError, match="argument 'ord'"):
        s.norm(m64(3, 3).T[:, ::2], 2.0)


# ---- conversion ------------------------------------------------------------------------


class SubArray(np.ndarray):
    pass


def conversion_message(param, type_name):
    return f"argument '{param}': '{type_name}' object cannot be converted to 'PyArray<T, D>'"


CONVERSION = [
    # (function, arguments, parameter named, type name in the message)
    ("add", (m32().astype(F64), m32()), "a", "ndarray"),
    ("add", (m32(), [[1.0, 2.0, 3.0]]), "b", "list"),
    ("add", (np.ones((2, 2, 2), F32), m32()), "a", "ndarray"),
    ("add", (np.ones(3, F32), m32()), "a", "ndarray"),
    ("add", (m32().astype(np.int32), m32()), "a", "ndarray"),
    ("add", (m32().astype(">f4"), m32()), "a", "ndarray"),
    ("add", (m32(), None), "b", "NoneType"),
    ("sum", (F32(1.0),), "a", "float32"),
    ("sum", (m32().astype(np.float16),), "a", "ndarray"),
    ("sum_dyn", (np.ones(3, F64),), "a", "ndarray"),
    ("sum_dyn", ([1.0, 2.0],), "a", "list"),
    ("dot", (np.ones(3, F64), np.ones(3, F64)), "a", "ndarray"),
    ("dot", (np.ones(3, F32), np.ones((1, 3), F32)), "b", "ndarray"),
    ("matmul", (m32(), np.ones((3, 2), F64)), "b", "ndarray"),
    ("batched_matmul", (m32(), m32()), "a", "ndarray"),
    ("det", (m32(),), "a", "ndarray"),
    ("det", (m64().astype(np.int64),), "a", "ndarray"),
    ("solve", (m64(), m64()), "b", "ndarray"),
    ("kron", (m64(), np.ones(2, F64)), "b", "ndarray"),
    ("qr", ("matrix",), "a", "str"),
]


@pytest.mark.parametrize("name,args,param,type_name", CONVERSION)
def test_conversion_errors(name, args, param, type_name):
    with pytest.raises(TypeError) as info:
        getattr(s, name)(*args)
    assert str(info.value) == conversion_message(param, type_name)


def test_conversion_of_first_array_reported_before_second():
    with pytest.raises(TypeError, match="argument 'a'"):
        s.add(m32().astype(F64), "also wrong")


def test_ndarray_subclass_is_accepted():
    a = m32(3, 4).view(SubArray)
    assert s.sum(a) == float(np.arange(12).sum())


@pytest.mark.parametrize("dtype", ["<f4", "=f4", np.dtype(np.float32).newbyteorder("=")])
def test_equivalent_dtype_spellings_are_accepted(dtype):
    assert s.sum(np.ones((2, 2), dtype=dtype)) == 4.0


# ---- contiguity -----------------------------------------------------------------------

CONTIGUITY = [
    ("add", lambda: (m32(3, 4).T, m32(4, 3)), "a"),
    ("add", lambda: (m32(4, 3), m32(3, 4).T), "b"),
    ("add", lambda: (m32(3, 4).T, m32(3, 4).T), "a"),
    ("sum", lambda: (m32(4, 6)[:, ::2],), "a"),
    ("sum", lambda: (np.asfortranarray(m32(3, 4)),), "a"),
    ("sum_dyn", lambda: (m32(3, 4).T,), "a"),
    ("sum_dyn", lambda: (np.arange(24, dtype=F32).reshape(2, 3, 4)[:, :, ::2],), "a"),
    ("dot", lambda: (np.arange(8, dtype=F32)[::2], np.ones(4, F32)), "a"),
    ("dot", lambda: (np.ones(4, F32), np.arange(8, dtype=F32)[::-2]), "b"),
    ("matmul", lambda: (m32(2, 3), m32(2, 3).T.copy().T), "b"),
    ("det", lambda: (m64(3, 3)[::-1, ::-1],), "a"),
    ("solve", lambda: (m64(3, 3), np.ones(6, F64)[::2]), "b"),
    ("kron", lambda: (m64(3, 2).T, m64(2, 3).T), "a"),
]


@pytest.mark.parametrize("name,make_args,param", CONTIGUITY)
def test_not_c_contiguous(name, make_args, param):
    with pytest.raises(ValueError) as info:
        getattr(s, name)(*make_args())
    assert str(info.value) == f"{param} must be C-contiguous"


def test_contiguity_is_checked_after_every_conversion():
    # a is not contiguous, but b's conversion error comes first.
    with pytest.raises(TypeError, match="argument 'b'"):
        s.add(m32(3, 4).T, [1.0])


def test_single_row_with_foreign_stride_is_accepted():
    big = np.arange(40, dtype=F32).reshape(5, 8)
    row = big[2:3, :4]
    assert row.flags.c_contiguous and row.strides == (32, 4)
    assert s.sum(row) == float(big[2, :4].sum())


# ---- argument references --------------------------------------------------------------

FAILING_CALLS = [
    lambda a, b: s.add(a),
    lambda a, b: s.add(a, b, c=1),
    lambda a, b: s.add(a, b.astype(F64)),
    lambda a, b: s.add(a, b.T),
    lambda a, b: s.add(a, b[:1].repeat(2, axis=1)),
    lambda a, b: s.dot(a[0], b[1, :2]),
    lambda a, b: s.matmul(a, b[:2]),
]


@pytest.mark.parametrize("call", FAILING_CALLS)
def test_failures_release_the_arguments(call):
    a, b = m32(3, 3), m32(3, 3)
    before = (sys.getrefcount(a), sys.getrefcount(b))
    for _ in range(3):
        with pytest.raises(Exception):
            call(a, b)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before


def test_success_releases_the_arguments():
    a = m32(30, 30)
    before = sys.getrefcount(a)
    for _ in range(5):
        s.sum(a)
        s.sum_dyn(a)
        s.dot(a[0], a[1])
    assert sys.getrefcount(a) == before


# ---- inner-dimension checks ----------------------------------------------------------

@pytest.mark.parametrize(
    "name,a,b,message",
    [("matmul", m32(2, 3), m32(4, 5), "Dimension mismatch for matrix multiplication"),
     ("batched_matmul", np.ones((2, 2, 3), F32), np.ones((3, 4, 5), F32), "Inner dimension mismatch for batched matmul")],
)
def test_inner_dimension_checks(name, a, b, message):
    with pytest.raises(ValueError) as info:
        getattr(s, name)(a, b)
    assert str(info.value) == message


# ---- allocation failures and fatal errors ---------------------------------------------


def run_python(code, *flags):
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_unloadable_numpy_table_is_a_fatal_error_and_is_retried():
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(
            """
            import sys
            sys.modules["numpy"] = None  # makes `import numpy` fail
            import sorn_python
            try:
                sorn_python.sum(object())
            except BaseException as e:
                print(type(e).__name__, type(e).__bases__ == (BaseException,), len(e.args))
                print(e.args[0].split(": ", 1)[0])
            del sys.modules["numpy"]
            import numpy as np
            print(sorn_python.sum(np.ones((2, 3), np.float32)))
            """)],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "PanicException True 1",
        "Failed to access NumPy array API capsule",
        "6.0",
    ]
    # The failure also wrote its one report to standard error.
    assert "Failed to access NumPy array API capsule" in proc.stderr


def test_table_comes_from_the_core_package_of_the_running_numpy():
    # NumPy 2 keeps its core in numpy._core and leaves numpy.core as a
    # deprecated shim; NumPy 1 has only numpy.core (numpy._core there is a
    # forwarding stub). Importing numpy loads the right multiarray module, so
    # the first call must not load the other one (nor warn: -W error).
    out = run_python(
        """
        import sys
        import numpy as np
        import sorn_python

        def loaded():
            return sorted(m for m in sys.modules if m in ("numpy.core.multiarray", "numpy._core.multiarray"))

        before = loaded()
        print(sorn_python.sum(np.ones((2, 3), np.float32)))
        print(before == loaded(), before)
        """,
        "-W", "error",
    )
    major = int(np.__version__.split(".")[0])
    expected = "numpy._core.multiarray" if major >= 2 else "numpy.core.multiarray"
    assert out.splitlines() == ["6.0", f"True ['{expected}']"]


# ---- interpreter lock -----------------------------------------------------------------


@pytest.mark.parametrize(
    "name,make_args",
    [("sum", lambda big: (big,)), ("sum_dyn", lambda big: (big.reshape(8, 512, 2048),)),
     ("dot", lambda big: (big.ravel(), big.ravel()))],
)
def test_other_threads_run_during_a_computation(name, make_args):
    big = np.ones((4096, 2048), F32)  # 32 MiB
    args = make_args(big)
    progress = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            progress[0] += 1
            time.sleep(0.0002)  # blocks, letting the lock go

    old_interval = sys.getswitchinterval()
    # With a huge switch interval the counting thread can only run when this
    # thread gives the lock up: inside a call that releases it.
    sys.setswitchinterval(100.0)
    worker = threading.Thread(target=count)
    worker.start()
    try:
        advanced = False
        for _ in range(50):
            before = progress[0]
            getattr(s, name)(*args)
            if progress[0] != before:
                advanced = True
                break
    finally:
        stop.set()
        sys.setswitchinterval(old_interval)
        worker.join(timeout=60)
    assert advanced
