"""Every public method, blocking and awaitable, against servers that misbehave.

All (method, fault) calls are made at once by one module fixture (a refused
connection is retried for the whole 30 s gateway window, a 503 storm through
every transient retry, so one after the other would take hours); each case
then checks its own outcome: the documented exception, kind, status and the
start of the message, within a bound. The run as a whole must leave no
thread, descriptor or connection behind, and memory must settle.
"""
import gc
import importlib.util
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import fault_calls as fc
from core_waits import UNDER_HOG
from fakes.control import wait_until

# One module fixture makes every call of the table at once, each within a
# bound: the cases run alone, after the parallel run, since other tests on the
# same cores would move the bounds (and each worker would repeat the table).
pytestmark = pytest.mark.alone

FAULT_SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "fakes", "fault_server.py")
FAULTS = ["refused", "reset", "cut_headers", "cut_body", "cut_stream", "slow_headers",
          "storm_5xx", "wrong_kind", "huge"]
HUGE_MIB = 8
# Under make stress's hog (CLOUD_SDK_UNDER_HOG=1) two copies of this run,
# some 4000 threads, share four loaded cores, and calls were seen to end up
# to a quarter past their bounds: there every bound is doubled. A call that
# never ends, or retries far past its window, still fails; the bounds proper
# are held by make test and by the bound table (test_time_bounds.py).
LOAD_FACTOR = 2 if UNDER_HOG else 1
RUN_DEADLINE_SEC = 130 * LOAD_FACTOR
# Classes whose transports carry no request time-out: a silent server holds
# their calls for as long as it stays silent.
NO_TIME_OUT = {"CloudApiClient", fc.MINTED, "CloudDocumentAIClient", "module"}
NO_TIME_OUT_METHODS = {("module", "build_sandbox_image"), ("module", "import_sandbox_image")}

CONNECT_STATUS = {"CloudApiClient": None, fc.MINTED: None}  # the others: 503
PARTIAL = "Transferred a partial file"
STREAM_CUT = "EventSource error: Transport error: Transferred a partial file"

