"""QR, column-pivoted QR, LU-based det/inv/solve and full-pivot LU from
Python, against NumPy and SciPy.

One table of matrices (random, graded, ill-conditioned, singular,
rank-deficient, 1x1, empty, tall, wide) feeds every residual check; the
residuals are scaled the LAPACK way and must stay below 30. Worked examples
and error texts are checked exactly."""
import numpy as np
import pytest
import scipy.linalg

import sorn_python as s

EPS = np.finfo(np.float64).eps
LIMIT = 30.0


def _random(m, n, seed):
    return np.random.default_rng(seed).standard_normal((m, n))


def _graded(n):
    # Rows scaled from 1 to 1e-12: column norms and pivots span many decades.
    return _random(n, n, 11) * np.logspace(0, -12, n)[:, None]


def _ill(n):
    # Condition number about 1e12 with known singular values.
    u, _ = np.linalg.qr(_random(n, n, 12))
    v, _ = np.linalg.qr(_random(n, n, 13))
    return (u * np.logspace(0, -12, n)) @ v.T


def _rank_deficient(m, n, r):
    return _random(m, r, 14) @ _random(r, n, 15)


def _singular(n):
    a = _random(n, n, 16)
    a[-1] = a[0]  # two equal rows: exactly singular in LU after one exchange at most
    return a


MATRICES = {
    "empty": np.zeros((0, 0)),
    "1x1": np.array([[2.5]]),
    "2x2": _random(2, 2, 1),
    "3x3": _random(3, 3, 2),
    "5x5": _random(5, 5, 3),
    "10x10": _random(10, 10, 4),
    "33x33": _random(33, 33, 5),
    "50x50": _random(50, 50, 6),
    "100x100": _random(100, 100, 7),
    "graded": _graded(33),
    "ill": _ill(50),
    "singular": _singular(10),
    "rank_deficient": _rank_deficient(12, 12, 5),
    "tall": _random(40, 7, 8),
    "wide": _random(7, 40, 9),
    "tall_empty": np.zeros((3, 0)),
}
SQUARE = [k for k, a in MATRICES.items() if a.shape[0] == a.shape[1]]
TALL = [k for k, a in MATRICES.items() if a.shape[0] >= a.shape[1]]


def _fro(x):
    return np.linalg.norm(x) if x.size else 0.0


def _reconstruction(a, b):
    """||a - b|| / (n eps ||a||), 0 for an empty or zero a."""
    n = max(a.shape) if a.size else 1
    scale = _fro(a)
    return 0.0 if scale == 0.0 else _fro(a - b) / (n * EPS * scale)


def _orthogonality(q):
    m = q.shape[0]
    return _fro(q.T @ q - np.eye(m)) / (max(m, 1) * EPS)


def _frozen(a):
    a = np.ascontiguousarray(a, dtype=np.float64)
    return a, a.copy()


# ---- QR ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", [k for k in TALL if k not in ("singular",)])
def test_qr_residuals(name):
    a, before = _frozen(MATRICES[name])
    m, n = a.shape
    q, r = s.qr(a)
    assert q.shape == (m, m) and r.shape == (m, n)
    assert q.dtype == r.dtype == np.float64
    assert _reconstruction(a, q @ r) < LIMIT
    assert _orthogonality(q) < LIMIT
    assert np.all(np.tril(r, -1) == 0.0)
    np.testing.assert_array_equal(a, before)
    # R's diagonal carries the reflectors' betas: magnitudes as LAPACK's,
    # the first one opposite in sign to a[0, 0] (negative for a zero entry).
    if n:
        tol = LIMIT * m * EPS * _fro(a)
        np.testing.assert_allclose(np.abs(np.diag(r)), np.abs(np.diag(np.linalg.qr(a, mode="r"))), rtol=0, atol=tol)
        first = np.linalg.norm(a[:, 0]) * (1.0 if a[0, 0] <= 0 else -1.0)
        assert np.isclose(r[0, 0], first, rtol=1e-14, atol=0)


