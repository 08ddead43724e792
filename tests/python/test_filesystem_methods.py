"""CloudApiClient's native filesystem methods against the fake platform:
the exact request of each (encoded segments and queries, Basic credentials,
a fresh traceparent) and the exact result text, creation and deletion that
adopt an outcome whose answer was lost, forks, listings with their cursor
guards, snapshots, the head status with its main-head check, and the call
frame (argument binding, error mapping, retries and their notices)."""
import base64
import json

import pytest

from _cloud_sdk import CloudApiClient, CloudApiClientError
from test_git_methods import (BASIC, TOKEN_PATH, TRACEPARENT, credential, minting, mints,
                              notices, raised, storage_requests)


@pytest.fixture(autouse=True)
def _no_env_token(monkeypatch):
    monkeypatch.delenv("QUILLMARSH_GIT_TOKEN", raising=False)
    monkeypatch.delenv("QUILLMARSH_GIT_USERNAME", raising=False)


def client(fake):
    return CloudApiClient(fake.base_url, api_key="key-1")


P, N = "my proj", "r*x"
R = "/project/my%20proj/repos/r%2Ax"
SNAP = "AbCdEf0123456789" * 4
META = {"name": "r*x", "full_name": "my proj/r*x", "default_branch": "main", "status": "active",
        "kind": "filesystem", "extra": 1}
META_OUT = ('{"name":"r*x","full_name":"my proj/r*x","default_branch":"main","status":"active",'
            '"kind":"filesystem"}')
REPO = {"name": "a", "full_name": "p/a", "default_branch": "main", "status": "active"}
REPO_OUT = ('{"name":"a","full_name":"p/a","default_branch":"main","status":"active",'
            '"kind":"repository"}')
SNAPSHOT = {"snapshot_id": "s1", "created_at_ms": 7, "message": "m", "snapshot_class":
            "permanent_snapshot", "permanence_epoch": 3, "x": True}
SNAPSHOT_OUT = ('{"created_at_ms":7,"message":"m","permanence_epoch":3,'
                '"snapshot_class":"permanent_snapshot","snapshot_id":"s1"}')
ENTRY = {"name": "a b", "oid": "o1", "mode": 33188, "size": 5, "kind": "file"}
ENTRY_OUT = '{"mode":33188,"name":"a b","oid":"o1","size":5}'

