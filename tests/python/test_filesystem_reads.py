"""read_filesystem_file and the argument checks of the filesystem reads:
native read plans served by the fake's storage world (inline pages, ranged
parts answered 206 or 200, zstd parts, BLAKE3 content ids computed by b3sum,
SHA-256 by hashlib), plan faults, and the proxy-required road with every
check of the proxy's answer."""
import base64
import os
import subprocess

import pytest

from _cloud_sdk import CloudApiClient
from fakes.native_fs_world import content_id
from test_git_methods import minting, raised, storage_requests


@pytest.fixture(autouse=True)
def _no_env_token(monkeypatch):
    monkeypatch.delenv("QUILLMARSH_GIT_TOKEN", raising=False)
    monkeypatch.delenv("QUILLMARSH_GIT_USERNAME", raising=False)


R = "/project/p/repos/fs1"
SNAP = "0123456789ABCDEF" * 4
HEAD_QUERY = "after_offset=0&limit=4096"


def client(fake):
    return CloudApiClient(fake.base_url, api_key="key-1")


def b64(data):
    return base64.b64encode(data).decode()


def world(fake, **fs):
    files = {p: b64(d) for p, d in fs.pop("files").items()}
    fake.control("POST", "storage", {"enabled": True, "fs": dict(fs, files=files)})
    minting(fake)


def world_state(fake):
    return fake.control("GET", "storage")


def test_domain_prefixed_blake3_is_what_b3sum_gives():
    out = subprocess.run(["sh", "-c", r"printf 'quillmarsh.fs.file-content.v1\0abc' | b3sum --no-names"],
                         capture_output=True, check=True).stdout.decode().strip()
    assert content_id("blake3", b"abc") == out


DATA = os.urandom(3500)

# fs configuration, path, version, blob GETs expected
READS = [
    ({"inline_max": 4096}, "a.bin", "", 0),
    ({"part_size": 1000}, "a.bin", "main", 4),
    ({"part_size": 1000, "compress": True}, "dir/a b.bin", "refs/heads/main", 4),
    ({"part_size": 1000, "algorithm": "sha256"}, "a.bin", "", 4),
    ({"part_size": 1000, "page_parts": 1}, "a.bin", "", 4),
    ({"part_size": 4096, "ignore_range": True}, "a.bin", "", 1),
    ({"part_size": 1000, "snapshot_id": SNAP}, "a.bin", SNAP, 4),
]


@pytest.mark.parametrize("cfg,path,version,gets", READS)
def test_reads_through_the_plan(fake, cfg, path, version, gets):
    world(fake, files={path: DATA}, **cfg)
    out = client(fake).read_filesystem_file("p", "fs1", path, version)
    assert type(out) is bytes and out == DATA
    state = world_state(fake)
    assert state["violations"] == []
    assert state["counts"]["blob_get"] == gets
    plans = [r for r in storage_requests(fake) if "/fs/read-plan/" in r.path]
    encoded = "/".join(s.replace(" ", "%20") for s in path.split("/"))
    assert {r.path for r in plans} == {R + "/fs/read-plan/" + encoded}
    query = plans[0].query
    assert query == (f"snapshot={SNAP}&" if version == SNAP else "") + HEAD_QUERY
    assert not any("/fs/files" in r.path for r in fake.requests())


def test_empty_file_reads_empty(fake):
    world(fake, files={"e": b""}, inline_max=-1)
    assert client(fake).read_filesystem_file("p", "fs1", "e", "") == b""


def plan_page(data, parts, algorithm="blake3", **extra):
    page = {"logical_len": len(data), "content_id": content_id(algorithm, data),
            "hash_algorithm": algorithm, "parts": parts}
    page.update(extra)
    return page


def part(data, offset=0, url=None, **extra):
    p = {"offset": offset, "stored_len": len(data), "logical_len": len(data), "compression": "raw",
         "content_id": content_id("blake3", data), "hash_algorithm": "blake3"}
    if url:
        p["url"] = url
    p.update(extra)
    return p


def script_plan(fake, pages, path="f"):
    # Pages keyed by after_offset.
    for after, body in pages.items():
        fake.script("GET", f"{R}/fs/read-plan/{path}", {"json": body},
                    query=f"after_offset={after}&limit=4096")


