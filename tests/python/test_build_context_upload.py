"""The build context of a builder-sandbox build, end to end against the fake.

Each case lays out a context directory, builds from it, and compares what the
fake's builder daemon really unpacked with GNU tar in its temporary root, the
archive that went up as Python's tarfile reads it, and the status lines of
the context steps.
"""

import io
import os
import shutil
import tarfile

import pytest

import _cloud_sdk

BUILD_DIR = "/var/lib/quillmarsh/rootfs-builder/build"
PREPARED = {
    "buildId": "bld-1",
    "snapshotId": "snap-1",
    "rootfsNodeKind": "base",
    "builder": {"image": "builder:1", "command": "qm-rootfs-build",
                "cpus": 1, "memoryMb": 1024, "diskMb": 4096},
    "parent": None,
    "snapshotRelPath": "snapshots/snap-1",
}
GRANT = {"uri": "https://store.example/snapshots/snap-1?sig=abc", "method": "PUT"}
LONG = "deep/" + "n" * 145  # 150 bytes


@pytest.fixture
def world(fake, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("DOCKER_CONFIG", raising=False)
    monkeypatch.delenv("QUILLMARSH_SANDBOX_PROXY_URL", raising=False)
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    root = tmp_path / "root"
    root.mkdir()
    fake.control("POST", "world", {"enabled": True})
    fake.control("POST", "builder", {"root": str(root)})
    fake.script("POST", "/platform/v1/sandbox-template-builds", {"json": PREPARED})
    fake.script("POST", "/platform/v1/sandbox-template-builds/bld-1/complete",
                {"json": {"id": "tpl-1", "name": "app"}})
    fake.script("POST", "/api/v1/blob/sign", {"json": GRANT})
    yield root
    fake.control("POST", "builder", {})


def build(fake, context, events):
    return _cloud_sdk.build_sandbox_image(
        fake.base_url, "tok-1", str(context / "Dockerfile"), emit=events.append)


def unpacked(root):
    base = root / (BUILD_DIR.lstrip("/") + "/context")
    found = {}
    for dirpath, _, files in os.walk(base):
        for f in files:
            p = os.path.join(dirpath, f)
            found[os.path.relpath(p, base)] = open(p, "rb").read()
    return found


def lay_out(context, files, links=()):
    for rel, data in files.items():
        p = context / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    for rel, target in links:
        os.symlink(target, context / rel)


CASES = [
    pytest.param(
        {"Dockerfile": b"FROM alpine\n", ".dockerignore": b"*.log\n!keep.log\nbuild/\n/tmp\n",
         "x/keep.log": b"k", "x/y.log": b"y", "build/out": b"o", "src/tmp/a": b"a",
         "tmp/b": b"b"},
        (),
        {"Dockerfile", ".dockerignore", "x/keep.log", "src/tmp/a"},
        id="dockerignore"),
    pytest.param(
        {"Dockerfile": b"FROM alpine\n", LONG: b"long"},
        (),
        {"Dockerfile", LONG},
        id="long-name"),
    pytest.param(
        {"Dockerfile": b"FROM alpine\n", "real/f": b"f"},
        (("to_dir", "real"), ("to_file", "real/f")),
        {"Dockerfile", "real/f"},
        id="symlinks"),
]


@pytest.mark.parametrize("files, links, expected", CASES)
def test_context_reaches_the_builder(fake, world, tmp_path, files, links, expected):
    context = tmp_path / "ctx"
    lay_out(context, files, links)
    events = []
    build(fake, context, events)

    got = unpacked(world)
    assert set(got) == expected
    for name in expected:
        assert got[name] == files[name]

    [put] = [r for r in fake.requests()
             if r.method == "PUT" and r.query.endswith("context.tar.gz")]
    with tarfile.open(fileobj=io.BytesIO(put.body), mode="r:gz") as t:
        members = {m.name: m for m in t.getmembers()}
    assert set(members) == expected
    for name, m in members.items():
        st = os.lstat(context / name)
        assert (m.mode, m.uid, m.gid, m.mtime, m.size) == (
            st.st_mode, st.st_uid, st.st_gid, int(st.st_mtime), st.st_size)

    statuses = [e["message"] for e in events if e["type"] == "status"]
    first = statuses.index(f"Creating build context archive from {context}...")
    last = statuses.index("Build context extracted; removed remote archive")
    steps = statuses[first:last + 1]
    if links:
        assert steps[1].startswith("Skipping 2 symlink(s) in the build context "
                                   "(symlinks are never uploaded): ")
        assert sorted(steps[1].split(": ", 1)[1].split(", ")) == ["to_dir", "to_file"]
    else:
        assert not any(s.startswith("Skipping ") for s in steps)
    total = sum(len(files[n]) for n in expected)
    assert f"Build context: {len(expected)} files, {total} B uncompressed, " \
           f"{len(put.body)} B compressed" in steps
    assert steps[-2] == "Untarring build context archive in builder sandbox..."
    assert not (world / BUILD_DIR.lstrip("/") / "context.tar.gz").exists()
    assert os.listdir(tmp_path / "tmp") == []


def test_missing_context_directory_fails_before_any_upload(fake, world, tmp_path):
    # A given context directory counts only with the Dockerfile given as text.
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        _cloud_sdk.build_sandbox_image(fake.base_url, "tok-1", str(tmp_path / "Dockerfile"),
                                       dockerfile_text="FROM alpine\n",
                                       context_dir=str(tmp_path / "absent"))
    assert e.value.args[0] == "sandbox_image_build"
    assert e.value.args[2].startswith(f"Local build context not found: {tmp_path / 'absent'} "
                                      "(builder sandbox: ")
    assert not [r for r in fake.requests() if r.method == "PUT"]
    assert os.listdir(tmp_path / "tmp") == []


def test_names_that_are_not_utf8_arrive_with_replacement_characters(fake, world, tmp_path):
    context = tmp_path / "ctx"
    lay_out(context, {"Dockerfile": b"FROM alpine\n", os.fsdecode(b"sub/n\xff.txt"): b"raw",
                      os.fsdecode(b"app/..\xff"): b"dots"})
    build(fake, context, [])
    assert unpacked(world) == {"Dockerfile": b"FROM alpine\n", "sub/n\ufffd.txt": b"raw",
                               "app/..\ufffd": b"dots"}


@pytest.mark.parametrize("names, archive_name", [
    ((b"n\xfe", b"n\xff"), "n\ufffd"),
    ((b"app/caf\xe9.txt", b"app/caf\xe8.txt"), "app/caf\ufffd.txt"),
    ((b"caf\xe9/x", b"caf\xe8/x"), "caf\ufffd/x"),
])
def test_two_names_of_one_archive_name_fail(fake, world, tmp_path, names, archive_name):
    context = tmp_path / "ctx"
    lay_out(context, {"Dockerfile": b"FROM alpine\n", os.fsdecode(names[0]): b"1",
                      os.fsdecode(names[1]): b"2"})
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        build(fake, context, [])
    message = e.value.args[2]
    assert f"both map to the archive name '{archive_name}'" in message
    # Both files are named, told apart by their bytes, first the one the listing gave first.
    shown = ['"' + "".join(chr(b) if b < 0x80 else "\\x{%02x}" % b
                           for b in os.fsencode(context) + b"/" + n) + '"' for n in names]
    assert f"Build context files {shown[0]} and {shown[1]}" in message or \
        f"Build context files {shown[1]} and {shown[0]}" in message
    assert not [r for r in fake.requests() if r.method == "PUT"]
