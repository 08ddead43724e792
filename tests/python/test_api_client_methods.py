"""CloudApiClient's application, request and secret methods against the fake
platform: the exact request of each, its result, the argument errors raised
before anything is sent, the error mapping and the retry settings."""
import re

import pytest

from _cloud_sdk import CloudApiClient, CloudApiClientError
from api_helpers import client, form_parts, notices, only_request

NS = "/v1/namespaces/default"
BUSY = {"status": 503, "body": "busy"}
TRACEPARENT = re.compile(r"^00-[0-9a-f]{32}-[0-9a-f]{16}-01$")


# Requests and headers ----------------------------------------------------------

def test_platform_headers(fake):
    fake.script("GET", NS + "/applications", {"body": "[]"})
    c = client(fake, api_key="key", organization_id="org", project_id="proj", user_agent="ua/1")
    assert c.applications_json() == "[]"
    req = only_request(fake)
    assert (req.method, req.target, req.body) == ("GET", NS + "/applications", b"")
    assert req.header("Authorization") == "Bearer key"
    assert req.header("X-Forwarded-Organization-Id") == "org"
    assert req.header("X-Forwarded-Project-Id") == "proj"
    assert req.header_values("User-Agent") == ["ua/1"]
    assert TRACEPARENT.match(req.header("traceparent"))
    assert req.header("X-Quillmarsh-Request-Timeout-Ms") is None


@pytest.mark.parametrize("kwargs", [{"organization_id": "org"}, {"project_id": "proj"}, {}])
def test_scope_only_as_a_pair(fake, kwargs):
    fake.script("GET", NS + "/applications", {"body": "[]"})
    client(fake, **kwargs).applications_json()
    req = only_request(fake)
    names = [n.lower() for n, _ in req.headers]
    assert "x-forwarded-organization-id" not in names
    assert "x-forwarded-project-id" not in names
    assert "authorization" not in names
    assert req.header("User-Agent").startswith("quillmarsh-cloud-sdk/0.5.136")


@pytest.mark.parametrize("namespace,prefix", [
    (None, "/v1/namespaces/default"),
    ("team a/b", "/v1/namespaces/team%20a%2Fb"),
    ("", "/v1/namespaces/"),
    ("..", "/v1/namespaces/%2E%2E"),
    ("x?y#z%", "/v1/namespaces/x%3Fy%23z%25"),
    ("\u00e9-._~", "/v1/namespaces/%C3%A9-._~"),
])
def test_namespace_is_one_segment(fake, namespace, prefix):
    fake.script("*", prefix, {"body": "[]"}, match="prefix")
    c = client(fake, namespace=namespace)
    c.applications_json()
    c.application_manifest_json("a/b")
    c.request_metadata_json("a", "r")
    c.list_secrets_json()
    assert [r.target for r in fake.requests()] == [
        prefix + "/applications", prefix + "/applications/a%2Fb",
        prefix + "/applications/a/requests/r", prefix + "/secrets"]


def test_trailing_slash_of_the_api_url_stays_in_the_paths(fake):
    fake.script("GET", "//v1/namespaces/default/applications", {"body": "x"})
    assert CloudApiClient(fake.base_url + "/").applications_json() == "x"
    assert only_request(fake).target == "//v1/namespaces/default/applications"


def test_not_a_url_fails_when_the_request_is_built():
    with pytest.raises(CloudApiClientError) as info:
        CloudApiClient("the text not a url").applications_json()
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert message.startswith("builder error")


# Applications --------------------------------------------------------------------

@pytest.mark.parametrize("answer,text", [
    ({"body": '[{"name":"a"}]'}, '[{"name":"a"}]'),
    ({"body": "not json at all"}, "not json at all"),
    ({"status": 200}, ""),
    ({"body_b64": "Yf9iwyg="}, "a\ufffdb\ufffd("),
    ({"status": 203, "body": "x", "headers": [["Content-Type", "text/plain; charset=latin-1"]]},
     "x"),
])
def test_listing_and_manifest_return_the_body(fake, answer, text):
    fake.script("GET", NS + "/applications", answer)
    fake.script("GET", NS + "/applications/app", answer)
    c = client(fake)
    assert c.applications_json() == text
    assert c.application_manifest_json("app") == text
    assert c.application_manifest_json(application_name="app") == text