@pytest.mark.parametrize("m,n", [(300, 40), (255, 40), (256, 33), (64, 64), (100, 70), (520, 400), (300, 300)])
def test_qr_blocked_and_single_panel_shapes(m, n):
    a = _random(m, n, m + n)
    q, r = s.qr(a)
    assert _reconstruction(a, q @ r) < LIMIT
    assert _orthogonality(q) < LIMIT
    assert np.all(np.tril(r, -1) == 0.0)


def test_qr_worked_examples():
    q, r = s.qr(np.eye(2))
    np.testing.assert_array_equal(q, -np.eye(2))
    np.testing.assert_array_equal(r, -np.eye(2))
    q, r = s.qr(np.array([[3.0], [4.0]]))
    np.testing.assert_array_equal(r, [[-5.0], [0.0]])
    np.testing.assert_allclose(q, [[-0.6, -0.8], [-0.8, 0.6]], rtol=0, atol=1e-15)
    q, r = s.qr(np.zeros((4, 0)))
    np.testing.assert_array_equal(q, np.eye(4))
    assert r.shape == (4, 0)


# ---- column-pivoted QR ----------------------------------------------------------------------


@pytest.mark.parametrize("name", list(MATRICES))
def test_col_piv_qr_residuals(name):
    a, before = _frozen(MATRICES[name])
    m, n = a.shape
    q, r, perm = s.col_piv_qr(a)
    assert q.shape == (m, m) and r.shape == (m, n) and perm.shape == (n,)
    assert perm.dtype == np.uint64
    assert sorted(perm.tolist()) == list(range(n))
    assert _reconstruction(a[:, perm.astype(np.intp)], q @ r) < LIMIT
    assert _orthogonality(q) < LIMIT
    assert np.all(np.tril(r, -1) == 0.0)
    np.testing.assert_array_equal(a, before)
    if min(m, n) and name not in ("rank_deficient", "singular"):
        # Full rank: |R|'s diagonal matches SciPy's pivoted QR.
        r_ref = scipy.linalg.qr(a, pivoting=True, mode="r")[0]
        k = min(m, n)
        np.testing.assert_allclose(np.abs(np.diag(r)[:k]), np.abs(np.diag(r_ref)[:k]), rtol=0,
                                   atol=LIMIT * max(m, n) * EPS * _fro(a))


def test_col_piv_qr_stops_at_the_numerical_rank():
    a = MATRICES["rank_deficient"]
    q, r, perm = s.col_piv_qr(a)
    diag = np.abs(np.diag(r))
    assert np.all(diag[:5] > 1e-12 * np.linalg.norm(a, axis=0).max())
    # The untouched trailing block is tiny relative to the input.
    assert np.abs(r[5:, 5:]).max() <= 1e-12 * np.linalg.norm(a, axis=0).max() * np.sqrt(12)


def test_col_piv_qr_worked_examples():
    q, r, perm = s.col_piv_qr(np.array([[1.0, 2.0], [3.0, 4.0]]))
    assert perm.tolist() == [1, 0]
    assert np.isclose(r[0, 0], -np.sqrt(20.0), rtol=1e-15)
    q, r, perm = s.col_piv_qr(np.array([[0.0, 1.0], [0.0, 2.0]]))
    assert perm.tolist() == [1, 0] and r[1, 1] == 0.0
    q, r, perm = s.col_piv_qr(np.zeros((3, 2)))
    np.testing.assert_array_equal(q, np.eye(3))
    np.testing.assert_array_equal(r, np.zeros((3, 2)))
    assert perm.tolist() == [0, 1]
    # Scaled by the gate and back: exact.
    q, r, perm = s.col_piv_qr(np.array([[1e300]]))
    assert r[0, 0] == 1e300 and q[0, 0] == 1.0
    big = np.array([[1e300, 2e299], [-3e299, 5e300]])
    q, r, perm = s.col_piv_qr(big)
    assert np.all(np.isfinite(r))
    assert _reconstruction(big[:, perm.astype(np.intp)] / 1e300, q @ (r / 1e300)) < LIMIT


