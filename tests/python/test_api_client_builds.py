"""CloudApiClient's sandbox-image, build-service, application-build and
build-log methods against the fake platform: the exact requests and results,
the multipart forms parsed back, the refusals that send nothing, the error
mapping and the retries. The printed build logs are read from descriptor 2 of
a child interpreter, byte for byte."""
import json
import os
import re
import subprocess
import sys

import pytest

from _cloud_sdk import CloudApiClientError
from api_helpers import NOTICE, client, form_parts, notices, only_request

BUSY = {"status": 503, "body": "busy"}
TEMPLATES = "/platform/v1/sandbox-templates"
PAGE_ONE = "pageSize=100"


def template(i):
    return {"id": f"t{i}", "name": f"n{i}"}


def normalised(t):
    keys = ["id", "name", "snapshotId", "snapshotSandboxId", "snapshotUri",
            "snapshotFormatVersion", "snapshotSizeBytes", "rootfsDiskBytes", "rootfsNodeKind",
            "public"]
    return {k: t.get(k) for k in keys}


def sse(*events):
    """An event stream of the given data texts (JSON values are dumped)."""
    return {"sse": ["data: " + (e if isinstance(e, str) else json.dumps(e)) + "\n\n"
                    for e in events]}


# Sandbox images: listing ---------------------------------------------------------

def test_listing_of_a_scope_without_templates(fake):
    fake.script("GET", TEMPLATES, {"json": {}})
    assert client(fake, api_key="k").list_sandbox_images(None, None) == "[]"
    req = only_request(fake)
    assert (req.method, req.target, req.body) == ("GET", TEMPLATES + "?" + PAGE_ONE, b"")
    assert req.header_values("Accept") == ["application/json"]
    assert req.header("Authorization") == "Bearer k"


@pytest.mark.parametrize("page", [
    {"items": [template(1)]},
    {"items": [template(1)], "pagination": None},
    {"items": [template(1)], "pagination": {"next": None, "total": 1}},
    {"items": [template(1)], "pagination": {"next": ""}},
    {"pagination": {}, "items": [template(1)], "other": [1, 2]},
    [[template(1)], None],
])
def test_listing_ends_on_a_page_without_next(fake, page):
    fake.script("GET", TEMPLATES, {"json": page})
    out = json.loads(client(fake).list_sandbox_images(None, None))
    assert out == [normalised(template(1))]
    assert len(fake.requests()) == 1


@pytest.mark.parametrize("next_value,path,query", [
    ("http://other.example:9/page/2?cursor=c2", "/page/2", "cursor=c2"),
    ("https://[::1]:8443/x", "/x", ""),
    ("https://host.example", "/", ""),
    ("https://host.example?c=1", "/", ""),
    ("/platform/v1/sandbox-templates?cursor=b", TEMPLATES, "cursor=b"),
    ("tok?x=1", "/tok", "x=1"),
    ("tok", "/tok", ""),
])
def test_listing_follows_next_against_the_own_api_url(fake, next_value, path, query):
    fake.script("GET", TEMPLATES, {"json": {"items": [template(1)],
                                            "pagination": {"next": next_value}}},
                query=PAGE_ONE)
    fake.script("GET", path, {"json": {"items": [template(2)]}}, query=query)
    out = json.loads(client(fake).list_sandbox_images(None, None))
    assert out == [normalised(template(1)), normalised(template(2))]
    first, second = fake.requests()
    assert first.target == TEMPLATES + "?" + PAGE_ONE
    assert second.target == path + ("?" + query if query else "")
    assert second.header_values("Accept") == ["application/json"]
    assert second.local_port == first.local_port


def test_listing_of_two_pages_in_page_order(fake):
    scope = "/platform/v1/organizations/o%2F1/projects/p%201/sandbox-templates"
    fake.script("GET", scope, {"json": {"items": [template(i) for i in range(100)],
                                        "pagination": {"next": "/page/2"}}})
    fake.script("GET", "/page/2", {"json": {"items": [template(i) for i in range(100, 130)]}})
    text = client(fake).list_sandbox_images(organization_id="o/1", project_id="p 1")
    assert json.loads(text) == [normalised(template(i)) for i in range(130)]
    assert " " not in text
    assert [r.target for r in fake.requests()] == [scope + "?" + PAGE_ONE, "/page/2"]


def test_listing_normalises_each_template(fake):
    service = {"id": "t", "public": True, "extra": {"x": 1}, "snapshotSizeBytes": 7,
               "rootfsNodeKind": "k", "name": "\u00e9"}
    fake.script("GET", TEMPLATES, {"json": {"items": [service]}})
    assert client(fake).list_sandbox_images(None, None) == (
        '[{"id":"t","name":"\u00e9","snapshotId":null,"snapshotSandboxId":null,"snapshotUri":null,'
        '"snapshotFormatVersion":null,"snapshotSizeBytes":7,"rootfsDiskBytes":null,'
        '"rootfsNodeKind":"k","public":true}]')


