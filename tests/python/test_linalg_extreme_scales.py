"""Linear algebra on finite input of extreme magnitude: results stay sound at
every scale the double range can carry (checked against NumPy/SciPy with
residuals scaled the LAPACK way), an infinity or NaN never comes back from
finite input unless the true result itself is out of range, and results
that cannot exist are ordinary exceptions."""
import math

import numpy as np
import pytest

import sorn_python as s

try:
    import scipy.linalg as sl
except ImportError:
    sl = None

EPS = np.finfo(np.float64).eps
FMAX = np.finfo(np.float64).max
LIMIT = 30.0
SCALES = [1e40, 1e-40, 1e120, 1e-120, 1e250, 1e-250, 2.0**600, 2.0**-600]
SWEEP_SCALES = [2.0**600, 2.0**-600, 1e305, 1e-305]
OVERFLOW = "Arithmetic overflow in layout calculations: "
DOWN = 2.0**-1000  # exact: brings results near the top of the range down for the residual checks


def ratio(residual, n, scale):
    """A residual in units of n * eps * scale (LAPACK's test ratio)."""
    return 0.0 if residual == 0.0 else residual / (max(n, 1) * EPS * scale)


def norm1(x):
    return np.linalg.norm(x, 1) if x.size else 0.0


def rng(seed):
    return np.random.default_rng(seed)


def all_finite(*arrays):
    return all(np.all(np.isfinite(np.asarray(a))) for a in arrays)


def symmetric(n, seed):
    g = rng(seed).standard_normal((n, n))
    return (g + g.T) / 2


def spd(n, seed):
    g = rng(seed).standard_normal((n, n))
    return g @ g.T / n + np.eye(n)


def bk_ratio(a, l, d, perm):
    p = perm.astype(np.intp)
    return ratio(norm1(a[np.ix_(p, p)] - l @ d @ l.T), a.shape[0], norm1(a))


def lu_ratio(a, l, u, rows, cols):
    pa = a[np.ix_(rows.astype(np.intp), cols.astype(np.intp))]
    return ratio(norm1(pa - l @ u), a.shape[0], norm1(a))


# ---- full-pivot LU after its early stop -------------------------------------------------------

B = np.array([[1.0, 0.0, 0.0], [0.0, 1e-13, 1e-13], [0.0, 1e-13, 2e-13]])


def low_rank(n, rank, seed):
    g = rng(seed)
    return g.standard_normal((n, rank)) @ g.standard_normal((rank, n))


@pytest.mark.parametrize("scale", [1.0, 1e50, 1e100, 1e-100] + SCALES)
@pytest.mark.parametrize("name", ["reproducer", "rank3_20x20", "rank1_7x7"])
def test_full_piv_lu_early_stop_reproduces_the_matrix(name, scale):
    a = {"reproducer": B, "rank3_20x20": low_rank(20, 3, 5), "rank1_7x7": low_rank(7, 1, 6)}[name] * scale
    n = a.shape[0]
    l, u, rows, cols = s.full_piv_lu(a)
    tau = 1e-12 * np.abs(a).max()
    rank = int(np.sum(np.abs(np.diag(u)) > tau))
    assert rank == {"reproducer": 1, "rank3_20x20": 3, "rank1_7x7": 1}[name]
    assert lu_ratio(a, l, u, rows, cols) < LIMIT
    # L is the identity on the trailing block, U holds it whole (entries <= tau).
    np.testing.assert_array_equal(l[rank:, rank:], np.eye(n - rank))
    assert np.all(np.abs(u[rank:, rank:]) <= tau)
    assert np.all(np.tril(u, -1)[:, :rank] == 0.0)


def test_full_piv_lu_reproducer_keeps_the_leftover_block_in_u():
    l, u, rows, cols = s.full_piv_lu(B * 1e100)
    np.testing.assert_array_equal(l, np.eye(3))
    np.testing.assert_array_equal(u, B * 1e100)  # no exchange: the first pivot is (0, 0)
    np.testing.assert_array_equal(rows, [0, 1, 2])


def test_full_piv_lu_overflowing_elimination_is_factored_scaled():
    a = rng(8).standard_normal((30, 30))
    a *= 1.7e308 / np.abs(a).max()
    l, u, rows, cols = s.full_piv_lu(a / 4)
    assert all_finite(l, u) and lu_ratio(a / 4 * DOWN, l, u * DOWN, rows, cols) < LIMIT


