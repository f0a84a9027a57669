"""Per-call cost of the Python boundary: tiny inputs, so that argument
matching, conversion, the release and re-take of the interpreter lock, the
output allocation and the hand-over dominate the time of a call.

For each case prints sorn's time per call, NumPy's, and sorn/NumPy, measured
in one run with the two interleaved (best of several repetitions).

    PYTHONPATH=build/dev/sorn-python python3 bench/boundary.py
"""
import timeit

import numpy as np

import sorn_python as s

F32 = np.float32


def cases():
    m = np.arange(16, dtype=F32).reshape(4, 4)
    v = np.arange(16, dtype=F32)
    return [
        ("add 4x4", s.add, np.add, (m, m)),
        ("mul 4x4", s.mul, np.multiply, (m, m)),
        ("sum 4x4", s.sum, np.sum, (m,)),
        ("sum_dyn 4x4", s.sum_dyn, np.sum, (m,)),
        ("dot 16", s.dot, np.dot, (v, v)),
    ]


def per_call(fn, args, number):
    return timeit.timeit(lambda: fn(*args), number=number) / number


def main(repeats=7, number=20000):
    print(f"{'case':<14}{'sorn':>12}{'numpy':>12}{'ratio':>8}")
    for name, ours, theirs, args in cases():
        best_ours = best_theirs = float("inf")
        for _ in range(repeats):
            best_ours = min(best_ours, per_call(ours, args, number))
            best_theirs = min(best_theirs, per_call(theirs, args, number))
        print(f"{name:<14}{best_ours * 1e9:>10.0f}ns{best_theirs * 1e9:>10.0f}ns{best_ours / best_theirs:>8.2f}")


if __name__ == "__main__":
    main()
