#!/usr/bin/env python3
"""Benchmarks of the native module against well-known clients, on loopback.

Starts nginx (Debian's nginx-light) from a generated configuration in a
temporary directory, on a free 127.0.0.1 port, with two workers and
keep-alive, serving a fixed sandbox record, a large static file and an
event-stream file of 100,000 events. Then measures:

  (a) blocking GET loops from 1 and 8 threads: requests (one Session), httpx
      (one Client), a plain libcurl loop (curl_loop.c, one easy handle per
      thread), _cloud_sdk;
  (b) awaitable GETs (10,000, 256 in flight): aiohttp, httpx, _cloud_sdk;
  (c) streams: the server's own rate (curl to /dev/null) for the large file
      and the event stream, a reference row (the event stream split into one
      str per event by Python, in memory), httpx and aiohttp doing the same
      work as _cloud_sdk (the file into one bytes; the stream's events decoded
      and re-encoded, one str each), and _cloud_sdk's rate and peak memory,
      each measured in a child process of its own; every row is the best of
      three runs (with the highest peak of the three).

  (d) hashing and chunking a worktree of mixed file sizes (bench/ingest_bench.py)
      against sha256sum on all cores and against git add.

  (e) the Image Service context archive of a 1 GiB build-context tree
      (bench/context_bench.py) against GNU tar -c of the same tree.

  (f) a native filesystem read of the large file in ranged parts from nginx,
      its read plan from the fake storage service (bench/native_fs_bench.py),
      against curl fetching the same parts in parallel.

Each figure is printed as a ratio to its comparison plus the absolute value,
with the target beside it, and all results go to bench/results/*.json.
_cloud_sdk rows whose methods are not built yet print "not available yet".

    python3 bench/run.py [--calls N] [--async-calls N] [--seconds S]
                         [--big-mib M] [--events N] [--ingest-mib M] [--context-mib M]
                         [--only a,b,c,d,e,f]
"""

import argparse
import asyncio
import importlib
import importlib.util
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import context_bench  # noqa: E402  (group e, beside this file)
import ingest_bench  # noqa: E402  (group d, beside this file)
import native_fs_bench  # noqa: E402  (group f)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
RESULTS = os.path.join(BENCH, "results")
for extra in (os.path.join(ROOT, "build", "python"), os.path.join(ROOT, "tests")):
    if extra not in sys.path:
        sys.path.insert(0, extra)
from fakes.sandbox_record import sandbox_record  # noqa: E402  (the tests' one full record)

SANDBOX_ID = "sb-bench"
SANDBOX_PATH = f"/v1/namespaces/default/sandboxes/{SANDBOX_ID}"
BIG_PATH = "/static/big.bin"
SSE_PATH = "/api/v1/processes/100/output/follow"
FILES_PATH = "/api/v1/files"  # answers with the large file whatever the query
NOT_AVAILABLE = "not available yet"

SANDBOX_RECORD = sandbox_record(
    sandbox_id=SANDBOX_ID, namespace="default", image="python:3.11",
    resources={"cpus": 2.0, "memory_mb": 4096, "disk_mb": 10240}, timeout_secs=3600,
    created_at="2026-01-01T00:00:00Z", name="bench")


class NotAvailable(Exception):
    """A client or method that is not built (or not installed) yet."""


