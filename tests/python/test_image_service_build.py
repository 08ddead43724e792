"""Sandbox images built through the Image Service, end to end against the fake.

The fake's Image Service (tests/fakes/image_service.py) creates the build,
takes the context archive at its pre-signed URL, checks the seal's digest
against the bytes it received, and answers the status polls from a list.
The builder sandbox that a running attempt reports (its record, process list,
output stream and process state) is scripted per test.
"""

import hashlib
import io
import json
import os
import subprocess
import tarfile

import pytest

import _cloud_sdk
from fakes.sandbox_record import sandbox_record

BUILDER = "sb-b1"
BASE_ID = "cd" * 32
IMAGE_ID = "ab" * 32
UPLOAD_PATH = "/__uploads__/ib-1"


@pytest.fixture(autouse=True)
def quiet_env(monkeypatch, tmp_path):
    # No local registry credentials, no proxy override, a private temp dir.
    (tmp_path / "docker").mkdir()
    (tmp_path / "tmp").mkdir()
    monkeypatch.setenv("DOCKER_CONFIG", str(tmp_path / "docker"))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    monkeypatch.delenv("QUILLMARSH_SANDBOX_PROXY_URL", raising=False)
    monkeypatch.delenv("QUILLMARSH_IMAGE_SERVICE_URL", raising=False)


@pytest.fixture
def images(fake):
    fake.control("POST", "images", {"enabled": True})
    return fake


@pytest.fixture
def context(tmp_path):
    ctx = tmp_path / "ctx"
    (ctx / "app").mkdir(parents=True)
    (ctx / "Dockerfile").write_text("FROM python:3.12\nCOPY app /app\n")
    (ctx / "app" / "main.py").write_text("print('hi')\n")
    (ctx / "secret.txt").write_text("keep out\n")
    (ctx / ".dockerignore").write_text("secret.txt\n")
    return ctx


def process(pid, command, status="running"):
    return {"handle": pid, "pid": pid, "status": status,
            "exit_code": None if status == "running" else 0, "signal": None,
            "oom_killed": False, "stdin_writable": False, "command": command, "args": [],
            "started_at": "2026-01-01T00:00:00Z", "ended_at": None, "managed": None}


def script_builder(fake, follow, sandbox_url=True):
    """The builder sandbox of attempt 1: pid 57 is the builder (120 is a later one)."""
    record = sandbox_record(sandbox_id=BUILDER,
                            sandbox_url=fake.base_url if sandbox_url else None)
    fake.script("GET", f"/v1/namespaces/default/sandboxes/{BUILDER}", {"json": record})
    fake.script("GET", "/api/v1/processes", {"json": {"processes": [
        process(120, "/usr/local/bin/qm-image-builder"), process(3, "/bin/sh"),
        process(57, "/usr/local/bin//qm-image-builder")]}})
    fake.script("GET", "/api/v1/processes/57/output/follow", follow)
    fake.script("GET", "/api/v1/processes/57", {"json": process(57, "x", status="exited")})


def sse(*lines):
    return [f"data: {json.dumps(line)}\n\n" for line in lines]


def build(fake, dockerfile, events, **kwargs):
    kwargs.setdefault("registered_name", "demo")
    return _cloud_sdk.build_sandbox_image(fake.base_url, "tok-1", str(dockerfile), cas=True,
                                          emit=events.append, **kwargs)


def messages(events):
    return [e["message"] if e["type"] != "build_log" else ("log", e["stream"], e["message"])
            for e in events]


def state(fake):
    return fake.control("GET", "images")


def upload_bytes(fake):
    import base64
    return base64.b64decode(state(fake)["uploads"]["ib-1"]["body_b64"])


def tar_names(data, tmp_path):
    path = tmp_path / "upload.tar"
    path.write_bytes(data)
    return subprocess.run(["tar", "-tf", str(path)], check=True, capture_output=True,
                          text=True).stdout.splitlines()


