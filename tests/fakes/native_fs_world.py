"""The native filesystems of the storage world: read plans over a blob store
that serves ranged GETs, and publication through upload leases, target
batches and pre-signed PUTs whose x-amz-checksum-sha256 the blob store checks
itself against the bytes it received.

Owned by StorageWorld (storage_world.py), which routes "fs/..." below a
repository and "/blobs/{key}" here, counts the routes and injects faults.
Content ids of "blake3" are computed with the b3sum tool, never here.
"""

import base64
import hashlib
import json
import re
import subprocess
import urllib.parse

try:
    import zstandard
except ImportError:
    zstandard = None

HEX64 = re.compile(r"^[0-9a-f]{64}$")
BLAKE3_DOMAIN = b"quillmarsh.fs.file-content.v1\0"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
PUBLISH_KEYS = ["operation_id", "message", "expected_version_id", "lease_id", "uploads",
                "mutations", "retain_as_snapshot"]
FS_KEYS = {"files", "snapshot_id", "present", "lease", "lease_targets", "part_size", "page_parts",
           "compress", "ignore_range", "inline_max", "algorithm"}
LEASE_DEFAULTS = {"transport": "checksum_presigned_put", "checksum_algorithm": "sha256",
                  "max_blob_bytes": 64 << 20, "max_targets_per_request": 64,
                  "max_parts_per_file": 1024, "expires_at_ms": 4102444800000}


class FsError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def content_id(algorithm, data):
    if algorithm == "sha256":
        return hashlib.sha256(data).hexdigest()
    out = subprocess.run(["b3sum", "--no-names"], input=BLAKE3_DOMAIN + data,
                         capture_output=True, check=True)
    return out.stdout.decode().strip()


