"""The spectral functions from Python: hessenberg, schur, eigenvalues,
symmetric_eigen and matexp against NumPy and SciPy, with residuals scaled
the LAPACK way, the structure of the factors, the tuple orders, the error
texts and the overflow reports."""
import numpy as np
import pytest
import scipy.linalg

import sorn_python as sp

EPS = np.finfo(np.float64).eps
ORDERS = [0, 1, 2, 3, 5, 10, 33, 100]
# Orders at which the Hessenberg reduction runs in panels and the Francis
# sweeps in chunks.
LARGE_ORDERS = [161]


def rng(seed):
    return np.random.default_rng(seed)


def similarity_residual(a, q, x):
    n = a.shape[0]
    if n == 0:
        return 0.0
    na = np.linalg.norm(a)
    return np.linalg.norm(a - q @ x @ q.T) / (n * EPS * (na if na > 0 else 1.0))


def orthogonality_residual(q):
    n = q.shape[0]
    if n == 0:
        return 0.0
    return np.linalg.norm(q.T @ q - np.eye(n)) / (n * EPS)


def assert_standard_schur_form(t):
    n = t.shape[0]
    assert np.all(np.tril(t, -2) == 0.0)
    for i in range(n - 1):
        if t[i + 1, i] == 0.0:
            continue
        assert t[i, i] == t[i + 1, i + 1]
        assert np.sign(t[i, i + 1]) == -np.sign(t[i + 1, i])
        if i + 2 < n:
            assert t[i + 2, i + 1] == 0.0


def assert_same_multiset(got, want, tol):
    """Greedy nearest matching of two complex multisets."""
    got = list(np.asarray(got, dtype=complex))
    assert len(got) == len(want)
    for w in want:
        k = int(np.argmin([abs(g - w) for g in got]))
        assert abs(got[k] - w) <= tol, (got[k], w)
        got.pop(k)


# ---- hessenberg and schur -------------------------------------------------------------

@pytest.mark.parametrize("n", ORDERS + LARGE_ORDERS)
def test_hessenberg_reconstructs_with_orthogonal_q(n):
    a = rng(n).standard_normal((n, n))
    q, h = sp.hessenberg(a)
    assert q.shape == h.shape == (n, n) and q.dtype == h.dtype == np.float64
    assert np.all(np.tril(h, -2) == 0.0)
    assert similarity_residual(a, q, h) < 30
    assert orthogonality_residual(q) < 30
    # The same reduction as SciPy's up to the signs of Q's columns.
    h_ref = scipy.linalg.hessenberg(a) if n else np.zeros((0, 0))
    assert np.allclose(np.abs(h), np.abs(h_ref), atol=1e-10 * max(1.0, np.abs(a).max(initial=0)))


@pytest.mark.parametrize("n", ORDERS + LARGE_ORDERS)
def test_schur_reconstructs_in_standard_form(n):
    a = rng(100 + n).standard_normal((n, n))
    q, t = sp.schur(a)
    assert q.shape == t.shape == (n, n)
    assert_standard_schur_form(t)
    assert similarity_residual(a, q, t) < 30
    assert orthogonality_residual(q) < 30
    if n:
        t_ref, _ = scipy.linalg.schur(a)
        assert_same_multiset(np.linalg.eigvals(t), np.linalg.eigvals(t_ref), 1e-8)


def test_schur_known_forms_and_tuple_order():
    rot = np.array([[0.0, -1.0], [1.0, 0.0]])
    q, t = sp.schur(rot)
    assert np.array_equal(t, rot) and np.array_equal(q, np.eye(2))
    q, t = sp.schur(np.array([[2.0, 1.0], [1.0, 2.0]]))
    assert t[1, 0] == 0.0
    assert sorted(np.diag(t)) == pytest.approx([1.0, 3.0], abs=4 * EPS)
    assert np.allclose(np.abs(q), np.sqrt(0.5))
    q, t = sp.schur(np.array([[7.5]]))
    assert q.tolist() == [[1.0]] and t.tolist() == [[7.5]]


