#!/usr/bin/env python3
"""Load against the loopback fake platform: many awaitable calls in flight,
then blocking calls from several threads for a while. Every call must
succeed with the whole answer; descriptors and RSS are measured once the
run is warm and again at its end, and printed.

    python3 bench/load.py [--async-calls 100000] [--in-flight 1000]
                          [--threads 8] [--seconds 60] [--json PATH]

`make load` runs the full size; tests/python/test_load.py runs the same code
with a small one. Exit status 1 when a call failed or returned a wrong answer.
"""

import argparse
import asyncio
import base64
import ctypes
import gc
import json
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for extra in (os.path.join(ROOT, "build", "python"), os.path.join(ROOT, "tests")):
    if extra not in sys.path:
        sys.path.insert(0, extra)

from _cloud_sdk import CloudSandboxClient, CloudSandboxProxyClient  # noqa: E402
from fakes.control import FakePlatform  # noqa: E402

SANDBOX_ID = "sb-load"
SANDBOX_PATH = "/v1/namespaces/default/sandboxes/" + SANDBOX_ID
SANDBOX = {"sandbox_id": SANDBOX_ID, "namespace": "default", "status": "running",
           "resources": {"cpus": 1, "memory_mb": 512, "disk_mb": 1024}}
FILE_PATH = "/api/v1/files"
FILE_BYTES = bytes(range(256)) * 16  # 4 KiB, every byte value
WARM_FRACTION = 0.1  # of the calls (awaitable) or of the time (blocking), not counted


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _libc():
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = _MallInfo2
        return libc
    except (OSError, AttributeError):
        return None


def heap_mib():
    """Bytes the C allocator has handed out and not had back (all arenas), or
    None without glibc's mallinfo2. This grows only with what is still held."""
    libc = _libc()
    if libc is None:
        return None
    info = libc.mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20


def figures():
    """Descriptors, threads, RSS, heap in use, Python's small blocks in use, and
    RSS once the allocator has given back the free pages it keeps for reuse (its
    arenas grow with the threads that freed into them; without glibc the same as
    RSS). Python keeps its small objects in arenas of its own, which the C heap
    figure does not count."""
    gc.collect()
    out = {"fds": open_fds(), "threads": len(os.listdir("/proc/self/task")), "rss_mib": rss_mib(),
           "heap_mib": heap_mib(), "py_blocks": sys.getallocatedblocks()}
    libc = _libc()
    if libc is not None:
        libc.malloc_trim(0)
    out["rss_trimmed_mib"] = rss_mib()
    return out


def at_rest():
    # A joined thread is still listed for a moment while it exits.
    time.sleep(0.2)
    return figures()


def script(fake):
    fake.script("GET", SANDBOX_PATH, {"json": SANDBOX})
    fake.script("GET", FILE_PATH, {"body_b64": base64.b64encode(FILE_BYTES).decode(),
                                   "headers": [["Content-Type", "application/octet-stream"]]})


def check(kind, result):
    """None when the answer is the whole, right one; else what is wrong."""
    if kind == "sandbox":
        trace_id, text = result
        if json.loads(text)["sandbox_id"] != SANDBOX_ID:
            return "wrong sandbox record: %r" % text[:100]
    elif result[1] != FILE_BYTES:
        return "file of %d bytes, not the %d sent" % (len(result[1]), len(FILE_BYTES))
    return None


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.failures = []  # (kind, text), the first few kept

    def add(self, kind, result=None, error=None):
        why = repr(error) if error is not None else check(kind, result)
        with self.lock:
            if why is None:
                self.ok += 1
            elif len(self.failures) < 20:
                self.failures.append((kind, why))
            else:
                self.failures.append(None)

    def failed(self):
        return len(self.failures)

    def merge(self, other):
        self.ok += other.ok
        self.failures += other.failures


def run_async(sandbox, proxy, calls, in_flight):
    """`calls` awaitable calls, `in_flight` at a time, alternating the two kinds."""
    tally = Tally()
    marks = {}

    async def main():
        next_call = 0

        async def worker():
            nonlocal next_call
            while next_call < calls:
                i = next_call
                next_call += 1
                kind = "sandbox" if i % 2 else "file"
                try:
                    if kind == "sandbox":
                        result = await sandbox.get_sandbox_json_async(SANDBOX_ID)
                    else:
                        result = await proxy.read_file_bytes_async("/workspace/load.bin")
                    tally.add(kind, result)
                except Exception as e:  # noqa: B902: every failure is counted
                    tally.add(kind, error=e)

        t0 = time.monotonic()
        await asyncio.gather(*[worker() for _ in range(in_flight)])
        marks["seconds"] = time.monotonic() - t0

    asyncio.run(main())
    return tally, marks


