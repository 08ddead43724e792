"""A sandbox proxy on loopback whose TCP tunnel ends in a scripted RFB server.

    python3 tests/fakes/fake_desktop.py [--forward PORT]

Prints one line {"port": N} and serves until stdin closes. It answers:

- POST /api/v1/processes/run: the desktop's port probe, as an event stream
  whose exit event says whether the port accepts connections (scripted);
- GET /api/v1/tunnels/tcp?port=N: the WebSocket upgrade, then the RFB
  script; with --forward PORT the whole upgrade is passed through unchanged
  to a real WebSocket server (websockify) on that loopback port;
- POST /__desktop__/script (JSON), GET /__desktop__/log, POST /__desktop__/reset.

A script (all keys optional):

    {"probe": {"fail": 2},                       # first two probes exit 1
     "upgrade": {"status": 101, "accept": "wrong", "headers": [["X", "y"]]},
     "handshake": [step, ...],                   # right after the upgrade
     "responses": [[step, ...], ...]}            # one list per FramebufferUpdateRequest

Steps: {"send": hex, "split": [n, ...]} binary messages (split into several
messages of those sizes, the rest last), {"send": hex, "fragments": [n, ...]}
one message in several frames, {"frame": hex} raw bytes on the socket,
{"ping": hex}, {"text": str}, {"close": hex}, {"expect": n} (read n bytes of
the client's stream), {"sleep": s}, {"drop": true} (end TCP without a close),
{"trickle": n} (n zero bytes as one-byte binary messages, back to back, so
that the client always has another one waiting), {"pings": n} (n pings of
125 bytes, back to back, while nothing reads the client's pongs).

The log holds every HTTP request (method, target, headers in order), and per
tunnel: every frame the client sent (opcode, fin, masked, payload hex), the
bytes read by "expect" steps, and the client's RFB messages after the
handshake, decoded. Requests, frames and messages carry the time.monotonic()
of their reading ("t") and of their arrival at the socket, from the kernel's
stamp ("arrived"); a probe also when its answer had been written ("answered").

The fake runs as its own process: the desktop client keeps the interpreter
lock while it waits, so an in-process server would never be served.
"""

import base64
import hashlib
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Closed(Exception):
    pass


# The kernel's arrival stamp of received data (Linux; not every Python names
# it). A fake kept off the cores reads late; the stamp still tells when the
# client's bytes came.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
STAMP_SPACE = socket.CMSG_SPACE(16)