@pytest.mark.parametrize("n", [6, 161])
@pytest.mark.parametrize("scale", [1e300, 1e-300])
def test_schur_balances_extreme_magnitudes(scale, n):
    base = rng(3).standard_normal((n, n))
    q, t = sp.schur(base * scale)
    assert np.all(np.isfinite(t))
    assert_standard_schur_form(t)
    assert similarity_residual(base, q, t / scale) < 30
    w = sp.eigenvalues(base * scale)
    assert_same_multiset(w / scale, np.linalg.eigvals(base), 1e-9 * np.linalg.norm(base))


@pytest.mark.parametrize("scale", [1e300, 1e-300])
def test_hessenberg_of_extreme_magnitudes_in_panels(scale):
    base = rng(4).standard_normal((161, 161))
    q, h = sp.hessenberg(base * scale)
    assert np.all(np.isfinite(h)) and np.all(np.tril(h, -2) == 0.0)
    assert similarity_residual(base, q, h / scale) < 30
    assert orthogonality_residual(q) < 30


def test_schur_entry_out_of_range_is_reported():
    # Balanced for the iteration, T's entries exceed the range once scaled back.
    a = np.full((2, 2), 1e308)  # eigenvalues 2e308 and 0
    with pytest.raises(ValueError) as err:
        sp.schur(a)
    assert str(err.value) == ("Arithmetic overflow in layout calculations: "
                              "Schur form entry exceeds the scalar range")


# ---- eigenvalues -----------------------------------------------------------------

@pytest.mark.parametrize("n", ORDERS + LARGE_ORDERS)
def test_eigenvalues_match_numpy(n):
    a = rng(200 + n).standard_normal((n, n))
    w = sp.eigenvalues(a)
    assert w.dtype == np.complex128 and w.shape == (n,)
    if n:
        assert_same_multiset(w, np.linalg.eigvals(a), 1e-9 * np.linalg.norm(a))


def test_eigenvalues_order_and_pairs():
    assert sp.eigenvalues(np.array([[0.0, -1.0], [1.0, 0.0]])).tolist() == [1j, -1j]
    assert sp.eigenvalues(np.array([[2.0, 1.0], [1.0, 2.0]])) == pytest.approx([3.0, 1.0], abs=4 * EPS)
    w = sp.eigenvalues(np.array([[1.0, 5.0, 6.0], [0.0, -2.0, 7.0], [0.0, 0.0, 3.0]]))
    assert w.tolist() == [1.0, -2.0, 3.0]
    assert not np.any(np.signbit(w.imag))
    assert sp.eigenvalues(np.array([[-4.25]])).tolist() == [-4.25 + 0j]
    # Complex pairs: the positive imaginary part first.
    w = sp.eigenvalues(rng(5).standard_normal((12, 12)))
    for i in range(len(w) - 1):
        if w[i].imag != 0 and w[i].imag == -w[i + 1].imag:
            assert w[i].imag > 0


def test_eigenvalues_of_defective_matrices_within_conditioning():
    # A Jordan block of order 4: eigenvalues perturbed by about eps^(1/4).
    j = np.eye(4) * 2.0 + np.diag(np.ones(3), 1)
    assert_same_multiset(sp.eigenvalues(j), [2.0] * 4, 1e-3)
    # A matrix similar to it through a random orthogonal Q.
    q, _ = np.linalg.qr(rng(9).standard_normal((4, 4)))
    assert_same_multiset(sp.eigenvalues(q @ j @ q.T), [2.0] * 4, 1e-3)


def test_eigenvalues_of_the_companion_matrix_are_the_roots():
    roots = np.array([1.0, -2.0, 3.0, 0.5, -0.25])
    c = np.polynomial.polynomial.polycompanion(np.poly(roots)[::-1])
    assert_same_multiset(sp.eigenvalues(np.ascontiguousarray(c)), roots, 1e-9)


def test_eigenvalue_out_of_range_is_reported():
    with pytest.raises(ValueError) as err:
        sp.eigenvalues(np.full((2, 2), 1e308))
    assert str(err.value) == "Arithmetic overflow in layout calculations: eigenvalue exceeds the scalar range"


# ---- symmetric_eigen -----------------------------------------------------------------

