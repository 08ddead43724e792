"""The fake's storage world: it answers the ingest protocol and flags what a
faulty client would send, so that push tests can rely on its checks."""

import hashlib
import http.client
import json
import struct

import pytest
import zstandard

from fakes.control import FakeError, FakePlatform

REPO = "/project/p/repos/r/"


@pytest.fixture()
def world():
    with FakePlatform() as fake:
        fake.control("POST", "storage", {"enabled": True,
                                         "session": {"small_file_max_bytes": 64, "max_batch_files": 2}})
        yield fake


def call(fake, method, target, body=b"", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    conn.request(method, target, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, json.loads(data) if data else None


def frame(data, digest=None):
    return (digest or hashlib.sha256(data).digest()) + struct.pack(">I", len(data)) + data


def violations(fake):
    return fake.control("GET", "storage")["violations"]


def test_off_until_enabled():
    with FakePlatform() as fake:
        status, body = call(fake, "POST", REPO + "ingest/sessions")
        assert status == 404 and body == {"error": "no script"}


def test_session_missing_and_chunks(world):
    status, session = call(world, "POST", REPO + "ingest/sessions")
    assert status == 200 and session["session_id"] == "sess-1"
    sid = session["session_id"]
    a, b = b"alpha", b"beta"
    ha, hb = (hashlib.sha256(x).hexdigest() for x in (a, b))
    status, body = call(world, "PUT", f"{REPO}ingest/sessions/{sid}/chunks", frame(a))
    assert status == 200
    _, missing = call(world, "POST", f"{REPO}ingest/sessions/{sid}/missing", {"hashes": sorted([ha, hb])})
    assert missing == {"missing": [hb]}
    assert violations(world) == []


@pytest.mark.parametrize("fault, expected", [
    ("bad_digest", "does not match"),
    ("unsorted", "not sorted"),
    ("offset_gap", "file_offset"),
    ("pack_not_a_frame", "is not"),
    ("batch_too_many", "batch of 3 files"),
    ("creds_to_presigned", "credentials"),
    ("loose_twice", "sent loose twice"),
])
def test_faults_are_flagged(world, fault, expected):
    _, session = call(world, "POST", REPO + "ingest/sessions")
    base = f"{REPO}ingest/sessions/{session['session_id']}/"
    data = b"x" * 100
    if fault == "bad_digest":
        call(world, "PUT", base + "chunks", frame(data, b"\0" * 32))
    elif fault == "unsorted":
        call(world, "POST", base + "missing", {"hashes": ["b" * 64, "a" * 64]})
    elif fault == "loose_twice":
        call(world, "PUT", base + "chunks", frame(data))
        call(world, "PUT", base + "chunks", frame(data))
    elif fault == "offset_gap":
        call(world, "PUT", base + "chunks?file=f0-00&file_total=200&file_offset=0", frame(data))
        call(world, "PUT", base + "chunks?file=f0-00&file_total=200&file_offset=50", frame(data))
    elif fault in ("pack_not_a_frame", "creds_to_presigned"):
        _, slot = call(world, "POST", base + "staging")
        pack = zstandard.ZstdCompressor().compress(data) + b"junk"
        path = slot["url"].split(str(world.port), 1)[1]
        headers = {"Authorization": "Basic eA=="} if fault == "creds_to_presigned" else {}
        call(world, "PUT", path, pack, headers)
        entry = {"hash": hashlib.sha256(data).hexdigest(), "offset": 0, "length": len(pack), "size": 100}
        call(world, "POST", base + "staged", {"pack_id": slot["pack_id"], "entries": [entry]})
    elif fault == "batch_too_many":
        body = b""
        for i in range(3):
            token = f"f{i}-00".encode()
            chunk = bytes([i]) * 10
            body += struct.pack(">HQI", len(token), 10, 1) + token + frame(chunk)
        status, answer = call(world, "PUT", base + "files", body)
        assert status == 200 and len(answer["files"]) == 3
        assert answer["files"][0]["oid"] == hashlib.sha1(b"blob 10\0" + b"\0" * 10).hexdigest()
    found = violations(world)
    assert any(expected in v for v in found), found


def test_commit_rebuilds_the_tree_and_queues_jobs(world):
    world.control("POST", "storage", {"commit": "async", "jobs": [{"state": "running", "generation": 2},
                                                                   {"state": "committed"}]})
    _, session = call(world, "POST", REPO + "ingest/sessions")
    data = b"hello world"
    call(world, "PUT", f"{REPO}ingest/sessions/{session['session_id']}/chunks", frame(data))
    commit = {"branch": "main", "message": "m", "session_id": session["session_id"],
              "files": [{"path": "a", "chunks": [{"hash": hashlib.sha256(data).hexdigest(), "size": 11}]},
                        {"path": "b", "chunks": [{"hash": "c" * 64, "size": 1}]}]}
    status, queued = call(world, "POST", REPO + "commits", commit,
                          {"x-commit-async": "1", "Content-Type": "application/json", "idempotency-key": "k"})
    assert status == 202 and queued["state"] == "queued"
    _, first = call(world, "GET", f"{REPO}commits/jobs/{queued['job_id']}?wait_generation=1&timeout_ms=25000")
    _, done = call(world, "GET", f"{REPO}commits/jobs/{queued['job_id']}")
    assert first["state"] == "running" and done["state"] == "committed" and len(done["commit"]) == 40
    state = world.control("GET", "storage")
    files = state["commits"][0]["files"]
    assert files["a"]["blob"] == hashlib.sha1(b"blob 11\0" + data).hexdigest()
    assert any("never received" in v for v in state["violations"])
    assert state["commits"][0]["idempotency_key"] == "k"


def test_bad_control_is_refused(world):
    with pytest.raises(FakeError):
        world.control("POST", "storage", {"no_such_key": 1})
    with pytest.raises(FakeError):
        world.control("POST", "storage", {"faults": [{"route": "nowhere", "statuses": [500]}]})
