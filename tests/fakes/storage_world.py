"""An in-memory artifact storage service for the loopback fake: the ingest
protocol of repository pushes, checked as it arrives.

While it is on (POST /__fake__/storage), requests that no script matches
under "/project/{p}/repos/{r}/" and "/objects/{pack}" are answered here.
Scripts still win, so a test can take over one route (a staging request
answered 404, say) and leave the rest to the world.

The world checks what it receives with its own computations and lists every
fault it finds under "violations" of GET /__fake__/storage: frame digests
(SHA-256 of the bytes sent), the offsets of whole-file bodies, batch limits
and the blob ids of batched files, pack entries decoded one by one with
python-zstandard at their recorded offsets, missing-query sizes and order,
commit entries that name content it never received, credentials sent to a
pre-signed URL. It counts the requests of each route and the most it had in
flight at once (each answer is held for the route's delay, so overlapping
holds are requests in flight together).

Standard library plus python-zstandard. See README.md for the control body.
"""

import base64
import hashlib
import json
import re
import struct
import threading
import time
import urllib.parse

from native_fs_world import FsError, NativeFs

try:
    import zstandard
except ImportError:  # packs cannot be checked without it; say so per pack
    zstandard = None

REPO_PATH = re.compile(r"^/project/([^/]+)/repos/([^/]+)/(.*)$")
OBJECT_PATH = re.compile(r"^/objects/([^/]+)$")
BLOB_PATH = re.compile(r"^/blobs/([^/]+)$")
HEX64 = re.compile(r"^[0-9a-f]{64}$")
BATCH_BODY_LIMIT = 16 * 1024 * 1024
PAD = b" " * (1 << 20)
STAGED_ENTRIES_LIMIT = 4096

DEFAULT_SESSION = {
    "cdc_min_bytes": 256,
    "cdc_avg_bytes": 1024,
    "cdc_max_bytes": 4096,
    "max_hashes_per_query": 1000,
    "max_chunk_bytes": 4096,
    "features": ["oid_files", "batch_files", "token_commits"],
    "small_file_max_bytes": 0,
    "max_batch_files": 0,
}
CONFIG_KEYS = {"enabled", "session", "delay_ms", "faults", "present", "objects", "commit",
               "jobs", "batch_oid_upper", "fs"}
ROUTES = ("session", "missing", "chunks", "chunks_file", "staging", "pack_put", "staged",
          "files", "commit", "snapshot", "job", "checkpoint",
          "fs_read_plan", "blob_get", "fs_head", "fs_mutations", "fs_lease", "fs_targets",
          "blob_put", "fs_publish")


class StorageError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def blob_id(content):
    return hashlib.sha1(b"blob %d\0" % len(content) + content).hexdigest()


def _hex40(text):
    return hashlib.sha1(text.encode()).hexdigest()


def _parse_frames(body):
    """[(digest_hex, bytes)] of a chunk upload body, or StorageError."""
    out = []
    at = 0
    while at < len(body):
        if len(body) - at < 36:
            raise StorageError(400, f"frame header cut at byte {at}")
        digest = body[at:at + 32].hex()
        (n,) = struct.unpack(">I", body[at + 32:at + 36])
        data = body[at + 36:at + 36 + n]
        if len(data) != n:
            raise StorageError(400, f"frame at byte {at} announces {n} bytes, has {len(data)}")
        out.append((digest, data))
        at += 36 + n
    return out


