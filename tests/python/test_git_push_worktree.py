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
