"""The executor never runs more threads than the processors the process may use.

Each case runs in a fresh interpreter whose affinity mask is narrowed before
sorn_python is imported (the executor, once started, lives as long as the
process). The caller takes part in every parallel loop, so with N usable
processors at most N - 1 worker threads ("tavrel-worker-<i>") exist; with one
processor none is started and the products still come out right.
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from fresh_process import WORKER_THREADS

CHILD = """
import os, sys
cpus = [int(c) for c in sys.argv[1].split(",")]
os.sched_setaffinity(0, set(cpus))
import threading
import numpy as np
import sorn_python as s
""" + WORKER_THREADS + """
MAIN = threading.get_native_id()

def running_executor_threads():
    # The caller (this interpreter's main thread) and the workers that are
    # running or runnable right now; NumPy's own BLAS threads do not count.
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                name, rest = f.read().split("(", 1)[1].rsplit(")", 1)
        except OSError:
            continue
        if (int(tid) == MAIN or name.startswith("tavrel-worker")) and rest.split()[0] == "R":
            count += 1
    return count

rng = np.random.default_rng(7)
a = rng.uniform(-1, 1, (1024, 1024)).astype(np.float32)
b = rng.uniform(-1, 1, (1024, 1024)).astype(np.float32)
c = s.matmul(a, b)
a64, b64 = a.astype(np.float64), b.astype(np.float64)
u = np.finfo(np.float32).eps / 2
bound = 2 * 1024 * u * (np.abs(a64) @ np.abs(b64))
ok = bool(c.dtype == np.float32 and c.shape == (1024, 1024) and np.all(np.abs(c - a64 @ b64) <= bound))
# Sampled from a second thread while the main thread multiplies.
seen, done = [0], threading.Event()
def sample():
    while not done.is_set():
        seen[0] = max(seen[0], running_executor_threads())
sampler = threading.Thread(target=sample)
sampler.start()
for _ in range(10):
    s.matmul(a, b)
done.set()
sampler.join()
seen = seen[0]
a64x64, b64x64 = np.ascontiguousarray(a[:64, :64]), np.ascontiguousarray(b[:64, :64])
batched = s.batched_matmul(np.repeat(a64x64[None], 2048, 0), b64x64[None])
ok = ok and np.array_equal(batched[5], s.matmul(a64x64, b64x64))
print(int(ok), workers(), seen, len(os.sched_getaffinity(0)))
"""


def run_restricted(cpus):
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), ",".join(map(str, cpus))],
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    ok, workers, running, allowed = map(int, proc.stdout.split())
    assert allowed == len(cpus)
    return bool(ok), workers, running


def usable_cpus(count):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < count:
        pytest.skip(f"needs {count} processors")
    # The last ones: other tests and processes tend to start on the first.
    return cpus[-count:]


def test_one_processor_starts_no_worker_and_multiplies_correctly():
    ok, workers, running = run_restricted(usable_cpus(1))
    assert ok
    assert workers == 0
    # Only the caller ever runs sorn's work.
    assert 1 <= running <= 1


def test_two_processors_run_at_most_two_threads():
    ok, workers, running = run_restricted(usable_cpus(2))
    assert ok
    # One worker besides the caller.
    assert workers == 1
    assert 1 <= running <= 2
