"""push_filesystem_files and push_filesystem_paths against the fake's
storage world: the direct road (lease, target batches, pre-signed PUTs whose
x-amz-checksum-sha256 the blob store verifies) and the metadata-only road,
what the filesystem holds afterwards, operation ids, the conversion of the
list arguments, the main-head check, and the single attempt."""
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import threading

import pytest

import _cloud_sdk
from _cloud_sdk import CloudApiClient
from test_bench import bench
from special_files import special_files, without_hanging
from test_git_methods import minting, mints, raised, storage_requests


@pytest.fixture(autouse=True)
def _no_env_token(monkeypatch):
    monkeypatch.delenv("QUILLMARSH_GIT_TOKEN", raising=False)
    monkeypatch.delenv("QUILLMARSH_GIT_USERNAME", raising=False)


def b64(data):
    return base64.b64encode(data).decode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def storage(fake):
    minting(fake)

    def configure(**fs):
        if "files" in fs:
            fs["files"] = {p: b64(d) for p, d in fs["files"].items()}
        if "present" in fs:
            fs["present"] = [b64(d) for d in fs["present"]]
        fake.control("POST", "storage", {"enabled": True, "fs": fs})

    configure()
    fake.configure = configure
    return fake


def state(fake):
    s = fake.control("GET", "storage")
    assert s["violations"] == []
    return s


def files_of(s):
    return {p: base64.b64decode(d) for p, d in s["fs"]["files"].items()}


def client(fake):
    return CloudApiClient(fake.base_url, api_key="key-1")


