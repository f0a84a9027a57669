"""The reference harness for sorn_python's matmul and batched_matmul against
NumPy's `@` on the same float32 inputs, in one run.

One command runs three modes, each in its own process, and prints one table
per mode:

  all threads     both libraries with every processor of the affinity mask;
  one processor   the process pinned (taskset) to one processor, NumPy's BLAS
                  limited to one thread through threadpoolctl;
  two processors  pinned to two processors (on different cores where the
                  topology says which are hyperthread siblings).

For every case the results are checked against each other first. Then the
two libraries are timed alternately, round after round (the first library
of a round alternates too), each block of calls after a short pause that
lets the other library's threads go idle. Printed per case: the median and
best per-call time of each, the median and best ratio sorn / NumPy (below 1
means sorn is faster), GFLOP/s of both, sorn's share of the 8-core f32 FMA
peak, and the target ratio of the case in this mode (with all threads, n =
2048 and 4096 must also reach 85 % of the peak). The peak is measured
in the same run by the C++ GEMM bench (`jostra_tiled_gemm_bench
--all-threads`, built with -DSORN_BUILD_BENCH=ON) with one FMA loop per
processor. The load average is printed with every table: the machine may be
shared, and then the figures are indicative.

Always run it without the OpenBLAS variables that pin an older kernel:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \\
        PYTHONPATH=build/release/sorn-python python3 bench/matmul.py [--quick]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from linalg_timing import calls_for

CASES = [
    ("matmul", (8, 8, 8)),
    ("matmul", (16, 16, 16)),
    ("matmul", (32, 32, 32)),
    ("matmul", (64, 64, 64)),
    ("matmul", (128, 128, 128)),
    ("matmul", (256, 256, 256)),
    ("matmul", (512, 512, 512)),
    ("matmul", (1024, 1024, 1024)),
    ("matmul", (2048, 2048, 2048)),
    ("matmul", (4096, 4096, 4096)),
    ("matmul", (1, 4096, 4096)),
    ("matmul", (64, 4096, 64)),
    ("matmul", (4096, 64, 4096)),
    ("batched_matmul", (1024, 16, 16, 16)),
    ("batched_matmul", (8, 256, 256, 256)),
    ("batched_matmul", (100000, 4, 4, 4)),
]

QUICK = {(64, 64, 64), (256, 256, 256), (1024, 1024, 1024), (1, 4096, 4096), (1024, 16, 16, 16)}

MODES = {"all": "all threads", "one": "one processor", "two": "two processors"}

# Pause before each timed block: OpenBLAS's threads and the executor's
# workers spin for a while after a call; the pause lets them go idle.
PAUSE = 0.2
# A timed block lasts at least this long (the call count is set once per
# case and library so that it does).
BLOCK_SECONDS = 0.05


def target(mode, name, dims):
    """Median ratio sorn / NumPy this case must reach in this mode (None: no target)."""
    square = name == "matmul" and len(set(dims)) == 1
    if mode == "one":
        return 1.1
    if mode == "two":
        return 1.0 if square and 256 <= dims[0] <= 2048 else None
    if square:
        if dims[0] == 64 or 128 <= dims[0] <= 1024:
            return 1.0
        if dims[0] >= 2048:
            return 0.9
        return None
    if name == "matmul":
        return 1.0
    return {(1024, 16, 16, 16): 0.5, (8, 256, 256, 256): 1.0, (100000, 4, 4, 4): 0.5}[dims]


def share_target(mode, name, dims):
    """Share of the 8-core FMA peak (%) the median must reach (None: no target)."""
    if mode == "all" and name == "matmul" and len(set(dims)) == 1 and dims[0] >= 2048:
        return 85
    return None


def operands(name, dims):
    rng = np.random.default_rng(sum(dims))
    if name == "matmul":
        m, k, n = dims
        return rng.uniform(-1, 1, (m, k)).astype(np.float32), rng.uniform(-1, 1, (k, n)).astype(np.float32)
    b, m, k, n = dims
    return rng.uniform(-1, 1, (b, m, k)).astype(np.float32), rng.uniform(-1, 1, (b, k, n)).astype(np.float32)


def flops(dims):
    return 2.0 * float(np.prod(dims, dtype=np.float64))


def label(name, dims):
    if name == "batched_matmul":
        return "batched (%d,%d,%d,%d)" % dims
    m, k, n = dims
    return "n = %d" % m if m == k == n else "%dx%d @ %dx%d" % (m, k, k, n)


def block(fn, a, b, calls):
    time.sleep(PAUSE)
    t0 = time.perf_counter()
    for _ in range(calls):
        fn(a, b)
    return (time.perf_counter() - t0) / calls


def check(name, got, want, k):
    # float32 products of k terms of magnitude below 1: both libraries round
    # each term; the difference stays within a few k * eps.
    tol = 8 * k * np.finfo(np.float32).eps
    err = float(np.max(np.abs(got - want))) if got.size else 0.0
    if err > tol:
        raise SystemExit("%s: results differ by %g (tolerance %g)" % (name, err, tol))


def run_mode(mode, rounds, quick, peak):
    import sorn_python as s
    from threadpoolctl import threadpool_info, threadpool_limits

    limit = {"one": 1, "two": 2}.get(mode)
    limiter = threadpool_limits(limits=limit, user_api="blas") if limit else None
    blas_threads = [i.get("num_threads") for i in threadpool_info() if i.get("user_api") == "blas"]
    cpus = sorted(os.sched_getaffinity(0))
    print("\n== %s: processors %s, NumPy BLAS threads %s, load average %s" %
          (MODES[mode], ",".join(map(str, cpus)), blas_threads, " ".join("%.2f" % x for x in os.getloadavg())))
    if peak:
        print("   8-core f32 FMA peak (measured this run): %.0f GFLOP/s" % peak)
    head = "%-22s %11s %11s %11s %11s %7s %7s %8s %8s %6s %7s %s" % (
        "case", "sorn med", "numpy med", "sorn best", "numpy best", "ratio", "r.best", "sorn GF", "numpy GF",
        "%peak", "target", "")
    print(head)
    print("-" * len(head))
    misses = 0
    for name, dims in CASES:
        if quick and dims not in QUICK:
            continue
        a, b = operands(name, dims)
        ours = getattr(s, name)
        check(label(name, dims), ours(a, b), a @ b, dims[-2])
        fns = [ours, np.matmul]
        calls = [calls_for(fn, (a, b), BLOCK_SECONDS) for fn in fns]
        times = [[], []]
        for r in range(rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for i in order:
                times[i].append(block(fns[i], a, b, calls[i]))
        med = [statistics.median(t) for t in times]
        best = [min(t) for t in times]
        ratio, ratio_best = med[0] / med[1], best[0] / best[1]
        gf = [flops(dims) / t * 1e-9 for t in med]
        goal = target(mode, name, dims)
        verdict = "" if goal is None else ("ok" if ratio <= goal else "MISS")
        least = share_target(mode, name, dims)
        if least is not None and peak and 100 * gf[0] / peak < least:
            verdict = "MISS (peak share below %d %%)" % least
        misses += verdict.startswith("MISS")
        print("%-22s %9.1fus %9.1fus %9.1fus %9.1fus %7.2f %7.2f %8.1f %8.1f %6s %7s %s" % (
            label(name, dims), med[0] * 1e6, med[1] * 1e6, best[0] * 1e6, best[1] * 1e6, ratio, ratio_best,
            gf[0], gf[1], "%.0f" % (100 * gf[0] / peak) if peak else "-",
            "-" if goal is None else "<= %.1f" % goal, verdict))
        sys.stdout.flush()
    print("load average after: %s; targets missed: %d" % (" ".join("%.2f" % x for x in os.getloadavg()), misses))
    if limiter is not None:
        limiter.restore_original_limits()


def measure_peak(bench):
    if not bench or not os.path.exists(bench):
        print("(no C++ GEMM bench at %s: peak shares not shown; build with -DSORN_BUILD_BENCH=ON)" % bench)
        return 0.0
    out = subprocess.run([bench, "--all-threads"], capture_output=True, text=True, check=True).stdout.split()
    fields = dict(zip(out[::2], out[1::2]))
    print("C++ GEMM bench, all threads (%s): f32 FMA peak %s GFLOP/s, threaded blocked GEMM n = 2048 %s GFLOP/s" %
          (fields["all_threads"], fields["f32_fma_peak_gflops"], fields["blocked_gemm_2048_gflops"]))
    return float(fields["f32_fma_peak_gflops"])


def siblings(cpu):
    path = "/sys/devices/system/cpu/cpu%d/topology/thread_siblings_list" % cpu
    try:
        text = open(path).read().strip()
    except OSError:
        return {cpu}
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def pinned_sets():
    """One processor, and two processors on different cores where possible."""
    cpus = sorted(os.sched_getaffinity(0))
    one = [cpus[-1]]
    second = next((c for c in reversed(cpus[:-1]) if c not in siblings(cpus[-1])), cpus[0])
    return one, sorted({cpus[-1], second})


def default_bench():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "build", "release", "jostra", "jostra_tiled_gemm_bench")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a few cases only")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mode", choices=sorted(MODES), help="run one mode in this process")
    parser.add_argument("--peak", type=float, default=None, help="8-core f32 FMA peak, GFLOP/s")
    parser.add_argument("--gemm-bench", default=default_bench())
    args = parser.parse_args()
    if args.mode:
        run_mode(args.mode, args.rounds, args.quick, args.peak or 0.0)
        return
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if var in os.environ:
            print("note: %s is set; NumPy then runs an older kernel (use env -u %s)" % (var, var))
    peak = measure_peak(args.gemm_bench)
    one, two = pinned_sets()
    common = ["--rounds", str(args.rounds), "--peak", str(peak)] + (["--quick"] if args.quick else [])
    script = os.path.abspath(__file__)
    for mode, cpus in (("all", None), ("one", one), ("two", two)):
        command = [sys.executable, script, "--mode", mode] + common
        if cpus is not None:
            command = ["taskset", "-c", ",".join(map(str, cpus))] + command
        sys.stdout.flush()
        subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
