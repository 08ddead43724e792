"""push_git_worktree end to end against the fake's storage world: the files
git would track reach the service with their modes and git blob ids, ignored
paths stay home, and what cannot be pushed fails before anything is sent."""
import json
import os
import subprocess

import pytest

from _cloud_sdk import CloudApiClient, CloudApiClientError

from test_git_methods import TOKEN_PATH, credential, raised

KEYS = ["commit", "tree", "ref_name", "created", "files", "bytes_total", "chunks_total",
        "chunks_uploaded", "bytes_uploaded", "file_blob_oids"]


@pytest.fixture(autouse=True)
def _isolated_git(monkeypatch, tmp_path):
    monkeypatch.delenv("QUILLMARSH_GIT_TOKEN", raising=False)
    for name in ("home", "xdg"):
        (tmp_path / name).mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")


@pytest.fixture
def storage(fake):
    fake.control("POST", "storage", {"enabled": True})
    fake.script("POST", TOKEN_PATH, {"json": credential()})
    return fake


def hash_object(data):
    return subprocess.run(["git", "hash-object", "--stdin"], input=data, check=True,
                          capture_output=True).stdout.decode().strip()


def make_tree(root):
    files = {
        "a.txt": (b"alpha\n", 0o644),
        "run.sh": (b"#!/bin/sh\necho hi\n", 0o755),
        "odd": (b"x", 0o601),
        "sub/big.bin": (bytes(range(256)) * 64, 0o644),
        ".env": (b"KEY=1\n", 0o600),
        ".gitignore": (b"*.log\nbuild/\n", 0o644),
        "x.log": (b"ignored", 0o644),
        "build/out": (b"ignored too", 0o644),
        ".git/config": (b"", 0o644),
    }
    for rel, (data, mode) in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.chmod(path, mode)
    os.symlink("a.txt", root / "link")
    return files


def test_push_sends_what_git_tracks(storage, tmp_path):
    root = tmp_path / "w"
    files = make_tree(root)
    c = CloudApiClient(storage.base_url, api_key="k")
    out = c.push_git_worktree("p", "r", str(root), "main", "first push", None)
    result = json.loads(out)
    assert list(result) == KEYS
    assert out == json.dumps(result, separators=(",", ":"))
    expected = {rel: hash_object(data) for rel, (data, _) in files.items()
                if rel not in ("x.log", "build/out", ".git/config")}
    expected["link"] = hash_object(b"a.txt")
    assert dict(result["file_blob_oids"]) == expected
    assert result["files"] == len(expected)

    state = storage.control("GET", "storage")
    assert state["violations"] == []
    (commit,) = state["commits"]
    assert commit["branch"] == "main" and commit["message"] == "first push"
    assert commit["expect_oid"] is None
    sent = {path: (f["blob"], f["mode"]) for path, f in commit["files"].items()}
    assert not any(f["delete"] for f in commit["files"].values())
    assert set(sent) == set(expected)
    assert {p: m for p, (_, m) in sent.items()} == {
        ".env": "100644", ".gitignore": "100644", "a.txt": "100644", "odd": "100755",
        "run.sh": "100755", "sub/big.bin": "100644", "link": "120000"}
    assert {p: o for p, (o, _) in sent.items()} == expected
    for r in storage.requests():
        if r.path != TOKEN_PATH and not r.path.startswith("/objects/"):
            assert (r.header("Authorization") or "").startswith("Basic ")


def test_expected_commit_reaches_the_commit(storage, tmp_path):
    (tmp_path / "w").mkdir()
    (tmp_path / "w" / "f").write_bytes(b"1")
    c = CloudApiClient(storage.base_url, api_key="k")
    c.push_git_worktree("p", "r", str(tmp_path / "w"), "dev", "m", expect_oid="e" * 40)
    (commit,) = storage.control("GET", "storage")["commits"]
    assert commit["expect_oid"] == "e" * 40 and commit["branch"] == "dev"