DEFAULT = {
    "refused": ("connection", "connect-status", "Couldn't connect to server"),
    "reset": ("internal", None, "Failure when receiving data from the peer"),
    "cut_headers": ("internal", None, PARTIAL),
    "cut_body": ("internal", None, PARTIAL),
    "cut_stream": ("internal", None, PARTIAL),
    "slow_headers": ("connection", 504, "Timeout was reached"),
    "storm_5xx": ("remote_api", 503, "upstream unavailable"),
    "wrong_kind": ("internal", None, "expected value at line 1 column 1"),
    "huge": ("internal", None, "invalid type: string"),
}
OK = "ok"
NOT_SSE = ("internal", None, "Client error: expected text/event-stream response from ")
BY_KIND = {
    fc.UNREAD: {"cut_body": OK, "cut_stream": OK, "wrong_kind": OK, "huge": OK},
    fc.TEXT: {"wrong_kind": OK, "huge": OK},
    fc.JSON_VALUE: {"huge": OK},
    fc.EVENTS: {"cut_body": ("internal", None, STREAM_CUT), "cut_stream": ("internal", None, STREAM_CUT),
                "wrong_kind": OK, "huge": OK},
    fc.TYPED_EVENTS: {"cut_body": NOT_SSE, "cut_stream": ("internal", None, STREAM_CUT),
                      "wrong_kind": NOT_SSE, "huge": NOT_SSE},
    fc.PROGRESS: {"cut_body": ("internal", None, STREAM_CUT),
                  "cut_stream": ("internal", None, STREAM_CUT),
                  "wrong_kind": ("internal", None,
                                 "EventSource error: progress stream ended before request completion"),
                  "huge": ("internal", None,
                           "EventSource error: progress stream ended before request completion")},
    fc.ENVELOPE: {"storm_5xx": OK, "wrong_kind": OK, "huge": OK},
    fc.CHECKED_BODY: {
        "cut_body": ("internal", None, "Client error: bad response body: " + PARTIAL),
        "cut_stream": ("internal", None, "Client error: bad response body: " + PARTIAL),
        "wrong_kind": ("internal", None,
                       "Client error: bad response body: error decoding response body"),
        "huge": ("internal", None, "Client error: bad response body: error decoding response body")},
}
# Where a method's own Part names another error.
BY_METHOD = {
    ("CloudApiClient", "list_secrets_json"): {
        "wrong_kind": ("internal", None, "error decoding response body"),
        "huge": ("internal", None, "error decoding response body")},
    ("CloudApiClient", "run_request"): {
        "huge": ("internal", None, "Client error: missing request_id in run request response body")},
    ("CloudSandboxDesktopClient", "__init__"): {
        f: ("internal", None, "Client error: timed out while connecting desktop session after 0.50s")
        for f in FAULTS},
    ("module", "build_sandbox_image"): {
        "refused": ("sandbox_image_build", None, "Couldn't connect to server"),
        "reset": ("sandbox_image_build", None, "Failure when receiving data from the peer"),
        "cut_headers": ("sandbox_image_build", None, PARTIAL),
        "cut_body": ("sandbox_image_build", None, PARTIAL),
        "cut_stream": ("sandbox_image_build", None, PARTIAL),
        "storm_5xx": ("sandbox_image_build", None,
                      "Server error: 503 Service Unavailable - upstream unavailable"),
        "wrong_kind": ("sandbox_image_build", None, "expected value at line 1 column 1"),
        "huge": ("sandbox_image_build", None, "invalid type: string")},
    ("module", "import_sandbox_image"): {
        "refused": ("sandbox_image_import", None, "Couldn't connect to server"),
        "reset": ("sandbox_image_import", None, "Failure when receiving data from the peer"),
        "cut_headers": ("sandbox_image_import", None, PARTIAL),
        "cut_body": ("sandbox_image_import", None, "HTTP request failed: " + PARTIAL),
        "cut_stream": ("sandbox_image_import", None, "HTTP request failed: " + PARTIAL),
        "storm_5xx": ("sandbox_image_import", None,
                      "failed to prepare sandbox image build (HTTP 503 Service Unavailable): "
                      "upstream unavailable"),
        "wrong_kind": ("sandbox_image_import", None,
                       "HTTP request failed: error decoding response body: expected value"),
        "huge": ("sandbox_image_import", None, "invalid type: string")},
    # A poll is given only what is left of the wait's budget: on a loaded
    # machine the budget may end inside one, whose time-out is then the error.
    ("CloudSandboxClient", "wait_for_sandbox"): {
        "storm_5xx": [DEFAULT["storm_5xx"], ("connection", 504, "Timeout was reached")]},
}

# Upper bounds: the gateway window (30 s) for a refused connection; the ten
# transient retries of the event streams (about 53 s of back-off) for a storm
# or a cut stream; what a loaded machine needs for the rest.
# The streams' ten attempts each cost a connection and an answer besides the
# back-off: under make stress's hog they ended after 75 to 82 s, so they get
# 100 s, still far below a retry that never stops.
BOUND_SEC = {"refused": 45, "storm_5xx": 100, "cut_stream": 100, "slow_headers": 10}
BOUND_DEFAULT_SEC = 25


def expected(owner, method, fault):
    base = method[:-len("_async")] if method.endswith("_async") else method
    exp = BY_METHOD.get((owner, base), {}).get(fault)
    if exp is None:
        exp = BY_KIND.get(fc.result_kind(owner, method), {}).get(fault, DEFAULT[fault])
    if exp != OK and exp[1] == "connect-status":
        exp = (exp[0], CONNECT_STATUS.get(owner, 503), exp[2])
    return exp


def bound(owner, method, fault):
    return LOAD_FACTOR * unloaded_bound(owner, method, fault)


