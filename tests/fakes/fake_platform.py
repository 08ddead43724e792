#!/usr/bin/env python3
"""Loopback fake of the platform's HTTP services, scripted per test.

Standard library only. The HTTP/1.1 server is written at socket level so
that every request is recorded exactly as it arrived: request target without
normalisation, headers in order with their case, body bytes, arrival time.
Tests drive it through the control paths under /__fake__/ (see README.md).

    python3 fake_platform.py [--hosts 127.0.0.1[,127.0.0.2]] [--port 0] [--world]

--world starts with the in-memory sandbox world on (sandbox_world.py).
Prints one JSON line {"port": N, "hosts": [...]} once every host listens on
the same port, then serves until SIGTERM/SIGINT or until stdin is closed.
"""

import argparse
import asyncio
import base64
import http
import json
import os
import signal
import socket
import struct
import sys
import threading
import time
import traceback

from builder_daemon import BuilderDaemon
from image_service import ImageService
from sandbox_world import SandboxWorld
from storage_world import StorageWorld

CONTROL_PREFIX = "/__fake__/"
MAX_HEAD_BYTES = 1 << 20


class BadRequest(Exception):
    pass


class ClientGone(Exception):
    pass


class ScriptError(Exception):
    pass


# ---------------------------------------------------------------------------
# Scripts


def _decode_data(obj, where):
    """The bytes of an object holding "data" (text) or "data_b64"."""
    if "data" in obj and "data_b64" in obj:
        raise ScriptError(f"{where}: give either data or data_b64")
    if "data" in obj:
        if not isinstance(obj["data"], str):
            raise ScriptError(f"{where}: data must be a string")
        return obj["data"].encode("utf-8")
    if "data_b64" in obj:
        return _b64(obj["data_b64"], f"{where}: data_b64")
    raise ScriptError(f"{where}: data or data_b64 is required")


def _b64(text, where):
    if not isinstance(text, str):
        raise ScriptError(f"{where} must be a string")
    try:
        return base64.b64decode(text, validate=True)
    except ValueError as e:
        raise ScriptError(f"{where} is not base64: {e}") from None


def _delay(obj, key, where):
    value = obj.get(key, 0)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
        raise ScriptError(f"{where}: {key} must be a non-negative number")
    return value / 1000.0


RESPONSE_KEYS = {"status", "reason", "headers", "body", "body_b64", "json", "delay_ms",
                 "chunks", "chunked", "close", "sse", "sse_delay_ms", "hold", "early"}
CLOSE_POINTS = ("before_headers", "after_headers", "mid_body")
EARLY_ENDS = ("read", "close", "reset")


