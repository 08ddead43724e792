"""CloudApiClient's git repository methods against the fake platform: the
exact request of each (encoded path segments, Basic credentials, a fresh
traceparent), the exact result text with its key order, the credential mint
and cache, the error mapping of each answer, paged listings with their cursor
check, and the artifact-storage project id."""
import base64
import datetime
import json
import re

import pytest

from _cloud_sdk import CloudApiClient, CloudApiClientError
from fakes.control import wait_until

TOKEN_PATH = "/artifact-storage/v1/token"
TRACEPARENT = re.compile(r"^00-([0-9a-f]{32})-[0-9a-f]{16}-01$")
NOTICE = re.compile(r"^Retrying artifact storage request after (\d+\.\d\d) seconds\. "
                    r"Retry count: (\d+)\. Retryable exception: (.*)$")
BASIC = "Basic " + base64.b64encode(b"git-user:tok-1").decode()


@pytest.fixture(autouse=True)
def _no_env_token(monkeypatch):
    monkeypatch.delenv("QUILLMARSH_GIT_TOKEN", raising=False)
    monkeypatch.delenv("QUILLMARSH_GIT_USERNAME", raising=False)


def expiry(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def credential(token="tok-1", seconds=3600, pattern="*", scopes=("repo:write",)):
    return {"token": token, "tokenType": "bearer", "expiresAt": expiry(seconds),
            "gitUsername": "git-user", "repoPattern": pattern, "scopes": list(scopes)}


def minting(fake, *creds):
    fake.script("POST", TOKEN_PATH, [{"json": c} for c in (creds or [credential()])])


def client(fake):
    return CloudApiClient(fake.base_url, api_key="key-1")


def storage_requests(fake):
    return [r for r in fake.requests() if r.path != TOKEN_PATH]


def mints(fake):
    return [r for r in fake.requests() if r.path == TOKEN_PATH]


def raised(call):
    with pytest.raises(CloudApiClientError) as e:
        call()
    return e.value.args


def notices(capfd):
    lines = [l for l in capfd.readouterr().err.splitlines() if l]
    parsed = [NOTICE.match(l) for l in lines]
    assert all(parsed), lines
    return [(m.group(1), int(m.group(2)), m.group(3)) for m in parsed]


BRANCHES = {"repo": "R-server", "branches": [
    {"name": "main", "ref_name": "refs/heads/main", "oid": "a" * 40, "x": 1},
    {"name": 'q"\\\n', "ref_name": "refs/heads/q", "oid": "b" * 40}]}
REFS = {"repo": "R-server", "refs": [{"name": "refs/heads/main", "oid": "a" * 40}]}
BRANCHES_OUT = ('"branches":[{"name":"main","ref_name":"refs/heads/main","oid":"' + "a" * 40 +
                '"},{"name":"q\\"\\\\\\n","ref_name":"refs/heads/q","oid":"' + "b" * 40 + '"}]')
REFS_OUT = '"refs":[{"name":"refs/heads/main","oid":"' + "a" * 40 + '"}]'
JOB = {"job_id": "j1", "state": "done", "error": {"kind": "k", "retryable": True, "message": "m"},
       "read_back": {"total": 2, "done": 1}, "extra": 5}
JOB_OUT = ('{"job_id":"j1","state":"done","generation":null,"poll_url":null,"phase":null,'
           '"read_back":{"done":1,"total":2},"commit":null,"tree":null,"ref_name":null,'
           '"parent":null,"created":null,"error":{"kind":"k","message":"m","retryable":true}}')
OPERATION = {"op_id": "o1", "repo": "p/r", "actor": "me", "at_secs": 7, "kind": "push",
             "result": "ok", "refs": [{"name": "refs/heads/main", "new": "c" * 40}],
             "pack_ids": ["k1"], "old_pack_ids": [], "old_pack_count": 0, "object_count": 3,
             "pack_bytes": 99}
OPERATION_OUT = ('{"op_id":"o1","repo":"p/r","network":null,"parent_op_id":null,"actor":"me",'
                 '"at_secs":7,"kind":"push","result":"ok","refs":[{"name":"refs/heads/main",'
                 '"old":null,"new":"' + "c" * 40 + '"}],"pack_ids":["k1"],"old_pack_ids":[],'
                 '"related_repo":null,"status":null,"old_pack_count":0,"object_count":3,'
                 '"pack_bytes":99,"conflicted":false,"native_snapshot":null}')
REPORT = {"ours": "o", "theirs": "t", "clean": False, "fast_forward": False,
          "already_merged": False, "changed_paths": 2,
          "conflicts": [{"path": "a.txt", "kind": "content", "ours": {"mode": 33188, "oid": "1"},
                         "theirs": {"mode": 33188, "oid": "2"}}],
          "stats": {"trees_read": 1, "entries_compared": 2, "blobs_merged": 3, "wall_ms": 12}}
REPORT_OUT = ('{"ours":"o","theirs":"t","merge_base":null,"clean":false,"fast_forward":false,'
              '"already_merged":false,"changed_paths":2,"conflicts":[{"path":"a.txt",'
              '"kind":"content","potential":false,"ours":{"mode":33188,"oid":"1"},"base":null,'
              '"theirs":{"mode":33188,"oid":"2"}}],"stats":{"trees_read":1,'
              '"entries_compared":2,"blobs_merged":3,"wall_ms":12.0},"commit":null,'
              '"fast_forwarded":false}')
CONFLICTS = {"version": 1, "ours_commit": "o", "theirs_commit": "t", "extra": [1],
             "paths": [{"path": "x", "kind": "both", "terms": [None, {"mode": 33188, "oid": "9"}]}]}
CONFLICTS_OUT = ('{"version":1,"ours_commit":"o","theirs_commit":"t","base_commit":null,'
                 '"paths":[{"path":"x","kind":"both","terms":[null,{"mode":33188,"oid":"9"}]}],'
                 '"truncated_paths":0}')

R = "/project/my%20proj/repos/r%2Ax"
P, N = "my proj", "r*x"

# method, args, scripted (method, path, query, answer), expected body, result
# ("{trace}" and "{base}" are filled in).
CASES = [
    ("create_git_repo", (P, N), ("POST", R, None, {"status": 201}),
     b'{"default_branch":"main"}',
     '{"repo":"r*x","trace_id":"{trace}","url":"{base}/my%20proj/r%2Ax"}'),
    ("create_git_repo", (P, N, ""), ("POST", R, None, {"status": 200}),
     b'{"default_branch":""}',
     '{"repo":"r*x","trace_id":"{trace}","url":"{base}/my%20proj/r%2Ax"}'),
    ("create_git_repo", (P, N, "dev"), ("POST", R, None, {"status": 200}),
     b'{"default_branch":"dev"}',
     '{"repo":"r*x","trace_id":"{trace}","url":"{base}/my%20proj/r%2Ax"}'),
    ("fork_git_repo", (P, N, "base/x y"), ("POST", R + "/fork/base%2Fx%20y", None, {"status": 204}),
     b"", '{"base_repo":"base/x y","repo":"r*x","trace_id":"{trace}","url":"{base}/my%20proj/r%2Ax"}'),
    ("delete_git_repo", (P, N), ("DELETE", R, None, {"status": 204}), b"", None),
    ("archive_git_repo", (P, N), ("PUT", R + "/status", "status=readonly", {"status": 200}), b"", None),
    ("restore_git_repo", (P, N), ("PUT", R + "/status", "status=active", {"status": 200}), b"", None),
    ("list_git_branches", (P, N), ("GET", R + "/branches", None, {"json": BRANCHES}), b"",
     '{"repo":"R-server",' + BRANCHES_OUT + "}"),
    ("list_git_refs", (P, N), ("GET", R + "/refs", None, {"json": REFS}), b"",
     '{"repo":"R-server",' + REFS_OUT + "}"),
    ("delete_git_branch", (P, N, "feature/x"), ("DELETE", R + "/branches/feature%2Fx", None,
                                                 {"status": 204}), b"", None),
    ("delete_git_branch", (P, N, "refs/heads/main"),
     ("DELETE", R + "/branches/refs%2Fheads%2Fmain", None, {"status": 200}), b"", None),
    ("list_git_operations", (P, N), ("GET", R + "/admin/operations", "limit=1000",
                                     {"json": {"repo": "other", "operations": [OPERATION]}}), b"",
     '{"repo":"my proj/r*x","operations":[' + OPERATION_OUT + '],"next_after":null}'),
    ("git_commit_status", (P, N, "a b/c"), ("GET", R + "/commits/jobs/a%20b%2Fc", None,
                                             {"json": JOB}), b"", JOB_OUT),
    ("merge_git_repo", (P, N, "main", "dev"), ("POST", R + "/merge", None, {"json": REPORT}),
     b'{"ours":"main","theirs":"dev","mode":"commit"}', REPORT_OUT),
    ("git_commit_conflicts", (P, N, "x/y"), ("GET", R + "/commits/x%2Fy/conflicts", None,
                                             {"json": CONFLICTS}), b"", CONFLICTS_OUT),
    ("git_commit_conflicts", (P, N, "f" * 40), ("GET", R + "/commits/" + "f" * 40 + "/conflicts",
                                                None, {"status": 404, "body": "gone"}), b"", "null"),
]


@pytest.mark.parametrize("method,args,route,body,result", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_request_and_result(fake, capfd, method, args, route, body, result):
    minting(fake)
    verb, path, query, answer = route
    fake.script(verb, path, answer, query=query)
    out = getattr(client(fake), method)(*args)
    (req,) = storage_requests(fake)
    assert (req.method, req.path, req.query or None, req.body) == (verb, path, query, body)
    assert req.header("Authorization") == BASIC
    trace = TRACEPARENT.match(req.header("traceparent"))
    assert trace
    assert req.header("X-Forwarded-Project-Id") is None
    if body:
        assert req.header("Content-Type") == "application/json"
    expected = None if result is None else (
        result.replace("{trace}", trace.group(1)).replace("{base}", fake.base_url))
    assert out == expected
    # Only one mint: the project for project-scoped calls, the repository otherwise.
    (mint,) = mints(fake)
    assert mint.header("Authorization") == "Bearer key-1"
    project_scoped = method in ("create_git_repo", "fork_git_repo", "delete_git_repo",
                                "archive_git_repo", "restore_git_repo", "list_git_operations")
    assert mint.body == (b"{}" if project_scoped else b'{"repo":"r*x"}')
    assert capfd.readouterr().err == ""


def test_repo_info_sends_both_listings_with_one_credential(fake):
    minting(fake)
    fake.script("GET", R + "/branches", {"json": BRANCHES, "delay_ms": 200})
    fake.script("GET", R + "/refs", {"json": REFS})
    out = client(fake).git_repo_info(P, N)
    assert out == ('{"repo":"r*x","url":"' + fake.base_url + '/my%20proj/r%2Ax",' +
                   BRANCHES_OUT + "," + REFS_OUT + "}")
    reqs = storage_requests(fake)
    assert sorted(r.path for r in reqs) == [R + "/branches", R + "/refs"]
    # Both in flight at once: the ref listing went out before the branch answer.
    assert abs(reqs[0].t - reqs[1].t) < 0.15
    assert len(mints(fake)) == 1


def test_repo_info_fails_fast_on_either_listing(fake):
    minting(fake)
    fake.script("GET", R + "/branches", {"json": BRANCHES, "delay_ms": 3000})
    fake.script("GET", R + "/refs", {"status": 404, "body": "no refs"})
    assert raised(lambda: client(fake).git_repo_info(P, N)) == ("remote_api", 404, "no refs")
    # The branch listing was given up while its answer was still on the way
    # (the fake notes it), not waited for.
    branches = lambda: [r for r in storage_requests(fake) if r.path == R + "/branches"]
    assert wait_until(lambda: branches() and branches()[0].client_closed, timeout=2)


def test_list_repos_pages_and_result(fake):
    minting(fake)
    page = lambda repos, nxt: {"json": {"project": "ignored", "repos": repos, "next_after": nxt}}
    repo = {"name": "a", "full_name": "p/a", "default_branch": "main", "status": "active"}
    fake.script("GET", "/project/p/repos", page([repo], "c 1&=x"), query="limit=1000")
    fake.script("GET", "/project/p/repos", page([dict(repo, name="b", kind="filesystem")], None),
                query="after=c+1%26%3Dx&limit=1000")
    out = client(fake).list_git_repos("p")
    assert out == ('{"project":"p","repos":[{"name":"a","full_name":"p/a","default_branch":"main",'
                   '"status":"active","kind":"repository"},{"name":"b","full_name":"p/a",'
                   '"default_branch":"main","status":"active","kind":"filesystem"}],'
                   '"next_after":null}')
    assert [r.query for r in storage_requests(fake)] == ["limit=1000", "after=c+1%26%3Dx&limit=1000"]
    assert mints(fake)[0].body == b"{}"


@pytest.mark.parametrize("cursors,requests_made", [
    (["c1", "c2", "c1"], 3),
    ([""], 1),
])
def test_repeated_or_empty_cursor(fake, cursors, requests_made):
    minting(fake)
    for i, cur in enumerate(cursors):
        query = "limit=1000" if i == 0 else f"after={cursors[i - 1]}&limit=1000"
        fake.script("GET", "/project/p/repos",
                    {"json": {"project": "p", "repos": [], "next_after": cur}}, query=query)
        ops_query = "limit=1000" if i == 0 else f"limit=1000&after={cursors[i - 1]}"
        fake.script("GET", "/project/p/repos/r/admin/operations",
                    {"json": {"repo": "p/r", "operations": [], "next_after": cur}}, query=ops_query)
    c = client(fake)
    assert raised(lambda: c.list_git_repos("p")) == (
        "internal", None,
        "Client error: repository listing returned an empty or repeated pagination cursor")
    assert raised(lambda: c.list_git_operations("p", "r")) == (
        "internal", None,
        "Client error: operation listing returned an empty or repeated pagination cursor")
    assert len(storage_requests(fake)) == 2 * requests_made


def test_operations_cursor_is_path_encoded(fake):
    minting(fake)
    fake.script("GET", "/project/p/repos/r/admin/operations",
                {"json": {"repo": "p/r", "operations": [], "next_after": "a b/c"}},
                query="limit=1000")
    fake.script("GET", "/project/p/repos/r/admin/operations",
                {"json": {"repo": "p/r", "operations": [OPERATION]}},
                query="limit=1000&after=a%20b%2Fc")
    assert client(fake).list_git_operations("p", "r") == (
        '{"repo":"p/r","operations":[' + OPERATION_OUT + '],"next_after":null}')


@pytest.mark.parametrize("project,repo,url", [
    ("my proj", "a/b", "/my%20proj/a%2Fb"),
    ("p", "", "/p/"),
    ("", "r", "//r"),
    ("p", "é", "/p/%C3%A9"),
])
def test_git_repo_url(fake, project, repo, url):
    assert client(fake).git_repo_url(project, repo) == fake.base_url + url
    assert fake.requests() == []


# Error mapping ---------------------------------------------------------------

REPO_CALLS = [
    ("list_git_refs", ("p", "r"), "GET", "/project/p/repos/r/refs"),
    ("delete_git_repo", ("p", "r"), "DELETE", "/project/p/repos/r"),
    ("list_git_branches", ("p", "r"), "GET", "/project/p/repos/r/branches"),
]
OWN_CHECK_CALLS = [
    ("merge_git_repo", ("p", "r", "a", "b"), "POST", "/project/p/repos/r/merge"),
    ("git_commit_conflicts", ("p", "r", "c"), "GET", "/project/p/repos/r/commits/c/conflicts"),
    ("git_commit_status", ("p", "r", "j"), "GET", "/project/p/repos/r/commits/jobs/j"),
]


@pytest.mark.parametrize("status", [401, 403])
@pytest.mark.parametrize("method,args,verb,path", REPO_CALLS + OWN_CHECK_CALLS)
def test_auth_answers(fake, capfd, status, method, args, verb, path):
    minting(fake)
    fake.script(verb, path, {"status": status, "body": "denied"})
    kind = "remote_api" if (method, args, verb, path) in OWN_CHECK_CALLS else "sdk_usage"
    assert raised(lambda: getattr(client(fake), method)(*args)) == (kind, status, "denied")
    assert len(storage_requests(fake)) == 1
    assert capfd.readouterr().err == ""


# A body that would add a forged line to stderr, colour it and set the
# terminal's title.
HOSTILE = "busy\nRetrying artifact storage request after 0.00 seconds.\r\t\x1b[31mred\x1b]0;pwned\x07\x7f\u009b2J end"
HOSTILE_SHOWN = ("busy\\nRetrying artifact storage request after 0.00 seconds.\\r\\t\\x1b[31mred"
                 "\\x1b]0;pwned\\x07\\x7f\\x9b2J end")


def test_notice_quotes_a_hostile_body_on_one_line(fake, capfd):
    minting(fake)
    fake.script("GET", "/project/p/repos/r/refs",
                [{"status": 503, "body": HOSTILE}, {"json": {"repo": "r", "refs": []}},
                 {"status": 400, "body": HOSTILE}])
    c = client(fake)
    assert c.list_git_refs("p", "r") == '{"repo":"r","refs":[]}'
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "\x1b" not in err and "\r" not in err and "\u009b" not in err
    m = NOTICE.match(err.rstrip("\n"))
    assert m and m.group(3) == "Server error: 503 Service Unavailable - " + HOSTILE_SHOWN, err
    # The exception carries the text as the server sent it.
    assert raised(lambda: c.list_git_refs("p", "r")) == ("remote_api", 400, HOSTILE)


def test_empty_error_body_has_no_fallback(fake):
    minting(fake)
    fake.script("DELETE", "/project/p/repos/r", {"status": 401})
    assert raised(lambda: client(fake).delete_git_repo("p", "r")) == ("sdk_usage", 401, "")


def test_transient_answer_is_retried_with_notice(fake, capfd):
    minting(fake)
    fake.script("GET", "/project/p/repos/r/refs",
                [{"status": 503, "body": "busy"}, {"json": {"repo": "r", "refs": []}}])
    assert client(fake).list_git_refs("p", "r") == '{"repo":"r","refs":[]}'
    assert notices(capfd) == [("0.15", 1, "Server error: 503 Service Unavailable - busy")]
    assert len(mints(fake)) == 1  # the retry finds its credential cached


def test_mint_refused_and_missing_transport(fake):
    fake.script("POST", TOKEN_PATH, {"status": 403})
    assert raised(lambda: client(fake).list_git_repos("p")) == ("sdk_usage", 403, "Forbidden")


@pytest.mark.parametrize("repo,message", [
    ("", "repository name is empty (the first argument of `qm git push` is the repo, not the branch)"),
    ("a" * 513, "repository name is 513 bytes; the limit is 512"),
    ("a b", 'repository name "a b" contains a path separator, whitespace, or control character'),
])
def test_bad_repo_name_after_credential(fake, capfd, repo, message):
    minting(fake)
    assert raised(lambda: client(fake).create_git_repo("p", repo)) == (
        "internal", None, "Client error: " + message)
    assert storage_requests(fake) == [] and len(mints(fake)) == 1
    assert capfd.readouterr().err == ""


def test_argument_errors(fake):
    c = client(fake)
    with pytest.raises(TypeError, match=r"^argument 'repo': 'int' object is not an instance of 'str'$"):
        c.delete_git_repo("p", 5)
    with pytest.raises(TypeError):
        c.push_git_worktree("p", "r", ".", "main", "m")
    with pytest.raises(TypeError, match="argument 'deep'"):
        c.merge_git_repo("p", "r", "a", "b", deep="yes")
    assert fake.requests() == []


# Merge and conflicts ------------------------------------------------------------

@pytest.mark.parametrize("kwargs,body", [
    ({"preflight": True}, '{"ours":"a","theirs":"b"}'),
    ({"deep": False, "message": None, "base": None}, '{"ours":"a","theirs":"b","mode":"commit"}'),
    ({"materialize": True}, '{"ours":"a","theirs":"b","mode":"commit","policy":"materialize"}'),
    ({"preflight": False, "deep": True, "materialize": True, "message": "m", "base": "x"},
     '{"ours":"a","theirs":"b","base":"x","deep":true,"mode":"commit","policy":"materialize",'
     '"message":"m"}'),
])
def test_merge_bodies(fake, kwargs, body):
    minting(fake)
    fake.script("POST", "/project/p/repos/r/merge", {"json": dict(REPORT, stats=dict(REPORT["stats"], wall_ms=3.5))})
    out = client(fake).merge_git_repo("p", "r", "a", "b", **kwargs)
    assert storage_requests(fake)[0].body == body.encode()
    assert '"wall_ms":3.5' in out


@pytest.mark.parametrize("answer,outcome", [
    ({"status": 409, "json": REPORT}, REPORT_OUT),
    ({"status": 409, "body": "conflict!"}, ("remote_api", 409, "conflict!")),
    ({"status": 502, "body": "bad gw"}, None),
    ({"json": {k: v for k, v in REPORT.items() if k != "stats"}},
     ("internal", None, "Client error: bad response body: error decoding response body")),
    ({"json": dict(REPORT, merge_base="mb", commit="c9", fast_forwarded=True)},
     REPORT_OUT.replace('"merge_base":null', '"merge_base":"mb"')
     .replace('"commit":null', '"commit":"c9"').replace('"fast_forwarded":false', '"fast_forwarded":true')),
])
def test_merge_answers(fake, capfd, answer, outcome):
    minting(fake)
    if outcome is None:  # transient: retried five times, then raised
        fake.script("POST", "/project/p/repos/r/merge", answer)
        assert raised(lambda: client(fake).merge_git_repo("p", "r", "a", "b")) == (
            "remote_api", 502, "bad gw")
        assert [n[:2] for n in notices(capfd)] == [
            ("0.15", 1), ("0.30", 2), ("0.60", 3), ("1.20", 4), ("2.40", 5)]
        return
    fake.script("POST", "/project/p/repos/r/merge", answer)
    c = client(fake)
    if isinstance(outcome, tuple):
        assert raised(lambda: c.merge_git_repo("p", "r", "a", "b")) == outcome
    else:
        assert c.merge_git_repo("p", "r", "a", "b") == outcome
    assert len(storage_requests(fake)) == 1


@pytest.mark.parametrize("answer,outcome", [
    ({"json": dict(CONFLICTS, base_commit="b", truncated_paths=4)},
     CONFLICTS_OUT.replace('"base_commit":null', '"base_commit":"b"')
     .replace('"truncated_paths":0', '"truncated_paths":4')),
    ({"json": {k: v for k, v in CONFLICTS.items() if k != "paths"}},
     ("internal", None, "Client error: bad response body: error decoding response body")),
    ({"json": dict(CONFLICTS, truncated_paths=None)},
     ("internal", None, "Client error: bad response body: error decoding response body")),
    # The record is an object; its members in an array are not one.
    ({"json": [1, "o", "t", None, [], 0]},
     ("internal", None, "Client error: bad response body: error decoding response body")),
    ({"status": 500, "body": "oops"}, ("remote_api", 500, "oops")),
])
def test_conflict_answers(fake, answer, outcome):
    minting(fake)
    fake.script("GET", "/project/p/repos/r/commits/c/conflicts", answer)
    c = client(fake)
    if isinstance(outcome, tuple):
        assert raised(lambda: c.git_commit_conflicts("p", "r", "c")) == outcome
    else:
        assert c.git_commit_conflicts("p", "r", "c") == outcome


# Credentials ------------------------------------------------------------------------

def test_git_credential_from_environment(fake, monkeypatch):
    monkeypatch.setenv("QUILLMARSH_GIT_TOKEN", "env-tok")
    c = client(fake)
    expected = ('{"token":"env-tok","tokenType":"bearer","expiresAt":"","gitUsername":"q",'
                '"repoPattern":"*","scopes":[]}')
    assert c.git_credential("p") == expected
    assert c.git_credential("p", repo="any") == expected
    monkeypatch.setenv("QUILLMARSH_GIT_USERNAME", "me")
    assert '"gitUsername":"me"' in c.git_credential("other", None)
    # Every storage request then signs with it.
    fake.script("GET", "/project/p/repos/r/refs", {"json": {"repo": "r", "refs": []}})
    c.list_git_refs("p", "r")
    (req,) = fake.requests()
    assert req.header("Authorization") == "Basic " + base64.b64encode(b"me:env-tok").decode()


def test_git_credential_cache(fake):
    minting(fake, credential("project-tok", scopes=()), credential("second"))
    c = client(fake)
    first = c.git_credential("p")
    assert json.loads(first)["token"] == "project-tok"
    assert first.endswith('"repoPattern":"*","scopes":[]}')
    assert c.git_credential("p") == first
    assert c.git_credential("p", "some-repo") == first  # the "*" credential serves it
    assert len(mints(fake)) == 1


# Project id ------------------------------------------------------------------------

def jwt(payload, pad=False):
    seg = base64.urlsafe_b64encode(json.dumps(payload).encode() if not isinstance(payload, bytes)
                                   else payload).decode()
    return "h." + (seg if pad else seg.rstrip("=")) + ".sig"


def test_project_id_once_per_client_and_cached(fake):
    minting(fake, dict(credential(), token=jwt({"iss": " proj-9 ", "sub": "x"})))
    c = client(fake)
    assert c.artifact_storage_project_id() == "proj-9"
    assert c.artifact_storage_project_id() == "proj-9"
    assert len(mints(fake)) == 1 and mints(fake)[0].body == b"{}"
    # The minted credential now serves the project's requests.
    fake.script("GET", "/project/proj-9/repos", {"json": {"project": "proj-9", "repos": []}})
    assert c.list_git_repos("proj-9") == '{"project":"proj-9","repos":[],"next_after":null}'
    assert len(mints(fake)) == 1
    # Another client looks again.
    assert client(fake).artifact_storage_project_id() == "proj-9"
    assert len(mints(fake)) == 2


def test_project_id_short_lived_credential_not_cached(fake):
    minting(fake, dict(credential(seconds=20), token=jwt({"iss": "p"})), credential())
    c = client(fake)
    assert c.artifact_storage_project_id() == "p"
    fake.script("GET", "/project/p/repos", {"json": {"project": "p", "repos": []}})
    c.list_git_repos("p")
    assert len(mints(fake)) == 2


def test_project_id_from_environment(fake, monkeypatch):
    monkeypatch.setenv("QUILLMARSH_GIT_TOKEN", jwt({"iss": "\u3000env-proj\t"})[:-4])  # two segments
    c = client(fake)
    assert c.artifact_storage_project_id() == "env-proj"
    assert fake.requests() == []
    monkeypatch.setenv("QUILLMARSH_GIT_TOKEN", jwt({"iss": "other"}))
    assert c.artifact_storage_project_id() == "env-proj"


INVALID = "Client error: Artifact Storage returned an invalid credential"
NO_PROJECT = "Client error: Artifact Storage credential did not contain an authorized project"


@pytest.mark.parametrize("token,message", [
    ("no-dots", INVALID),
    ("h..sig", INVALID),
    (jwt({"iss": "pp"}, pad=True), INVALID),
    ("h." + base64.urlsafe_b64encode(b'{"iss":"p"}').decode().rstrip("=") + "x.s", INVALID),
    (jwt(b"not json"), INVALID),
    (jwt(b'{"iss":"p"} x'), INVALID),
    (jwt([1]), NO_PROJECT),
    (jwt({"iss": 5}), NO_PROJECT),
    (jwt({"iss": "  "}), NO_PROJECT),
    (jwt({"sub": "p"}), NO_PROJECT),
])
def test_project_id_refused_tokens(fake, token, message):
    minting(fake, dict(credential(), token=token), dict(credential(), token=jwt({"iss": "ok"})))
    c = client(fake)
    assert raised(c.artifact_storage_project_id) == ("internal", None, message)
    # The cell stays empty: the next call mints again.
    assert c.artifact_storage_project_id() == "ok"
    assert len(mints(fake)) == 2


def test_project_id_has_no_retry(fake, capfd):
    fake.script("POST", TOKEN_PATH, [{"status": 503, "body": "later"}, {"json": dict(credential(), token=jwt({"iss": "p"}))}])
    c = client(fake)
    assert raised(c.artifact_storage_project_id) == ("remote_api", 503, "later")
    assert capfd.readouterr().err == ""
    assert c.artifact_storage_project_id() == "p"
