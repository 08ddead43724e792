"""Hostile event streams cost the caller about what they send, never a
multiple of it.

Each call runs in a child process that reads its own peak resident memory
(VmHWM, reset just before the call as bench/run.py does), so that the
measure is this call's alone. The servers are threads of the test process.

An event stream whose line never ends: the call fails naming the decoder's
bound, drops the connection, is not retried, and the caller's resident memory
grows by about the bound, not by what the peer sends. The server answers
"data: " and then "A" in 1 MiB chunks until the client goes, or at most
SEND_CAP bytes, so that a client that keeps everything costs a bounded
amount.

An event stream whose id is megabytes long, followed by many small events or
blank lines: the id is held once, not once per event or per blank line, so
that the call's memory and CPU time stay about what the id itself costs, and
the call hands back what it does for the same stream without the id. A child
far past that is stopped, so that a client that copies the id costs a
bounded amount too.
"""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

import _cloud_sdk
from fakes.control import wait_until
from test_bench import bench
from test_http_wire import RawServer

HERE = os.path.dirname(os.path.abspath(__file__))

MIB = 1 << 20
BOUND = 16 * MIB  # the decoder's bound on a line and on one event's data (README, Status)
BOUND_TEXT = "longer than the limit of 16777216 bytes (16 MiB)"
# Far past the bound: a client without one holds all of it before the end.
SEND_CAP = 256 * MIB
# Growth beyond the line itself (about 1 MiB was seen): the engine's buffered
# chunk, the chunk being handed over, allocator slack. A client that keeps the
# stream past the bound grows by SEND_CAP.
SLACK = 4 * MIB
CHILD_LIMIT_SEC = 120  # only a stuck child meets it
WARM_EVENT = b'data: {"line": "w", "timestamp": 1, "stream": "stdout"}\n\n'


def _chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


EVENT_STREAM = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
WARM = EVENT_STREAM + _chunk(WARM_EVENT) + b"0\r\n\r\n"


class EndlessLine:
    """An answer of "data: " and then "A" that ends only when the client goes
    or SEND_CAP bytes went out; records how it ended."""

    def __init__(self):
        self.sent = 0
        self.dropped = None  # the client went (True) or the cap was reached (False)

    def __call__(self, conn):
        block = _chunk(b"A" * MIB)
        try:
            conn.sendall(EVENT_STREAM + _chunk(b"data: "))
            while self.sent < SEND_CAP:
                conn.sendall(block)
                self.sent += MIB
            conn.sendall(b"0\r\n\r\n")
            self.dropped = False
        except OSError:
            self.dropped = True


@pytest.fixture
def server():
    endless = EndlessLine()
    # The warm call's answer, then the endless one; a further request finds
    # no answer and its connection closed.
    s = RawServer([WARM, endless], keep=True)
    s.endless = endless
    yield s
    s.close()


def proxy_client(url):
    return _cloud_sdk.CloudSandboxProxyClient(url, "sb-1", api_key="key", request_timeout_sec=5)


def api_client(url):
    return _cloud_sdk.CloudApiClient(url, api_key="key", organization_id="org-1",
                                     project_id="proj-1", namespace="ns")


def document_ai_client(url):
    return _cloud_sdk.CloudDocumentAIClient(url + "/", "key")


# (method, call of the method on the server's URL with the stream's id, its
# exception class). Each reads the stream through another of the stream's
# readers: a piece at a time, event by event as JSON, batches of events.
CALLS = {
    "follow_output_json": (lambda url, id: proxy_client(url).follow_output_json(id),
                           "CloudSandboxClientError"),
    "stream_build_logs_json": (lambda url, id: api_client(url).stream_build_logs_json("/svc", id),
                               "CloudApiClientError"),
    "parse_events_json": (lambda url, id: document_ai_client(url).parse_events_json(id),
                          "CloudDocumentAIClientError"),
}


# Makes the call once against the warm stream (the runtime, the engine and the
# client's first allocations are no part of the measure), then against the
# endless one; prints the outcome and waits for its stdin to close, so that
# the connection's state is read while this process still lives.
CHILD = bench.PEAK_CHILD_PRELUDE + r"""
sys.path.insert(0, os.environ["TEST_DIR"])
from test_event_stream_bound import CALLS
call = CALLS[sys.argv[1]][0]
url = sys.argv[2]
call(url, "warm")
rss = status_kib("VmRSS")
reset_peak()
start = time.monotonic()
try:
    outcome = {"returned": repr(call(url, "endless"))[:200]}
except Exception as e:
    outcome = {"raised": type(e).__name__, "args": list(e.args)}
outcome["seconds"] = time.monotonic() - start
outcome["growth_kib"] = status_kib("VmHWM") - rss
print(json.dumps(outcome), flush=True)
sys.stdin.read()
"""


