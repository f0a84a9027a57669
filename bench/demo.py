"""A short tour of sorn_python next to NumPy on the same inputs.

Runs each function that is available with a small input, prints its result
beside NumPy's, and lists the functions whose computation is not available
in this build (they raise NotImplementedError after checking their
arguments).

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

    pending = []
    samples = {1: np.ones(2, np.float64), 2: np.eye(2), 3: np.ones((1, 2, 2), np.float32)}
    float32_2d = {"matmul"}
    for name in sorn_python.__all__:
        fn = getattr(sorn_python, name)
        params = fn.__text_signature__.strip("()").split(", ")
        if name in ("add", "sub", "mul", "div", "sum", "sum_dyn", "dot"):
            continue
        if name in float32_2d:
            args = [np.ones((2, 2), np.float32)] * 2
        elif name == "batched_matmul":
            args = [samples[3]] * 2
        elif name in ("solve", "cholesky_solve"):
            args = [samples[2], samples[1]]
        else:
            args = [samples[2]] * len([p for p in params if "=" not in p])
        try:
            fn(*args)
        except NotImplementedError:
            pending.append(name)
    if pending:
        print(f"not available in this build: {', '.join(pending)}")


if __name__ == "__main__":
    main()