class StorageWorld:
    def __init__(self, response_cls):
        self.Response = response_cls
        self.lock = threading.Lock()
        self.reset()

    # -- control

    def reset(self):
        self.fs = NativeFs(self._violation)
        self.enabled = False
        self.session = dict(DEFAULT_SESSION)
        self.delay_ms = {}
        self.faults = []          # [{"route", "statuses": [..]}], consumed in order
        self.commit_mode = "sync"
        self.jobs_script = []     # poll answers of a queued commit, the last repeats
        self.batch_oid_upper = False
        self.chunks = {}          # digest hex -> bytes
        self.objects = {}         # blob id -> bytes the service holds already
        self.tokens = {}          # upload token -> {"oid", "size"}
        self.partial = {}         # upload token -> {"data", "total"}
        self.packs = {}           # pack id -> {"bytes", "announced": next offset}
        self.sessions = 0
        self.queried = set()      # digests asked about, to catch a second ask
        self.loose_seen = set()   # digests sent loose (packs, plain bodies) this session
        self.violations = []
        self.counts = {r: 0 for r in ROUTES}
        self.holds = {r: [] for r in ROUTES}  # (start, end) of each held answer
        self.commits = []
        self.checkpoints = []
        self.job_polls = []
        self.job_final = None
        self.batches = []         # files per batch, in arrival order
        self.staged_requests = []  # entries per "staged" request

    def control(self, spec):
        """Applies a configuration (None for a GET); returns the world's state."""
        with self.lock:
            if spec is not None:
                self._configure(spec)
            return self._state()

    def _configure(self, spec):
        if not isinstance(spec, dict) or set(spec) - CONFIG_KEYS:
            raise ValueError(f"storage control keys are {sorted(CONFIG_KEYS)}")
        if "enabled" in spec:
            self.enabled = bool(spec["enabled"])
        if "session" in spec:
            unknown = set(spec["session"]) - set(DEFAULT_SESSION) - {"omit"}
            if unknown:
                raise ValueError(f"unknown session keys {sorted(unknown)}")
            self.session.update(spec["session"])
        if "delay_ms" in spec:
            unknown = set(spec["delay_ms"]) - set(ROUTES)
            if unknown:
                raise ValueError(f"unknown routes {sorted(unknown)}")
            self.delay_ms.update(spec["delay_ms"])
        if "faults" in spec:
            for f in spec["faults"]:
                if f.get("route") not in ROUTES or not f.get("statuses"):
                    raise ValueError("a fault is {\"route\": one of the routes, \"statuses\": [...]}")
                unknown = set(f) - {"route", "statuses", "body_bytes"}
                if unknown:
                    raise ValueError(f"unknown fault keys {sorted(unknown)}")
                self.faults.append({"route": f["route"], "statuses": list(f["statuses"]),
                                    "body_bytes": int(f.get("body_bytes", 0))})
        for d in spec.get("present", []):
            self.chunks[d] = b""  # held, content unknown to the test
        for b64 in spec.get("objects", []):
            data = base64.b64decode(b64)
            self.objects[blob_id(data)] = data
        if "commit" in spec:
            if spec["commit"] not in ("sync", "async"):
                raise ValueError('commit is "sync" or "async"')
            self.commit_mode = spec["commit"]
        if "jobs" in spec:
            self.jobs_script = list(spec["jobs"])
        if "batch_oid_upper" in spec:
            self.batch_oid_upper = bool(spec["batch_oid_upper"])
        if "fs" in spec:
            self.fs.configure(spec["fs"])

    def _state(self):
        return {
            "enabled": self.enabled,
            "sessions": self.sessions,
            "violations": self.violations,
            "counts": self.counts,
            "max_in_flight": {r: self._max_overlap(h) for r, h in self.holds.items()},
            "chunks": len(self.chunks),
            "tokens": {t: v for t, v in self.tokens.items()},
            "commits": self.commits,
            "checkpoints": self.checkpoints,
            "job_polls": self.job_polls,
            "batches": self.batches,
            "staged_requests": self.staged_requests,
            "packs": {p: len(v["bytes"] or b"") for p, v in self.packs.items()},
            "fs": self.fs.state(),
        }

    @staticmethod
    def _max_overlap(holds):
        events = sorted([(s, 1) for s, _ in holds] + [(e, -1) for _, e in holds],
                        key=lambda x: (x[0], x[1]))
        most = cur = 0
        for _, step in events:
            cur += step
            most = max(most, cur)
        return most

    # -- answers

    def answer(self, method, path, query, headers, body, local_host, local_port):
        if not self.enabled:
            return None
        with self.lock:
            try:
                m = OBJECT_PATH.match(path)
                if m:
                    return self._routed("pack_put", lambda: self._pack_put(method, m.group(1), headers, body))
                m = BLOB_PATH.match(path)
                if m:
                    return self._blob(method, m.group(1), headers, body)
                m = REPO_PATH.match(path)
                if not m:
                    return None
                sub = m.group(3)
                if sub.startswith("fs/"):
                    return self._fs(method, sub[3:], query, body, local_host, local_port)
                return self._repo(method, sub, query, headers, body, local_host, local_port)
            except (StorageError, FsError) as e:
                return self._json(e.status, {"error": str(e)})

    def _repo(self, method, sub, query, headers, body, host, port):
        parts = sub.split("/")
        if method == "POST" and sub == "ingest/sessions":
            return self._routed("session", self._open_session)
        if len(parts) >= 3 and parts[:2] == ["ingest", "sessions"]:
            sid = parts[2]
            rest = "/".join(parts[3:])
            if sid != self._session_id():
                raise StorageError(404, f"unknown session {sid}")
            if method == "POST" and rest == "missing":
                return self._routed("missing", lambda: self._missing(body))
            if method == "PUT" and rest == "chunks":
                route = "chunks_file" if query else "chunks"
                return self._routed(route, lambda: self._chunks(query, body))
            if method == "POST" and rest == "staging":
                return self._routed("staging", lambda: self._staging(host, port))
            if method == "POST" and rest == "staged":
                return self._routed("staged", lambda: self._staged(body))
            if method == "PUT" and rest == "files":
                return self._routed("files", lambda: self._files(body))
            return None
        if method == "POST" and sub == "commits":
            return self._routed("commit", lambda: self._commit(headers, body, None))
        if method == "POST" and len(parts) == 3 and parts[0] == "workspaces" and parts[2] == "snapshots":
            return self._routed("snapshot", lambda: self._commit(headers, body, parts[1]))
        if method == "GET" and len(parts) == 3 and parts[:2] == ["commits", "jobs"]:
            return self._routed("job", lambda: self._job(parts[2], query))
        if method == "PUT" and len(parts) == 3 and parts[0] == "workspaces" and parts[2] == "checkpoint":
            return self._routed("checkpoint", lambda: self._checkpoint(parts[1], headers, body))
        return None

    def _fs(self, method, sub, query, body, host, port):
        fs = self.fs
        if method == "GET" and sub.startswith("read-plan/"):
            path = urllib.parse.unquote(sub[len("read-plan/"):])
            return self._routed("fs_read_plan", lambda: fs.read_plan(path, query, host, port))
        if method == "GET" and sub == "head":
            return self._routed("fs_head", fs.head)
        if method == "POST" and sub == "mutations":
            return self._routed("fs_mutations", lambda: fs.mutations(body))
        if method == "POST" and sub == "upload-leases":
            return self._routed("fs_lease", lambda: fs.lease(body, host, port))
        m = re.match(r"^upload-leases/([^/]+)/targets$", sub)
        if method == "POST" and m:
            lease_id = urllib.parse.unquote(m.group(1))
            return self._routed("fs_targets", lambda: fs.targets(lease_id, body, host, port))
        if method == "POST" and sub == "publish":
            return self._routed("fs_publish", lambda: fs.publish(body))
        return None

    def _blob(self, method, key, headers, body):
        if method == "PUT":
            return self._routed("blob_put", lambda: self.fs.blob_put(key, headers, body))
        if method != "GET":
            raise StorageError(405, "blobs take GET and PUT")
        self.counts["blob_get"] += 1
        fault = self._fault("blob_get")
        if fault:
            return fault
        status, data, extra = self.fs.blob_get(key, headers)
        spec = {"status": status, "body_b64": base64.b64encode(data).decode(),
                "headers": extra}
        return self.Response(spec, "storage world blob")

    def _routed(self, route, handler):
        """Counts the request, serves a queued fault or the handler, holds the answer."""
        self.counts[route] += 1
        delay = self.delay_ms.get(route, 0)
        now = time.monotonic()
        self.holds[route].append((now, now + delay / 1000.0))
        fault = self._fault(route, delay)
        if fault:
            return fault
        status, payload = handler()
        return self._json(status, payload, delay)

    def _fault(self, route, delay=0):
        """The next queued fault of the route, or None."""
        for f in self.faults:
            if f["route"] == route and f["statuses"]:
                status = f["statuses"].pop(0)
                answer = self._json(status, {"error": f"injected {status}"}, delay)
                if f["body_bytes"]:
                    # Chunked pieces of one shared block: a huge body costs
                    # the fake nothing to hold.
                    left = f["body_bytes"]
                    answer.pieces = [(0.0, PAD)] * (left // len(PAD))
                    if left % len(PAD):
                        answer.pieces.append((0.0, PAD[:left % len(PAD)]))
                    answer.chunked = True
                return answer
        return None

    def _json(self, status, payload, delay=0):
        spec = {"status": status, "json": payload}
        if delay:
            spec["delay_ms"] = delay
        return self.Response(spec, "storage world answer")

    def _violation(self, text):
        self.violations.append(text)

    # -- ingest

    def _session_id(self):
        return f"sess-{self.sessions}"

    def _open_session(self):
        self.sessions += 1
        self.queried = set()
        self.loose_seen = set()
        record = {"session_id": self._session_id()}
        omit = set(self.session.get("omit", []))
        for k, v in self.session.items():
            if k != "omit" and k not in omit:
                record[k] = v
        return 200, record

    def _missing(self, body):
        try:
            hashes = json.loads(body)["hashes"]
        except (ValueError, KeyError, TypeError):
            raise StorageError(400, "body must be {\"hashes\": [...]}") from None
        limit = max(self.session["max_hashes_per_query"], 1)
        if len(hashes) > limit:
            self._violation(f"missing query of {len(hashes)} digests, limit {limit}")
        if hashes != sorted(hashes) or len(set(hashes)) != len(hashes):
            self._violation("missing query digests not sorted and distinct")
        for h in hashes:
            if not HEX64.match(h):
                self._violation(f"missing query digest {h!r} is not 64 lower-case hex digits")
            if h in self.queried:
                self._violation(f"digest {h} asked about twice")
            self.queried.add(h)
        return 200, {"missing": [h for h in hashes if h not in self.chunks]}

    def _store_frames(self, frames):
        for digest, data in frames:
            if hashlib.sha256(data).hexdigest() != digest:
                self._violation(f"frame digest {digest} does not match its {len(data)} bytes")
                raise StorageError(400, "frame digest mismatch")
        for digest, data in frames:
            self.chunks[digest] = data

    def _loose(self, digest):
        if digest in self.loose_seen:
            self._violation(f"chunk {digest} sent loose twice in one session")
        self.loose_seen.add(digest)

    def _chunks(self, query, body):
        frames = _parse_frames(body)
        self._store_frames(frames)
        if not query:
            for digest, _ in frames:
                self._loose(digest)
            return 200, {"stored": len(frames)}
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        token, total, offset = q.get("file"), int(q.get("file_total", -1)), int(q.get("file_offset", -1))
        upload = self.partial.setdefault(token, {"data": bytearray(), "total": total})
        if upload["total"] != total:
            self._violation(f"{token}: file_total changed from {upload['total']} to {total}")
        if offset != len(upload["data"]):
            self._violation(f"{token}: file_offset {offset} but {len(upload['data'])} bytes received")
        for _, data in frames:
            upload["data"] += data
        if len(upload["data"]) > total:
            self._violation(f"{token}: {len(upload['data'])} bytes sent for a file of {total}")
        if len(upload["data"]) == total:
            data = bytes(upload["data"])
            self.tokens[token] = {"oid": blob_id(data), "size": total}
            del self.partial[token]
        return 200, {"stored": len(frames)}

    def _staging(self, host, port):
        pack_id = f"pack-{len(self.packs) + 1}"
        self.packs[pack_id] = {"bytes": None, "announced": 0}
        url = f"http://{host}:{port}/objects/{pack_id}?X-Signature=presigned-secret"
        return 200, {"pack_id": pack_id, "url": url}

    def _pack_put(self, method, pack_id, headers, body):
        if method != "PUT":
            raise StorageError(405, "objects take PUT")
        if any(n.lower() in ("authorization", "traceparent") for n, _ in headers):
            self._violation(f"PUT of {pack_id} carried credentials or a trace header")
        pack = self.packs.get(pack_id)
        if pack is None:
            raise StorageError(404, f"no slot {pack_id}")
        pack["bytes"] = body
        return 200, {}

    def _staged(self, body):
        try:
            req = json.loads(body)
            pack_id, entries = req["pack_id"], req["entries"]
        except (ValueError, KeyError, TypeError):
            raise StorageError(400, "body must be {\"pack_id\", \"entries\"}") from None
        self.staged_requests.append(len(entries))
        if len(entries) > STAGED_ENTRIES_LIMIT:
            self._violation(f"staged request of {len(entries)} entries")
        pack = self.packs.get(pack_id)
        if pack is None or pack["bytes"] is None:
            raise StorageError(409, f"pack {pack_id} was not written")
        if zstandard is None:
            self._violation("python-zstandard is missing: pack frames unchecked")
            return 200, {}
        data = pack["bytes"]
        for e in entries:
            off, length, size, digest = e["offset"], e["length"], e["size"], e["hash"]
            if off != pack["announced"]:
                self._violation(f"{pack_id}: entry at {off}, expected {pack['announced']}")
            pack["announced"] = off + length
            frame = data[off:off + length]
            dobj = zstandard.ZstdDecompressor().decompressobj()
            try:
                raw = dobj.decompress(frame)
            except zstandard.ZstdError as err:
                self._violation(f"{pack_id}: entry at {off} is not a zstd frame: {err}")
                continue
            if not dobj.eof or dobj.unused_data:
                self._violation(f"{pack_id}: entry at {off} is not exactly one frame")
            if len(raw) != size or hashlib.sha256(raw).hexdigest() != digest:
                self._violation(f"{pack_id}: entry at {off} does not decode to its chunk {digest}")
                continue
            self._loose(digest)
            self.chunks[digest] = raw
        return 200, {}

    def _files(self, body):
        files = []
        at = 0
        try:
            while at < len(body):
                tlen, size, count = struct.unpack(">HQI", body[at:at + 14])
                at += 14
                token = body[at:at + tlen].decode()
                at += tlen
                frames = []
                for _ in range(count):
                    digest = body[at:at + 32].hex()
                    (n,) = struct.unpack(">I", body[at + 32:at + 36])
                    frames.append((digest, body[at + 36:at + 36 + n]))
                    at += 36 + n
                files.append((token, size, frames))
        except (struct.error, UnicodeDecodeError):
            raise StorageError(400, f"batch body cut at byte {at}") from None
        self.batches.append(len(files))
        limit = self.session["max_batch_files"]
        if len(files) > limit:
            self._violation(f"batch of {len(files)} files, limit {limit}")
        if len(body) > BATCH_BODY_LIMIT and len(files) > 1:
            self._violation(f"batch body of {len(body)} bytes holds {len(files)} files")
        answered = []
        for token, size, frames in files:
            self._store_frames(frames)
            data = b"".join(d for _, d in frames)
            if len(data) != size:
                self._violation(f"{token}: file size {size} but {len(data)} bytes")
            oid = blob_id(data)
            self.tokens[token] = {"oid": oid, "size": size}
            answered.append({"token": token, "oid": oid.upper() if self.batch_oid_upper else oid,
                             "deduplicated": False})
        return 200, {"files": answered}

    # -- commits

    def _entries(self, files, where):
        """The committed tree as {path: {"blob", "mode", "delete"}}; checks every entry."""
        tree = {}
        for f in files:
            path = f.get("path")
            item = {"mode": f.get("mode"), "delete": bool(f.get("delete"))}
            if item["delete"]:
                item["blob"] = None
            elif "chunks" in f:
                content = b""
                for c in f["chunks"]:
                    data = self.chunks.get(c["hash"])
                    if data is None:
                        self._violation(f"{where} {path}: chunk {c['hash']} was never received")
                        data = b""
                    elif len(data) != c["size"] and data != b"":
                        self._violation(f"{where} {path}: chunk {c['hash']} size {c['size']}")
                    content += data
                item["blob"] = blob_id(content)
                if "file_token" in f and f["file_token"] in self.tokens and \
                        self.tokens[f["file_token"]]["oid"] != item["blob"]:
                    self._violation(f"{where} {path}: token and chunks disagree")
            elif "file_token" in f:
                tok = self.tokens.get(f["file_token"])
                if tok is None:
                    self._violation(f"{where} {path}: token {f['file_token']} was never uploaded")
                    item["blob"] = None
                else:
                    item["blob"] = tok["oid"]
                    if f.get("oid") not in (None, tok["oid"]):
                        self._violation(f"{where} {path}: oid {f['oid']} but token holds {tok['oid']}")
            elif "oid" in f:
                if f["oid"] not in self.objects:
                    self._violation(f"{where} {path}: unknown object {f['oid']}")
                item["blob"] = f["oid"]
            elif f.get("content") == "":
                item["blob"] = blob_id(b"")
            else:
                self._violation(f"{where} {path}: entry names no content")
                item["blob"] = None
            if path in tree:
                self._violation(f"{where}: path {path} given twice")
            tree[path] = item
        return tree

    def _commit(self, headers, body, workspace):
        hdr = {n.lower(): v for n, v in headers}
        req = json.loads(body)
        if req.get("session_id") != self._session_id():
            self._violation(f"commit names session {req.get('session_id')}")
        if hdr.get("x-commit-async") != "1":
            self._violation("commit without x-commit-async: 1")
        if hdr.get("content-type") != "application/json":
            self._violation("commit body without Content-Type: application/json")
        record = {"workspace": workspace, "keys": list(req), "branch": req.get("branch"),
                  "message": req.get("message"), "base": req.get("base"),
                  "expect_oid": req.get("expect_oid"), "idempotency_key": hdr.get("idempotency-key"),
                  "files": self._entries(req.get("files", []), "commit"), "raw_files": req.get("files")}
        self.commits.append(record)
        job_id = f"job-{len(self.commits)}"
        done = {"job_id": job_id, "state": "committed", "commit": _hex40(f"commit{len(self.commits)}"),
                "tree": _hex40(f"tree{len(self.commits)}"),
                "ref_name": f"refs/heads/{req.get('branch') or workspace}", "created": True}
        if self.commit_mode == "sync":
            return 200, done
        self.job_final = done
        return 202, {"job_id": job_id, "state": "queued", "generation": 1}

    def _job(self, job_id, query):
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True)) if query else {}
        self.job_polls.append({"job_id": job_id, "query": query, "t": time.monotonic()})
        if self.job_final is None:
            raise StorageError(404, f"no job {job_id}")
        if not self.jobs_script:
            return 200, self.job_final
        status = self.jobs_script[0] if len(self.jobs_script) == 1 else self.jobs_script.pop(0)
        out = dict(status)
        out.setdefault("job_id", job_id)
        if out.get("state") == "committed":
            out = {**self.job_final, **out}
        return 200, out

    def _checkpoint(self, workspace, headers, body):
        req = json.loads(body)
        if req.get("session_id") != self._session_id():
            self._violation(f"checkpoint names session {req.get('session_id')}")
        self.checkpoints.append({"workspace": workspace, "keys": list(req), "body": {
            k: v for k, v in req.items() if k != "files"},
            "files": self._entries(req.get("files", []), "checkpoint")})
        return 200, {"format_ver": 1, "workspace_id": workspace, "ref_name": f"refs/workspaces/{workspace}",
                     "generation": req.get("generation"), "checkpoint_id": req.get("checkpoint_id"),
                     "base": req.get("base"), "snapshot_tip": _hex40("tip"), "tree": _hex40("cptree"),
                     "created_at_ms": 1, "updated_at_ms": 2}