# ---------------------------------------------------------------------------
# nginx


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, big_mib, events):
        self.big_mib = big_mib
        self.events = events
        self.dir = None
        self.proc = None
        self.port = None

    def __enter__(self):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(binary):
            raise SystemExit("bench: nginx not found; `make setup` installs nginx-light")
        try:
            return self._start(binary)
        except BaseException:
            self.__exit__()  # no stray server, no large file left in the temporary directory
            raise

    def _start(self, binary):
        self.dir = tempfile.mkdtemp(prefix="cloud-sdk-bench-")
        os.chmod(self.dir, 0o755)  # workers may run as another user
        self._write_content()
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self._config())
        self.proc = subprocess.Popen([binary, "-c", conf, "-p", self.dir, "-e",
                                      os.path.join(self.dir, "error.log")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                raise SystemExit(f"bench: nginx stopped: {self.proc.stderr.read().decode()}"
                                 f"{self._log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("bench: nginx did not start listening" + self._log())
                time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self.proc.stderr.close()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def _log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return "\n" + f.read()[-2000:]
        except OSError:
            return ""

    def _write_content(self):
        with open(os.path.join(self.dir, "sandbox.json"), "w") as f:
            json.dump(SANDBOX_RECORD, f, separators=(",", ":"))
        os.makedirs(os.path.join(self.dir, "static"))
        chunk = os.urandom(1 << 20)
        with open(os.path.join(self.dir, "static", "big.bin"), "wb") as f:
            for _ in range(self.big_mib):
                f.write(chunk)
        with open(os.path.join(self.dir, "events.sse"), "w") as f:
            for i in range(self.events):
                f.write('data: {"line":"output line %d of the benchmark process","timestamp":%d,'
                        '"stream":"stdout"}\n\n' % (i, 1700000000000 + i))
        for name in ("sandbox.json", "events.sse", "static/big.bin"):
            os.chmod(os.path.join(self.dir, name), 0o644)
        os.chmod(os.path.join(self.dir, "static"), 0o755)

    def _config(self):
        d = self.dir
        user = "user root;\n" if os.geteuid() == 0 else ""
        return f"""{user}worker_processes 2;
daemon off;
master_process on;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 2048; }}
http {{
    access_log off;
    client_body_temp_path {d}/client_body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 120s;
    keepalive_requests 100000000;
    server {{
        listen 127.0.0.1:{self.port} backlog=1024;
        server_name _;
        location = {SANDBOX_PATH} {{
            types {{ }}
            default_type application/json;
            alias {d}/sandbox.json;
        }}
        location = {SSE_PATH} {{
            types {{ }}
            default_type text/event-stream;
            alias {d}/events.sse;
        }}
        location = {FILES_PATH} {{
            types {{ }}
            default_type application/octet-stream;
            alias {d}/static/big.bin;
        }}
        location /static/ {{
            types {{ }}
            default_type application/octet-stream;
            root {d};
        }}
        location / {{ return 404; }}
    }}
}}
"""

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"


# ---------------------------------------------------------------------------
# helpers


def percentiles(lat_s):
    if not lat_s:
        return {}
    s = sorted(lat_s)

    def pick(p):
        return s[int(p * (len(s) - 1) + 0.5)] * 1e6
    return {"p50_us": round(pick(0.50), 1), "p90_us": round(pick(0.90), 1),
            "p99_us": round(pick(0.99), 1)}


def blocking_loop(call, threads, calls, seconds):
    """Runs call() up to `calls` times per thread, for at most `seconds`, after
    one unmeasured call per thread that opens its connection."""
    lat = [[] for _ in range(threads)]
    errors = []
    barrier = threading.Barrier(threads + 1)

    def work(mine):
        try:
            call()
        except Exception as e:
            errors.append(e)
        barrier.wait()
        if errors:
            return
        deadline = time.perf_counter() + seconds
        try:
            for _ in range(calls):
                t0 = time.perf_counter()
                if t0 > deadline:
                    break
                call()
                mine.append(time.perf_counter() - t0)
        except Exception as e:  # one failure stops the row; never counted as a result
            errors.append(e)

    ts = [threading.Thread(target=work, args=(lat[i],)) for i in range(threads)]
    for t in ts:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in ts:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    flat = [x for part in lat for x in part]
    return {"calls": len(flat), "seconds": round(elapsed, 4),
            "calls_per_s": round(len(flat) / elapsed, 1), **percentiles(flat)}


def set_ratio(row, value, base, of, target=None):
    """Keeps the row's ratio (and its target) with the row, so that the saved
    results hold what is printed; returns the printed form."""
    row["ratio_of"] = of
    if target:
        row["target"] = target
    if not base:
        row["ratio"] = None
        return "n/a"
    row["ratio"] = round(value / base, 4)
    return f"{value / base:.2f}x"


def is_not_implemented(exc):
    if isinstance(exc, (NotImplementedError, NotAvailable)):
        return True
    return "not implemented" in str(exc).lower()


def sdk_class(name, *methods):
    """A class of _cloud_sdk that offers the methods; NotAvailable while it does not."""
    try:
        mod = importlib.import_module("_cloud_sdk")
    except ImportError as e:
        raise NotAvailable(f"_cloud_sdk cannot be imported: {e}") from None
    cls = getattr(mod, name, None)
    if cls is None:
        raise NotAvailable(f"_cloud_sdk has no {name}")
    for m in methods:
        if not hasattr(cls, m):
            raise NotAvailable(f"{name} has no {m}")
    return cls


def probe(make_call):
    """The call when it works; NotAvailable when the module does not offer it yet."""
    try:
        call = make_call()
        call()
    except Exception as e:
        if is_not_implemented(e):
            raise NotAvailable(str(e)) from None
        raise
    return call


INSTALL_ERRORS = {}  # package -> why it is not available


def ensure_packages(*names):
    """Installs the missing packages with pip, before any of them is imported (an
    install may upgrade a shared dependency that must not be loaded yet)."""
    missing = [n for n in names if importlib.util.find_spec(n) is None]
    if missing:
        print(f"installing {' '.join(missing)} with pip for the benchmark ...", flush=True)
        r = subprocess.run([sys.executable, "-m", "pip", "install", "-q",
                            "--disable-pip-version-check", *missing],
                           capture_output=True, text=True)
        importlib.invalidate_caches()
        if r.returncode != 0:
            for n in missing:
                INSTALL_ERRORS[n] = f"pip could not install {n}: {r.stderr.strip()[-300:]}"


def build_curl_loop(workdir):
    exe = os.path.join(workdir, "curl_loop")
    src = os.path.join(BENCH, "curl_loop.c")
    r = subprocess.run(["cc", "-O2", "-o", exe, src, "-lcurl", "-lpthread"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise NotAvailable(f"cc could not build curl_loop.c: {r.stderr.strip()[-300:]}")
    return exe


# ---------------------------------------------------------------------------
# (a) blocking loops


ROUNDS = 3  # rounds of the libcurl and _cloud_sdk loops, taken in turn


def best_round(runs):
    """The round with the lowest p50; a failed round makes the row that failure."""
    for r in runs:
        if "p50_us" not in r:
            return r
    best = dict(min(runs, key=lambda r: r["p50_us"]))
    best["rounds"] = len(runs)
    return best


def bench_blocking(ng, args, workdir):
    url = ng.url(SANDBOX_PATH)
    rows = {}
    try:
        exe = build_curl_loop(workdir)
    except NotAvailable as e:
        exe = None
        curl_error = str(e)

    def curl_round(threads):
        if not exe:
            return {"error": curl_error}
        r = subprocess.run([exe, url, str(threads), str(args.calls), str(args.seconds)],
                           capture_output=True, text=True, timeout=args.seconds + 60)
        if r.returncode != 0:
            return {"error": (r.stderr or r.stdout).strip()}
        return json.loads(r.stdout)

    for threads in (1, 8):
        group = {}
        try:
            cls = sdk_class("CloudSandboxClient", "get_sandbox_json")

            def make():
                client = cls(ng.url())
                return lambda: client.get_sandbox_json(SANDBOX_ID)
            sdk_call = probe(make)
            sdk_missing = None
        except NotAvailable:
            sdk_call, sdk_missing = None, {"status": NOT_AVAILABLE}
        except Exception as e:
            sdk_call, sdk_missing = None, {"error": f"{type(e).__name__}: {e}"}

        # The two loops take turns, so that a change in the machine's speed
        # during the run reaches both; each row is its best round.
        curl_runs, sdk_runs = [], []
        for _ in range(ROUNDS):
            curl_runs.append(curl_round(threads))
            if sdk_call:
                try:
                    sdk_runs.append(blocking_loop(sdk_call, threads, args.calls, args.seconds))
                except Exception as e:
                    sdk_runs.append({"error": f"{type(e).__name__}: {e}"})
        group["libcurl"] = best_round(curl_runs)

        try:
            import requests
            session = requests.Session()
            adapter = requests.adapters.HTTPAdapter(pool_connections=1, pool_maxsize=threads)
            session.mount("http://", adapter)

            def get():
                r = session.get(url)
                r.raise_for_status()
                r.content
            try:
                group["requests"] = blocking_loop(get, threads, args.calls, args.seconds)
            finally:
                session.close()
        except Exception as e:
            group["requests"] = {"error": f"{type(e).__name__}: {e}"}

        try:
            if "httpx" in INSTALL_ERRORS:
                raise NotAvailable(INSTALL_ERRORS["httpx"])
            import httpx
            limits = httpx.Limits(max_connections=threads, max_keepalive_connections=threads)
            with httpx.Client(limits=limits) as hx:
                def hx_get():
                    r = hx.get(url)
                    r.raise_for_status()
                group["httpx"] = blocking_loop(hx_get, threads, args.calls, args.seconds)
        except Exception as e:
            group["httpx"] = {"error": f"{type(e).__name__}: {e}"}

        group["_cloud_sdk get_sandbox_json"] = best_round(sdk_runs) if sdk_call else sdk_missing
        rows[f"{threads} thread{'s' if threads > 1 else ''}"] = group
    return rows


BLOCKING_PEERS = ("requests", "httpx")  # the Python clients a user would take instead


def faster_peer(group, peers, key):
    """(name, row) of the peer with the highest `key`, or (None, None) when none has one."""
    rows = [(n, group[n]) for n in peers if key in group.get(n, {})]
    return max(rows, key=lambda nr: nr[1][key]) if rows else (None, None)


def set_peer_ratio(row, value, peer_name, peer_value, of, target=None):
    """The row's second ratio, to the faster Python peer; returns the printed form."""
    row["peer"] = peer_name
    row["peer_ratio_of"] = of
    if target:
        row["peer_target"] = target
    if not peer_value:
        row["peer_ratio"] = None
        return "n/a"
    row["peer_ratio"] = round(value / peer_value, 4)
    return f"{value / peer_value:.2f}x"


def report_blocking(rows):
    print("\n(a) blocking GET of a sandbox record; ratio = p50 latency / libcurl's p50"
          f"\n    (libcurl and _cloud_sdk: the best of {ROUNDS} rounds, taken in turn)")
    for group_name, group in rows.items():
        base = group.get("libcurl", {})
        print(f"  {group_name}:")
        for name, r in group.items():
            goal = "within 1.5x of libcurl" if name.startswith("_cloud_sdk") else None
            target = f"  [target: {goal}]" if goal else ""
            if "p50_us" not in r:
                print(f"    {name:32} {r.get('status') or 'error: ' + r.get('error', '?')}{target}")
                continue
            ratio = set_ratio(r, r["p50_us"], base.get("p50_us"), "p50 latency / libcurl's p50",
                              goal)
            print(f"    {name:32} {ratio:>7}  {r['calls_per_s']:>9.0f} calls/s  "
                  f"p50 {r['p50_us']:.0f} us  p90 {r['p90_us']:.0f} us  p99 {r['p99_us']:.0f} us"
                  f"{target}")
            if name.startswith("_cloud_sdk"):
                peer, peer_row = faster_peer(group, BLOCKING_PEERS, "calls_per_s")
                goal = ">= 5x the faster Python peer's calls/s" if group_name == "8 threads" \
                    else None
                shown = set_peer_ratio(r, r["calls_per_s"], peer,
                                       peer_row and peer_row["calls_per_s"],
                                       "calls/s / the faster Python peer's calls/s", goal)
                print(f"    {'':32} {shown:>7}  the calls/s of {peer or 'no Python peer'}"
                      f"{f'  [target: {goal}]' if goal else ''}")


# ---------------------------------------------------------------------------
# (b) awaitable GETs


async def run_concurrent(fetch, total, in_flight, seconds):
    sem = asyncio.Semaphore(in_flight)
    done = 0
    deadline = time.perf_counter() + seconds

    async def one():
        nonlocal done
        async with sem:
            if time.perf_counter() > deadline:
                return
            await fetch()
            done += 1

    start = time.perf_counter()
    await asyncio.gather(*(one() for _ in range(total)))
    elapsed = time.perf_counter() - start
    return {"calls": done, "in_flight": in_flight, "seconds": round(elapsed, 4),
            "calls_per_s": round(done / elapsed, 1)}


def bench_async(ng, args):
    url = ng.url(SANDBOX_PATH)
    rows = {}

    async def with_aiohttp(aiohttp):
        conn = aiohttp.TCPConnector(limit=args.in_flight)
        async with aiohttp.ClientSession(connector=conn) as session:
            async def fetch():
                async with session.get(url) as r:
                    r.raise_for_status()
                    await r.read()
            await fetch()
            return await run_concurrent(fetch, args.async_calls, args.in_flight, args.seconds)

    async def with_httpx(httpx):
        limits = httpx.Limits(max_connections=args.in_flight,
                              max_keepalive_connections=args.in_flight)
        async with httpx.AsyncClient(limits=limits) as client:
            async def fetch():
                r = await client.get(url)
                r.raise_for_status()
            await fetch()
            return await run_concurrent(fetch, args.async_calls, args.in_flight, args.seconds)

    for name, runner in (("aiohttp", with_aiohttp), ("httpx", with_httpx)):
        try:
            if name in INSTALL_ERRORS:
                raise NotAvailable(INSTALL_ERRORS[name])
            rows[name] = asyncio.run(runner(importlib.import_module(name)))
        except NotAvailable as e:
            rows[name] = {"error": str(e)}
        except Exception as e:
            rows[name] = {"error": f"{type(e).__name__}: {e}"}

    async def with_sdk(client):
        async def fetch():
            await client.get_sandbox_json_async(SANDBOX_ID)
        return await run_concurrent(fetch, args.async_calls, args.in_flight, args.seconds)

    name = "_cloud_sdk get_sandbox_json_async"
    try:
        cls = sdk_class("CloudSandboxClient", "get_sandbox_json_async")
        try:
            client = cls(ng.url())

            async def first():
                await client.get_sandbox_json_async(SANDBOX_ID)
            asyncio.run(first())
        except Exception as e:
            if is_not_implemented(e):
                raise NotAvailable(str(e)) from None
            raise
        rows[name] = asyncio.run(with_sdk(client))
    except NotAvailable:
        rows[name] = {"status": NOT_AVAILABLE}
    except Exception as e:
        rows[name] = {"error": f"{type(e).__name__}: {e}"}
    return rows


def report_async(rows, args):
    print(f"\n(b) {args.async_calls} awaitable GETs, {args.in_flight} in flight; "
          "ratio = throughput / aiohttp's")
    base = rows.get("aiohttp", {}).get("calls_per_s")
    for name, r in rows.items():
        goal = ">= 3x aiohttp" if name.startswith("_cloud_sdk") else None
        target = f"  [target: {goal}]" if goal else ""
        if "calls_per_s" not in r:
            print(f"    {name:36} {r.get('status') or 'error: ' + r.get('error', '?')}{target}")
            continue
        ratio = set_ratio(r, r["calls_per_s"], base, "calls/s / aiohttp's calls/s", goal)
        print(f"    {name:36} {ratio:>7}  {r['calls_per_s']:>9.0f} calls/s  "
              f"({r['calls']} calls in {r['seconds']:.2f} s){target}")


# ---------------------------------------------------------------------------
# (c) streams

# The start of every child that measures its own peak RSS (here and in
# native_fs_bench.py).
PEAK_CHILD_PRELUDE = r"""
import json, os, sys, time
sys.path.insert(0, os.environ["BENCH_MODULE_DIR"])

def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")

def reset_peak():
    # The high-water mark (VmHWM) back to the current RSS, so that it shows this
    # call's own peak; ru_maxrss cannot be reset and carries the parent's peak
    # over fork+exec.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    if status_kib("VmHWM") > status_kib("VmRSS") + 1024:
        raise RuntimeError("the peak RSS cannot be reset here (/proc/self/clear_refs)")
"""

CHILD = PEAK_CHILD_PRELUDE + r"""
def result_size(value):
    # The in-memory size of what the call hands back.
    if isinstance(value, tuple):
        return sum(result_size(v) for v in value)
    if isinstance(value, list):
        return sys.getsizeof(value) + sum(sys.getsizeof(v) for v in value)
    return sys.getsizeof(value)

def split_events(text):
    # What a Python client does with the stream to hand back one str per event:
    # split the events, decode each event's data and write it out again.
    out = []
    for block in text.split("\n\n"):
        data = [line[5:].lstrip(" ") for line in block.split("\n") if line.startswith("data:")]
        if data:
            out.append(json.dumps(json.loads("\n".join(data)), separators=(",", ":")))
    return out

def httpx_follow(url):
    with httpx.Client(timeout=None) as c, c.stream("GET", url) as r:
        r.raise_for_status()
        return ("", split_events(b"".join(r.iter_bytes()).decode("utf-8")))

def httpx_read(url):
    with httpx.Client(timeout=None) as c:
        r = c.get(url)
        r.raise_for_status()
        return ("", r.content)

def aiohttp_call(url, follow):
    async def run():
        async with aiohttp.ClientSession() as s, s.get(url) as r:
            r.raise_for_status()
            if not follow:
                return ("", await r.read())
            parts = []
            async for chunk in r.content.iter_any():
                parts.append(chunk)
            return ("", split_events(b"".join(parts).decode("utf-8")))
    return asyncio.run(run())

kind, base_url = sys.argv[1], sys.argv[2]
FILE_URL = base_url + "/api/v1/files?path=%2Fbench%2Fbig.bin"
SSE_URL = base_url + "/api/v1/processes/100/output/follow"
PEERS = {"httpx read body": lambda: httpx_read(FILE_URL),
         "aiohttp read body": lambda: aiohttp_call(FILE_URL, False),
         "httpx follow + json per event": lambda: httpx_follow(SSE_URL),
         "aiohttp follow + json per event": lambda: aiohttp_call(SSE_URL, True)}
try:
    if kind in PEERS:
        # Imported before the clock starts, as a long-lived program would have them.
        import asyncio, aiohttp, httpx
        call = PEERS[kind]
        family = "read_file_bytes" if "read" in kind else "follow_output_json"
    else:
        import _cloud_sdk as mod
        cls = getattr(mod, "CloudSandboxProxyClient", None)
        if cls is None or not hasattr(cls, kind):
            raise NotImplementedError(f"CloudSandboxProxyClient.{kind} is not built yet")
        client = cls(base_url, "sb-bench")
        call = {"read_file_bytes": lambda: client.read_file_bytes("/bench/big.bin"),
                "follow_output_json": lambda: client.follow_output_json("100")}[kind]
        family = kind
    reset_peak()
    base = status_kib("VmRSS")
    t0 = time.perf_counter()
    value = call()
    seconds = time.perf_counter() - t0
    peak = status_kib("VmHWM")
except Exception as e:
    na = isinstance(e, (NotImplementedError, ImportError)) or \
        "not implemented" in str(e).lower()
    print(json.dumps({"not_available" if na else "error": f"{type(e).__name__}: {e}"}))
    sys.exit(0)
items = len(value[1]) if isinstance(value, tuple) and len(value) > 1 else None
print(json.dumps({"seconds": seconds, "baseline_rss_kib": base, "peak_rss_kib": peak,
                  "result_bytes": result_size(value), "items": items,
                  "payload_bytes": len(value[1]) if family == "read_file_bytes" else None}))
"""


SPLIT_ROW = "reference: str.split of it in memory"
SPLIT_CHILD = r"""
import json, sys, time
with open(sys.argv[1], "rb") as f:
    data = f.read()
t0 = time.perf_counter()
items = data.decode("utf-8").split("\n\n")
seconds = time.perf_counter() - t0
print(json.dumps({"bytes": len(data), "items": len(items), "seconds": seconds}))
"""


def curl_rate(url):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w",
                        "%{http_code} %{size_download} %{time_total}", url],
                       capture_output=True, text=True, timeout=300)
    code, size, total = r.stdout.split()
    if r.returncode != 0 or code != "200":
        raise RuntimeError(f"curl {url}: exit {r.returncode}, status {code}")
    size, total = int(size), float(total)
    return {"bytes": size, "seconds": round(total, 4), "mib_per_s": round(size / total / 2**20, 1)}


# The Python clients a user would take instead, per _cloud_sdk stream row, with
# the target of that row against the faster of them.
PEER_ROWS = {"read_file_bytes": ("httpx read body", "aiohttp read body"),
             "follow_output_json": ("httpx follow + json per event",
                                    "aiohttp follow + json per event")}
PEER_GOALS = {"read_file_bytes": (1.5, ">= 1.5x the faster Python peer, peak RSS growth <= 1.2x "
                                       "the result"),
              "follow_output_json": (3.0, ">= 3x the faster Python peer")}


def incomplete_stream(kind, out, server_bytes, events):
    """Why a stream run did not get the whole answer, or None when it did: a
    short result must not pass for a fast one."""
    if kind == "read_file_bytes" or kind in PEER_ROWS["read_file_bytes"]:
        got, want, unit = out.get("payload_bytes"), server_bytes, "bytes"
    else:
        got, want, unit = out.get("items"), events, "events"
    if got != want:
        return f"{kind} returned {got} {unit} of the {want} the server sent"
    return None


def bench_streams(ng, args):
    rows = {}
    sizes = {}
    for name, path in (("large file", FILES_PATH), ("event stream", SSE_PATH)):
        best = None
        for _ in range(3):  # the best of three runs: the server's own ceiling
            r = curl_rate(ng.url(path))
            if best is None or r["seconds"] < best["seconds"]:
                best = r
        rows[f"server {name} (curl to /dev/null)"] = best
        sizes[name] = best["bytes"]

    # A floor for any client that hands back one str per event: the same
    # stream, already in memory, split into one str per event by Python
    # itself (no network, no decoding of the events). Best of three, each in a
    # fresh child like the rows below.
    split = None
    for _ in range(3):
        p = subprocess.run([sys.executable, "-c", SPLIT_CHILD, os.path.join(ng.dir, "events.sse")],
                           capture_output=True, text=True, timeout=300)
        if p.returncode != 0:
            split = {"error": p.stderr.strip()[-300:] or f"child exited {p.returncode}"}
            break
        r = json.loads(p.stdout)
        if split is None or r["seconds"] < split["seconds"]:
            split = r
    if "seconds" in split:
        split["mib_per_s"] = round(split["bytes"] / split["seconds"] / 2**20, 1)
    rows[SPLIT_ROW] = split

    env = dict(os.environ, BENCH_MODULE_DIR=os.path.join(ROOT, "build", "python"))

    def child(kind):
        try:
            p = subprocess.run([sys.executable, "-c", CHILD, kind, ng.url()], env=env,
                               capture_output=True, text=True, timeout=args.seconds * 30 + 60)
            return json.loads(p.stdout.strip().splitlines()[-1]) if p.stdout.strip() else \
                {"error": p.stderr.strip()[-300:] or f"child exited {p.returncode}"}
        except subprocess.TimeoutExpired:
            return {"error": "timed out"}

    measured = []
    for family, stream in (("read_file_bytes", "large file"), ("follow_output_json", "event stream")):
        measured += [(peer, f"peer {peer}", stream) for peer in PEER_ROWS[family]]
        measured.append((family, f"_cloud_sdk {family}", stream))
    for kind, name, stream in measured:
        # Measured as the server is: the best of three runs, each in a fresh
        # child; the peak is the highest of the three.
        runs = []
        for _ in range(3):
            out = child(kind)
            if "not_available" in out or "error" in out:
                break
            short = incomplete_stream(kind, out, sizes[stream], args.events)
            if short:
                out = {"error": short}
                break
            out["peak_growth_bytes"] = max(out["peak_rss_kib"] - out["baseline_rss_kib"], 0) * 1024
            runs.append(out)
        if "not_available" in out:
            rows[name] = {"status": NOT_AVAILABLE}
            continue
        if "error" in out:
            rows[name] = out
            continue
        out = dict(min(runs, key=lambda r: r["seconds"]))
        growth = max(r["peak_growth_bytes"] for r in runs)
        out["runs"] = len(runs)
        out["server_bytes"] = sizes[stream]
        out["mib_per_s"] = round(sizes[stream] / out["seconds"] / 2**20, 1)
        out["peak_growth_bytes"] = growth
        out["growth_per_result_byte"] = round(growth / max(out["result_bytes"], 1), 2)
        rows[name] = out
    return rows


def report_stream_peers(name, r, rows):
    """The _cloud_sdk stream row against the faster Python peer of the same work."""
    family = name.removeprefix("_cloud_sdk ")
    peers = {p: rows.get(f"peer {p}", {}) for p in PEER_ROWS[family]}
    peer, peer_row = faster_peer(peers, PEER_ROWS[family], "mib_per_s")
    _, goal = PEER_GOALS[family]
    shown = set_peer_ratio(r, r["mib_per_s"], peer, peer_row and peer_row["mib_per_s"],
                           "MiB/s / the faster Python peer's MiB/s", goal)
    print(f"    {'':40} {shown:>7}  the rate of {peer or 'no Python peer'}  [target: {goal}]")


def report_streams(rows):
    print("\n(c) streams; ratio = rate / the server's rate (curl to /dev/null)")
    server = {"large file": rows.get("server large file (curl to /dev/null)", {}),
              "event stream": rows.get("server event stream (curl to /dev/null)", {})}
    for name, r in rows.items():
        if name.startswith("server"):
            print(f"    {name:40} {'1.00x':>7}  {r['mib_per_s']:>8.1f} MiB/s  "
                  f"({r['bytes']} bytes in {r['seconds']:.3f} s)")
            continue
        if name == SPLIT_ROW:
            base = server["event stream"].get("mib_per_s")
            if "mib_per_s" not in r:
                print(f"    {name:40} error: {r.get('error', '?')}")
            else:
                ratio = set_ratio(r, r["mib_per_s"], base,
                                  "MiB/s / the server's event stream MiB/s")
                print(f"    {name:40} {ratio:>7}  {r['mib_per_s']:>8.1f} MiB/s  "
                      f"({r['items']} str in {r['seconds'] * 1e3:.1f} ms; the event stream's "
                      "floor for one str per event)")
            continue
        is_peer = name.startswith("peer ")
        goal = None if is_peer else ">= 80% of the server, peak RSS growth <= 2x the result"
        target = f"  [target: {goal}]" if goal else ""
        if "mib_per_s" not in r:
            print(f"    {name:40} {r.get('status') or 'error: ' + r.get('error', '?')}{target}")
            continue
        stream = "large file" if ("read_file" in name or "read body" in name) else "event stream"
        base = server[stream].get("mib_per_s")
        ratio = set_ratio(r, r["mib_per_s"], base, f"MiB/s / the server's {stream} MiB/s", goal)
        print(f"    {name:40} {ratio:>7}  {r['mib_per_s']:>8.1f} MiB/s  peak RSS growth "
              f"{r['peak_growth_bytes'] / 2**20:.1f} MiB = {r['growth_per_result_byte']}x "
              f"the result ({r['result_bytes'] / 2**20:.1f} MiB){target}")
        if not is_peer:
            report_stream_peers(name, r, rows)


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=5000, help="blocking calls per thread (5000)")
    ap.add_argument("--async-calls", type=int, default=10000, help="awaitable calls (10000)")
    ap.add_argument("--in-flight", type=int, default=256, help="awaitable calls in flight (256)")
    ap.add_argument("--seconds", type=float, default=20.0,
                    help="time limit of each request loop (20)")
    ap.add_argument("--big-mib", type=int, default=256, help="size of the large file in MiB (256)")
    ap.add_argument("--events", type=int, default=100000, help="events in the stream (100000)")
    ap.add_argument("--ingest-mib", type=int, default=1024,
                    help="size of the worktree of group d in MiB (1024)")
    ap.add_argument("--cdc-min", type=int, default=64 << 10, help="chunk sizes of group d")
    ap.add_argument("--cdc-avg", type=int, default=256 << 10)
    ap.add_argument("--cdc-max", type=int, default=1 << 20)
    ap.add_argument("--small-file-max", type=int, default=256 << 10,
                    help="group d digests files below this size whole (262144)")
    ap.add_argument("--context-mib", type=int, default=1024,
                    help="size of the build-context tree of group e in MiB (1024)")
    ap.add_argument("--only", default="a,b,c,d,e,f", help="which groups to run (a,b,c,d,e,f)")
    args = ap.parse_args()
    for name in ("calls", "async_calls", "in_flight", "big_mib", "events", "ingest_mib",
                 "context_mib"):
        if getattr(args, name) < 1:
            ap.error(f"--{name.replace('_', '-')} must be at least 1")
    if not 0 < args.seconds <= 600:
        ap.error("--seconds must be in (0, 600]")
    groups = set(args.only.split(","))
    if groups - {"a", "b", "c", "d", "e", "f"}:
        ap.error("--only takes a comma-separated subset of a,b,c,d,e,f")
    # Connections from many threads: raise the descriptor limit as far as allowed.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    results = {"started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
               "settings": vars(args), "machine": {"cpus": os.cpu_count(),
                                                   "python": sys.version.split()[0]}}
    if groups & {"a", "b", "c", "f"}:
        if groups & {"a", "b", "c"}:
            ensure_packages("aiohttp", "httpx")
        run_server_groups(args, groups, results)
    if "d" in groups:
        exe = os.path.join(ROOT, "build", "bench", "bench_ingest_hash")
        results["ingest"] = ingest_bench.bench_ingest(args, exe, set_ratio)
        ingest_bench.report_ingest(results["ingest"])
    if "e" in groups:
        exe = os.path.join(ROOT, "build", "bench", "bench_context_tar")
        results["context"] = context_bench.bench_context(args, exe, set_ratio)
        context_bench.report_context(results["context"])

    os.makedirs(RESULTS, exist_ok=True)
    out = os.path.join(RESULTS, time.strftime("bench-%Y%m%d-%H%M%S.json"))
    with open(out, "w") as f:
        json.dump(results, f, indent=2)
    print(f"\nresults saved to {os.path.relpath(out, ROOT)}")
    return 0


def run_server_groups(args, groups, results):
    with Nginx(args.big_mib, args.events) as ng, tempfile.TemporaryDirectory() as work:
        print(f"nginx on {ng.url()} (2 workers, keep-alive)")
        if "a" in groups:
            results["blocking"] = bench_blocking(ng, args, work)
            report_blocking(results["blocking"])
        if "b" in groups:
            results["awaitable"] = bench_async(ng, args)
            report_async(results["awaitable"], args)
        if "c" in groups:
            results["streams"] = bench_streams(ng, args)
            report_streams(results["streams"])
        if "f" in groups:
            results["native_fs"] = native_fs_bench.bench_native_fs(ng, ROOT, PEAK_CHILD_PRELUDE)
            native_fs_bench.report_native_fs(results["native_fs"], set_ratio)


if __name__ == "__main__":
    sys.exit(main())