class Peer:
    """One accepted connection with a read buffer."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        # When the data of the last read reached the socket (time.monotonic()),
        # from the kernel's stamp; the read's own time where there is none.
        # Data that came while earlier data still waited unread shares the
        # later arrival.
        self.arrived = None
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        except OSError:
            pass

    def fill(self):
        data, ancillary, _, _ = self.sock.recvmsg(1 << 16, STAMP_SPACE)
        real, mono = time.time(), time.monotonic()
        self.arrived = mono
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                sec, nsec = struct.unpack("qq", value[:16])
                self.arrived = mono - max(0.0, real - (sec + nsec / 1e9))
        if not data:
            raise Closed()
        self.buf += data

    def read_until(self, marker):
        while marker not in self.buf:
            self.fill()
        at = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def read(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


class Tunnel:
    """The server end of one WebSocket, with the client's RFB stream decoded."""

    def __init__(self, state, peer, record):
        self.state = state
        self.peer = peer
        self.record = record
        self.stream = b""  # client payload bytes not yet consumed
        self.lock = threading.Lock()

    # -- frames
    def send_frame(self, opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        self.peer.sock.sendall(head + payload)

    def read_frame(self):
        b0, b1 = self.peer.read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.peer.read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.peer.read(8))[0]
        mask = self.peer.read(4) if b1 & 0x80 else b""
        data = self.peer.read(n)
        if mask:
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
        frame = {"opcode": b0 & 0x0F, "fin": bool(b0 & 0x80), "masked": bool(b1 & 0x80),
                 "length": n, "payload": data[:256].hex(), "t": time.monotonic(),
                 "arrived": self.peer.arrived}
        with self.state.lock:
            self.record["frames"].append(frame)
        return b0 & 0x0F, data

    def pull(self, n):
        """n bytes of the client's binary stream; control frames are noted."""
        while len(self.stream) < n:
            opcode, data = self.read_frame()
            if opcode in (0, 2):
                self.stream += data
            elif opcode == 8:
                with self.state.lock:
                    self.record["close_received"] = True
                raise Closed()
        out, self.stream = self.stream[:n], self.stream[n:]
        return out

    # -- steps
    def run_steps(self, steps):
        for step in steps:
            if "send" in step:
                data = bytes.fromhex(step["send"])
                if "fragments" in step:
                    sizes = step["fragments"]
                    at = 0
                    for i, size in enumerate(sizes):
                        self.send_frame(2 if i == 0 else 0, data[at:at + size], fin=False)
                        at += size
                    self.send_frame(0, data[at:], fin=True)
                else:
                    at = 0
                    for size in step.get("split", []):
                        self.send_frame(2, data[at:at + size])
                        at += size
                    self.send_frame(2, data[at:])
            elif "frame" in step:
                self.peer.sock.sendall(bytes.fromhex(step["frame"]))
            elif "ping" in step:
                self.send_frame(9, bytes.fromhex(step["ping"]))
            elif "text" in step:
                self.send_frame(1, step["text"].encode())
            elif "close" in step:
                self.send_frame(8, bytes.fromhex(step["close"]))
            elif "expect" in step:
                got = self.pull(step["expect"])
                with self.state.lock:
                    self.record["reads"].append(got.hex())
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "big" in step:
                # k frames of n zero bytes each, as one fragmented message
                k, n = step["big"]["frames"], step["big"]["size"]
                chunk = bytes(n)
                for i in range(k):
                    self.send_frame(2 if i == 0 else 0, chunk, fin=(i == k - 1))
            elif "trickle" in step:
                left = step["trickle"]
                burst = b"\x82\x01\x00" * 16384
                while left > 0:
                    n = min(left, 16384)
                    self.peer.sock.sendall(burst[:3 * n])
                    left -= n
            elif "pings" in step:
                ping = b"\x89\x7d" + bytes(125)
                # A small receive buffer: the client's pongs soon find no room.
                self.peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                left = step["pings"]
                while left > 0:
                    n = min(left, 512)
                    self.peer.sock.sendall(ping * n)
                    left -= n
            elif step.get("drop"):
                self.peer.sock.shutdown(socket.SHUT_RDWR)
                raise Closed()

    def serve(self, script):
        self.run_steps(script.get("handshake", []))
        responses = list(script.get("responses", []))
        while True:
            kind = self.pull(1)[0]
            t = time.monotonic()
            if kind == 0:
                body = self.pull(19)
                msg = {"type": "set_pixel_format", "format": body[3:].hex()}
            elif kind == 2:
                head = self.pull(3)
                count = struct.unpack(">H", head[1:3])[0]
                encs = struct.unpack(">%di" % count, self.pull(4 * count))
                msg = {"type": "set_encodings", "encodings": list(encs)}
            elif kind == 3:
                inc, x, y, w, h = struct.unpack(">BHHHH", self.pull(9))
                msg = {"type": "request", "incremental": inc, "x": x, "y": y, "w": w, "h": h}
            elif kind == 4:
                down, _, key = struct.unpack(">BHI", self.pull(7))
                msg = {"type": "key", "down": down, "key": key}
            elif kind == 5:
                mask, x, y = struct.unpack(">BHH", self.pull(5))
                msg = {"type": "pointer", "mask": mask, "x": x, "y": y}
            else:
                msg = {"type": "unknown", "byte": kind}
            msg["t"] = t
            msg["arrived"] = self.peer.arrived  # its last frame's
            with self.state.lock:
                self.record["messages"].append(msg)
            if kind == 3 and responses:
                self.run_steps(responses.pop(0))
            if msg["type"] == "unknown":
                return


class State:
    def __init__(self, forward):
        self.lock = threading.Lock()
        self.forward = forward
        self.reset()

    def reset(self):
        with getattr(self, "lock", threading.Lock()):
            self.script = {}
            self.requests = []
            self.tunnels = []
            self.probes = 0


def http_head(peer):
    head = peer.read_until(b"\r\n\r\n").decode("latin-1")
    lines = head.split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers.append([name, value.strip(" \t")])
    return method, target, headers, head


def header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def answer(peer, status, body=b"", ctype="application/json", extra=()):
    reason = {200: "OK", 400: "Bad Request", 404: "Not Found"}.get(status, "Status")
    lines = [f"HTTP/1.1 {status} {reason}", f"Content-Type: {ctype}",
             f"Content-Length: {len(body)}"] + [f"{n}: {v}" for n, v in extra]
    peer.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)


def pipe(a, b):
    """Copies both ways until either side ends (the --forward mode)."""
    socks = [a, b]
    try:
        while True:
            ready, _, _ = select.select(socks, [], [])
            for s in ready:
                data = s.recv(1 << 16)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return


