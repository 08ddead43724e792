"""The HTTP engine against servers that misbehave on the wire, driven through
the Python classes: small raw-socket servers on loopback answer with exactly
the bytes a case needs (cut answers, odd framing, interim answers, slow
senders), and the tests check what the caller gets: the data, or the
exception's (kind, status, message)."""
import asyncio
import os
import socket
import threading
import time

import pytest

from _cloud_sdk import (CloudDocumentAIClient, CloudSandboxClient, CloudSandboxClientError,
                        CloudSandboxProxyClient)

SANDBOX = (b'{"sandbox_id":"sb-1","namespace":"ns","status":"running",'
           b'"resources":{"cpus":1,"memory_mb":512,"disk_mb":1024}}')


class RawServer:
    """Answers each request with the next item of `answers`: bytes are sent
    as they are, a callable gets the connection and sends what it likes.
    After the last answer a connection is closed; `keep` keeps it open
    until the client closes it."""

    def __init__(self, answers, keep=False):
        self.answers = list(answers)
        self.keep = keep
        self.requests = []  # (request line, headers dict, body)
        self.connections = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.sock.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read(self, conn, buf):
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return None, buf
            buf += data
        head, rest = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            data = conn.recv(65536)
            if not data:
                break
            rest += data
        return (lines[0], headers, rest[:length]), rest[length:]

    def _serve(self, conn):
        buf = b""
        try:
            while True:
                req, buf = self._read(conn, buf)
                if req is None:
                    return
                with self.lock:
                    self.requests.append(req)
                    answer = self.answers.pop(0) if self.answers else None
                if answer is None:
                    return
                if callable(answer):
                    answer(conn)
                else:
                    conn.sendall(answer)
                if not self.answers and not self.keep:
                    time.sleep(0.05)  # the client reads before the close
                    return
        except OSError:
            pass
        finally:
            conn.close()


@pytest.fixture
def raw():
    servers = []

    def make(answers, keep=False):
        servers.append(RawServer(answers, keep))
        return servers[-1]

    yield make
    for s in servers:
        s.close()


def ok(body, *headers):
    head = b"".join(h + b"\r\n" for h in headers)
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s" % (len(body), head, body)


def sandbox_client(server, **kw):
    return CloudSandboxClient(server.url, **kw)


def proxy_client(server, **kw):
    return CloudSandboxProxyClient(server.url, "sbx-1", **kw)


CALLS = [
    ("get_sandbox_json", sandbox_client, lambda c: c.get_sandbox_json("sb")),
    ("read_file_bytes", proxy_client, lambda c: c.read_file_bytes("/f")),
    ("write_file", proxy_client, lambda c: c.write_file("/f", b"data")),
    ("follow_output_json", proxy_client, lambda c: c.follow_output_json("p")),
]


@pytest.mark.parametrize("name,make,call", CALLS, ids=[c[0] for c in CALLS])
@pytest.mark.parametrize("cut", [
    b"HTTP/1.1 200 OK\r\nContent-Le",
    b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n",
    b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n",
], ids=["inside-a-line", "after-a-line", "after-an-interim-answer"])
def test_an_answer_cut_inside_its_headers_is_an_error(raw, name, make, call, cut):
    server = raw([cut])
    with pytest.raises(CloudSandboxClientError) as info:
        call(make(server))
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert message.startswith("Transferred a partial file"), message
    assert len(server.requests) == 1


def framed(*length_headers):
    head = b"".join(b"Content-Length: " + v + b"\r\n" for v in length_headers)
    return b"HTTP/1.1 200 OK\r\n" + head + b"\r\n0123456789"


@pytest.mark.parametrize("answer,expected", [
    (framed(b"10"), b"0123456789"),
    (framed(b"10", b"10"), b"0123456789"),
    (framed(b"10, 10"), b"0123456789"),
    (framed(b"010"), b"0123456789"),
    (framed(b"10", b"3"), None),
    (framed(b"3", b"10"), None),
    (framed(b"10, 3"), None),
    (framed(b"+3"), None),
    (framed(b"3x"), None),
    (framed(b""), None),
    (framed(b"99999999999999999999999"), None),
    # Transfer-Encoding decides the framing; a Content-Length beside it is ignored.
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 7\r\n"
     b"Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n", b"0123456789"),
], ids=["one", "repeated", "listed-twice", "leading-zero", "conflicting", "conflicting-growing",
        "conflicting-list", "signed", "trailing-text", "empty", "beyond-64-bits", "beside-chunked"])
def test_a_body_is_framed_only_by_a_content_length_that_is_one_number(raw, answer, expected):
    server = raw([answer])
    client = proxy_client(server)
    if expected is not None:
        assert client.read_file_bytes("/f")[1] == expected
        return
    with pytest.raises(CloudSandboxClientError) as info:
        client.read_file_bytes("/f")
    assert info.value.args == ("internal", None, "Weird server reply: Invalid Content-Length: value")


