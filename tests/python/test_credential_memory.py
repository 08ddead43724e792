"""No copy of a credential outlives its use.

The client runs in a child interpreter, which makes its calls against a
fake, drops what it made, collects, and then waits. This process reads the
child's writable private mappings through /proc/<pid>/mem and looks for the
secret (an api key right after the "Bearer " prefix, a registry password).
The child itself never builds that text: only the module does. The fakes'
records of the requests stay in the fakes' processes.
"""
import base64
import contextlib
import json
import os
import re
import secrets
import subprocess
import sys
from urllib.parse import quote_plus

import pytest

from fakes.control import wait_until
from fakes.fake_desktop import FakeDesktop
from test_desktop_client import handshake

SANDBOX = {"sandbox_id": "sb-1", "namespace": "ns", "status": "running",
           "resources": {"cpus": 1, "memory_mb": 512, "disk_mb": 1024}}

CHILD = r"""
import asyncio, gc, sys
import _cloud_sdk

url, path, key, calls = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
client = _cloud_sdk.CloudSandboxClient(url, api_key=key)
if path == "blocking":
    for _ in range(calls):
        client.get_sandbox_json("sb-1")
else:
    # Some at once, so that transfers take spare handles and several lanes.
    async def run():
        for _ in range(calls // 4):
            await asyncio.gather(*(client.get_sandbox_json_async("sb-1") for _ in range(4)))
    asyncio.run(run())
client.close()
del client
gc.collect()
print("collected", flush=True)
sys.stdin.readline()
"""

MAPS_LINE = re.compile(rb"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$")


def writable_private_mappings(pid):
    with open(f"/proc/{pid}/maps", "rb") as f:
        for line in f:
            m = MAPS_LINE.match(line.rstrip(b"\n"))
            if m and m.group(3)[1:2] == b"w" and m.group(3)[3:4] == b"p":
                yield int(m.group(1), 16), int(m.group(2), 16), m.group(4).decode(errors="replace")


def copies(pid, key, prefix=b"Bearer "):
    """Where the child's memory holds `prefix` followed by the key: the
    mapping's name, the offset in it, and the bytes just before (the key
    itself masked)."""
    found = []
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for start, end, name in writable_private_mappings(pid):
            step = 1 << 20
            at = start
            while at < end:
                n = min(step + len(prefix) + len(key), end - at)
                try:
                    mem.seek(at)
                    data = mem.read(n)
                except OSError:  # a guard page or one that went away
                    at += step
                    continue
                i = data.find(key)
                while i != -1:
                    if i >= len(prefix) and data[i - len(prefix):i] == prefix and i < step + len(prefix):
                        before = data[max(0, i - 48):i].replace(key, b"<key>")
                        found.append((name or "[anon]", at + i - start, before))
                    i = data.find(key, i + 1)
                at += step
    return found


@contextlib.contextmanager
def collected_child(code, *args, env=None, before=None):
    """A child running `code` with `args`, once it has printed "collected"
    (after the line `before`, if given)."""
    child = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env or os.environ)
    try:
        if before is not None:
            assert child.stdout.readline().decode().rstrip("\n") == before
        assert child.stdout.readline() == b"collected\n"
        yield child
    finally:
        child.stdin.close()
        child.wait(30)


@pytest.mark.parametrize("path", ["blocking", "awaitable"])
# A short value sits inside its string object, away from the links that
# glibc writes over the first bytes of a freed block; a long one starts its
# own block, and shows where curl and the engine copy it into longer texts.
@pytest.mark.parametrize("key_length", [4, 40])
def test_no_bearer_copy_outlives_a_closed_client(fake, path, key_length):
    fake.script("GET", "/v1/namespaces/default/sandboxes/sb-1", [{"json": SANDBOX}])
    key = secrets.token_hex(key_length)[:key_length]
    calls = 24
    with collected_child(CHILD, fake.base_url, path, key, str(calls)) as child:
        # The calls reached the fake with the key (read there: the child stays unread).
        assert wait_until(lambda: len(fake.requests()) == calls)
        assert all(r.header("Authorization") == "Bearer " + key for r in fake.requests())
        assert copies(child.pid, key.encode()) == []


DESKTOP_CHILD = r"""
import gc, sys
import _cloud_sdk

url, key = sys.argv[1], sys.argv[2]
client = _cloud_sdk.CloudSandboxDesktopClient(url, "sbx-1", api_key=key, connect_timeout_sec=60)
client.close()
del client
gc.collect()
print("collected", flush=True)
sys.stdin.readline()
"""


@pytest.fixture(scope="module")
def desktop():
    f = FakeDesktop()
    yield f
    f.stop()


# The WebSocket upgrade of the desktop's tunnel is built apart from the HTTP
# engine, from copies of the transport's headers.
@pytest.mark.parametrize("key_length", [4, 40])
def test_no_bearer_copy_outlives_a_closed_desktop_client(desktop, key_length):
    desktop.script({"handshake": handshake()})
    key = secrets.token_hex(key_length)[:key_length]
    with collected_child(DESKTOP_CHILD, desktop.url, key) as child:
        [up] = [r for r in desktop.log()["requests"] if r["target"].startswith("/api/v1/tunnels")]
        assert ["authorization", "Bearer " + key] in up["headers"]
        assert copies(child.pid, key.encode()) == []