@pytest.mark.parametrize("second_next", ["/p2", "/p1"])
def test_listing_stops_on_a_repeated_next(fake, second_next):
    fake.script("GET", TEMPLATES, {"json": {"pagination": {"next": "/p1"}}})
    fake.script("GET", "/p1", {"json": {"items": [template(1)], "pagination": {"next": "/p2"}}})
    fake.script("GET", "/p2", {"json": {"items": [template(2)],
                                        "pagination": {"next": second_next}}})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).list_sandbox_images(None, None)
    assert info.value.args == (
        "internal", None,
        "Client error: sandbox template listing repeated its next page: " + second_next)
    assert [r.target for r in fake.requests()] == [TEMPLATES + "?" + PAGE_ONE, "/p1", "/p2"]


def test_a_failed_page_starts_the_listing_again(fake, capfd):
    fake.script("GET", TEMPLATES, {"json": {"items": [template(1)],
                                            "pagination": {"next": "/p2"}}})
    fake.script("GET", "/p2", [BUSY, {"json": {"items": [template(2)]}}])
    out = json.loads(client(fake).list_sandbox_images(None, None))
    assert out == [normalised(template(1)), normalised(template(2))]
    assert [r.path for r in fake.requests()] == [TEMPLATES, "/p2", TEMPLATES, "/p2"]
    assert notices(capfd) == [("0.15", 1, "Server error: 503 Service Unavailable - busy")]


@pytest.mark.parametrize("answer,message", [
    ({"body": "nope"}, "expected ident at line 1 column 2"),
    ({"json": {"items": [{}, {"public": 1}]}},
     "items[1].public: invalid type: integer `1`, expected a boolean at line 1 column 25"),
    ({"body": '{"items":[],"items":[]}'}, "duplicate field `items` at line 1 column 19"),
    ({"json": {"pagination": {"next": 5}}},
     "pagination.next: invalid type: integer `5`, expected a string at line 1 column 24"),
])
def test_listing_of_a_page_that_does_not_decode(fake, answer, message):
    fake.script("GET", TEMPLATES, answer)
    with pytest.raises(CloudApiClientError) as info:
        client(fake).list_sandbox_images(None, None)
    assert info.value.args == ("internal", None, message)
    assert len(fake.requests()) == 1


# Sandbox images: lookup and deletion ---------------------------------------------

@pytest.mark.parametrize("scope,route", [
    ((None, None), TEMPLATES),
    (("org", "proj"), "/platform/v1/organizations/org/projects/proj/sandbox-templates"),
    (("", ""), "/platform/v1/organizations//projects//sandbox-templates"),
    (("o?1", ".."), "/platform/v1/organizations/o%3F1/projects/%2E%2E/sandbox-templates"),
])
def test_lookup_by_name(fake, scope, route):
    found = {"id": "t1", "name": "a b/c", "unknown": 1}
    fake.script("GET", route + "/by-name/a%20b%2Fc", {"json": found})
    text = client(fake).find_sandbox_image_by_name(*scope, "a b/c")
    assert json.loads(text) == normalised(found)
    req = only_request(fake)
    assert (req.method, req.target) == ("GET", route + "/by-name/a%20b%2Fc")
    assert req.header_values("Accept") == ["application/json"]


@pytest.mark.parametrize("answer,result", [
    ({"status": 404, "json": {"error": "no such template"}}, None),
    ({"status": 404}, None),
    ({"status": 403, "body": "not yours"}, ("sdk_usage", 403, "not yours")),
    ({"status": 410, "body": "gone"}, ("remote_api", 410, "gone")),
])
def test_lookup_of_a_missing_template(fake, capfd, answer, result):
    fake.script("GET", TEMPLATES + "/by-name/x", answer)
    c = client(fake)
    if result is None:
        assert c.find_sandbox_image_by_name(None, None, image_name="x") is None
    else:
        with pytest.raises(CloudApiClientError) as info:
            c.find_sandbox_image_by_name(None, None, "x")
        assert info.value.args == result
    assert len(fake.requests()) == 1
    assert notices(capfd) == []


@pytest.mark.parametrize("namespace,name,path", [
    (None, "img", "/v1/namespaces/default/sandbox-images/img"),
    ("team", "a b/c", "/v1/namespaces/team/sandbox-images/a%20b%2Fc"),
    ("t/x?", "..", "/v1/namespaces/t%2Fx%3F/sandbox-images/%2E%2E"),
    ("", "\u00e9", "/v1/namespaces//sandbox-images/%C3%A9"),
])
def test_delete_sandbox_image(fake, namespace, name, path):
    fake.script("DELETE", path, {"status": 200, "body": "ignored"})
    assert client(fake, namespace=namespace).delete_sandbox_image(name) is None
    req = only_request(fake)
    assert (req.method, req.target, req.body) == ("DELETE", path, b"")
    assert req.header("Content-Type") is None


def test_deleting_a_missing_image_is_an_error(fake):
    fake.script("DELETE", "/v1/namespaces/default/sandbox-images/x", {"status": 404, "body": "no"})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).delete_sandbox_image(image_name="x")
    assert info.value.args == ("remote_api", 404, "no")
    assert len(fake.requests()) == 1