def then_on_the_idle_connection(extra, close):
    def answer(conn):
        conn.sendall(ok(b"first"))
        time.sleep(0.05)
        if extra:
            conn.sendall(extra)
        if close:
            conn.shutdown(socket.SHUT_WR)
    return answer


async def twice_async(client):
    first = await client.read_file_bytes_async("/f")
    await asyncio.sleep(0.2)
    return first, await client.read_file_bytes_async("/f")


def twice_blocking(client):
    first = client.read_file_bytes("/f")
    time.sleep(0.2)
    return first, client.read_file_bytes("/f")


@pytest.mark.parametrize("twice", [twice_blocking, lambda c: asyncio.run(twice_async(c))],
                         ids=["blocking", "awaitable"])
@pytest.mark.parametrize("extra,close", [
    (b"", True),
    (b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", True),
    (b"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", False),
], ids=["closed", "closed-after-a-408", "unasked-answer"])
def test_the_next_request_after_an_idle_connection_went_bad_is_answered_once(raw, twice, extra,
                                                                              close):
    server = raw([then_on_the_idle_connection(extra, close), ok(b"second")], keep=True)
    (_, first), (_, second) = twice(proxy_client(server))
    assert (first, second) == (b"first", b"second")
    assert len(server.requests) == 2
    assert server.connections == 2


def read_then_close(conn):
    conn.shutdown(socket.SHUT_RDWR)


ONCE_ONLY_CALLS = [
    ("request_json", lambda s: CloudDocumentAIClient(s.url + "/", "k"), b"{}",
     lambda c: c.request_json("POST", "jobs", '{"a":1}')),
    ("upload_file_json", lambda s: CloudDocumentAIClient(s.url + "/", "k"), b"{}",
     lambda c: c.upload_file_json("doc.pdf", b"%PDF-1.4\n")),
    ("start_process_json", proxy_client, (b'{"pid":7,"status":"running","command":"echo","args":["hi"],'
                                      b'"started_at":"2026-01-01T00:00:00Z","stdin_writable":true}'),
     lambda c: c.start_process_json('{"command": "echo", "args": ["hi"]}')),
]


# The server reads the second request whole on the kept connection and closes
# it unanswered: it may have acted on it. The request goes out again only by
# the call's retry rules, each time with their notice.
@pytest.mark.parametrize("name,make,first,call", ONCE_ONLY_CALLS, ids=[c[0] for c in ONCE_ONLY_CALLS])
def test_a_request_the_server_read_is_never_sent_again_silently(raw, capfd, name, make, first, call):
    server = raw([ok(first), read_then_close], keep=True)
    client = make(server)
    call(client)
    capfd.readouterr()
    with pytest.raises(Exception) as info:
        call(client)
    notices = [l for l in capfd.readouterr().err.splitlines() if l.startswith("Retrying ")]
    assert len(server.requests) == 2 + len(notices)
    assert server.requests[1][0] == server.requests[0][0]
    assert "Server returned nothing (no headers, no data)" in info.value.args[2]


@pytest.mark.parametrize("answer,expected", [
    (b"HTTP/1.1  200 OK\r\nContent-Length: 3\r\n\r\nabc", b"abc"),
    (b"HTTP/1.1  404 Not Found\r\nContent-Length: 4\r\n\r\ngone", ("remote_api", 404, "gone")),
    (b"HTTP/1.1  100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", b"abc"),
    (b"HTTP/1.1 2000 OK\r\nContent-Length: 3\r\n\r\nabc", "internal"),
], ids=["wide-200", "wide-404", "wide-interim", "four-digits"])
def test_the_status_is_the_one_the_engine_framed_the_answer_by(raw, answer, expected):
    client = proxy_client(raw([answer]))
    if isinstance(expected, bytes):
        assert client.read_file_bytes("/f")[1] == expected
        return
    with pytest.raises(CloudSandboxClientError) as info:
        client.read_file_bytes("/f")
    if isinstance(expected, tuple):
        assert info.value.args == expected
    else:
        assert info.value.args[:2] == (expected, None)


def chunked(pieces, extension=b"", trailer=b""):
    body = b"".join(b"%x%s\r\n%s\r\n" % (len(p), extension, p) for p in pieces)
    return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body + b"0\r\n" + trailer
            + b"\r\n")


FILE = bytes(range(256)) * 3


