"""A small, consistent in-memory sandbox platform for the loopback fake.

When the fake's world is on, requests that no script matches may be answered
here instead of with "no script":

- the sandbox API under /v1/namespaces/{ns}/sandboxes (create, get, list,
  delete): a created sandbox is "pending" for its first read, then "running";
- the daemon behind the sandbox proxy, for requests whose Host header is
  "{sandbox_id}.local" (or that carry X-Quillmarsh-Sandbox-Id): processes
  that echo their arguments, their output as snapshots and as event streams,
  files whose bytes persist for the run, and directory listings.

Everything lives in this process's memory and is forgotten on reset. Records
are written with the members and key order the platform uses. Standard
library only; the fake hands in its Response class so that answers go out
through the same writer as scripted ones.
"""

import base64
import json
import posixpath
import re
import time
import urllib.parse

from sandbox_record import sandbox_record

SANDBOX_PATH = re.compile(r"^/v1/namespaces/([^/]+)/sandboxes(?:/([^/]*))?$")
PROCESS_PATH = re.compile(r"^/api/v1/processes/([^/]*)(?:/(stdout|stderr|output)(/follow)?)?$")
ECHO_COMMANDS = {"echo", "/bin/echo", "/usr/bin/echo"}
WORKDIR = "/workspace"
DEFAULT_RESOURCES = {"cpus": 1.0, "memory_mb": 1024, "disk_mb": 10240}


class WorldError(Exception):
    """Bad input from a client: answered with a 4xx status and changes nothing."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _now_text():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % (int(t * 1000) % 1000)


def _json_body(body):
    try:
        value = json.loads(body.decode("utf-8")) if body.strip() else None
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise WorldError(400, f"body is not JSON: {e}") from None
    if not isinstance(value, dict):
        raise WorldError(400, "body must be a JSON object")
    return value


def _optional(obj, key, kind, what):
    value = obj.get(key)
    if value is not None and (not isinstance(value, kind) or isinstance(value, bool)):
        raise WorldError(400, f"{key} must be {what}")
    return value


def _string_list(obj, key):
    value = obj.get(key)
    if value is None:
        return None
    if not isinstance(value, list) or not all(isinstance(x, str) for x in value):
        raise WorldError(400, f"{key} must be a list of strings")
    return value


def _query_param(query, name):
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, errors="strict")
    values = [v for k, v in pairs if k == name]
    if not values:
        raise WorldError(400, f"query parameter {name} is required")
    return values[0]


class Sandbox:
    def __init__(self, sandbox_id, namespace, request, proxy_url, pending):
        self.id = sandbox_id
        self.namespace = namespace
        self.pending = pending  # answers "pending" to the next read, then runs
        self.proxy_url = proxy_url
        self.created_at = _now_text()
        self.image = _optional(request, "image", str, "a string")
        self.name = _optional(request, "name", str, "a string")
        self.timeout_secs = _optional(request, "timeout_secs", int, "an integer")
        self.entrypoint = _string_list(request, "entrypoint")
        self.resources = self._resources(request.get("resources"))
        self.network = self._network(request.get("network"))
        self.processes = []  # in start order
        self.files = {}  # normalised absolute path -> (bytes, modified_at)

    def next_pid(self):
        return 100 + len(self.processes)

    @staticmethod
    def _resources(asked):
        resources = dict(DEFAULT_RESOURCES)
        if asked is None:
            return resources
        if not isinstance(asked, dict):
            raise WorldError(400, "resources must be an object")
        cpus = asked.get("cpus")
        if cpus is not None:
            if isinstance(cpus, bool) or not isinstance(cpus, (int, float)) or cpus <= 0:
                raise WorldError(400, "resources.cpus must be a positive number")
            resources["cpus"] = float(cpus)
        for key in ("memory_mb", "disk_mb"):
            value = asked.get(key)
            if value is not None:
                if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
                    raise WorldError(400, f"resources.{key} must be a positive integer")
                resources[key] = value
        return resources

    @staticmethod
    def _network(asked):
        if asked is None:
            return None
        if not isinstance(asked, dict):
            raise WorldError(400, "network must be an object")
        allow = asked.get("allow_internet_access", True)
        if not isinstance(allow, bool):
            raise WorldError(400, "network.allow_internet_access must be true or false")
        return {"allow_internet_access": allow,
                "allow_out": _string_list(asked, "allow_out") or [],
                "deny_out": _string_list(asked, "deny_out") or []}

    @property
    def status(self):
        return "pending" if self.pending else "running"

    def record(self):
        """The sandbox record, members in the platform's order."""
        return sandbox_record(
            sandbox_id=self.id, namespace=self.namespace, status=self.status,
            image=self.image, resources=dict(self.resources),
            timeout_secs=self.timeout_secs, entrypoint=self.entrypoint,
            network_policy=self.network,
            pending_reason="scheduling" if self.pending else None,
            created_at=self.created_at, name=self.name, sandbox_url=self.proxy_url)


