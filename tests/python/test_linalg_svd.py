"""svd, singular_values and bidiagonalize against NumPy.

Singular values are compared with NumPy's relative to the largest one,
scaled by max(m, n) * eps; reconstruction and orthogonality residuals are
scaled the LAPACK way and must stay below 30.
"""
import os
import subprocess
import sys

import numpy as np
import pytest

import sorn_python as sp

EPS = np.finfo(np.float64).eps


def check_svd(a, values_tol=2.0):
    m, n = a.shape
    k = min(m, n)
    u, s, vt = sp.svd(a)
    assert u.shape == (m, k) and s.shape == (k,) and vt.shape == (k, n)
    assert np.all(s >= 0) and np.all(np.diff(s) <= 0)
    ref = np.linalg.svd(a, compute_uv=False)
    norm = np.abs(a).max()
    scale = max(m, n) * EPS
    if ref[0] > 0:
        assert np.max(np.abs(s - ref)) / (scale * ref[0]) < values_tol
        values = sp.singular_values(a)
        assert np.max(np.abs(values - ref)) / (scale * ref[0]) < values_tol
        assert np.all(np.diff(values) <= 0) and not np.any(np.signbit(values))
    assert np.abs(u * s @ vt - a).max() / (scale * norm) < 30
    assert np.abs(u.T @ u - np.eye(k)).max() / (max(m, 1) * EPS) < 30
    assert np.abs(vt @ vt.T - np.eye(k)).max() / (max(n, 1) * EPS) < 30
    return u, s, vt


SHAPES = [(1, 1), (1, 5), (5, 1), (2, 2), (3, 2), (2, 3), (3, 3), (5, 5), (10, 10), (33, 33), (50, 50),
          (100, 100), (100, 40), (40, 100), (50, 3), (3, 50), (300, 200), (200, 300), (260, 260), (1000, 97),
          (700, 150), (150, 700),
          # tall and wide blocks past a few MiB: the panels' folds and dot products
          # and the single steps split over the executor
          (6000, 100), (4000, 90), (8000, 40), (40, 8000)]


@pytest.mark.parametrize("shape", SHAPES)
def test_random_matrices(shape, rng):
    check_svd(rng.standard_normal(shape))


def orthogonal(n, rng):
    q, r = np.linalg.qr(rng.standard_normal((n, n)))
    return q * np.sign(np.diag(r))


def with_spectrum(values, m, n, rng):
    k = len(values)
    return orthogonal(m, rng)[:, :k] * values @ orthogonal(n, rng)[:k, :]


SPECTRA = {
    "graded": 10.0 ** -np.arange(0, 16, 3.0),            # 1, 1e-3, ..., 1e-15
    "clustered": 1.0 + 1e-12 * np.arange(8),
    "repeated": np.array([2.0, 2.0, 2.0, 1.0, 1.0, 0.5]),
    "rank_deficient": np.array([3.0, 2.0, 1.0, 0.0, 0.0, 0.0]),
}


@pytest.mark.parametrize("name", sorted(SPECTRA))
@pytest.mark.parametrize("shape", [(10, 8), (8, 10), (8, 8), (220, 200), (200, 200)])
def test_special_spectra(name, shape, rng):
    values = SPECTRA[name]
    a = with_spectrum(values, *shape, rng)
    check_svd(a)
    # The built spectrum itself (up to the rounding of forming a).
    s = sp.singular_values(a)
    expect = np.zeros(min(shape))
    expect[:len(values)] = np.sort(values)[::-1]
    assert np.max(np.abs(s - expect)) < 100 * EPS * values.max()


@pytest.mark.parametrize("scale", [1e-300, 1e300, 1e-320])
def test_extreme_magnitudes_are_balanced_and_restored(scale, rng):
    base = rng.standard_normal((6, 4))
    a = base * scale
    ref = np.linalg.svd(base, compute_uv=False)
    u, s, vt = sp.svd(a)
    values = sp.singular_values(a)
    assert np.all(np.isfinite(s)) and np.all(np.isfinite(values))
    if scale >= 1e-300:
        tol = 30 * 6 * EPS * ref[0]
        assert np.max(np.abs(s / scale - ref)) < tol
        assert np.max(np.abs(values / scale - ref)) < tol
        assert np.abs(u * (s / scale) @ vt - base).max() / (6 * EPS * np.abs(base).max()) < 30
    else:
        # Subnormal input carries few significant bits: only the order of
        # magnitude can be checked.
        assert np.all(s > 0) and s[0] < 10 * np.abs(a).max()