@pytest.mark.parametrize("call,error,message", [
    (lambda c: c.list_sandbox_images("org", None), ValueError,
     "organization_id and project_id must be provided together"),
    (lambda c: c.list_sandbox_images(None, ""), ValueError,
     "organization_id and project_id must be provided together"),
    (lambda c: c.find_sandbox_image_by_name("", None, "x"), ValueError,
     "organization_id and project_id must be provided together"),
    (lambda c: c.find_sandbox_image_by_name("org", None, 5), TypeError,
     "argument 'image_name': 'int' object is not an instance of 'str'"),
    (lambda c: c.find_sandbox_image_by_name(None, None, None), TypeError,
     "argument 'image_name': 'None' is not an instance of 'str'"),
    (lambda c: c.list_sandbox_images(1, None), TypeError,
     "argument 'organization_id': 'int' object is not an instance of 'str'"),
    (lambda c: c.list_sandbox_images(), TypeError,
     "CloudApiClient.list_sandbox_images() missing 2 required positional arguments: "
     "'organization_id' and 'project_id'"),
    (lambda c: c.delete_sandbox_image(None), TypeError,
     "argument 'image_name': 'None' is not an instance of 'str'"),
    (lambda c: c.delete_sandbox_image(name="x"), TypeError,
     "CloudApiClient.delete_sandbox_image() got an unexpected keyword argument 'name'"),
])
def test_sandbox_image_refusals_send_nothing(fake, call, error, message):
    with pytest.raises(error) as info:
        call(client(fake))
    assert type(info.value) is error
    assert str(info.value) == message
    assert fake.requests() == []


# Build-service image builds ------------------------------------------------------

BUILD_ARGS = ("g", "1.0", "fn", "img", "id-1")


@pytest.mark.parametrize("service,path", [
    ("/svc", "/svc/builds"), ("/svc/", "/svc/builds"), ("/svc///", "/svc/builds"),
    ("", "/builds"), ("///", "/builds"), ("/a/b", "/a/b/builds"),
])
def test_start_image_build_form(fake, service, path):
    fake.script("PUT", path, {"status": 201, "body": '{"id": "b-1"}'})
    context = bytes(range(256)) + b"\r\n--"
    assert client(fake).start_image_build(service, *BUILD_ARGS, context) == '{"id": "b-1"}'
    req = only_request(fake)
    assert (req.method, req.target) == ("PUT", path)
    _, parts = form_parts(req)
    texts = ["graph_name", "graph_version", "graph_function_name", "image_name", "image_id"]
    assert parts == [
        {"name": n, "filename": None, "content_type": None, "headers": ["content-disposition"],
         "data": v.encode()} for n, v in zip(texts, BUILD_ARGS)
    ] + [{"name": "context", "filename": "context.tar.gz", "content_type": None,
          "headers": ["content-disposition"], "data": context}]


@pytest.mark.parametrize("context,sent", [
    (b"", b""), (bytearray(b"\x1f\x8b"), b"\x1f\x8b"), ([31, 139, 0], b"\x1f\x8b\x00"),
    (memoryview(b"ab"), b"ab"),
])
def test_start_image_build_bytes_like_context(fake, context, sent):
    fake.script("PUT", "/svc/builds", {"status": 200})
    assert client(fake).start_image_build(
        build_service_path="/svc", graph_name="g", graph_version="v", graph_function_name="f",
        image_name="i", image_id="d", context_tar_gz=context) == ""
    _, parts = form_parts(only_request(fake))
    assert (parts[5]["name"], parts[5]["filename"], parts[5]["data"]) == (
        "context", "context.tar.gz", sent)


@pytest.mark.parametrize("args,error,message", [
    (("/svc", *BUILD_ARGS, "text"), TypeError, None),
    (("/svc", *BUILD_ARGS, [256]), OverflowError,
     "out of range integral type conversion attempted"),
    (("/svc", *BUILD_ARGS, None), TypeError,
     "argument 'context_tar_gz': 'None' is not an instance of 'Sequence'"),
    (("/svc", "g", "v", 3, "i", "d", b""), TypeError,
     "argument 'graph_function_name': 'int' object is not an instance of 'str'"),
    (("/svc", *BUILD_ARGS), TypeError,
     "CloudApiClient.start_image_build() missing 1 required positional argument: "
     "'context_tar_gz'"),
])
def test_start_image_build_refusals_send_nothing(fake, args, error, message):
    with pytest.raises(error) as info:
        client(fake).start_image_build(*args)
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("argument 'context_tar_gz': ")
    assert fake.requests() == []


def test_a_retried_build_uploads_the_whole_form_again(fake, capfd):
    fake.script("PUT", "/svc/builds", [BUSY, {"body": "ok"}])
    assert client(fake).start_image_build("/svc", *BUILD_ARGS, b"archive") == "ok"
    first, second = fake.requests()
    b1, p1 = form_parts(first)
    b2, p2 = form_parts(second)
    assert p1 == p2 and b1 != b2
    assert notices(capfd) == [("0.15", 1, "Server error: 503 Service Unavailable - busy")]