def unloaded_bound(owner, method, fault):
    if fc.result_kind(owner, method) in (fc.EVENTS, fc.TYPED_EVENTS, fc.PROGRESS):
        return BOUND_SEC["storm_5xx"]  # streams retry a failed read too
    if (owner, method.removesuffix("_async")) == ("CloudSandboxClient", "wait_for_sandbox") \
            and fault == "slow_headers":
        # A silent server holds the wait for its whole budget, then the margin
        # of the other silent calls.
        return fc.WAIT_BUDGET_SEC + BOUND_SEC["slow_headers"]
    return BOUND_SEC.get(fault, BOUND_DEFAULT_SEC)


def applies(owner, method, fault):
    """None, or why the fault cannot be met by this method."""
    if owner == fc.MINTED and fault == "refused":
        return "the mint meets the closed port first (the CloudApiClient case)"
    if fault == "slow_headers" and (owner in NO_TIME_OUT - {"module"}
                                    or (owner, method) in NO_TIME_OUT_METHODS):
        return "no time-out applies to its requests, so a silent server holds it as long as it likes"
    return None


# -- process figures: the load program's (bench/load.py) --------------------

def _load_program():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    spec = importlib.util.spec_from_file_location("bench_load", os.path.join(root, "bench", "load.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


figures = _load_program().figures


class FaultServer:
    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, FAULT_SERVER, "--huge-mib", str(HUGE_MIB)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True)
        info = json.loads(self.process.stdout.readline())
        self.ports = dict(info["ports"])
        self.control = info["control"]
        # A port nothing listens on, held bound (never listening) for the
        # run: a port bound and closed again could go to another process's
        # server meanwhile, as it did with several runs at once.
        self.refused = socket.socket()
        self.refused.bind(("127.0.0.1", 0))
        self.ports["refused"] = self.refused.getsockname()[1]

    def url(self, fault):
        return "http://127.0.0.1:%d" % self.ports[fault]

    def stats(self):
        with socket.create_connection(("127.0.0.1", self.control)) as s:
            s.sendall(b"GET /stats HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        return json.loads(data.split(b"\r\n\r\n", 1)[1])

    def stop(self):
        self.refused.close()
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()


def network_rows(files):
    """(owner, method, row) of every method that makes requests."""
    out = []
    for owner, method in fc.method_ids():
        row = fc.row_for(files, owner, method)
        if isinstance(row, tuple):
            out.append((owner, method, row))
    return out


def make_calls(files, server, faults, clients, warm_up=False):
    calls, throttle = {}, {}
    for owner, method, row in network_rows(files):
        if warm_up and fc.result_kind(owner, method) == fc.PROGRESS:
            continue  # retried for a minute: nothing the others do not warm
        for fault in faults:
            if applies(owner, method, fault):
                continue
            key = (owner, method, fault)
            calls[key] = (method.endswith("_async"),
                          fc.call_for(owner, method, row, server.url(fault), clients,
                                      fc.TIMEOUT_SEC if fault == "slow_headers"
                                      else fc.LONG_TIMEOUT_SEC))
            if fault == "huge":
                throttle[key] = ("huge", 6)  # a few huge bodies at a time
    return calls, throttle


class Run:
    pass


def hold_threads(server, n):
    """n threads blocked in a call at the same time."""
    client = fc.CloudSandboxClient(server.url("slow_headers"), request_timeout_sec=2.0)
    barrier = threading.Barrier(n)

    def call():
        barrier.wait()
        try:
            client.get_sandbox_json("sb-1")
        except fc.EXC["CloudSandboxClient"]:
            pass

    started = [threading.Thread(target=call) for _ in range(n)]
    for t in started:
        t.start()
    for t in started:
        t.join()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return fc.Files(tmp_path_factory.mktemp("fault-files"))


# About 900 threads block at once, each with an io_context of three
# descriptors kept for the next thread, beside a connection per call.
DESCRIPTORS_NEEDED = 8192


def enough_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < DESCRIPTORS_NEEDED:
        pytest.fail("the fault run needs %d descriptors; the hard limit is %d"
                    % (DESCRIPTORS_NEEDED, hard))
    if soft != resource.RLIM_INFINITY and soft < DESCRIPTORS_NEEDED:
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS_NEEDED, hard))