def test_worked_examples():
    u, s, vt = sp.svd(np.array([[-3.0]]))
    assert u.tolist() == [[-1.0]] and s.tolist() == [3.0] and vt.tolist() == [[1.0]]
    assert sp.singular_values(np.array([[-3.0]])).tolist() == [3.0]

    u, s, vt = sp.svd(np.zeros((3, 2)))
    assert s.tolist() == [0.0, 0.0]
    assert not np.any(np.signbit(sp.singular_values(np.zeros((3, 2)))))

    u, s, vt = sp.svd(np.eye(2))
    assert s.tolist() == [1.0, 1.0]

    row = np.array([[3.0, 4.0, 12.0]])
    assert sp.singular_values(row).tolist() == pytest.approx([13.0], rel=4 * EPS)
    assert sp.singular_values(row.T.copy()).tolist() == pytest.approx([13.0], rel=4 * EPS)


def test_transposes_share_their_values(rng):
    a = rng.standard_normal((2, 3))
    np.testing.assert_allclose(sp.singular_values(a), sp.singular_values(a.T.copy()), rtol=0, atol=8 * EPS)


@pytest.mark.parametrize("fn", [sp.svd, sp.singular_values])
def test_errors(fn):
    with pytest.raises(ValueError) as e:
        fn(np.zeros((0, 3)))
    assert str(e.value) == "Shape mismatch: lhs [0, 3], rhs [1, 3]"
    with pytest.raises(ValueError) as e:
        fn(np.zeros((3, 0)))
    assert str(e.value) == "Shape mismatch: lhs [3, 0], rhs [3, 1]"
    for bad in (np.nan, np.inf):
        a = np.ones((3, 3))
        a[1, 2] = bad
        with pytest.raises(ValueError) as e:
            fn(a)
        assert str(e.value) == "Storage error: SVD input contains a non-finite value"
    with pytest.raises(ValueError) as e:
        fn(np.full((2, 2), 1.5e308))
    assert str(e.value) == "Arithmetic overflow in layout calculations: singular value exceeds the scalar range"
    with pytest.raises(ValueError) as e:
        fn(np.ones((3, 2)).T)
    assert str(e.value) == "a must be C-contiguous"
    with pytest.raises(TypeError):
        fn(np.ones((2, 2), dtype=np.float32))


# ---- bidiagonalize ----------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(1, 1), (2, 2), (5, 3), (40, 20), (33, 33), (250, 200), (600, 100)])
def test_bidiagonalize_reconstructs(shape, rng):
    m, n = shape
    a = rng.standard_normal(shape)
    u, b, v = sp.bidiagonalize(a)
    assert u.shape == (m, m) and b.shape == (m, n) and v.shape == (n, n)
    mask = np.zeros(shape, dtype=bool)
    for i in range(n):
        mask[i, i] = True
        if i + 1 < n:
            mask[i, i + 1] = True
    assert np.all(b[~mask] == 0.0)
    assert np.abs(u @ b @ v.T - a).max() / (m * EPS * np.abs(a).max()) < 30
    assert np.abs(u.T @ u - np.eye(m)).max() / (m * EPS) < 30
    assert np.abs(v.T @ v - np.eye(n)).max() / (n * EPS) < 30
    np.testing.assert_allclose(np.linalg.svd(b, compute_uv=False), np.linalg.svd(a, compute_uv=False),
                               rtol=0, atol=30 * m * EPS * np.abs(a).max())