@pytest.mark.parametrize("service,build_id,path", [
    ("/svc", "b-1", "/svc/builds/b-1"),
    ("/svc//", "a/b", "/svc/builds/a%2Fb"),
    ("", "x?y#z", "/builds/x%3Fy%23z"),
    ("/svc", "..", "/svc/builds/%2E%2E"),
])
@pytest.mark.parametrize("answer,text", [
    ({"body": "not json"}, "not json"), ({"status": 200}, ""), ({"body_b64": "/w=="}, "\ufffd"),
])
def test_build_info_json(fake, service, build_id, path, answer, text):
    fake.script("GET", path, answer)
    assert client(fake).build_info_json(service, build_id) == text
    req = only_request(fake)
    assert (req.method, req.target, req.body) == ("GET", path, b"")


@pytest.mark.parametrize("answer", [{"status": 200, "body": "{not read"}, {"status": 204},
                                    {"status": 202, "json": {"ok": True}}])
def test_cancel_build(fake, answer):
    fake.script("POST", "/svc/builds/a%2Fb/cancel", answer)
    assert client(fake).cancel_build("/svc/", build_id="a/b") is None
    req = only_request(fake)
    assert (req.method, req.target, req.body) == ("POST", "/svc/builds/a%2Fb/cancel", b"")
    assert req.header("Content-Type") is None


# Application builds --------------------------------------------------------------

ANSWER = {"id": "ab", "name": "app", "version": "1", "status": "running", "more": 2,
          "image_builds": [{"id": "i1", "status": "queued", "extra": 1,
                            "function_names": ["f"]}]}
ANSWER_TEXT = (
    '{"id":"ab","organization_id":null,"project_id":null,"name":"app","version":"1",'
    '"status":"running","image_builds":[{"id":"i1","app_version_id":null,"key":null,"name":null,'
    '"description":null,"status":"queued","error_message":null,"created_at":null,'
    '"updated_at":null,"finished_at":null,"function_names":["f"]}]}')


def image(part, key="k", **extra):
    return {"key": key, "name": "n-" + key, "context_tar_part_name": part,
            "context_sha256": "not-the-digest", "function_names": ["f", "g"], **extra}


def app_request(*images, **extra):
    return json.dumps({"name": "app", "version": "1", "images": list(images), **extra})


def app_version(*images):
    """The first part as it must be sent: the known fields only, compact."""
    keys = ["key", "name", "context_tar_part_name", "context_sha256", "function_names"]
    body = {"name": "app", "version": "1", "images": [{k: i[k] for k in keys} for i in images]}
    return json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()


def test_create_application_build_form(fake):
    fake.script("POST", "/apps/builds//", {"json": ANSWER})
    web, worker = image("web", "w", unknown=[1]), image("work", "k")
    contexts = [("work", b"\x1f\x8b work"), ("web", bytearray(b"\x1f\x8b web"))]
    text = client(fake).create_application_build(
        "/apps/builds//", app_request(web, worker, extra={"x": 1}), contexts)
    assert text == ANSWER_TEXT
    req = only_request(fake)
    assert (req.method, req.target) == ("POST", "/apps/builds//")
    _, parts = form_parts(req)
    assert parts == [
        {"name": "app_version", "filename": "app_version", "content_type": "application/json",
         "headers": ["content-disposition", "content-type"], "data": app_version(web, worker)},
        {"name": "web", "filename": "web.tar.gz", "content_type": None,
         "headers": ["content-disposition"], "data": b"\x1f\x8b web"},
        {"name": "work", "filename": "work.tar.gz", "content_type": None,
         "headers": ["content-disposition"], "data": b"\x1f\x8b work"},
    ]


@pytest.mark.parametrize("images,contexts,parts", [
    ([], [], ["app_version"]),
    ([image("a", "1"), image("a", "2")], [("a", b"x")], ["app_version", "a", "a"]),
    ([image("b"), image("a", "2")], list({"a": b"x", "b": [1, 2]}.items()),
     ["app_version", "b", "a"]),
])
def test_create_application_build_parts_follow_the_images(fake, images, contexts, parts):
    fake.script("POST", "/svc", {"json": ANSWER})
    client(fake).create_application_build("/svc", app_request(*images), contexts)
    _, got = form_parts(only_request(fake))
    assert [p["name"] for p in got] == parts
    data = dict(contexts)
    for p in got[1:]:
        assert p["filename"] == p["name"] + ".tar.gz"
        assert p["data"] == bytes(data[p["name"]])


def test_create_application_build_escapes_part_names(fake):
    fake.script("POST", "/svc", {"json": ANSWER})
    name = 'we"b\r\n\u00e9'
    client(fake).create_application_build("/svc", app_request(image(name)), [(name, b"z")])
    req = only_request(fake)
    assert (b'Content-Disposition: form-data; name="we%22b%0D%0A\xc3\xa9"; '
            b'filename="we%22b%0D%0A\xc3\xa9.tar.gz"\r\n\r\nz\r\n') in req.body
    _, parts = form_parts(req)
    assert json.loads(parts[0]["data"])["images"][0]["context_tar_part_name"] == name