@pytest.mark.parametrize("pages,message", [
    ({0: dict(plan_page(b"abcd", [part(b"ab")]), next_offset=2),
      2: dict(plan_page(b"abcx", [part(b"cd", 2)]))},
     "read-plan identity changed between immutable pages"),
    ({0: plan_page(b"abcd", [part(b"ab")])}, "read-plan parts do not cover the complete file"),
    ({0: dict(plan_page(b"abc", []), inline_base64="YWJj", content_id="0" * 64)},
     "logical filesystem content checksum mismatch"),
    ({0: dict(plan_page(b"abc", [], hash_algorithm="md5"), inline_base64="YWJj")},
     'unsupported content hash algorithm "md5"'),
])
def test_plan_faults(fake, pages, message):
    minting(fake)
    script_plan(fake, pages)
    assert raised(lambda: client(fake).read_filesystem_file("p", "fs1", "f", "")) == (
        "internal", None, "Client error: invalid native filesystem read response: " + message)


# The proxy-required road ----------------------------------------------------

BODY = os.urandom(100)
CID = content_id("blake3", BODY)


def proxy_plan(fake, data=BODY, path="f", algorithm="blake3", logical_len=None):
    page = plan_page(data, [part(data)], algorithm=algorithm)  # the part has no URL
    if logical_len is not None:
        page["logical_len"] = logical_len
        page["parts"] = [dict(page["parts"][0], logical_len=logical_len)]
    script_plan(fake, {0: page}, path)


def proxy_answer(fake, resp, path="f", query=None):
    fake.script("GET", f"{R}/fs/files/{path}", resp, query=query)


def id_headers(cid=CID, alg="blake3"):
    return [["x-quillmarsh-content-id", cid], ["x-quillmarsh-content-hash-algorithm", alg]]


@pytest.mark.parametrize("headers,version", [
    (id_headers(), ""),
    (id_headers() + [["Content-Range", "bytes 0-99/100"]], SNAP),
    (id_headers() + [["Content-Range", "bytes 0-99/+100"]], "main"),
])
def test_proxy_road(fake, headers, version):
    minting(fake)
    path = "dir/a%20b.txt"
    snapshot = f"snapshot={SNAP}" if version == SNAP else ""
    fake.script("GET", f"{R}/fs/read-plan/{path}", {"json": plan_page(BODY, [part(BODY)])},
                query="&".join(q for q in (snapshot, HEAD_QUERY) if q))
    proxy_answer(fake, {"headers": headers, "body_b64": b64(BODY)}, path=path, query=snapshot)
    assert client(fake).read_filesystem_file("p", "fs1", "dir/a b.txt", version) == BODY
    last = storage_requests(fake)[-1]
    assert last.target == f"{R}/fs/files/{path}" + (f"?snapshot={SNAP}" if version == SNAP else "")


PROXY_FAULTS = [
    ({"headers": id_headers()[1:], "body_b64": b64(BODY)}, "filesystem proxy omitted content identity"),
    ({"headers": id_headers(cid=""), "body_b64": b64(BODY)}, "filesystem proxy omitted content identity"),
    ({"headers": id_headers(cid="x\u00e9"), "body_b64": b64(BODY)}, "filesystem proxy omitted content identity"),
    ({"headers": id_headers(cid="0" * 64), "body_b64": b64(BODY)},
     "filesystem proxy changed the read-plan content identity"),
    ({"headers": id_headers()[:1], "body_b64": b64(BODY)},
     "filesystem proxy omitted its content hash algorithm"),
    ({"headers": id_headers(alg=""), "body_b64": b64(BODY)},
     "filesystem proxy changed the read-plan hash algorithm"),
    ({"headers": id_headers(alg="sha256"), "body_b64": b64(BODY)},
     "filesystem proxy changed the read-plan hash algorithm"),
    ({"headers": id_headers() + [["Content-Range", "bytes 0-99/*"]], "body_b64": b64(BODY)},
     "filesystem proxy omitted total size"),
    ({"headers": id_headers() + [["Content-Range", "bytes 0-99"]], "body_b64": b64(BODY)},
     "filesystem proxy omitted total size"),
    ({"headers": id_headers() + [["Content-Range", "bytes 0-99/18446744073709551616"]],
      "body_b64": b64(BODY)}, "filesystem proxy omitted total size"),
    ({"headers": id_headers(), "chunks": [{"data_b64": b64(BODY)}]},
     "filesystem proxy omitted total size"),
    ({"headers": id_headers() + [["Content-Range", "bytes 0-98/99"]], "body_b64": b64(BODY)},
     "filesystem proxy changed the read-plan logical length"),
    ({"headers": id_headers() + [["Content-Range", "bytes 0-99/100"]],
      "chunks": [{"data_b64": b64(BODY[:99])}]},
     "filesystem proxy body did not match the requested logical length"),
    ({"headers": id_headers() + [["Content-Range", "bytes 0-99/100"]],
      "chunks": [{"data_b64": b64(BODY + b"x")}]},
     "filesystem proxy body did not match the requested logical length"),
    ({"headers": id_headers() + [["Content-Range", "bytes 0-99/100"], ["Content-Length", "101"]],
      "body_b64": b64(BODY + b"x")},
     "filesystem proxy body did not match the requested logical length"),
    ({"headers": id_headers(), "body_b64": b64(bytes(100))},
     "logical filesystem content checksum mismatch"),
]


