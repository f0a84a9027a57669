"""Time sorn_python's svd and singular_values against numpy.linalg.svd
(gesdd) on the same float64 inputs, in one run.

Each result is checked first (singular values against the reference,
reconstruction U diag(s) Vᵀ within 30 LAPACK-scaled units). Timing and
output: bench/linalg_timing.py (each reference on one BLAS thread and on
all, medians, n = 4, 32, 256, 1024; --sizes 3000 for a large row).

    python3 bench/linalg_svd.py [--quick] [--sizes 4,32,256,1024,3000]
"""
import numpy as np

import sorn_python
from linalg_timing import run

EPS = np.finfo(np.float64).eps


def general(n):
    return (np.random.default_rng(n).standard_normal((n, n)),)


def svd_agrees(args, got, want):
    a = args[0]
    u, s, vt = got
    ref = np.linalg.svd(a, compute_uv=False)
    scale = max(a.shape) * EPS * ref[0]
    return np.max(np.abs(s - ref)) < 2 * scale and np.abs(u * s @ vt - a).max() < 30 * scale


def values_agree(args, got, want):
    scale = max(args[0].shape) * EPS * want[0]
    return np.max(np.abs(got - want)) < 2 * scale


ROWS = [
    ("svd", "numpy.linalg.svd", general, sorn_python.svd, np.linalg.svd, svd_agrees),
    ("singular_values", "numpy svd(compute_uv=False)", general, sorn_python.singular_values,
     lambda a: np.linalg.svd(a, compute_uv=False), values_agree),
]

if __name__ == "__main__":
    run(ROWS, __doc__.split("\n\n")[0])
