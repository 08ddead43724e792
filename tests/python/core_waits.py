"""How long this process's threads waited for a core, and a bounded wait
for a forked child.

Under a CPU hog (make stress) the scheduler was seen to keep every thread of
a test process off the cores for up to 9 s at a stretch: no time limit of a
call can shorten that. A bound on a call's wall time is therefore checked on
the wall time less what the process's threads waited for a core meanwhile
(each thread's run-queue wait, from /proc/self/task/*/schedstat). On a quiet
machine that wait is near zero and the bound is the wall-time bound.
"""

import os
import threading
import time

# Set by make stress (tests/stress/run.py) for the tests it runs under its hog.
UNDER_HOG = os.environ.get("CLOUD_SDK_UNDER_HOG") == "1"


def _wait_ns(tid):
    """A thread's run-queue wait so far, in ns; None once it has ended, or
    where the kernel keeps no scheduler statistics."""
    try:
        with open("/proc/self/task/%s/schedstat" % tid) as f:
            return int(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        return None


def _thread_waits():
    waits = {tid: _wait_ns(tid) for tid in os.listdir("/proc/self/task")}
    return {tid: ns for tid, ns in waits.items() if ns is not None}


def this_thread_waited():
    """Seconds the calling thread has waited for a core since it started."""
    return (_wait_ns(threading.get_native_id()) or 0) / 1e9


class Stopwatch:
    """Started when made; read() gives (wall seconds, seconds of them the
    process's threads spent waiting for a core, all threads together)."""

    def __init__(self):
        self._waits = _thread_waits()
        self._t0 = time.monotonic()

    def read(self):
        took = time.monotonic() - self._t0
        # Threads that ended meanwhile, and a reused thread id, count nothing:
        # the allowance errs short.
        waited = sum(max(0, ns - self._waits.get(tid, 0)) for tid, ns in _thread_waits().items())
        return took, waited / 1e9


def run_in_child(body, timeout=120.0):
    """Runs body() in a forked child; its return text, or what went wrong."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = body()
        except BaseException as e:  # noqa: BLE001 - everything goes to the parent
            out = f"raised {type(e).__name__}: {e}"
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    deadline = time.monotonic() + timeout
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(r)
            return "the child hung"
        time.sleep(0.02)
    with os.fdopen(r, "rb") as f:
        return f.read().decode()