# method, args, (verb, path, query, answer), request body, result ("{trace}"
# is the request's trace id), whether the credential is project-scoped.
CASES = [
    ("create_filesystem", (P, N), ("POST", R, None, {"status": 201}),
     b'{"default_branch":"main","kind":"filesystem"}',
     '{"default_branch":"main","trace_id":"{trace}"}', True),
    ("fork_filesystem", (P, N, "base x/y"), ("POST", R + "/fork/base%20x%2Fy", None, {"status": 204}),
     b"", '{"default_branch":"main","trace_id":"{trace}"}', True),
    ("fork_filesystem", (P, N, "b", SNAP), ("POST", R + "/fork/b", "snapshot=" + SNAP,
                                            {"status": 200}),
     b"", '{"default_branch":"main","trace_id":"{trace}"}', True),
    ("delete_filesystem", (P, N), ("DELETE", R, None, {"status": 204}), b"", "{trace}", True),
    ("filesystem_meta", (P, N), ("GET", R + "/meta", None, {"json": META}), b"", META_OUT, True),
    ("list_filesystems", (P,), ("GET", "/project/my%20proj/repos",
                                "kind=filesystem&fresh=true&limit=1000",
                                {"json": {"project": "other", "repos": [REPO]}}),
     b"", '{"project":"my proj","repos":[' + REPO_OUT + '],"next_after":null}', True),
    ("list_filesystems", (P,), ("GET", "/project/my%20proj/repos",
                                "kind=filesystem&fresh=true&limit=1000",
                                {"json": {"project": "p", "repos": [], "next_after": None}}),
     b"", '{"project":"my proj","repos":[],"next_after":null}', True),
    ("filesystem_ref_status", (P, N, ""), ("GET", R + "/fs/head", None,
                                           {"json": {"generation": 4, "snapshot_id": "v9"}}),
     b"", '{"generation":4,"resolved_commit":"v9"}', False),
    ("filesystem_ref_status", (P, N, "refs/heads/main"),
     ("GET", R + "/fs/head", None, {"json": {"generation": 0, "snapshot_id": None}}),
     b"", '{"generation":0,"resolved_commit":null}', False),
    ("filesystem_ref_status", (P, N, "main"), ("GET", R + "/fs/head", None,
                                               {"json": {"generation": 18446744073709551615}}),
     b"", '{"generation":18446744073709551615,"resolved_commit":null}', False),
    ("retain_filesystem_snapshot", (P, N, "keep \"me\"", "req-1"),
     ("POST", R + "/fs/snapshots", None,
      {"json": {"snapshot_id": "s1", "snapshot_class": "permanent_snapshot", "message": "k"}}),
     b'{"message":"keep \\"me\\"","request_id":"req-1"}',
     '{"snapshot_id":"s1","snapshot_class":"permanent_snapshot","message":"k"}', False),
    ("retain_filesystem_snapshot", (P, N, "", ""),
     ("POST", R + "/fs/snapshots", None, {"json": ["s2", "weird", None]}),
     b'{"message":"","request_id":""}',
     '{"snapshot_id":"s2","snapshot_class":"weird","message":null}', False),
    ("list_filesystem_snapshots", (P, N), ("GET", R + "/fs/snapshots", "limit=1000",
                                           {"json": {"snapshots": [SNAPSHOT]}}),
     b"", '{"snapshots":[' + SNAPSHOT_OUT + "]}", False),
    ("list_filesystem_tree", (P, N, "src/my dir", "main"),
     ("GET", R + "/fs/entries", "path=src%2Fmy+dir&limit=1000",
      {"json": {"entries": [ENTRY, {"name": "d", "oid": "o2", "mode": 16384}],
                "truncated": False}}),
     b"", '{"entries":[' + ENTRY_OUT + ',{"mode":16384,"name":"d","oid":"o2","size":null}]}', False),
    ("list_filesystem_tree", (P, N, "", SNAP),
     ("GET", R + "/fs/entries", f"snapshot={SNAP}&path=&limit=1000",
      {"json": {"entries": [], "truncated": False, "next_after": "ignored"}}),
     b"", '{"entries":[]}', False),
]