BUILD_CHILD = r"""
import gc, sys
import _cloud_sdk

url, dockerfile = sys.argv[1], sys.argv[2]
try:
    _cloud_sdk.build_sandbox_image(url, "tok-1", dockerfile, cas=True, emit=lambda e: None,
                                   registered_name="demo")
except _cloud_sdk.CloudSandboxClientError as e:
    print(e.args[2], flush=True)
gc.collect()
print("collected", flush=True)
sys.stdin.readline()
"""


# The build request carries the registry credentials in its JSON body, the
# "auth" text as read from the docker config; the password is looked for too.
# The service refuses the build, so that nothing after it takes the body's
# freed block again and writes over it.
@pytest.mark.parametrize("password_length", [40, 6000])
@pytest.mark.parametrize("form", ["auth", "password"])
def test_no_registry_credential_outlives_an_image_build(fake, tmp_path, form, password_length):
    fake.control("POST", "images", {"enabled": True})
    fake.script("POST", "/images/v4/builds", {"status": 400, "json": {"error": "no"}})
    password = secrets.token_hex(password_length // 2)
    auth = base64.b64encode(f"u:{password}".encode()).decode()
    (tmp_path / "docker").mkdir()
    (tmp_path / "tmp").mkdir()
    (tmp_path / "docker" / "config.json").write_text(json.dumps({"auths": {"r.example": {"auth": auth}}}))
    ctx = tmp_path / "ctx"
    ctx.mkdir()
    (ctx / "Dockerfile").write_text("FROM python:3.12\n")
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUILLMARSH_SANDBOX_PROXY_URL", "QUILLMARSH_IMAGE_SERVICE_URL")}
    env.update(DOCKER_CONFIG=str(tmp_path / "docker"), TMPDIR=str(tmp_path / "tmp"))
    with collected_child(BUILD_CHILD, fake.base_url, str(ctx / "Dockerfile"), env=env,
                         before="Image Service rejected the build (HTTP 400 Bad Request): {\"error\":\"no\"}") as child:
        [create] = [r for r in fake.requests() if r.path == "/images/v4/builds"]
        sent = json.loads(json.loads(create.body)["registry_credentials_json"])
        assert sent["auths"]["r.example"]["auth"] == auth
        assert copies(child.pid, (auth if form == "auth" else password).encode(), prefix=b"") == []



BUILDER_CHILD = r"""
import gc, sys
import _cloud_sdk

try:
    _cloud_sdk.import_sandbox_image(sys.argv[1], "tok-1", "alpine", emit=lambda e: None)
except _cloud_sdk.CloudSandboxClientError as e:
    print(e.args[2], flush=True)
gc.collect()
print("collected", flush=True)
sys.stdin.readline()
"""

BUILDER_PREPARED = {
    "buildId": "bld-1", "snapshotId": "snap-1", "rootfsNodeKind": "base",
    "builder": {"image": "builder:1", "command": "qm-rootfs-build", "cpus": 2, "memoryMb": 4096,
                "diskMb": 20480},
    "parent": None, "snapshotRelPath": "snapshots/snap-1",
}
SPEC_PATH = "/var/lib/quillmarsh/rootfs-builder/build/spec.json"


# The builder sandbox gets the credentials in spec.json, a file written
# through its daemon: that request's body holds the "auth" text. The daemon
# refuses that write, so that little runs after it to take the body's freed
# block again; a long document, since a short one's block is taken again
# wiped or not.
def test_no_registry_credential_outlives_a_builder_sandbox_build(fake, tmp_path):
    root = tmp_path / "root"
    (root / SPEC_PATH.lstrip("/")).parent.mkdir(parents=True)
    (root / SPEC_PATH.lstrip("/")).touch()  # made by the first, empty write
    fake.control("POST", "world", {"enabled": True})
    fake.control("POST", "builder", {"root": str(root)})
    fake.script("POST", "/platform/v1/sandbox-template-builds", {"json": BUILDER_PREPARED})
    fake.script("POST", "/api/v1/blob/sign", {"json": {"uri": "https://store.example/s?sig=a",
                                                       "method": "PUT", "parts": 1}})
    fake.script("PUT", "/api/v1/files", [{"status": 200}, {"status": 400, "json": {"error": "no"}}],
                query="path=" + quote_plus(SPEC_PATH, safe=""))
    auth = base64.b64encode(f"u:{secrets.token_hex(3000)}".encode()).decode()
    (tmp_path / "home" / ".docker").mkdir(parents=True)
    (tmp_path / "home" / ".docker" / "config.json").write_text(
        json.dumps({"auths": {"r.example": {"auth": auth}}}))
    env = {k: v for k, v in os.environ.items()
           if k not in ("DOCKER_CONFIG", "QUILLMARSH_SANDBOX_PROXY_URL")}
    env["HOME"] = str(tmp_path / "home")
    try:
        refused = 'Server error: 400 Bad Request - {"error":"no"} (builder sandbox: sb-0001, build: bld-1)'
        with collected_child(BUILDER_CHILD, fake.base_url, env=env, before=refused) as child:
            [_, written] = [r for r in fake.requests() if r.method == "PUT"]
            sent = json.loads(json.loads(written.body)["dockerConfigJson"])
            assert sent["auths"]["r.example"]["auth"] == auth
            assert copies(child.pid, auth.encode(), prefix=b"") == []
    finally:
        fake.control("POST", "builder", {})