@pytest.mark.parametrize("layout", ["empty", "all ignored", "only .git", "a file"])
def test_nothing_to_push(storage, tmp_path, capfd, layout):
    root = tmp_path / "w"
    root.mkdir()
    if layout == "all ignored":  # "*" covers the ignore file itself too
        (root / ".gitignore").write_text("*\n")
        (root / "x").write_text("x")
    elif layout == "only .git":
        (root / ".git").mkdir()
        (root / ".git" / "HEAD").write_text("ref")
    elif layout == "a file":
        root.rmdir()
        root.write_text("plain")
    c = CloudApiClient(storage.base_url, api_key="k")
    args = raised(lambda: c.push_git_worktree("p", "r", str(root), "main", "m", None))
    assert args == ("internal", None, "Client error: no files found under the Git worktree")
    assert [r.path for r in storage.requests()] == [TOKEN_PATH]
    assert capfd.readouterr().err == ""


def test_missing_root(storage, tmp_path):
    root = str(tmp_path / "nope")
    c = CloudApiClient(storage.base_url, api_key="k")
    assert raised(lambda: c.push_git_worktree("p", "r", root, "main", "m", None)) == (
        "internal", None,
        f"Client error: {root}: IO error for operation on {root}: No such file or directory (os error 2)")
    assert [r.path for r in storage.requests()] == [TOKEN_PATH]


# One .gitignore line per row, the paths it must ignore and the paths it must
# keep. The push and the installed git must both decide every path so.
IGNORE_RULES = [
    # each POSIX class alone; "space" is git's own: no vertical tab or form feed
    ("f[[:alnum:]]", ["fa", "fZ", "f7"], ["f_", "f.", "f\u00e9"]),
    ("f[[:alpha:]]", ["fa", "fZ"], ["f7", "f_"]),
    ("f[[:blank:]]", ["f ", "f\t"], ["f\x0b", "fb"]),
    ("f[[:cntrl:]]", ["f\x01", "f\x1f", "f\x7f", "f\t"], ["f ", "fa"]),
    ("f[[:digit:]]", ["f0", "f9"], ["fa", "f\u0663"]),
    ("f[[:graph:]]", ["f!", "f~", "fa"], ["f ", "f\x7f"]),
    ("f[[:lower:]]", ["fa", "fz"], ["fA", "f\u00e9"]),
    ("f[[:print:]]", ["f ", "f~"], ["f\x7f", "f\t"]),
    ("f[[:punct:]]", ["f!", "f_", "f~", "f["], ["fa", "f0", "f "]),
    ("f[[:space:]]", ["f ", "f\t", "f\r", "f\n"], ["f\x0b", "f\x0c", "fs"]),
    ("f[[:upper:]]", ["fA", "fZ"], ["fa"]),
    ("f[[:xdigit:]]", ["f0", "fa", "fF"], ["fg", "fG"]),
    # classes in sequence, beside ranges and single bytes, and look-alikes
    ("*.log.[[:digit:]]", ["a.log.1", "b/c.log.9"], ["a.log.x", "a.log.10", "a.log"]),
    ("[[:alpha:]][[:digit:]][[:upper:]]", ["a1B"], ["a1b", "11B", "aB1"]),
    ("g[a-c[:digit:]x-z]", ["ga", "gc", "g5", "gy"], ["gd", "gw", "g-", "g["]),
    ("h[[:digit:][:upper:]_]", ["h1", "hQ", "h_"], ["ha", "h-"]),
    ("h[[:digit:]-z]", ["h5", "h-", "hz"], ["hy"]),
    ("k[:digit:]", ["kd", "k:"], ["k1", "k]"]),
    ("k[[:a]", ["k[", "k:", "ka"], ["kb"]),
    # negated sets, "]" first, and the byte before "-"
    ("n[![:digit:]]", ["na", "n_"], ["n1", "n\u00e9"]),
    ("n[^a-c]", ["nd", "n-"], ["na", "nc"]),
    ("n[!]a]", ["nb"], ["n]", "na"]),
    ("m[]a]", ["m]", "ma"], ["mb"]),
    ("m[]-a]", ["m]", "m^", "m_", "ma"], ["m-", "mb"]),
    ("m[a-]", ["ma", "m-"], ["mb"]),
    ("m[z-a]", ["mz"], ["ma", "mm"]),
    ("m[a-c-e]", ["mb", "m-", "me"], ["md"]),
    # backslash escapes inside brackets
    ("e[\\-_]", ["e-", "e_"], ["e\\", "ea"]),
    ("e[\\]]", ["e]"], ["e\\"]),
    ("e[\\1-\\3]", ["e1", "e2", "e3"], ["e4", "e\\"]),
    ("e[[-\\]]", ["e[", "e\\", "e]"], ["e-", "ea"]),
    ("e[\\!a]", ["e!", "ea"], ["eb"]),
    ("e[a\\-z]", ["ea", "e-", "ez"], ["eb"]),
    # one byte per step, not one character
    ("u?", ["ux"], ["u\u00e9"]),
    ("u??", ["u\u00e9", "uxy"], ["ux"]),
    ("v[\u00e9][\u00e9]", ["v\u00e9"], ["v\u00e8"]),
    # brackets git cannot parse: the line matches nothing
    ("ab[", [], ["ab[", "ab"]),
    ("a[]b", [], ["a[]b", "a]b", "ab"]),
    ("[[::]ab]", [], ["[[::]ab]", "[ab]", "a", "ab]"]),
    ("[\\]", [], ["[\\]", "\\", "]"]),
    ("k[[:digit:]", [], ["k[[:digit:]", "k1"]),
    ("k[[:digits:]]", [], ["k[[:digits:]]", "k1", "ks"]),
    ("k[[:DIGIT:]]", [], ["k1"]),
    ("k[!]", [], ["k!", "k]", "k[!]"]),
    ("k[a-", [], ["ka", "k-", "k[a-"]),
    ("k[a\\", [], ["ka", "k\\"]),
    ("k[a-\\]", [], ["ka", "k]"]),
    ("j[[:alpha:]][", [], ["ja[", "ja"]),
    # runs of stars
    ("***/x", ["x", "a/x", "a/b/x"], ["xa"]),
    ("a/***", ["a/b", "a/c/d"], ["ab"]),
    ("**\\/b", ["x/b", "x/y/b"], ["b"]),
    ("foo**/bar", ["foo/bar", "foox/bar"], ["foobar", "fooa/b/bar"]),
]

