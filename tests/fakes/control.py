"""Client of the fake platform's control protocol (standard library only).

    fake = FakePlatform().start()
    fake.script("GET", "/v1/x", [{"status": 200, "json": {"ok": True}}])
    ...  # the code under test talks to fake.base_url
    [req] = fake.requests()
    fake.stop()

The fake always runs as a separate process: some calls under test keep the
interpreter lock while they wait, so an in-process server would deadlock.
"""

import base64
import http.client
import json
import os
import select
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

FAKE_PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_platform.py")



def wait_until(check, timeout=5.0):
    """Polls check() until it is true or timeout seconds pass; its last result."""
    deadline = time.monotonic() + timeout
    while not check() and time.monotonic() < deadline:
        time.sleep(0.01)
    return check()

class FakeError(Exception):
    """The fake could not start or refused a control call."""


@dataclass
class RecordedRequest:
    method: str
    target: str  # exactly as sent
    version: str
    headers: list  # [(name, value)] in arrival order, original case, duplicates kept
    body: bytes
    t: float  # when the fake read it, time.monotonic() (same clock as this process)
    # When it reached the fake's socket, from the kernel's record (same clock):
    # unlike t, it holds while the fake waits for a core.
    arrived: float
    conn: int
    local_host: str
    local_port: int
    client_closed: bool
    # When the fake had written its answer (same clock); None while it has not.
    answered: float | None = None

    @classmethod
    def from_json(cls, obj):
        return cls(method=obj["method"], target=obj["target"], version=obj["version"],
                   headers=[(n, v) for n, v in obj["headers"]],
                   body=base64.b64decode(obj["body_b64"]), t=obj["t"],
                   arrived=obj.get("arrived", obj["t"]), conn=obj["conn"],
                   local_host=obj["local_host"], local_port=obj["local_port"],
                   client_closed=obj["client_closed"], answered=obj.get("answered"))

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.partition("?")[2]

    def header(self, name):
        """The first value of a header (names compared without case), or None."""
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name):
        name = name.lower()
        return [v for n, v in self.headers if n.lower() == name]

    def json(self):
        return json.loads(self.body)


class FakePlatform:
    def __init__(self, hosts=("127.0.0.1",), port=0, python=None):
        self.hosts = list(hosts)
        self.port = port
        self.python = python or sys.executable
        self.process = None
        self._log = None

    # -- process

    # As long as the C++ tests' fakes get: a Python start-up kept off the
    # cores under a CPU hog has taken over 30 s.
    def start(self, timeout=120.0):
        self._log = tempfile.TemporaryFile()
        # stderr goes to a file of its own: descriptor 2 of a test may be captured
        # when the fake starts, and the fake outlives that test.
        self.process = subprocess.Popen(
            [self.python, FAKE_PROGRAM, "--hosts", ",".join(self.hosts), "--port", str(self.port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log, close_fds=True)
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            if not ready:
                self._fail(f"no port line within {timeout} s")
            piece = os.read(self.process.stdout.fileno(), 4096)
            if not piece:
                self._fail("exited before it printed its port")
            line += piece
        info = json.loads(line)
        self.port, self.hosts = info["port"], info["hosts"]
        return self

    def _fail(self, why):
        self.stop()
        raise FakeError(f"fake platform: {why}; its stderr:\n{self.log()}")

    def log(self):
        """What the fake wrote to its stderr so far (tracebacks of its own faults)."""
        if self._log is None:
            return ""
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.process is None:
            return
        p, self.process = self.process, None
        try:
            p.stdin.close()  # the fake stops when its stdin closes
        except OSError:
            pass
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        p.stdout.close()

    def __enter__(self):
        return self.start() if self.process is None else self

    def __exit__(self, *exc):
        self.stop()

    # -- addresses

    def url(self, host=None):
        host = host or self.hosts[0]
        if ":" in host:
            host = f"[{host}]"
        return f"http://{host}:{self.port}"

    @property
    def base_url(self):
        return self.url()

    # -- control calls

    def control(self, method, path, body=None):
        """One control call; returns the decoded JSON answer."""
        host = self.hosts[0]
        conn = http.client.HTTPConnection(host, self.port, timeout=30)
        try:
            data = None if body is None else json.dumps(body).encode("utf-8")
            headers = {"Content-Type": "application/json"} if data is not None else {}
            conn.request(method, "/__fake__/" + path, body=data, headers=headers)
            resp = conn.getresponse()
            payload = json.loads(resp.read() or b"null")
        finally:
            conn.close()
        if resp.status != 200:
            raise FakeError(f"{method} /__fake__/{path}: {resp.status} {payload}")
        return payload

    def script(self, method, path, responses, *, match="exact", query=None):
        """Scripts a route; responses is one answer (dict) or a list used in order."""
        if isinstance(responses, dict):
            responses = [responses]
        spec = {"method": method, "path": path, "match": match, "responses": list(responses)}
        if query is not None:
            spec["query"] = query
        self.control("POST", "script", spec)

    def requests(self, since=0):
        return [RecordedRequest.from_json(r)
                for r in self.control("GET", f"requests?since={since}")]

    def wait_requests(self, count, timeout=10.0, since=0):
        """Polls until at least count requests arrived (for calls still in flight)."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.requests(since)
            if len(got) >= count or time.monotonic() >= deadline:
                return got
            time.sleep(0.02)

    def reset(self):
        self.control("POST", "reset")

    def connections(self):
        return self.control("GET", "connections")