def test_build_end_to_end_through_statuses_to_success(images, context, tmp_path):
    images.control("POST", "images", {
        "names": {"python:3.12": BASE_ID},
        "statuses": [{"status": "queued", "attempt_no": 1},
                     {"status": "running", "attempt_no": 1, "builder_sandbox_id": BUILDER},
                     {"status": "running", "attempt_no": 1, "builder_sandbox_id": BUILDER},
                     {"status": "succeeded", "attempt_no": 1, "image_id": IMAGE_ID}],
        "image": {"image_id": IMAGE_ID, "name": "demo", "size_bytes": 42}})
    script_builder(images, {"sse": sse({"line": "step 1", "timestamp": 1, "stream": "stdout"},
                                       {"line": "warn", "timestamp": 2, "stream": "stderr"},
                                       {"line": "no stream", "timestamp": 3})})
    events = []
    out = build(images, context / "Dockerfile", events, build_args={"b": "2", "a": "1"})

    assert out == json.dumps({"image_id": IMAGE_ID, "name": "demo", "size_bytes": 42},
                             separators=(",", ":"))
    data = upload_bytes(images)
    size = len(data)
    assert messages(events) == [
        "Loading Dockerfile...",
        f"Resolved 'python:3.12' to registered image cas-v1:{BASE_ID}",
        "Creating Image Service build...",
        "Build ib-1 accepted (builder: 2 CPU, 4096 MiB)",
        "Creating build context archive...",
        f"Uploading build context ({size} bytes)...",
        "Sealing build context...",
        "Build ib-1: queued (attempt 1)",
        "Build ib-1: running (attempt 1)",
        "Following Image Service builder logs for attempt 1...",
        ("log", "stdout", "step 1"), ("log", "stderr", "warn"), ("log", "stdout", "no stream"),
        "Build ib-1: succeeded (attempt 1)",
        "Image 'demo' published (cas-v1:" + IMAGE_ID + ")",
    ]
    st = state(images)
    assert st["creates"] == [
        '{"build_args":{"a":"1","b":"2"},"disk_mb":10240,"dockerfile_path":"Dockerfile",'
        '"kind":"dockerfile","name":"demo","parents":[{"image_id":"' + BASE_ID +
        '","reference":"python:3.12"}]}']
    assert st["violations"] == []
    assert st["seals"] == [{"build_id": "ib-1", "digest": hashlib.sha256(data).hexdigest()}]
    assert st["polls"] == ["ib-1"] * 4
    assert sorted(tar_names(data, tmp_path)) == [".dockerignore", "Dockerfile", "app/main.py"]

    upload = [r for r in images.requests() if r.path == UPLOAD_PATH]
    assert [r.method for r in upload] == ["PUT"]
    names = {n.lower() for n, _ in upload[0].headers}
    assert not names & {"authorization", "traceparent", "user-agent", "content-type",
                        "x-quillmarsh-request-timeout-ms"}
    assert upload[0].header("content-length") == str(size)
    create = [r for r in images.requests() if r.path == "/images/v4/builds"][0]
    assert create.header("authorization") == "Bearer tok-1"
    # The builder with the lowest pid is followed, once, with its routing.
    follows = [r for r in images.requests() if r.path.endswith("/output/follow")]
    assert [r.path for r in follows] == ["/api/v1/processes/57/output/follow"]
    assert follows[0].header("host").startswith(f"{BUILDER}.local")
    assert not os.listdir(os.environ["TMPDIR"])


def test_build_failure_finishes_a_follower_that_still_streams(images, context):
    images.control("POST", "images", {"statuses": [
        {"status": "running", "attempt_no": 1, "builder_sandbox_id": BUILDER},
        {"status": "failed", "attempt_no": 1, "error": "step 3 exploded"}]})
    script_builder(images, {"sse": sse({"line": "compiling", "timestamp": 1, "stream": "stdout"}),
                            "hold": True})
    events = []
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as err:
        build(images, context / "Dockerfile", events)
    assert err.value.args == ("sandbox_image_build", None, "build ib-1 failed: step 3 exploded")
    assert messages(events)[-4:] == [
        "Build ib-1: running (attempt 1)",
        "Following Image Service builder logs for attempt 1...",
        ("log", "stdout", "compiling"),
        "Build ib-1: failed (attempt 1)",
    ]
    # The held stream was given up: the follower was aborted, not left behind.
    follow = [r for r in images.requests() if r.path.endswith("/output/follow")][0]
    conns = {c["conn"]: c for c in images.connections()}
    assert conns[follow.conn]["closed_by"] == "client"


def test_follower_failure_is_one_warning(images, context):
    images.control("POST", "images", {"statuses": [
        {"status": "running", "attempt_no": 2, "builder_sandbox_id": BUILDER},
        {"status": "succeeded", "attempt_no": 2, "image_id": IMAGE_ID}]})
    script_builder(images, {"sse": []}, sandbox_url=False)
    events = []
    build(images, context / "Dockerfile", events)
    assert {"type": "warning", "message":
            f"Could not follow builder logs for attempt 2 ({BUILDER}): Client error: server "
            "response did not include sandbox_url; refusing to derive a proxy URL"} in events
    assert messages(events)[-1] == f"Image 'demo' published (cas-v1:{IMAGE_ID})"