@pytest.mark.parametrize("shape", [(191, 191), (192, 192), (400, 192), (300, 300)])
def test_bidiagonalize_steps_without_a_reflection_at_large_magnitudes(shape):
    # Column 0 is zero below the diagonal, so the first step reflects only
    # from the right. Its squares overflow, but B is within range: its
    # largest entry is at most the 2-norm of A, about 1.4e161.
    m, n = shape
    a = np.eye(m, n)
    a[0, 1:] = 1.0
    a *= 1e160
    u, b, v = sp.bidiagonalize(a)
    assert np.all(np.isfinite(b)) and np.abs(b).max() <= 1.01 * np.linalg.norm(a / 1e160, 2) * 1e160
    assert np.abs(u @ (b / 1e160) @ v.T - a / 1e160).max() / (m * EPS) < 30
    assert np.abs(u.T @ u - np.eye(m)).max() / (m * EPS) < 30
    assert np.abs(v.T @ v - np.eye(n)).max() / (n * EPS) < 30


def test_bidiagonalize_small_cases():
    a = np.array([[1.0, 2.0], [0.0, 3.0]])
    u, b, v = sp.bidiagonalize(a)
    assert u.tolist() == np.eye(2).tolist() and v.tolist() == np.eye(2).tolist() and b.tolist() == a.tolist()
    u, b, v = sp.bidiagonalize(np.zeros((0, 0)))
    assert u.shape == (0, 0) and b.shape == (0, 0) and v.shape == (0, 0)
    u, b, v = sp.bidiagonalize(np.zeros((3, 0)))
    assert u.tolist() == np.eye(3).tolist() and b.shape == (3, 0) and v.shape == (0, 0)
    # A U of 2^62 entries is refused before anything the height of the input
    # is allocated (two zeroed vectors of 16 GiB got the process killed).
    with pytest.raises(MemoryError):
        sp.bidiagonalize(np.empty((2**31, 0)))


def test_bidiagonalize_errors():
    with pytest.raises(ValueError) as e:
        sp.bidiagonalize(np.ones((2, 3)))
    assert str(e.value) == "Shape mismatch: lhs [2, 3], rhs [3, 3]"
    a = np.ones((3, 2))
    a[2, 1] = np.nan
    with pytest.raises(ValueError) as e:
        sp.bidiagonalize(a)
    assert str(e.value) == "Storage error: bidiagonalization input contains a non-finite value"
    with pytest.raises(ValueError) as e:
        sp.bidiagonalize(np.full((2, 2), 1e308))
    assert str(e.value) == "Arithmetic overflow in layout calculations: bidiagonal entry exceeds the scalar range"


# ---- memory of very tall and very wide inputs ----------------------------------------------------

PEAK = """
import resource, sys
import numpy as np
import sorn_python as sp
a = np.random.default_rng(0).standard_normal({shape})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if {run}:
    u, s, vt = sp.svd(a)
    assert u.shape == {u_shape} and vt.shape == {vt_shape}
    assert np.abs(u * s @ vt - a).max() < 1e-10
    assert np.allclose(sp.singular_values(a), s)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.parametrize("shape,u_shape,vt_shape", [((50000, 2), (50000, 2), (2, 2)),
                                                    ((2, 50000), (2, 2), (2, 50000))])
def test_thin_factors_of_very_tall_and_wide_inputs(shape, u_shape, vt_shape):
    def peak_growth_kib(run):
        code = PEAK.format(shape=shape, run=run, u_shape=u_shape, vt_shape=vt_shape)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                             env=dict(os.environ))
        return int(out.stdout.strip())

    # A full 50000 x 50000 U would be 20 GB; the thin factors need a few MB
    # (the reconstruction check itself allocates a few arrays of 800 KB).
    assert peak_growth_kib(True) - peak_growth_kib(False) < 24 * 1024


@pytest.mark.skipif(not os.environ.get("SORN_SLOW_TESTS"), reason="3000 x 3000 SVD: set SORN_SLOW_TESTS=1")
def test_order_3000_converges(rng):
    a = rng.standard_normal((3000, 3000))
    ref = np.linalg.svd(a, compute_uv=False)
    values = sp.singular_values(a)
    assert np.max(np.abs(values - ref)) / (3000 * EPS * ref[0]) < 2
    u, s, vt = sp.svd(a)
    assert np.max(np.abs(s - ref)) / (3000 * EPS * ref[0]) < 2