@pytest.mark.parametrize("resp,message", PROXY_FAULTS)
def test_proxy_answer_checks(fake, capfd, resp, message):
    minting(fake)
    proxy_plan(fake)
    proxy_answer(fake, resp)
    assert raised(lambda: client(fake).read_filesystem_file("p", "fs1", "f", "")) == (
        "internal", None, "Client error: invalid native filesystem read response: " + message)
    assert capfd.readouterr().err == ""  # a Client error is not retried


def test_proxy_length_that_cannot_be_reserved_is_an_error(fake):
    minting(fake)
    huge = 1 << 62
    proxy_plan(fake, logical_len=huge)
    proxy_answer(fake, {"headers": id_headers() + [["Content-Range", f"bytes 0-99/{huge}"]],
                        "body_b64": b64(BODY)})
    assert raised(lambda: client(fake).read_filesystem_file("p", "fs1", "f", "")) == (
        "internal", None, "Client error: invalid native filesystem read response: "
                          "filesystem proxy body did not match the requested logical length")


def test_proxy_status_errors_are_raised(fake):
    minting(fake)
    proxy_plan(fake)
    proxy_answer(fake, {"status": 403, "body": "no"})
    assert raised(lambda: client(fake).read_filesystem_file("p", "fs1", "f", "")) == (
        "sdk_usage", 403, "no")


def test_ranged_parts_unavailable_fall_back_to_the_proxy(fake):
    # A 200 that ignores Range can stand in only for a part at offset 0.
    world(fake, files={"f": DATA}, part_size=1000, ignore_range=True)
    proxy_answer(fake, {"headers": id_headers(content_id("blake3", DATA)), "body_b64": b64(DATA)})
    assert client(fake).read_filesystem_file("p", "fs1", "f", "") == DATA
    # Part fetches still in flight may arrive after the proxy read.
    assert [r.path for r in storage_requests(fake)].count(R + "/fs/files/f") == 1


# Argument checks before any request ------------------------------------------

VERSION_MESSAGE = 'native filesystems support the current head or a 64-character snapshot id, not "{}"'
BAD_PATHS = ["", "/a", "a/", "a//b", "a/./b", "a/../b", "c:x", "a\\b", "a\x00b"]


@pytest.mark.parametrize("version", ["refs/heads/dev", "HEAD", "a" * 63, "Main"])
@pytest.mark.parametrize("method,path", [("read_filesystem_file", "f"),
                                         ("list_filesystem_tree", "d")])
def test_bad_version_sends_nothing(fake, method, path, version):
    minting(fake)
    assert raised(lambda: getattr(client(fake), method)("p", "fs1", path, version)) == (
        "internal", None, "Client error: " + VERSION_MESSAGE.format(version))
    assert fake.requests() == []


@pytest.mark.parametrize("path", BAD_PATHS)
def test_bad_path_sends_nothing(fake, path):
    minting(fake)
    c = client(fake)
    kind, status, message = raised(lambda: c.read_filesystem_file("p", "fs1", path, ""))
    assert (kind, status) == ("internal", None)
    assert message.startswith("Client error: invalid native filesystem path \"")
    if path:
        assert raised(lambda: c.list_filesystem_tree("p", "fs1", path, "")) == (
            kind, status, message)
    assert fake.requests() == []
