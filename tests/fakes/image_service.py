"""An Image Service for the loopback fake, under "/images/v4".

While it is on (POST /__fake__/images), requests that no script matches are
answered here: name lookups, build creation (with a pre-signed context upload
URL on the fake itself), the upload, the seal, status polls that walk through
a scripted list of answers, and the published image record.

It checks what it receives and lists every fault under "violations": a
platform header (Authorization, traceparent, the scope or time-out headers)
on the pre-signed upload, a Content-Length that differs from the bytes, a
seal before its upload, and a seal whose digest is not the SHA-256 of the
uploaded bytes.

Standard library only. See README.md for the control body.
"""

import base64
import hashlib
import json
import re
import threading

PREFIX = "/images/v4"
BUILD_STATUS = re.compile(r"^/builds/([^/]+)$")
SEAL = re.compile(r"^/builds/([^/]+)/context/seal$")
IMAGE = re.compile(r"^/images/([^/]+)$")
NAME = re.compile(r"^/names/(.+)$")
UPLOAD = re.compile(r"^/__uploads__/([^/]+)$")
CONFIG_KEYS = {"enabled", "statuses", "names", "image", "create", "context_upload",
               "upload_status", "seal_status"}
PLATFORM_HEADERS = ("authorization", "traceparent", "x-forwarded-organization-id",
                    "x-forwarded-project-id", "x-quillmarsh-request-timeout-ms")
DEFAULT_STATUSES = [{"status": "succeeded", "attempt_no": 1, "image_id": "f" * 64}]


class ImageService:
    def __init__(self, response_cls):
        self.Response = response_cls
        self.lock = threading.Lock()
        self.reset()

    # -- control

    def reset(self):
        self.enabled = False
        self.statuses = list(DEFAULT_STATUSES)  # poll answers, the last one repeats
        self.names = {}            # image name -> image id
        self.image = None          # published record; default {"image_id", "name"}
        self.create = {"builder_resources": {"cpus": 2, "memory_mb": 4096}}
        self.context_upload = {}   # members replacing the default capability's
        self.upload_status = 200
        self.seal_status = 200
        self.builds = 0
        self.creates = []          # raw create bodies, as text
        self.uploads = {}          # build id -> {"method", "headers", "length", "sha256", "body_b64"}
        self.seals = []            # {"build_id", "digest"}
        self.polls = []            # build ids polled, in order
        self.poll_index = {}       # build id -> answers handed out
        self.violations = []

    def control(self, config):
        with self.lock:
            if config is not None:
                if not isinstance(config, dict) or set(config) - CONFIG_KEYS:
                    raise ValueError(f"image service control keys are {sorted(CONFIG_KEYS)}")
                if "statuses" in config and not config["statuses"]:
                    raise ValueError("statuses must not be empty")
                for key in CONFIG_KEYS - {"enabled"}:
                    if key in config:
                        setattr(self, key, config[key])
                if "enabled" in config:
                    self.enabled = bool(config["enabled"])
            return {"enabled": self.enabled, "creates": self.creates, "uploads": self.uploads,
                    "seals": self.seals, "polls": self.polls, "violations": self.violations}

    # -- answers

    def _json(self, status, payload):
        return self.Response({"status": status, "json": payload}, "image service answer")

    def answer(self, method, path, query, headers, body, local_host, local_port):
        if not self.enabled:
            return None
        with self.lock:
            m = UPLOAD.match(path)
            if m and method in ("PUT", "POST"):
                return self._upload(m.group(1), method, headers, body)
            if not path.startswith(PREFIX + "/"):
                return None
            rest = path[len(PREFIX):]
            if method == "POST" and rest == "/builds":
                return self._create(body, local_host, local_port)
            m = SEAL.match(rest)
            if m and method == "POST":
                return self._seal(m.group(1), body)
            m = BUILD_STATUS.match(rest)
            if m and method == "GET":
                return self._poll(m.group(1))
            m = IMAGE.match(rest)
            if m and method == "GET":
                record = self.image if self.image is not None else {
                    "image_id": m.group(1), "name": "published"}
                return self._json(200, record)
            m = NAME.match(rest)
            if m and method == "GET":
                name = m.group(1)
                if name in self.names:
                    return self._json(200, {"image_id": self.names[name]})
                return self._json(404, {"error": f"no image named {name}"})
            return None

    def _create(self, body, host, port):
        self.builds += 1
        build_id = f"ib-{self.builds}"
        self.creates.append(body.decode("utf-8", "replace"))
        capability = {"url": f"http://{host}:{port}/__uploads__/{build_id}?X-Signature=s3cr3t",
                      "method": "PUT"}
        capability.update(self.context_upload)
        capability = {k: v for k, v in capability.items() if v is not None}
        answer = {"build_id": build_id, "context_upload": capability}
        answer.update(self.create)
        return self._json(200, {k: v for k, v in answer.items() if v is not None})

    def _upload(self, build_id, method, headers, body):
        names = {n.lower() for n, _ in headers}
        for h in PLATFORM_HEADERS:
            if h in names:
                self.violations.append(f"upload of {build_id} carried {h}")
        length = [v for n, v in headers if n.lower() == "content-length"]
        if length != [str(len(body))]:
            self.violations.append(f"upload of {build_id} announced {length} for {len(body)} bytes")
        self.uploads[build_id] = {"method": method, "headers": headers, "length": len(body),
                                  "sha256": hashlib.sha256(body).hexdigest(),
                                  "body_b64": base64.b64encode(body).decode()}
        return self.Response({"status": self.upload_status, "body": "upload refused"
                              if self.upload_status >= 300 else ""}, "image service answer")

    def _seal(self, build_id, body):
        try:
            digest = json.loads(body.decode("utf-8"))["digest"]
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            self.violations.append(f"seal of {build_id} is not {{\"digest\": ...}}")
            digest = None
        self.seals.append({"build_id": build_id, "digest": digest})
        upload = self.uploads.get(build_id)
        if upload is None:
            self.violations.append(f"seal of {build_id} before its upload")
        elif upload["sha256"] != digest:
            self.violations.append(f"seal of {build_id} names {digest}, upload was {upload['sha256']}")
        if self.seal_status >= 300:
            return self._json(self.seal_status, {"error": "seal refused"})
        return self._json(self.seal_status, {})

    def _poll(self, build_id):
        self.polls.append(build_id)
        i = self.poll_index.get(build_id, 0)
        self.poll_index[build_id] = i + 1
        answer = self.statuses[min(i, len(self.statuses) - 1)]
        if isinstance(answer, dict) and "http_status" in answer:
            return self._json(answer["http_status"], answer.get("body", {}))
        return self._json(200, answer)