def test_a_body_cut_short_is_an_internal_error(fake):
    cut = {"chunks": [{"data": "[1,"}], "chunked": False, "close": "mid_body"}
    fake.script("GET", "/v1/namespaces/default/", cut, match="prefix")
    c = client(fake)
    for call in (c.applications_json, lambda: c.request_metadata_json("a", "r"),
                 lambda: c.request_output_bytes("a", "r"), c.list_secrets_json):
        with pytest.raises(CloudApiClientError) as info:
            call()
        kind, status, message = info.value.args
        assert (kind, status) == ("internal", None)
        assert message
    # Neither gateway-class nor transient: one request each.
    assert len(fake.requests()) == 4


@pytest.mark.parametrize("answer", [{"status": 200, "body": "gone"}, {"status": 204}])
def test_delete_application(fake, answer):
    fake.script("DELETE", NS + "/applications/a%2Fb", answer)
    assert client(fake).delete_application("a/b") is None
    req = only_request(fake)
    assert (req.method, req.target, req.body) == ("DELETE", NS + "/applications/a%2Fb", b"")


@pytest.mark.parametrize("answer,args", [
    ({"status": 404, "body": "no such app"}, ("remote_api", 404, "no such app")),
    ({"status": 404}, ("remote_api", 404, "Request failed")),
    ({"status": 500}, ("remote_api", 500, "Server error")),
    ({"status": 401, "body": "who"}, ("sdk_usage", 401, "who")),
    ({"status": 401}, ("sdk_usage", 401, "Unauthorized")),
    ({"status": 403}, ("sdk_usage", 403, "Forbidden")),
    ({"status": 302}, ("remote_api", 302, "Request failed")),
])
def test_status_errors(fake, answer, args):
    fake.script("*", NS + "/applications", answer, match="prefix")
    c = client(fake)
    calls = [
        c.applications_json, lambda: c.application_manifest_json("a"),
        lambda: c.delete_application("a"), lambda: c.upsert_application("{}", b"", True),
        lambda: c.run_request("a", []), lambda: c.request_metadata_json("a", "r"),
        lambda: c.request_output_bytes("a", "r"),
    ]
    for call in calls:
        with pytest.raises(CloudApiClientError) as info:
            call()
        assert info.value.args == args
    assert len(fake.requests()) == len(calls)


def test_upsert_application_form(fake):
    fake.script("POST", NS + "/applications", {"status": 200, "body": "ignored"})
    manifest = '{"name": "app", "x": "\u00e9"}'
    code = bytes(range(256)) + b"\r\n--"
    assert client(fake).upsert_application(manifest, code, True) is None
    req = only_request(fake)
    assert (req.method, req.target) == ("POST", NS + "/applications")
    boundary, parts = form_parts(req)
    assert len(boundary) >= 32
    assert parts == [
        {"name": "code", "filename": "code.zip", "content_type": None,
         "headers": ["content-disposition"], "data": code},
        {"name": "code_content_type", "filename": None, "content_type": None,
         "headers": ["content-disposition"], "data": b"application/zip"},
        {"name": "application", "filename": None, "content_type": None,
         "headers": ["content-disposition"], "data": manifest.encode()},
        {"name": "upgrade_requests_to_latest_code", "filename": None, "content_type": None,
         "headers": ["content-disposition"], "data": b"true"},
    ]
    # The exact bytes of the first part's head.
    assert req.body.startswith(
        b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"code\"; "
        b"filename=\"code.zip\"\r\n\r\n")


