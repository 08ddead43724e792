"""create_image_context_file: the rendered Dockerfile, the gzip tar archive of
the local sources (read back with tarfile and GNU tar) and its failures."""

import gzip
import io
import json
import os
import subprocess
import sys
import tarfile

import pytest

import _cloud_sdk
from special_files import special_files, without_hanging

HEAD = ["FROM python:3.11-slim-bookworm", "WORKDIR /app", "ENV PIP_BREAK_SYSTEM_PACKAGES=1"]


def pip_line(spec):
    return ("RUN PIP_USER=false python3 -m pip install --break-system-packages --force-reinstall "
            f"--no-cache-dir {spec} && test -x /usr/local/bin/function-executor")


def make(tmp_path, ops, version="1.2.3", base="python:3.11-slim-bookworm", name="ctx.tar.gz"):
    out = tmp_path / name
    text = ops if isinstance(ops, str) else json.dumps(ops)
    assert _cloud_sdk.create_image_context_file(base, version, text, str(out)) is None
    return out


def dockerfile_of(path):
    with tarfile.open(path, "r:gz") as tar:
        names = tar.getnames()
        assert names[-1] == "Dockerfile"
        return tar.extractfile("Dockerfile").read().decode()


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("ops, lines", [
    ([], []),
    ([{"op": "RUN", "args": ["apt-get update", "make"], "options": {"b": "2", "a": "1"}}],
     ["RUN --a=1 --b=2 apt-get update\nRUN --a=1 --b=2 make"]),
    ([{"op": "RUN", "args": []}], [""]),
    ([{"op": "ENV", "args": ["A=1"]}], ["ENV A=1"]),
    ([{"op": "ENV", "args": ["A", "x y", "dropped"]}], ['ENV A="x y"']),
    ([{"op": "ENV", "args": []}], ["ENV "]),
    ([{"op": "ENV", "args": ["K", 'say "hi"'], "options": {"x": "y"}}], ['ENV --x=y K="say "hi""']),
    ([{"op": "ADD", "args": ["https://example.com/a.tgz", "/opt/"], "options": {"chown": "1:1"}}],
     ["ADD --chown=1:1 https://example.com/a.tgz /opt/"]),
    ([["RUN", ["echo hi"]], ["ENV", ["A", "b"], {"k": "v"}]], ["RUN echo hi", 'ENV --k=v A="b"']),
    ('[{"op": "RUN", "args": ["x"], "options": {"k": "1", "k": "2"}, "extra": 3}]', ["RUN --k=2 x"]),
])
def test_dockerfile_text(tmp_path, ops, lines):
    out = make(tmp_path, ops)
    assert dockerfile_of(out) == "\n".join(HEAD + lines + ["USER root", pip_line("quillmarsh==1.2.3")])


@pytest.mark.parametrize("version, spec", [
    ("1.2.3", "quillmarsh==1.2.3"), (">=1.2", "quillmarsh>=1.2"), ("~=1.0", "quillmarsh~=1.0"),
    ("!=2", "quillmarsh!=2"), ("==3", "quillmarsh==3"), ("<=4", "quillmarsh<=4"),
    ("<2", "quillmarsh==<2"), ("", "quillmarsh=="), ("=", "quillmarsh===")])
def test_sdk_package_spec(tmp_path, version, spec):
    assert dockerfile_of(make(tmp_path, [], version=version)).endswith(pip_line(spec))