class Process:
    def __init__(self, pid, payload):
        command = payload.get("command")
        if not isinstance(command, str) or not command:
            raise WorldError(400, "command must be a non-empty string")
        args = _string_list(payload, "args") or []
        name = payload.get("name")
        if name is not None and not isinstance(name, str):
            raise WorldError(400, "name must be a string")
        self.pid = pid
        self.command = command
        self.args = args
        self.name = name
        self.started_at = _now_text()
        # Echo-like commands print each argument as a line; anything else is
        # not on this daemon's path.
        if command in ECHO_COMMANDS:
            self.output = [("stdout", a) for a in args]
            self.exit_code = 0
        else:
            self.output = [("stderr", f"{command}: command not found")]
            self.exit_code = 127
        self.ended_at = self.started_at
        self.reported_start = False

    def record(self, running=False):
        return {
            "handle": self.pid, "pid": self.pid, "status": "running" if running else "exited",
            "exit_code": None if running else self.exit_code, "signal": None,
            "oom_killed": False, "stdin_writable": False, "command": self.command,
            "args": list(self.args), "started_at": self.started_at,
            "ended_at": None if running else self.ended_at,
            "managed": None if self.name is None else self.managed(running),
        }

    def managed(self, running):
        return {
            "id": f"mp-{self.pid}", "name": self.name,
            "status": "running" if running else "stopped", "restart_count": 0,
            "restart": {"policy": "never", "max_restarts": None, "initial_backoff_ms": 500,
                        "max_backoff_ms": 30000},
            "health_check": None, "health_status": "disabled",
            "consecutive_health_failures": 0,
            "last_exit": None if running else {"exit_code": self.exit_code, "signal": None,
                                               "oom_killed": False, "ended_at": self.ended_at},
            "last_error": None, "next_restart_at": None,
        }

    def lines(self, which):
        return [line for stream, line in self.output if which in (stream, "output")]

    def events(self, which):
        return [{"line": line, "timestamp": self.started_at, "stream": stream}
                for stream, line in self.output if which in (stream, "output")]


