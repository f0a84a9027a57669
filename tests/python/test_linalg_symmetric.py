"""The symmetric factorizations (cholesky, cholesky_solve, cholesky_inv,
bunch_kaufman, udu) and the cheap matrix functions (norm, kron, trace)
against NumPy and SciPy: residuals scaled the LAPACK way, the intended
departures from NumPy, and the exact error texts."""
import numpy as np
import pytest

import sorn_python as s

try:  # SciPy is an oracle of some checks only; without it they are left out
    import scipy.linalg as sl
except ImportError:
    sl = None

F64 = np.float64
EPS = np.finfo(F64).eps
SIZES = [0, 1, 2, 3, 5, 10, 33, 100, 300]  # 300: the blocked forms, products on the executor
NAN, INF = float("nan"), float("inf")


def fro(x):
    return np.linalg.norm(x) if x.size else 0.0


def scaled(residual, n, scale):
    """A residual in units of n * eps * scale (LAPACK's test ratio)."""
    if residual == 0.0:
        return 0.0
    return residual / (max(n, 1) * EPS * scale)


def spd(n, seed):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return g @ g.T / max(n, 1) + np.eye(n)  # eigenvalues in about [1, 5]


def indefinite(n, seed):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return g + g.T


def dominant(n, seed):
    """Symmetric, diagonally dominant with mixed-sign diagonal: no pivoting needed."""
    g = np.random.default_rng(seed).standard_normal((n, n))
    signs = np.where(np.arange(n) % 3 == 1, -1.0, 1.0)
    return g + g.T + np.diag(signs * 4 * max(n, 1))


def raises(fn, *args, match):
    with pytest.raises(ValueError) as info:
        fn(*args)
    assert str(info.value) == match


# ---- Cholesky ------------------------------------------------------------------------------


@pytest.mark.parametrize("n", SIZES)
def test_cholesky_matches_numpy(n):
    a = spd(n, n)
    l = s.cholesky(a)
    assert l.shape == (n, n) and l.dtype == F64
    assert np.array_equal(l, np.tril(l)) and np.all(np.diag(l) > 0)
    assert scaled(fro(a - l @ l.T), n, fro(a)) < 30
    if n:
        assert scaled(fro(l - np.linalg.cholesky(a)), n, fro(l)) < 30


@pytest.mark.parametrize("n", SIZES)
def test_cholesky_solve_matches_scipy(n):
    a = spd(n, 100 + n)
    b = np.random.default_rng(n).standard_normal(n)
    x = s.cholesky_solve(a, b)
    assert x.shape == (n,) and x.dtype == F64
    assert scaled(np.linalg.norm(a @ x - b), n, fro(a) * np.linalg.norm(x)) < 30
    if n and sl is not None:
        ref = sl.cho_solve(sl.cho_factor(a, lower=True), b)
        assert scaled(np.linalg.norm(x - ref), n, 10 * np.linalg.norm(ref)) < 30  # condition number below 10


@pytest.mark.parametrize("n", SIZES)
def test_cholesky_inv_matches_numpy(n):
    a = spd(n, 200 + n)
    x = s.cholesky_inv(a)
    assert x.shape == (n, n) and x.dtype == F64
    assert scaled(fro(a @ x - np.eye(n)), n, fro(a) * fro(x)) < 30
    if n:
        assert scaled(fro(x - np.linalg.inv(a)), n, 10 * fro(x)) < 30


def test_cholesky_small_cases():
    a = np.array([[4.0, 2.0], [2.0, 3.0]])
    assert np.array_equal(s.cholesky(a), np.array([[2.0, 0.0], [1.0, np.sqrt(2.0)]]))
    assert np.array_equal(s.cholesky_solve(a, np.array([2.0, 1.0])), np.array([0.5, 0.0]))
    assert np.allclose(s.cholesky_inv(a), [[0.375, -0.25], [-0.25, 0.5]], rtol=4 * EPS, atol=0)
    assert np.array_equal(s.cholesky_inv(np.array([[4.0]])), np.array([[0.25]]))
    assert s.cholesky(np.array([[1e-300]]))[0, 0] == 1e-150