# ---- det, inv, solve ----------------------------------------------------------------------------


NONSINGULAR = [k for k in SQUARE if k not in ("singular", "rank_deficient")]


# Orders where the factorization and the inverse run blocked, with their
# products and column slabs on the executor.
BLOCKED = {"128x128": _random(128, 128, 11), "300x300": _random(300, 300, 12)}


def _singular_late(n, k):
    # Rows k .. n-1 vanish in the first k + 1 columns: pivot column k is the
    # first exactly zero one, reached after several panels.
    a = _random(n, n, 20)
    a[k:, : k + 1] = 0.0
    return a


def test_det_inv_solve_on_the_lookahead_schedule():
    # From order 640 the factorization runs its panels and block updates as
    # one look-ahead schedule on every core; the inverse is compared normwise.
    n = 700
    a = _random(n, n, 13) / np.sqrt(n)  # a determinant within range
    b = np.arange(1.0, n + 1.0)
    cond = np.linalg.cond(a, 1)
    d_ref = np.linalg.det(a)
    assert abs(s.det(a) - d_ref) <= LIMIT * n * EPS * cond * abs(d_ref)
    x_inv, x = s.inv(a), s.solve(a, b)
    na, nx = np.linalg.norm(a, 1), np.linalg.norm(x_inv, 1)
    assert np.linalg.norm(a @ x_inv - np.eye(n), 1) / (n * EPS * na * nx) < LIMIT
    assert np.linalg.norm(a @ x - b, 1) / (n * EPS * (na * np.linalg.norm(x, 1) + np.linalg.norm(b, 1))) < LIMIT
    x_ref = np.linalg.inv(a)
    assert np.linalg.norm(x_inv - x_ref, 1) / (n * EPS * cond * np.linalg.norm(x_ref, 1)) < LIMIT


def test_det_inv_solve_of_a_late_zero_pivot_column():
    a = _singular_late(700, 300)
    assert s.det(a) == 0.0
    text = "Storage error: LU pivot column 300 is exactly zero: matrix is singular"
    for call in (lambda: s.inv(a), lambda: s.solve(a, np.ones(700))):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text


@pytest.mark.parametrize("name", NONSINGULAR + list(BLOCKED))
def test_det_inv_solve_agree_with_numpy(name):
    a, before = _frozen(MATRICES.get(name, BLOCKED.get(name)))
    n = a.shape[0]
    b = np.arange(1.0, n + 1.0)
    d, d_ref = s.det(a), np.linalg.det(a) if n else 1.0
    assert isinstance(d, float)
    cond = np.linalg.cond(a) if n else 1.0
    assert abs(d - d_ref) <= LIMIT * n * EPS * cond * abs(d_ref) + 1e-300
    x_inv = s.inv(a)
    assert x_inv.shape == (n, n) and x_inv.flags.c_contiguous
    x = s.solve(a, b)
    assert x.shape == (n,) and x.dtype == np.float64
    if n:
        na, nx = np.linalg.norm(a, 1), np.linalg.norm(x_inv, 1)
        assert np.linalg.norm(a @ x_inv - np.eye(n), 1) / (n * EPS * na * nx) < LIMIT
        assert np.linalg.norm(a @ x - b, 1) / (n * EPS * (na * np.linalg.norm(x, 1) + np.linalg.norm(b, 1))) < LIMIT
        np.testing.assert_allclose(x_inv, np.linalg.inv(a), rtol=LIMIT * n * EPS * cond, atol=0)
    np.testing.assert_array_equal(a, before)


def test_det_inv_solve_worked_examples():
    assert s.det(np.array([[1.0, 2.0], [2.0, 4.0]])) == 0.0
    assert s.det(np.array([[0.0, 1.0], [1.0, 0.0]])) == -1.0
    assert s.det(np.zeros((0, 0))) == 1.0
    assert s.det(np.diag([1e200, 1e200])) == np.inf
    assert s.det(np.diag([1e-200, 1e-200, 1.0])) == 0.0  # underflows; no rescaling
    assert s.det(np.diag([1e-300, 2.0])) == 2e-300  # a tiny pivot is still a pivot
    np.testing.assert_array_equal(s.inv(np.array([[4.0]])), [[0.25]])
    assert s.inv(np.zeros((0, 0))).shape == (0, 0)
    np.testing.assert_array_equal(s.solve(np.array([[0.0, 1.0], [1.0, 0.0]]), np.array([5.0, 7.0])), [7.0, 5.0])
    x = s.solve(np.zeros((0, 0)), np.zeros(0))
    assert x.shape == (0,) and x.dtype == np.float64


