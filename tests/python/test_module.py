"""The module object: import behaviour, the function table, signatures and
docstrings, and the one-interpreter rule."""
import subprocess
import sys
import textwrap

import pytest

import sorn_python

TABLE = [
    ("add", "(a, b)"),
    ("sub", "(a, b)"),
    ("mul", "(a, b)"),
    ("div", "(a, b)"),
    ("dot", "(a, b)"),
    ("sum", "(a)"),
    ("matmul", "(a, b)"),
    ("batched_matmul", "(a, b)"),
    ("sum_dyn", "(a)"),
    ("det", "(a)"),
    ("inv", "(a)"),
    ("solve", "(a, b)"),
    ("cholesky", "(a)"),
    ("cholesky_solve", "(a, b)"),
    ("cholesky_inv", "(a)"),
    ("qr", "(a)"),
    ("col_piv_qr", "(a)"),
    ("svd", "(a)"),
    ("symmetric_eigen", "(a)"),
    ("singular_values", "(a)"),
    ("norm", "(a, ord=None)"),
    ("schur", "(a)"),
    ("bunch_kaufman", "(a)"),
    ("matexp", "(a)"),
    ("kron", "(a, b)"),
    ("trace", "(a)"),
    ("hessenberg", "(a)"),
    ("eigenvalues", "(a)"),
    ("full_piv_lu", "(a)"),
    ("udu", "(a)"),
    ("bidiagonalize", "(a)"),
]

DOCS = {
    "batched_matmul": "Batched matrix multiply over 3D arrays `[batch, m, k] @ [batch, k, n] -> [batch, m, n]`.\n"
    "A batch dimension of 1 on either operand broadcasts. Mirrors `numpy.matmul` on 3D inputs.",
    "cholesky_solve": "Solve `A x = b` for symmetric positive-definite `A` via its Cholesky factor.",
    "cholesky_inv": "Inverse of a symmetric positive-definite matrix via its Cholesky factor.",
    "hessenberg": "Hessenberg reduction `A = Q H Q\u1d40`. Returns `(Q, H)`.",
    "eigenvalues": "Eigenvalues of a general real matrix, returned as a complex vector.",
    "full_piv_lu": "Full-pivoting LU: returns `(L, U, row_perm, col_perm)`.",
    "udu": "Pivot-free `A = U D U\u1d40`. Returns `(U, d)` with `d` the diagonal of `D`.",
    "bidiagonalize": "Bidiagonalization `A = U B V\u1d40`. Returns `(U, B, V)`.",
}


def run_python(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_all_lists_the_table_in_registration_order():
    assert sorn_python.__all__ == [name for name, _ in TABLE]
    assert type(sorn_python.__all__) is list


def test_module_doc_is_empty_string():
    assert sorn_python.__doc__ == ""


@pytest.mark.parametrize("name,signature", TABLE)
def test_function_object(name, signature):
    fn = getattr(sorn_python, name)
    assert fn.__name__ == name
    assert fn.__module__ == "sorn_python"
    assert fn.__self__ is sorn_python
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == DOCS.get(name)


def test_import_does_not_import_numpy():
    out = run_python(
        """
        import sys
        import sorn_python
        print(sorted(m for m in sys.modules if m == "numpy" or m.startswith("numpy.")))
        """
    )
    assert out == "[]"


def test_reimport_returns_the_identical_module():
    out = run_python(
        """
        import sys
        import sorn_python
        first = sorn_python
        del sys.modules["sorn_python"]
        import sorn_python
        print(sorn_python is first, sorn_python.__all__ == first.__all__)
        """
    )
    assert out == "True True"


def test_second_interpreter_cannot_import():
    out = run_python(
        """
        import sorn_python
        # A legacy interpreter (shared GIL, single-phase modules allowed), so
        # that the module's own check runs: from 3.12 on an isolated one
        # refuses every single-phase module before its entry is called.
        try:
            import _interpreters as interpreters  # 3.13 on
            create = lambda: interpreters.create("legacy")
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters  # up to 3.12
            except ImportError:
                print("unavailable")
                raise SystemExit(0)
            create = lambda: interpreters.create(isolated=False)
        interp = create()
        try:
            # Up to 3.12 a failure raises; from 3.13 on it is returned.
            failure = interpreters.run_string(interp, "import sorn_python")
            print("imported" if failure is None else failure.formatted)
        except Exception as e:
            print(str(e))
        finally:
            interpreters.destroy(interp)
        """
    )
    if out == "unavailable":
        pytest.skip("this Python has no subinterpreter module")
    assert "ImportError" in out
    assert "do not support sub-interpreters" in out