@pytest.fixture(scope="module")
def fault_run(files):
    enough_descriptors()
    server = FaultServer()
    run = Run()
    try:
        # Warm-up: the runtime, the engine's pools and the allocator's arenas
        # reach their working size before anything is counted. Each thread
        # that blocks in a call gets an io_context of its own, kept for the
        # next new thread when it ends: so as many threads block at once here
        # as the run will start.
        clients = {}
        calls, throttle = make_calls(files, server, FAULTS, clients)
        blocking = sum(1 for is_async, _ in calls.values() if not is_async)
        del calls, clients
        hold_threads(server, blocking)
        clients = {}
        calls, throttle = make_calls(files, server, ["reset", "huge"], clients, warm_up=True)
        t0 = time.monotonic()
        fc.run_all(calls, RUN_DEADLINE_SEC, throttle)
        run.warm_up = time.monotonic() - t0
        del calls, clients
        gc.collect()
        run.before = figures()

        clients = {}
        calls, throttle = make_calls(files, server, FAULTS, clients)
        t0 = time.monotonic()
        run.outcomes = fc.run_all(calls, RUN_DEADLINE_SEC, throttle)
        run.wall = time.monotonic() - t0
        del calls, clients
        gc.collect()
        # Threads end and pools close a moment after the last call returns.
        wait_until(lambda: (lambda f: f["fds"] <= run.before["fds"]
                            and f["threads"] <= run.before["threads"])(figures()), 15 * LOAD_FACTOR)
        run.after = figures()
        wait_until(lambda: server.stats()["open"] == 0, 10 * LOAD_FACTOR)
        run.server = server.stats()
        report = os.environ.get("FAULT_REPORT")
        if report:  # every outcome, for reading by eye
            with open(report, "w") as f:
                for key in sorted(run.outcomes):
                    f.write("%s.%s %s %r\n" % (key + (run.outcomes[key],)))
                f.write("left open: %s\n" % sorted(
                    os.readlink("/proc/self/fd/" + d) for d in os.listdir("/proc/self/fd")
                    if os.path.exists("/proc/self/fd/" + d)))
        print("fault run: warm-up %.1f s, %d calls in %.1f s; before: %s; after: %s"
              % (run.warm_up, len(run.outcomes), run.wall, run.before, run.after))
        yield run
    finally:
        server.stop()


def case_ids():
    return ["%s.%s" % pair for pair in fc.method_ids()]


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("owner,method", fc.method_ids(), ids=case_ids())
def test_each_call_ends_in_its_documented_error(fault_run, files, owner, method, fault):
    row = fc.row_for(files, owner, method)
    if row is None:
        pytest.fail("%s.%s has no row in the fault table (fault_calls.ARGS)" % (owner, method))
    if isinstance(row, fc.Skip):
        pytest.skip(row.why)
    if isinstance(row, fc.Local):
        pytest.skip("makes no request (test_local_methods_make_no_request)")
    why = applies(owner, method, fault)
    if why:
        pytest.skip(why)
    out = fault_run.outcomes[(owner, method, fault)]
    assert out.finished, "%s.%s under %s: %r (a hang)" % (owner, method, fault, out)
    qualified = method if owner == "module" else "%s.%s" % (owner, method)
    if out.raised and out.error_args[-1:] == ("%s is not implemented yet" % qualified,):
        pytest.skip("not implemented yet")
    # Like the other timed tests: a blocking call's bound is held by its wall
    # time less what its thread waited for a core (under make stress's hog a
    # runnable thread was seen to sit unscheduled for more than 30 s).
    assert out.seconds - out.core_wait <= bound(owner, method, fault), out
    exp = expected(owner, method, fault)
    if exp == OK:
        assert not out.raised, out
        if fault == "huge" and fc.result_kind(owner, method) in (fc.TEXT, fc.JSON_VALUE,
                                                               fc.ENVELOPE):
            # A body handed back is handed back whole.
            assert out.value_len >= HUGE_MIB << 20, out
        return
    assert out.raised, out
    assert out.error_type is fc.EXC[owner], out
    # A list names the outcomes one of which is met.
    assert any(out.error_args[:2] == (kind, status) and out.error_args[2].startswith(prefix)
               for kind, status, prefix in (exp if isinstance(exp, list) else [exp])), out


