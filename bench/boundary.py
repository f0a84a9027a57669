"""Per-call cost of the Python boundary: tiny inputs, so that argument
matching, conversion, the output allocation and the hand-over dominate the
time of a call (calls this small keep the interpreter lock).

For each case prints sorn's time per call and NumPy's, median and best, and
sorn/NumPy at the medians, measured in one run with the two interleaved
round by round after a short pause.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/release/sorn-python python3 bench/boundary.py
"""
import os
import statistics
import time
import timeit

import numpy as np

import sorn_python as s

F32 = np.float32


def cases():
    one = np.ones((1, 1), F32)
    m = np.arange(1, 17, dtype=F32).reshape(4, 4)
    v = np.arange(1, 17, dtype=F32)
    ops = [("add", s.add, np.add), ("sub", s.sub, np.subtract), ("mul", s.mul, np.multiply), ("div", s.div, np.divide)]
    rows = [(f"{name} 1x1", ours, theirs, (one, one)) for name, ours, theirs in ops]
    rows += [(f"{name} 4x4", ours, theirs, (m, m)) for name, ours, theirs in ops]
    rows += [
        ("sum 4x4", s.sum, np.sum, (m,)),
        ("sum_dyn 4x4", s.sum_dyn, np.sum, (m,)),
        ("dot 16", s.dot, np.dot, (v, v)),
    ]
    return rows


def per_call(fn, args, number):
    return timeit.timeit(lambda: fn(*args), number=number) / number


def main(rounds=9, number=20000):
    print(f"NumPy {np.__version__}; load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    print(f"{'case':<12}{'sorn med':>10}{'best':>8}{'numpy med':>11}{'best':>8}{'ratio':>7}")
    for name, ours, theirs, args in cases():
        assert np.allclose(np.asarray(ours(*args)), np.asarray(theirs(*args), F32)), name
        t_ours, t_theirs = [], []
        for _ in range(rounds):
            time.sleep(0.02)
            t_ours.append(per_call(ours, args, number))
            t_theirs.append(per_call(theirs, args, number))
        mo, mt = statistics.median(t_ours), statistics.median(t_theirs)
        print(f"{name:<12}{mo * 1e9:>8.0f}ns{min(t_ours) * 1e9:>6.0f}ns{mt * 1e9:>9.0f}ns{min(t_theirs) * 1e9:>6.0f}ns"
              f"{mo / mt:>7.2f}")


if __name__ == "__main__":
    main()