class Response:
    """One scripted answer, checked completely when the script is set."""

    def __init__(self, spec, where):
        if not isinstance(spec, dict):
            raise ScriptError(f"{where} must be an object")
        unknown = sorted(set(spec) - RESPONSE_KEYS)
        if unknown:
            raise ScriptError(f"{where}: unknown keys {unknown}")
        self.status = spec.get("status", 200)
        if isinstance(self.status, bool) or not isinstance(self.status, int) \
                or not 100 <= self.status <= 999:
            raise ScriptError(f"{where}: status must be an integer from 100 to 999")
        reason = spec.get("reason")
        if reason is None:
            try:
                reason = http.HTTPStatus(self.status).phrase
            except ValueError:
                reason = "Unknown"
        if not isinstance(reason, str) or any(c in reason for c in "\r\n"):
            raise ScriptError(f"{where}: reason must be a string without line breaks")
        self.reason = reason

        self.headers = []
        raw_headers = spec.get("headers", [])
        if not isinstance(raw_headers, list):
            raise ScriptError(f"{where}: headers must be a list of [name, value] pairs")
        for h in raw_headers:
            if not (isinstance(h, list) and len(h) == 2 and all(isinstance(x, str) for x in h)):
                raise ScriptError(f"{where}: headers must be a list of [name, value] pairs")
            if any(c in h[0] + h[1] for c in "\r\n") or ":" in h[0] or not h[0]:
                raise ScriptError(f"{where}: header {h[0]!r} would break the answer's framing")
            self.headers.append((h[0], h[1]))

        bodies = [k for k in ("body", "body_b64", "json", "chunks", "sse") if k in spec]
        if len(bodies) > 1:
            raise ScriptError(f"{where}: give only one of {bodies}")
        self.content_type = None
        self.pieces = []  # list of (delay_s, bytes)
        self.body_known = False
        if "body" in spec:
            if not isinstance(spec["body"], str):
                raise ScriptError(f"{where}: body must be a string")
            self.pieces = [(0.0, spec["body"].encode("utf-8"))]
        elif "body_b64" in spec:
            self.pieces = [(0.0, _b64(spec["body_b64"], f"{where}: body_b64"))]
        elif "json" in spec:
            text = json.dumps(spec["json"], separators=(",", ":"), ensure_ascii=False)
            self.pieces = [(0.0, text.encode("utf-8"))]
            self.content_type = "application/json"
        elif "chunks" in spec:
            if not isinstance(spec["chunks"], list):
                raise ScriptError(f"{where}: chunks must be a list")
            for i, c in enumerate(spec["chunks"]):
                w = f"{where}: chunks[{i}]"
                if not isinstance(c, dict) or set(c) - {"data", "data_b64", "delay_ms"}:
                    raise ScriptError(f"{w} must be an object with data or data_b64 and delay_ms")
                self.pieces.append((_delay(c, "delay_ms", w), _decode_data(c, w)))
        elif "sse" in spec:
            if not isinstance(spec["sse"], list) or not all(isinstance(p, str) for p in spec["sse"]):
                raise ScriptError(f"{where}: sse must be a list of strings")
            gap = _delay(spec, "sse_delay_ms", where)
            self.pieces = [(gap if i else 0.0, p.encode("utf-8")) for i, p in enumerate(spec["sse"])]
            self.content_type = "text/event-stream"
        if "sse_delay_ms" in spec and "sse" not in spec:
            raise ScriptError(f"{where}: sse_delay_ms needs sse")

        # Streams default to chunked framing; whole bodies to Content-Length.
        chunked = spec.get("chunked", "chunks" in spec or "sse" in spec)
        if not isinstance(chunked, bool):
            raise ScriptError(f"{where}: chunked must be true or false")
        self.chunked = chunked
        self.delay = _delay(spec, "delay_ms", where)
        self.close = spec.get("close")
        if self.close is not None and self.close not in CLOSE_POINTS:
            raise ScriptError(f"{where}: close must be one of {list(CLOSE_POINTS)}")
        self.hold = spec.get("hold", False)
        if not isinstance(self.hold, bool):
            raise ScriptError(f"{where}: hold must be true or false")
        if self.hold and self.close is not None:
            raise ScriptError(f"{where}: give either hold or close")
        self.early = spec.get("early")
        if self.early is not None:
            e = self.early
            if not isinstance(e, dict) or set(e) != {"after", "then"} or isinstance(e["after"], bool) \
                    or not isinstance(e["after"], int) or e["after"] < 0 or e["then"] not in EARLY_ENDS:
                raise ScriptError(f"{where}: early must be {{\"after\": bytes, \"then\": one of "
                                  f"{list(EARLY_ENDS)}}}")
            if self.hold or self.close is not None:
                raise ScriptError(f"{where}: give early without hold or close")

    def has_header(self, name):
        name = name.lower()
        return any(n.lower() == name for n, _ in self.headers)


class Script:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ScriptError("script must be a JSON object")
        unknown = sorted(set(spec) - {"method", "path", "match", "query", "responses"})
        if unknown:
            raise ScriptError(f"unknown keys {unknown}")
        self.method = spec.get("method")
        if not isinstance(self.method, str) or not self.method:
            raise ScriptError("method must be a method name or \"*\"")
        self.path = spec.get("path")
        if not isinstance(self.path, str):
            raise ScriptError("path must be a string")
        if self.path.startswith(CONTROL_PREFIX):
            raise ScriptError("paths under /__fake__/ cannot be scripted")
        self.match = spec.get("match", "exact")
        if self.match not in ("exact", "prefix"):
            raise ScriptError("match must be \"exact\" or \"prefix\"")
        self.query = spec.get("query")
        if self.query is not None and not isinstance(self.query, str):
            raise ScriptError("query must be a string")
        responses = spec.get("responses")
        if not isinstance(responses, list) or not responses:
            raise ScriptError("responses must be a non-empty list")
        self.responses = [Response(r, f"responses[{i}]") for i, r in enumerate(responses)]
        self.used = 0

    @property
    def route(self):
        return (self.method, self.path, self.match, self.query)

    def matches(self, method, path, query):
        if self.method != "*" and self.method != method:
            return False
        if self.query is not None and self.query != query:
            return False
        if self.match == "exact":
            return path == self.path
        return path.startswith(self.path)

    def specificity(self):
        # Exact paths beat prefixes, longer prefixes beat shorter ones, a named
        # method beats "*", a given query beats none.
        return (self.match == "exact", len(self.path), self.method != "*", self.query is not None)

    def peek(self):
        return self.responses[min(self.used, len(self.responses) - 1)]

    def next_response(self):
        r = self.responses[min(self.used, len(self.responses) - 1)]
        self.used += 1
        return r


