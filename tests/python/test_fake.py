"""The fake platform itself: what other suites rely on when they script it."""

import base64
import ctypes
import json
import os
import socket
import subprocess
import sys
import time

import pytest

from fakes.control import FakeError, FakePlatform, wait_until


def connect(fake, host=None):
    s = socket.create_connection((host or fake.hosts[0], fake.port), timeout=10)
    return s, s.makefile("rb")


def read_response(f):
    """(status line, [(name, value)], body, [chunk payloads]) of one answer.

    Raises EOFError when the connection ends before the answer is complete.
    """
    status = f.readline()
    if not status:
        raise EOFError("no status line")
    headers = []
    while True:
        line = f.readline()
        if not line.endswith(b"\r\n"):
            raise EOFError("cut in the headers")
        if line == b"\r\n":
            break
        name, _, value = line[:-2].decode().partition(":")
        headers.append((name, value.strip()))
    fields = {n.lower(): v for n, v in headers}
    body, chunks = b"", []
    if fields.get("transfer-encoding") == "chunked":
        while True:
            size_line = f.readline()
            if not size_line.endswith(b"\r\n"):
                raise EOFError("cut before a chunk", body, chunks)
            size = int(size_line, 16)
            if size == 0:
                f.readline()
                break
            data = f.read(size + 2)
            if len(data) < size + 2:
                raise EOFError("cut in a chunk", body + data[:size], chunks)
            chunks.append(data[:size])
            body += data[:size]
    elif "content-length" in fields:
        n = int(fields["content-length"])
        body = f.read(n)
        if len(body) < n:
            raise EOFError("body came up short", body, chunks)
    return status.decode().rstrip("\r\n"), headers, body, chunks


def exchange(fake, raw, host=None):
    s, f = connect(fake, host)
    with s, f:
        s.sendall(raw)
        return read_response(f)


def connection_of(fake, req):
    [conn] = [c for c in fake.connections() if c["conn"] == req.conn]
    return conn


def get(fake, path, host=None):
    return exchange(fake, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), host)


@pytest.mark.parametrize("resp, status, headers, body", [
    ({"status": 201, "headers": [["X-Trace-Id", "abc"], ["x-dup", "1"], ["X-DUP", "2"]],
      "body": "hello"},
     "HTTP/1.1 201 Created",
     [("X-Trace-Id", "abc"), ("x-dup", "1"), ("X-DUP", "2"), ("Content-Length", "5")], b"hello"),
    ({"status": 599, "reason": "Odd Thing", "body_b64": base64.b64encode(b"\x00\xff").decode()},
     "HTTP/1.1 599 Odd Thing", [("Content-Length", "2")], b"\x00\xff"),
    ({"json": {"b": [1, "é"], "a": None}},
     "HTTP/1.1 200 OK",
     [("Content-Type", "application/json"), ("Content-Length", "23")],
     '{"b":[1,"é"],"a":null}'.encode()),
    ({"status": 400, "headers": [["content-type", "text/plain"]], "json": 1},
     "HTTP/1.1 400 Bad Request", [("content-type", "text/plain"), ("Content-Length", "1")], b"1"),
    ({"status": 204, "headers": [["A", "b"]]}, "HTTP/1.1 204 No Content", [("A", "b")], b""),
    ({"chunks": [{"data": "ab"}, {"data_b64": "Y2Q="}], "chunked": False},
     "HTTP/1.1 200 OK", [("Content-Length", "4")], b"abcd"),
])
def test_scripted_answer_is_sent_exactly(fake, resp, status, headers, body):
    fake.script("GET", "/v1/x", [resp])
    assert get(fake, "/v1/x")[:3] == (status, headers, body)


def test_request_is_recorded_raw(fake):
    fake.script("POST", "/v1/a%2Fb/../c", [{"status": 200}])
    target = "/v1/a%2Fb/../c?x=%20y&x=2"
    raw = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-MiXeD-Case:  v  \r\n"
           "x-dup: 1\r\nX-Dup: 2\r\nContent-Length: 7\r\n\r\nbody\x00\r\n").encode()
    before = time.monotonic()
    status, _, _, _ = exchange(fake, raw)
    after = time.monotonic()
    assert status == "HTTP/1.1 200 OK"  # the route matched the raw path, not a normalised one
    [req] = fake.requests()
    assert (req.method, req.target, req.version) == ("POST", target, "HTTP/1.1")
    assert req.headers == [("Host", "127.0.0.1"), ("X-MiXeD-Case", "v"), ("x-dup", "1"),
                           ("X-Dup", "2"), ("Content-Length", "7")]
    assert req.header_values("X-DUP") == ["1", "2"]
    assert req.body == b"body\x00\r\n"
    assert before <= req.t <= after
    assert (req.local_host, req.local_port) == ("127.0.0.1", fake.port)
    assert req.client_closed is False


def test_chunked_request_body_is_decoded(fake):
    raw = (b"PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5;ext=1\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n")
    status, _, body, _ = exchange(fake, raw)
    assert status == "HTTP/1.1 404 Not Found" and json.loads(body) == {"error": "no script"}
    [req] = fake.requests()
    assert req.body == b"hello 0123456789"
    assert req.header("transfer-encoding") == "chunked"


