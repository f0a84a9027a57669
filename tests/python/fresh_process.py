"""Source text shared by the tests that run sorn_python in a fresh interpreter.

The executor lives as long as its process, so the tests that count its
threads start a child interpreter and read the answer from its output. The
child needs `os` imported before this text.
"""

# workers(): how many "tavrel-worker-<i>" threads the process has.
WORKER_THREADS = """
def workers():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sum(n.startswith("tavrel-worker-") for n in names)
"""
