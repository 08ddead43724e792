"""A loopback Function Service and object store for the function agent's tests.

One threaded HTTP server plays both: the agent's registration, heartbeats and
output writes under /internal/v1/agents/, and pre-signed object-store PUTs
under /store/. Every request is recorded with its raw target, headers and
body. By default the service registers the agent, acknowledges every event
it receives, offers each queued assignment once, and plans writes as the
test asks; a test replaces any handler to script something else.
"""

import hashlib
import http.server
import json
import re
import socketserver
import threading
import time

REGISTER_PATH = "/internal/v1/agents/register"
_HEARTBEAT = re.compile(r"^/internal/v1/agents/([^/]+)/heartbeat$")
_PREPARE = re.compile(r"^/internal/v1/agents/([^/]+)/attempts/([^/]+)/io/writes$")
_COMMIT = re.compile(r"^/internal/v1/agents/([^/]+)/attempts/([^/]+)/io/writes/([^/]+)/commit$")


def registration_answer(**overrides):
    answer = {
        "protocol_version": 3,
        "agent_id": "agent-1",
        "lease_expires_at_ms": 1,
        "next_event_sequence": 1,
        "sandbox_id": "sb-1",
        "application": "app",
        "application_version": "v1",
        "function": "fn",
        "namespace": "ns",
        "max_concurrency": 4,
    }
    answer.update(overrides)
    return answer


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.path = target.split("?", 1)[0]
        self.headers = headers  # [(name, value)] in arrival order
        self.body = body
        self.t = time.monotonic()

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


class FunctionService:
    def __init__(self):
        self.lock = threading.Condition()
        self.requests = []
        self.objects = {}  # store path -> bytes
        self.register = lambda req: (200, registration_answer())
        self.heartbeat = self.default_heartbeat
        self.prepare_write = self.default_prepare_write
        self.commit = self.default_commit
        self.store_put = self.default_store_put
        self.acknowledged = 0
        self.ack = True  # acknowledge what each heartbeat carries
        self.pending_assignments = []
        self.pending_call_results = []
        self.pending_state_results = []
        self.rejections = []
        self.plan = {"kind": "committed"}
        self.write_count = 0
        self._server = None

    # -- lifecycle --------------------------------------------------------
    def start(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, list(self.headers.items()), body)
                with service.lock:
                    service.requests.append(req)
                    service.lock.notify_all()
                status, answer, headers = service.route(req)
                if isinstance(answer, (dict, list)):
                    data = json.dumps(answer).encode()
                elif isinstance(answer, str):
                    data = answer.encode()
                else:
                    data = answer or b""
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_POST = do_PUT = do_GET = _handle

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    def store_url(self, name):
        return "%s/store/%s" % (self.url, name)

    # -- routing ----------------------------------------------------------
    def route(self, req):
        out = self._route(req)
        if len(out) == 2:
            return out[0], out[1], []
        return out

    def _route(self, req):
        if req.method == "PUT" and req.path.startswith("/store/"):
            return self.store_put(req)
        if req.method != "POST":
            return 405, {"error": "method"}
        if req.path == REGISTER_PATH:
            return self.register(req)
        if _HEARTBEAT.match(req.path):
            return self.heartbeat(req)
        m = _COMMIT.match(req.path)
        if m:
            return self.commit(req)
        if _PREPARE.match(req.path):
            return self.prepare_write(req)
        return 404, {"error": "no route"}

    # -- default behaviour ------------------------------------------------
    def heartbeat_answer(self, assignments=(), call_results=(), state_results=(), rejected=()):
        answer = {
            "lease_expires_at_ms": 1,
            "acknowledged_event_sequence": self.acknowledged,
            "expected_event_sequence": self.acknowledged + 1,
            "assignments": list(assignments),
        }
        if call_results:
            answer["function_call_results"] = list(call_results)
        if state_results:
            answer["request_state_results"] = list(state_results)
        if rejected:
            answer["rejected_events"] = list(rejected)
        return answer

    def default_heartbeat(self, req):
        body = req.json()
        with self.lock:
            if self.ack:
                for event in body["events"]:
                    self.acknowledged = max(self.acknowledged, event["sequence"])
            assignments, self.pending_assignments = self.pending_assignments, []
            calls, self.pending_call_results = self.pending_call_results, []
            states, self.pending_state_results = self.pending_state_results, []
            rejected, self.rejections = self.rejections, []
            return 200, self.heartbeat_answer(assignments, calls, states, rejected)

    def default_prepare_write(self, req):
        body = req.json()
        with self.lock:
            self.write_count += 1
            write_id = "w%d" % self.write_count
            plan = self.plan(body) if callable(self.plan) else self.plan
        blob = {"uri": "blob://" + write_id, "size_bytes": body["size_bytes"], "sha256": body["sha256"]}
        self.last_prepare = body
        return 200, {"write_id": write_id, "blob": blob, "upload": plan}

    def default_commit(self, req):
        prepare = self.last_prepare
        return 200, {"uri": "blob://c", "size_bytes": prepare["size_bytes"], "sha256": prepare["sha256"]}

    def default_store_put(self, req):
        with self.lock:
            self.objects[req.path] = req.body
        return 200, b"", [("ETag", '"etag-%s"' % req.path.rsplit("/", 1)[-1])]

    # -- test side --------------------------------------------------------
    def offer(self, *assignments):
        with self.lock:
            self.pending_assignments.extend(assignments)

    def matching(self, predicate):
        with self.lock:
            return [r for r in self.requests if predicate(r)]

    def heartbeats(self):
        return self.matching(lambda r: _HEARTBEAT.match(r.path) is not None)

    def wait_for(self, predicate, timeout=20.0, what="a request"):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                found = [r for r in self.requests if predicate(r)]
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for " + what)
                self.lock.wait(left)

    def wait_for_event(self, predicate, timeout=20.0, what="an event"):
        """The first heartbeat event that satisfies `predicate`."""
        def has(r):
            return _HEARTBEAT.match(r.path) and any(predicate(e) for e in r.json()["events"])
        req = self.wait_for(has, timeout, what)[0]
        return next(e for e in req.json()["events"] if predicate(e))


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()
