"""The Python boundary where a call meets the end of the interpreter, a
result that cannot exist, or a result buffer that is reused.

A daemon thread inside a call that released the interpreter lock is ended by
the finalizing interpreter when it asks for the lock back; the process must
still exit cleanly. An output that cannot exist has one answer: ValueError
with the layout's text where the shape's layout overflows, MemoryError
wherever the shape is representable but its bytes are not. A result
buffer is reused by a later call only once NumPy has freed it."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import sorn_python as s
from test_elementwise import THRESHOLD_COLS, parallel_threshold_bytes

F32 = np.float32

# ---- exit while daemon threads are inside calls -------------------------------------

# Each daemon thread loops over one function for ever; the main thread lets
# them run for a moment (a different moment in every run, so that the exit
# meets the threads at different points of their calls) and then ends.
EXIT_SCRIPT = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import sorn_python as s

    names, rows, cols, pause = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    a = np.ones((rows, cols), np.float32)
    b = np.full((rows, cols), 2.0, np.float32)
    arguments = {"sum": (a,), "sum_dyn": (a,), "dot": (a.ravel(), b.ravel())}

    def loop(f, args):
        while True:
            f(*args)

    for name in names:
        threading.Thread(target=loop, args=(getattr(s, name), arguments.get(name, (a, b))), daemon=True).start()
    time.sleep(pause)
    """
)

GROUPS = {
    "elementwise": ["add", "sub", "mul", "div"],
    "reductions": ["sum", "sum_dyn", "dot"],
}


def parallel_rows():
    # Traffic (12 bytes an element) just past two shares: the elementwise map
    # runs on the executor. The reductions run on the calling
    # thread whatever the size; for them this is simply a long call.
    return parallel_threshold_bytes() // (12 * THRESHOLD_COLS) + 1


SIZES = {"serial": (lambda: 64, 64, 24), "parallel": (parallel_rows, THRESHOLD_COLS, 6)}