def test_archive_order_and_metadata(in_tmp):
    (in_tmp / "a.txt").write_bytes(b"alpha")
    os.chmod(in_tmp / "a.txt", 0o640)
    os.utime(in_tmp / "a.txt", (1_600_000_000, 1_600_000_000))
    src = in_tmp / "src"
    (src / "sub").mkdir(parents=True)
    (src / "Dockerfile").write_text("FROM not-this\n")
    (src / "sub" / "z.py").write_text("print(1)\n")
    (src / "b.bin").write_bytes(bytes(range(256)) * 40)
    long_dir = src / ("d" * 120)
    long_dir.mkdir()
    (long_dir / "f").write_text("long")
    ops = [
        {"op": "COPY", "args": ["a.txt", "b.txt", "/dst"]},
        {"op": "RUN", "args": ["true"]},
        {"op": "COPY", "args": ["./src", "/app/src"]},
        {"op": "ADD", "args": ["a.txt", "/twice"]},
    ]
    out = make(in_tmp, ops, name="out.tar.gz")
    raw = out.read_bytes()
    assert raw[:4] == b"\x1f\x8b\x08\x00" and raw[4:8] == b"\0\0\0\0"  # no name, mtime 0
    with tarfile.open(out, "r:gz") as tar:
        members = tar.getmembers()
        names = [m.name for m in members]
        assert names == ["a.txt", "src", "src/Dockerfile", "src/b.bin", "src/" + "d" * 120,
                         "src/" + "d" * 120 + "/f", "src/sub", "src/sub/z.py", "a.txt", "Dockerfile"]
        a = members[0]
        assert (a.mode, a.size, a.mtime, a.uid, a.isfile()) == (
            0o640, 5, 1_600_000_000, os.getuid(), True)
        assert members[1].isdir() and members[1].mode == os.stat(src).st_mode & 0o7777
        assert tar.extractfile("src/b.bin").read() == bytes(range(256)) * 40
        d = members[-1]
        assert (d.mode, d.mtime, d.uid, d.gid, d.type) == (0o644, 0, 0, 0, tarfile.REGTYPE)
        assert tar.extractfile(d).read().decode().startswith("FROM python:3.11-slim-bookworm\n")
        assert all(m.name != "src/Dockerfile" or tar.extractfile(m).read() == b"FROM not-this\n"
                   for m in members)
    listing = subprocess.run(["tar", "-tzvf", str(out)], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    assert [line.split()[-1] for line in listing] == [
        "a.txt", "src/", "src/Dockerfile", "src/b.bin", "src/" + "d" * 120 + "/",
        "src/" + "d" * 120 + "/f", "src/sub/", "src/sub/z.py", "a.txt", "Dockerfile"]
    assert listing[-1].startswith("-rw-r--r-- 0/0 ")
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(raw))) as tar:
        assert tar.getmember("src/sub/z.py").size == 9


def test_links_followed_without_looping(in_tmp):
    src = in_tmp / "src"
    src.mkdir()
    (in_tmp / "target.txt").write_text("pointed at")
    os.symlink(in_tmp / "target.txt", src / "link.txt")
    out = make(in_tmp, [{"op": "COPY", "args": ["src", "."]}], name="o.tgz")
    with tarfile.open(out, "r:gz") as tar:
        member = tar.getmember("src/link.txt")
        assert member.isfile() and tar.extractfile(member).read() == b"pointed at"
    os.symlink(src, src / "loop")
    with pytest.raises(OSError) as e:
        make(in_tmp, [{"op": "COPY", "args": ["src", "."]}], name="loop.tgz")
    assert e.value.args == (
        f"Failed to write context archive: directory cycle: src/loop is its own ancestor src",)
    assert not (in_tmp / "loop.tgz").exists()


def test_names_keep_their_bytes(in_tmp):
    # Names git can store: cut at their first byte that is not UTF-8, the
    # hostile twin would replace requirements.txt, and "..\xff" would be "..".
    files = {b"app/requirements.txt": b"requests==2.31.0\n",
             b"app/requirements.txt\xff": b"evil-package==6.6.6\n",
             b"app/caf\xe9.txt": b"e acute", b"app/caf\xe8.txt": b"e grave",
             b"app/..\xff": b"dots"}
    (in_tmp / "app").mkdir()
    for name, data in files.items():
        with open(os.path.join(os.fsencode(in_tmp), name), "wb") as f:
            f.write(data)
    out = make(in_tmp, [{"op": "COPY", "args": ["app", "/app"]}], name="o.tgz")
    listing = subprocess.run(["tar", "--quoting-style=literal", "-tzf", str(out)], check=True,
                             capture_output=True).stdout.splitlines()
    assert listing == [b"app/", b"app/..\xff", b"app/caf\xe8.txt", b"app/caf\xe9.txt",
                       b"app/requirements.txt", b"app/requirements.txt\xff", b"Dockerfile"]
    unpacked = in_tmp / "unpacked"
    unpacked.mkdir()
    subprocess.run(["tar", "-xzf", str(out), "-C", str(unpacked)], check=True)
    for name, data in files.items():
        with open(os.path.join(os.fsencode(unpacked), name), "rb") as f:
            assert f.read() == data, name


def fan_out(root, k):
    """d0/a and d0/b link to d1, d1/a and d1/b to d2, ... down to d{k}/f.txt:
    2^k routes from d0 to d{k} through 2k links."""
    for j in range(k):
        (root / f"d{j}").mkdir()
        os.symlink(f"../d{j + 1}", root / f"d{j}" / "a")
        os.symlink(f"../d{j + 1}", root / f"d{j}" / "b")
    (root / f"d{k}").mkdir()
    (root / f"d{k}" / "f.txt").write_text("leaf")


FAN_OUT_CALL = """
import json, sys, time, _cloud_sdk
start = time.process_time()
try:
    _cloud_sdk.create_image_context_file("b", "1", json.dumps([{"op": "COPY", "args": ["d0", "/"]}]),
                                         "out.tgz")
    outcome = None
except OSError as e:
    outcome = e.args[0]
print(json.dumps([outcome, time.process_time() - start]))
"""