@pytest.mark.parametrize("request_json", [
    '["app", "1", []]',
    ' {"images": [], "version": "1", "name": "app"} ',
])
def test_create_application_build_request_forms(fake, request_json):
    fake.script("POST", "/svc", {"json": ANSWER})
    client(fake).create_application_build("/svc", request_json, [])
    _, parts = form_parts(only_request(fake))
    assert parts[0]["data"] == b'{"name":"app","version":"1","images":[]}'


def test_create_application_build_on_the_api_url_itself(fake):
    fake.script("POST", "/", {"json": ANSWER})
    assert client(fake).create_application_build("", app_request(), []) == ANSWER_TEXT
    assert only_request(fake).target == "/"


@pytest.mark.parametrize("request_json,contexts,message", [
    ("{}", [], "missing field `name` at line 1 column 2"),
    ("   ", [], "EOF while parsing a value at line 1 column 3"),
    ('{"name":"a","version":"1","images":[],"name":"b"}', [],
     "duplicate field `name` at line 1 column 44"),
    ('["a","1"]', [],
     "invalid length 2, expected struct CreateApplicationBuildRequest with 3 elements "
     "at line 1 column 9"),
    ("5", [], "invalid type: integer `5`, expected struct CreateApplicationBuildRequest "
              "at line 1 column 1"),
    ('{"name":"a","version":"1","images":[]} x', [], "trailing characters at line 1 column 40"),
    ('{"name":"a","version":"1","images":[{"key":"k"}]}', [],
     "missing field `name` at line 1 column 47"),
    (app_request(), [("a", b""), ("a", b"")],
     "Invalid build request: duplicate image context part name 'a'"),
    (app_request(image("web")), [("x", b""), ("x", b"")],
     "Invalid build request: duplicate image context part name 'x'"),
    (app_request(image("web")), [],
     "Invalid build request: missing image context for part 'web'"),
    (app_request(image("web")), [("other", b"")],
     "Invalid build request: missing image context for part 'web'"),
    (app_request(), [("a", b"")], "Invalid build request: unexpected image context for part 'a'"),
    (app_request(image("web")), [("web", b""), ("extra", b""), ("more", b"")],
     "Invalid build request: unexpected image context for part 'extra'"),
])
def test_create_application_build_refused_before_sending(fake, capfd, request_json, contexts,
                                                         message):
    with pytest.raises(CloudApiClientError) as info:
        client(fake).create_application_build("/svc", request_json, contexts)
    assert info.value.args == ("internal", None, message)
    assert fake.requests() == []
    assert notices(capfd) == []


@pytest.mark.parametrize("contexts,error,message", [
    ({"a": b""}, TypeError, "argument 'image_contexts': 'dict' object is not an instance of "
                            "'Sequence'"),
    ("ab", TypeError, None),
    (None, TypeError, "argument 'image_contexts': 'None' is not an instance of 'Sequence'"),
    (5, TypeError, "argument 'image_contexts': 'int' object is not an instance of 'Sequence'"),
    ([["a", b""]], TypeError, "argument 'image_contexts': 'list' object is not an instance of "
                              "'tuple'"),
    ([("a", b"", b"")], TypeError,
     "argument 'image_contexts': expected tuple of length 2, but got tuple of length 3"),
    ([("a",)], TypeError,
     "argument 'image_contexts': expected tuple of length 2, but got tuple of length 1"),
    ([(1, b"")], TypeError, "argument 'image_contexts': 'int' object is not an instance of 'str'"),
    ([("a", "text")], TypeError, None),
    ([("a", None)], TypeError,
     "argument 'image_contexts': 'None' is not an instance of 'Sequence'"),
    ([("a", [256])], OverflowError, "out of range integral type conversion attempted"),
    ([("a", ["x"])], TypeError, None),
    ([("\ud800", b"")], UnicodeEncodeError, None),
])
def test_create_application_build_argument_refusals(fake, contexts, error, message):
    with pytest.raises(error) as info:
        client(fake).create_application_build("/svc", app_request(), contexts)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError:
        assert str(info.value).startswith("argument 'image_contexts': ")
    assert fake.requests() == []


def test_create_application_build_other_arguments(fake):
    c = client(fake)
    with pytest.raises(TypeError) as info:
        c.create_application_build("/svc", {"name": "a"}, [])
    assert str(info.value) == "argument 'request_json': 'dict' object is not an instance of 'str'"
    with pytest.raises(TypeError) as info:
        c.create_application_build("/svc", "{}")
    assert str(info.value) == ("CloudApiClient.create_application_build() missing 1 required "
                               "positional argument: 'image_contexts'")
    assert fake.requests() == []