# ---- full-pivot LU ----------------------------------------------------------------------------


# Orders whose larger elimination steps split their rows over the executor,
# one of them stopping early at its rank.
SPLIT_STEPS = {"400x400": _random(400, 400, 17), "rank_150_of_400": _random(400, 150, 18) @ _random(150, 400, 19)}


@pytest.mark.parametrize("name", SQUARE + list(SPLIT_STEPS))
def test_full_piv_lu_residuals_and_rank(name):
    a, before = _frozen(MATRICES.get(name, SPLIT_STEPS.get(name)))
    n = a.shape[0]
    l, u, rows, cols = s.full_piv_lu(a)
    assert l.shape == u.shape == (n, n)
    assert rows.dtype == cols.dtype == np.uint64
    assert np.all(np.triu(l, 1) == 0.0) and np.all(np.diag(l) == 1.0)
    pa = a[rows.astype(np.intp)][:, cols.astype(np.intp)]
    tau = 1e-12 * np.abs(a).max() if a.size else 0.0
    steps = int(np.sum(np.abs(np.diag(u)) > tau))
    # U is upper triangular in the completed columns and holds the trailing
    # block whole; L is the identity there.
    assert np.all(np.tril(u, -1)[:, :steps] == 0.0)
    np.testing.assert_array_equal(l[steps:, steps:], np.eye(n - steps))
    # Graded and ill-conditioned inputs have singular values right at the
    # threshold by construction, so only the others have a clear rank.
    if name not in ("graded", "ill"):
        assert steps == {"rank_deficient": 5, "singular": 9, "rank_150_of_400": 150}.get(name, n)
    # L U reproduces P A Q everywhere; the leftovers, each at most tau, are U's.
    lu = l @ u
    assert _reconstruction(pa, lu) < LIMIT
    assert np.all(np.abs(u[steps:, steps:]) <= tau)
    if n:
        # Each pivot was the largest entry of its block: it dominates the
        # rest of its row of U, and no multiplier exceeds 1 in magnitude.
        assert abs(u[0, 0]) == np.abs(a).max()
        for k in range(steps):
            assert np.all(np.abs(u[k, k:]) <= abs(u[k, k]))
        assert np.all(np.abs(l[:, :steps]) <= 1.0)
    np.testing.assert_array_equal(a, before)


def test_full_piv_lu_worked_examples():
    l, u, rows, cols = s.full_piv_lu(np.array([[1.0, 3.0], [3.0, 2.0]]))
    assert rows.tolist() == [0, 1] and cols.tolist() == [1, 0]
    np.testing.assert_allclose(l, [[1, 0], [2 / 3, 1]], rtol=1e-15)
    np.testing.assert_allclose(u, [[3, 1], [0, 3 - 2 / 3]], rtol=1e-15)
    l, u, rows, cols = s.full_piv_lu(np.array([[2.0, 1.0], [4.0, 2.0]]))
    np.testing.assert_array_equal(l, [[1, 0], [0.5, 1]])
    np.testing.assert_array_equal(u, [[4, 2], [0, 0]])
    assert rows.tolist() == [1, 0] and cols.tolist() == [0, 1]
    l, u, rows, cols = s.full_piv_lu(np.array([[1.0, 0.0], [0.0, 1e-13]]))
    np.testing.assert_array_equal(l, np.eye(2))
    assert u[1, 1] == 1e-13
    l, u, rows, cols = s.full_piv_lu(np.zeros((3, 3)))
    np.testing.assert_array_equal(l, np.eye(3))
    np.testing.assert_array_equal(u, np.zeros((3, 3)))
    l, u, rows, cols = s.full_piv_lu(np.zeros((0, 0)))
    assert l.shape == u.shape == (0, 0) and rows.shape == cols.shape == (0,) and rows.dtype == np.uint64