@pytest.mark.parametrize("code", [
    b"PK\x03\x04", bytearray(b"PK\x03\x04"), memoryview(b"PK\x03\x04"), [80, 75, 3, 4],
    (80, 75, 3, 4), type("Blob", (bytes,), {})(b"PK\x03\x04"),
])
@pytest.mark.parametrize("upgrade,flag", [(False, b"false"), (True, b"true")])
def test_upsert_bytes_like_and_flag(fake, code, upgrade, flag):
    fake.script("POST", NS + "/applications", {"status": 201})
    client(fake).upsert_application(manifest_json="not json", code_zip=code,
                                    upgrade_running_requests=upgrade)
    _, parts = form_parts(only_request(fake))
    assert [p["data"] for p in parts] == [b"PK\x03\x04", b"application/zip", b"not json", flag]


def test_upsert_empty_archive_keeps_its_file_name(fake):
    fake.script("POST", NS + "/applications", {"status": 200})
    client(fake).upsert_application("{}", b"", False)
    _, parts = form_parts(only_request(fake))
    assert (parts[0]["name"], parts[0]["filename"], parts[0]["data"]) == ("code", "code.zip", b"")


def test_upsert_numpy_bool(fake):
    numpy = pytest.importorskip("numpy")
    fake.script("POST", NS + "/applications", {"status": 200})
    client(fake).upsert_application("{}", b"", numpy.bool_(True))
    _, parts = form_parts(only_request(fake))
    assert parts[3]["data"] == b"true"


def numpy_like(name, module="numpy", **members):
    """A type that passes for NumPy's boolean scalar by its module and name
    alone, so the rule is checked whether or not NumPy is installed."""
    return type(name, (), dict(members, __module__=module))()


FLAG = "argument 'upgrade_running_requests': "


@pytest.mark.parametrize("value,outcome", [
    (numpy_like("bool_", __bool__=lambda self: True), b"true"),
    (numpy_like("bool", __bool__=lambda self: False), b"false"),
    (numpy_like("bool_", __bool__=lambda self: 1),
     FLAG + "'int' object is not an instance of 'bool'"),
    (numpy_like("bool_"),
     FLAG + "object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"),
    (numpy_like("bool"),
     FLAG + "object of type '<class 'numpy.bool'>' does not define a '__bool__' conversion"),
    (numpy_like("boolean", __bool__=lambda self: True),
     FLAG + "'boolean' object is not an instance of 'bool'"),
    (numpy_like("bool_", module="numpyx", __bool__=lambda self: True),
     FLAG + "'bool_' object is not an instance of 'bool'"),
])
def test_upsert_numpy_like_bool(fake, value, outcome):
    fake.script("POST", NS + "/applications", {"status": 200})
    if isinstance(outcome, bytes):
        client(fake).upsert_application("{}", b"", value)
        _, parts = form_parts(only_request(fake))
        assert parts[3]["data"] == outcome
    else:
        with pytest.raises(TypeError) as info:
            client(fake).upsert_application("{}", b"", value)
        assert str(info.value) == outcome
        assert fake.requests() == []


@pytest.mark.parametrize("args,error,message", [
    (("{}", b"", 1), TypeError,
     "argument 'upgrade_running_requests': 'int' object is not an instance of 'bool'"),
    (("{}", b"", None), TypeError,
     "argument 'upgrade_running_requests': 'None' is not an instance of 'bool'"),
    (("{}", [256], True), OverflowError, "out of range integral type conversion attempted"),
    (("{}", [-1], True), OverflowError, "out of range integral type conversion attempted"),
    (("{}", "PK", True), TypeError, None),
    (("{}", None, True), TypeError, "argument 'code_zip': 'None' is not an instance of 'Sequence'"),
    (("{}", 5, True), TypeError, "argument 'code_zip': 'int' object is not an instance of 'Sequence'"),
    (("{}", ["a"], True), TypeError, None),
    (("{}", (x for x in b"ab"), True), TypeError, None),
    ((1, b"", True), TypeError, "argument 'manifest_json': 'int' object is not an instance of 'str'"),
    (("{}", b""), TypeError,
     "CloudApiClient.upsert_application() missing 1 required positional argument: "
     "'upgrade_running_requests'"),
    ((), TypeError,
     "CloudApiClient.upsert_application() missing 3 required positional arguments: "
     "'manifest_json', 'code_zip', and 'upgrade_running_requests'"),
])
def test_upsert_refusals_send_nothing(fake, args, error, message):
    with pytest.raises(error) as info:
        client(fake).upsert_application(*args)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError and len(args) == 3:
        assert "argument " in str(info.value)
    assert fake.requests() == []