def test_cholesky_reads_the_lower_triangle_only():
    lower = np.array([[4.0, 2.0], [2.0, 3.0]])
    other = np.array([[4.0, 100.0], [2.0, 3.0]])
    b = np.array([1.0, -2.0])
    assert np.array_equal(s.cholesky(other), s.cholesky(lower))
    assert np.array_equal(s.cholesky_solve(other, b), s.cholesky_solve(lower, b))
    assert np.array_equal(s.cholesky_inv(other), s.cholesky_inv(lower))


def test_cholesky_empty():
    assert s.cholesky(np.zeros((0, 0))).shape == (0, 0)
    assert s.cholesky_solve(np.zeros((0, 0)), np.zeros(0)).shape == (0,)
    assert s.cholesky_inv(np.zeros((0, 0))).shape == (0, 0)


PIVOT = "Storage error: Cholesky pivot {} is non-positive: matrix is not positive-definite"
NON_FINITE = "Storage error: {} input contains a non-finite value"

CHOLESKY_ERRORS = [
    (np.ones((2, 3)), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    (np.array([[4.0, NAN], [2.0, 3.0]]), NON_FINITE.format("Cholesky")),  # NaN in the ignored triangle
    (np.array([[INF, 0.0], [0.0, -1.0]]), NON_FINITE.format("Cholesky")),  # before the pivot test
    (np.array([[1.0, 2.0], [2.0, 1.0]]), PIVOT.format(1)),
    (np.array([[0.0]]), PIVOT.format(0)),
    (np.array([[-1.0]]), PIVOT.format(0)),
    # Multipliers overflow and the last pivot is NaN: rejected, not returned.
    (np.array([[1e-300, 0.0, 1e300], [0.0, 1.0, 0.0], [1e300, 0.0, 1.0]]), PIVOT.format(2)),
]


@pytest.mark.parametrize("a,message", CHOLESKY_ERRORS)
def test_cholesky_errors(a, message):
    raises(s.cholesky, a, match=message)
    raises(s.cholesky_inv, a, match=message)
    raises(s.cholesky_solve, a, np.ones(a.shape[0]), match=message)


def test_cholesky_solve_checks_the_matrix_before_b():
    raises(s.cholesky_solve, np.eye(2), np.ones(3), match="Shape mismatch: lhs [3], rhs [2]")
    raises(s.cholesky_solve, np.array([[1.0, 2.0], [2.0, 1.0]]), np.ones(3), match=PIVOT.format(1))


# ---- Bunch-Kaufman -----------------------------------------------------------------------


def check_block_structure(l, d, twos):
    n = len(l)
    assert np.array_equal(l, np.tril(l)) and np.array_equal(np.diag(l), np.ones(n))
    assert np.array_equal(d, d.T)
    k = 0
    while k < n:
        if k in twos:
            assert l[k + 1, k] == 0.0
            k += 2
        else:
            k += 1
    mask = np.zeros((n, n), dtype=bool)
    for k in range(n):
        mask[k, k] = True
    for k in twos:
        mask[k, k + 1] = mask[k + 1, k] = True
    assert np.all(d[~mask] == 0.0)


@pytest.mark.parametrize("n", SIZES)
def test_bunch_kaufman_reconstructs_and_matches_scipy(n):
    a = indefinite(n, 300 + n)
    l, d, perm = s.bunch_kaufman(a)
    assert l.shape == d.shape == (n, n) and perm.shape == (n,) and perm.dtype == np.uint64
    assert sorted(perm.tolist()) == list(range(n))
    p = perm.astype(np.intp)
    assert scaled(fro(a[np.ix_(p, p)] - l @ d @ l.T), n, fro(a)) < 30
    twos = [k for k in range(n - 1) if d[k + 1, k] != 0.0]
    check_block_structure(l, d, twos)
    if n and sl is not None:
        # Same pivot rule as LAPACK's lower-triangle factorization: the same
        # blocks in the same order, hence the same eigenvalues.
        _, d_ref, _ = sl.ldl(a, lower=True)
        assert np.array_equal(d != 0.0, d_ref != 0.0)
        got, ref = np.linalg.eigvalsh(d), np.linalg.eigvalsh(d_ref)
        assert scaled(np.max(np.abs(got - ref)), n, fro(a)) < 30


def test_bunch_kaufman_small_cases():
    l, d, perm = s.bunch_kaufman(np.zeros((0, 0)))
    assert l.shape == d.shape == (0, 0) and perm.shape == (0,) and perm.dtype == np.uint64
    l, d, perm = s.bunch_kaufman(np.array([[-7.5]]))
    assert l.tolist() == [[1.0]] and d.tolist() == [[-7.5]] and perm.tolist() == [0]
    swap = np.array([[0.0, 1.0], [1.0, 0.0]])
    l, d, perm = s.bunch_kaufman(swap)
    assert np.array_equal(l, np.eye(2)) and np.array_equal(d, swap) and perm.tolist() == [0, 1]
    for a in (np.zeros((3, 3)), np.diag([3.0, -1.0, 0.0, 2.0])):
        l, d, perm = s.bunch_kaufman(a)
        assert np.array_equal(l, np.eye(len(a))) and np.array_equal(d, a)
        assert perm.tolist() == list(range(len(a)))


def test_bunch_kaufman_symmetry_tolerance_and_lower_triangle():
    a = indefinite(4, 7)
    a /= np.abs(a).max()
    tilted = a.copy()
    tilted[0, 3] += 0.9e-9  # within 1e-9 * max|a|: accepted, lower triangle used
    for got, want in zip(s.bunch_kaufman(tilted), s.bunch_kaufman(a)):
        assert np.array_equal(got, want)
    tilted[0, 3] += 0.2e-9
    raises(s.bunch_kaufman, tilted, match="Storage error: Bunch-Kaufman requires a symmetric matrix")


BK_ERRORS = [
    (np.ones((2, 3)), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    (np.array([[1.0, 5.0], [NAN, 1.0]]), NON_FINITE.format("Bunch-Kaufman")),  # before the symmetry test
    (np.array([[1.0, -INF], [INF, 1.0]]), NON_FINITE.format("Bunch-Kaufman")),
    (np.array([[1.0, 2.0], [3.0, 1.0]]), "Storage error: Bunch-Kaufman requires a symmetric matrix"),
]


@pytest.mark.parametrize("a,message", BK_ERRORS)
def test_bunch_kaufman_errors(a, message):
    raises(s.bunch_kaufman, a, match=message)


def test_bunch_kaufman_slight_asymmetry_never_returns_nan():
    # Accepted as symmetric (1e-10 <= 1e-9 * 1); the factorization works
    # from the lower triangle and takes a 2x2 pivot instead of dividing by 0.
    a = np.array([[0.0, 0.0, 0.0], [1e-10, 0.0, 0.0], [0.0, 0.0, 1.0]])
    l, d, perm = s.bunch_kaufman(a)
    assert np.all(np.isfinite(l)) and np.all(np.isfinite(d))
    sym = np.tril(a) + np.tril(a, -1).T
    p = perm.astype(np.intp)
    assert scaled(fro(sym[np.ix_(p, p)] - l @ d @ l.T), 3, fro(sym)) < 30


# ---- UDU ------------------------------------------------------------------------------


@pytest.mark.parametrize("n", SIZES)
def test_udu_reconstructs_and_matches_scipy(n):
    a = dominant(n, 400 + n)
    u, d = s.udu(a)
    assert u.shape == (n, n) and d.shape == (n,) and u.dtype == d.dtype == F64
    assert np.array_equal(u, np.triu(u)) and np.array_equal(np.diag(u), np.ones(n))
    assert scaled(fro(a - (u * d) @ u.T), n, fro(a)) < 30
    if n and sl is not None:
        # Diagonal dominance keeps LAPACK's upper factorization from pivoting,
        # so it computes the same U and D.
        u_ref, d_ref, perm = sl.ldl(a, lower=False)
        assert np.array_equal(perm, np.arange(n)) and np.count_nonzero(d_ref - np.diag(np.diag(d_ref))) == 0
        assert scaled(np.max(np.abs(d - np.diag(d_ref))), n, np.abs(a).max()) < 30
        assert scaled(fro(u - u_ref), n, fro(u_ref)) < 30


def test_udu_small_cases():
    u, d = s.udu(np.zeros((0, 0)))
    assert u.shape == (0, 0) and d.shape == (0,)
    u, d = s.udu(np.array([[-3.0]]))
    assert u.tolist() == [[1.0]] and d.tolist() == [-3.0]
    u, d = s.udu(np.array([[2.0, 1.0], [1.0, 2.0]]))
    assert u.tolist() == [[1.0, 0.5], [0.0, 1.0]] and d.tolist() == [1.5, 2.0]


def test_udu_uses_the_upper_triangle_within_the_symmetry_tolerance():
    a = dominant(4, 9)
    a /= np.abs(a).max()
    tilted = a.copy()
    tilted[3, 0] += 0.9e-9
    for got, want in zip(s.udu(tilted), s.udu(a)):
        assert np.array_equal(got, want)
    tilted[3, 0] += 0.2e-9
    raises(s.udu, tilted, match="Storage error: UDU requires a symmetric matrix")


ZERO_PIVOT = "Storage error: UDU encountered a zero pivot (needs symmetric pivoting)"

UDU_ERRORS = [
    (np.ones((2, 3)), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    (np.array([[1.0, 5.0], [NAN, 1.0]]), NON_FINITE.format("UDU")),
    (np.zeros((3, 3)), ZERO_PIVOT),
    (np.array([[0.0, 1.0], [1.0, 0.0]]), ZERO_PIVOT),
    (np.array([[1.0, 1.0], [1.0, 1.0]]), ZERO_PIVOT),  # d0 = 1 - 1 = 0
    (np.array([[1e-13, 0.0], [0.0, 1.0]]), ZERO_PIVOT),  # below 1e-12 * max|a|
]


@pytest.mark.parametrize("a,message", UDU_ERRORS)
def test_udu_errors(a, message):
    raises(s.udu, a, match=message)


# ---- norm ---------------------------------------------------------------------------------

ORDERS = [(None, "fro"), ("fro", "fro"), ("2", "fro"), ("l2", "fro"), ("1", "l1"), ("l1", "l1"),
          ("inf", "max"), ("max", "max")]


def reference_norm(a, kind):
    if kind == "fro":
        return np.sqrt(np.sum(a * a))
    if kind == "l1":
        return np.abs(a).sum()
    return np.abs(a).max() if a.size else 0.0


@pytest.mark.parametrize("ord,kind", ORDERS)
@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0), (1, 1), (1, 7), (3, 3), (9, 7), (33, 33), (100, 3)])
def test_norm_matches_numpy(ord, kind, shape):
    a = np.random.default_rng(sum(shape)).standard_normal(shape) * 10.0
    got = s.norm(a) if ord is None else s.norm(a, ord)
    want = reference_norm(a, kind)
    if kind == "max":
        assert got == want
    else:
        assert abs(got - want) <= 30 * max(a.size, 1) * EPS * want


