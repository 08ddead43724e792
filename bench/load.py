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
WARM_FRACTION = 0.1  # of the calls (awaitable) or of the time (blocking)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def figures():
    return {"fds": open_fds(), "threads": len(os.listdir("/proc/self/task")), "rss_mib": rss_mib()}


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


def run_async(sandbox, proxy, calls, in_flight):
    """`calls` awaitable calls, `in_flight` at a time, alternating the two kinds."""
    tally = Tally()
    marks = {}
    warm_at = max(1, int(calls * WARM_FRACTION))

    async def main():
        next_call = 0
        done = 0

        async def worker():
            nonlocal next_call, done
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
                done += 1
                if done == warm_at:
                    marks["warm"] = figures()

        t0 = time.monotonic()
        await asyncio.gather(*[worker() for _ in range(in_flight)])
        marks["seconds"] = time.monotonic() - t0

    asyncio.run(main())
    marks["end"] = figures()
    return tally, marks


def run_threads(sandbox, proxy, threads, seconds):
    """`threads` threads making blocking calls for `seconds`."""
    tally = Tally()
    marks = {}
    start = time.monotonic()
    stop_at = start + seconds
    warm_at = start + seconds * WARM_FRACTION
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
    time.sleep(max(0.0, warm_at - time.monotonic()))
    marks["warm"] = figures()
    for t in workers:
        t.join()
    marks["seconds"] = time.monotonic() - start
    marks["end"] = figures()
    return tally, marks


def report(name, tally, marks):
    warm, end = marks["warm"], marks["end"]
    line = ("%s: %d calls ok, %d failed in %.1f s (%.0f calls/s); after warm-up: %d descriptors, "
            "%d threads, RSS %.1f MiB; at the end: %d descriptors, %d threads, RSS %.1f MiB "
            "(%+.1f MiB)" % (name, tally.ok, tally.failed(), marks["seconds"],
                             (tally.ok + tally.failed()) / max(marks["seconds"], 1e-9),
                             warm["fds"], warm["threads"], warm["rss_mib"], end["fds"],
                             end["threads"], end["rss_mib"], end["rss_mib"] - warm["rss_mib"]))
    print(line, flush=True)
    for f in tally.failures:
        if f is not None:
            print("  failed %s: %s" % f, flush=True)
    return {"name": name, "ok": tally.ok, "failed": tally.failed(), "seconds": marks["seconds"],
            "warm": warm, "end": end}


def run(async_calls, in_flight, threads, seconds, fake=None):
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
        out = [report("awaitable", *run_async(sandbox, proxy, async_calls, in_flight))]
        out.append(report("blocking", *run_threads(sandbox, proxy, threads, seconds)))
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