def test_applications_json_takes_no_arguments(fake):
    with pytest.raises(TypeError):
        client(fake).applications_json("x")
    assert fake.requests() == []


def test_retried_upsert_sends_the_same_form_under_a_new_boundary(fake, capfd):
    fake.script("POST", NS + "/applications", [BUSY, {"status": 200}])
    client(fake).upsert_application("{}", b"zip", True)
    first, second = fake.requests()
    b1, p1 = form_parts(first)
    b2, p2 = form_parts(second)
    assert p1 == p2
    assert b1 != b2
    assert first.body.replace(b1.encode(), b"B") == second.body.replace(b2.encode(), b"B")
    assert notices(capfd) == [("0.15", 1, "Server error: 503 Service Unavailable - busy")]


# Running requests ----------------------------------------------------------------

def run_path(app="app"):
    return NS + "/applications/" + app


def test_run_without_inputs(fake):
    fake.script("POST", run_path(), {"json": {"request_id": "r-1"}})
    assert client(fake).run_request("app", []) == "r-1"
    req = only_request(fake)
    assert (req.method, req.target, req.body) == ("POST", run_path(), b"")
    assert req.header("Content-Type") is None
    assert req.header_values("Accept") == ["application/json"]


@pytest.mark.parametrize("ctype", ["application/json", "", "text/plain; charset=utf-8", "x"])
def test_run_raw_single_input(fake, ctype):
    fake.script("POST", run_path(), {"json": {"request_id": "r"}})
    assert client(fake).run_request("app", [("0", b"{}", ctype)]) == "r"
    req = only_request(fake)
    assert req.body == b"{}"
    assert req.header_values("Content-Type") == [ctype]


@pytest.mark.parametrize("inputs", [
    [("1", b"{}", "application/json")],
    (("1", b"{}", "application/json"),),
])
def test_run_one_named_input_is_a_form(fake, inputs):
    fake.script("POST", run_path(), {"json": {"request_id": "r"}})
    client(fake).run_request("app", inputs)
    _, parts = form_parts(only_request(fake))
    assert parts == [{"name": "1", "filename": "1", "content_type": "application/json",
                      "headers": ["content-disposition", "content-type"], "data": b"{}"}]


def test_run_form_of_several_inputs(fake):
    fake.script("POST", run_path("a%2Fb"), {"json": {"request_id": "r"}})
    inputs = [("0", bytearray(b"\x00\xff"), "application/octet-stream"),
              ("q\"u\r\no", [1, 2, 3], "text/plain; charset=\"utf-8\""),
              ("\u00e9", memoryview(b""), "image/png")]
    client(fake).run_request(application_name="a/b", inputs=inputs)
    req = only_request(fake)
    _, parts = form_parts(req)
    assert [(p["name"], p["filename"], p["content_type"], p["data"]) for p in parts] == [
        ("0", "0", "application/octet-stream", b"\x00\xff"),
        ("q%22u%0D%0Ao", "q%22u%0D%0Ao", "text/plain; charset=\"utf-8\"", b"\x01\x02\x03"),
        ("\u00e9", "\u00e9", "image/png", b""),
    ]
    assert b'name="q%22u%0D%0Ao"; filename="q%22u%0D%0Ao"\r\n' in req.body