def test_a_retried_application_build_uploads_everything_again(fake, capfd):
    fake.script("POST", "/svc", [BUSY, BUSY, {"json": ANSWER}])
    contexts = [("web", b"archive bytes")]
    assert client(fake).create_application_build(
        "/svc", app_request(image("web")), contexts) == ANSWER_TEXT
    reqs = fake.requests()
    assert len(reqs) == 3
    forms = [form_parts(r)[1] for r in reqs]
    assert forms[0] == forms[1] == forms[2]
    assert forms[0][1]["data"] == b"archive bytes"
    assert [(d, n) for d, n, _ in notices(capfd)] == [("0.15", 1), ("0.30", 2)]


@pytest.mark.parametrize("service,build_id,path", [
    ("/svc", "ab", "/svc/ab"),
    ("/svc///", "a/b", "/svc/a%2Fb"),
    ("", "x", "/x"),
])
def test_application_build_info_and_cancel(fake, service, build_id, path):
    fake.script("GET", path, {"json": ANSWER})
    fake.script("POST", path + "/cancel", {"json": ANSWER})
    c = client(fake)
    assert c.application_build_info_json(service, build_id) == ANSWER_TEXT
    assert c.cancel_application_build(service, application_build_id=build_id) == ANSWER_TEXT
    info, cancel = fake.requests()
    assert (info.method, info.target, info.body) == ("GET", path, b"")
    assert (cancel.method, cancel.target, cancel.body) == ("POST", path + "/cancel", b"")
    assert cancel.header_values("Content-Length") == ["0"]


@pytest.mark.parametrize("answer,message", [
    ({"json": {"id": 1}}, "id: invalid type: integer `1`, expected a string at line 1 column 8"),
    ({"json": {"id": "a", "name": "n", "version": "1"}},
     "missing field `image_builds` at line 1 column 35"),
    ({"body": ""}, "EOF while parsing a value at line 1 column 0"),
])
def test_application_build_answer_that_does_not_decode(fake, answer, message):
    fake.script("*", "/svc/", answer, match="prefix")
    c = client(fake)
    for call in (lambda: c.application_build_info_json("/svc", "a"),
                 lambda: c.cancel_application_build("/svc", "a"),
                 lambda: c.create_application_build("/svc/", app_request(), [])):
        with pytest.raises(CloudApiClientError) as info:
            call()
        assert info.value.args == ("internal", None, message)
    assert len(fake.requests()) == 3


# Status errors of every request method -------------------------------------------

@pytest.mark.parametrize("answer,args", [
    ({"status": 401, "body": "who"}, ("sdk_usage", 401, "who")),
    ({"status": 403}, ("sdk_usage", 403, "Forbidden")),
    ({"status": 404, "body": "no such build"}, ("remote_api", 404, "no such build")),
    ({"status": 500}, ("remote_api", 500, "Server error")),
    ({"status": 409, "json": {"error": "busy"}}, ("remote_api", 409, '{"error":"busy"}')),
])
def test_status_errors_are_raised_at_once(fake, capfd, answer, args):
    fake.script("*", "/", answer, match="prefix")
    c = client(fake)
    calls = [
        lambda: c.start_image_build("/svc", *BUILD_ARGS, b""),
        lambda: c.build_info_json("/svc", "b"),
        lambda: c.cancel_build("/svc", "b"),
        lambda: c.create_application_build("/svc", app_request(), []),
        lambda: c.application_build_info_json("/svc", "b"),
        lambda: c.cancel_application_build("/svc", "b"),
        lambda: c.list_sandbox_images(None, None),
        lambda: c.delete_sandbox_image("x"),
        lambda: c.stream_build_logs_json("/svc", "b"),
        lambda: c.stream_build_logs_to_stderr("/svc", "b"),
        lambda: c.stream_build_logs_to_stderr_prefixed("/svc", "b", "p", "red"),
    ]
    if args[1] != 404:
        calls.append(lambda: c.find_sandbox_image_by_name(None, None, "x"))
    for call in calls:
        with pytest.raises(CloudApiClientError) as info:
            call()
        assert info.value.args == args
    assert len(fake.requests()) == len(calls)
    assert capfd.readouterr().err == ""


# Build log streams ---------------------------------------------------------------

LOGS = "/svc/builds/b-1/logs"


@pytest.mark.parametrize("service,build_id,path", [
    ("/svc", "b-1", LOGS), ("/svc///", "b-1", LOGS), ("", "b", "/builds/b/logs"),
    ("/svc", "a/b?c", "/svc/builds/a%2Fb%3Fc/logs"),
])
def test_build_log_paths(fake, service, build_id, path):
    fake.script("GET", path, sse({"n": 1}))
    assert client(fake).stream_build_logs_json(service, build_id) == ['{"n":1}']
    req = only_request(fake)
    assert (req.method, req.target) == ("GET", path)
    assert req.header_values("Accept") == ["text/event-stream"]


