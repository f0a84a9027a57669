"""The timing loop the bench/linalg_*.py scripts share.

Each script gives a list of rows, (label, reference name, make(n) -> args,
sorn function, reference function, agree(args, sorn result, reference
result) -> bool), and calls `run`. For every size and row the results are
checked first (a fast wrong answer prints MISMATCH and is not timed); then
sorn and the reference are timed in one process, interleaved round by
round, with a pause before each block, once with the
reference's BLAS pinned to one thread and once with it on all threads
(threadpoolctl). sorn itself always runs as a user runs it: its executor
uses every core it has. Each figure is the median per-call time over the
rounds (the best is printed too); ratio = sorn / reference, below 1 means
sorn is faster. The load average is printed at the start and the end: on a
shared machine the figures are noisy, and a threaded BLAS on a loaded
machine measures the scheduler as much as the library.

Run it with the built module on the path and without the machine-specific
OpenBLAS variables:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/release/sorn-python \\
        python3 bench/linalg_qr_lu.py [--quick] [--sizes 4,32,256,1024]
"""
import argparse
import os
import statistics
import time

from threadpoolctl import threadpool_info, threadpool_limits

SIZES = (4, 32, 256, 1024)
# Seconds of calls per timed block, and rounds per size.
BLOCK_SECONDS = 0.02
# Pause before every block: OpenBLAS's threads go on spinning on all
# processors for about 110-130 ms after its last call here (process CPU
# time 7.7x wall time until then, 0.01x after), and the executor's workers
# for a few ms; a block that started sooner would time the other library's
# spinning threads as well.
PAUSE_SECONDS = 0.2


def _per_call(fn, args, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        fn(*args)
    return (time.perf_counter() - t0) / calls


def calls_for(fn, args, block_seconds=BLOCK_SECONDS):
    """Calls per block: doubled until a block of warm calls lasts
    block_seconds, twice in a row (bench/matmul.py counts its blocks here
    too). A count taken from a single call would follow whatever that call
    met (the process's first page faults, or a BLAS that had just changed
    its thread count and took milliseconds to start its threads) and could
    leave blocks of a call or two that time little but the wake-up after
    each pause. The first calls of a process can each cost tens of
    milliseconds (on a virtual machine the host backs fresh memory page by
    page; the executor starts its threads), so one long block is not taken
    as the count unless the next is long too: the first row at 256 (det) was
    otherwise timed in blocks of one call after every pause, 850-1200 us a
    call against 470 us in blocks of 25."""
    calls = 1
    while calls < 1 << 16:
        if all(_per_call(fn, args, calls) * calls >= block_seconds for _ in range(2)):
            break
        calls *= 2
    return calls


def interleaved(mine, ref, args, rounds):
    """Per-call times of mine(*args) and ref(*args), one block of each per
    round, alternating which goes first; returns the two lists."""
    calls_mine, calls_ref = calls_for(mine, args), calls_for(ref, args)
    t_mine, t_ref = [], []
    for r in range(rounds):
        for mine_now in (r % 2 == 0, r % 2 != 0):
            time.sleep(PAUSE_SECONDS)
            if mine_now:
                t_mine.append(_per_call(mine, args, calls_mine))
            else:
                t_ref.append(_per_call(ref, args, calls_ref))
    return t_mine, t_ref


def fmt(t):
    if t < 1e-3:
        return f"{t * 1e6:8.1f}us"
    if t < 1.0:
        return f"{t * 1e3:8.2f}ms"
    return f"{t:8.2f}s "


def blas_threads():
    return max((p.get("num_threads", 1) for p in threadpool_info()), default=1)


def run(rows, description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--sizes", default=",".join(str(n) for n in SIZES))
    parser.add_argument("--only", default="", help="comma-separated labels to run")
    args = parser.parse_args()
    sizes = [int(x) for x in args.sizes.split(",")]
    only = {x for x in args.only.split(",") if x}
    all_threads = os.cpu_count() or 1
    print(f"load average {os.getloadavg()}; reference BLAS threads: 1 and {all_threads} "
          f"(default {blas_threads()}); figures are medians over rounds, best in brackets")
    print(f"{'function':<16} {'n':>5} {'sorn':>10} {'ref 1thr':>10} {'ratio':>6} {'(best)':>7}"
          f" {'ref all':>10} {'ratio':>6} {'(best)':>7}  reference")
    for n in sizes:
        for label, ref_name, make, mine, ref, agree in rows:
            if only and label not in only:
                continue
            call_args = make(n)
            with threadpool_limits(limits=1):
                ok = agree(call_args, mine(*call_args), ref(*call_args))
            if not ok:
                print(f"{label:<16} {n:>5}  MISMATCH against {ref_name}", flush=True)
                continue
            rounds = 3 if args.quick else (5 if n >= 1024 else 9)
            cells, mine_all = [], []
            for threads in (1, all_threads):
                with threadpool_limits(limits=threads):
                    t_mine, t_ref = interleaved(mine, ref, call_args, rounds)
                mine_all += t_mine
                ratios = [a / b for a, b in zip(t_mine, t_ref)]
                cells.append((statistics.median(t_ref), statistics.median(t_mine) / statistics.median(t_ref),
                              min(ratios)))
            (r1, q1, b1), (ra, qa, ba) = cells
            print(f"{label:<16} {n:>5} {fmt(statistics.median(mine_all))} {fmt(r1)} {q1:6.2f} ({b1:5.2f})"
                  f" {fmt(ra)} {qa:6.2f} ({ba:5.2f})  {ref_name}", flush=True)
    print(f"load average at the end {os.getloadavg()}")