@pytest.mark.parametrize("inputs,error,message", [
    ("abc", TypeError, None),
    (None, TypeError, "argument 'inputs': 'None' is not an instance of 'Sequence'"),
    ((i for i in []), TypeError, None),
    ([("0", b"")], TypeError,
     "argument 'inputs': expected tuple of length 3, but got tuple of length 2"),
    ([("0", b"", "a", "b")], TypeError,
     "argument 'inputs': expected tuple of length 3, but got tuple of length 4"),
    ([["0", b"", "a"]], TypeError, "argument 'inputs': 'list' object is not an instance of 'tuple'"),
    ([(0, b"", "a")], TypeError, "argument 'inputs': 'int' object is not an instance of 'str'"),
    ([("0", "text", "a")], TypeError, None),
    ([("0", b"", None)], TypeError, "argument 'inputs': 'None' is not an instance of 'str'"),
    ([("0", [300], "a")], OverflowError, "out of range integral type conversion attempted"),
    ([("0", b"", "\ud800")], UnicodeEncodeError, None),
])
def test_run_input_refusals_send_nothing(fake, inputs, error, message):
    with pytest.raises(error) as info:
        client(fake).run_request("app", inputs)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError:
        assert str(info.value).startswith("argument 'inputs': ")
    assert fake.requests() == []


@pytest.mark.parametrize("inputs,prefix", [
    ([("1", b"", "not a media type")], "Client error: invalid media type: not a media type"),
    ([("1", b"", "")], "Client error: invalid media type: "),
    ([("0", b"", "a\nb")], "builder error"),
])
def test_run_unsendable_content_types(fake, inputs, prefix):
    with pytest.raises(CloudApiClientError) as info:
        client(fake).run_request("app", inputs)
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert message.startswith(prefix)
    assert fake.requests() == []


@pytest.mark.parametrize("answer,result", [
    ({"json": {"request_id": "abc", "other": 1}}, "abc"),
    ({"body": ' {"other": [1], "request_id": "\\u00e9"} '}, "\u00e9"),
    ({"status": 202, "json": {"request_id": ""}}, ""),
])
def test_run_request_ids(fake, answer, result):
    fake.script("POST", run_path(), answer)
    assert client(fake).run_request("app", []) == result


@pytest.mark.parametrize("body", ['{"request_id": 12}', '{"id": "x"}', '["request_id"]',
                                  '"request_id"', '{"request_id": null}'])
def test_run_answer_without_a_string_request_id(fake, body):
    fake.script("POST", run_path(), {"body": body})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).run_request("app", [])
    assert info.value.args == (
        "internal", None, "Client error: missing request_id in run request response body: " + body)


@pytest.mark.parametrize("body", ["", "not json", '{"request_id": "a"} x'])
def test_run_answer_that_is_not_json(fake, body):
    fake.script("POST", run_path(), {"body": body})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).run_request("app", [])
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert "line 1 column" in message
    assert len(fake.requests()) == 1


def test_retried_run_sends_the_inputs_again(fake, capfd):
    fake.script("POST", run_path(), [BUSY, BUSY, {"json": {"request_id": "third"}}])
    assert client(fake).run_request("app", [("0", b"data", "t/x")]) == "third"
    reqs = fake.requests()
    assert [r.body for r in reqs] == [b"data"] * 3
    assert [(d, n) for d, n, _ in notices(capfd)] == [("0.15", 1), ("0.30", 2)]


# Waiting for completion ----------------------------------------------------------

PROGRESS = NS + "/applications/app/requests/r-1/progress"


def test_wait_reads_events_split_across_reads_until_completion(fake):
    fake.script("GET", PROGRESS, {"sse": [
        'data: {"progr', 'ess": 1}\n', '\n', ': comment\nevent: x\nid: 3\ndata: "RequestFinished"\n\n',
        'data: [1]\n\ndata: null\n\ndata: {"Req', 'uestFinished": null}\n\n',
        'data: not json\n\n'], "hold": True})
    assert client(fake).wait_on_request_completion("app", "r-1") is None
    req = only_request(fake)
    assert (req.method, req.target) == ("GET", PROGRESS)
    assert TRACEPARENT.match(req.header("traceparent"))


def test_wait_path_segments(fake):
    path = NS + "/applications/a%2Fb/requests/r%3F1%2F2/progress"
    fake.script("GET", path, {"sse": ['data: {"RequestFinished": {"x": 1}}\n\n']})
    client(fake).wait_on_request_completion(application_name="a/b", request_id="r?1/2")
    assert only_request(fake).target == path


def test_wait_event_that_is_not_json(fake):
    fake.script("GET", PROGRESS, {"sse": ['data: {"progress": 1}\n\ndata: {oops\n\n']})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).wait_on_request_completion("app", "r-1")
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert "line 1 column 2" in message
    assert len(fake.requests()) == 1