def split_target(target):
    """Path and query text of a request target (origin or absolute form)."""
    rest = target
    for scheme in ("http://", "https://"):
        if rest.lower().startswith(scheme):
            rest = rest[len(scheme):]
            slash = rest.find("/")
            rest = rest[slash:] if slash >= 0 else "/"
            break
    rest = rest.split("#", 1)[0]
    path, _, query = rest.partition("?")
    return path, query


# ---------------------------------------------------------------------------
# State shared by all connections


class State:
    def __init__(self):
        self.scripts = []  # in the order they were set
        self.requests = []
        self.connections = {}  # conn id -> dict, only connections that are not control ones
        self.next_conn = 1

    def set_script(self, script):
        self.scripts = [s for s in self.scripts if s.route != script.route]
        self.scripts.append(script)

    def find_script(self, method, path, query):
        best = None
        for s in self.scripts:  # later ones win ties
            if s.matches(method, path, query):
                if best is None or s.specificity() >= best.specificity():
                    best = s
        return best

    def reset(self):
        self.scripts = []
        self.requests = []
        # Connections left open by earlier tests (a client's idle pool) leave the
        # list too; one of them is listed again once it carries a request.
        self.connections = {}


STATE = State()


# ---------------------------------------------------------------------------
# One TCP connection


