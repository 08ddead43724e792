"""An event stream whose line never ends: the call fails naming the decoder's
bound, drops the connection, is not retried, and the caller's resident memory
grows by about the bound, not by what the peer sends.

Each call runs in a child process that reads its own peak resident memory
(VmHWM, reset just before the call as bench/run.py does), so that the
measure is this call's alone. The server is a thread of the test process: it
answers "data: " and then "A" in 1 MiB chunks until the client goes, or at
most SEND_CAP bytes, so that a client that keeps everything costs a bounded
amount.
"""

import json
import os
import subprocess
import sys
import threading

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


@pytest.mark.parametrize("method", sorted(CALLS))
def test_an_endless_line_ends_the_call_at_the_bound(server, method):
    env = dict(os.environ, BENCH_MODULE_DIR=os.path.dirname(_cloud_sdk.__file__), TEST_DIR=HERE)
    child = subprocess.Popen([sys.executable, "-c", CHILD, method, server.url], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = [None]
        reader = threading.Thread(target=lambda: line.__setitem__(0, child.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(CHILD_LIMIT_SEC)
        assert line[0], "the child gave no outcome within %d s" % CHILD_LIMIT_SEC
        outcome = json.loads(line[0])
        # The connection is dropped by the failing call, not by the child's exit.
        assert wait_until(lambda: server.endless.dropped is not None, timeout=10.0)
        dropped = server.endless.dropped
    finally:
        child.stdin.close()
        try:
            child.wait(CHILD_LIMIT_SEC)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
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