def test_in_memory_writes_go_straight_to_the_blob_store(storage):
    c = client(storage)
    big = bytes(range(256)) * 4096
    out = c.push_filesystem_files("p", "fs1", [("a.txt", b"hello"), ("d/big.bin", bytearray(big)),
                                               ("ints", [97, 98, 99]), ("same", b"hello"),
                                               ("empty", b"")],
                                  [], [], [], "first", "main")
    s = state(storage)
    assert files_of(s) == {"a.txt": b"hello", "d/big.bin": big, "ints": b"abc", "same": b"hello",
                           "empty": b""}
    # Each distinct non-empty part once, checked by the store against its checksum header.
    assert sorted(s["fs"]["puts"]) == sorted({sha(b"hello"), sha(big), sha(b"abc")})
    (publish,) = s["fs"]["publishes"]
    assert publish["message"] == "first" and publish["expected_version_id"] is None
    assert re.fullmatch(r"sdk-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        publish["operation_id"])
    assert out == json.dumps({"previous_version_id": None, "version_id": s["fs"]["snapshot_id"]},
                             separators=(",", ":"))
    first = s["fs"]["snapshot_id"]
    out = c.push_filesystem_files("p", "fs1", [("a.txt", b"again")], [], [], [], "second", "")
    assert json.loads(out)["previous_version_id"] == first
    assert list(json.loads(out)) == ["previous_version_id", "version_id"]
    assert len(mints(storage)) == 1  # the second push found the credential cached


# One call made once to warm the runtime, the engine and the credential, then
# made again after the route's next answer was set to a 503 with a huge body;
# prints the result and the growth of the peak resident memory.
DRAIN_CHILD = bench.PEAK_CHILD_PRELUDE + r"""
import http.client
import _cloud_sdk
port, call, fault = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
c = _cloud_sdk.CloudApiClient(f"http://127.0.0.1:{port}", api_key="key-1")

def run(content):
    if call == "status":
        return c.filesystem_ref_status("p", "fs1", "")
    return c.push_filesystem_files("p", "fs1", [("a.txt", content)], [], [], [], "m", "main")

run(b"warm")
conn = http.client.HTTPConnection("127.0.0.1", port)
conn.request("POST", "/__fake__/storage", json.dumps({"faults": [fault]}))
assert conn.getresponse().status == 200
rss = status_kib("VmRSS")
reset_peak()
outcome = {"returned": run(b"measured")}
outcome["growth_kib"] = status_kib("VmHWM") - rss
print(json.dumps(outcome), flush=True)
"""
HUGE = 256 << 20


@pytest.mark.parametrize("call, route", [("status", "fs_head"), ("push", "blob_put")])
def test_a_retried_answer_is_drained_without_keeping_it(storage, call, route):
    env = dict(os.environ, BENCH_MODULE_DIR=os.path.dirname(_cloud_sdk.__file__))
    fault = {"route": route, "statuses": [503], "body_bytes": HUGE}
    done = subprocess.run([sys.executable, "-c", DRAIN_CHILD, str(storage.port), call,
                           json.dumps(fault)], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    print(call, outcome)  # the figures, with -s
    s = state(storage)
    assert s["counts"][route] == 3  # the warm call's, the 503, its repeat
    if call == "push":
        assert files_of(s) == {"a.txt": b"measured"}
        assert json.loads(outcome["returned"])["version_id"] == s["fs"]["snapshot_id"]
    else:
        assert json.loads(outcome["returned"]) == {"generation": 0, "resolved_commit": None}
    assert outcome["growth_kib"] * 1024 < 16 << 20, outcome


def test_changes_without_writes_take_the_metadata_road(storage):
    storage.configure(files={"a": b"1", "b": b"2", "c": b"3"}, snapshot_id="v0")
    out = client(storage).push_filesystem_files("p", "fs1", [], ["a"], [("b", "b2")], [("c", "c2")],
                                                "meta", "refs/heads/main", idempotency_key="k-1")
    s = state(storage)
    assert files_of(s) == {"b2": b"2", "c": b"3", "c2": b"3"}
    (body,) = s["fs"]["mutation_bodies"]
    assert body == {"operation_id": "k-1", "message": "meta", "mutations": [
        {"type": "delete", "path": "a"}, {"type": "move", "from": "b", "to": "b2"},
        {"type": "copy", "from": "c", "to": "c2"}]}
    assert s["counts"]["fs_lease"] == 0 and s["fs"]["puts"] == []
    assert json.loads(out)["previous_version_id"] == "v0"


def test_targets_come_in_batches_and_present_parts_are_not_uploaded(storage):
    storage.configure(lease_targets=False, lease={"max_targets_per_request": 2},
                      present=[b"f0"])
    files = [(f"f{i}", f"f{i}".encode()) for i in range(6)]
    client(storage).push_filesystem_files("p", "fs1", files, [], [], [], "m", "main")
    s = state(storage)
    assert sorted(s["fs"]["target_batches"]) == [2, 2, 2]
    assert sorted(s["fs"]["puts"]) == sorted(sha(d) for _, d in files[1:])
    assert files_of(s) == dict(files)
    lease_reqs = [r for r in storage_requests(storage) if r.path.endswith("/targets")]
    assert {r.path for r in lease_reqs} == {"/project/p/repos/fs1/fs/upload-leases/lease%2F1/targets"}


def test_local_files_are_read_for_their_upload(storage, tmp_path):
    (tmp_path / "one").write_bytes(b"one")
    (tmp_path / "two").write_bytes(bytes(70 << 20))  # two publication parts
    out = client(storage).push_filesystem_paths(
        "p", "fs1", [("x/1", str(tmp_path / "one")), ("x/2", str(tmp_path / "two"))], "m", "main")
    s = state(storage)
    assert files_of(s) == {"x/1": b"one", "x/2": bytes(70 << 20)}
    assert sorted(s["fs"]["puts"]) == sorted({sha(b"one"), sha(bytes(64 << 20)), sha(bytes(6 << 20))})
    assert json.loads(out)["version_id"] == s["fs"]["snapshot_id"]


def test_unreadable_local_file(storage, tmp_path):
    missing = str(tmp_path / "nope")
    assert raised(lambda: client(storage).push_filesystem_paths(
        "p", "fs1", [("x", missing)], "m", "main")) == (
        "internal", None,
        f"Client error: opening native publication source {missing}: "
        "No such file or directory (os error 2)")
    assert state(storage)["fs"]["publishes"] == []


def test_a_local_path_that_is_no_regular_file_fails_at_once(storage, tmp_path):
    for kind, path in special_files(str(tmp_path)):
        call = lambda: client(storage).push_filesystem_paths("p", "fs1", [("x", path)], "m", "main")
        assert raised(lambda: without_hanging(call, path)) == (
            "internal", None,
            f"Client error: opening native publication source {path}: not a regular file ({kind})"), kind
    assert state(storage)["fs"]["publishes"] == []


def test_operation_ids(storage):
    c = client(storage)
    storage.configure(files={"a": b"1"})
    ids = []
    for kwargs in ({}, {"idempotency_key": None}, {"idempotency_key": ""}, {"idempotency_key": "k"}):
        c.push_filesystem_files("p", "fs1", [], [], [], [("a", "a")], "m", "main", **kwargs)
        ids.append(state(storage)["fs"]["mutation_bodies"][-1]["operation_id"])
    assert ids[0].startswith("sdk-") and len(ids[0]) == 40
    assert ids[1].startswith("sdk-") and len(ids[1]) == 40 and ids[1] != ids[0]
    assert ids[2:] == ["", "k"]


def test_a_failing_push_is_not_retried(storage, capfd):
    storage.control("POST", "storage", {"faults": [{"route": "fs_head", "statuses": [503] * 5}]})
    assert raised(lambda: client(storage).push_filesystem_files(
        "p", "fs1", [("a", b"x")], [], [], [], "m", "main")) == (
        "remote_api", 503, '{"error":"injected 503"}')
    s = state(storage)
    assert s["counts"]["fs_head"] == 5 and s["fs"]["publishes"] == []
    assert capfd.readouterr().err == ""


def test_other_threads_run_their_calls_around_a_push(storage):
    # A push keeps the interpreter lock; a call of another thread that
    # released it still completes, and the runtime never waits on the lock.
    storage.script("GET", "/project/p/repos/other/fs/head",
                   {"json": {"generation": 1}, "delay_ms": 300})
    c = client(storage)
    got = []
    t = threading.Thread(target=lambda: got.append(c.filesystem_ref_status("p", "other", "")))
    t.start()
    c.push_filesystem_files("p", "fs1", [("a", b"x" * 1000)], [], [], [], "m", "main")
    t.join(10)
    assert got == ['{"generation":1,"resolved_commit":null}']
    assert files_of(state(storage)) == {"a": b"x" * 1000}


# Checks before anything is published ------------------------------------------

@pytest.mark.parametrize("branch", ["MAIN", " main", "refs/heads/main/", "HEAD", "dev"])
def test_writes_must_target_the_main_head(fake, branch):
    c = client(fake)
    message = ("internal", None, "Client error: native filesystem writes must target the main head")
    assert raised(lambda: c.push_filesystem_files("p", "n", [], [], [], [], "m", branch)) == message
    assert raised(lambda: c.push_filesystem_paths("p", "n", [], "m", branch)) == message
    assert fake.requests() == []


CONVERSIONS = [
    # files, deletes, moves, copies, branch -> exception type, message
    (("abc", [], [], []), "dev", TypeError,
     "argument 'files': a str cannot be extracted as a sequence of (path, content) tuples"),
    (([("a", "abc")], [], [], []), "main", TypeError,
     "argument 'files': a str cannot be extracted as a byte sequence"),
    (([("a", [97, 256])], [], [], []), "main", OverflowError,
     "out of range integral type conversion attempted"),
    (([["a", b"x"]], [], [], []), "main", TypeError,
     "argument 'files': 'list' object is not an instance of 'tuple'"),
    (({"a": b"x"}, [], [], []), "main", TypeError,
     "argument 'files': 'dict' object is not an instance of 'Sequence'"),
    ((iter([]), [], [], []), "main", TypeError,
     "argument 'files': 'list_iterator' object is not an instance of 'Sequence'"),
    (([(1, b"x")], [], [], []), "main", TypeError,
     "argument 'files': 'int' object is not an instance of 'str'"),
    (([], "a", [], []), "main", TypeError,
     "argument 'deletes': a str cannot be extracted as a sequence of str"),
    (([], [], [("a", "b", "c")], []), "main", TypeError,
     "argument 'moves': expected tuple of length 2, but got tuple of length 3"),
    (([], [], [], [("a",)]), "main", TypeError,
     "argument 'copies': expected tuple of length 2, but got tuple of length 1"),
    (([], [], [], {("a", "b")}), "main", TypeError,
     "argument 'copies': 'set' object is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("lists,branch,exc,message", CONVERSIONS)
def test_argument_conversion(fake, lists, branch, exc, message):
    with pytest.raises(exc) as e:
        client(fake).push_filesystem_files("p", "n", *lists, "m", branch)
    assert type(e.value) is exc and str(e.value) == message
    assert fake.requests() == []


def test_path_pairs_conversion(fake):
    c = client(fake)
    with pytest.raises(TypeError, match=r"^argument 'files': expected tuple of length 2"):
        c.push_filesystem_paths("p", "n", [("a", "b", "c")], "m", "main")
    with pytest.raises(TypeError, match=r"^argument 'idempotency_key': 'int' object"):
        c.push_filesystem_paths("p", "n", [], "m", "main", 5)
    assert fake.requests() == []


@pytest.mark.parametrize("call,message", [
    (lambda c: c.push_filesystem_files("p", "fs1", [], [], [], [], "m", "main"),
     "nothing to publish: no writes, deletions, moves, or copies given"),
    (lambda c: c.push_filesystem_paths("p", "fs1", [], "m", "main"),
     "nothing to publish: no writes, deletions, moves, or copies given"),
    (lambda c: c.push_filesystem_files("p", "fs1", [("ok", b"x"), ("a/../b", b"y")], [], [], [],
                                       "m", "main"),
     'invalid native filesystem path "a/../b"'),
    (lambda c: c.push_filesystem_files("p", "fs1", [], [], [("a", "b/")], [], "m", "main"),
     'invalid native filesystem path "b/"'),
    (lambda c: c.push_filesystem_paths("p", "fs1", [("c:x", "/etc/hostname")], "m", "main"),
     'invalid native filesystem path "c:x"'),
])
def test_refused_change_sets_send_only_the_credential_request(storage, call, message):
    assert raised(lambda: call(client(storage))) == ("internal", None, "Client error: " + message)
    assert storage_requests(storage) == [] and len(mints(storage)) == 1