@pytest.mark.parametrize("events,texts", [
    ([], []),
    (['{"b": 1, "a": [{"d": 1, "c": 2}]}', '[3, "x"]', '"text"', "null", "1.5"],
     ['{"a":[{"c":2,"d":1}],"b":1}', '[3,"x"]', '"text"', "null", "1.5"]),
    (['{"k": 1, "k": 2}', '{"\u00e9": "\\u00e9", "e": "\\n"}'],
     ['{"k":2}', '{"e":"\\n","\u00e9":"\u00e9"}']),
])
def test_build_logs_as_json_texts(fake, events, texts):
    fake.script("GET", LOGS, sse(*events) if events else {
        "body": "", "headers": [["Content-Type", "text/event-stream"]]})
    assert client(fake).stream_build_logs_json(build_service_path="/svc", build_id="b-1") == texts


def test_build_logs_of_a_404_with_a_json_body(fake):
    fake.script("GET", LOGS, {"status": 404, "json": {"error": "no such build"}})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).stream_build_logs_json("/svc", "b-1")
    assert info.value.args == ("remote_api", 404, '{"error":"no such build"}')


def test_build_logs_retry_gateways_twice(fake, capfd):
    fake.script("GET", LOGS, {"status": 502, "body": "bad gateway"})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).stream_build_logs_json("/svc", "b-1")
    assert info.value.args == ("remote_api", 502, "bad gateway")
    assert len(fake.requests()) == 3
    assert [(d, n) for d, n, _ in notices(capfd)] == [("0.15", 1), ("0.30", 2)]


def test_a_broken_log_stream_is_read_again_from_its_start(fake, capfd):
    broken = {**sse({"n": 1}, {"n": 2}), "close": "mid_body"}
    fake.script("GET", LOGS, [broken, sse({"n": 1}, {"n": 2}, {"n": 3})])
    assert client(fake).stream_build_logs_json("/svc", "b-1") == [
        '{"n":1}', '{"n":2}', '{"n":3}']
    assert len(fake.requests()) == 2
    ((delay, count, text),) = notices(capfd)
    assert (delay, count) == ("0.15", 1)
    assert text.startswith("EventSource error: ")


def test_an_event_that_is_not_json_ends_the_call(fake, capfd):
    fake.script("GET", LOGS, sse({"n": 1}, "{oops"))
    with pytest.raises(CloudApiClientError) as info:
        client(fake).stream_build_logs_json("/svc", "b-1")
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert message.endswith("at line 1 column 2")
    assert len(fake.requests()) == 1
    assert notices(capfd) == []


PRINTER = r"""
import json, os, sys
from _cloud_sdk import CloudApiClient, CloudApiClientError
client = CloudApiClient(sys.argv[1])
results = []
for name, args in json.loads(sys.argv[2]):
    try:
        results.append(["ok", getattr(client, name)(*args)])
    except CloudApiClientError as e:
        results.append(["error", list(e.args)])
    os.write(2, b"\x1e")
print(json.dumps(results))
"""