# git 2.39 reads a "**" that follows literal text as if it began the pattern,
# so "foo**/bar" ignores "foobar" and "fooa/b/bar". Later git reads it as
# "foo*/bar", and so does the push: these paths are left out of the
# comparison with the installed git only.
OLD_GIT_DIFFERS = {("foo**/bar", "foobar"), ("foo**/bar", "fooa/b/bar")}


def git_out(root, *args, stdin=None, ok=(0,)):
    run = subprocess.run(["git", *args], cwd=root, input=stdin, capture_output=True)
    assert run.returncode in ok, run.stderr
    return run.stdout


@pytest.mark.parametrize("rule, ignored, kept", IGNORE_RULES, ids=[r[0] for r in IGNORE_RULES])
def test_ignore_rules_decide_as_git_does(storage, tmp_path, rule, ignored, kept):
    root = tmp_path / "w"
    root.mkdir()
    git_out(root, "init", "-q", ".")
    (root / ".gitignore").write_bytes(rule.encode() + b"\n")
    for rel in ignored + kept:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(b"x")
    c = CloudApiClient(storage.base_url, api_key="k")
    c.push_git_worktree("p", "r", str(root), "main", "m", None)
    (commit,) = storage.control("GET", "storage")["commits"]
    assert sorted(commit["files"]) == sorted(kept + [".gitignore"])

    compared = [p for p in ignored + kept if (rule, p) not in OLD_GIT_DIFFERS]
    listed = git_out(root, "ls-files", "-co", "--exclude-standard", "-z").decode().split("\0")
    assert sorted(p for p in listed if p in compared) == sorted(p for p in kept if p in compared)
    # The rule itself, on line 1, decides each ignored path; nothing decides a kept one.
    out = git_out(root, "check-ignore", "--no-index", "-v", "-n", "-z", "--stdin",
                  stdin="".join(p + "\0" for p in compared).encode(), ok=(0, 1))
    fields = out.decode().split("\0")
    verdicts = {fields[k + 3]: tuple(fields[k:k + 3]) for k in range(0, len(fields) - 1, 4)}
    assert verdicts == {p: ((".gitignore", "1", rule) if p in ignored else ("", "", ""))
                        for p in compared}