class Child:
    """A child process running `script` with `args`: it prints one line of
    outcome, then waits for its stdin to close."""

    def __init__(self, script, *args):
        env = dict(os.environ, BENCH_MODULE_DIR=os.path.dirname(_cloud_sdk.__file__),
                   TEST_DIR=HERE)
        self.proc = subprocess.Popen([sys.executable, "-c", script, *args], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.line = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        self.line = self.proc.stdout.readline()

    def outcome(self, excess=lambda pid: None):
        """The child's outcome. `excess(pid)` is asked as it runs: a text
        saying what it went past kills the child and fails the test."""
        deadline = time.monotonic() + CHILD_LIMIT_SEC
        while self.reader.is_alive() and time.monotonic() < deadline:
            self.reader.join(0.02)
            if self.reader.is_alive() and (why := excess(self.proc.pid)):
                self.proc.kill()
                pytest.fail("the child was stopped: " + why)
        assert self.line, "the child gave no outcome within %d s (exit status %s)" % (
            CHILD_LIMIT_SEC, self.proc.poll())
        return json.loads(self.line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(CHILD_LIMIT_SEC)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.mark.parametrize("method", sorted(CALLS))
def test_an_endless_line_ends_the_call_at_the_bound(server, method):
    with Child(CHILD, method, server.url) as child:
        outcome = child.outcome()
        # The connection is dropped by the failing call, not by the child's exit.
        assert wait_until(lambda: server.endless.dropped is not None, timeout=10.0)
        dropped = server.endless.dropped
    print(method, outcome)  # the figures, with -s
    assert outcome.get("raised") == CALLS[method][1], outcome
    kind, status, message = outcome["args"]
    assert (kind, status) == ("internal", None)
    assert message == "EventSource error: Parse error: an event-stream line is " + BOUND_TEXT
    # One attempt: the bound's error is not retried into another stream.
    targets = [request_line.split()[1] for request_line, _, _ in server.requests]
    assert ["endless" in t for t in targets] == [False, True], targets
    assert dropped is True
    assert server.endless.sent < SEND_CAP
    assert outcome["growth_kib"] * 1024 <= BOUND + SLACK, outcome


# ---- an id of megabytes ----------------------------------------------------

# Bounds that a stream whose id is copied into each event (memory), or at
# each blank line (CPU time), passes many times over. The id costs about
# itself and the line that brought it: 2 x 16 MiB at most.
ID_GROWTH_LIMIT = 64 * MIB
ID_CPU_LIMIT_SEC = 1.0  # about 0.1 s was seen
# A child past these is stopped before it takes the machine's memory or time.
STOP_RSS = 1 << 30
STOP_CPU_SEC = 10


def _chunks(data):
    """`data` in chunks of at most 1 MiB."""
    return b"".join(_chunk(data[at:at + MIB]) for at in range(0, len(data), MIB))


# name: (the stream's body after its id line, the id's length). The id line
# is "id:" and the id; the longest one takes the whole line bound.
MANY_EVENTS = "an id of 4 MiB, then 2000 events in one chunk"
BLANK_LINES = "an id at the line bound, then 256 KiB of blank lines"
ID_SHAPES = {
    MANY_EVENTS: (WARM_EVENT * 2000, 4 * MIB),
    BLANK_LINES: (b"\n" * (256 << 10) + WARM_EVENT, BOUND - len(b"id:")),
}
# The readers that keep the events of a piece of the body before handing them
# out are made to hold the id per event; every reader, to assign it per blank
# line. (The follows' reader sees each event where it lies: many events cost
# it no more than blank lines do.)
ID_CASES = [("stream_build_logs_json", MANY_EVENTS), ("parse_events_json", MANY_EVENTS),
            ("follow_output_json", BLANK_LINES), ("stream_build_logs_json", BLANK_LINES),
            ("parse_events_json", BLANK_LINES)]


# Makes the call on the stream without its id line (which warms the process
# up too), then on the stream with it; prints the figures and whether the two
# outcomes are the same.
ID_CHILD = bench.PEAK_CHILD_PRELUDE + r"""
sys.path.insert(0, os.environ["TEST_DIR"])
from test_event_stream_bound import CALLS
call = CALLS[sys.argv[1]][0]
url = sys.argv[2]

def outcome_of(id):
    try:
        returned = call(url, id)
    except Exception as e:
        return {"raised": type(e).__name__, "args": list(e.args)}
    # The follows hand back their trace id first, another for each call.
    return {"returned": returned[1] if isinstance(returned, tuple) else returned}

plain = outcome_of("plain")
rss = status_kib("VmRSS")
reset_peak()
cpu = time.process_time()
with_id = outcome_of("with-id")
print(json.dumps({"cpu_seconds": time.process_time() - cpu,
                  "growth_kib": status_kib("VmHWM") - rss,
                  "same": with_id == plain, "items": len(plain.get("returned", ())),
                  "with_id": repr(with_id)[:200]}), flush=True)
sys.stdin.read()
"""


def past_a_stop(pid):
    """What the child went past of STOP_RSS and STOP_CPU_SEC, if anything."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss_kib = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, StopIteration):
        return None  # it is ending
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    if rss_kib * 1024 > STOP_RSS:
        return "its resident memory passed %d MiB" % (STOP_RSS // MIB)
    if cpu > STOP_CPU_SEC:
        return "it used more than %d s of CPU" % STOP_CPU_SEC
    return None


@pytest.mark.parametrize("method,shape", ID_CASES)
def test_a_large_id_is_held_once_whatever_follows_it(method, shape):
    body, id_length = ID_SHAPES[shape]
    id_line = b"id:" + b"I" * id_length + b"\n"
    plain = EVENT_STREAM + _chunk(body) + b"0\r\n\r\n"
    with_id = EVENT_STREAM + _chunks(id_line) + _chunk(body) + b"0\r\n\r\n"
    server = RawServer([plain, with_id], keep=True)
    try:
        with Child(ID_CHILD, method, server.url) as child:
            outcome = child.outcome(past_a_stop)
    finally:
        server.close()
    print(method, shape, outcome)  # the figures, with -s
    assert outcome["same"], outcome
    assert outcome["items"] == body.count(WARM_EVENT), outcome
    assert outcome["growth_kib"] * 1024 < ID_GROWTH_LIMIT, outcome
    assert outcome["cpu_seconds"] < ID_CPU_LIMIT_SEC, outcome
