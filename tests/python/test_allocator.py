"""The memory allocator seen from Python.

Each check runs in a fresh interpreter, since the allocator reads its
options once per process: with KALDURINE_PURGE_CADENCE_MS set, the first
parallel call (which allocates the executor's deque storage) starts a thread
named "kaldurine-decay"; without it no such thread exists. A child forked
from a process that has allocated must allocate, compute in parallel and
exit cleanly. The profiler is not part of the module's table.
"""
import os
import subprocess
import sys
import textwrap

import pytest

import sorn_python

PARALLEL_CALL = """
import numpy as np
import sorn_python
# Large enough to run on the executor's workers.
a = np.ones((8192, 8192), dtype=np.float32)
b = np.full((8192, 8192), 2.0, dtype=np.float32)
out = sorn_python.add(a, b)
assert out.shape == (8192, 8192) and float(out[0, 0]) == 3.0 and float(out[-1, -1]) == 3.0
"""

THREAD_NAMES = """
import glob
names = []
for path in glob.glob('/proc/self/task/*/comm'):
    try:
        with open(path) as f:
            names.append(f.read().strip())
    except OSError:
        pass
print(','.join(sorted(names)))
"""


def run_python(code, extra_env=None, drop=()):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KALDURINE_")}
    for name in drop:
        env.pop(name, None)
    env.update(extra_env or {})
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("cadence, expected", [("250", True), (" +250 ", True), (None, False), ("0", False),
                                               ("-250", False), ("250ms", False)])
def test_decay_thread_follows_the_purge_cadence(cadence, expected):
    env = {} if cadence is None else {"KALDURINE_PURGE_CADENCE_MS": cadence}
    out = run_python(PARALLEL_CALL + THREAD_NAMES, env)
    names = out.strip().splitlines()[-1].split(",")
    assert any(n.startswith("tavrel-worker") for n in names), names
    assert ("kaldurine-decay" in names) == expected, names


def test_no_decay_thread_before_the_first_allocation():
    out = run_python("import sorn_python\n" + THREAD_NAMES, {"KALDURINE_PURGE_CADENCE_MS": "250"})
    assert "kaldurine-decay" not in out.strip().split(",")


FORK_CHECK = PARALLEL_CALL + """
import multiprocessing as mp

def child(queue):
    import numpy as np
    import sorn_python
    a = np.arange(4096 * 4096, dtype=np.float32).reshape(4096, 4096)
    b = np.ones((4096, 4096), dtype=np.float32)
    out = sorn_python.add(a, b)
    queue.put(bool(np.array_equal(out, a + b)))

ctx = mp.get_context("fork")
results = []
for _ in range(2):
    queue = ctx.Queue()
    proc = ctx.Process(target=child, args=(queue,))
    proc.start()
    results.append(queue.get(timeout=120))
    proc.join(timeout=120)
    results.append(proc.exitcode)
print(results)
"""


@pytest.mark.parametrize("env", [{}, {"KALDURINE_PURGE_CADENCE_MS": "1"}])
def test_forked_child_allocates_and_runs_parallel_work(env):
    out = run_python(FORK_CHECK, env)
    assert out.strip().splitlines()[-1] == "[True, 0, True, 0]"


def test_profiler_is_not_in_the_module_table():
    assert len(sorn_python.__all__) == 31
    assert not any("prof" in name or "leak" in name for name in sorn_python.__all__)


def test_profiling_options_leave_results_unchanged():
    code = PARALLEL_CALL + """
import numpy as np
x = np.arange(3000 * 3000, dtype=np.float32).reshape(3000, 3000)
y = np.full((3000, 3000), 0.5, dtype=np.float32)
assert np.array_equal(sorn_python.mul(x, y), x * y)
print("ok")
"""
    out = run_python(code, {"KALDURINE_PROF": "1", "KALDURINE_PROF_SAMPLE_INTERVAL": "4096",
                            "KALDURINE_LEAK_DETECTOR": "true", "KALDURINE_MAX_RETAINED_SEGMENTS": "0"})
    assert out.strip().splitlines()[-1] == "ok"