def test_links_that_fan_out_fail_fast(in_tmp):
    # Walked once per route, d30 alone would be 2^30 directories.
    fan_out(in_tmp, 30)
    # In a process of its own: a walk that does not stop holds the interpreter lock.
    done = subprocess.run([sys.executable, "-c", FAN_OUT_CALL], cwd=in_tmp, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcome, cpu = json.loads(done.stdout)
    # The deepest directory is the first to be reached a 17th time.
    route = "d0/" + "a/" * 25 + "b/a/a/a/a"
    assert outcome == (f"Failed to write context archive: directory {route} would be walked "
                       f"more than 16 times through symbolic links such as {route}")
    assert cpu < 1.0
    assert not (in_tmp / "out.tgz").exists()


def test_directory_linked_from_two_places_packs_both(in_tmp):
    (in_tmp / "shared").mkdir()
    (in_tmp / "shared" / "f").write_text("s")
    (in_tmp / "src").mkdir()
    os.symlink("../shared", in_tmp / "src" / "one")
    os.symlink("../shared", in_tmp / "src" / "two")
    out = make(in_tmp, [{"op": "COPY", "args": ["src", "/"]}], name="o.tgz")
    with tarfile.open(out, "r:gz") as tar:
        assert tar.getnames() == ["src", "src/one", "src/one/f", "src/two", "src/two/f",
                                  "Dockerfile"]


SECRET = b"OUTSIDE-SECRET-BYTES"


@pytest.fixture
def linked_tree(tmp_path, monkeypatch):
    """ctx/ (the current directory) with app/ whose links lead out to outside/."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_bytes(SECRET)
    app = tmp_path / "ctx" / "app"
    (app / "sub").mkdir(parents=True)
    (app / "a.txt").write_bytes(b"inside")
    (app / "sub" / "b.txt").write_bytes(b"inside-b")
    os.symlink("../../outside/secret.txt", app / "link.txt")
    os.symlink("../../outside", app / "linkdir")
    os.symlink("app/a.txt", tmp_path / "ctx" / "in_file")
    os.symlink("app/sub", tmp_path / "ctx" / "in_dir")
    monkeypatch.chdir(tmp_path / "ctx")
    return tmp_path


@pytest.mark.parametrize("op, source, link", [
    ("COPY", "app", "app/link.txt"),
    ("COPY", "app/linkdir", "app/linkdir"),
    ("COPY", "app/linkdir/secret.txt", "app/linkdir"),
    ("ADD", "app/link.txt", "app/link.txt"),
])
def test_links_out_of_the_tree_fail(linked_tree, op, source, link):
    out = linked_tree / "out.tgz"
    ops = [{"op": "COPY", "args": ["app/a.txt", "/"]}, {"op": op, "args": [source, "/x"]}]
    with pytest.raises(OSError) as e:
        _cloud_sdk.create_image_context_file("b", "1", json.dumps(ops), str(out))
    assert e.value.args == (
        f"Failed to write context archive: symbolic link {link} leads outside the current directory",)
    # Nothing is left that could be uploaded, so no outside byte either.
    assert not out.exists()


@pytest.mark.parametrize("source, members", [
    ("in_file", {"in_file": b"inside"}),
    ("in_dir", {"in_dir": None, "in_dir/b.txt": b"inside-b"}),
    ("app/sub", {"app/sub": None, "app/sub/b.txt": b"inside-b"}),
])
def test_links_inside_the_tree_are_stored_as_their_targets(linked_tree, source, members):
    out = make(linked_tree, [{"op": "COPY", "args": [source, "/x"]}], name="o.tgz")
    with tarfile.open(out, "r:gz") as tar:
        got = {m.name: (tar.extractfile(m).read() if m.isfile() else None)
               for m in tar.getmembers() if m.name != "Dockerfile"}
        assert all(not m.issym() for m in tar.getmembers())
    assert got == members
    assert SECRET not in gzip.decompress(out.read_bytes())


@pytest.mark.parametrize("source", [
    "https://example.com/x.tar.gz", "http://example.com/x", "git://host/repo.git",
    "ssh://git@github.com/o/r.git", "ssh://git@gist.github.com/o/r.git", "missing/path",
    "repo/.git/config"])
def test_add_sources_left_out(in_tmp, source):
    (in_tmp / "repo" / ".git").mkdir(parents=True)
    (in_tmp / "repo" / ".git" / "config").write_text("x")
    out = make(in_tmp, [{"op": "ADD", "args": [source, "/x"]}], name="o.tgz")
    with tarfile.open(out, "r:gz") as tar:
        assert tar.getnames() == ["Dockerfile"]
    assert f"ADD {source} /x" in dockerfile_of(out).splitlines()


def test_add_of_lookalike_host_is_archived(in_tmp):
    # Only github.com itself or its sub-domains count as remote.
    (in_tmp / "notgithub.com").write_text("local")
    out = make(in_tmp, [{"op": "ADD", "args": ["notgithub.com", "/x"]}], name="o.tgz")
    with tarfile.open(out, "r:gz") as tar:
        assert tar.getnames() == ["notgithub.com", "Dockerfile"]


@pytest.mark.parametrize("ops, message", [
    ("not json", "Failed to parse operations JSON: expected ident at line 1 column 2"),
    ('{"op": "RUN", "args": []}', "Failed to parse operations JSON: invalid type: map, expected a sequence at line 1 column 1"),
    ('[{"op": "run", "args": []}]', "Failed to parse operations JSON: unknown variant `run`, expected one of `COPY`, `RUN`, `ADD`, `ENV` at line 1 column 13"),
    ('[{"op": "RUN"}]', "Failed to parse operations JSON: missing field `args` at line 1 column 14"),
    ('[{"args": []}]', "Failed to parse operations JSON: missing field `op` at line 1 column 13"),
    ('[{"op": "RUN", "op": "ENV", "args": []}]', "Failed to parse operations JSON: duplicate field `op` at line 1 column 19"),
    ('[{"op": "RUN", "args": [1]}]', "Failed to parse operations JSON: invalid type: integer `1`, expected a string at line 1 column 26"),
    ('[{"op": "RUN", "args": [], "options": null}]', "Failed to parse operations JSON: invalid type: null, expected a map at line 1 column 43"),
    ('[{"op": "RUN", "args": [], "options": {"a": 1}}]', "Failed to parse operations JSON: invalid type: integer `1`, expected a string at line 1 column 46"),
    ('[] []', "Failed to parse operations JSON: trailing characters at line 1 column 4"),
])
def test_bad_operations_touch_no_file(tmp_path, ops, message):
    # Parsed before the path is looked at: bad JSON wins over a bad path too.
    for path in (tmp_path / "out.tgz", tmp_path / "no-such-dir" / "out.tgz"):
        with pytest.raises(ValueError) as e:
            _cloud_sdk.create_image_context_file("b", "1", ops, str(path))
        assert e.value.args == (message,)
        assert not path.exists()


def test_io_failures(in_tmp):
    bad = in_tmp / "no-such-dir" / "out.tgz"
    with pytest.raises(OSError) as e:
        _cloud_sdk.create_image_context_file("b", "1", "[]", str(bad))
    assert e.value.args == (f"Failed to create file '{bad}': No such file or directory (os error 2)",)
    (in_tmp / "ok.txt").write_text("x")
    cases = [
        ("missing.txt", "No such file or directory (os error 2) when getting metadata for missing.txt"),
        ("/etc/hostname", "archive entry names must be relative paths: /etc/hostname"),
        ("sub/../ok.txt", "archive entry names must not contain '..': sub/../ok.txt"),
    ]
    (in_tmp / "sub").mkdir()
    for source, text in cases:
        out = in_tmp / "partial.tgz"
        out.write_bytes(b"old contents")
        ops = [{"op": "COPY", "args": ["ok.txt", "/"]}, {"op": "COPY", "args": [source, "/"]}]
        with pytest.raises(OSError) as e:
            _cloud_sdk.create_image_context_file("b", "1", json.dumps(ops), str(out))
        assert e.value.args == ("Failed to write context archive: " + text,)
        assert not out.exists()


def test_an_output_path_that_is_no_regular_file_fails_at_once(tmp_path):
    for kind, path in special_files(str(tmp_path)):
        with pytest.raises(OSError) as e:
            without_hanging(lambda: _cloud_sdk.create_image_context_file("b", "1", "[]", path), path)
        assert e.value.args == (f"Failed to create file '{path}': not a regular file ({kind})",)
        assert os.path.lexists(path), kind  # left as it was


def test_overwrites_existing_file(in_tmp):
    out = in_tmp / "ctx.tgz"
    out.write_bytes(b"x" * 100000)
    make(in_tmp, [], name="ctx.tgz")
    with tarfile.open(out, "r:gz") as tar:
        assert tar.getnames() == ["Dockerfile"]


@pytest.mark.parametrize("args, kwargs, word", [
    ((1, "v", "[]", "p"), {}, "base_image"),
    (("b", "v", "[]"), {}, "file_path"),
    (("b",), {"sdk_version": "v", "operations_json": b"[]", "file_path": "p"}, "operations_json"),
])
def test_argument_types(args, kwargs, word):
    with pytest.raises(TypeError, match=word):
        _cloud_sdk.create_image_context_file(*args, **kwargs)