def test_the_run_leaves_no_thread_descriptor_or_connection_behind(fault_run):
    assert fault_run.after["fds"] <= fault_run.before["fds"]
    assert fault_run.after["threads"] <= fault_run.before["threads"]
    assert fault_run.server["open"] == 0, fault_run.server


def test_memory_settles_after_the_warm_up(fault_run):
    before, after = fault_run.before, fault_run.after
    if before["heap_mib"] is not None:
        # What the allocator handed out for calls, bodies and errors is back.
        assert after["heap_mib"] - before["heap_mib"] <= 8, (before, after)
    # RSS keeps what the allocator holds for reuse and the pages its few live
    # blocks pin in the arenas of the run's 900 threads: 150 to 450 MiB here,
    # trimmed or not, depending on what the process did before. Only a gross
    # leak shows in it, such as one of the 150 huge bodies kept per call.
    assert after["rss_mib"] - before["rss_mib"] <= 1024, (before, after)


def test_every_fault_reached_the_server(fault_run):
    # A fault no request met would pass every case above without testing it.
    assert all(n > 0 for n in fault_run.server["requests"].values()), fault_run.server


def local_ids():
    with tempfile.TemporaryDirectory() as root:
        files = fc.Files(root)
        return [(o, m) for o, m in fc.method_ids()
                if isinstance(fc.row_for(files, o, m), fc.Local)]


@pytest.mark.parametrize("owner,method", local_ids(), ids=["%s.%s" % p for p in local_ids()])
def test_local_methods_make_no_request(files, owner, method):
    # Called against a port nothing listens on: a request would fail or retry.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    url = "http://127.0.0.1:%d" % s.getsockname()[1]
    s.close()
    row = fc.row_for(files, owner, method)
    call = fc.call_for(owner, method, row.args, url, {})
    t0 = time.monotonic()
    try:
        call()
    except Exception as e:  # noqa: B902
        qualified = method if owner == "module" else "%s.%s" % (owner, method)
        if e.args[-1:] == ("%s is not implemented yet" % qualified,):
            pytest.skip("not implemented yet")
        raise
    assert time.monotonic() - t0 < 5


def test_the_server_holds_a_connection_until_a_thread_can_serve_it(monkeypatch):
    """With the system's thread limit reached (many copies of this run at
    once), the fault server must not drop a connection: closed with its
    request unread, it reaches the client as a reset, another fault."""
    from fakes import fault_server

    real_start = threading.Thread.start
    refused = []

    def start(self):
        if self._target is fault_server.serve and len(refused) < 3:
            refused.append(self)
            raise RuntimeError("can't start new thread")
        return real_start(self)

    monkeypatch.setattr(threading.Thread, "start", start)
    listener = fault_server.listen()
    threading.Thread(target=fault_server.accept_loop, daemon=True,
                     args=(listener, fault_server.serve, "wrong_kind", {})).start()
    try:
        with socket.create_connection(listener.getsockname(), timeout=10) as s:
            s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = b""
            while not answer.endswith(fault_server.WRONG_KIND_BODY):
                piece = s.recv(65536)
                assert piece, answer
                answer += piece
    finally:
        listener.close()
    assert len(refused) == 3
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