# ---- errors --------------------------------------------------------------------------------------

NAN = np.array([[1.0, 2.0], [3.0, np.nan]])
WIDE = np.ones((2, 3))
SING = np.array([[1.0, 2.0], [2.0, 4.0]])
OVERFLOW = "Arithmetic overflow in layout calculations: QR factor entry exceeds the scalar range"

ERRORS = [
    ("det", (WIDE,), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    ("det", (np.array([[np.nan]]),), "Storage error: LU input contains a non-finite value"),
    ("inv", (WIDE,), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    ("inv", (NAN,), "Storage error: LU input contains a non-finite value"),
    ("inv", (SING,), "Storage error: LU pivot column 1 is exactly zero: matrix is singular"),
    ("inv", (np.array([[0.0, 1.0], [0.0, 2.0]]),), "Storage error: LU pivot column 0 is exactly zero: matrix is singular"),
    ("solve", (np.eye(2), np.ones(3)), "Shape mismatch: lhs [3], rhs [2]"),
    ("solve", (SING, np.ones(3)), "Storage error: LU pivot column 1 is exactly zero: matrix is singular"),
    ("solve", (WIDE, np.ones(2)), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    ("solve", (np.array([[1.0, np.inf], [0.0, 1.0]]), np.ones(2)), "Storage error: LU input contains a non-finite value"),
    ("full_piv_lu", (WIDE,), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    ("full_piv_lu", (NAN,), "Storage error: FullPivLU input contains a non-finite value"),
    ("qr", (WIDE,), "Shape mismatch: lhs [2, 3], rhs [3, 3]"),
    ("qr", (np.array([[np.nan, 1.0], [0.0, 1.0]]),), "Storage error: QR input contains a non-finite value"),
    ("qr", (np.array([[1.0, 0.0], [2.0, 0.0]]),), "Storage error: QR pivot column 1 has zero norm: matrix is rank-deficient"),
    ("qr", (np.zeros((2, 2)),), "Storage error: QR pivot column 0 has zero norm: matrix is rank-deficient"),
    ("qr", (1e-200 * np.eye(2),), "Storage error: QR pivot column 0 has zero norm: matrix is rank-deficient"),
    ("qr", (np.array([[1.5e308, 1.0], [1.5e308, -1.0]]),), OVERFLOW),  # |r00| = 1.5e308 sqrt 2
    ("qr", (np.full((2, 2), 1e154),), "Storage error: QR pivot column 1 has zero norm: matrix is rank-deficient"),
    ("col_piv_qr", (np.array([[1.0, np.nan]]),), "Storage error: ColPivQR input contains a non-finite value"),
]


@pytest.mark.parametrize("name,args,text", ERRORS)
def test_errors_and_their_texts(name, args, text):
    before = [x.copy() for x in args]
    with pytest.raises(ValueError) as info:
        getattr(s, name)(*args)
    assert str(info.value) == text
    for x, y in zip(args, before):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("name", ["det", "inv", "qr", "col_piv_qr", "full_piv_lu"])
def test_frame_contiguity_and_misaligned_input(name):
    a = _random(5, 5, 21)
    with pytest.raises(ValueError, match="^a must be C-contiguous$"):
        getattr(s, name)(np.asfortranarray(a))
    # A buffer at an odd byte offset is read through the bridge's aligned copy.
    raw = bytearray(a.nbytes + 16)
    base = np.frombuffer(raw, np.uint8)
    start = (-base.ctypes.data) % 8 + 1
    odd = np.frombuffer(raw, np.float64, count=25, offset=start).reshape(5, 5)
    odd[...] = a
    assert not odd.flags.aligned
    got, want = getattr(s, name)(odd), getattr(s, name)(a.copy())
    for x, y in zip(got if isinstance(got, tuple) else (got,), want if isinstance(want, tuple) else (want,)):
        np.testing.assert_array_equal(x, y)


def test_solve_checks_b_contiguity_after_a():
    with pytest.raises(ValueError, match="^b must be C-contiguous$"):
        s.solve(np.eye(3), np.ones(6)[::2])
    with pytest.raises(ValueError, match="^a must be C-contiguous$"):
        s.solve(np.eye(3)[:, ::-1], np.ones(6)[::2])


def test_results_are_writeable_arrays_that_own_their_buffers():
    q, r = s.qr(_random(4, 3, 22))
    for x in (q, r, s.inv(np.eye(3)), s.solve(np.eye(3), np.ones(3))):
        assert x.flags.writeable and x.flags.c_contiguous and x.base is not None


# ---- column-pivoted QR in panels --------------------------------------------------------------


def _rank(m, n, r, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((m, r)) @ rng.standard_normal((r, n))


PANEL_MATRICES = {
    "tall": (_random(300, 200, 21), None),
    "wide": (_random(200, 300, 22), None),
    "square": (_random(260, 260, 23), None),
    "graded": (_random(150, 150, 24) * 10.0 ** -np.linspace(0, 8, 150)[np.random.default_rng(5).permutation(150)],
               None),
    "rank 30": (_rank(200, 180, 30, 25), 30),
}


def _pivots_by_recomputation(a):
    """The pivots of Householder QR with column pivoting that recomputes every
    trailing column norm at every step (the first largest wins), up to the
    step where the largest falls to 1e-12 times the largest input norm."""
    a = a.copy()
    m, n = a.shape
    perm = np.arange(n)
    tol = 1e-12 * np.linalg.norm(a, axis=0).max()
    for j in range(min(m, n)):
        sums = (a[j:, j:] ** 2).sum(axis=0)
        p = j + int(np.argmax(sums))
        if np.sqrt(sums[p - j]) <= tol:
            return perm[:j]
        a[:, [j, p]] = a[:, [p, j]]
        perm[[j, p]] = perm[[p, j]]
        v = a[j:, j].copy()
        v[0] += np.copysign(np.linalg.norm(v), v[0])
        a[j:, j:] -= np.outer(v, (2.0 / (v @ v)) * (v @ a[j:, j:]))
    return perm[:min(m, n)]


@pytest.mark.parametrize("name", list(PANEL_MATRICES))
def test_col_piv_qr_panels_pick_the_pivots_of_recomputed_norms(name):
    # Orders from 64 on reduce in panels with downdated column norms checked
    # against a proven bound. On these inputs every pivot is well separated,
    # so the pivots are those of norms recomputed at every step, up to the
    # numerical rank, where both stop.
    a, rank = PANEL_MATRICES[name]
    q, r, perm = s.col_piv_qr(a)
    perm = perm.astype(np.intp)
    assert _reconstruction(a[:, perm], q @ r) < LIMIT
    assert _orthogonality(q) < LIMIT
    want = _pivots_by_recomputation(a)
    assert len(want) == (rank if rank is not None else min(a.shape))
    np.testing.assert_array_equal(perm[:len(want)], want)
    if rank is not None:
        assert np.abs(r[rank:, rank:]).max() <= 1e-12 * np.linalg.norm(a, axis=0).max() * np.sqrt(a.shape[0])


def test_col_piv_qr_panels_keep_the_first_of_equal_columns():
    # Every column appears twice: at each step the first of the largest wins,
    # and the copy of a reduced column falls to rounding level.
    base = _random(120, 48, 26)
    a = np.concatenate([base, base], axis=1)
    q, r, perm = s.col_piv_qr(a)
    perm = perm.astype(np.intp)
    assert _reconstruction(a[:, perm], q @ r) < LIMIT
    assert _orthogonality(q) < LIMIT
    norms = np.linalg.norm(base, axis=0)
    assert perm[0] == int(np.argmax(norms))  # the first copy of the largest
    assert np.all(np.abs(np.diag(r)[48:]) <= 1e-12 * norms.max())
