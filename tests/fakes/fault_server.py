#!/usr/bin/env python3
"""A loopback HTTP server that answers every request wrongly, one way per port.

Standard library only. Each fault of FAULTS listens on a port of its own, so
callers pick the fault by the URL they are given and calls under different
faults can run at the same time:

    python3 fault_server.py [--huge-mib 16]

prints one JSON line {"ports": {fault: port, ...}, "control": port} and serves
until its stdin is closed. `GET /stats` on the control port answers
{"requests": {fault: n}, "open": n}: requests read per fault and client
connections still open (a client that forgets its connections shows there).

A request is read whole (Content-Length or chunked body, `Expect:
100-continue` honoured) before its fault is played, so every fault hits the
answer, never the upload. One exception: an artifact-storage credential
minted with the api key MINTED_KEY gets a sound answer, so that the
repository request behind it meets the fault instead.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

STORM_BODY = b"upstream unavailable"
WRONG_KIND_BODY = b"<html><body>down for maintenance</body></html>"
HOLD_LIMIT_S = 120  # a held answer ends by itself, so a lost client frees its thread
# Artifact-storage credentials minted with this api key are answered soundly.
MINTED_KEY = "key-minted"


def _answer(status, reason, headers, body=b""):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    head += "".join("%s: %s\r\n" % h for h in headers)
    return head.encode("latin-1") + b"\r\n" + body


def _chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def reset(conn, ctx):
    # Linger 0: close sends RST instead of FIN.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return False


def cut_headers(conn, ctx):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: applic")
    return False


def cut_body(conn, ctx):
    conn.sendall(_answer(200, "OK", [("Content-Type", "application/json"),
                                     ("Content-Length", "4096")], b'{"status": "run'))
    return False


def cut_stream(conn, ctx):
    conn.sendall(_answer(200, "OK", [("Content-Type", "text/event-stream"),
                                     ("Transfer-Encoding", "chunked")])
                 + _chunk(b'data: {"line": "partial", "timestamp": 1, "stream": "stdout"}\n\n')
                 + _chunk(b'data: {"line": "cut'))
    return False


def slow_headers(conn, ctx):
    # Never answers: holds until the client gives up (EOF or reset).
    conn.settimeout(HOLD_LIMIT_S)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
    return False


def storm_5xx(conn, ctx):
    conn.sendall(_answer(503, "Service Unavailable",
                         [("Content-Type", "text/plain"),
                          ("Content-Length", str(len(STORM_BODY)))], STORM_BODY))
    return True


def wrong_kind(conn, ctx):
    conn.sendall(_answer(200, "OK", [("Content-Type", "text/html"),
                                     ("Content-Length", str(len(WRONG_KIND_BODY)))],
                         WRONG_KIND_BODY))
    return True


def huge(conn, ctx):
    # One JSON string of the given size: well formed, far beyond any answer.
    size = ctx["huge_bytes"]
    conn.sendall(_answer(200, "OK", [("Content-Type", "application/json"),
                                     ("Content-Length", str(size))], b'"'))
    block = b"a" * (1 << 20)
    left = size - 2
    while left > 0:
        n = min(left, len(block))
        conn.sendall(block[:n])
        left -= n
    conn.sendall(b'"')
    return True


def is_minting(seen):
    return (seen["line"].startswith("POST /artifact-storage/v1/token ")
            and seen["headers"].get("authorization") == "Bearer " + MINTED_KEY)


def mint(conn):
    # A sound credential, so that the repository request behind it meets the fault.
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
    body = json.dumps({"token": "tok-1", "tokenType": "bearer", "expiresAt": expires,
                       "gitUsername": "git-user", "repoPattern": "*",
                       "scopes": ["repo:write"]}).encode()
    conn.sendall(_answer(200, "OK", [("Content-Type", "application/json"),
                                     ("Content-Length", str(len(body)))], body))


FAULTS = {f.__name__: f for f in (reset, cut_headers, cut_body, cut_stream, slow_headers,
                                  storm_5xx, wrong_kind, huge)}


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = {name: 0 for name in FAULTS}
        self.open = 0

    def add(self, key, n):
        with self.lock:
            if key == "open":
                self.open += n
            else:
                self.requests[key] += n

    def snapshot(self):
        with self.lock:
            return {"requests": dict(self.requests), "open": self.open}


STATS = Stats()


def _fill(conn, buf, enough):
    """buf grown from conn until enough(buf); None when the client left first."""
    while not enough(buf):
        data = conn.recv(1 << 20)
        if not data:
            return None
        buf += data
    return buf


def read_request(conn, buf, seen):
    """Reads one whole request; the bytes after it, or None when the client
    left. `seen` gets its request line and headers (names in lower case)."""
    buf = _fill(conn, buf, lambda b: b"\r\n\r\n" in b)
    if buf is None:
        return None
    head, rest = buf.split(b"\r\n\r\n", 1)
    headers = seen["headers"] = {}
    seen["line"] = head.split(b"\r\n", 1)[0].decode("latin-1")
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if headers.get("expect", "").lower() == "100-continue":
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    if "chunked" not in headers.get("transfer-encoding", "").lower():
        length = int(headers.get("content-length", "0") or 0)
        rest = _fill(conn, rest, lambda b: len(b) >= length)
        return None if rest is None else rest[length:]
    while True:
        rest = _fill(conn, rest, lambda b: b"\r\n" in b)
        if rest is None:
            return None
        line, rest = rest.split(b"\r\n", 1)
        size = int(line.split(b";")[0].strip() or b"0", 16)
        if size == 0:  # then trailer lines up to an empty one
            rest = _fill(conn, rest, lambda b: b.startswith(b"\r\n") or b"\r\n\r\n" in b)
            if rest is None:
                return None
            return rest[2:] if rest.startswith(b"\r\n") else rest.split(b"\r\n\r\n", 1)[1]
        rest = _fill(conn, rest, lambda b: len(b) >= size + 2)
        if rest is None:
            return None
        rest = rest[size + 2:]


def serve(conn, name, ctx):
    STATS.add("open", 1)
    try:
        buf = b""
        while True:
            seen = {}
            buf = read_request(conn, buf, seen)
            if buf is None:
                return
            if is_minting(seen):
                mint(conn)
                continue
            STATS.add(name, 1)
            if not FAULTS[name](conn, ctx):
                return
    except (OSError, ValueError):
        pass
    finally:
        conn.close()
        STATS.add("open", -1)


def serve_control(conn):
    try:
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = conn.recv(4096)
            if not data:
                return
            buf += data
        body = json.dumps(STATS.snapshot()).encode()
        conn.sendall(_answer(200, "OK", [("Content-Type", "application/json"),
                                         ("Content-Length", str(len(body))),
                                         ("Connection", "close")], body))
    except OSError:
        pass
    finally:
        conn.close()


def start_thread(target, *args):
    """Starts a thread, waiting while none can be had: on a loaded machine the
    system's thread limit is reached at times, and a connection dropped then
    (closed with its request unread, so the client sees a reset) would turn a
    fault into another one."""
    while True:
        try:
            threading.Thread(target=target, args=args, daemon=True).start()
            return
        except RuntimeError:
            time.sleep(0.05)


def accept_loop(sock, handler, *args):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start_thread(handler, conn, *args)


def listen():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s


def main():
    ap = argparse.ArgumentParser(description="Loopback server whose every answer is wrong.")
    ap.add_argument("--huge-mib", type=int, default=16, help="size of the huge body in MiB")
    args = ap.parse_args()
    ctx = {"huge_bytes": max(args.huge_mib, 1) << 20}
    ports = {}
    for name in FAULTS:
        s = listen()
        ports[name] = s.getsockname()[1]
        threading.Thread(target=accept_loop, args=(s, serve, name, ctx), daemon=True).start()
    control = listen()
    threading.Thread(target=accept_loop, args=(control, serve_control), daemon=True).start()
    sys.stdout.write(json.dumps({"ports": ports, "control": control.getsockname()[1]}) + "\n")
    sys.stdout.flush()
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass


if __name__ == "__main__":
    main()
