"""Sandbox images made in a builder sandbox, end to end against the fake.

The fake's sandbox world plays the sandbox API and the builder sandbox's
daemon; with a builder root set its daemon really runs mkdir, chmod and tar
in that directory, and its offline builder reads spec.json and writes
metadata.json there. The platform API's template-build calls and the blob
signing are scripted per test.
"""

import base64
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
from urllib.parse import quote_plus

import pytest

import _cloud_sdk
from test_bench import bench
from test_call_paths import MAKE_A_SUB_INTERPRETER, PATH as SANDBOX_PATH, SANDBOX

BUILD_DIR = "/var/lib/quillmarsh/rootfs-builder/build"
MEMORY_HINT = ("The builder sandbox ran out of memory. Retry with a larger `memory_mb` / "
               "`memoryMb` / `--memory` value.")
DISK_HINT = ("The builder sandbox ran out of disk space. Retry with a larger `builder_disk_mb` / "
             "`builderDiskMb` / `--builder_disk_mb` value.")
SIGNED_URI = "https://store.example/snapshots/snap-1?sig=abc"

PREPARED = {
    "buildId": "bld-1",
    "snapshotId": "snap-1",
    "rootfsNodeKind": "base",
    "builder": {"image": "builder:1", "command": "qm-rootfs-build --verbose",
                "cpus": 2, "memoryMb": 4096, "diskMb": 20480},
    "parent": None,
    "snapshotRelPath": "snapshots/snap-1",
    "platformOnly": {"keep": [1, "two"]},
}
GRANT = {"uri": SIGNED_URI, "method": "PUT", "parts": 160}


class Builder:
    """One builder world: the fake, its builder root and the call."""

    def __init__(self, fake, root):
        self.fake = fake
        self.root = root
        self.events = []

    def fresh(self, **config):
        """A new builder world: no scripts, requests, sandboxes or files."""
        self.fake.reset()
        self.fake.control("POST", "world", {"enabled": True})
        shutil.rmtree(self.root)
        self.root.mkdir()
        self.events.clear()
        self.configure(**config)

    def configure(self, **config):
        self.fake.control("POST", "builder", {"root": str(self.root), **config})

    def script_platform(self, prepared=PREPARED, complete=None, grant=GRANT):
        self.fake.script("POST", "/platform/v1/sandbox-template-builds", {"json": prepared})
        self.fake.script("POST", "/platform/v1/sandbox-template-builds/bld-1/complete",
                         complete or {"json": {"id": "tpl-1", "name": "python"}})
        self.fake.script("POST", "/api/v1/blob/sign", {"json": grant})

    def run_import(self, reference="library/python:3.12-slim", **kwargs):
        return _cloud_sdk.import_sandbox_image(self.fake.base_url, "tok-1", reference,
                                               emit=self.events.append, **kwargs)

    def lines(self):
        return [(r.method, r.path) for r in self.fake.requests()]

    def seen_specs(self):
        return self.fake.control("GET", "builder")["specs"]

    def local(self, path):
        return self.root / path.lstrip("/")


@pytest.fixture
def builder(fake, tmp_path, monkeypatch):
    # The machine's own Docker config and proxy setting must not leak in.
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("DOCKER_CONFIG", raising=False)
    monkeypatch.delenv("QUILLMARSH_SANDBOX_PROXY_URL", raising=False)
    root = tmp_path / "root"
    root.mkdir()
    fake.control("POST", "world", {"enabled": True})
    b = Builder(fake, root)
    b.configure()
    yield b
    fake.control("POST", "builder", {})


def statuses(events):
    return [e["message"] for e in events if e["type"] == "status"]