@pytest.mark.parametrize("method,args,route,body,result,project_scoped", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_request_and_result(fake, capfd, method, args, route, body, result, project_scoped):
    minting(fake)
    verb, path, query, answer = route
    fake.script(verb, path, answer, query=query)
    out = getattr(client(fake), method)(*args)
    (req,) = storage_requests(fake)
    assert (req.method, req.path, req.query or None, req.body) == (verb, path, query, body)
    assert req.header("Authorization") == BASIC
    trace = TRACEPARENT.match(req.header("traceparent"))
    assert trace
    if body:
        assert req.header("Content-Type") == "application/json"
    assert out == result.replace("{trace}", trace.group(1))
    (mint,) = mints(fake)
    assert mint.body == (b"{}" if project_scoped else b'{"repo":"r*x"}')
    assert capfd.readouterr().err == ""


# Creation and deletion after a lost answer ---------------------------------

LOST = [{"status": 503, "body": "busy"}] * 5  # every send of one attempt


@pytest.mark.parametrize("meta,result", [
    (META, '{"default_branch":"main","trace_id":""}'),
    (dict(META, default_branch="trunk"), '{"default_branch":"trunk","trace_id":""}'),
    (dict(META, kind="repository"), ("internal", None,
                                     "Client error: a non-filesystem repo named r*x already exists")),
    ({k: v for k, v in META.items() if k != "kind"},
     ("internal", None, "Client error: a non-filesystem repo named r*x already exists")),
])
def test_create_adopts_after_a_lost_answer(fake, capfd, meta, result):
    minting(fake)
    fake.script("POST", R, LOST + [{"status": 409, "body": "exists"}])
    fake.script("GET", R + "/meta", {"json": meta})
    c = client(fake)
    if isinstance(result, str):
        assert c.create_filesystem(P, N) == result
    else:
        assert raised(lambda: c.create_filesystem(P, N)) == result
    reqs = storage_requests(fake)
    assert [(r.method, r.path) for r in reqs] == [("POST", R)] * 6 + [("GET", R + "/meta")]
    assert reqs[-1].header("Authorization") == BASIC
    assert len(notices(capfd)) == 1


@pytest.mark.parametrize("answers,expected,sent", [
    # A first 409 is the server's answer, not a lost create.
    ([{"status": 409, "body": "exists"}], ("remote_api", 409, "exists"), 1),
    # A 409 that answers a resend inside the first attempt is still the first attempt's.
    ([{"status": 503}, {"status": 409, "body": "exists"}], ("remote_api", 409, "exists"), 2),
    # The flag is set, but 500 is no retried error.
    ([{"status": 500, "body": "boom"}], ("remote_api", 500, "boom"), 5),
])
def test_create_errors_without_an_earlier_lost_attempt(fake, answers, expected, sent):
    minting(fake)
    fake.script("POST", R, answers)
    fake.script("GET", R + "/meta", {"json": META})
    assert raised(lambda: client(fake).create_filesystem(P, N)) == expected
    assert [r.method for r in storage_requests(fake)] == ["POST"] * sent


@pytest.mark.parametrize("answers,expected,sent", [
    ([{"status": 502, "body": "gw"}, {"status": 404, "body": "gone"}], "", 2),
    ([{"status": 404, "body": "gone"}], ("remote_api", 404, "gone"), 1),
    # 409 is not the outcome a lost delete leaves.
    ([{"status": 503}, {"status": 409, "body": "busy"}], ("remote_api", 409, "busy"), 2),
])
def test_delete_after_a_lost_answer(fake, capfd, answers, expected, sent):
    minting(fake)
    fake.script("DELETE", R, answers)
    c = client(fake)
    if isinstance(expected, str):
        assert c.delete_filesystem(P, N) == expected
    else:
        assert raised(lambda: c.delete_filesystem(P, N)) == expected
    assert [r.method for r in storage_requests(fake)] == ["DELETE"] * sent
    assert len(notices(capfd)) == sent - 1


def test_lost_answer_flag_belongs_to_one_call(fake):
    minting(fake)
    c = client(fake)
    # 500 sets the flag of its call but is not retried.
    fake.script("DELETE", R, [{"status": 500, "body": "boom"}, {"status": 404, "body": "gone"}])
    assert raised(lambda: c.delete_filesystem(P, N)) == ("remote_api", 500, "boom")
    # A new call starts with a clear flag: its first 404 is the error.
    assert raised(lambda: c.delete_filesystem(P, N)) == ("remote_api", 404, "gone")


@pytest.mark.parametrize("snapshot,message", [
    ("main", "filesystem fork snapshot must be a 64-character snapshot id"),
    ("refs/heads/main", "filesystem fork snapshot must be a 64-character snapshot id"),
    ("", "filesystem fork snapshot must be a 64-character snapshot id"),
    ("a" * 63, f'native filesystems support the current head or a 64-character snapshot id, not "{"a" * 63}"'),
    ('dev"\n', 'native filesystems support the current head or a 64-character snapshot id, not "dev\\"\\n"'),
])
def test_fork_snapshot_checks(fake, snapshot, message):
    minting(fake)
    assert raised(lambda: client(fake).fork_filesystem(P, N, "b", snapshot)) == (
        "internal", None, "Client error: " + message)
    assert storage_requests(fake) == [] and len(mints(fake)) == 1


def test_fork_conflict_is_raised(fake):
    minting(fake)
    fake.script("POST", R + "/fork/b", {"status": 409, "body": "taken"})
    assert raised(lambda: client(fake).fork_filesystem(P, N, "b")) == ("remote_api", 409, "taken")


@pytest.mark.parametrize("method,args", [
    ("create_filesystem", ("p", "")),
    ("create_filesystem", ("p", "a/b")),
    ("filesystem_meta", ("p", "a/b")),
    ("delete_filesystem", ("p", "a b")),
])
def test_bad_name_after_credential(fake, method, args):
    minting(fake)
    kind, status, message = raised(lambda: getattr(client(fake), method)(*args))
    assert (kind, status) == ("internal", None)
    assert message.startswith("Client error: repository name")
    assert storage_requests(fake) == [] and len(mints(fake)) == 1


# Listings --------------------------------------------------------------------

def test_filesystem_listing_follows_its_cursor(fake):
    minting(fake)
    path = "/project/p/repos"
    fake.script("GET", path, {"json": {"project": "p", "repos": [REPO], "next_after": "c 1"}},
                query="kind=filesystem&fresh=true&limit=1000")
    fake.script("GET", path, {"json": {"project": "p", "repos": [dict(REPO, kind="filesystem")]}},
                query="kind=filesystem&fresh=true&after=c+1&limit=1000")
    assert client(fake).list_filesystems("p") == (
        '{"project":"p","repos":[' + REPO_OUT + "," + REPO_OUT.replace("repository", "filesystem") +
        '],"next_after":null}')


def test_filesystem_listing_refuses_a_repeated_cursor(fake):
    minting(fake)
    fake.script("GET", "/project/p/repos", {"json": {"project": "p", "repos": [], "next_after": "c"}},
                match="prefix")
    assert raised(lambda: client(fake).list_filesystems("p")) == (
        "internal", None,
        "Client error: repository listing returned an empty or repeated pagination cursor")
    assert len(storage_requests(fake)) == 2


def page(entries, truncated, *cursor):
    body = {"entries": entries, "truncated": truncated}
    if cursor:
        body["next_after"] = cursor[0]
    return {"json": body}


def test_tree_listing_joins_its_pages(fake):
    minting(fake)
    e = lambda n: {"name": n, "oid": "o", "mode": 1}
    fake.script("GET", R + "/fs/entries", page([e("a")], True, "c1"), query="path=d&limit=1000")
    fake.script("GET", R + "/fs/entries", page([e("b"), e("c")], True, "c/2"),
                query="path=d&after=c1&limit=1000")
    fake.script("GET", R + "/fs/entries", page([], False), query="path=d&after=c%2F2&limit=1000")
    out = json.loads(client(fake).list_filesystem_tree(P, N, "d", ""))
    assert [x["name"] for x in out["entries"]] == ["a", "b", "c"]
    assert [r.query for r in storage_requests(fake)] == [
        "path=d&limit=1000", "path=d&after=c1&limit=1000", "path=d&after=c%2F2&limit=1000"]
    assert len(mints(fake)) == 1


@pytest.mark.parametrize("second", [
    page([], True, "c1"),   # repeats the cursor it was asked with
    page([], True, ""),
    page([], True),
    page([], True, None),
])
def test_tree_listing_cursor_guard(fake, second):
    minting(fake)
    fake.script("GET", R + "/fs/entries", page([], True, "c1"), query="path=&limit=1000")
    fake.script("GET", R + "/fs/entries", second, query="path=&after=c1&limit=1000")
    assert raised(lambda: client(fake).list_filesystem_tree(P, N, "", "main")) == (
        "internal", None,
        "Client error: directory listing truncated without a fresh pagination cursor")
    assert len(storage_requests(fake)) == 2


@pytest.mark.parametrize("answer,message", [
    ({"json": 5}, "invalid type: integer `5`, expected struct TreePage"),
    ({"json": {"entries": []}}, "missing field `truncated`"),
    ({"json": {"entries": [{"name": "a", "oid": "o"}], "truncated": False}},
     "entries[0]: missing field `mode`"),
    ({"body": '{"entries":[],"truncated":false,"truncated":true}'}, "duplicate field `truncated`"),
])
def test_tree_page_decode_errors(fake, answer, message):
    minting(fake)
    fake.script("GET", R + "/fs/entries", answer, query="path=&limit=1000")
    kind, status, text = raised(lambda: client(fake).list_filesystem_tree(P, N, "", ""))
    assert (kind, status) == ("internal", None)
    assert message in text
    assert len(storage_requests(fake)) == 1


def snapshot(sid, cls="permanent_snapshot", **extra):
    return dict({"snapshot_id": sid, "created_at_ms": 1, "message": "m", "snapshot_class": cls},
                **extra)


def test_snapshot_listing_keeps_permanent_snapshots_of_every_page(fake):
    minting(fake)
    path = R + "/fs/snapshots"
    fake.script("GET", path, {"json": {"snapshots": [snapshot("a"), snapshot("b", "Permanent_snapshot"),
                                                     snapshot("c", "auto")], "next_after": "x y/z"}},
                query="limit=1000")
    fake.script("GET", path, {"json": {"snapshots": [snapshot("d", permanence_epoch=9)],
                                       "next_after": None}},
                query="limit=1000&after=x%20y%2Fz")
    out = client(fake).list_filesystem_snapshots(P, N)
    assert out == ('{"snapshots":[{"created_at_ms":1,"message":"m","permanence_epoch":0,'
                   '"snapshot_class":"permanent_snapshot","snapshot_id":"a"},'
                   '{"created_at_ms":1,"message":"m","permanence_epoch":9,'
                   '"snapshot_class":"permanent_snapshot","snapshot_id":"d"}]}')
    assert len(mints(fake)) == 1


@pytest.mark.parametrize("cursors", [["c1", "c2", "c1"], ["c1", ""]])
def test_snapshot_listing_cursor_guard(fake, cursors):
    minting(fake)
    for i, cur in enumerate(cursors):
        query = "limit=1000" + ("" if i == 0 else f"&after={cursors[i - 1]}")
        fake.script("GET", R + "/fs/snapshots",
                    {"json": {"snapshots": [snapshot("a")], "next_after": cur}}, query=query)
    assert raised(lambda: client(fake).list_filesystem_snapshots(P, N)) == (
        "internal", None, "Client error: native snapshot history returned a repeated or empty cursor")
    assert len(storage_requests(fake)) == len(cursors)


@pytest.mark.parametrize("method,args,path,answer,needle", [
    ("list_filesystem_snapshots", (P, N), "/fs/snapshots",
     {"snapshots": [{k: v for k, v in snapshot("a", "auto").items() if k != "message"}]},
     "missing field `message`"),
    ("list_filesystem_snapshots", (P, N), "/fs/snapshots", [[]],
     "invalid length 1, expected struct NativeFilesystemSnapshotPage with 2 elements"),
    ("list_filesystem_snapshots", (P, N), "/fs/snapshots", "x",
     "expected struct NativeFilesystemSnapshotPage"),
    ("retain_filesystem_snapshot", (P, N, "m", "r"), "/fs/snapshots", {"snapshot_id": "s"},
     "missing field `snapshot_class`"),
    ("retain_filesystem_snapshot", (P, N, "m", "r"), "/fs/snapshots", ["s"],
     "invalid length 1, expected struct NativeFilesystemSnapshotRetentionResponse with 3 elements"),
    ("retain_filesystem_snapshot", (P, N, "m", "r"), "/fs/snapshots",
     {"snapshot_id": "s", "snapshot_id ": 1, "snapshot_class": "c", "message": 5},
     "invalid type: integer `5`, expected a string"),
])
def test_snapshot_decode_errors(fake, method, args, path, answer, needle):
    minting(fake)
    fake.script("*", R + path, {"json": answer}, match="prefix")
    kind, status, text = raised(lambda: getattr(client(fake), method)(*args))
    assert (kind, status) == ("internal", None)
    assert needle in text, text


# Snapshot deletion -------------------------------------------------------------

def test_snapshot_delete_reads_the_epoch_first(fake):
    minting(fake)
    path = R + "/fs/snapshots/" + SNAP
    fake.script("GET", path, {"json": snapshot(SNAP, permanence_epoch=12)})
    fake.script("DELETE", path, {"status": 204}, query="expected_permanence_epoch=12")
    out = client(fake).delete_filesystem_snapshot(P, N, SNAP)
    read, delete = storage_requests(fake)
    assert (read.method, read.path, delete.method, delete.target) == (
        "GET", path, "DELETE", path + "?expected_permanence_epoch=12")
    assert out == TRACEPARENT.match(delete.header("traceparent")).group(1)
    assert out != TRACEPARENT.match(read.header("traceparent")).group(1)


def test_snapshot_delete_without_epoch_sends_zero(fake):
    minting(fake)
    path = R + "/fs/snapshots/" + SNAP
    fake.script("GET", path, {"json": snapshot("other", "auto")})
    fake.script("DELETE", path, {"status": 200}, query="expected_permanence_epoch=0")
    assert len(client(fake).delete_filesystem_snapshot(P, N, SNAP)) == 32


def test_snapshot_delete_stops_when_the_read_fails(fake):
    minting(fake)
    fake.script("GET", R + "/fs/snapshots/" + SNAP, {"status": 404, "body": "no such"})
    assert raised(lambda: client(fake).delete_filesystem_snapshot(P, N, SNAP)) == (
        "remote_api", 404, "no such")
    assert [r.method for r in storage_requests(fake)] == ["GET"]


@pytest.mark.parametrize("snap,message", [
    ("", "filesystem snapshot must be a 64-character snapshot id"),
    ("main", "filesystem snapshot must be a 64-character snapshot id"),
    ("refs/heads/main", "filesystem snapshot must be a 64-character snapshot id"),
    ("a" * 65, f'native filesystems support the current head or a 64-character snapshot id, not "{"a" * 65}"'),
    ("g" + "a" * 63, f'native filesystems support the current head or a 64-character snapshot id, not "g{"a" * 63}"'),
])
def test_snapshot_delete_checks_the_id_before_anything(fake, snap, message):
    minting(fake)
    assert raised(lambda: client(fake).delete_filesystem_snapshot(P, N, snap)) == (
        "internal", None, "Client error: " + message)
    assert fake.requests() == []


# Head status -------------------------------------------------------------------

@pytest.mark.parametrize("refspec", ["MAIN", " main", "refs/heads/main/", "HEAD", "dev"])
def test_status_must_name_the_main_head(fake, refspec):
    assert raised(lambda: client(fake).filesystem_ref_status(P, N, refspec)) == (
        "internal", None, "Client error: native filesystem status must target the main head")
    assert fake.requests() == []


def test_status_resends_inside_one_attempt(fake, capfd):
    minting(fake)
    fake.script("GET", R + "/fs/head", [{"status": 429}, {"status": 429},
                                        {"json": {"generation": 2}}])
    assert client(fake).filesystem_ref_status(P, N, "") == '{"generation":2,"resolved_commit":null}'
    heads = storage_requests(fake)
    assert len(heads) == 3
    gaps = [b.t - a.t for a, b in zip(heads, heads[1:])]
    assert gaps[0] >= 0.045 and gaps[1] >= 0.095
    assert capfd.readouterr().err == ""


# The call frame ----------------------------------------------------------------

def test_fork_snapshot_defaults_to_none(fake):
    minting(fake)
    fake.script("POST", R + "/fork/b", {"status": 200})
    c = client(fake)
    c.fork_filesystem(P, N, "b")
    c.fork_filesystem(project_id=P, name=N, base="b", snapshot=None)
    assert [r.target for r in storage_requests(fake)] == [R + "/fork/b"] * 2


def test_argument_errors_send_nothing(fake):
    c = client(fake)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument"):
        c.filesystem_meta("p")
    with pytest.raises(TypeError, match=r"^argument 'name': 'int' object is not an instance of 'str'$"):
        c.create_filesystem("p", 5)
    with pytest.raises(UnicodeEncodeError):
        c.read_filesystem_file("p", "n", "a\ud800", "")
    with pytest.raises(TypeError, match="unexpected keyword argument 'repo'"):
        c.list_filesystem_snapshots("p", repo="n")
    assert fake.requests() == []


def test_result_types(fake):
    minting(fake)
    fake.script("DELETE", R, {"status": 204})
    out = client(fake).delete_filesystem(P, N)
    assert type(out) is str and len(out) == 32 and int(out, 16) >= 0


@pytest.mark.parametrize("status,kind", [(401, "sdk_usage"), (403, "sdk_usage"),
                                         (404, "remote_api"), (400, "remote_api")])
def test_status_mapping(fake, status, kind):
    minting(fake)
    fake.script("GET", R + "/meta", {"status": status, "body": "nope"})
    assert raised(lambda: client(fake).filesystem_meta(P, N)) == (kind, status, "nope")


def test_transient_answers_end_after_five_retries(fake, capfd):
    minting(fake)
    fake.script("DELETE", R, {"status": 503, "body": "busy"})
    assert raised(lambda: client(fake).delete_filesystem(P, N)) == ("remote_api", 503, "busy")
    assert len(storage_requests(fake)) == 6
    seen = notices(capfd)
    assert [n for _, n, _ in seen] == [1, 2, 3, 4, 5]
    assert all(text == "Server error: 503 Service Unavailable - busy" for _, _, text in seen)


def test_environment_token_is_used_without_minting(fake, monkeypatch):
    monkeypatch.setenv("QUILLMARSH_GIT_TOKEN", "env-tok")
    monkeypatch.setenv("QUILLMARSH_GIT_USERNAME", "env-user")
    fake.script("GET", R + "/fs/head", {"json": {"generation": 1}})
    client(fake).filesystem_ref_status(P, N, "main")
    (req,) = fake.requests()
    assert req.header("Authorization") == "Basic " + base64.b64encode(b"env-user:env-tok").decode()