class Connection(asyncio.Protocol):
    def __init__(self):
        self.transport = None
        self.buf = bytearray()
        self.waiter = None
        self.eof = False
        self.lost = False
        self.gone = asyncio.Event()  # the client closed or reset its side
        self.writable = asyncio.Event()
        self.writable.set()
        self.server_closing = False
        self.info = None
        self.control = None  # decided by the first request
        self.task = None

    # -- protocol callbacks

    def connection_made(self, transport):
        self.transport = transport
        self.id = STATE.next_conn
        STATE.next_conn += 1
        sock = transport.get_extra_info("socket")
        self.sock = sock
        if sock is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
        name = transport.get_extra_info("sockname")
        self.local_host, self.local_port = name[0], name[1]
        self.info = {"conn": self.id, "opened_t": time.monotonic(), "closed_t": None,
                     "closed_by": None}
        STATE.connections[self.id] = self.info
        self.task = asyncio.get_running_loop().create_task(self.serve())
        SERVER.live.add(self)

    def data_received(self, data):
        self.buf += data
        self._wake()

    def eof_received(self):
        self._client_went_away()
        return True  # keep our side open; serve() decides when to close

    def connection_lost(self, exc):
        self.lost = True
        self._client_went_away()
        self.writable.set()
        self.info["closed_t"] = self.info["closed_t"] or time.monotonic()
        SERVER.live.discard(self)

    def pause_writing(self):
        self.writable.clear()

    def resume_writing(self):
        self.writable.set()

    def _client_went_away(self):
        self.eof = True
        if self.info["closed_by"] is None:
            self.info["closed_by"] = "client"
        self.gone.set()
        self._wake()

    def _wake(self):
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_result(None)

    # -- reading

    async def _more(self):
        if self.eof:
            raise ClientGone()
        self.waiter = asyncio.get_running_loop().create_future()
        try:
            await self.waiter
        finally:
            self.waiter = None

    async def read_line(self, limit=MAX_HEAD_BYTES):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                line = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return line
            if len(self.buf) > limit:
                raise BadRequest("line too long")
            await self._more()

    async def read_exactly(self, n):
        while len(self.buf) < n:
            await self._more()
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    # -- writing

    async def write(self, data):
        if self.lost or self.transport.is_closing():
            raise ClientGone()
        self.transport.write(data)
        await self.writable.wait()
        if self.lost:
            raise ClientGone()

    async def pause(self, seconds):
        """Sleeps, but gives up as soon as the client goes away."""
        if seconds <= 0:
            if self.gone.is_set():
                raise ClientGone()
            return
        try:
            await asyncio.wait_for(self.gone.wait(), seconds)
        except asyncio.TimeoutError:
            return
        raise ClientGone()

    def close(self):
        if self.info["closed_by"] is None:
            self.info["closed_by"] = "server"
        self.server_closing = True
        self.transport.close()

    # -- the request loop

    async def serve(self):
        try:
            while True:
                try:
                    request = await self.read_request()
                except ClientGone:
                    break
                except BadRequest as e:
                    self.forget_if_control(False)
                    body = json.dumps({"error": f"bad request: {e}"}).encode()
                    try:
                        await self.write(b"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
                                         + body)
                    except ClientGone:
                        pass
                    break
                keep = await self.answer(request)
                if not keep:
                    break
        except Exception:  # a fault in the fake must show, not hang the test
            traceback.print_exc(file=sys.stderr)
        finally:
            if not self.lost:
                self.close()

    def forget_if_control(self, is_control):
        if self.control is None:
            self.control = is_control
            if is_control:
                STATE.connections.pop(self.id, None)

    async def read_request(self):
        # Blank lines before a request line are allowed (RFC 9112 2.2).
        line = b""
        while not line:
            line = await self.read_line()
        t = time.monotonic()
        arrived = t - self.since_last_data()
        try:
            text = line.decode("latin-1")
            method, target, version = text.split(" ")
        except ValueError:
            raise BadRequest("malformed request line") from None
        if not version.startswith("HTTP/1."):
            raise BadRequest("unsupported version")
        headers = []
        size = len(line)
        while True:
            h = await self.read_line()
            size += len(h) + 2
            if size > MAX_HEAD_BYTES:
                raise BadRequest("request head too large")
            if not h:
                break
            name, sep, value = h.decode("latin-1").partition(":")
            if not sep or not name or name != name.strip():
                raise BadRequest("malformed header line")
            headers.append([name, value.strip(" \t")])

        def values(n):
            return [v for k, v in headers if k.lower() == n]

        te = ",".join(values("transfer-encoding")).lower()
        cl = values("content-length")
        is_control = split_target(target)[0].startswith(CONTROL_PREFIX)
        self.forget_if_control(is_control)

        chunked = "chunked" in [x.strip() for x in te.split(",")]
        if te and not chunked:
            raise BadRequest("unsupported transfer encoding")
        length = 0
        if not chunked and cl:
            if len(set(cl)) != 1 or not cl[0].isdigit():
                raise BadRequest("bad content-length")
            length = int(cl[0])
        has_body = chunked or length > 0
        if has_body and any(v.lower() == "100-continue" for v in values("expect")) \
                and version == "HTTP/1.1":
            await self.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        # An answer that comes early is taken now, and only its part of the
        # body is read before it.
        early = None
        if not is_control and not chunked:
            script = STATE.find_script(method, *split_target(target))
            if script and script.peek().early:
                early = script.next_response()
        if chunked:
            body = await self.read_chunked()
        else:
            body = await self.read_exactly(min(length, early.early["after"]) if early else length)

        conn_tokens = ",".join(values("connection")).lower()
        conn_tokens = [x.strip() for x in conn_tokens.split(",")]
        if version == "HTTP/1.0":
            keep_alive = "keep-alive" in conn_tokens
        else:
            keep_alive = "close" not in conn_tokens
        return {"method": method, "target": target, "version": version, "headers": headers,
                "body": body, "t": t, "arrived": arrived, "keep_alive": keep_alive,
                "control": is_control, "early": early, "unread": length - len(body)}

    def since_last_data(self):
        """Seconds since the last data from the client reached the socket, from
        the kernel (to its tick); 0 when it does not say. A fake kept off the
        cores reads a request late: this tells when it came."""
        try:
            info = self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
            return struct.unpack_from("I", info, 52)[0] / 1000  # tcpi_last_data_recv, ms
        except (AttributeError, OSError, struct.error):
            return 0.0

    async def read_chunked(self):
        body = bytearray()
        while True:
            line = await self.read_line()
            size_text = line.split(b";", 1)[0].strip()
            try:
                size = int(size_text, 16)
            except ValueError:
                raise BadRequest("bad chunk size") from None
            if size == 0:
                break
            body += await self.read_exactly(size)
            if await self.read_line() != b"":
                raise BadRequest("chunk not followed by CRLF")
        while await self.read_line() != b"":  # trailer fields are dropped
            pass
        return bytes(body)

    async def answer(self, req):
        if req["control"]:
            status, payload = CONTROL.handle(req)
            body = json.dumps(payload, separators=(",", ":")).encode("utf-8")
            head = (f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n")
            if not req["keep_alive"]:
                head += "Connection: close\r\n"
            try:
                await self.write((head + "\r\n").encode("latin-1") + body)
            except ClientGone:
                return False
            return req["keep_alive"]

        record = {"method": req["method"], "target": req["target"], "version": req["version"],
                  "headers": req["headers"], "body_b64": base64.b64encode(req["body"]).decode(),
                  "t": req["t"], "arrived": req["arrived"], "conn": self.id,
                  "local_host": self.local_host,
                  "local_port": self.local_port, "client_closed": False, "answered": None}
        STATE.requests.append(record)
        STATE.connections[self.id] = self.info
        path, query = split_target(req["target"])
        script = STATE.find_script(req["method"], path, query)
        if req["early"]:
            resp = req["early"]
        elif script:
            resp = script.next_response()
        else:  # scripts win; the world answers only what no script covers
            resp = (WORLD.answer(req["method"], path, query, req["headers"], req["body"],
                                 self.local_host, self.local_port)
                    or STORAGE.answer(req["method"], path, query, req["headers"], req["body"],
                                      self.local_host, self.local_port)
                    or IMAGES.answer(req["method"], path, query, req["headers"], req["body"],
                                     self.local_host, self.local_port)
                    or NO_SCRIPT)
        try:
            finished = await self.send_response(req, resp)
            if resp.early:
                finished = await self.after_early_answer(req, resp, record)
        except ClientGone:
            record["client_closed"] = True
            return False
        finally:
            # When the answer was written: a client's next request is timed
            # from here, not from this one's arrival, which a fake kept off
            # the cores answers late.
            record["answered"] = time.monotonic()
        return finished and req["keep_alive"] and not self.eof

    async def after_early_answer(self, req, resp, record):
        """The rest of the body after an early answer: read into the record
        ("read"), or left unread while the connection ends with a FIN, then
        reading until the client closes ("close"), or with a reset ("reset")."""
        then = resp.early["then"]
        if then == "read":
            rest = await self.read_exactly(req["unread"])
            record["body_b64"] = base64.b64encode(req["body"] + rest).decode()
            return True
        if then == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close()
            return False
        self.transport.write_eof()
        while not self.eof:
            self.buf.clear()
            try:
                await self._more()
            except ClientGone:
                break
        return False

    async def send_response(self, req, resp):
        """Writes one scripted answer; False when the connection must close."""
        await self.pause(resp.delay)
        if resp.close == "before_headers":
            return False
        no_body = resp.status < 200 or resp.status in (204, 304)
        head_only = no_body or req["method"] == "HEAD"
        sent_total = sum(len(d) for _, d in resp.pieces)
        cut = resp.close == "mid_body" or resp.hold
        lines = [f"HTTP/1.1 {resp.status} {resp.reason}"]
        lines += [f"{n}: {v}" for n, v in resp.headers]
        if resp.content_type and not resp.has_header("content-type"):
            lines.append(f"Content-Type: {resp.content_type}")
        if not no_body:
            if resp.chunked:
                if not resp.has_header("transfer-encoding"):
                    lines.append("Transfer-Encoding: chunked")
            elif not resp.has_header("content-length"):
                # A cut body must come up short, so it announces one byte more.
                lines.append(f"Content-Length: {sent_total + (1 if cut else 0)}")
        await self.write(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8"))
        if resp.close == "after_headers":
            return False
        if not head_only:
            for delay, data in resp.pieces:
                await self.pause(delay)
                if resp.chunked:
                    if data:  # an empty chunk would end the body
                        await self.write(b"%x\r\n" % len(data) + data + b"\r\n")
                else:
                    await self.write(data)
        if resp.close == "mid_body":
            return False
        if resp.hold and not head_only:
            await self.gone.wait()
            raise ClientGone()
        if resp.chunked and not no_body and not head_only:
            await self.write(b"0\r\n\r\n")
        return True


NO_SCRIPT = Response({"status": 404, "json": {"error": "no script"}}, "no script")
WORLD = SandboxWorld(Response)
WORLD.builder = BuilderDaemon(WORLD)
STORAGE = StorageWorld(Response)
IMAGES = ImageService(Response)


# ---------------------------------------------------------------------------
# Control endpoint


class Control:
    def handle(self, req):
        path, query = split_target(req["target"])
        name = path[len(CONTROL_PREFIX):]
        method = req["method"]
        route = (method, name)
        try:
            if route == ("POST", "script"):
                try:
                    spec = json.loads(req["body"].decode("utf-8"))
                except (UnicodeDecodeError, ValueError) as e:
                    raise ScriptError(f"body is not JSON: {e}") from None
                STATE.set_script(Script(spec))
                return 200, {"ok": True}
            if route == ("GET", "requests"):
                since = 0
                for part in query.split("&") if query else []:
                    k, _, v = part.partition("=")
                    if k == "since":
                        if not v.isdigit():
                            raise ScriptError("since must be a non-negative integer")
                        since = int(v)
                return 200, STATE.requests[since:]
            if route == ("POST", "reset"):
                STATE.reset()
                WORLD.reset()
                WORLD.builder.reset()
                STORAGE.reset()
                IMAGES.reset()
                return 200, {"ok": True}
            controls = {"world": WORLD.control, "builder": WORLD.builder.control,
                        "storage": STORAGE.control, "images": IMAGES.control}
            if name in controls and method in ("POST", "GET"):
                spec = None
                if method == "POST":
                    try:
                        spec = json.loads(req["body"].decode("utf-8"))
                    except (UnicodeDecodeError, ValueError) as e:
                        raise ScriptError(f"body is not JSON: {e}") from None
                try:
                    return 200, controls[name](spec)
                except ValueError as e:
                    raise ScriptError(str(e)) from None
            if route == ("GET", "connections"):
                return 200, sorted(STATE.connections.values(), key=lambda c: c["conn"])
        except ScriptError as e:
            return 400, {"error": str(e)}
        if name in ("script", "requests", "reset", "connections", "world", "builder", "storage",
                    "images"):
            return 405, {"error": f"method {method} not allowed for {path}"}
        return 404, {"error": f"unknown control path {path}"}


CONTROL = Control()


# ---------------------------------------------------------------------------
# Start-up


class Server:
    def __init__(self):
        self.live = set()
        self.servers = []


SERVER = Server()


def bind_all(hosts, port):
    """Sockets listening on the same port on every host."""
    for _ in range(100 if port == 0 else 1):
        socks = []
        try:
            chosen = port
            for host in hosts:
                family = socket.AF_INET6 if ":" in host else socket.AF_INET
                s = socket.socket(family, socket.SOCK_STREAM)
                socks.append(s)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((host, chosen))
                s.listen(128)
                s.setblocking(False)
                chosen = s.getsockname()[1]
            return chosen, socks
        except OSError as e:
            for s in socks:
                s.close()
            if port != 0:
                raise SystemExit(f"fake_platform: cannot listen on port {port}: {e}")
            last = e
    raise SystemExit(f"fake_platform: no port free on every host: {last}")


def watch_stdin(loop, stop):
    # A blocking read in a thread works for pipes, files and terminals alike.
    # os.read, not sys.stdin: a thread blocked inside a buffered reader aborts
    # interpreter shutdown.
    try:
        while os.read(0, 4096):
            pass
    except (OSError, ValueError):
        pass
    loop.call_soon_threadsafe(stop.set)


async def main_async(hosts, port):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    port, socks = bind_all(hosts, port)
    for s in socks:
        SERVER.servers.append(await loop.create_server(Connection, sock=s))
    sys.stdout.write(json.dumps({"port": port, "hosts": hosts}) + "\n")
    sys.stdout.flush()
    threading.Thread(target=watch_stdin, args=(loop, stop), daemon=True).start()
    await stop.wait()
    for srv in SERVER.servers:
        srv.close()
    for conn in list(SERVER.live):
        conn.transport.abort()


def main():
    ap = argparse.ArgumentParser(description="Loopback fake of the platform's services.")
    ap.add_argument("--hosts", default="127.0.0.1",
                    help="comma-separated loopback addresses (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=0, help="port, 0 for a free one (default)")
    ap.add_argument("--world", action="store_true",
                    help="start with the in-memory sandbox world on")
    args = ap.parse_args()
    WORLD.default_enabled = args.world
    WORLD.reset()
    hosts = [h.strip() for h in args.hosts.split(",") if h.strip()]
    if not hosts:
        ap.error("--hosts needs at least one address")
    asyncio.run(main_async(hosts, args.port))


if __name__ == "__main__":
    main()