def test_expect_100_continue_is_answered_before_the_body(fake):
    fake.script("POST", "/up", [{"status": 200, "body": "ok"}])
    s, f = connect(fake)
    with s, f:
        s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        assert f.readline() == b"HTTP/1.1 100 Continue\r\n"
        assert f.readline() == b"\r\n"
        s.sendall(b"abc")
        assert read_response(f)[2] == b"ok"
    assert fake.requests()[0].body == b"abc"


def test_keep_alive_and_pipelined_requests_share_one_connection(fake):
    fake.script("GET", "/seq", [{"body": "first"}, {"body": "second"}])
    s, f = connect(fake)
    with s, f:
        s.sendall(b"GET /seq HTTP/1.1\r\nHost: x\r\n\r\n" * 3)
        bodies = [read_response(f)[2] for _ in range(3)]
    assert bodies == [b"first", b"second", b"second"]  # the last answer repeats
    reqs = fake.requests()
    assert len(reqs) == 3 and len({r.conn for r in reqs}) == 1
    assert wait_until(lambda: connection_of(fake, reqs[0])["closed_by"] == "client")
    conn = connection_of(fake, reqs[0])
    assert conn["opened_t"] <= reqs[0].t <= conn["closed_t"]


def test_control_connections_are_not_listed(fake):
    fake.requests()
    fake.reset()
    get(fake, "/a")
    [req] = fake.requests()
    assert [c["conn"] for c in fake.connections()] == [req.conn]


def test_reset_unlists_connections_left_open_until_they_carry_a_request(fake):
    # What an earlier test's idle pool leaves open must not show in the next one's list.
    s, f = connect(fake)
    with s, f:
        s.sendall(b"GET /before HTTP/1.1\r\nHost: x\r\n\r\n")
        read_response(f)
        [before] = fake.requests()
        assert [c["conn"] for c in fake.connections()] == [before.conn]
        fake.reset()
        assert fake.connections() == []
        get(fake, "/a")
        [req] = fake.requests()
        assert [c["conn"] for c in fake.connections()] == [req.conn]
        s.sendall(b"GET /again HTTP/1.1\r\nHost: x\r\n\r\n")
        read_response(f)
        again = fake.requests()[-1]
        assert again.conn == before.conn
        assert sorted(c["conn"] for c in fake.connections()) == sorted([req.conn, before.conn])


@pytest.mark.parametrize("resp, cut", [
    ({"close": "before_headers"}, ("no status line",)),
    ({"close": "after_headers", "body": "never"}, ("body came up short", b"", [])),
    ({"close": "mid_body", "chunks": [{"data": "ab"}, {"data": "cd", "delay_ms": 20}]},
     ("cut before a chunk", b"abcd", [b"ab", b"cd"])),
    ({"close": "mid_body", "chunked": False, "chunks": [{"data": "ab"}]},
     ("body came up short", b"ab", [])),
])
def test_cut_answers(fake, resp, cut):
    fake.script("GET", "/cut", [resp])
    s, f = connect(fake)
    with s, f:
        s.sendall(b"GET /cut HTTP/1.1\r\nHost: x\r\n\r\n")
        with pytest.raises(EOFError) as e:
            read_response(f)
        assert e.value.args == cut
        assert f.read() == b""  # and the connection is closed
    [req] = fake.requests()
    assert connection_of(fake, req)["closed_by"] == "server"
    assert req.client_closed is False


def test_sse_pieces_are_written_as_chosen(fake):
    pieces = ["data: {\"a\"", ":1}\n", "\n", "event: x\r\ndata: 2\r\n\r\n"]
    fake.script("GET", "/events", [{"sse": pieces, "sse_delay_ms": 10}])
    status, headers, _, chunks = get(fake, "/events")
    assert status == "HTTP/1.1 200 OK"
    assert headers == [("Content-Type", "text/event-stream"), ("Transfer-Encoding", "chunked")]
    assert chunks == [p.encode() for p in pieces]


def test_delays_hold_the_answer_back(fake):
    fake.script("GET", "/slow", [{"delay_ms": 300, "chunks": [{"data": "a", "delay_ms": 200}]}])
    start = time.monotonic()
    assert get(fake, "/slow")[2] == b"a"
    assert time.monotonic() - start >= 0.5


@pytest.mark.parametrize("resp, first_line", [
    ({"hold": True, "sse": ["data: 1\n\n"]}, b"HTTP/1.1 200 OK\r\n"),
    ({"delay_ms": 60000, "body": "late"}, None),
    ({"chunks": [{"data": "a"}, {"data": "b", "delay_ms": 60000}]}, b"HTTP/1.1 200 OK\r\n"),
])
def test_client_going_away_ends_the_answer(fake, resp, first_line):
    fake.script("GET", "/slow", [resp])
    s, f = connect(fake)
    s.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")
    if first_line:
        assert f.readline() == first_line
    assert len(fake.wait_requests(1)) == 1
    f.close()
    s.close()
    assert wait_until(lambda: fake.requests()[0].client_closed)
    assert wait_until(lambda: connection_of(fake, fake.requests()[0])["closed_by"] == "client")