@pytest.mark.parametrize("case", ["ignored", "given_text", "outside"])
def test_dockerfile_injected_where_the_archive_would_not_carry_the_plan(images, context,
                                                                        tmp_path, case):
    kwargs = {}
    dockerfile = context / "Dockerfile"
    text = "FROM python:3.12\nCOPY app /app\n"
    if case == "ignored":
        (context / ".dockerignore").write_text("secret.txt\nDockerfile\n")
    elif case == "given_text":
        text = "FROM alpine\n"
        kwargs = {"dockerfile_text": text, "context_dir": str(context)}
    else:
        dockerfile = tmp_path / "Dockerfile.outside"
        dockerfile.write_text(text)
        kwargs = {"dockerfile_text": text, "context_dir": str(context)}
    build(images, dockerfile, [], **kwargs)
    body = json.loads(state(images)["creates"][0])
    assert body["dockerfile_path"] == ".quillmarsh/Dockerfile"
    with tarfile.open(fileobj=io.BytesIO(upload_bytes(images))) as tar:
        member = tar.getmember(".quillmarsh/Dockerfile")
        assert (member.mode, member.uid, member.gid, member.mtime) == (0o644, 0, 0, 0)
        assert tar.extractfile(member).read().decode() == text
        assert tar.getnames()[-1] == ".quillmarsh/Dockerfile"


def test_import_through_the_image_service(images):
    events = []
    out = _cloud_sdk.import_sandbox_image(images.base_url, "tok-1", "library/python:3.12-slim",
                                          cas=True, is_public=True, cpus=0.5, memory_mb=2048,
                                          emit=events.append)
    assert json.loads(out) == {"image_id": "f" * 64, "name": "published"}
    st = state(images)
    assert st["creates"] == [
        '{"builder_resources":{"cpus":0.5,"memory_mb":2048},"disk_mb":10240,'
        '"image_ref":"library/python:3.12-slim","image_scope":"global","kind":"import",'
        '"name":"python"}']
    assert st["uploads"] == {} and st["seals"] == []
    assert [e["message"] for e in events] == [
        "Importing registry image library/python:3.12-slim...",
        "Creating Image Service build...",
        "Build ib-1 accepted (builder: 2 CPU, 4096 MiB)",
        "Build ib-1: succeeded (attempt 1)",
        f"Image 'python' published (cas-v1:{'f' * 64})",
    ]


@pytest.mark.parametrize("kwargs, text", [
    ({"disk_mb": 0}, "--disk_mb must be greater than zero for CAS image builds"),
    ({"disk_mb": 2 ** 44}, "--disk_mb is too large to convert to bytes"),
    ({"cpus": float("nan")}, "builder CPUs must be a finite number"),
    ({"memory_mb": -1}, "builder memory must not be negative"),
    ({"use_scope_headers": True, "organization_id": "org-1"},
     "Organization ID and project ID are required for sandbox image builds with PAT "
     "authentication"),
])
def test_bad_options_fail_before_any_request(images, context, kwargs, text):
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as err:
        build(images, context / "Dockerfile", [], **kwargs)
    assert err.value.args == ("sandbox_image_build", None, text)
    assert images.requests() == []


@pytest.mark.parametrize("dockerfile, names, text", [
    ("FROM quillmarsh/base\n", {},
     "CAS base image 'quillmarsh/cas/base' was not found while resolving Dockerfile reference "
     "'quillmarsh/base'. Publish the CAS base first or use an existing quillmarsh/cas image."),
    ("FROM cas-v1:" + "a" * 63 + "\n", {},
     "reference 'cas-v1:" + "a" * 63 + "' uses the reserved cas-v1: scheme but is not a "
     "64-lowercase-hex image id"),
    ("FROM a\nCOPY --from=b x y\nCOPY --from=c x y\nCOPY --from=d x y\n",
     {"a": BASE_ID, "b": BASE_ID, "c": BASE_ID, "d": BASE_ID},
     "the Dockerfile references 4 registered images (a, b, c, d) but a build may pin at most 3"),
    ("FROM a\n", {"a": 5}, "Image Service name lookup for 'a' returned no image_id"),
])
def test_pin_failures_create_no_build(images, context, dockerfile, names, text):
    images.control("POST", "images", {"names": names})
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as err:
        build(images, context / "Dockerfile", [], dockerfile_text=dockerfile,
              context_dir=str(context))
    assert err.value.args[2] == text
    assert state(images)["creates"] == []