@pytest.mark.parametrize("answer,args", [
    ({"status": 401, "body": "no key"}, ("sdk_usage", 401, "no key")),
    ({"status": 403}, ("sdk_usage", 403, "Forbidden")),
    ({"status": 404, "json": {"error": "no such request"}},
     ("remote_api", 404, '{"error":"no such request"}')),
])
def test_wait_status_is_checked_first(fake, capfd, answer, args):
    fake.script("GET", PROGRESS, answer)
    with pytest.raises(CloudApiClientError) as info:
        client(fake).wait_on_request_completion("app", "r-1")
    assert info.value.args == args
    assert len(fake.requests()) == 1
    assert notices(capfd) == []


def test_wait_reopens_a_broken_stream(fake, capfd):
    broken = {"sse": ['data: {"progress": 1}\n\n'], "close": "mid_body"}
    early_end = {"sse": ['data: {"progress": 2}\n\n']}
    done = {"sse": ['data: {"RequestFinished": true}\n\n']}
    fake.script("GET", PROGRESS, [broken, early_end, BUSY, done])
    client(fake).wait_on_request_completion("app", "r-1")
    assert len(fake.requests()) == 4
    got = notices(capfd)
    assert [(d, n) for d, n, _ in got] == [("0.15", 1), ("0.30", 2), ("0.60", 3)]
    assert got[0][2].startswith("EventSource error: ")
    assert got[1][2] == "EventSource error: progress stream ended before request completion"
    assert got[2][2] == "Server error: 503 Service Unavailable - busy"


def test_wait_budget_is_ten_retries(fake, capfd):
    fake.script("GET", PROGRESS, {"sse": ['data: {"progress": 1}\n\n']})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).wait_on_request_completion("app", "r-1")
    assert info.value.args == (
        "internal", None, "EventSource error: progress stream ended before request completion")
    reqs = fake.requests()
    assert len(reqs) == 11
    got = notices(capfd)
    assert [(d, n) for d, n, _ in got] == [
        ("0.15", 1), ("0.30", 2), ("0.60", 3), ("1.20", 4), ("2.40", 5), ("4.80", 6),
        ("9.60", 7), ("11.25", 8), ("11.25", 9), ("11.25", 10)]
    # The gaps at the fake follow the notices (with room for slow machines).
    gaps = [b.t - a.t for a, b in zip(reqs, reqs[1:])]
    for gap, (delay, _, _) in zip(gaps, got):
        assert gap >= float(delay) - 0.02


@pytest.mark.parametrize("call,message", [
    (lambda c: c.wait_on_request_completion("app"),
     "CloudApiClient.wait_on_request_completion() missing 1 required positional argument: "
     "'request_id'"),
    (lambda c: c.wait_on_request_completion("app", 1),
     "argument 'request_id': 'int' object is not an instance of 'str'"),
    (lambda c: c.run_request("app"),
     "CloudApiClient.run_request() missing 1 required positional argument: 'inputs'"),
    (lambda c: c.request_metadata_json("app"),
     "CloudApiClient.request_metadata_json() missing 1 required positional argument: "
     "'request_id'"),
    (lambda c: c.request_output_bytes(None, "r"),
     "argument 'application_name': 'None' is not an instance of 'str'"),
    (lambda c: c.delete_application(),
     "CloudApiClient.delete_application() missing 1 required positional argument: "
     "'application_name'"),
    (lambda c: c.application_manifest_json(app="x"),
     "CloudApiClient.application_manifest_json() got an unexpected keyword argument 'app'"),
])
def test_binding_errors_send_nothing(fake, call, message):
    with pytest.raises(TypeError) as info:
        call(client(fake))
    assert str(info.value) == message
    assert fake.requests() == []


# Request metadata and output -----------------------------------------------------

REQ = NS + "/applications/app/requests/r-1"


