"""The daemon of a rootfs builder sandbox, for the sandbox world of the fake.

While a root directory is set (POST /__fake__/builder {"root": dir, ...}),
the daemon of every world sandbox works on that directory as if it were the
sandbox's file system:

- files written, read and deleted through /api/v1/files live at root + path;
  a write into a directory that does not exist fails like a real daemon's;
- "mkdir", "chmod" and "tar" really run, with every argument that starts
  with "/" moved under the root; "/bin/true" exits 0;
- "/usr/local/bin/qm-rootfs-build" is a fake offline builder: it reads the
  build document named by --spec, notes it (with the file's mode) for the test, prints
  the configured lines, and on success writes the configured metadata to
  --metadata-out ("auto" derives it from that build document);
- "/bin/sh -lc" scripts that start with "dmesg" print the configured kernel
  log, those that run "df -P" the configured disk table;
- every file write is noted for the test with the mode the written bytes
  sit under (the file's mode once written);
- "padded": {"route": "GET /api/v1/files", "size": n, "chunked": bool}
  makes each of its answers on that route n bytes long, spaces after what it
  would say, framed by Content-Length or chunked, generated as it is sent.

Everything else is left to the world (echo-like commands, records, output
streams). Standard library only.
"""

import base64
import json
import os
import stat
import subprocess

import sandbox_world

REAL_COMMANDS = {"mkdir", "chmod", "tar"}
BUILDER = "/usr/local/bin/qm-rootfs-build"
CONFIG_KEYS = {"root", "exit_code", "signal", "oom_killed", "lines", "metadata", "dmesg", "df",
               "padded"}
PAD = b" " * (1 << 20)


class BuilderProcess(sandbox_world.Process):
    """A world process whose output and end are decided here."""

    def __init__(self, pid, payload, output, exit_code, signal=None, oom_killed=False):
        super().__init__(pid, payload)
        self.output = output
        self.exit_code = exit_code
        self.signal = signal
        self.oom_killed = oom_killed

    def record(self, running=False):
        record = super().record(running)
        if not running:
            record["signal"] = self.signal
            record["oom_killed"] = self.oom_killed
            if self.signal is not None:
                record["exit_code"] = None
        return record