def handle(state, sock):
    peer = Peer(sock)
    try:
        while True:
            method, target, headers, raw_head = http_head(peer)
            length = int(header(headers, "Content-Length") or 0)
            body = peer.read(length) if length else b""
            if target.startswith("/__desktop__/"):
                if target == "/__desktop__/script":
                    with state.lock:
                        state.script = json.loads(body)
                    answer(peer, 200, b"{}")
                elif target == "/__desktop__/reset":
                    state.reset()
                    answer(peer, 200, b"{}")
                elif target == "/__desktop__/log":
                    with state.lock:
                        out = json.dumps({"requests": state.requests, "tunnels": state.tunnels})
                    answer(peer, 200, out.encode())
                else:
                    answer(peer, 404, b"{}")
                continue
            request = {"method": method, "target": target, "headers": headers,
                       "body": body.decode("utf-8", "replace"), "t": time.monotonic(),
                       "arrived": peer.arrived, "answered": None}
            with state.lock:
                state.requests.append(request)
                script = state.script
            path = target.split("?", 1)[0]
            if method == "POST" and path == "/api/v1/processes/run":
                with state.lock:
                    state.probes += 1
                    n = state.probes
                fail = script.get("probe", {}).get("fail", 0)
                code = 1 if n <= fail else 0
                events = [{"pid": 7, "started_at": "2024-01-01T00:00:00Z"},
                          {"exit_code": code, "signal": None, "oom_killed": False}]
                sse = "".join(f"data: {json.dumps(e)}\n\n" for e in events).encode()
                answer(peer, 200, sse, ctype="text/event-stream")
                with state.lock:
                    request["answered"] = time.monotonic()  # written whole, or later
                continue
            if method == "GET" and path == "/api/v1/tunnels/tcp":
                if state.forward:
                    upstream = socket.create_connection(("127.0.0.1", state.forward))
                    upstream.sendall(raw_head.encode("latin-1") + peer.buf)
                    pipe(sock, upstream)
                    upstream.close()
                    return
                upgrade(state, peer, headers, script)
                return
            answer(peer, 404, b'{"error":"no such route"}')
    except (Closed, OSError, ValueError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def upgrade(state, peer, headers, script):
    spec = script.get("upgrade", {})
    status = spec.get("status", 101)
    record = {"frames": [], "reads": [], "messages": [], "close_received": False,
              "ended": None, "t": time.monotonic()}
    with state.lock:
        state.tunnels.append(record)
    if status != 101:
        answer(peer, status, b"no")
        return
    key = header(headers, "Sec-WebSocket-Key") or ""
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    if spec.get("accept") == "wrong":
        accept = base64.b64encode(b"x" * 20).decode()
    lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Accept: {accept}"] + [f"{n}: {v}" for n, v in spec.get("headers", [])]
    peer.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    tunnel = Tunnel(state, peer, record)
    try:
        tunnel.serve(script)
        # Read on so that the client's later frames (pongs, close) are noted.
        while True:
            tunnel.read_frame()
    except (Closed, OSError):
        pass
    finally:
        with state.lock:
            record["ended"] = time.monotonic()


def main():
    forward = None
    if "--forward" in sys.argv:
        forward = int(sys.argv[sys.argv.index("--forward") + 1])
    state = State(forward)
    # 127.0.0.2 on the same port serves as a proxy that is not "localhost".
    servers = []
    port = 0
    for host in ("127.0.0.1", "127.0.0.2"):
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((host, port))
        port = server.getsockname()[1]
        server.listen(64)
        servers.append(server)
    print(json.dumps({"port": port}), flush=True)

    def accept_loop(server):
        while True:
            sock, _ = server.accept()
            threading.Thread(target=handle, args=(state, sock), daemon=True).start()

    for server in servers:
        threading.Thread(target=accept_loop, args=(server,), daemon=True).start()
    sys.stdin.read()  # ends with the test run


# -- the test side ---------------------------------------------------------


class FakeDesktop:
    """Starts the fake in its own process and talks to its control routes."""

    def __init__(self, forward=None):
        args = [sys.executable, os.path.abspath(__file__)]
        if forward:
            args += ["--forward", str(forward)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.url = f"http://127.0.0.1:{self.port}"

    def _call(self, method, path, body=None):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        data = json.dumps(body).encode() if body is not None else None
        conn.request(method, path, body=data)
        out = json.loads(conn.getresponse().read())
        conn.close()
        return out

    def script(self, script):
        self._call("POST", "/__desktop__/reset", {})
        self._call("POST", "/__desktop__/script", script)

    def log(self):
        return self._call("GET", "/__desktop__/log")

    def wait_for(self, check, timeout=60.0):
        """Polls the log until check(log) is true; the last log. The limit
        only ends a wait that fails: a fake kept off the cores under a CPU
        hog has logged a message more than 5 s late."""
        deadline = time.monotonic() + timeout
        log = self.log()
        while not check(log) and time.monotonic() < deadline:
            time.sleep(0.02)
            log = self.log()
        return log

    def stop(self):
        self.proc.stdin.close()
        self.proc.kill()
        self.proc.wait()


if __name__ == "__main__":
    main()
