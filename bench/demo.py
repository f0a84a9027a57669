"""A short tour of sorn_python next to NumPy on the same inputs.

Runs every function of the module with a small input and prints how far its
result lies from NumPy's (or, for the factorizations NumPy lacks, how well
the factors reconstruct the input).

    python3 bench/demo.py
"""
import numpy as np

import sorn_python


def main():
    rng = np.random.default_rng(7)
    m = rng.standard_normal((3, 4)).astype(np.float32)
    v = rng.standard_normal(5).astype(np.float32)
    w = rng.standard_normal(5).astype(np.float32)
    cube = rng.standard_normal((2, 3, 4)).astype(np.float32)

    print(f"sorn_python with NumPy {np.__version__}")
    rows = [
        ("sum(m)", lambda: sorn_python.sum(m), lambda: np.sum(m)),
        ("sum_dyn(cube)", lambda: sorn_python.sum_dyn(cube), lambda: np.sum(cube)),
        ("dot(v, w)", lambda: sorn_python.dot(v, w), lambda: np.dot(v, w)),
    ]
    for label, ours, theirs in rows:
        print(f"  {label:<14} sorn {ours():>12.6g}   NumPy {float(theirs()):>12.6g}")

    row = m[1:2]  # shape (1, 4): broadcast down a's rows
    print("elementwise, b broadcast to a's shape (bit-for-bit against NumPy):")
    for name, theirs in [("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("div", np.divide)]:
        ours = getattr(sorn_python, name)(m, row)
        same = np.array_equal(ours, theirs(m, row))
        print(f"  {name}(m, m[1:2])  shape {ours.shape}  first row {np.array2string(ours[0], precision=4)}"
              f"  identical to NumPy: {same}")

    print("errors are Python exceptions:")
    for label, call in [
        ("dot(v, m[0])", lambda: sorn_python.dot(v, m[0])),
        ("sum(m.T)", lambda: sorn_python.sum(m.T)),
        ("sum(m.astype(np.float64))", lambda: sorn_python.sum(m.astype(np.float64))),
        ("add(m[:1], m)", lambda: sorn_python.add(m[:1], m)),
    ]:
        try:
            call()
        except (TypeError, ValueError) as e:
            print(f"  {label:<28} {type(e).__name__}: {e}")

    print("matrix multiplication (float32):")
    a32 = rng.standard_normal((64, 48)).astype(np.float32)
    b32 = rng.standard_normal((48, 80)).astype(np.float32)
    stack = rng.standard_normal((8, 16, 16)).astype(np.float32)
    report("matmul(a, b)", sorn_python.matmul(a32, b32), a32 @ b32)
    report("batched_matmul(s, s)", sorn_python.batched_matmul(stack, stack), stack @ stack)

    print("linear algebra (float64), largest difference from NumPy or reconstruction error:")
    n = 6
    a = rng.standard_normal((n, n))
    spd = a @ a.T + n * np.eye(n)
    sym = a + a.T
    rhs = rng.standard_normal(n)
    tall = rng.standard_normal((8, 5))
    report("det(a)", sorn_python.det(a), np.linalg.det(a))
    report("inv(a)", sorn_python.inv(a), np.linalg.inv(a))
    report("solve(a, b)", sorn_python.solve(a, rhs), np.linalg.solve(a, rhs))
    report("cholesky(spd)", sorn_python.cholesky(spd), np.linalg.cholesky(spd))
    report("cholesky_solve", sorn_python.cholesky_solve(spd, rhs), np.linalg.solve(spd, rhs))
    report("cholesky_inv(spd)", sorn_python.cholesky_inv(spd), np.linalg.inv(spd))
    q, r = sorn_python.qr(tall)
    report("qr: Q R", q @ r, tall)
    q, r, perm = sorn_python.col_piv_qr(tall)
    report("col_piv_qr: Q R", q @ r, tall[:, perm])
    u, sv, vt = sorn_python.svd(tall)
    report("svd: U S Vt", (u * sv) @ vt, tall)
    report("singular_values", sorn_python.singular_values(tall), np.linalg.svd(tall, compute_uv=False))
    w, v = sorn_python.symmetric_eigen(sym)
    report("symmetric_eigen", np.sort(w), np.linalg.eigvalsh(sym))
    q, t = sorn_python.schur(a)
    report("schur: Q T Qt", q @ t @ q.T, a)
    q, h = sorn_python.hessenberg(a)
    report("hessenberg: Q H Qt", q @ h @ q.T, a)
    report("eigenvalues", np.sort_complex(sorn_python.eigenvalues(a)), np.sort_complex(np.linalg.eigvals(a)))
    report("matexp(a / 4)", sorn_python.matexp(a / 4), expm_reference(a / 4))
    report("norm(a)", sorn_python.norm(a), np.linalg.norm(a))
    small = np.ascontiguousarray(a[:2, :2])
    report("kron(a, small)", sorn_python.kron(a, small), np.kron(a, small))
    report("trace(a)", sorn_python.trace(a), np.trace(a))
    print(f"  {'full_piv_lu, bunch_kaufman, udu, bidiagonalize':<24} return their factors as tuples "
          f"({len(sorn_python.full_piv_lu(a))}, {len(sorn_python.bunch_kaufman(sym))}, "
          f"{len(sorn_python.udu(spd))} and {len(sorn_python.bidiagonalize(tall))} arrays)")


def report(label, ours, theirs):
    diff = float(np.max(np.abs(np.asarray(ours, dtype=np.complex128) - np.asarray(theirs, dtype=np.complex128))))
    print(f"  {label:<24} max |difference| {diff:.2e}")


def expm_reference(x):
    """exp(x) by its eigen-decomposition (x is small and diagonalizable here)."""
    w, v = np.linalg.eig(x)
    return (v @ np.diag(np.exp(w)) @ np.linalg.inv(v)).real


if __name__ == "__main__":
    main()