def test_norm_orders_are_elementwise():
    assert s.norm(np.array([[3.0, 4.0]])) == 5.0
    assert s.norm(np.array([[3.0, -4.0]]), "1") == s.norm(np.array([[3.0, -4.0]]), "l1") == 7.0
    assert s.norm(np.array([[3.0, -4.0]]), "inf") == s.norm(np.array([[-3.0, 4.0]]), "max") == 4.0
    assert s.norm(np.ones((2, 2)), "2") == 2.0
    assert s.norm(np.array([[1.0, 2.0], [3.0, 4.0]]), "2") == np.sqrt(30.0)  # spectral would be 5.46
    big = np.array([[1e200]])
    assert s.norm(big) == 1e200 and s.norm(big, "max") == 1e200


@pytest.mark.parametrize("ord", ["F", "Fro", "L1", "INF", "", "nuc", "-1"])
def test_norm_unsupported_order(ord):
    raises(s.norm, np.eye(2), ord, match=f"Unsupported norm order: {ord}")


def test_norm_order_must_be_a_string():
    with pytest.raises(TypeError, match="argument 'ord'"):
        s.norm(np.eye(2), 1)


@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 16, 17, 20, 33, 100, 1000])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_norm_nan_propagates_for_every_order(n, where):
    a = np.ones((1, n))
    a[0, 0] = 9.0
    a[0, {"first": 0, "middle": n // 2, "last": n - 1}[where]] = NAN
    for ord in ("fro", "1", "max", "inf"):
        assert np.isnan(s.norm(a, ord)), ord
    assert np.isnan(s.norm(a.reshape(n, 1).copy(), "max"))


def test_norm_infinities():
    a = np.array([[1.0, -INF], [2.0, 3.0]])
    assert s.norm(a) == s.norm(a, "1") == s.norm(a, "max") == INF


# ---- kron -----------------------------------------------------------------------------------


@pytest.mark.parametrize("pq,rs", [((2, 3), (4, 5)), ((1, 1), (3, 2)), ((5, 5), (5, 5)), ((3, 1), (1, 4)),
                                   ((10, 3), (2, 33)), ((4, 7), (3, 1)), ((5, 6), (1, 1)), ((1, 9), (4, 1))])
def test_kron_matches_numpy(pq, rs):
    rng = np.random.default_rng(pq[0] * 7 + rs[1])
    a, b = rng.standard_normal(pq), rng.standard_normal(rs)
    got = s.kron(a, b)
    assert got.shape == (pq[0] * rs[0], pq[1] * rs[1]) and got.dtype == F64
    assert np.array_equal(got, np.kron(a, b))  # one rounded product per element, as NumPy


def test_kron_small_and_empty():
    assert s.kron(np.array([[1.0, 2.0]]), np.array([[1.0], [1.0]])).tolist() == [[1.0, 2.0], [1.0, 2.0]]
    assert s.kron(np.zeros((0, 3)), np.ones((2, 2))).shape == (0, 6)
    assert s.kron(np.ones((2, 2)), np.zeros((0, 0))).shape == (0, 0)


def test_kron_skips_zero_blocks():
    assert s.kron(np.array([[0.0]]), np.array([[INF]])).tolist() == [[0.0]]
    assert np.isnan(s.kron(np.array([[NAN]]), np.array([[1.0]]))[0, 0])
    got = s.kron(np.array([[-0.0, 1.0]]), np.array([[-1.0, 2.0]]))
    assert got.tolist() == [[0.0, 0.0, -1.0, 2.0]]
    assert not np.signbit(got[0, 0]) and not np.signbit(got[0, 1])  # NumPy gives 0.0 and -0.0
    # One-column blocks (b a column) take the packed row loop: the same rules.
    got = s.kron(np.array([[0.0, -0.0, NAN, 2.0, 0.0]]), np.array([[-INF], [3.0]]))
    assert np.array_equal(got[:, [0, 1, 4]], np.zeros((2, 3))) and not np.any(np.signbit(got[:, [0, 1, 4]]))
    assert np.isnan(got[:, 2]).all() and got[:, 3].tolist() == [-INF, 6.0]


@pytest.mark.parametrize("a_shape,b_shape,reason", [
    ((2**40, 0), (2**40, 0), "kronecker output row count"),
    ((0, 2**40), (0, 2**40), "kronecker output column count"),
])
def test_kron_size_overflow(a_shape, b_shape, reason):
    raises(s.kron, np.zeros(a_shape), np.zeros(b_shape),
           match=f"Arithmetic overflow in layout calculations: {reason}")


@pytest.fixture(scope="module")
def huge_zeros():
    """A C-contiguous 2^16 x 2^16 matrix of zeros (32 GiB) over an address
    range that is mapped but never backed: nothing reads more than a page."""
    import mmap
    map_noreserve = 0x4000
    try:
        buffer = mmap.mmap(-1, 1 << 35, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | map_noreserve)
    except (OSError, ValueError, OverflowError):
        pytest.skip("no 32 GiB address range to map")
    yield np.frombuffer(buffer, dtype=F64).reshape(1 << 16, 1 << 16)


def test_kron_element_count_overflow(huge_zeros):
    raises(s.kron, huge_zeros, huge_zeros,
           match="Arithmetic overflow in layout calculations: kronecker output element count")


def overcommits_always():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


def test_kron_output_the_heap_refuses_is_a_memory_error(huge_zeros):
    # 2^16 x 2^16 by 16 x 16: 2^40 elements (8 TiB), beyond what the heap
    # grants unless the kernel promises memory it does not have.
    if overcommits_always():
        pytest.skip("the kernel grants any mapping (vm.overcommit_memory = 1)")
    with pytest.raises(MemoryError):
        s.kron(huge_zeros, np.ones((16, 16)))
    assert s.kron(np.ones((1, 1)), np.ones((1, 1))).tolist() == [[1.0]]


# ---- trace ----------------------------------------------------------------------------------


@pytest.mark.parametrize("n", SIZES)
def test_trace_matches_numpy(n):
    a = np.random.default_rng(500 + n).standard_normal((n, n))
    got = s.trace(a)
    assert isinstance(got, float)
    assert abs(got - np.trace(a)) <= 30 * max(n, 1) * EPS * np.abs(np.diag(a)).sum()


def test_trace_edges():
    assert s.trace(np.zeros((0, 0))) == 0.0
    t = s.trace(np.array([[-0.0]]))
    assert t == 0.0 and not np.signbit(t)
    assert np.isnan(s.trace(np.array([[1.0, 0.0], [0.0, NAN]])))
    assert s.trace(np.array([[1.0, NAN], [NAN, 2.0]])) == 3.0
    raises(s.trace, np.ones((2, 3)), match="Shape mismatch: lhs [2, 3], rhs [2, 2]")


# ---- frame --------------------------------------------------------------------------------------


def test_inputs_are_left_untouched_and_reusable():
    a = spd(5, 1)
    keep = a.copy()
    for fn in (s.cholesky, s.cholesky_inv, s.udu, s.bunch_kaufman, s.trace, s.norm):
        fn(a)
    s.cholesky_solve(a, np.ones(5))
    s.kron(a, a)
    assert np.array_equal(a, keep)
    bad = np.array([[1.0, 2.0], [2.0, 1.0]])
    with pytest.raises(ValueError):
        s.cholesky(bad)
    assert s.trace(bad) == 2.0


@pytest.mark.parametrize("name", ["cholesky", "cholesky_inv", "bunch_kaufman", "udu", "trace", "norm"])
def test_non_contiguous_input(name):
    with pytest.raises(ValueError, match="^a must be C-contiguous$"):
        getattr(s, name)(np.eye(4)[:, ::2].T)


def test_non_contiguous_b():
    with pytest.raises(ValueError, match="^b must be C-contiguous$"):
        s.cholesky_solve(np.eye(2), np.ones(4)[::2])
    with pytest.raises(ValueError, match="^b must be C-contiguous$"):
        s.kron(np.eye(2), np.eye(3).T[:, :2])
