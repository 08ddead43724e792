"""The fake's in-memory sandbox world, driven with plain http.client."""

import http.client
import json
import os
import subprocess
import sys
import urllib.parse

import pytest

from fakes.control import FAKE_PROGRAM, FakeError, FakePlatform
from fakes.sandbox_record import SANDBOX_RECORD

NS = "/v1/namespaces/default"
PROCESS_KEYS = ["handle", "pid", "status", "exit_code", "signal", "oom_killed", "stdin_writable",
                "command", "args", "started_at", "ended_at", "managed"]


class Client:
    def __init__(self, fake, host_header=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
        self.host_header = host_header

    def call(self, method, target, body=None, headers=None):
        h = dict(headers or {})
        if self.host_header is not None:
            h["Host"] = self.host_header
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        self.conn.request(method, target, body=body, headers=h)
        resp = self.conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read()

    def json(self, method, target, body=None, expect=200, headers=None):
        status, ctype, data = self.call(method, target, body, headers)
        assert status == expect, (status, data)
        assert ctype == "application/json"
        return json.loads(data)


def sse_datas(data):
    """The data texts of an event stream body, one per event."""
    events = []
    for block in data.decode("utf-8").split("\n\n"):
        lines = [ln[len("data: "):] for ln in block.split("\n") if ln.startswith("data: ")]
        if lines:
            events.append("\n".join(lines))
    return events


@pytest.fixture
def world(fake):
    fake.control("POST", "world", {"enabled": True})
    return fake


def create(api, body=None, ns=NS):
    body = {"wait": False} if body is None else body
    return api.json("POST", f"{ns}/sandboxes", body,
                    expect=202 if body.get("wait") is False else 200)


def test_quickstart_flow(world):
    api = Client(world)
    accepted = create(api, {"image": "python:3.11", "name": "demo", "wait": False})
    sid = accepted["sandbox_id"]
    assert accepted == {"sandbox_id": sid, "status": "pending", "name": "demo",
                        "sandbox_url": world.base_url}

    # The wait: pending for one poll, then running, and it stays running.
    first = api.json("GET", f"{NS}/sandboxes/{sid}")
    assert list(first) == list(SANDBOX_RECORD)
    assert (first["status"], first["image"], first["name"]) == ("pending", "python:3.11", "demo")
    assert first["resources"] == {"cpus": 1.0, "memory_mb": 1024, "disk_mb": 10240}
    assert first["file_systems"] == [] and first["allow_unauthenticated_access"] is False
    assert [api.json("GET", f"{NS}/sandboxes/{sid}")["status"] for _ in range(2)] == \
        ["running", "running"]
    listed = api.json("GET", f"{NS}/sandboxes")["sandboxes"]
    assert [s["sandbox_id"] for s in listed] == [sid] and listed[0]["status"] == "running"

    daemon = Client(world, f"{sid}.local")
    started = daemon.json("POST", "/api/v1/processes",
                          {"command": "echo", "args": ["hello", "from the fake", "é"]})
    assert list(started) == PROCESS_KEYS
    pid = started["pid"]
    assert (started["status"], started["exit_code"], started["args"]) == \
        ("running", None, ["hello", "from the fake", "é"])
    got = daemon.json("GET", f"/api/v1/processes/{pid}")
    assert (got["status"], got["exit_code"], got["started_at"]) == \
        ("exited", 0, started["started_at"])
    assert got["ended_at"] is not None
    assert daemon.json("GET", "/api/v1/processes")["processes"] == [got]

    status, ctype, data = daemon.call("GET", f"/api/v1/processes/{pid}/output/follow",
                                      headers={"Accept": "text/event-stream"})
    assert (status, ctype) == (200, "text/event-stream")
    events = [json.loads(d) for d in sse_datas(data)]
    assert [list(e) for e in events] == [["line", "timestamp", "stream"]] * 3
    assert [(e["line"], e["stream"]) for e in events] == \
        [("hello", "stdout"), ("from the fake", "stdout"), ("é", "stdout")]

    content = bytes(range(256)) * 3
    assert daemon.json("PUT", "/api/v1/files?path=%2Ftmp%2Fdata.bin", content)["size"] == 768
    daemon.json("PUT", "/api/v1/files?path=notes%2Fa+b.txt", b"first")
    daemon.json("PUT", "/api/v1/files?path=notes%2Fa+b.txt", b"second")  # overwrite
    status, ctype, data = daemon.call("GET", "/api/v1/files?path=%2Ftmp%2Fdata.bin")
    assert (status, ctype, data) == (200, "application/octet-stream", content)
    assert daemon.call("GET", "/api/v1/files?path=%2Fworkspace%2Fnotes%2Fa+b.txt")[2] == b"second"
    listing = daemon.json("GET", "/api/v1/files/list?path=%2Ftmp")
    assert listing["path"] == "/tmp"
    [entry] = listing["entries"]
    assert list(entry) == ["name", "is_dir", "size", "modified_at"]
    assert (entry["name"], entry["is_dir"], entry["size"]) == ("data.bin", False, 768)
    top = daemon.json("GET", "/api/v1/files/list?path=%2F")["entries"]
    assert [(e["name"], e["is_dir"], e["size"]) for e in top] == \
        [("tmp", True, None), ("workspace", True, None)]

    api.json("DELETE", f"{NS}/sandboxes/{sid}")
    assert api.call("GET", f"{NS}/sandboxes/{sid}")[0] == 404
    assert api.json("GET", f"{NS}/sandboxes")["sandboxes"] == []
    assert daemon.call("GET", "/api/v1/processes")[0] == 404
    # Every exchange was recorded like any other request.
    assert [r.path for r in world.requests()][:2] == [f"{NS}/sandboxes", f"{NS}/sandboxes/{sid}"]


def test_waiting_creation_answers_a_running_sandbox(world):
    api = Client(world)
    answer = create(api, {"resources": {"cpus": 2, "memory_mb": 4096}, "timeout_secs": 60,
                          "entrypoint": ["sleep", "inf"],
                          "network": {"allow_internet_access": False, "allow_out": ["10.0.0.0/8"]}})
    assert answer["status"] == "running"
    record = api.json("GET", f"{NS}/sandboxes/{answer['sandbox_id']}")
    assert record["status"] == "running" and record["pending_reason"] is None
    assert record["resources"] == {"cpus": 2.0, "memory_mb": 4096, "disk_mb": 10240}
    assert (record["timeout_secs"], record["entrypoint"]) == (60, ["sleep", "inf"])
    assert record["network_policy"] == {"allow_internet_access": False,
                                        "allow_out": ["10.0.0.0/8"], "deny_out": []}


def test_namespaces_keep_their_sandboxes_apart(world):
    api = Client(world)
    sid = create(api, ns="/v1/namespaces/team-a")["sandbox_id"]
    assert api.json("GET", "/v1/namespaces/team-a/sandboxes/" + sid)["namespace"] == "team-a"
    assert api.call("GET", f"{NS}/sandboxes/{sid}")[0] == 404
    assert api.call("DELETE", f"{NS}/sandboxes/{sid}")[0] == 404
    assert api.json("GET", f"{NS}/sandboxes")["sandboxes"] == []
    assert len(api.json("GET", "/v1/namespaces/team-a/sandboxes")["sandboxes"]) == 1


def test_processes_by_name_and_streams(world):
    sid = create(Client(world), {})["sandbox_id"]
    daemon = Client(world, f"{sid}.local")
    started = daemon.json("POST", "/api/v1/processes",
                          {"command": "/bin/echo", "args": ["a", "b"], "name": "web"})
    assert started["managed"]["name"] == "web" and started["managed"]["status"] == "running"
    missing = daemon.json("POST", "/api/v1/processes", {"command": "ls", "args": ["-l"]})
    by_name = daemon.json("GET", "/api/v1/processes/web")
    assert by_name["pid"] == started["pid"]
    assert by_name["managed"]["last_exit"]["exit_code"] == 0
    # Leading zeros name the same pid.
    assert daemon.json("GET", "/api/v1/processes/0%d" % missing["pid"])["exit_code"] == 127

    cases = [("stdout", started["pid"], ["a", "b"]), ("stderr", started["pid"], []),
             ("output", missing["pid"], ["ls: command not found"]),
             ("stdout", missing["pid"], [])]
    for which, pid, lines in cases:
        snap = daemon.json("GET", f"/api/v1/processes/{pid}/{which}")
        assert snap == {"pid": pid, "lines": lines, "line_count": len(lines)}, which
        _, ctype, data = daemon.call("GET", f"/api/v1/processes/{pid}/{which}/follow")
        assert ctype == "text/event-stream"
        assert [json.loads(d)["line"] for d in sse_datas(data)] == lines, which

    _, ctype, data = daemon.call("POST", "/api/v1/processes/run",
                                 {"command": "echo", "args": ["x"]})
    assert ctype == "text/event-stream"
    events = [json.loads(d) for d in sse_datas(data)]
    assert list(events[0]) == ["pid", "started_at"]
    assert events[1:] == [{"line": "x", "timestamp": events[0]["started_at"], "stream": "stdout"},
                          {"exit_code": 0, "signal": None, "oom_killed": False}]
    assert len(daemon.json("GET", "/api/v1/processes")["processes"]) == 3


def test_sandbox_id_header_routes_like_the_host(world):
    sid = create(Client(world), {})["sandbox_id"]
    other = Client(world)
    other.json("PUT", "/api/v1/files?path=x", b"1", headers={"X-Quillmarsh-Sandbox-Id": sid})
    assert Client(world, f"{sid}.local").call("GET", "/api/v1/files?path=x")[2] == b"1"


@pytest.mark.parametrize("written,read,directory,name", [
    ("//etc/x", "/etc/x", "/etc", "x"),
    ("/tmp//d/./f", "/tmp/d/f", "/tmp/d", "f"),
    ("a/../b", "/workspace/b", "//workspace", "b"),
    ("//workspace/n", "n", "/workspace", "n"),
])
def test_a_path_names_the_same_file_however_it_is_spelled(world, written, read, directory, name):
    daemon = Client(world, f"{create(Client(world), {})['sandbox_id']}.local")
    q = urllib.parse.quote
    daemon.json("PUT", f"/api/v1/files?path={q(written)}", b"same")
    assert daemon.call("GET", f"/api/v1/files?path={q(read)}")[2] == b"same"
    listing = daemon.json("GET", f"/api/v1/files/list?path={q(directory)}")
    assert [e["name"] for e in listing["entries"]] == [name]
    top = daemon.json("GET", "/api/v1/files/list?path=%2F")["entries"]
    assert all(e["name"] and e["is_dir"] for e in top), top
    assert daemon.call("PUT", "/api/v1/files?path=%2F%2Fworkspace", b"x")[0] == 409


def test_files_are_per_sandbox(world):
    api = Client(world)
    a, b = (create(api, {})["sandbox_id"] for _ in range(2))
    Client(world, f"{a}.local").json("PUT", "/api/v1/files?path=f", b"only in a")
    assert Client(world, f"{b}.local").call("GET", "/api/v1/files?path=f")[0] == 404
    daemon = Client(world, f"{a}.local")
    daemon.json("DELETE", "/api/v1/files?path=f")
    assert daemon.call("GET", "/api/v1/files?path=f")[0] == 404


@pytest.mark.parametrize("method,target,body,host,status", [
    ("POST", f"{NS}/sandboxes", b"not json", None, 400),
    ("POST", f"{NS}/sandboxes", b"[]", None, 400),
    pytest.param("POST", f"{NS}/sandboxes", b"[" * 100000, None, 400, id="deep-sandbox-body"),
    pytest.param("POST", "/api/v1/processes", b'{"a":' * 100000, "sb-0001.local", 400,
                 id="deep-process-body"),
    ("POST", f"{NS}/sandboxes", b'{"wait": "yes"}', None, 400),
    ("POST", f"{NS}/sandboxes", b'{"resources": {"cpus": "two"}}', None, 400),
    ("POST", f"{NS}/sandboxes", b'{"image": 5}', None, 400),
    ("PATCH", f"{NS}/sandboxes/sb-0001", b"{}", None, 405),
    ("GET", f"{NS}/sandboxes/nope", b"", None, 404),
    ("GET", "/api/v1/processes", b"", "nope.local", 404),
    ("POST", "/api/v1/processes", b"{}", "sb-0001.local", 400),
    ("POST", "/api/v1/processes", b'{"command": "echo", "args": "a"}', "sb-0001.local", 400),
    ("GET", "/api/v1/processes/999", b"", "sb-0001.local", 404),
    ("GET", "/api/v1/processes/web", b"", "sb-0001.local", 404),
    ("GET", "/api/v1/files", b"", "sb-0001.local", 400),
    ("GET", "/api/v1/files?path=", b"", "sb-0001.local", 400),
    ("GET", "/api/v1/files?path=%FF", b"", "sb-0001.local", 400),
    ("GET", "/api/v1/files?path=missing", b"", "sb-0001.local", 404),
    ("GET", "/api/v1/files/list?path=nowhere", b"", "sb-0001.local", 404),
    ("GET", "/api/v1/files/list?path=f", b"", "sb-0001.local", 400),
    ("PUT", "/api/v1/files?path=f%2Fg", b"x", "sb-0001.local", 409),
    ("PUT", "/api/v1/files?path=%2Fworkspace", b"x", "sb-0001.local", 409),
])
def test_bad_requests_get_an_error_and_change_nothing(world, method, target, body, host, status):
    api = Client(world)
    sid = create(api, {})["sandbox_id"]
    assert sid == "sb-0001"  # a reset starts the ids again
    daemon = Client(world, f"{sid}.local")
    daemon.json("PUT", "/api/v1/files?path=f", b"kept")
    before = api.json("GET", f"{NS}/sandboxes")

    got, ctype, data = Client(world, host).call(method, target, body)
    assert (got, ctype) == (status, "application/json"), data
    assert json.loads(data)["error"]
    assert api.json("GET", f"{NS}/sandboxes") == before
    assert daemon.json("GET", "/api/v1/processes")["processes"] == []
    # Refused creations and starts take no id: the next ones are the first.
    assert create(api, {})["sandbox_id"] == "sb-0002"
    assert daemon.json("POST", "/api/v1/processes", {"command": "echo"})["pid"] == 100
    assert daemon.json("GET", "/api/v1/files/list?path=%2Fworkspace")["entries"][0]["name"] == "f"
    assert daemon.call("GET", "/api/v1/files?path=f")[2] == b"kept"


def test_world_is_off_until_enabled_and_reset_turns_it_off(fake):
    api = Client(fake)
    assert api.call("GET", f"{NS}/sandboxes") == (404, "application/json", b'{"error":"no script"}')
    assert fake.control("POST", "world", {"enabled": True}) == {"enabled": True, "sandboxes": 0}
    create(api, {})
    assert fake.control("GET", "world") == {"enabled": True, "sandboxes": 1}
    fake.reset()
    assert fake.control("GET", "world") == {"enabled": False, "sandboxes": 0}
    assert api.call("GET", f"{NS}/sandboxes")[0] == 404
    fake.control("POST", "world", {"enabled": True})
    assert api.json("GET", f"{NS}/sandboxes") == {"sandboxes": []}
    fake.control("POST", "world", {"enabled": False})
    assert api.call("GET", f"{NS}/sandboxes")[2] == b'{"error":"no script"}'


@pytest.mark.parametrize("body", [{"enabled": "yes"}, {}, {"enabled": True, "extra": 1}, [True]])
def test_world_control_refuses_bad_bodies(fake, body):
    with pytest.raises(FakeError, match="400"):
        fake.control("POST", "world", body)
    assert fake.control("GET", "world")["enabled"] is False


def test_scripts_take_precedence_over_the_world(world):
    api = Client(world)
    sid = create(api, {})["sandbox_id"]
    world.script("GET", f"{NS}/sandboxes/{sid}", {"status": 503, "json": {"code": "busy"}})
    world.script("*", "/api/v1/files", {"status": 500, "body": "scripted"}, match="prefix")
    assert api.call("GET", f"{NS}/sandboxes/{sid}")[0] == 503
    assert Client(world, f"{sid}.local").call("GET", "/api/v1/files?path=x")[2] == b"scripted"
    # Routes no script covers still reach the world.
    assert api.json("GET", f"{NS}/sandboxes")["sandboxes"][0]["sandbox_id"] == sid
    assert Client(world, f"{sid}.local").json("GET", "/api/v1/processes") == {"processes": []}


def test_start_flag_turns_the_world_on():
    fake = FakePlatform()
    fake.python = None
    program = os.path.join(os.path.dirname(FAKE_PROGRAM), "fake_platform.py")
    p = subprocess.Popen([sys.executable, program, "--world"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    try:
        fake.port = json.loads(p.stdout.readline())["port"]
        api = Client(fake)
        assert fake.control("GET", "world")["enabled"] is True
        create(api, {})
        fake.reset()  # back to the start setting: on, and empty
        assert fake.control("GET", "world") == {"enabled": True, "sandboxes": 0}
    finally:
        p.stdin.close()
        assert p.wait(10) == 0
        p.stdout.close()