def printed(fake, calls):
    """Runs the calls in a child interpreter; (results, bytes written on
    descriptor 2 by each call)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", PRINTER, fake.base_url, json.dumps(calls)],
                          capture_output=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    pieces = proc.stderr.split(b"\x1e")
    assert pieces[-1] == b"" and len(pieces) == len(calls) + 1, proc.stderr
    return [tuple(r) for r in json.loads(proc.stdout)], pieces[:-1]


# (events, the pieces printed for them: each piece is written after the prefix)
PRINT_CASES = [
    ([{"build_status": "pending", "message": "hi", "stream": "stderr"}],
     ["Build waiting in queue...\n"]),
    ([{"build_status": "running", "message": "m"}], ["m\n"]),
    ([{"stream": "info", "timestamp": "12:00", "message": "go"}], ["12:00: go\n"]),
    ([{"stream": "info", "timestamp": "", "message": "go"}], ["go\n"]),
    ([{"stream": "info", "timestamp": 5, "message": "go"}], ["go\n"]),
    ([{"stream": "info"}], ["\n"]),
    ([{"stream": "info", "timestamp": "t"}], ["t: \n"]),
    ([{"stream": "stdout", "message": "50%"}, {"stream": "stdout", "message": " done\n"}],
     ["50%", " done\n"]),
    ([{"stream": "stdout", "message": ""}], [""]),
    ([{"stream": "stdout", "message": "a\nb"}], ["a\n", "b"]),
    ([{"message": ""}, {"message": 7}, {}], []),
    ([{"message": "plain"}], ["plain\n"]),
    ([{"stream": "stderr"}], ["\n"]),
    ([{"stream": "stderr", "message": "a\nb"}], ["a\n", "b\n"]),
    ([{"stream": "stderr", "message": "a\n"}], ["a\n"]),
    ([{"stream": "stderr", "message": "a\n\nb\n"}], ["a\n", "\n", "b\n"]),
    ([{"stream": "stderr", "message": "x\r\ny\r"}], ["x\r\n", "y\r\n"]),
    ([{"stream": "STDERR", "message": "m"}, {"stream": 1, "message": "n"}], ["m\n", "n\n"]),
    ([{"stream": "stderr", "message": {"a": 1}}], ["\n"]),
    ([[1], "\"text\"", 5, None, {}], []),
    (['{"stream": "stderr", "message": "first", "message": "last"}'], ["last\n"]),
    ([{"stream": "stderr", "message": "caf\u00e9 \u2713"}], ["caf\u00e9 \u2713\n"]),
]


def logs_case_path(i):
    return f"/svc/builds/case{i}/logs"


def test_printed_build_logs(fake):
    calls = []
    for i, (events, _) in enumerate(PRINT_CASES):
        fake.script("GET", logs_case_path(i), sse(*events))
        calls.append(["stream_build_logs_to_stderr", ["/svc", f"case{i}"]])
        calls.append(["stream_build_logs_to_stderr_prefixed", ["/svc", f"case{i}", "img"]])
        calls.append(["stream_build_logs_to_stderr_prefixed", ["/svc/", f"case{i}", "", None]])
    results, out = printed(fake, calls)
    assert results == [("ok", None)] * len(calls)
    for i, (events, pieces) in enumerate(PRINT_CASES):
        plain, prefixed, empty_prefix = out[3 * i: 3 * i + 3]
        assert plain == "".join(pieces).encode(), (i, events)
        assert prefixed == "".join("img: " + p for p in pieces).encode(), (i, events)
        assert empty_prefix == "".join(": " + p for p in pieces).encode(), (i, events)


COLORS = {"red": 31, "green": 32, "yellow": 33, "blue": 34, "magenta": 35, "cyan": 36,
          "white": 37, "bright_red": 91, "bright_green": 92, "bright_yellow": 93,
          "bright_blue": 94, "bright_magenta": 95, "bright_cyan": 96, "bright_white": 97}


def test_printed_colours(fake):
    fake.script("GET", LOGS, sse({"stream": "stderr", "message": "one\ntwo"}))
    names = list(COLORS) + [None, "", "CYAN", "Red", "black", " red", "red "]
    calls = [["stream_build_logs_to_stderr_prefixed", ["/svc", "b-1", "img", n]] for n in names]
    results, out = printed(fake, calls)
    assert results == [("ok", None)] * len(calls)
    for name, got in zip(names, out):
        if name in COLORS:
            head = b"\x1b[%dmimg:\x1b[0m " % COLORS[name]
        else:
            head = b"img: "
        assert got == head + b"one\n" + head + b"two\n", name


def test_printing_again_after_a_retry(fake):
    events = [{"stream": "stderr", "message": "one"}, {"stream": "stdout", "message": "two\n"}]
    fake.script("GET", LOGS, [{**sse(*events), "close": "mid_body"}, sse(*events)])
    fake.script("GET", "/svc/builds/bad/logs", sse(events[0], "{oops", events[1]))
    results, out = printed(fake, [
        ["stream_build_logs_to_stderr_prefixed", ["/svc", "b-1", "p", "green"]],
        ["stream_build_logs_to_stderr", ["/svc", "bad"]],
    ])
    head = b"\x1b[32mp:\x1b[0m "
    lines = out[0].split(b"\n")
    assert lines[:2] == [head + b"one", head + b"two"]
    notice = NOTICE.match(lines[2].decode())
    assert notice and notice.group(1, 2) == ("0.15", "1")
    assert notice.group(3).startswith("EventSource error: ")
    assert lines[3:] == [head + b"one", head + b"two", b""]
    # Data that is not JSON ends the call at once; what came before stays printed.
    assert results[0] == ("ok", None)
    kind, status, message = results[1][1]
    assert (results[1][0], kind, status) == ("error", "internal", None)
    assert message.endswith("at line 1 column 2")
    assert out[1] == b"one\n"
    assert len(fake.requests()) == 3


THREADED = r"""
import sys, threading
from _cloud_sdk import CloudApiClient
client = CloudApiClient(sys.argv[1])
threads = [threading.Thread(target=client.stream_build_logs_to_stderr_prefixed,
                            args=("/svc", name, name.upper()))
           for name in ("a", "b", "c")]
for t in threads: t.start()
for t in threads: t.join()
"""


def test_printed_pieces_of_several_threads_stay_whole(fake):
    # Events of many lines, spread out in time, so that the threads print at once.
    for name in "abc":
        events = [{"stream": "stderr",
                   "message": "\n".join(f"{name}-{i}-{j}" for j in range(100))}
                  for i in range(20)]
        fake.script("GET", f"/svc/builds/{name}/logs", {**sse(*events), "sse_delay_ms": 5})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", THREADED, fake.base_url],
                          capture_output=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    lines = proc.stderr.decode().split("\n")
    assert lines.pop() == ""
    line = re.compile(r"^([ABC]): ([abc])-\d+-\d+$")
    seen = {name: [] for name in "abc"}
    for text in lines:
        m = line.match(text)
        assert m and m.group(1) == m.group(2).upper(), text
        seen[m.group(2)].append(text)
    for name in "abc":
        assert seen[name] == [f"{name.upper()}: {name}-{i}-{j}"
                              for i in range(20) for j in range(100)]