@pytest.mark.parametrize("n", ORDERS)
def test_symmetric_eigen_matches_eigh(n):
    b = rng(300 + n).standard_normal((n, n))
    a = b + b.T
    w, v = sp.symmetric_eigen(a)
    assert w.shape == (n,) and v.shape == (n, n)
    w_ref = np.linalg.eigvalsh(a) if n else np.zeros(0)
    scale = max(1.0, np.linalg.norm(a))
    assert np.allclose(w, w_ref, atol=30 * max(n, 1) * EPS * scale, rtol=0)
    assert np.all(np.diff(w) >= 0)
    if n:
        assert np.linalg.norm(a @ v - v * w) / (n * EPS * scale) < 30
        assert orthogonality_residual(v) < 30


def test_symmetric_eigen_small_cases():
    w, v = sp.symmetric_eigen(np.zeros((0, 0)))
    assert w.shape == (0,) and v.shape == (0, 0)
    w, v = sp.symmetric_eigen(np.array([[-3.5]]))
    assert w.tolist() == [-3.5] and v.tolist() == [[1.0]]
    w, v = sp.symmetric_eigen(np.diag([3.0, -1.0, 2.0]))
    assert w.tolist() == [-1.0, 2.0, 3.0]
    assert v.tolist() == [[0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
    w, v = sp.symmetric_eigen(np.zeros((3, 3)))
    assert w.tolist() == [0.0] * 3 and np.array_equal(v, np.eye(3))
    w, v = sp.symmetric_eigen(np.array([[2.0, 1.0], [1.0, 2.0]]))
    assert w == pytest.approx([1.0, 3.0], abs=4 * EPS)
    assert abs(v[0, 0] + v[1, 0]) < 4 * EPS and abs(v[0, 1] - v[1, 1]) < 4 * EPS


@pytest.mark.parametrize("scale", [1e300, 1e-300])
def test_symmetric_eigen_scales_extreme_magnitudes(scale):
    b = rng(4).standard_normal((5, 5))
    a = b + b.T
    w, v = sp.symmetric_eigen(a * scale)
    assert np.allclose(w / scale, np.linalg.eigvalsh(a), atol=1e-12, rtol=0)
    assert orthogonality_residual(v) < 30


@pytest.mark.parametrize("a, text", [
    ([[1.0, 2.0, 3.0], [2.0, 4.0, np.nan], [3.0, 5.0, 6.0]],
     "Invalid input: symmetric eigensolver input has a non-finite entry at (1, 2)"),
    ([[1.0, 2.0], [2.5, 1.0]], "Invalid input: symmetric eigensolver input is not symmetric at (0, 1)"),
    # Its Frobenius norm overflows: the symmetry test must not accept it.
    ([[1e308, 1e308], [-1e308, -1e308]], "Invalid input: symmetric eigensolver input is not symmetric at (0, 1)"),
    ([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
])
def test_symmetric_eigen_rejections(a, text):
    with pytest.raises(ValueError) as err:
        sp.symmetric_eigen(np.array(a))
    assert str(err.value) == text


@pytest.mark.parametrize("scale", [1.0, 1e300, 1e-300])
@pytest.mark.parametrize("factor, accepted", [(0.5, True), (2.0, False)])
def test_symmetric_eigen_asymmetry_threshold(scale, factor, accepted):
    # Accepted up to (n + 2) eps ||A||_F, with the norm summed in row-major
    # order as amax * sqrt(sum((a / amax)^2)), at every magnitude.
    n = 6
    b = rng(8).standard_normal((n, n))
    a = (b + b.T) * scale
    amax = float(np.abs(a).max())
    total = 0.0
    for v in a.flat:
        total += (float(v) / amax) ** 2
    tol = (n + 2) * EPS * amax * np.sqrt(total)
    a[4, 1] = a[1, 4] + factor * tol
    if accepted:
        w, _ = sp.symmetric_eigen(a)
        upper = np.triu(a) + np.triu(a, 1).T
        assert np.allclose(w / scale, np.linalg.eigvalsh(upper / scale), atol=1e-12, rtol=0)
    else:
        with pytest.raises(ValueError) as err:
            sp.symmetric_eigen(a)
        assert str(err.value) == "Invalid input: symmetric eigensolver input is not symmetric at (1, 4)"


def test_symmetric_eigen_out_of_range_eigenvalue_is_reported():
    with pytest.raises(ValueError) as err:
        sp.symmetric_eigen(np.full((2, 2), 1.5e308))
    assert str(err.value) == ("Arithmetic overflow in layout calculations: "
                              "Jacobi eigensolver: an eigenvalue exceeds the scalar range")


# ---- shared error texts ---------------------------------------------------------------

@pytest.mark.parametrize("f", [sp.hessenberg, sp.schur, sp.eigenvalues])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_inputs(f, bad):
    for n in (1, 4):
        a = np.ones((n, n))
        a[-1, 0] = bad
        with pytest.raises(ValueError) as err:
            f(a)
        assert str(err.value) == "Storage error: Hessenberg input contains a non-finite value"


@pytest.mark.parametrize("f", [sp.hessenberg, sp.schur, sp.eigenvalues, sp.symmetric_eigen])
def test_frame_errors(f):
    with pytest.raises(ValueError) as err:
        f(np.ones((2, 3)))
    assert str(err.value) == "Shape mismatch: lhs [2, 3], rhs [2, 2]"
    with pytest.raises(ValueError) as err:
        f(np.ones((3, 3)).T[:, ::-1].T)
    assert str(err.value) == "a must be C-contiguous"
    with pytest.raises(TypeError):
        f(np.ones((3, 3), dtype=np.float32))
    assert f(a=np.eye(2)) is not None


# ---- matexp ------------------------------------------------------------------------

def expm_error_bound(a, n):
    """A few ulps times the exponential's condition (kappa ~ ||A|| e^||A||)."""
    na = np.linalg.norm(a, 1)
    return 64 * EPS * max(n, 1) * max(1.0, na) * np.linalg.norm(scipy.linalg.expm(a), 1)


@pytest.mark.parametrize("n", ORDERS + [64])
def test_matexp_matches_scipy(n):
    a = rng(400 + n).standard_normal((n, n)) / max(1.0, np.sqrt(n))
    e = sp.matexp(a)
    assert e.shape == (n, n) and e.dtype == np.float64
    if n:
        assert np.abs(e - scipy.linalg.expm(a)).max() <= expm_error_bound(a, n)


@pytest.mark.parametrize("a", [
    np.diag([1.0, -2.0, 0.5]),
    np.array([[0.0, -2.5], [2.5, 0.0]]),
    np.array([[1.0, 1e3], [0.0, 1.0]]),
    np.array([[-50.0, 1.0], [0.0, -49.0]]),
    np.array([[700.0]]),
])
def test_matexp_structured_inputs(a):
    assert np.allclose(sp.matexp(a), scipy.linalg.expm(a), rtol=1e-12, atol=0)


def test_matexp_zero_is_identity_exactly():
    for n in (0, 1, 5, 64):
        assert np.array_equal(sp.matexp(np.zeros((n, n))), np.eye(n))


@pytest.mark.parametrize("a, text", [
    (np.ones((2, 3)), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    (np.array([[np.nan, 1.0, 2.0], [1.0, 2.0, 3.0]]), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    (np.array([[1.0, np.inf], [0.0, 1.0]]), "Storage error: matrix exponential requires finite entries"),
    (np.array([[2.0 ** 1022, 2.0 ** 1022], [0.0, 0.0]]),
     "Storage error: matrix exponential scaling exponent overflow"),
    (np.array([[2000.0, 0.0], [0.0, 0.0]]),
     "Arithmetic overflow in layout calculations: matrix exponential result exceeds the scalar range"),
    (np.array([[710.0]]),
     "Arithmetic overflow in layout calculations: matrix exponential result exceeds the scalar range"),
])
def test_matexp_errors(a, text):
    with pytest.raises(ValueError) as err:
        sp.matexp(a)
    assert str(err.value) == text


def test_matexp_norm_at_the_scaling_edge():
    e = sp.matexp(np.array([[-(2.0 ** 1022), 0.0], [0.0, 0.0]]))
    assert e.tolist() == [[0.0, 0.0], [0.0, 1.0]]


def test_matexp_products_use_the_executor_when_they_gain():
    from test_matmul import run_fresh  # fresh interpreters that count worker threads

    # Products of order 64 take a few microseconds on one core, less than a
    # fork-join of the workers; those of order 256 always go to the workers.
    out = run_fresh("""
    a = np.random.default_rng(0).standard_normal((64, 64)) / 8
    s.matexp(a); print(workers())
    b = np.random.default_rng(0).standard_normal((256, 256)) / 8
    s.matexp(b); print(workers())
    """)
    assert out[0] == "0"
    assert int(out[1]) >= 1