class BuilderDaemon:
    def __init__(self, world):
        self.world = world
        self.reset()

    def reset(self):
        self.config = {}
        self.specs = []  # what the fake builder read: {"spec": ..., "mode": ..., "args": ...}
        self.writes = []  # each file write: {"path", "mode", "body_b64"}

    @property
    def root(self):
        return self.config.get("root")

    def control(self, spec):
        if spec is not None:
            if not isinstance(spec, dict) or set(spec) - CONFIG_KEYS:
                raise ValueError("builder keys: " + ", ".join(sorted(CONFIG_KEYS)))
            root = spec.get("root")
            if root is not None and not (isinstance(root, str) and os.path.isdir(root)):
                raise ValueError("root must be an existing directory")
            self.config = dict(spec)
        return {"root": self.root, "specs": self.specs, "writes": self.writes}

    def _local(self, path):
        # The world has normalised the path; it stays under the root.
        return os.path.join(self.root, path.lstrip("/"))

    # -- answers

    def answer(self, sandbox, method, path, query, body):
        if self.root is None:
            return None
        answered = self._answer(sandbox, method, path, query, body)
        padded = self.config.get("padded")
        if answered is not None and padded is not None and padded["route"] == f"{method} {path}":
            data = b"".join(d for _, d in answered.pieces)
            left = padded["size"] - len(data)
            # The pieces share one block of spaces: a large answer costs the
            # fake nothing to hold.
            answered.pieces = [(0.0, data)] + [(0.0, PAD)] * (left // len(PAD))
            answered.pieces.append((0.0, PAD[:left % len(PAD)]))
            answered.chunked = padded.get("chunked", False)
        return answered

    def _answer(self, sandbox, method, path, query, body):
        if path == "/api/v1/processes" and method == "POST":
            return self._start(sandbox, sandbox_world._json_body(body))
        if path == "/api/v1/processes/run" and method == "POST":
            return self._run_shell(sandbox, sandbox_world._json_body(body))
        if path == "/api/v1/files":
            return self._file(method, self.world._path(query), body)
        return None

    def _start(self, sandbox, payload):
        command = payload.get("command")
        args = sandbox_world._string_list(payload, "args") or []
        if command in REAL_COMMANDS:
            process = self._real(sandbox, payload, command, args)
        elif command == "/bin/true":
            process = BuilderProcess(sandbox.next_pid(), payload, [], 0)
        elif command == BUILDER:
            process = self._builder(sandbox, payload, args)
        else:
            return None
        sandbox.processes.append(process)
        return self.world._json(200, process.record(running=True))

    def _real(self, sandbox, payload, command, args):
        argv = [command] + [self._local(a) if a.startswith("/") else a for a in args]
        done = subprocess.run(argv, capture_output=True, timeout=60)
        output = [("stdout", line) for line in done.stdout.decode("utf-8", "replace").splitlines()]
        output += [("stderr", line) for line in done.stderr.decode("utf-8", "replace").splitlines()]
        return BuilderProcess(sandbox.next_pid(), payload, output, done.returncode)

    def _builder(self, sandbox, payload, args):
        spec_path = args[args.index("--spec") + 1] if "--spec" in args else None
        meta_path = args[args.index("--metadata-out") + 1] if "--metadata-out" in args else None
        seen = {"payload": payload, "spec": None, "mode": None}
        if spec_path is not None and os.path.isfile(self._local(spec_path)):
            local = self._local(spec_path)
            seen["mode"] = stat.S_IMODE(os.stat(local).st_mode)
            with open(local, encoding="utf-8") as f:
                seen["spec"] = json.load(f)
        self.specs.append(seen)
        # A line is a text (stdout) or [stream, text].
        output = [("stdout", x) if isinstance(x, str) else (x[0], x[1])
                  for x in self.config.get("lines", [])]
        exit_code = self.config.get("exit_code", 0)
        if exit_code == 0 and seen["spec"] is not None and meta_path is not None:
            metadata = self.config.get("metadata", "auto")
            if metadata == "auto":
                spec = seen["spec"]
                metadata = {"snapshot_id": "snap-built", "snapshot_uri": spec.get("snapshotUri"),
                            "snapshot_format_version": "v2", "snapshot_size_bytes": 4096,
                            "rootfs_disk_bytes": spec.get("rootfsDiskBytes")}
            if metadata is not None:
                with open(self._local(meta_path), "w", encoding="utf-8") as f:
                    json.dump(metadata, f)
        return BuilderProcess(sandbox.next_pid(), payload, output, exit_code,
                              self.config.get("signal"), bool(self.config.get("oom_killed")))

    def _run_shell(self, sandbox, payload):
        args = sandbox_world._string_list(payload, "args") or []
        if payload.get("command") != "/bin/sh" or len(args) != 2 or args[0] != "-lc":
            return None
        script = args[1]
        if script.startswith("dmesg"):
            text = self.config.get("dmesg", "")
        elif "df -P" in script:
            text = self.config.get("df", "")
        else:
            return None
        process = BuilderProcess(sandbox.next_pid(), payload,
                                 [("stdout", line) for line in text.splitlines()], 0)
        sandbox.processes.append(process)
        events = [{"pid": process.pid, "started_at": process.started_at}]
        events += process.events("output")
        events.append({"exit_code": 0, "signal": None, "oom_killed": False})
        return self.world._sse([json.dumps(e, separators=(",", ":")) for e in events])

    def _file(self, method, path, body):
        local = self._local(path)
        if method == "PUT":
            if not os.path.isdir(os.path.dirname(local)):
                raise sandbox_world.WorldError(404, f"directory of {path} not found")
            with open(local, "wb") as f:
                f.write(body)
            self.writes.append({"path": path, "mode": stat.S_IMODE(os.stat(local).st_mode),
                                "body_b64": base64.b64encode(body).decode()})
            return self.world._json(200, {"path": path, "size": len(body)})
        if not os.path.isfile(local):
            raise sandbox_world.WorldError(404, f"file {path} not found")
        if method == "GET":
            with open(local, "rb") as f:
                data = f.read()
            return self.world.Response({"status": 200,
                                        "headers": [["Content-Type", "application/octet-stream"]],
                                        "body_b64": base64.b64encode(data).decode()},
                                       "world")
        if method == "DELETE":
            os.unlink(local)
            return self.world._json(200, {})
        raise sandbox_world.WorldError(405, f"method {method} not allowed")