class SandboxWorld:
    def __init__(self, response_class, enabled=False):
        self.Response = response_class
        self.default_enabled = enabled
        self.builder = None
        self.reset()

    def reset(self):
        self.enabled = self.default_enabled
        self.sandboxes = {}  # id -> Sandbox, in creation order
        self.created = 0  # ids are taken only by creations that succeed

    # -- control

    def control(self, spec):
        """Applies {"enabled": bool}; returns the world's state."""
        if spec is not None:
            if not isinstance(spec, dict) or set(spec) - {"enabled"} or \
                    not isinstance(spec.get("enabled"), bool):
                raise ValueError('body must be {"enabled": true or false}')
            self.enabled = spec["enabled"]
        return {"enabled": self.enabled, "sandboxes": len(self.sandboxes)}

    # -- answers

    def answer(self, method, path, query, headers, body, local_host, local_port):
        """A Response for a route of the world, or None to leave it unanswered."""
        if not self.enabled:
            return None
        try:
            sandbox_id = self._routed_sandbox(headers)
            if sandbox_id is not None:
                if not path.startswith("/api/v1/"):
                    return None
                sandbox = self.sandboxes.get(sandbox_id)
                if sandbox is None:
                    raise WorldError(404, f"sandbox {sandbox_id} not found")
                return self._daemon(sandbox, method, path, query, body)
            m = SANDBOX_PATH.match(path)
            if m:
                ns = urllib.parse.unquote(m.group(1), errors="strict")
                sid = None if m.group(2) is None else urllib.parse.unquote(m.group(2), errors="strict")
                return self._sandbox_api(method, ns, sid, body, local_host, local_port)
            return None
        except WorldError as e:
            return self._json(e.status, {"error": str(e)})
        except UnicodeDecodeError:
            return self._json(400, {"error": "percent-encoded bytes are not UTF-8"})

    @staticmethod
    def _routed_sandbox(headers):
        for name, value in headers:
            if name.lower() == "host":
                host = value.lower()
                if host.rsplit(":", 1)[-1].isdigit():
                    host = host.rsplit(":", 1)[0]
                if host.endswith(".local") and len(host) > len(".local"):
                    return value[:len(host) - len(".local")]
                break
        for name, value in headers:
            if name.lower() == "x-quillmarsh-sandbox-id":
                return value
        return None

    def _json(self, status, value):
        return self.Response({"status": status, "json": value}, "world")

    # -- the sandbox API

    def _sandbox_api(self, method, ns, sid, body, local_host, local_port):
        if sid is None:
            if method == "POST":
                return self._create(ns, _json_body(body), local_host, local_port)
            if method == "GET":
                return self._json(200, {"sandboxes": [s.record() for s in self.sandboxes.values()
                                                      if s.namespace == ns]})
            raise WorldError(405, f"method {method} not allowed")
        sandbox = self.sandboxes.get(sid)
        if sandbox is None or sandbox.namespace != ns:
            raise WorldError(404, f"sandbox {sid} not found")
        if method == "GET":
            record = sandbox.record()
            sandbox.pending = False
            return self._json(200, record)
        if method == "DELETE":
            del self.sandboxes[sid]
            return self._json(200, {})
        raise WorldError(405, f"method {method} not allowed")

    def _create(self, ns, request, local_host, local_port):
        wait = request.get("wait")
        if wait is not None and not isinstance(wait, bool):
            raise WorldError(400, "wait must be true or false")
        host = f"[{local_host}]" if ":" in local_host else local_host
        sid = "sb-%04d" % (self.created + 1)
        # A creation that waits answers once the sandbox runs; one that does
        # not wait leaves it pending for its first read.
        sandbox = Sandbox(sid, ns, request, f"http://{host}:{local_port}", pending=wait is False)
        self.sandboxes[sid] = sandbox
        self.created += 1
        answer = {"sandbox_id": sid, "status": sandbox.status}
        if sandbox.name is not None:
            answer["name"] = sandbox.name
        answer["sandbox_url"] = sandbox.proxy_url
        return self._json(202 if sandbox.pending else 200, answer)

    # -- the daemon

    def _daemon(self, sandbox, method, path, query, body):
        if self.builder is not None:  # builder_daemon.py, when a root is set
            answered = self.builder.answer(sandbox, method, path, query, body)
            if answered is not None:
                return answered
        if path == "/api/v1/processes":
            if method == "POST":
                return self._start(sandbox, _json_body(body))
            if method == "GET":
                return self._json(200, {"processes": [p.record() for p in sandbox.processes]})
            raise WorldError(405, f"method {method} not allowed")
        if path == "/api/v1/processes/run" and method == "POST":
            return self._run(sandbox, _json_body(body))
        m = PROCESS_PATH.match(path)
        if m:
            if method != "GET":
                return None
            process = self._find_process(sandbox, urllib.parse.unquote(m.group(1), errors="strict"))
            which, follow = m.group(2), m.group(3)
            if which is None:
                return self._json(200, process.record())
            if not follow:
                lines = process.lines(which)
                return self._json(200, {"pid": process.pid, "lines": lines,
                                        "line_count": len(lines)})
            return self._sse([json.dumps(e, separators=(",", ":")) for e in process.events(which)])
        if path == "/api/v1/files":
            return self._file(sandbox, method, self._path(query), body)
        if path == "/api/v1/files/list" and method == "GET":
            return self._list_directory(sandbox, self._path(query))
        return None

    def _start(self, sandbox, payload):
        process = Process(sandbox.next_pid(), payload)
        if process.name is not None and any(p.name == process.name for p in sandbox.processes):
            raise WorldError(409, f"a process named {process.name} exists already")
        sandbox.processes.append(process)
        # The start answer sees the process still running; it has exited by
        # the time anybody asks again.
        return self._json(200, process.record(running=True))

    def _run(self, sandbox, payload):
        process = Process(sandbox.next_pid(), payload)
        sandbox.processes.append(process)
        events = [{"pid": process.pid, "started_at": process.started_at}]
        events += process.events("output")
        events.append({"exit_code": process.exit_code, "signal": None, "oom_killed": False})
        return self._sse([json.dumps(e, separators=(",", ":")) for e in events])

    @staticmethod
    def _find_process(sandbox, ref):
        if ref.isascii() and ref.isdigit():
            found = [p for p in sandbox.processes if p.pid == int(ref)]
        else:
            found = [p for p in sandbox.processes if p.name == ref]
        if not found:
            raise WorldError(404, f"process {ref} not found")
        return found[-1]

    def _sse(self, datas):
        return self.Response({"status": 200, "sse": [f"data: {d}\n\n" for d in datas]}, "world")

    # -- files

    @staticmethod
    def _path(query):
        raw = _query_param(query, "path")
        if not raw:
            raise WorldError(400, "path must not be empty")
        if "\x00" in raw:
            raise WorldError(400, "path must not contain NUL")
        # normpath keeps a leading "//", which would name a second tree (and
        # make the parent walk of a write never reach "/").
        return "/" + posixpath.normpath(posixpath.join(WORKDIR, raw)).lstrip("/")

    @staticmethod
    def _is_dir(sandbox, path):
        if path in ("/", WORKDIR):
            return True
        prefix = path.rstrip("/") + "/"
        return any(f.startswith(prefix) for f in sandbox.files)

    def _file(self, sandbox, method, path, body):
        if method == "PUT":
            if self._is_dir(sandbox, path):
                raise WorldError(409, f"{path} is a directory")
            parent = posixpath.dirname(path)
            while parent != "/":
                if parent in sandbox.files:
                    raise WorldError(409, f"{parent} is a file")
                parent = posixpath.dirname(parent)
            sandbox.files[path] = (bytes(body), _now_text())
            return self._json(200, {"path": path, "size": len(body)})
        if path not in sandbox.files:
            raise WorldError(404, f"file {path} not found")
        if method == "GET":
            data = sandbox.files[path][0]
            return self.Response({"status": 200,
                                  "headers": [["Content-Type", "application/octet-stream"]],
                                  "body_b64": base64.b64encode(data).decode()}, "world")
        if method == "DELETE":
            del sandbox.files[path]
            return self._json(200, {})
        raise WorldError(405, f"method {method} not allowed")

    def _list_directory(self, sandbox, path):
        if path in sandbox.files:
            raise WorldError(400, f"{path} is not a directory")
        if not self._is_dir(sandbox, path):
            raise WorldError(404, f"directory {path} not found")
        prefix = path.rstrip("/") + "/"
        entries = {}
        for name, (data, modified_at) in sandbox.files.items():
            if not name.startswith(prefix):
                continue
            first, _, rest = name[len(prefix):].partition("/")
            if rest:
                entries.setdefault(first, {"name": first, "is_dir": True, "size": None,
                                           "modified_at": modified_at})
            else:
                entries[first] = {"name": first, "is_dir": False, "size": len(data),
                                  "modified_at": modified_at}
        return self._json(200, {"path": path, "entries": [entries[k] for k in sorted(entries)]})