def run_exits(names, rows, cols, runs, concurrent):
    """Runs the exit script `runs` times, `concurrent` processes at a time,
    each bounded in time; returns (status, stdout, stderr) of every run."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    results = []
    pending = list(range(runs))
    while pending:
        batch, pending = pending[:concurrent], pending[concurrent:]
        procs = [
            subprocess.Popen(
                [sys.executable, "-c", EXIT_SCRIPT, ",".join(names), str(rows), str(cols), str(0.01 + 0.02 * (k % 8))],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            for k in batch
        ]
        for proc in procs:
            try:
                out, err = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                results.append(("timeout", out, err))
                continue
            results.append((proc.returncode, out, err))
    return results


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("group", GROUPS)
def test_exit_with_daemon_threads_inside_calls_is_clean(group, size):
    rows_of, cols, runs = SIZES[size]
    concurrent = 4 if size == "serial" else 1
    results = run_exits(GROUPS[group], rows_of(), cols, runs, concurrent)
    failed = [r for r in results if r != (0, "", "")]
    assert not failed, f"{len(failed)} of {runs} runs: {failed[0]}"


# ---- outputs that cannot exist ------------------------------------------------------

STRIDE = "Arithmetic overflow in layout calculations: C-contiguous stride multiplication"

# (a's shape, b's shape) for matmul; batched_matmul gets the same matrices
# as stacks of one. Every input is empty, so only the output is large.
OVERSIZED = [
    # 2^62 elements fit every signed bound; their 2^64 bytes do not.
    pytest.param((1 << 31, 0), (0, 1 << 31), MemoryError, None, id="bytes_beyond_signed"),
    # 2^40 elements, 4 TiB: representable, refused by the heap.
    pytest.param((1 << 20, 0), (0, 1 << 20), MemoryError, None, id="refused_by_the_heap"),
    # 2^63 elements: the layout's own stride product overflows.
    pytest.param((1 << 32, 0), (0, 1 << 31), ValueError, STRIDE, id="layout_overflow"),
]


@pytest.mark.parametrize("batched", [False, True], ids=["matmul", "batched_matmul"])
@pytest.mark.parametrize("a_shape, b_shape, error, message", OVERSIZED)
def test_output_that_cannot_exist(batched, a_shape, b_shape, error, message):
    a, b = np.empty(a_shape, F32), np.empty(b_shape, F32)
    if batched:
        a, b = a[np.newaxis], b[np.newaxis]
    before = (sys.getrefcount(a), sys.getrefcount(b))
    # Exactly this type: not a subclass, not NotImplementedError raised later
    # by a function that is still being built, and never the fatal error.
    with pytest.raises(BaseException) as info:
        (s.batched_matmul if batched else s.matmul)(a, b)
    assert type(info.value) is error
    if message is None:
        assert info.value.args == ()
    else:
        assert info.value.args == (message,)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before


def test_calls_after_a_refused_output_still_work():
    a = np.arange(6, dtype=F32).reshape(2, 3)
    with pytest.raises(MemoryError):
        s.matmul(np.empty((1 << 31, 0), F32), np.empty((0, 1 << 31), F32))
    np.testing.assert_array_equal(s.add(a, a), a + a)


# ---- result buffers reused between calls --------------------------------------------

# Large result buffers go back to a cache when NumPy frees them and serve
# later calls. One still referenced, directly or by a view, must never be
# handed out again, whichever thread frees or asks; and a child forked while
# other threads allocate must allocate too.
RECYCLE_SCRIPT = textwrap.dedent(
    """
    import os, threading
    import numpy as np
    import sorn_python as s

    rng = np.random.default_rng(3)
    mats = [rng.standard_normal((256, 256)) + 32 * np.eye(256) for _ in range(3)]
    wants = [np.linalg.inv(m) for m in mats]

    def work(seed, rounds):
        kept = []
        for i in range(rounds):
            j = (seed + i) % 3
            out = s.inv(mats[j])
            if i % 3 == 0:
                kept.append((j, out))
            elif i % 3 == 1:
                kept.append((j, out[17:, 5:]))
        for j, out in kept:
            want = wants[j] if out.shape == (256, 256) else wants[j][17:, 5:]
            assert np.allclose(out, want, rtol=1e-12, atol=1e-14), j

    threads = [threading.Thread(target=work, args=(t, 60)) for t in range(4)]
    for t in threads:
        t.start()
    codes = []
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            try:
                work(1, 12)
            except BaseException:
                os._exit(1)
            os._exit(0)
        codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    work(2, 60)
    for t in threads:
        t.join()
    print(codes)
    """
)


def test_kept_results_and_views_are_never_reused_across_threads_and_forks():
    out = subprocess.run([sys.executable, "-c", RECYCLE_SCRIPT], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[0, 0, 0]"


# ---- a fork while other threads make the process's first calls -------------------

# Four threads make the process's first products (which read the processor
# count, the cache sizes and the machine constants once) while the main
# thread forks a dozen times; every child makes one product and exits. A
# child whose fork caught another thread inside one of those first reads
# used to inherit its lock held and hang in its own product (in about 40 %
# of runs of this script). Prints the number of children still running
# after STUCK_CHILD_SECONDS.
FIRST_CALLS_FORK_SCRIPT = textwrap.dedent(
    """
    import os, sys, threading, time
    import numpy as np
    import sorn_python as s

    a = np.random.default_rng(1).standard_normal((256, 256)) + 32 * np.eye(256)
    go = threading.Event()

    def first_calls():
        go.wait()
        s.inv(a)

    threads = [threading.Thread(target=first_calls) for _ in range(4)]
    for t in threads:
        t.start()
    go.set()
    children = []
    for _ in range(12):
        pid = os.fork()
        if pid == 0:
            s.inv(a)
            os._exit(0)
        children.append(pid)
    deadline, stuck = time.monotonic() + float(sys.argv[1]), 0
    for pid in children:
        while os.waitpid(pid, os.WNOHANG)[0] == 0:
            if time.monotonic() > deadline:
                stuck += 1
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)
    for t in threads:
        t.join()
    print(stuck)
    """
)
STUCK_CHILD_SECONDS = 20


def test_children_forked_during_the_first_calls_of_other_threads_do_not_hang():
    for _ in range(12):
        out = subprocess.run([sys.executable, "-c", FIRST_CALLS_FORK_SCRIPT, str(STUCK_CHILD_SECONDS)],
                             capture_output=True, text=True, timeout=300)
        assert out.returncode == 0 and out.stdout.strip() == "0", (out.stdout, out.stderr)


# ---- an input written by another thread during the call ----------------------------

# The writer flips one entry between an infinity and 1.0 for as long as the
# calls run; every call must end, with a result or with ValueError (what it
# returns is whatever it read). A call that outlasts STUCK_SECONDS is stuck.
# The decompositions behind the scaling gate used to check the input in one
# read and use it in another: the gate sought a balancing exponent for the
# infinity for ever, or the SVD met a NaN its input check had never seen.
WRITER_SCRIPT = textwrap.dedent(
    """
    import os, sys, threading, time
    import numpy as np
    import sorn_python as s

    name, n, seconds, stuck = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    a = np.random.default_rng(0).standard_normal((n, n))
    started = [None]

    def writer():
        while True:
            a[n - 1, 0] = np.inf
            a[n - 1, 0] = 1.0

    def watchdog():
        while True:
            time.sleep(0.1)
            if started[0] is not None and time.monotonic() - started[0] > stuck:
                print("stuck", flush=True)
                os._exit(3)

    threading.Thread(target=writer, daemon=True).start()
    threading.Thread(target=watchdog, daemon=True).start()
    f, end, calls = getattr(s, name), time.monotonic() + seconds, 0
    while time.monotonic() < end:
        started[0] = time.monotonic()
        try:
            f(a)
        except ValueError:
            pass
        started[0] = None
        calls += 1
    print("calls", calls, flush=True)
    os._exit(0)
    """
)
STUCK_SECONDS = 20


@pytest.mark.parametrize("n", [2, 9])
def test_calls_on_an_input_another_thread_writes_infinities_into_all_end(n):
    names = ["schur", "eigenvalues", "svd", "singular_values", "col_piv_qr", "hessenberg", "symmetric_eigen"]
    procs = {name: subprocess.Popen([sys.executable, "-c", WRITER_SCRIPT, name, str(n), "1.5", str(STUCK_SECONDS)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for name in names}
    for name, proc in procs.items():
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0 and out.startswith("calls ") and err == "", (name, proc.returncode, out, err)