def test_client_closed_stays_false_for_a_finished_answer(fake):
    fake.script("GET", "/a", [{"body": "a"}])
    get(fake, "/a")
    [req] = fake.requests()
    assert wait_until(lambda: connection_of(fake, req)["closed_by"] == "client")
    assert fake.requests()[0].client_closed is False


@pytest.mark.parametrize("target, expect", [
    ("/v1/items/7", "exact-get"),
    ("/v1/items/7?page=2", "query"),
    ("/v1/items/7?page=3", "exact-get"),
    ("/v1/items/7/sub", "prefix-long"),
    ("/v1/other", "prefix-short"),
    ("http://h:1/v1/items/7", "exact-get"),  # absolute form matches on its path
])
def test_route_matching_prefers_the_most_specific_script(fake, target, expect):
    fake.script("*", "/v1/", [{"body": "prefix-short"}], match="prefix")
    fake.script("GET", "/v1/items/", [{"body": "prefix-long"}], match="prefix")
    fake.script("*", "/v1/items/7", [{"body": "exact-any"}])
    fake.script("GET", "/v1/items/7", [{"body": "replaced"}])
    fake.script("GET", "/v1/items/7", [{"body": "exact-get"}])  # replaces the line above
    fake.script("GET", "/v1/items/7", [{"body": "query"}], query="page=2")
    assert get(fake, target)[2].decode() == expect


def test_other_methods_fall_back_to_star_scripts(fake):
    fake.script("*", "/r", [{"body": "any"}])
    fake.script("GET", "/r", [{"body": "get"}])
    raw = b"DELETE /r HTTP/1.1\r\nHost: x\r\n\r\n"
    assert exchange(fake, raw)[2] == b"any"


@pytest.mark.parametrize("spec, fragment", [
    ({"method": "GET", "path": "/x", "responses": []}, "non-empty"),
    ({"method": "GET", "path": "/x", "responses": [{"stauts": 200}]}, "unknown keys"),
    ({"method": "GET", "path": "/x", "responses": [{"body": "a", "json": 1}]}, "only one"),
    ({"method": "GET", "path": "/x", "responses": [{"close": "later"}]}, "close must be"),
    ({"method": "GET", "path": "/x", "responses": [{"headers": [["A\r\nB", "1"]]}]}, "framing"),
    ({"method": "GET", "path": "/x", "responses": [{"body_b64": "%%"}]}, "base64"),
    ({"method": "GET", "path": "/__fake__/reset", "responses": [{}]}, "cannot be scripted"),
])
def test_bad_scripts_are_refused_and_change_nothing(fake, spec, fragment):
    fake.script("GET", "/x", [{"body": "kept"}])
    with pytest.raises(FakeError) as e:
        fake.control("POST", "script", spec)
    assert "400" in str(e.value) and fragment in str(e.value)
    assert get(fake, "/x")[2] == b"kept"


def test_reset_and_since(fake):
    fake.script("GET", "/a", [{"body": "a"}])
    for _ in range(3):
        get(fake, "/a")
    assert [r.conn for r in fake.requests(since=1)] == [r.conn for r in fake.requests()[1:]]
    assert len(fake.requests(since=1)) == 2
    fake.reset()
    assert fake.requests() == []
    assert get(fake, "/a")[2] == b'{"error":"no script"}'


def test_two_hosts_share_one_port(fake_two_hosts):
    fake = fake_two_hosts
    fake.script("GET", "/h", [{"body": "ok"}])
    for host in ("127.0.0.1", "127.0.0.2"):
        assert get(fake, "/h", host)[2] == b"ok"
    assert [(r.local_host, r.local_port) for r in fake.requests()] == [
        ("127.0.0.1", fake.port), ("127.0.0.2", fake.port)]
    assert fake.url("127.0.0.2") == f"http://127.0.0.2:{fake.port}"


@pytest.mark.parametrize("how", ["stdin", "sigterm"])
def test_fake_stops_with_its_stdin_or_on_sigterm(how):
    fake = FakePlatform().start()
    p = fake.process
    try:
        if how == "stdin":
            p.stdin.close()
        else:
            p.terminate()
        assert p.wait(10) == 0
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", fake.port), timeout=2).close()
    finally:
        fake.stop()


def test_port_line_is_the_only_output():
    p = subprocess.run(
        [sys.executable, os.path.join(os.path.dirname(__file__), "..", "fakes", "fake_platform.py"),
         "--hosts", "127.0.0.1"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    [line] = p.stdout.decode().splitlines()
    info = json.loads(line)
    assert info["hosts"] == ["127.0.0.1"] and info["port"] > 0


def test_capfd_captures_direct_writes_to_descriptor_2(capfd):
    libc = ctypes.CDLL(None, use_errno=True)
    text = b"Retrying notice written by C\n"
    assert libc.write(2, text, len(text)) == len(text)
    assert capfd.readouterr().err == text.decode()