@pytest.mark.parametrize("answer,text", [
    ({"json": {"id": "r-1", "outcome": "success"}}, '{"id":"r-1","outcome":"success"}'),
    ({"body": "plain"}, "plain"),
    ({"status": 200}, ""),
    ({"body_b64": "/w=="}, "\ufffd"),
])
def test_request_metadata(fake, answer, text):
    fake.script("GET", REQ, answer)
    assert client(fake).request_metadata_json("app", "r-1") == text
    req = only_request(fake)
    assert (req.method, req.target, req.body) == ("GET", REQ, b"")
    assert req.header("X-Quillmarsh-Request-Timeout-Ms") is None


def test_request_metadata_id_is_one_segment(fake):
    path = NS + "/applications/app/requests/a%2Fb%3Fc"
    fake.script("GET", path, {"body": "m"})
    assert client(fake).request_metadata_json("app", request_id="a/b?c") == "m"
    assert only_request(fake).target == path


@pytest.mark.parametrize("headers,ctype", [
    ([], ""),
    ([["Content-Type", "application/json"]], "application/json"),
    ([["Content-Type", "text/plain ; charset=UTF-8;  q=\"1\""]], "text/plain ; charset=UTF-8;  q=\"1\""),
    ([["content-type", "a/b"], ["Content-Type", "c/d"]], "a/b"),
    ([["Content-Type", "a\tb"]], "a\tb"),
    ([["Content-Type", "caf\u00e9/x"]], ""),
    ([["Content-Type", "a\x7fb"]], ""),
    ([["Content-Type", ""]], ""),
])
def test_request_output_content_types(fake, headers, ctype):
    fake.script("GET", REQ + "/output", {"body_b64": "AAH/", "headers": headers})
    out = client(fake).request_output_bytes("app", "r-1")
    assert type(out) is tuple
    assert out == (b"\x00\x01\xff", ctype)


def test_request_output_empty_body(fake):
    fake.script("GET", REQ + "/output", {"status": 200})
    assert client(fake).request_output_bytes("app", "r-1") == (b"", "")
    req = only_request(fake)
    assert (req.method, req.target) == ("GET", REQ + "/output")
    # Its own 300 s limit, not a transport default: no time-out header.
    assert req.header("X-Quillmarsh-Request-Timeout-Ms") is None


def test_request_output_retried(fake, capfd):
    fake.script("GET", REQ + "/output", [BUSY, {"body": "ok", "headers": [["Content-Type", "t/x"]]}])
    assert client(fake).request_output_bytes("app", "r-1") == (b"ok", "t/x")
    assert len(notices(capfd)) == 1


# Secrets -------------------------------------------------------------------------

SECRETS = NS + "/secrets"
RECORDS = [
    {"id": "s1", "name": "one", "created_at_ms": 1500, "value": "hidden", "kind": {"b": 1, "a": 2}},
    {"name": "two", "id": {"z": [{"y": 1, "x": 2}], "a": None}, "created_at_ms": -1},
    {"id": 3, "created_at_ms": 253402300800000},
    {"id": "ext", "name": "far", "created_at_ms": 8210266876800000},
    "plain text",
    {"id": "f", "created_at_ms": 1.5},
    {"id": "t", "created_at_ms": "1500"},
]
ITEMS = [
    '{"createdAt":"1970-01-01T00:00:01.500+00:00","id":"s1","name":"one"}',
    '{"createdAt":"1969-12-31T23:59:59.999+00:00","id":{"a":null,"z":[{"x":2,"y":1}]},"name":"two"}',
    '{"createdAt":"+10000-01-01T00:00:00+00:00","id":3,"name":null}',
    '{"createdAt":"8210266876800000","id":"ext","name":"far"}',
    '{"createdAt":"1970-01-01T00:00:00+00:00","id":null,"name":null}',
    '{"createdAt":"1970-01-01T00:00:00+00:00","id":"f","name":null}',
    '{"createdAt":"1970-01-01T00:00:00+00:00","id":"t","name":null}',
]


def listing(items, total):
    return ('{"items":[' + ",".join(items) + '],"pagination":{"next":null,"prev":null,"total":'
            + str(total) + "}}")