def run_threads(sandbox, proxy, threads, seconds):
    """`threads` threads making blocking calls for `seconds`."""
    tally = Tally()
    marks = {}
    start = time.monotonic()
    stop_at = start + seconds
    barrier = threading.Barrier(threads + 1)

    def loop(n):
        barrier.wait()
        i = n
        while time.monotonic() < stop_at:
            kind = "sandbox" if i % 2 else "file"
            i += 1
            try:
                if kind == "sandbox":
                    result = sandbox.get_sandbox_json(SANDBOX_ID)
                else:
                    result = proxy.read_file_bytes("/workspace/load.bin")
                tally.add(kind, result)
            except Exception as e:  # noqa: B902
                tally.add(kind, error=e)

    workers = [threading.Thread(target=loop, args=(n,)) for n in range(threads)]
    for t in workers:
        t.start()
    barrier.wait()
    for t in workers:
        t.join()
    marks["seconds"] = time.monotonic() - start
    return tally, marks


def shown(f):
    heap = "" if f["heap_mib"] is None else ", heap in use %.1f MiB" % f["heap_mib"]
    return "%d descriptors, %d threads, RSS %.1f MiB (%.1f MiB trimmed)%s, %d Python blocks" % (
        f["fds"], f["threads"], f["rss_mib"], f["rss_trimmed_mib"], heap, f["py_blocks"])


def report(name, tally, marks):
    warm, end = marks["warm"], marks["end"]
    line = ("%s: %d calls ok, %d failed (%.0f calls/s after the warm-up); after warm-up: %s; "
            "at the end: %s" % (name, tally.ok, tally.failed(),
                                marks["calls"] / max(marks["seconds"], 1e-9), shown(warm), shown(end)))
    print(line, flush=True)
    for f in tally.failures:
        if f is not None:
            print("  failed %s: %s" % f, flush=True)
    return {"name": name, "ok": tally.ok, "failed": tally.failed(), "seconds": marks["seconds"],
            "warm": warm, "end": end}


def run(async_calls, in_flight, threads, seconds, fake=None):
    def run_async_part(sandbox, proxy, calls):
        return run_async(sandbox, proxy, max(1, int(calls)), in_flight)

    def run_threads_part(sandbox, proxy, secs):
        return run_threads(sandbox, proxy, threads, secs)

    """Both parts against one fake; their reports. Starts the fake unless given."""
    own = fake is None
    if own:
        fake = FakePlatform().start()
    try:
        script(fake)
        sandbox = CloudSandboxClient(fake.base_url, api_key="key-load")
        proxy = sandbox.connect_proxy(fake.base_url, SANDBOX_ID)
        # The runtime and the first connections are made before anything counts.
        check("sandbox", sandbox.get_sandbox_json(SANDBOX_ID))
        out = []
        for name, part, size in (("awaitable", run_async_part, async_calls),
                                 ("blocking", run_threads_part, seconds)):
            # The first tenth warms the pools and the allocator; the figures
            # are taken at rest after it and after the rest.
            warm_tally, _ = part(sandbox, proxy, size * WARM_FRACTION)
            warm = at_rest()
            tally, marks = part(sandbox, proxy, size * (1 - WARM_FRACTION))
            marks["calls"] = tally.ok + tally.failed()
            tally.merge(warm_tally)
            marks["warm"], marks["end"] = warm, at_rest()
            out.append(report(name, tally, marks))
        return out
    finally:
        if own:
            fake.stop()


def main():
    ap = argparse.ArgumentParser(description="Load against the loopback fake platform.")
    ap.add_argument("--async-calls", type=int, default=100_000)
    ap.add_argument("--in-flight", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    out = run(args.async_calls, args.in_flight, args.threads, args.seconds)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=2)
    return 1 if any(r["failed"] for r in out) else 0


if __name__ == "__main__":
    sys.exit(main())