@pytest.mark.parametrize("answer", [
    chunked([FILE[:1], FILE[1:2], FILE[2:700], FILE[700:]]),
    chunked([FILE], extension=b";name=value;" + b"e" * 5000, trailer=b"X-Sum: 1\r\nX-More: 2\r\n"),
    chunked([FILE]).replace(b"300\r\n", b"0300\r\n"),
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok(FILE),
    b"HTTP/1.0 200 OK\r\n\r\n" + FILE,
    b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + FILE,
    b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n300\r\n" + FILE
    + b"\r\n0\r\n\r\n",
    ok(FILE, b"Content-Encoding: gzip"),
], ids=["odd-chunk-sizes", "extensions-and-trailers", "zero-padded-size", "interim-answers",
        "http10-to-the-close", "http11-to-the-close", "chunked-beside-a-length",
        "encoding-not-asked-for"])
def test_unusual_but_sound_framing_gives_the_whole_body(raw, answer):
    server = raw([answer])
    assert proxy_client(server).read_file_bytes("/f")[1] == FILE
    assert "accept-encoding" not in server.requests[0][1]


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nContent-Length: 800\r\n\r\n" + FILE,
    chunked([FILE[:100]])[:-5],
    chunked([FILE])[:-2],
], ids=["length-beyond-the-body", "in-a-chunk", "before-the-last-chunk-ends"])
def test_a_body_cut_by_the_close_is_an_error(raw, answer):
    with pytest.raises(CloudSandboxClientError) as info:
        proxy_client(raw([answer])).read_file_bytes("/f")
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert message.startswith("Transferred a partial file"), message


def dribble(data, pause):
    def answer(conn):
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(pause)
    return answer


@pytest.mark.parametrize("answer,expected", [
    (dribble(ok(SANDBOX), 0.05), ("connection", 504)),
    (lambda conn: conn.sendall(ok(SANDBOX)[:-20]) or time.sleep(2), ("connection", 504)),
    (lambda conn: time.sleep(2), ("connection", 504)),
    # A failed status's body cut by the limit gives its fallback text.
    (lambda conn: conn.sendall(b"HTTP/1.1 500 X\r\nContent-Length: 9\r\n\r\nbusy") or time.sleep(2),
     ("remote_api", 500, "Server error")),
], ids=["headers-dribbled", "body-stalled", "silent", "error-body-stalled"])
def test_the_time_limit_covers_the_whole_exchange(raw, answer, expected):
    server = raw([answer], keep=True)
    client = sandbox_client(server, request_timeout_sec=0.5)
    with pytest.raises(CloudSandboxClientError) as info:
        client.get_sandbox_json("sb")
    assert info.value.args[:len(expected)] == expected
    if expected[0] == "connection":
        assert info.value.args[2].startswith("Timeout was reached"), info.value.args
    assert server.requests[0][1]["x-quillmarsh-request-timeout-ms"] == "500"


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_thousands_of_awaitables_on_one_client_all_end_and_leave_no_descriptor():
    async def main():
        writers = set()
        served = 0

        async def handle(reader, writer):
            nonlocal served
            writers.add(writer)
            try:
                while True:
                    await reader.readuntil(b"\r\n\r\n")
                    served += 1
                    which = served % 3
                    if served == 1:  # the warm-up call
                        writer.write(ok(b"{}"))
                        break
                    await asyncio.sleep(0.002)
                    if which == 0:  # cut inside the headers
                        writer.write(b"HTTP/1.1 200 OK\r\nContent-Le")
                        break
                    if which == 1:  # cut inside the body
                        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab")
                        break
                    writer.write(ok(b"whole"))
                    await writer.drain()
            except (asyncio.IncompleteReadError, ConnectionError):
                pass
            writer.close()

        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
        port = server.sockets[0].getsockname()[1]
        url = "http://127.0.0.1:%d" % port
        # The runtime's own descriptors are made on first use.
        await asyncio.gather(CloudSandboxProxyClient(url, "sbx-1").health_json_async(),
                             return_exceptions=True)
        await asyncio.sleep(0.1)
        before = open_descriptors()
        client = CloudSandboxProxyClient(url, "sbx-1")
        results = await asyncio.gather(
            *[client.read_file_bytes_async("/f%d" % i) for i in range(3000)],
            return_exceptions=True)
        whole = [r for r in results if isinstance(r, tuple)]
        failed = [r for r in results if isinstance(r, CloudSandboxClientError)]
        assert len(whole) + len(failed) == 3000 == served - 1
        assert {r[1] for r in whole} == {b"whole"}
        assert {e.args[:2] for e in failed} == {("internal", None)}
        assert len(whole) == 1000
        del client
        for w in writers:
            w.close()
        server.close()
        await server.wait_closed()
        for _ in range(100):
            if open_descriptors() <= before:
                break
            await asyncio.sleep(0.05)
        assert open_descriptors() <= before

    asyncio.run(main())