def test_import_end_to_end(builder):
    builder.configure(lines=["pulling library/python:3.12-slim", ["stderr", "unpacked 3 layers"]])
    builder.script_platform()
    out = builder.run_import()
    assert json.loads(out) == {"id": "tpl-1", "name": "python"}
    assert out == '{"id":"tpl-1","name":"python"}'

    assert builder.events == [
        {"type": "status", "message": "Importing registry image library/python:3.12-slim..."},
        {"type": "status", "message": "Selected image name: python"},
        {"type": "status", "message": "Preparing rootfs build..."},
        {"type": "status", "message": "Build mode: RootfsBase"},
        {"type": "status", "message": "Builder resources: 2.00 CPU, 4.00 GiB, 20.0 GiB disk"},
        {"type": "status", "message": "Target rootfs size: 10.0 GiB"},
        {"type": "status", "message": "Creating rootfs builder sandbox from builder:1..."},
        {"type": "status", "message": "Rootfs builder sandbox sb-0001 is running"},
        {"type": "status", "message": "Running offline rootfs builder..."},
        {"type": "build_log", "stream": "stdout", "message": "pulling library/python:3.12-slim"},
        {"type": "build_log", "stream": "stderr", "message": "unpacked 3 layers"},
        {"type": "status", "message": "Completing image registration..."},
        {"type": "status", "message": "Image 'python' registered (tpl-1)"},
    ]
    assert [list(e) for e in builder.events if e["type"] == "build_log"][0] == \
        ["type", "stream", "message"]

    reqs = builder.fake.requests()
    prepare = [r for r in reqs if r.path == "/platform/v1/sandbox-template-builds"]
    assert prepare[0].body == (
        b'{"additionalLocalImages":[],"baseImage":"library/python:3.12-slim",'
        b'"dockerfile":"FROM library/python:3.12-slim\\n","name":"python","parentTemplate":null,'
        b'"public":false,"rootfsNodeKind":"base"}')
    assert prepare[0].header("Authorization") == "Bearer tok-1"
    create = [r for r in reqs if r.method == "POST" and r.path == "/v1/namespaces/default/sandboxes"]
    assert create[0].body == (b'{"image":"builder:1","resources":{"cpus":2.0,"memory_mb":4096,'
                              b'"disk_mb":20480},"timeout_secs":300}')
    sign = [r for r in reqs if r.path == "/api/v1/blob/sign"]
    assert sign[0].json() == {"target": {"kind": "artifact", "rel_path": "snapshots/snap-1"},
                              "op": {"kind": "put_artifact",
                                     "multipart_hint": {"max_parts": 160,
                                                        "part_size_bytes": 67108864}}}
    assert sign[0].header("Host") == "sb-0001.local"

    # Every daemon request is routed to the builder sandbox.
    daemon = [r for r in reqs if r.path.startswith("/api/v1/")]
    assert daemon and all(r.header("Host") == "sb-0001.local" and
                          r.header("X-Quillmarsh-Sandbox-Id") == "sb-0001" for r in daemon)
    starts = [r.json() for r in reqs if r.method == "POST" and r.path == "/api/v1/processes"]
    assert starts == [
        {"args": [], "command": "/bin/true"},
        {"args": ["-p", BUILD_DIR], "command": "mkdir", "user": "root"},
        {"args": ["0777", BUILD_DIR], "command": "chmod", "user": "root"},
        {"args": ["-p", BUILD_DIR], "command": "mkdir"},
        {"args": ["0600", BUILD_DIR + "/spec.json"], "command": "chmod", "user": "root"},
        {"args": ["0600", BUILD_DIR + "/spec.json"], "command": "chmod", "user": "root"},
        {"args": ["--verbose", "--spec", BUILD_DIR + "/spec.json",
                  "--metadata-out", BUILD_DIR + "/metadata.json"],
         "command": "/usr/local/bin/qm-rootfs-build",
         "env": {"PATH": "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
         "user": "root", "working_dir": BUILD_DIR},
    ]
    builder_start = [r for r in reqs if r.method == "POST" and r.path == "/api/v1/processes"][-1]
    assert builder_start.body == (
        b'{"args":["--verbose","--spec","/var/lib/quillmarsh/rootfs-builder/build/spec.json",'
        b'"--metadata-out","/var/lib/quillmarsh/rootfs-builder/build/metadata.json"],'
        b'"command":"/usr/local/bin/qm-rootfs-build",'
        b'"env":{"PATH":"/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},"user":"root",'
        b'"working_dir":"/var/lib/quillmarsh/rootfs-builder/build"}')

    # spec.json: the prepare answer with the grant and the build's members,
    # keys sorted, two-space indent, and only root may read it.
    want_spec = dict(PREPARED, snapshotUri=SIGNED_URI, upload=GRANT,
                     dockerfile="FROM library/python:3.12-slim\n",
                     contextDir=BUILD_DIR + "/context", baseImage="library/python:3.12-slim",
                     importImageReference="library/python:3.12-slim",
                     rootfsDiskBytes=10737418240)
    spec_file = builder.local(BUILD_DIR + "/spec.json")
    assert spec_file.read_text() == json.dumps(want_spec, indent=2, sort_keys=True)
    assert stat.S_IMODE(spec_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(builder.local(BUILD_DIR).stat().st_mode) == 0o777
    seen = builder.seen_specs()
    assert [s["mode"] for s in seen] == [0o600] and seen[0]["spec"] == want_spec
    assert not builder.local(BUILD_DIR + "/context").exists()  # an import uploads nothing

    complete = [r for r in reqs if r.path.endswith("/complete")]
    assert complete[0].body == (
        b'{"snapshotId":"snap-built","snapshotUri":"' + SIGNED_URI.encode() +
        b'","snapshotFormatVersion":"v2","snapshotSizeBytes":4096,"rootfsDiskBytes":10737418240,'
        b'"rootfsNodeKind":"base"}')
    deletes = [r for r in reqs if r.method == "DELETE"]
    assert [r.path for r in deletes] == ["/v1/namespaces/default/sandboxes/sb-0001"]
    assert deletes[0] is reqs[-1]
    assert builder.fake.control("GET", "world")["sandboxes"] == 0


@pytest.mark.parametrize("config, want", [
    ({"exit_code": 1, "lines": ["write /rootfs/usr: No space left on device"]},
     "Command '/usr/local/bin/qm-rootfs-build' failed with exit code 1\n" + DISK_HINT),
    ({"exit_code": 1, "dmesg": "[12.5] Out of memory: Killed process 42 (qm-rootfs-build)",
      "df": "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/vda 100 40 60 40% /"},
     "Command '/usr/local/bin/qm-rootfs-build' failed with exit code 1\n" + MEMORY_HINT),
    ({"exit_code": 2, "df": "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                            "/dev/vda 100 95 5 95% /var/lib/quillmarsh/rootfs-builder/build"},
     "Command '/usr/local/bin/qm-rootfs-build' failed with exit code 2\n" + DISK_HINT),
    ({"exit_code": 2, "df": "/dev/vda 100 94 6 94% /"},
     "Command '/usr/local/bin/qm-rootfs-build' failed with exit code 2"),
    ({"signal": 9, "exit_code": 137, "oom_killed": True, "dmesg": "oom-kill:constraint=none",
      "df": "/dev/vda 100 99 1 99% /"},
     "Command '/usr/local/bin/qm-rootfs-build' failed with exit code -9 (process was killed by "
     "the kernel OOM killer)\n" + MEMORY_HINT + "\n" + DISK_HINT),
])
def test_builder_failures_are_diagnosed(builder, config, want):
    builder.configure(**config)
    builder.script_platform()
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import()
    assert e.value.args == ("sandbox_image_import", None,
                            want + " (builder sandbox: sb-0001, build: bld-1)")
    lines = builder.lines()
    assert lines[-1] == ("DELETE", "/v1/namespaces/default/sandboxes/sb-0001")
    assert ("POST", "/platform/v1/sandbox-template-builds/bld-1/complete") not in lines
    assert builder.fake.control("GET", "world")["sandboxes"] == 0


def test_metadata_mismatch_and_missing_metadata(builder):
    builder.configure(metadata={"snapshot_uri": "https://u:pw@elsewhere/x?sig=other",
                                "snapshot_format_version": "v2",
                                "snapshot_size_bytes": 1, "rootfs_disk_bytes": 2})
    builder.script_platform()
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import()
    # Neither grant reaches the text.
    assert e.value.args[2] == ("rootfs builder metadata snapshot_uri https://elsewhere/x did not "
                               "match dataplane signed uri https://store.example/snapshots/snap-1"
                               " (builder sandbox: sb-0001, build: bld-1)")
    builder.fresh(metadata=None)
    builder.script_platform()
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import()
    assert e.value.args[2].startswith("Server error: 404 Not Found - ")
    assert e.value.args[2].endswith(" (builder sandbox: sb-0001, build: bld-1)")


METADATA_LIMIT = 1 << 20
METADATA_TOO_LARGE = ("rootfs builder metadata " + BUILD_DIR + "/metadata.json is larger than "
                      "the limit of 1048576 bytes (1 MiB) (builder sandbox: sb-0001, build: bld-1)")


@pytest.mark.parametrize("size, chunked, fits", [
    (METADATA_LIMIT, False, True),
    (METADATA_LIMIT, True, True),
    (METADATA_LIMIT + 1, False, False),
    (METADATA_LIMIT + 1, True, False),
])
def test_metadata_is_read_up_to_its_limit(builder, size, chunked, fits):
    # The builder's metadata, then spaces up to `size` bytes.
    builder.configure(padded={"route": "GET /api/v1/files", "size": size, "chunked": chunked})
    builder.script_platform()
    if fits:
        assert json.loads(builder.run_import())["id"] == "tpl-1"
        return
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import()
    assert e.value.args == ("sandbox_image_import", None, METADATA_TOO_LARGE)
    lines = builder.lines()
    assert ("POST", "/platform/v1/sandbox-template-builds/bld-1/complete") not in lines
    assert lines[-1] == ("DELETE", "/v1/namespaces/default/sandboxes/sb-0001")
    assert builder.fake.control("GET", "world")["sandboxes"] == 0


# An import whose daemon pads its answers on a route as `sys.argv[3]` says,
# made once with them `sys.argv[4]` bytes long, just past the limit (the
# runtime, the engine and the failure's diagnosis are no part of the
# measure), then measured; prints the outcome and the growth of the peak
# resident memory.
PADDED_CHILD = bench.PEAK_CHILD_PRELUDE + r"""
import urllib.request
import _cloud_sdk
base, root = sys.argv[1], sys.argv[2]

def attempt(answer):
    body = json.dumps({"root": root, "padded": answer}).encode()
    urllib.request.urlopen(urllib.request.Request(base + "/__fake__/builder", data=body,
                                                  method="POST")).read()
    try:
        return {"returned": _cloud_sdk.import_sandbox_image(base, "t", "alpine")}
    except Exception as e:
        return {"raised": type(e).__name__, "args": list(e.args)}

warm = json.loads(sys.argv[3])
attempt(dict(warm, size=int(sys.argv[4])))
rss = status_kib("VmRSS")
reset_peak()
outcome = attempt(json.loads(sys.argv[3]))
outcome["growth_kib"] = status_kib("VmHWM") - rss
print(json.dumps(outcome), flush=True)
"""
GIB = 1 << 30
ANSWER_LIMIT = 64 << 20  # of every other whole answer of the builder's daemon
# Beyond what the limit lets in: the engine's buffered piece and the one being
# handed over, the build's own steps, allocator slack. Without the limit the
# call grows by the whole answer.
SLACK = 8 << 20


# (route, the limit of its answers, what the import then does). A refused
# process start is found again by the process list, as a lost answer is.
HUGE_ANSWERS = [
    ("GET /api/v1/files", METADATA_LIMIT,
     {"raised": "CloudSandboxClientError",
      "args": ["sandbox_image_import", None, METADATA_TOO_LARGE.replace("sb-0001", "sb-0002")]}),
    ("POST /api/v1/processes", ANSWER_LIMIT, {"returned": '{"id":"tpl-1","name":"python"}'}),
]


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("route, limit, want", HUGE_ANSWERS)
def test_huge_daemon_answers_cost_no_memory(builder, route, limit, want, chunked):
    builder.script_platform()
    env = dict(os.environ, BENCH_MODULE_DIR=os.path.dirname(_cloud_sdk.__file__))
    answer = json.dumps({"route": route, "size": GIB, "chunked": chunked})
    done = subprocess.run([sys.executable, "-c", PADDED_CHILD, builder.fake.base_url,
                           str(builder.root), answer, str(limit + 1)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    print(route, chunked, outcome)  # the figures, with -s
    growth = outcome.pop("growth_kib")
    assert outcome == want
    assert growth * 1024 <= limit + SLACK, growth
    assert builder.lines()[-1] == ("DELETE", "/v1/namespaces/default/sandboxes/sb-0002")
    assert builder.fake.control("GET", "world")["sandboxes"] == 0


def test_prepare_refusal_and_scope_check(builder):
    builder.fake.script("POST", "/platform/v1/sandbox-template-builds",
                        {"status": 409, "body": "name taken"})
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import()
    assert e.value.args == ("sandbox_image_import", None,
                            "failed to prepare sandbox image build (HTTP 409 Conflict): name taken")
    assert all(not p.startswith("/v1/") for _, p in builder.lines())  # no sandbox made

    builder.fake.reset()
    events = []
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        _cloud_sdk.import_sandbox_image(builder.fake.base_url, "t", "alpine", use_scope_headers=True,
                                        organization_id="org", docker_compat=True, emit=events.append)
    assert e.value.args[2] == ("Organization ID and project ID are required for sandbox image "
                               "builds with PAT authentication")
    assert [ev["type"] for ev in events] == ["status", "status", "warning"]
    assert builder.fake.requests() == []


def test_scoped_import_names_and_public_flag(builder):
    path = "/platform/v1/organizations/org%201/projects/p-1/sandbox-template-builds"
    prepared = dict(PREPARED)
    del prepared["snapshotRelPath"]
    prepared["snapshotUri"] = "s3://bucket/snap-1"
    builder.fake.script("POST", path, {"json": prepared})
    builder.fake.script("POST", path + "/bld-1/complete", {"json": {"id": 7}})
    builder.configure(metadata={"snapshot_format_version": "v2", "snapshot_size_bytes": "+12",
                                "rootfs_disk_bytes": 3})
    out = builder.run_import("  mirror:5000/team/app@sha256:abc  ", use_scope_headers=True,
                             organization_id="org 1", project_id="p-1", is_public=True,
                             namespace="ns")
    assert json.loads(out) == {"id": 7}
    assert statuses(builder.events)[0] == \
        "Importing registry image   mirror:5000/team/app@sha256:abc  ..."
    assert "Selected image name: app" in statuses(builder.events)
    assert statuses(builder.events)[-1] == "Image 'app' registered (-)"
    reqs = builder.fake.requests()
    assert reqs[0].json()["public"] is True and reqs[0].header("X-Forwarded-Project-Id") == "p-1"
    assert not [r for r in reqs if r.path == "/api/v1/blob/sign"]
    assert any(r.path == "/v1/namespaces/ns/sandboxes" for r in reqs)
    spec = builder.seen_specs()[0]["spec"]
    assert "upload" not in spec and spec["snapshotUri"] == "s3://bucket/snap-1"
    assert [r for r in reqs if r.path.endswith("/complete")][0].json()["snapshotSizeBytes"] == 12


@pytest.mark.parametrize("reference, name", [
    ("library/python:3.12-slim", "python"),
    ("mirror:5000/team/app", "app"),
    ("team/tools@sha256:0123", "tools"),
    ("app:", "app:"),
    ("team/", "imported-image"),
    ("@sha256:0123", "imported-image"),
])
def test_import_names(builder, reference, name):
    builder.script_platform()
    builder.run_import(reference)
    assert builder.fake.requests()[0].json()["name"] == name


def test_empty_reference_and_not_built_roads(builder):
    events = []
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        _cloud_sdk.import_sandbox_image("http://127.0.0.1:9", "t", "   ", emit=events.append)
    assert e.value.args == ("sandbox_image_import", None, "image reference to import must not be empty")
    assert events == [{"type": "status", "message": "Importing registry image    ..."}]
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        _cloud_sdk.import_sandbox_image("http://127.0.0.1:9", "t", "alpine", cas=True)
    # The Image Service road: nothing listens there.
    assert e.value.args[:2] == ("sandbox_image_import", None)
    assert "connect" in e.value.args[2].lower()
    with pytest.raises(OverflowError):
        _cloud_sdk.import_sandbox_image("http://127.0.0.1:9", "t", "alpine", disk_mb=-1)
    with pytest.raises(TypeError, match="argument 'cpus'"):
        _cloud_sdk.import_sandbox_image("http://127.0.0.1:9", "t", "alpine", cpus="2")


# The reference is the FROM line: what would start a line of its own, or any
# other control character (C0, DEL, C1; the reference is text), is refused.
@pytest.mark.parametrize("cas", [False, True])
@pytest.mark.parametrize("reference", [
    "python:3.12\nRUN echo pwned > /etc/motd",
    "python:3.12\r\nRUN echo pwned > /etc/motd",
    "python:3.12\rRUN echo pwned",
    "python:3.12\tAS base",
    "python:3.12\x00",
    "python\x7f:3.12",
    "python:3.12\x1b[2J",
    "python:3.12\x85RUN id",
    "python\x9b:3.12",
])
def test_control_characters_in_the_reference_are_refused_before_any_request(builder, reference,
                                                                          cas):
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import(reference, cas=cas)
    assert e.value.args == ("sandbox_image_import", None,
                            "image reference must not contain line breaks or control characters")
    assert builder.fake.requests() == []


@pytest.mark.parametrize("reference, from_line", [
    ("--platform=linux/arm64 python:3.12", "FROM --platform=linux/arm64 python:3.12\n"),
    ("python:3.12 AS base", "FROM python:3.12 AS base\n"),
    ("\tpython:3.12\r\n", "FROM python:3.12\n"),
])
def test_spaces_in_and_white_space_around_the_reference_still_import(
        builder, reference, from_line):
    builder.script_platform()
    builder.run_import(reference)
    assert builder.fake.requests()[0].json()["dockerfile"] == from_line


def test_emit_failures_never_fail_the_build(builder):
    builder.script_platform()

    def boom(event):
        raise RuntimeError("callback broke")

    assert json.loads(_cloud_sdk.import_sandbox_image(builder.fake.base_url, "t", "alpine",
                                                      emit=boom))["id"] == "tpl-1"
    builder.fresh()
    builder.script_platform()
    assert json.loads(_cloud_sdk.import_sandbox_image(builder.fake.base_url, "t", "alpine",
                                                      emit="not callable"))["id"] == "tpl-1"


# A daemon thread's build hands log lines to `emit` while the main thread
# returns: the interpreter ends that thread as it takes the lock back for the
# callable, or inside the callable ("gives_up_the_lock": it sleeps).
EMITS_DURING_SHUTDOWN = """
import sys, threading, time
import _cloud_sdk

flowing = threading.Event()
gives_up_the_lock = sys.argv[2] == "gives_up_the_lock"

def emit(event, sleep=time.sleep):
    if event["type"] == "build_log":
        flowing.set()
        if gives_up_the_lock:
            sleep(0.001)

def build():
    _cloud_sdk.import_sandbox_image(sys.argv[1], "tok-1", "alpine", emit=emit)

threading.Thread(target=build, daemon=True).start()
flowing.wait(30)
"""


@pytest.mark.parametrize("callable_kind", ["returns", "gives_up_the_lock"])
def test_exit_while_emit_gets_log_lines(builder, callable_kind):
    builder.configure(lines=[f"line {i}" for i in range(2000)])
    builder.script_platform()
    for _ in range(2):
        proc = subprocess.run([sys.executable, "-c", EMITS_DURING_SHUTDOWN, builder.fake.base_url,
                               callable_kind], capture_output=True, timeout=60)
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")


def test_ctrl_c_in_emit_is_raised_when_the_build_returns(builder):
    builder.configure(lines=["one", "two", "three"])
    builder.script_platform()
    seen = []

    def emit(event):
        seen.append(event["message"])
        if event["message"] == "one":
            os.kill(os.getpid(), signal.SIGINT)

    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            _cloud_sdk.import_sandbox_image(builder.fake.base_url, "t", "alpine", emit=emit)
    finally:
        signal.signal(signal.SIGINT, handler)
    # The build went on to its end, every later event reaching the callable.
    assert seen[seen.index("one"):] == ["one", "two", "three", "Completing image registration...",
                                        "Image 'alpine' registered (tpl-1)"]


# A build in a sub-interpreter calls its callable there, event by event while
# the build goes on (the fake has seen more of its requests at each), hands
# back a KeyboardInterrupt the callable raised, and leaves nothing behind: the
# main interpreter then awaits a call and builds.
BUILDS_IN_A_SUB_INTERPRETER = MAKE_A_SUB_INTERPRETER + r'''
import json
SUB = """if True:
    import http.client, json, os, sys, _cloud_sdk
    try:
        import _interpreters as subs
    except ImportError:
        import _xxsubinterpreters as subs
    url = sys.argv[1]

    def interpreter():
        here = subs.get_current()
        return int(here[0] if isinstance(here, tuple) else here)

    def requests_so_far():
        conn = http.client.HTTPConnection(url.split("//")[1], timeout=30)
        conn.request("GET", "/__fake__/requests")
        count = len(json.loads(conn.getresponse().read()))
        conn.close()
        return count

    seen = []
    def emit(event):
        seen.append([interpreter(), requests_so_far(), event["message"]])
        if event["message"] == "two":
            raise KeyboardInterrupt

    _cloud_sdk.import_sandbox_image(url, "tok-1", "alpine", emit=emit)
    os.write(1, json.dumps({"sub": interpreter(), "seen": seen}).encode() + b"\\n")
"""
# Only the main interpreter handles signals: the interrupt handed back
# there is raised at one of its checks, as a Ctrl-C would be. So the child
# handles SIGINT as Python does by default: started in the background by a
# shell, it would inherit SIGINT ignored, and Python then drops a Ctrl-C and
# the hand-back alike. CPython 3.11 lets another thread that took the lock
# while the sub-interpreter ran clear the main interpreter's notice, and a
# later take of the lock by the main thread sets it again; so it is waited
# for as a caller meets it, in short sleeps, and missed only if it never comes.
import signal, time
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    subs.run_string(sub, SUB)
    waited_until = time.monotonic() + 10
    while time.monotonic() < waited_until:
        time.sleep(0.005)
except KeyboardInterrupt:
    print(json.dumps({"interrupted": True}))
subs.destroy(sub)

import asyncio
import _cloud_sdk
url = sys.argv[1]
client = _cloud_sdk.CloudSandboxClient(url, api_key="key-1")
async def awaited():
    return await asyncio.wait_for(client.get_sandbox_json_async("sb-1"), 60)
print(json.dumps({"awaited": json.loads(asyncio.run(awaited())[1])["sandbox_id"]}))
events = []
_cloud_sdk.import_sandbox_image(url, "tok-1", "alpine", emit=events.append)
print(json.dumps({"main": [e["message"] for e in events]}))
'''


def test_a_build_in_a_sub_interpreter_calls_emit_there_as_events_come(builder):
    builder.configure(lines=["one", "two"])
    builder.script_platform()
    builder.fake.script("GET", SANDBOX_PATH, {"json": SANDBOX})
    proc = subprocess.run([sys.executable, "-c", BUILDS_IN_A_SUB_INTERPRETER,
                           builder.fake.base_url], capture_output=True, text=True, timeout=90)
    out = {}
    for line in proc.stdout.splitlines():
        out.update(json.loads(line))
    assert out.keys() == {"sub", "seen", "interrupted", "awaited", "main"}, (proc.stdout, proc.stderr)
    assert out["sub"] != 0
    assert {where for where, _, _ in out["seen"]} == {out["sub"]}
    counts = [count for _, count, _ in out["seen"]]
    assert counts == sorted(counts) and counts[0] == 0 and counts[-2] < counts[-1], counts
    events = [
        "Importing registry image alpine...",
        "Selected image name: alpine",
        "Preparing rootfs build...",
        "Build mode: RootfsBase",
        "Builder resources: 2.00 CPU, 4.00 GiB, 20.0 GiB disk",
        "Target rootfs size: 10.0 GiB",
        "Creating rootfs builder sandbox from builder:1...",
        "Rootfs builder sandbox {} is running",
        "Running offline rootfs builder...",
        "one",
        "two",
        "Completing image registration...",
        "Image 'alpine' registered (tpl-1)",
    ]
    assert [message for _, _, message in out["seen"]] == [e.format("sb-0001") for e in events]
    assert out["awaited"] == "sb-1"
    assert out["main"] == [e.format("sb-0002") for e in events]
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("name, message", [
    ("", "Client error: managed process name must not be empty"),
    ("a/b", "Client error: managed process name must not contain '/'"),
    ("1/2", "Client error: managed process name must not contain '/'"),
    ("123", "Client error: managed process name must not be all digits; numeric strings are "
            "reserved for PID addressing"),
    ("12a", None),
    ("web-1", None),
])
def test_validate_managed_name(name, message):
    if message is None:
        assert _cloud_sdk.validate_managed_name(name) is None
    else:
        with pytest.raises(ValueError) as e:
            _cloud_sdk.validate_managed_name(name)
        assert str(e.value) == message


# --- Registry credentials, as the builder receives them in spec.json.

def write_config(directory, config):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "config.json").write_text(json.dumps(config))
    return directory / "config.json"


def helper(bin_dir, name, body):
    bin_dir.mkdir(exist_ok=True)
    path = bin_dir / f"docker-credential-{name}"
    path.write_text("#!/bin/sh\n" + textwrap.dedent(body))
    path.chmod(0o755)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def forwarded(builder):
    builder.script_platform()
    builder.run_import("alpine")
    spec = builder.seen_specs()[0]["spec"]
    text = spec.get("dockerConfigJson")
    return None if text is None else (text, json.loads(text))


def test_credentials_from_docker_config_and_home(builder, tmp_path, monkeypatch):
    assert forwarded(builder) is None  # no config anywhere
    write_config(tmp_path / "home" / ".docker",
                 {"auths": {"z.example": {"auth": b64("zed:pw")},
                            "a.example": {"auth": b64("al:pa:ss"), "email": "x@y"},
                            "nocolon.example": {"auth": b64("justuser")},
                            "tok.example": {"auth": b64("u:p"), "identitytoken": "id-tok"}}})
    builder.fresh()
    text, doc = forwarded(builder)
    assert text == ('{"auths":{"a.example":{"auth":"' + b64("al:pa:ss") + '"},'
                    '"tok.example":{"identitytoken":"id-tok"},'
                    '"z.example":{"auth":"' + b64("zed:pw") + '"}}}')

    # DOCKER_CONFIG names the registry list's file when it has one...
    write_config(tmp_path / "dc", {"auths": {"dc.example": {"auth": b64("d:c")}}})
    monkeypatch.setenv("DOCKER_CONFIG", str(tmp_path / "dc"))
    builder.fresh()
    assert forwarded(builder)[1] == {"auths": {"dc.example": {"auth": b64("d:c")}}}

    # ...and when it has none, HOME's lists the registries while each lookup
    # reads DOCKER_CONFIG's missing file: nothing is forwarded.
    monkeypatch.setenv("DOCKER_CONFIG", str(tmp_path / "empty-dc"))
    builder.fresh()
    assert forwarded(builder) is None


def test_credentials_from_helpers(builder, tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    helper(bin_dir, "store", """\
        read registry
        echo "asked for $registry" >&2
        if [ "$registry" = "tok.example" ]; then
          printf '{"Username":"<token>","Secret":"tok-for-%s"}' "$registry"
        else
          printf '{"Username":"user-%s","Secret":"sec:ret"}' "$registry"
        fi
        """)
    helper(bin_dir, "broken", "echo not json\n")
    helper(bin_dir, "gone", "exit 1\n")
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])
    write_config(tmp_path / "home" / ".docker", {
        "auths": {"via-store.example": {}, "tok.example": {}},
        "credsStore": "store",
        "credHelpers": {"own.example": "store", "bad.example": "broken",
                        "gone.example": "gone", "slash.example": "../store",
                        "missing.example": "no-such-helper", "empty.example": ""},
    })
    _, doc = forwarded(builder)
    assert doc == {"auths": {
        "own.example": {"auth": b64("user-own.example:sec:ret")},
        "tok.example": {"identitytoken": "tok-for-tok.example"},
        "via-store.example": {"auth": b64("user-via-store.example:sec:ret")},
    }}


def test_credentials_never_sit_in_a_file_others_can_read(builder, tmp_path):
    write_config(tmp_path / "home" / ".docker", {"auths": {"r.example": {"auth": b64("u:s3cr3t")}}})
    builder.script_platform()
    builder.run_import("alpine")
    secret = b64("u:s3cr3t").encode()
    spec = BUILD_DIR + "/spec.json"
    writes = [(w["mode"], base64.b64decode(w["body_b64"]))
              for w in builder.fake.control("GET", "builder")["writes"] if w["path"] == spec]
    assert any(secret in body for _, body in writes), writes
    assert [mode for mode, body in writes if secret in body] == [0o600]
    # The file is made and locked before the document goes in, and locked
    # again after.
    on_spec = [(r.method, r.body) for r in builder.fake.requests()
               if r.query == "path=" + quote_plus(spec, safe="") or
               (r.path == "/api/v1/processes" and r.method == "POST" and
                r.json()["args"][-1:] == [spec])]
    assert [(method, secret in body) for method, body in on_spec] == \
        [("PUT", False), ("POST", False), ("PUT", True), ("POST", False)]
    assert on_spec[0][1] == b""


def test_credential_store_alone_names_no_registry(builder, tmp_path):
    write_config(tmp_path / "home" / ".docker", {"credsStore": "store"})
    assert forwarded(builder) is None


@pytest.mark.parametrize("config", [
    {"auths": {"r.example": {"auth": "not base64!"}}},
    {"auths": {"r.example": {"auth": base64.b64encode(b"\xff\xfe:x").decode()}}},
    {"auths": []},
    {"credHelpers": {"r.example": 5}},
    "not an object",
])
def test_unloadable_config_fails_the_build(builder, tmp_path, config):
    path = write_config(tmp_path / "home" / ".docker", config)
    builder.script_platform()
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import("alpine")
    assert e.value.args[2] == (f"Failed to load Docker config: Failed to parse Docker configuration "
                               f"file '{path}' (builder sandbox: sb-0001, build: bld-1)")
    assert builder.lines()[-1] == ("DELETE", "/v1/namespaces/default/sandboxes/sb-0001")


def test_repeated_config_member_fails_the_build(builder, tmp_path):
    directory = tmp_path / "home" / ".docker"
    directory.mkdir(parents=True)
    (directory / "config.json").write_text('{"auths": {}, "auths": {}}')
    builder.script_platform()
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import("alpine")
    assert "Failed to parse Docker configuration file" in e.value.args[2]


# --- Builds from a Dockerfile and a local context.

DOCKERFILE = ('FROM python:3.12\nSHELL ["/bin/bash", "-c"]\n'
              "COPY --from=tools@sha256:abc /x /y\nSHELL [\"/bin/sh\", \"-c\"]\nRUN echo hi\n")


def make_context(tmp_path):
    ctx = tmp_path / "ctx"
    (ctx / "sub").mkdir(parents=True)
    (ctx / "Dockerfile").write_text(DOCKERFILE)
    (ctx / "app.py").write_text("print('hi')\n")
    (ctx / "sub" / "data.txt").write_text("data\n")
    (ctx / "debug.log").write_text("noise\n")
    (ctx / ".dockerignore").write_text("*.log\n")
    return ctx


def test_build_end_to_end(builder, tmp_path):
    ctx = make_context(tmp_path)
    builder.configure(lines=["building"])
    builder.script_platform()
    out = _cloud_sdk.build_sandbox_image(builder.fake.base_url, "tok-1", str(ctx / "Dockerfile"),
                                         registered_name="my-image", build_args={},
                                         emit=builder.events.append)
    assert json.loads(out)["id"] == "tpl-1"
    ev = builder.events
    upload_at = ev.index({"type": "status", "message": "Uploading build context..."})
    running_at = ev.index({"type": "status", "message": "Running offline rootfs builder..."})
    digest_warning = ("line 3: image reference 'tools@sha256:abc' is pinned to a content digest, "
                      "which cannot be matched by a locally-loaded image. The build will pull this "
                      "image from the configured registry instead of using a Quillmarsh template. "
                      "If 'tools@sha256:abc' was meant to resolve to a Quillmarsh template, the "
                      "resulting build image will be larger than a diff against that template.")
    shell_warning = {"type": "warning", "message": "Dockerfile instruction 'SHELL' is applied "
                     "during the image build but has no effect when running sandboxes from this "
                     "image."}
    assert ev[:upload_at + 1] == [
        {"type": "status", "message": "Loading Dockerfile..."},
        {"type": "status", "message": "Selected image name: my-image"},
        shell_warning, shell_warning,
        {"type": "warning", "message": digest_warning},
        {"type": "status", "message": "Preparing rootfs build..."},
        {"type": "status", "message": "Build mode: RootfsBase"},
        {"type": "status", "message": "Builder resources: 2.00 CPU, 4.00 GiB, 20.0 GiB disk"},
        {"type": "status", "message": "Target rootfs size: 10.0 GiB"},
        {"type": "status", "message": "Creating rootfs builder sandbox from builder:1..."},
        {"type": "status", "message": "Rootfs builder sandbox sb-0001 is running"},
        {"type": "status", "message": "Uploading build context..."},
    ]
    between = [e["message"] for e in ev[upload_at + 1:running_at]]
    assert between[0] == f"Creating build context archive from {ctx}..."
    assert between[-2:] == ["Untarring build context archive in builder sandbox...",
                            "Build context extracted; removed remote archive"]
    assert ev[running_at + 1:] == [
        {"type": "build_log", "stream": "stdout", "message": "building"},
        {"type": "status", "message": "Completing image registration..."},
        {"type": "status", "message": "Image 'my-image' registered (tpl-1)"},
    ]
    # The context was really unpacked by tar where spec.json says it is.
    context = builder.local(BUILD_DIR + "/context")
    assert (context / "app.py").read_text() == "print('hi')\n"
    assert (context / "sub" / "data.txt").read_text() == "data\n"
    assert not (context / "debug.log").exists()
    assert not builder.local(BUILD_DIR + "/context.tar.gz").exists()
    spec = builder.seen_specs()[0]["spec"]
    assert spec["dockerfile"] == DOCKERFILE and spec["baseImage"] == "python:3.12"
    assert spec["contextDir"] == BUILD_DIR + "/context" and "importImageReference" not in spec
    prepare = builder.fake.requests()
    lookups = [r.path for r in prepare if "/by-name/" in r.path]
    assert lookups == ["/platform/v1/sandbox-templates/by-name/python%3A3.12"]
    assert builder.lines()[-1] == ("DELETE", "/v1/namespaces/default/sandboxes/sb-0001")


def test_diff_build_on_a_registered_parent(builder, tmp_path):
    builder.fake.script("GET", "/platform/v1/sandbox-templates/by-name/base-img", {"json": {
        "id": "tpl-base", "name": "base-img", "snapshotId": "snap-base",
        "snapshotFormatVersion": "v2"}})
    prepared = dict(PREPARED, rootfsNodeKind="diff",
                    parent={"parentManifestUri": "s3://m/base", "rootfsDiskBytes": 2147483648})
    builder.fake.script("POST", "/platform/v1/sandbox-template-builds", {"json": prepared})
    builder.fake.script("POST", "/platform/v1/sandbox-template-builds/bld-1/complete",
                        {"json": {"id": "tpl-2"}})
    builder.fake.script("POST", "/api/v1/blob/sign", [{"json": GRANT}, {"json": {"uri": "dl"}}])
    builder.configure(metadata={"snapshot_uri": SIGNED_URI, "snapshot_format_version": "v2",
                                "snapshot_size_bytes": 1, "rootfs_disk_bytes": 2})
    (tmp_path / "c").mkdir()
    _cloud_sdk.build_sandbox_image(builder.fake.base_url, "t", "Dockerfile",
                                   dockerfile_text="FROM base-img\n", context_dir=str(tmp_path / "c"),
                                   emit=builder.events.append)
    reqs = builder.fake.requests()
    body = [r for r in reqs if r.path == "/platform/v1/sandbox-template-builds"][0].json()
    assert body["parentTemplate"] == {"name": "base-img", "public": False, "reference": "base-img",
                                      "snapshotId": "snap-base", "templateId": "tpl-base"}
    assert body["rootfsNodeKind"] == "diff" and body["baseImage"] == "base-img"
    assert "Build mode: RootfsDiff" in statuses(builder.events)
    assert "Target rootfs size: 2.00 GiB" in statuses(builder.events)
    signs = [r.json() for r in reqs if r.path == "/api/v1/blob/sign"]
    assert signs[0]["op"]["multipart_hint"]["max_parts"] == 32
    assert signs[1] == {"target": {"kind": "blob", "uri": "s3://m/base"}, "op": {"kind": "get_blob"}}
    spec = builder.seen_specs()[0]["spec"]
    assert spec["parent"]["download"] == {"uri": "dl"} and spec["rootfsDiskBytes"] == 2147483648
    complete = [r for r in reqs if r.path.endswith("/complete")][0].json()
    assert complete["parentManifestUri"] == "s3://m/base" and complete["rootfsNodeKind"] == "diff"


def test_build_input_failures(builder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "adir").mkdir()
    (tmp_path / "bad").write_bytes(b"FROM a\n\xff\n")
    cases = [
        ({"dockerfile_path": "missing/Dockerfile"}, "Dockerfile not found: missing/Dockerfile"),
        ({"dockerfile_path": ""}, "Dockerfile not found: "),
        ({"dockerfile_path": "adir"}, "Dockerfile not found: adir"),
        ({"dockerfile_path": "x", "dockerfile_text": "FROM a\n", "build_args": {"a": "1"}},
         "build args are only supported for CAS image builds; the platform rootfs builder has no "
         "build-arg channel"),
        # A given text is planned without reading the path.
        ({"dockerfile_path": "missing", "dockerfile_text": "RUN x\n"},
         "Dockerfile must contain a FROM instruction"),
    ]
    for kwargs, message in cases:
        events = []
        with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
            _cloud_sdk.build_sandbox_image("http://127.0.0.1:9", "t", emit=events.append, **kwargs)
        assert e.value.args == ("sandbox_image_build", None, message)
        assert events[0] == {"type": "status", "message": "Loading Dockerfile..."}
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        _cloud_sdk.build_sandbox_image("http://127.0.0.1:9", "t", "bad")
    assert e.value.args[2].startswith("IO error: ")
    events = []
    with pytest.raises(TypeError, match="argument 'build_args'"):
        _cloud_sdk.build_sandbox_image("http://127.0.0.1:9", "t", "x", build_args={"a": 1},
                                       emit=events.append)
    assert events == []
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        _cloud_sdk.build_sandbox_image("http://127.0.0.1:9", "t", "x", cas=True)
    # Both roads load the Dockerfile first.
    assert e.value.args == ("sandbox_image_build", None, "Dockerfile not found: x")
    assert builder.fake.requests() == []


@pytest.mark.parametrize("function, kwargs, named", [
    ("build", {"dockerfile_path": 5, "disk_mb": "big"}, "dockerfile_path"),
    ("build", {"dockerfile_path": 5, "cas": "yes"}, "dockerfile_path"),
    ("build", {"dockerfile_path": "x", "dockerfile_text": 5, "cas": "yes"}, "dockerfile_text"),
    ("build", {"dockerfile_path": "x", "context_dir": 5, "cas": 1}, "context_dir"),
    ("build", {"dockerfile_path": "x", "cas": "yes", "build_args": {"a": 1}}, "cas"),
    ("import", {"image_reference": 5, "is_public": "no"}, "image_reference"),
    ("import", {"image_reference": "r", "docker_compat": 1, "cas": "yes"}, "docker_compat"),
])
def test_arguments_are_checked_in_parameter_order(builder, function, kwargs, named):
    events = []
    call = (_cloud_sdk.build_sandbox_image if function == "build"
            else _cloud_sdk.import_sandbox_image)
    with pytest.raises(TypeError, match=f"argument '{named}'"):
        call("http://127.0.0.1:9", "t", emit=events.append, **kwargs)
    assert events == []


# --- Sizing, reaching the builder sandbox and cleaning up.

@pytest.mark.parametrize("disk_mb, parent, builder_disk, want_target, want_disk, want_parts", [
    (None, None, 20480, "10.0 GiB", 20480, 160),
    (0, None, 20480, "0 B", 20480, 1),
    (30000, None, 20480, "29.3 GiB", 30000, 469),
    (10000, None, 20480, "9.77 GiB", 20480, 157),
    (None, {"parentManifestUri": "m", "rootfsDiskBytes": 1}, 5, "1 B", 5, 1),
    (1 << 30, None, 5, "1024 TiB", 1 << 30, 10000),
])
def test_builder_sizing(builder, disk_mb, parent, builder_disk, want_target, want_disk, want_parts):
    prepared = dict(PREPARED, parent=parent, builder=dict(PREPARED["builder"], diskMb=builder_disk))
    builder.script_platform(prepared=prepared)
    builder.fake.script("POST", "/api/v1/blob/sign", [{"json": GRANT}, {"json": {"uri": "dl"}}])
    builder.run_import(disk_mb=disk_mb, builder_disk_mb=None)
    assert f"Target rootfs size: {want_target}" in statuses(builder.events)
    reqs = builder.fake.requests()
    create = [r for r in reqs if r.path == "/v1/namespaces/default/sandboxes" and r.method == "POST"]
    assert create[0].json()["resources"]["disk_mb"] == want_disk
    sign = [r for r in reqs if r.path == "/api/v1/blob/sign"][0].json()
    assert sign["op"]["multipart_hint"]["max_parts"] == want_parts


@pytest.mark.parametrize("disk_mb, parent, message", [
    (17592186044416, None, "--disk_mb is too large to convert to bytes"),
    (None, {"parentManifestUri": "m"},
     "platform API did not return parent rootfsDiskBytes for diff builds; pass --disk_mb "
     "explicitly or update Platform API"),
])
def test_sizing_failures_come_before_any_sandbox(builder, disk_mb, parent, message):
    builder.script_platform(prepared=dict(PREPARED, parent=parent, rootfsNodeKind="diff"))
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import(disk_mb=disk_mb)
    assert e.value.args[2] == message
    assert statuses(builder.events)[-1] == "Build mode: RootfsDiff"
    assert not [p for _, p in builder.lines() if p.startswith("/v1/")]


def test_overrides_of_the_builder_plan(builder):
    builder.script_platform()
    builder.run_import(cpus=3, memory_mb=8192, builder_disk_mb=40960)
    assert "Builder resources: 3.00 CPU, 8.00 GiB, 40.0 GiB disk" in statuses(builder.events)
    create = [r for r in builder.fake.requests() if r.method == "POST" and r.path.endswith("/sandboxes")]
    assert create[0].json()["resources"] == {"cpus": 3.0, "memory_mb": 8192, "disk_mb": 40960}
    # A negative memory shows as 0 B but is sent as given; the platform judges it.
    builder.fresh()
    builder.script_platform()
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import(memory_mb=-5)
    assert "resources.memory_mb must be a positive integer" in e.value.args[2]
    assert "Builder resources: 2.00 CPU, 0 B, 20.0 GiB disk" in statuses(builder.events)
    create = [r for r in builder.fake.requests() if r.method == "POST" and r.path.endswith("/sandboxes")]
    assert create[0].json()["resources"]["memory_mb"] == -5


def script_sandbox(builder, created, status):
    """A builder sandbox the world does not know: its creation, record and deletion."""
    sid = created["sandbox_id"]
    path = "/v1/namespaces/default/sandboxes"
    builder.fake.script("POST", path, {"json": created})
    builder.fake.script("GET", f"{path}/{sid}", {"json": {
        "sandbox_id": sid, "namespace": "default", "status": status,
        "resources": {"cpus": 1.0, "memory_mb": 1, "disk_mb": 1}}})
    builder.fake.script("DELETE", f"{path}/{sid}", {"json": {}})


def test_proxy_url_comes_from_the_server_first(builder, monkeypatch):
    # Another address of the fake in the variable: the server's URL still wins.
    monkeypatch.setenv("QUILLMARSH_SANDBOX_PROXY_URL", "http://127.0.0.1:9")
    builder.script_platform()
    builder.run_import()
    assert statuses(builder.events)[-1] == "Image 'python' registered (tpl-1)"


def test_blank_server_url_falls_back_to_the_variable(builder, monkeypatch):
    import urllib.request
    # A sandbox the world knows, whose creation answer the script replaces.
    req = urllib.request.Request(builder.fake.base_url + "/v1/namespaces/default/sandboxes",
                                 data=b"{}", method="POST")
    urllib.request.urlopen(req).read()
    builder.fake.script("POST", "/v1/namespaces/default/sandboxes",
                        {"json": {"sandbox_id": "sb-0001", "status": "running", "sandbox_url": "  "}})
    monkeypatch.setenv("QUILLMARSH_SANDBOX_PROXY_URL", "  " + builder.fake.base_url + "  ")
    builder.script_platform()
    builder.run_import()
    assert statuses(builder.events)[-1] == "Image 'python' registered (tpl-1)"
    monkeypatch.setenv("QUILLMARSH_SANDBOX_PROXY_URL", "   ")
    builder.fresh()
    builder.script_platform()
    script_sandbox(builder, {"sandbox_id": "sb-x", "status": "running"}, "running")
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import()
    assert e.value.args[2] == ("Client error: server response did not include sandbox_url; "
                               "refusing to derive a proxy URL (builder sandbox: sb-x, build: bld-1)")
    assert builder.lines()[-1] == ("DELETE", "/v1/namespaces/default/sandboxes/sb-x")
    assert not [p for _, p in builder.lines() if p.startswith("/api/v1/processes/run")]


def test_failed_cleanup_only_warns(builder):
    builder.script_platform()
    builder.fake.script("DELETE", "/v1/namespaces/default/sandboxes/sb-0001",
                        {"status": 500, "body": "cannot delete"})
    out = builder.run_import()
    assert json.loads(out)["id"] == "tpl-1"
    assert builder.events[-1] == {
        "type": "warning",
        "message": "Failed to terminate rootfs builder sandbox sb-0001 during cleanup: "
                   "Server error: 500 Internal Server Error - cannot delete"}


def test_sandbox_that_stops_is_not_diagnosed(builder):
    builder.script_platform()
    script_sandbox(builder, {"sandbox_id": "sb-y", "status": "pending", "sandbox_url": "http://x"},
                   "terminated")
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        builder.run_import()
    assert e.value.args[2] == ("Sandbox sb-y terminated before reaching 'running' "
                               "(builder sandbox: sb-y, build: bld-1)")
    assert builder.lines()[-1] == ("DELETE", "/v1/namespaces/default/sandboxes/sb-y")