@pytest.mark.parametrize("kwargs,count", [
    ({}, 7), ({"page_size": 2}, 2), ({"page_size": 0}, 0), ({"page_size": -5}, 0),
    ({"page_size": -2147483648}, 0), ({"page_size": 2147483647}, 7), ({"page_size": True}, 1),
    ({"organization_id": "o", "project_id": "p", "page_size": 3}, 3),
    ({"organization_id": None, "project_id": None}, 7),
])
def test_list_secrets(fake, kwargs, count):
    fake.script("GET", SECRETS, {"json": RECORDS})
    assert client(fake).list_secrets_json(**kwargs) == listing(ITEMS[:count], 7)
    req = only_request(fake)
    assert (req.method, req.target, req.body) == ("GET", SECRETS, b"")


def test_list_secrets_positional_and_empty(fake):
    fake.script("GET", SECRETS, {"body": " [] \n"})
    assert client(fake).list_secrets_json("o", "p", 10) == listing([], 0)


def test_list_secrets_first_hundred_by_default(fake):
    fake.script("GET", SECRETS, {"json": [{"id": i} for i in range(150)]})
    out = client(fake).list_secrets_json()
    assert out.count('"id":') == 100
    assert out.endswith('"total":150}}')
    assert '"id":99,' in out and '"id":100,' not in out


@pytest.mark.parametrize("kwargs", [{"organization_id": "o"}, {"project_id": "p"},
                                    {"organization_id": "o", "project_id": None}])
def test_list_secrets_lone_scope(fake, kwargs):
    with pytest.raises(ValueError) as info:
        client(fake).list_secrets_json(**kwargs)
    assert str(info.value) == "organization_id and project_id must be provided together"
    assert fake.requests() == []


@pytest.mark.parametrize("kwargs,error,message", [
    ({"page_size": None}, TypeError, None),
    ({"page_size": "5"}, TypeError, None),
    ({"page_size": 1.5}, TypeError, None),
    ({"page_size": 2147483648}, OverflowError, "out of range integral type conversion attempted"),
    ({"page_size": -2147483649}, OverflowError, "out of range integral type conversion attempted"),
    ({"page_size": 2 ** 64}, OverflowError, None),
    # The page size is converted before the pair is checked.
    ({"organization_id": "o", "page_size": None}, TypeError, None),
    ({"organization_id": 1}, TypeError, "argument 'organization_id': 'int' object is not an instance of 'str'"),
])
def test_list_secrets_argument_errors(fake, kwargs, error, message):
    with pytest.raises(error) as info:
        client(fake).list_secrets_json(**kwargs)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError and "page_size" in kwargs:
        assert str(info.value).startswith("argument 'page_size': ")
    assert fake.requests() == []


@pytest.mark.parametrize("body", ['{"items": []}', "null", "", "[1] [2]", "[1,", "not json"])
def test_list_secrets_body_that_is_no_array(fake, body):
    fake.script("GET", SECRETS, {"body": body})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).list_secrets_json()
    assert info.value.args == ("internal", None, "error decoding response body")
    assert len(fake.requests()) == 1


def test_list_secrets_status_error(fake):
    fake.script("GET", SECRETS, {"status": 404, "body": "no namespace"})
    with pytest.raises(CloudApiClientError) as info:
        client(fake).list_secrets_json()
    assert info.value.args == ("remote_api", 404, "no namespace")


def test_a_waiting_call_leaves_the_interpreter_to_other_threads(fake):
    import threading
    import time
    fake.script("GET", PROGRESS, {"sse": ['data: {"progress": 1}\n\n',
                                          'data: {"RequestFinished": 1}\n\n'],
                                  "sse_delay_ms": 1500})
    fake.script("GET", NS + "/applications", {"body": "[]"})
    c = client(fake)
    finished = []
    waiter = threading.Thread(
        target=lambda: finished.append(c.wait_on_request_completion("app", "r-1") or time.monotonic()))
    waiter.start()
    fake.wait_requests(1)
    assert c.applications_json() == "[]"
    listed = time.monotonic()
    waiter.join(10)
    assert finished and listed < finished[0]