class NativeFs:
    def __init__(self, violation):
        self.violation = violation
        self.reset()

    def reset(self):
        self.files = {}           # path -> bytes at the head
        self.snapshot_id = None
        self.versions = 0
        self.blobs = {}           # sha256 hex -> bytes the service holds
        self.leases = {}          # lease id -> {"named": [...], "issued": {id: checksum}}
        self.lease_cfg = dict(LEASE_DEFAULTS)
        self.lease_targets = True
        self.part_size = 1 << 20
        self.page_parts = 4096
        self.compress = False
        self.ignore_range = False
        self.inline_max = -1
        self.algorithm = "blake3"
        self.objects = {}         # stored object key -> bytes
        self.lease_bodies = []
        self.target_batches = []
        self.puts = []            # blob ids PUT and verified, in arrival order
        self.publishes = []
        self.mutation_bodies = []

    def configure(self, config):
        if not isinstance(config, dict) or set(config) - FS_KEYS:
            raise ValueError(f"fs keys are {sorted(FS_KEYS)}")
        for path, b64 in config.get("files", {}).items():
            self.files[path] = base64.b64decode(b64)
        if "snapshot_id" in config:
            self.snapshot_id = config["snapshot_id"]
        for b64 in config.get("present", []):
            data = base64.b64decode(b64)
            self.blobs[hashlib.sha256(data).hexdigest()] = data
        if "lease" in config:
            unknown = set(config["lease"]) - set(LEASE_DEFAULTS)
            if unknown:
                raise ValueError(f"unknown lease keys {sorted(unknown)}")
            self.lease_cfg.update(config["lease"])
        for key in ("lease_targets", "part_size", "page_parts", "compress", "ignore_range",
                    "inline_max", "algorithm"):
            if key in config:
                setattr(self, key, config[key])

    def state(self):
        return {"files": {p: base64.b64encode(d).decode() for p, d in self.files.items()},
                "snapshot_id": self.snapshot_id, "blobs": sorted(self.blobs),
                "lease_bodies": self.lease_bodies, "target_batches": self.target_batches,
                "puts": self.puts, "publishes": self.publishes,
                "mutation_bodies": self.mutation_bodies}

    # -- reads

    def _parts(self, path, data):
        """(object key, [part records]) of a file, storing its object once."""
        key = "obj-" + hashlib.sha256(path.encode() + b"\0" + data).hexdigest()[:16]
        stored = b""
        parts = []
        for at in range(0, len(data), self.part_size):
            logical = data[at:at + self.part_size]
            body = logical
            compression = "raw"
            if self.compress and zstandard is not None:
                body = zstandard.ZstdCompressor().compress(logical)
                compression = "zstd"
            parts.append({"offset": len(stored), "stored_len": len(body),
                          "logical_len": len(logical), "compression": compression,
                          "content_id": content_id(self.algorithm, logical),
                          "hash_algorithm": self.algorithm,
                          "stored_checksum_sha256": hashlib.sha256(body).hexdigest()})
            stored += body
        self.objects[key] = stored
        return key, parts

    def read_plan(self, path, query, host, port):
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if q.get("snapshot") not in (None, self.snapshot_id):
            raise FsError(404, f"unknown snapshot {q['snapshot']}")
        if path not in self.files:
            raise FsError(404, f"no file {path}")
        data = self.files[path]
        page = {"logical_len": len(data), "content_id": content_id(self.algorithm, data),
                "hash_algorithm": self.algorithm, "parts": []}
        if len(data) <= self.inline_max:
            page["inline_base64"] = base64.b64encode(data).decode()
            return 200, page
        key, parts = self._parts(path, data)
        after, limit = int(q.get("after_offset", -1)), int(q.get("limit", 0))
        if limit != 4096:
            self.violation(f"read plan asked for limit {q.get('limit')}")
        starts = [0]
        for p in parts:
            starts.append(starts[-1] + p["logical_len"])
        if after not in starts:
            raise FsError(400, f"after_offset {after} is not a part boundary")
        first = starts.index(after)
        chosen = parts[first:first + min(limit, self.page_parts)]
        for p in chosen:
            p["url"] = f"http://{host}:{port}/blobs/{key}?X-Amz-Signature=presigned-secret"
        page["parts"] = chosen
        if first + len(chosen) < len(parts):
            page["next_offset"] = starts[first + len(chosen)]
        return 200, page

    def blob_get(self, key, headers):
        data = self.objects.get(key)
        if data is None:
            raise FsError(404, f"no object {key}")
        hdr = {n.lower(): v for n, v in headers}
        if "authorization" in hdr or "traceparent" in hdr:
            self.violation(f"GET of {key} carried credentials or a trace header")
        m = re.match(r"^bytes=(\d+)-(\d+)$", hdr.get("range", ""))
        if self.ignore_range or not m:
            return 200, data, []
        first, last = int(m.group(1)), int(m.group(2))
        return 206, data[first:last + 1], [["Content-Range", f"bytes {first}-{last}/{len(data)}"]]

    # -- publication

    def head(self):
        out = {"generation": self.versions}
        if self.snapshot_id is not None:
            out["snapshot_id"] = self.snapshot_id
        return 200, out

    def _target(self, blob, host, port, lease):
        bid, n = blob.get("blob_id"), blob.get("logical_len")
        if not isinstance(bid, str) or not HEX64.match(bid) or not isinstance(n, int):
            self.violation(f"bad blob reference {blob!r}")
            raise FsError(400, "bad blob reference")
        if bid in self.blobs:
            return {"blob_id": bid, "logical_len": n, "already_present": True}
        checksum = base64.b64encode(bytes.fromhex(bid)).decode()
        lease["issued"][bid] = n
        return {"blob_id": bid, "logical_len": n, "already_present": False,
                "url": f"http://{host}:{port}/blobs/b-{bid}?X-Amz-Signature=presigned-secret",
                "checksum_sha256": checksum}

    def lease(self, body, host, port):
        lease_id = f"lease/{len(self.leases) + 1}"
        lease = {"issued": {}}
        self.leases[lease_id] = lease
        record = {"lease_id": lease_id, **self.lease_cfg}
        if body:
            blobs = json.loads(body)["blobs"]
            self.lease_bodies.append(blobs)
            if len(blobs) > 256:
                self.violation(f"lease body names {len(blobs)} blobs")
            if self.lease_targets:
                record["targets"] = [self._target(b, host, port, lease) for b in blobs]
        else:
            self.lease_bodies.append(None)
        return 200, record

    def targets(self, lease_id, body, host, port):
        lease = self.leases.get(lease_id)
        if lease is None:
            raise FsError(404, f"unknown lease {lease_id}")
        blobs = json.loads(body)["blobs"]
        self.target_batches.append(len(blobs))
        if len(blobs) > self.lease_cfg["max_targets_per_request"]:
            self.violation(f"target batch of {len(blobs)} blobs")
        return 200, {"targets": [self._target(b, host, port, lease) for b in blobs]}

    def blob_put(self, key, headers, body):
        hdr = {n.lower(): v for n, v in headers}
        if "authorization" in hdr or "traceparent" in hdr:
            self.violation(f"PUT of {key} carried credentials or a trace header")
        if hdr.get("content-length") != str(len(body)):
            self.violation(f"PUT of {key}: Content-Length {hdr.get('content-length')}, {len(body)} bytes")
        # What object storage does with a checksum header: refuse bytes that do not match.
        want = hdr.get("x-amz-checksum-sha256")
        got = base64.b64encode(hashlib.sha256(body).digest()).decode()
        if want != got:
            raise FsError(400, "BadDigest: x-amz-checksum-sha256 does not match the body")
        bid = key[2:] if key.startswith("b-") else key
        if bid != hashlib.sha256(body).hexdigest():
            self.violation(f"PUT of {key} holds other bytes")
        self.blobs[bid] = body
        self.puts.append(bid)
        return 200, {}

    def _content(self, blobs, where):
        data = b""
        for b in blobs:
            bid, n = b["blob_id"], b["logical_len"]
            if n == 0 and bid == EMPTY_SHA256:
                continue
            part = self.blobs.get(bid)
            if part is None:
                self.violation(f"{where}: blob {bid} was never uploaded")
                raise FsError(409, f"missing blob {bid}")
            if len(part) != n:
                self.violation(f"{where}: blob {bid} is {len(part)} bytes, named {n}")
            data += part
        return data

    def _apply(self, mutations, where):
        files = dict(self.files)
        for m in mutations:
            kind = m.get("type")
            if kind == "put":
                files[m["path"]] = self._content(m["blobs"], f"{where} {m['path']}")
            elif kind == "delete":
                if files.pop(m["path"], None) is None:
                    raise FsError(404, f"no file {m['path']}")
            elif kind in ("move", "copy"):
                if m["from"] not in files:
                    raise FsError(404, f"no file {m['from']}")
                files[m["to"]] = files[m["from"]]
                if kind == "move":
                    del files[m["from"]]
            else:
                raise FsError(400, f"unknown mutation {kind!r}")
        return files

    def _new_version(self, files):
        previous = self.snapshot_id
        self.versions += 1
        self.files = files
        self.snapshot_id = hashlib.sha256(b"version %d" % self.versions).hexdigest()
        out = {"version_id": self.snapshot_id}
        if previous is not None:
            out["previous_version_id"] = previous
        return 200, out

    def mutations(self, body):
        req = json.loads(body)
        self.mutation_bodies.append(req)
        if list(req) != ["operation_id", "message", "mutations"]:
            self.violation(f"mutations body keys {list(req)}")
        return self._new_version(self._apply(req["mutations"], "mutations"))

    def publish(self, body):
        req = json.loads(body)
        self.publishes.append(req)
        if list(req) != PUBLISH_KEYS:
            self.violation(f"publish body keys {list(req)}")
        if req.get("lease_id") not in self.leases:
            raise FsError(404, f"unknown lease {req.get('lease_id')}")
        if req.get("expected_version_id") != self.snapshot_id:
            raise FsError(409, "expected version is not the head")
        for u in req.get("uploads", []):
            if u["blob_id"] not in self.blobs:
                self.violation(f"publish names upload {u['blob_id']} that never arrived")
        return self._new_version(self._apply(req["mutations"], "publish"))