@pytest.mark.parametrize("config, text", [
    ({"context_upload": {"max_bytes": 10}}, "above the Image Service cap of 10"),
    ({"context_upload": {"url": 7}}, "context upload capability carries no url"),
    # A capability of another shape is given but lacks its url; none at all is refused first.
    ({"create": {"context_upload": "upload"}}, "context upload capability carries no url"),
    ({"create": {"context_upload": None}},
     "Image Service build creation returned no context upload capability"),
    ({"context_upload": {"method": "P UT"}}, "context upload capability method is invalid"),
    ({"upload_status": 403}, "context upload failed (HTTP 403 Forbidden): upload refused"),
    ({"seal_status": 500},
     'context seal failed (HTTP 500 Internal Server Error): {"error":"seal refused"}'),
    ({"statuses": [{"http_status": 502, "body": {"error": "gw"}}]},
     'build status poll failed (HTTP 502 Bad Gateway): {"error":"gw"}'),
    ({"context_upload": {"url": "http://127.0.0.1:1/up?X-Signature=s3cr3t"}}, "HTTP request failed"),
])
def test_upload_seal_and_poll_failures_leave_no_archive(images, context, config, text):
    images.control("POST", "images", config)
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as err:
        build(images, context / "Dockerfile", [])
    message = err.value.args[2]
    assert text in message
    assert "s3cr3t" not in message
    assert not os.listdir(os.environ["TMPDIR"])
    # One try of each step: nothing is retried.
    assert len(state(images)["polls"]) <= 1


@pytest.mark.parametrize("dockerfile, names, resolved, parents, lookups", [
    # Never looked up: scratch in any case, build arguments, digests.
    ("FROM ScRaTcH\n", {}, [], [], []),
    ("FROM img:${TAG}\n", {}, [], [], []),
    ("FROM img@sha256:" + "1" * 64 + "\n", {}, [], [], []),
    # The final stage's base names a stage; the earlier FROM is looked up.
    ("FROM python:3.12 AS base\nFROM base\n", {}, [], [], ["/images/v4/names/python:3.12"]),
    # An ordinary image the service does not know stays unpinned, silently.
    ("FROM alpine:3\n", {}, [], [], ["/images/v4/names/alpine:3"]),
    # A registered id needs no lookup; its status names it twice.
    ("FROM cas-v1:" + BASE_ID + "\n", {}, [f"Resolved 'cas-v1:{BASE_ID}' to registered image "
                                        f"cas-v1:{BASE_ID}"],
     [{"image_id": BASE_ID, "reference": "cas-v1:" + BASE_ID}], []),
    ("FROM quillmarsh/base\n", {"quillmarsh/cas/base": BASE_ID},
     [f"Resolved 'quillmarsh/base' through CAS image 'quillmarsh/cas/base' to cas-v1:{BASE_ID}"],
     [{"image_id": BASE_ID, "reference": "quillmarsh/base"}],
     ["/images/v4/names/quillmarsh/cas/base"]),
])
def test_which_references_are_pinned(images, context, dockerfile, names, resolved, parents,
                                     lookups):
    images.control("POST", "images", {"names": names})
    events = []
    build(images, context / "Dockerfile", events, dockerfile_text=dockerfile,
          context_dir=str(context))
    assert [m for m in messages(events) if str(m).startswith("Resolved")] == resolved
    assert json.loads(state(images)["creates"][0])["parents"] == parents
    assert [r.path for r in images.requests() if "/names/" in r.path] == lookups


def test_ignored_options_credentials_and_default_method(images, context, tmp_path):
    (tmp_path / "docker" / "config.json").write_text(json.dumps(
        {"auths": {"r.example": {"auth": "dTpw"}}}))
    images.control("POST", "images", {"context_upload": {"method": None}})
    events = []
    build(images, context / "Dockerfile", events, builder_disk_mb=1, docker_compat=True,
          disk_mb=17592186044415)
    assert events[1] == {"type": "warning",
                         "message": "Image Service builds ignore: builder_disk_mb, docker_compat."}
    assert events[2] == {"type": "status",
                         "message": "Forwarding local registry credentials to the build"}
    body = json.loads(state(images)["creates"][0])
    assert body["disk_mb"] == 17592186044415
    assert json.loads(body["registry_credentials_json"])["auths"]["r.example"]["auth"] == "dTpw"
    assert state(images)["uploads"]["ib-1"]["method"] == "PUT"


def test_archive_exactly_at_the_cap_is_uploaded(images, context):
    build(images, context / "Dockerfile", [])
    size = state(images)["uploads"]["ib-1"]["length"]
    images.reset()
    images.control("POST", "images", {"enabled": True, "context_upload": {"max_bytes": size}})
    build(images, context / "Dockerfile", [])
    assert state(images)["uploads"]["ib-1"]["length"] == size
    images.reset()
    images.control("POST", "images", {"enabled": True, "context_upload": {"max_bytes": size - 1}})
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as err:
        build(images, context / "Dockerfile", [])
    assert err.value.args[2] == (f"build context is {size} bytes, above the Image Service cap of "
                                 f"{size - 1}")