# ---- det: the product of the pivots in mantissa and exponent -------------------------------------


def test_det_reproducer():
    assert s.det(np.diag([1e-200, 1e-200, 1e200, 1e200])) == pytest.approx(1.0, rel=4 * EPS)
    assert s.det(np.diag([1e200, 1e200, 1e-200, 1e-200])) == pytest.approx(1.0, rel=4 * EPS)


def _det_matches(a, got):
    sign, logdet = np.linalg.slogdet(a)
    if logdet > math.log(FMAX) + 1e-9:
        assert got == sign * np.inf
    elif logdet < math.log(np.finfo(np.float64).smallest_subnormal) - 1:
        assert got == 0.0
    else:
        assert np.sign(got) == sign
        assert abs(math.log(abs(got)) - logdet) < 50 * a.shape[0] * EPS * max(1.0, np.linalg.cond(a))


@pytest.mark.parametrize("seed", range(40))
def test_det_rows_scaled_by_10_to_the_200(seed):
    g = rng(100 + seed)
    n = 6
    a = g.standard_normal((n, n)) + 3 * np.eye(n)
    exps = g.permutation([200, -200] * (n // 2))
    a = a * (10.0 ** exps)[:, None]  # the determinant stays an ordinary number
    _det_matches(a, s.det(a))


@pytest.mark.parametrize("scale", SCALES + [1e305, 1e-305])
@pytest.mark.parametrize("n", [1, 2, 4, 9])
def test_det_of_a_scaled_matrix_is_in_range_or_exactly_inf_or_zero(n, scale):
    a = rng(n).standard_normal((n, n)) + 2 * np.eye(n)
    _det_matches(a * scale, s.det(a * scale))


def test_det_keeps_the_plain_product_when_it_stays_in_range():
    a = rng(3).standard_normal((12, 12))
    # Power-of-two scaling is exact: the scaled determinant is the plain one
    # times 2^(12 k) to the bit, both computed through the same pivots.
    assert s.det(a * 2.0**40) == s.det(a) * 2.0**480
    assert s.det(np.diag([1e200, 1e200])) == np.inf
    assert s.det(np.diag([1e-200, 1e-200])) == 0.0


# ---- Bunch-Kaufman and UDU: scale-safe pivot tests and 2x2 solves -----------------------------------


@pytest.mark.parametrize("tiny", [1e-160, 1e-170, 1e-200, 1e-300, 5e-324])
def test_bunch_kaufman_tiny_two_by_two_pivot(tiny):
    a = np.array([[0.0, tiny, 0.0], [tiny, 0.0, 0.0], [0.0, 0.0, 1.0]])
    l, d, perm = s.bunch_kaufman(a)
    np.testing.assert_array_equal(l, np.eye(3))
    np.testing.assert_array_equal(d, a)
    np.testing.assert_array_equal(perm, [0, 1, 2])


def _two_by_two_heavy(n, seed):
    """Symmetric with a zero diagonal: every pivot is a 2 x 2 block."""
    g = rng(seed).standard_normal((n, n))
    a = g + g.T
    np.fill_diagonal(a, 0.0)
    return a


@pytest.mark.parametrize("scale", SCALES + [1e305, 1e-305])
@pytest.mark.parametrize("kind", ["zero_diagonal", "indefinite", "mixed_coupling"])
def test_bunch_kaufman_at_every_scale(kind, scale):
    if kind == "zero_diagonal":
        a = _two_by_two_heavy(9, 1)
    elif kind == "indefinite":
        a = symmetric(12, 2)
    else:  # a tiny 2 x 2 block coupled to ordinary entries
        a = np.array([[0.0, 1e-170, 3e-171, 0.0], [1e-170, 0.0, 0.0, 2e-171], [3e-171, 0.0, 1.0, 0.5], [0.0, 2e-171, 0.5, 2.0]])
        scale = min(scale, 1e150)
    a = a * scale
    l, d, perm = s.bunch_kaufman(a)
    assert all_finite(l, d)
    assert bk_ratio(a, l, d, perm) < LIMIT


def test_bunch_kaufman_commutes_with_power_of_two_scaling():
    a = _two_by_two_heavy(10, 4)
    l0, d0, p0 = s.bunch_kaufman(a)
    for k in (600, -600, 1000, -1000):
        l, d, p = s.bunch_kaufman(a * 2.0**k)
        np.testing.assert_array_equal(l, l0)
        np.testing.assert_array_equal(d, d0 * 2.0**k)
        np.testing.assert_array_equal(p, p0)


@pytest.mark.parametrize("scale", SCALES + [1e305, 1e-305])
def test_udu_at_every_scale(scale):
    a = spd(10, 3) * scale
    u, d = s.udu(a)
    assert all_finite(u, d)
    assert ratio(norm1(u @ np.diag(d) @ u.T - a), 10, norm1(a)) < LIMIT


# ---- no silent inf or NaN from finite input --------------------------------------------------------


@pytest.mark.parametrize("seed", range(12))
def test_bunch_kaufman_near_the_top_of_the_range(seed):
    g = rng(200 + seed)
    a = g.standard_normal((10, 10)) if seed % 2 else g.uniform(0.5, 1.0, (10, 10)) * g.choice([-1, 1], (10, 10))
    if seed % 3 == 0:
        np.fill_diagonal(a, 1e-3)
    a = (a + a.T) / 2
    a *= 1e306 / np.abs(a).max()
    l, d, perm = s.bunch_kaufman(a)
    assert all_finite(l, d) and bk_ratio(a * DOWN, l, d * DOWN, perm) < LIMIT
    if sl is not None:
        lu, dd, _ = sl.ldl(a)
        assert all_finite(lu, dd)


def test_hessenberg_near_the_top_of_the_range():
    a = rng(12).standard_normal((50, 50))
    a *= 1e307 / np.abs(a).max()
    q, h = s.hessenberg(a)
    assert all_finite(q, h)
    assert ratio(norm1(q @ (h * DOWN) @ q.T - a * DOWN), 50, norm1(a * DOWN)) < LIMIT
    assert ratio(norm1(q.T @ q - np.eye(50)), 50, 1.0) < LIMIT
    assert np.all(np.tril(h, -2) == 0.0)


@pytest.mark.parametrize("n", [12, 200])  # 200: the blocked form
def test_udu_near_the_top_of_the_range(n):
    a = spd(n, 13)
    a *= 1e308 / np.abs(a).max()
    u, d = s.udu(a)
    assert all_finite(u, d)
    assert ratio(norm1(u @ np.diag(d * DOWN) @ u.T - a * DOWN), n, norm1(a * DOWN)) < LIMIT


@pytest.mark.parametrize("scale", [2.0**600, 2.0**-600, 1e200, 1e-170, 1e-305, 1e305])
def test_frobenius_norm_of_a_scaled_matrix(scale):
    a = rng(14).standard_normal((8, 8))
    assert s.norm(a * scale) == pytest.approx(np.linalg.norm(a) * scale, rel=8 * EPS)
    assert s.norm(a * scale, "2") == s.norm(a * scale)


def test_frobenius_norm_out_of_range_is_inf_and_ordinary_keeps_its_bits():
    assert s.norm(np.full((4, 4), 1e308)) == np.inf  # the norm is 4e308
    a = rng(15).standard_normal((9, 7))
    # In range, the plain sum is kept: exact power-of-two scaling commutes with it.
    assert s.norm(a * 2.0**300) == s.norm(a) * 2.0**300
    assert s.norm(a * 2.0**600) == pytest.approx(s.norm(a) * 2.0**600, rel=8 * EPS)
    sliced = np.full((6, 6), 2.0**600)[::2, ::2]  # the strided walk
    assert s.norm(np.ascontiguousarray(sliced)) == 3 * 2.0**600


def test_trace_whose_running_sum_overflows():
    assert s.trace(np.diag([1e308, 1e308, -1e308])) == 1e308
    assert s.trace(np.diag([1.5e308, 1.5e308])) == np.inf  # the trace itself is out of range


def test_solve_whose_substitution_overflows():
    a = rng(16).standard_normal((50, 50))
    a *= 1e307 / np.abs(a).max()
    b = rng(17).standard_normal(50) * 1e307
    x = s.solve(a, b)
    assert np.all(np.isfinite(x))
    assert ratio(norm1((a * DOWN) @ x - b * DOWN), 50, norm1(a * DOWN) * norm1(x)) < LIMIT


# An elimination that overflows near the top of the range: an infinity in U
# either zeroes the multipliers below it (a false exactly-zero pivot column)
# or is divided into a finite but meaningless solution. Each is factored
# again scaled, and the results match the unscaled matrix's.
OVERFLOWING = [
    np.array([[1.0, 1.0], [1.0, -1.0]]),
    np.array([[0, 1, 0, 0], [0, 1, 1, 0], [1, 1, 0, 0], [1, 0, 1, 1]], dtype=float),  # det 1
]


@pytest.mark.parametrize("m", OVERFLOWING, ids=["hadamard", "permuted_triangular"])
def test_det_inv_solve_whose_elimination_overflows(m):
    n = m.shape[0]
    a = m * 1e308
    assert s.det(a) == np.linalg.det(m) * np.inf
    x = s.solve(a, np.full(n, 1e300))
    want = np.linalg.solve(m, np.full(n, 1e-8))
    assert ratio(norm1(m @ x - np.full(n, 1e-8)), n, norm1(m) * norm1(want)) < LIMIT
    inverse = s.inv(a)
    assert ratio(norm1(m @ (inverse * 1e308) - np.eye(n)), n, norm1(m) * norm1(inverse * 1e308)) < LIMIT


def test_solve_passes_the_right_hand_sides_own_infinity_and_nan_through():
    # The substitutions spread them as NumPy's do; nothing is rescaled or refused.
    for v in (np.nan, np.inf):
        np.testing.assert_array_equal(s.solve(np.eye(2), np.array([v, 1.0])), np.linalg.solve(np.eye(2), [v, 1.0]))
    # A singular matrix that no overflow explains keeps its error.
    with pytest.raises(ValueError, match="LU pivot column 1 is exactly zero"):
        s.solve(np.array([[1.0, 2.0], [2.0, 4.0]]) * 1e300, np.ones(2))


@pytest.mark.parametrize("n", [2, 6], ids=["row_by_row", "chains"])
def test_cholesky_solve_whose_substitution_overflows(n):
    # The forward pass meets b2 - l21*y1 = 2.2e308 although x is in range:
    # b is solved again scaled, as solve does (NumPy returns -inf and inf).
    a = np.eye(n)
    a[:2, :2] = [[1.0, 0.5], [0.5, 4.25]]
    b = np.ones(n)
    b[:2] = [-1e308, 1.7e308]
    x = s.cholesky_solve(a, b)
    np.testing.assert_allclose(x * DOWN, np.linalg.solve(a, b * DOWN), rtol=1e-15, atol=0)
    np.testing.assert_array_equal(s.solve(a, b), x)


def test_cholesky_solve_and_inverse_out_of_range_are_refused():
    # Positive definite, but two entries of the solution and of the inverse
    # are near 1e315; x[0] = 1e300 alone is representable.
    a = np.zeros((3, 3))
    a[0, 0] = 1e-300
    a[1:, 1:] = [[1e-300, 1e-300], [1e-300, 1e-300 + 1e-315]]
    with pytest.raises(ValueError, match="^" + OVERFLOW + "solution entry exceeds the scalar range$"):
        s.cholesky_solve(a, np.array([1.0, 1.0, 0.0]))
    for m in (a, np.array([[1e-309]])):
        with pytest.raises(ValueError, match="^" + OVERFLOW + "inverse entry exceeds the scalar range$"):
            s.cholesky_inv(m)
    # A right-hand side's own infinity or NaN is not refused: it spreads
    # through the substitutions (0 * inf in both passes).
    for v in (np.nan, np.inf):
        assert np.isnan(s.cholesky_solve(np.eye(2), np.array([v, 1.0]))).all()


def test_qr_whose_squares_overflow_or_underflow():
    # The larger shapes reach the column-major panels and the block updates.
    for a in (np.array([[1e200, 1.0], [1e200, -1.0]]), rng(18).standard_normal((6, 4)) * 1e306, 1e-160 * np.eye(3),
              rng(19).standard_normal((300, 100)) * 1e305, 1e-160 * np.eye(70)):
        q, r = s.qr(a)
        assert all_finite(q, r)
        assert ratio(norm1(q @ r - a), a.shape[0], norm1(a)) < LIMIT
    with pytest.raises(ValueError, match="QR factor entry exceeds the scalar range"):
        s.qr(np.array([[1.5e308, 1.0], [1.5e308, -1.0]]))  # |r00| = 2.1e308


def test_qr_of_columns_far_apart_in_magnitude():
    # A reflector from a column near 1e10 meets a column near 1e300: their
    # product leaves the range although every factor is an ordinary number.
    # Each residual is taken column by column, relative to that column.
    g = rng(20)
    wide = g.standard_normal((80, 40)) * np.where(np.arange(40) % 2 == 0, 1e10, 1e300)
    for a in (np.array([[1e10, 1e300], [1.0, 1.0]]), wide):
        q, r = s.qr(a)
        assert all_finite(q, r)
        n = a.shape[0]
        assert ratio(norm1(q @ q.T - np.eye(n)), n, 1.0) < LIMIT
        for j in range(a.shape[1]):
            assert ratio(norm1(q @ r[:, j] - a[:, j]), n, norm1(a[:, j])) < LIMIT


# One entry per function: (input kind, check of the result). A check gets the
# input and the result and returns a LAPACK-scaled residual.
def _res(kind):
    return {
        "general": lambda n, seed: rng(seed).standard_normal((n, n)),
        "sym": symmetric,
        "spd": spd,
    }[kind]


def _fro_ratio(a, b, n, scale):
    return ratio(norm1(a - b), n, scale)


CHECKS = {
    "inv": ("general", lambda a, r: ratio(norm1(a @ r - np.eye(len(a))), len(a), np.linalg.cond(a, 1))),
    "solve": ("general", None),
    "cholesky": ("spd", lambda a, r: _fro_ratio(a, r @ r.T, len(a), norm1(a))),
    "cholesky_solve": ("spd", None),
    "cholesky_inv": ("spd", lambda a, r: ratio(norm1(a @ r - np.eye(len(a))), len(a), np.linalg.cond(a, 1))),
    "qr": ("general", lambda a, r: _fro_ratio(a, r[0] @ r[1], len(a), norm1(a))),
    "col_piv_qr": ("general", lambda a, r: _fro_ratio(a[:, r[2].astype(np.intp)], r[0] @ r[1], len(a), norm1(a))),
    "svd": ("general", lambda a, r: _fro_ratio(a, r[0] @ np.diag(r[1]) @ r[2], len(a), norm1(a))),
    "symmetric_eigen": ("sym", lambda a, r: _fro_ratio(a @ r[1], r[1] * r[0], len(a), norm1(a))),
    "singular_values": (
        "general",
        lambda a, r: ratio(np.abs(r - np.linalg.svd(a, compute_uv=False)).max(), len(a), np.linalg.norm(a, 2)),
    ),
    "schur": ("general", lambda a, r: _fro_ratio(a, r[0] @ r[1] @ r[0].T, len(a), norm1(a))),
    "bunch_kaufman": ("sym", lambda a, r: bk_ratio(a, *r)),
    "hessenberg": ("general", lambda a, r: _fro_ratio(a, r[0] @ r[1] @ r[0].T, len(a), norm1(a))),
    "eigenvalues": (
        "general",
        lambda a, r: ratio(np.abs(np.sort_complex(r) - np.sort_complex(np.linalg.eigvals(a))).max(), len(a), norm1(a)),
    ),
    "full_piv_lu": ("general", lambda a, r: lu_ratio(a, *r)),
    "udu": ("spd", lambda a, r: _fro_ratio(a, r[0] @ np.diag(r[1]) @ r[0].T, len(a), norm1(a))),
    "bidiagonalize": ("general", lambda a, r: _fro_ratio(a, r[0] @ r[1] @ r[2].T, len(a), norm1(a))),
}

# What the sweep leaves to the kept rules or to results that are out of range.
REFUSED = {
    # QR refuses a column whose squares all underflow to zero (rank rule).
    ("qr", 2.0**-600): "Storage error: QR pivot column 0 has zero norm: matrix is rank-deficient",
    ("qr", 1e-305): "Storage error: QR pivot column 0 has zero norm: matrix is rank-deficient",
    # exp(A) of entries this large is beyond the range.
    ("matexp", 2.0**600): OVERFLOW + "matrix exponential result exceeds the scalar range",
    ("matexp", 1e305): OVERFLOW + "matrix exponential result exceeds the scalar range",
}


@pytest.mark.parametrize("scale", SWEEP_SCALES)
@pytest.mark.parametrize("name", sorted(CHECKS))
def test_sweep_factorizations_are_sound_or_refused(name, scale):
    kind, check = CHECKS[name]
    n = 8
    a = _res(kind)(n, 21) * scale
    f = getattr(s, name)
    if (name, scale) in REFUSED:
        with pytest.raises(ValueError) as info:
            f(a)
        assert str(info.value) == REFUSED[(name, scale)]
        return
    if check is None:  # the two solves
        x0 = rng(22).standard_normal(n)
        b = a @ x0
        x = f(a, b)
        assert np.all(np.isfinite(x))
        assert ratio(norm1(a @ x - b), n, norm1(a) * norm1(x)) < LIMIT
        return
    r = f(a)
    assert all_finite(*(r if isinstance(r, tuple) else (r,)))
    assert check(a, r) < LIMIT


@pytest.mark.parametrize("scale", SWEEP_SCALES)
def test_sweep_scalar_and_elementwise_functions(scale):
    a = rng(23).standard_normal((8, 8)) + 2 * np.eye(8)
    x = a * scale
    _det_matches(x, s.det(x))  # 2^(+-4800) and 10^(+-2440): inf and 0
    assert s.norm(x) == pytest.approx(np.linalg.norm(a) * scale, rel=8 * EPS)
    assert s.norm(x, "1") == pytest.approx(np.abs(a).sum() * scale, rel=16 * EPS)
    assert s.norm(x, "max") == np.abs(x).max()
    assert s.trace(x) == pytest.approx(np.trace(a) * scale, rel=16 * EPS)
    k = s.kron(x, x)
    with np.errstate(over="ignore", under="ignore"):
        np.testing.assert_array_equal(k, np.kron(x, x))  # each entry one rounded product, inf beyond the range


@pytest.mark.parametrize("scale", [2.0**-600, 1e-305, 1e-40])
def test_sweep_matexp_of_tiny_matrices(scale):
    a = rng(24).standard_normal((8, 8)) * scale
    e = s.matexp(a)
    assert all_finite(e)
    want = sl.expm(a) if sl is not None else np.eye(8) + a
    assert ratio(norm1(e - want), 8, norm1(want)) < LIMIT


# ---- results that cannot exist are ordinary exceptions -------------------------------------------------


def _empty(shape, dtype=np.float64):
    return np.lib.stride_tricks.as_strided(np.empty(0, dtype), shape=shape, strides=(0,) * len(shape))


HUGE_EMPTY = [
    ("kron", ((2**30, 0), (2**30, 0))),
    ("kron", ((0, 2**30), (0, 2**30))),
    ("kron", ((2**31, 0), (2**31, 0))),
    ("kron", ((2**40, 0), (2**40, 0))),
    ("kron", ((2**31, 0), (0, 2**31))),
]


@pytest.mark.parametrize("name,shapes", HUGE_EMPTY)
def test_unrepresentable_empty_results_raise_value_or_memory_error(name, shapes):
    operands = [np.ascontiguousarray(_empty(sh)) for sh in shapes]
    try:
        f = getattr(s, name)(*operands)
    except (ValueError, MemoryError):
        return
    assert f.size == 0  # what NumPy can represent comes back empty


@pytest.mark.parametrize(
    "name,a,b",
    [
        ("matmul", (2**31, 0), (0, 2**31)),
        ("matmul", (2**40, 0), (0, 2**40)),
        ("batched_matmul", (2**20, 2**21, 0), (2**20, 0, 2**21)),
        ("batched_matmul", (2**20, 2**22, 0), (1, 0, 2**22)),
    ],
)
def test_matmul_outputs_of_huge_empty_operands(name, a, b):
    x = np.ascontiguousarray(_empty(a, np.float32))
    y = np.ascontiguousarray(_empty(b, np.float32))
    with pytest.raises((ValueError, MemoryError)):
        getattr(s, name)(x, y)
