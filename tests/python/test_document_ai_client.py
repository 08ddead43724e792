"""CloudDocumentAIClient against the fake platform: the exact requests of its
generic requests and parse streams, the answer envelope, the argument checks
made before anything is sent, the event-stream reading rules, and which
failures its call sites retry."""
import json
import re
import threading

import pytest

from _cloud_sdk import CloudDocumentAIClient, CloudDocumentAIClientError

LABEL = "Core document-ai request"
NOTICE = re.compile(r"^Retrying " + re.escape(LABEL) + r" after (\d+\.\d\d) seconds\. "
                    r"Retry count: (\d+)\. Retryable exception: (.*)$")
BUSY = {"status": 503, "body": "busy"}


def client(fake, key="key", base=None):
    return CloudDocumentAIClient(base if base is not None else fake.base_url + "/", key)


def notices(capfd):
    lines = [l for l in capfd.readouterr().err.splitlines() if l]
    parsed = [NOTICE.match(l) for l in lines]
    assert all(parsed), lines
    return [(m.group(1), int(m.group(2)), m.group(3)) for m in parsed]


def envelope(text):
    """The answer's JSON, after checking it is compact and has its three
    members in order."""
    value = json.loads(text)
    assert list(value) == ["status_code", "headers", "body"]
    assert text == json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return value


# Construction -----------------------------------------------------------------

@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (("u",), {}),
    ((1, "k"), {}),
    (("u", None), {}),
    (("u", b"k"), {}),
    (("u", "k", "x"), {}),
    (("u",), {"api_key": "k", "other": 1}),
])
def test_constructor_refuses_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        CloudDocumentAIClient(*args, **kwargs)


def test_api_key_that_cannot_be_a_header_value():
    with pytest.raises(CloudDocumentAIClientError) as info:
        CloudDocumentAIClient("http://127.0.0.1:9/", "a\nb")
    assert info.value.args == ("internal", None,
                               "Invalid header value: failed to parse header value")


def test_api_url_that_is_no_url_fails_at_the_first_request(fake):
    c = CloudDocumentAIClient("not a url", "key")
    with pytest.raises(CloudDocumentAIClientError) as info:
        c.request_json("GET", "files")
    assert info.value.args[:2] == ("internal", None)
    assert fake.requests() == []


@pytest.mark.parametrize("key,expected", [("key", "Bearer key"), ("", "Bearer")])
def test_every_request_carries_the_key_and_nothing_else_of_a_platform_client(fake, key, expected):
    fake.script("GET", "/x", {"status": 200})
    c = client(fake, key)
    c.request_json("GET", "x")
    (r,) = fake.requests()
    # The fake strips the blank after "Bearer" of an empty key.
    assert r.header_values("Authorization") == [expected]
    assert r.header("User-Agent") == "quillmarsh-cloud-sdk/0.5.136"
    assert re.fullmatch(r"00-[0-9a-f]{32}-[0-9a-f]{16}-01", r.header("traceparent"))
    for absent in ("X-Forwarded-Organization-Id", "X-Forwarded-Project-Id",
                   "X-Quillmarsh-Request-Timeout-Ms", "Content-Type"):
        assert r.header(absent) is None, absent


def test_close_changes_nothing(fake):
    fake.script("GET", "/x", {"body": "ok"})
    c = client(fake)
    assert c.close() is None
    assert c.close() is None
    assert envelope(c.request_json("GET", "x"))["body"] == "ok"


# request_json: methods, paths, bodies --------------------------------------------

@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT",
                                    "PATCH", "TRACE", "get",
                                    "Post", "X-PURGE", "!#$%&'*+-.^_`|~09az"])
def test_method_tokens_are_sent_exactly_as_written(fake, method):
    fake.script("*", "/files", {"status": 200, "body": "ok"})
    out = envelope(client(fake).request_json(method, "files"))
    assert out["status_code"] == 200
    (r,) = fake.requests()
    assert r.method == method


@pytest.mark.parametrize("method", ["", "GE T", " GET", "GET\n", "G\u00c9T", "(GET)", "a/b",
                                    "a:b", "x\x00", "GET\t", "{}"])
def test_invalid_methods_are_refused_before_anything_is_sent(fake, method):
    with pytest.raises(CloudDocumentAIClientError) as info:
        # The body is invalid too: the method is looked at first.
        client(fake).request_json(method, "files", "{")
    assert info.value.args == ("sdk_usage", None,
                               f"invalid HTTP method `{method}`: invalid HTTP method")
    assert fake.requests() == []


@pytest.mark.parametrize("base_path,path,target", [
    ("/", "files", "/files"),
    ("/", "/files", "/files"),
    ("/", "//files", "/files"),
    ("/", "", "/"),
    ("/", "///", "/"),
    ("/", "a/b?x=1&y=%2F", "/a/b?x=1&y=%2F"),
    ("/", "a/../b/./c", "/a/../b/./c"),
    ("/v1/", "files", "/v1/files"),
    ("/v1/", "/jobs/7", "/v1/jobs/7"),
    # Without the final slash the path is glued onto the last segment.
    ("/v1", "files", "/v1files"),
])
def test_paths_are_joined_to_the_api_url_as_text(fake, base_path, path, target):
    fake.script("GET", "/", {"status": 200}, match="prefix")
    client(fake, base=fake.base_url + base_path).request_json("GET", path)
    (r,) = fake.requests()
    assert r.target == target


@pytest.mark.parametrize("body_json,sent", [
    ("null", b"null"),
    ("  {\"b\": 1, \"a\": 2, \"a\": 3}\n", b'{"a":3,"b":1}'),
    ('{"z":{"y":[{"d":1,"c":2}],"x":null},"a":true}',
     b'{"a":true,"z":{"x":null,"y":[{"c":2,"d":1}]}}'),
    ("[1, -2, 2.50, 1e2, 18446744073709551615, -9223372036854775808, 18446744073709551616]",
     b"[1,-2,2.5,100.0,18446744073709551615,-9223372036854775808,1.8446744073709552e19]"),
    ('"caf\\u00e9 \\u0001 \\/"', '"caf\u00e9 \\u0001 /"'.encode()),
    ("0", b"0"),
])
def test_json_bodies_are_sent_compact_with_sorted_keys(fake, body_json, sent):
    fake.script("POST", "/jobs", {"status": 201})
    client(fake).request_json("POST", "jobs", body_json)
    (r,) = fake.requests()
    assert r.body == sent
    assert r.header_values("Content-Type") == ["application/json"]


@pytest.mark.parametrize("kwargs", [{}, {"body_json": None}])
def test_no_body_means_no_content_type(fake, kwargs):
    fake.script("POST", "/jobs", {"status": 200})
    client(fake).request_json("POST", "jobs", **kwargs)
    (r,) = fake.requests()
    assert r.body == b""
    assert r.header("Content-Type") is None


@pytest.mark.parametrize("body_json,reason", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("  ", "EOF while parsing a value at line 1 column 2"),
    ("{", "EOF while parsing an object at line 1 column 1"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ("1 2", "trailing characters at line 1 column 3"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ("NaN", "expected value at line 1 column 1"),
    ("1e400", "number out of range at line 1 column 5"),
    ("[" * 200 + "]" * 200, "recursion limit exceeded at line 1 column 128"),
])
def test_invalid_json_bodies_are_refused_before_anything_is_sent(fake, body_json, reason):
    with pytest.raises(CloudDocumentAIClientError) as info:
        client(fake).request_json("POST", "jobs", body_json)
    assert info.value.args == ("sdk_usage", None, f"invalid JSON payload: {reason}")
    assert fake.requests() == []


@pytest.mark.parametrize("call", [
    lambda c: c.request_json(1, "x"),
    lambda c: c.request_json("GET", None),
    lambda c: c.request_json("GET", "x", b"{}"),
    lambda c: c.request_json("GET", "x", {}),
    lambda c: c.request_json("GET"),
    lambda c: c.request_json("GET", "x", None, 1),
    lambda c: c.request_json(method="GET", path="x", body="{}"),
    lambda c: c.parse_events_json(7),
    lambda c: c.parse_events_json(),
])
def test_argument_errors_are_type_errors(fake, call):
    with pytest.raises(TypeError):
        call(client(fake))
    assert fake.requests() == []


def test_arguments_by_keyword(fake):
    fake.script("PUT", "/k", {"status": 200})
    client(fake).request_json(body_json="[]", path="k", method="PUT")
    assert fake.requests()[0].body == b"[]"


# request_json: the answer ---------------------------------------------------------

@pytest.mark.parametrize("status", [200, 201, 204, 302, 400, 401, 403, 404, 500, 502, 503, 504])
def test_every_status_is_returned_and_never_retried(fake, capfd, status):
    answer = {"status": status, "body": "" if status in (204,) else f"text {status}"}
    if status == 302:
        answer["headers"] = [["Location", "/elsewhere"]]
        fake.script("GET", "/elsewhere", {"status": 200, "body": "moved"})
    fake.script("GET", "/x", answer)
    out = envelope(client(fake).request_json("GET", "x"))
    if status == 302:
        assert out == {"status_code": 200, "headers": {"content-length": "5"}, "body": "moved"}
        return
    assert out["status_code"] == status
    assert out["body"] == answer["body"]
    assert len(fake.requests()) == 1
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("headers,expected", [
    ([["X-One", "a"]], {"x-one": "a"}),
    ([["X-Two", "first"], ["x-two", "second"]], {"x-two": "second"}),
    ([["ETag", "a"], ["ETAG", "b"], ["etag", "c"]], {"etag": "c"}),
    ([["X-Tab", "a\tb"], ["X-Signs", "!~ \"'"]], {"x-tab": "a\tb", "x-signs": "!~ \"'"}),
    ([["X-Latin", "caf\u00e9"]], {}),
    ([["X-Keep", "plain"], ["X-Keep", "caf\u00e9"]], {"x-keep": "plain"}),
    ([["X-Keep", "caf\u00e9"], ["X-Keep", "plain"]], {"x-keep": "plain"}),
    ([["X-Empty", ""]], {"x-empty": ""}),
])
def test_headers_keep_their_last_acceptable_value_under_a_lower_case_name(fake, headers, expected):
    fake.script("GET", "/h", {"status": 200, "headers": headers, "body": "b"})
    out = envelope(client(fake).request_json("GET", "h"))
    expected = dict(expected, **{"content-length": "1"})
    assert out["headers"] == expected


@pytest.mark.parametrize("body,text", [
    (b"", ""),
    (b"plain", "plain"),
    ("caf\u00e9 \u20ac \U0001F600".encode(), "caf\u00e9 \u20ac \U0001F600"),
    (b"a\xffb", "a\ufffdb"),
    (b"\xc3", "\ufffd"),
    (b"\xe2\x82x", "\ufffdx"),
    (b'quote " backslash \\ nl \n nul \x00', 'quote " backslash \\ nl \n nul \x00'),
])
def test_bodies_are_decoded_lossily(fake, body, text):
    import base64
    fake.script("GET", "/b", {"status": 200, "body_b64": base64.b64encode(body).decode()})
    assert envelope(client(fake).request_json("GET", "b"))["body"] == text


def test_a_body_cut_short_is_an_internal_error(fake):
    fake.script("GET", "/cut", {"chunks": [{"data": "part"}], "close": "mid_body"})
    with pytest.raises(CloudDocumentAIClientError) as info:
        client(fake).request_json("GET", "cut")
    assert info.value.args[:2] == ("internal", None)
    assert len(fake.requests()) == 1


# Where requests may go ---------------------------------------------------------------

def test_redirects_keep_the_key_only_on_the_same_origin(fake_two_hosts):
    fake = fake_two_hosts
    other = fake.url("127.0.0.2")
    c = client(fake)
    for path, host in [("here", "127.0.0.1"), ("away", "127.0.0.2")]:
        fake.reset()
        fake.script("GET", "/here", {"status": 302, "headers": [["Location", "/there"]]})
        fake.script("GET", "/away", {"status": 302, "headers": [["Location", other + "/there"]]})
        fake.script("GET", "/there", {"status": 200, "body": "arrived"})
        assert envelope(c.request_json("GET", path))["body"] == "arrived"
        first, second = fake.requests()
        assert second.local_host == host
        assert first.header("Authorization") == "Bearer key"
        assert second.header("Authorization") == ("Bearer key" if host == "127.0.0.1" else None)


# A path may make the joined URL name another host or port: "@host/" after a
# bare authority turns it into user information, ":port/" picks the port.
# Such a request is refused and nothing is sent, the key included.
@pytest.mark.parametrize("base,path", [
    ("http://docai.invalid", "@127.0.0.1:{port}/files"),
    ("http://user", "@127.0.0.1:{port}/files"),
    ("http://127.0.0.1", ":{port}/files"),
])
def test_a_path_cannot_move_the_request_to_another_origin(fake, base, path):
    c = CloudDocumentAIClient(base, "key")
    with pytest.raises(CloudDocumentAIClientError) as info:
        c.request_json("GET", path.format(port=fake.port))
    assert info.value.args[:2] == ("internal", None)
    assert "leaves the base URL's scheme, host or port" in info.value.args[2]
    assert fake.requests() == []


@pytest.mark.parametrize("call", [
    lambda c: c.request_json("GET", "files"),
    lambda c: c.upload_file_json("f", b"x"),
    lambda c: c.parse_events_json("p1"),
])
def test_an_api_url_without_its_final_slash_sends_nothing(fake, call):
    # "http://localhost" + "files" names host "localhostfiles".
    with pytest.raises(CloudDocumentAIClientError) as info:
        call(CloudDocumentAIClient("http://localhost", "key"))
    assert info.value.args[:2] == ("internal", None)


def test_the_same_paths_below_a_final_slash_stay_on_the_api_host(fake):
    fake.script("GET", "/", {"status": 200}, match="prefix")
    c = client(fake)
    c.request_json("GET", "@127.0.0.2/files")
    c.request_json("GET", ":1/files")
    assert [r.target for r in fake.requests()] == ["/@127.0.0.2/files", "/:1/files"]


# parse_events_json -------------------------------------------------------------------

def sse(*pieces):
    return {"sse": list(pieces)}


def chunks_b64(*pieces):
    import base64
    return {"headers": [["Content-Type", "text/event-stream"]],
            "chunks": [{"data_b64": base64.b64encode(p).decode()} for p in pieces]}


M = "message"

# The examples of the HTML standard's event-stream section, then the rules
# around them.
STREAMS = [
    ("three data lines", sse("data: YHOO\ndata: +2\ndata: 10\n\n"), [(M, "YHOO\n+2\n10")]),
    ("comment, ids and a leading space",
     sse(": test stream\n\ndata: first event\nid: 1\n\ndata:second event\nid\n\n"
         "data:  third event\n\n"),
     [(M, "first event"), (M, "second event"), (M, " third event")]),
    ("the last block needs its blank line",
     sse(": test stream\n\ndata: first event\nid: 1\n\ndata:second event\nid\n\n"
         "data:  third event\n"),
     [(M, "first event"), (M, "second event")]),
    ("empty data and a lone newline", sse("data\n\ndata\ndata\n\ndata:"), [(M, ""), (M, "\n")]),
    ("one space after the colon is dropped", sse("data:test\n\ndata: test\n\n"),
     [(M, "test"), (M, "test")]),
    ("event types are kept",
     sse("event: add\ndata: 73857293\n\nevent: remove\ndata: 2153\n\nevent: add\ndata: 113411\n\n"),
     [("add", "73857293"), ("remove", "2153"), ("add", "113411")]),
    ("the type is reset after each event", sse("event: add\ndata: 1\n\ndata: 2\n\n"),
     [("add", "1"), (M, "2")]),
    ("crlf", sse("event: a\r\ndata: 1\r\ndata: 2\r\n\r\n"), [("a", "1\n2")]),
    ("cr", sse("data: 1\rdata: 2\r\r"), [(M, "1\n2")]),
    ("a crlf split between pieces", sse("data: 1\r", "\n\r", "\ndata: 2\n\n"),
     [(M, "1"), (M, "2")]),
    ("an event without data is not returned", sse("event: x\n\n", "id: 4\nretry: 10\n\n"), []),
    ("comments alone return nothing", sse(":one\n\n", ": two\n\n"), []),
    ("id, retry and unknown fields are not kept", sse("id: 9\nretry: 5\nfoo: bar\ndata: x\n\n"),
     [(M, "x")]),
    ("an unfinished last event is dropped", sse("data: a\n\n", "data: b\n"), [(M, "a")]),
    ("pieces split inside lines", sse("da", "ta: he", "llo\n", "\n"), [(M, "hello")]),
    ("a byte order mark first", sse("\ufeffdata: a\n\n"), [(M, "a")]),
    ("non-ASCII text", sse("event: \u00e9t\u00e9\ndata: \u20ac \U0001F600\n\n"),
     [("\u00e9t\u00e9", "\u20ac \U0001F600")]),
    ("a character split between chunks", chunks_b64(b"data: caf\xc3", b"\xa9\n\n"),
     [(M, "caf\u00e9")]),
    ("an empty stream", {"body": "", "headers": [["Content-Type", "text/event-stream"]]}, []),
    ("json data kept as text", sse('data: {"a": 1}\n\n'), [(M, '{"a": 1}')]),
]


@pytest.mark.parametrize("answer,events", [s[1:] for s in STREAMS], ids=[s[0] for s in STREAMS])
def test_event_streams(fake, answer, events):
    fake.script("GET", "/parse/p1", answer)
    out = client(fake).parse_events_json("p1")
    assert out == [json.dumps({"event": e, "data": d}, separators=(",", ":"), ensure_ascii=False)
                   for e, d in events]


def test_the_parse_request(fake):
    fake.script("GET", "/parse/p1", sse("data: x\n\n"))
    client(fake).parse_events_json("p1")
    (r,) = fake.requests()
    assert r.method == "GET"
    assert r.header_values("Accept") == ["text/event-stream"]
    assert r.header("Authorization") == "Bearer key"
    assert r.body == b""


@pytest.mark.parametrize("parse_id,target", [
    ("abc-1_2.3~", "/parse/abc-1_2.3~"),
    ("a/b", "/parse/a%2Fb"),
    ("..", "/parse/%2E%2E"),
    ("x?y#z", "/parse/x%3Fy%23z"),
    ("caf\u00e9 1", "/parse/caf%C3%A9%201"),
])
def test_parse_ids_fill_one_path_segment(fake, parse_id, target):
    fake.script("GET", "/parse/", sse("data: x\n\n"), match="prefix")
    client(fake).parse_events_json(parse_id)
    (r,) = fake.requests()
    assert r.target == target


@pytest.mark.parametrize("answer,args", [
    ({"status": 401, "body": "no key"}, ("remote_api", 401, "no key")),
    ({"status": 403, "body": "denied"}, ("remote_api", 403, "denied")),
    ({"status": 404, "json": {"error": "unknown parse"}}, ("remote_api", 404,
                                                           '{"error":"unknown parse"}')),
    ({"status": 400}, ("remote_api", 400, "")),
    ({"status": 500, "body_b64": "/w=="}, ("remote_api", 500, "\ufffd")),
    # An error page is never read as events.
    ({"status": 409, "sse": ["data: x\n\n"]}, ("remote_api", 409, "data: x\n\n")),
])
def test_a_refused_parse_stream_is_the_servers_answer(fake, capfd, answer, args):
    fake.script("GET", "/parse/p1", answer)
    with pytest.raises(CloudDocumentAIClientError) as info:
        client(fake).parse_events_json("p1")
    assert info.value.args == args
    assert len(fake.requests()) == 1
    assert notices(capfd) == []


def test_a_stream_cut_midway_is_retried_and_its_events_dropped(fake, capfd):
    broken = {"sse": ["data: lost\n\n"], "close": "mid_body"}
    fake.script("GET", "/parse/p1", [broken, sse("data: kept\n\n")])
    assert client(fake).parse_events_json("p1") == ['{"event":"message","data":"kept"}']
    assert len(fake.requests()) == 2
    ((delay, count, text),) = notices(capfd)
    assert (delay, count) == ("0.15", 1)
    assert text.startswith("EventSource error: Transport error: ")


def test_bytes_that_are_not_utf8_fail_the_stream(fake, capfd):
    bad = chunks_b64(b"data: ok\n\ndata: \xff\n\n")
    fake.script("GET", "/parse/p1", [bad, sse("data: fine\n\n")])
    assert client(fake).parse_events_json("p1") == ['{"event":"message","data":"fine"}']
    ((_, _, text),) = notices(capfd)
    assert text.startswith("EventSource error: UTF8 error: ")


def test_a_gateway_answer_is_retried(fake, capfd):
    gateway = {"status": 503, "json": {"code": "SANDBOX_NOT_READY"}}
    fake.script("GET", "/parse/p1", [gateway, sse("data: x\n\n")])
    assert client(fake).parse_events_json("p1") == ['{"event":"message","data":"x"}']
    assert [(d, n) for d, n, _ in notices(capfd)] == [("0.15", 1)]


def test_the_parse_stream_has_a_transient_budget_of_ten(fake, capfd):
    # Eleven refusals: ten retries, then the last answer is raised.
    fake.script("GET", "/parse/p1", [{"status": 502, "body": "bad gateway"}] + [BUSY] * 10 +
                [sse("data: never\n\n")])
    with pytest.raises(CloudDocumentAIClientError) as info:
        client(fake).parse_events_json("p1")
    assert info.value.args == ("remote_api", 503, "busy")
    assert len(fake.requests()) == 11
    got = notices(capfd)
    assert [(d, n) for d, n, _ in got] == [
        ("0.15", 1), ("0.30", 2), ("0.60", 3), ("1.20", 4), ("2.40", 5), ("4.80", 6),
        ("9.60", 7), ("11.25", 8), ("11.25", 9), ("11.25", 10)]
    assert got[0][2] == "Server error: 502 Bad Gateway - bad gateway"
    assert got[1][2] == "Server error: 503 Service Unavailable - busy"


def test_threads_share_one_client(fake):
    fake.script("GET", "/parse/p1", sse("data: a\n\n", "data: b\n\n"))
    c = client(fake)
    results, errors = [], []

    def worker():
        try:
            for _ in range(10):
                results.append(c.parse_events_json("p1"))
        except Exception as e:  # pragma: no cover - shown by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [['{"event":"message","data":"a"}', '{"event":"message","data":"b"}']] * 40


# upload_file_json ----------------------------------------------------------------------

def form_parts(request):
    """The recorded multipart body, parsed back by the standard library."""
    from email.parser import BytesParser
    from email.policy import HTTP
    content_type = request.header("Content-Type")
    message = BytesParser(policy=HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + request.body)
    assert message.is_multipart()
    assert message.get_content_type() == "multipart/form-data"
    assert message.defects == []
    return list(message.iter_parts())


@pytest.mark.parametrize("file_name,sent_name", [
    ("report.pdf", "report.pdf"),
    ("", ""),
    ('a"b.pdf', "a%22b.pdf"),
    ("a\r\nContent-Type: text/html\r\n\r\nx", "a%0D%0AContent-Type: text/html%0D%0A%0D%0Ax"),
    ("dir/sub\\name;x=1 %22.txt", "dir/sub\\name;x=1 %22.txt"),
    ("caf\u00e9 \u20ac.pdf", "caf\u00e9 \u20ac.pdf"),
])
def test_upload_sends_one_file_part(fake, file_name, sent_name):
    fake.script("PUT", "/files", {"status": 200, "json": {"id": "f1"}})
    content = b"%PDF-1.7\r\n--not a boundary\r\n\x00\xff"
    out = envelope(client(fake).upload_file_json(file_name, content))
    assert out["status_code"] == 200 and json.loads(out["body"]) == {"id": "f1"}
    (r,) = fake.requests()
    assert (r.method, r.target) == ("PUT", "/files")
    assert r.header("Authorization") == "Bearer key"
    boundary = re.fullmatch(r"multipart/form-data; boundary=(.+)", r.header("Content-Type")).group(1)
    assert r.body == (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
                      f'filename="{sent_name}"\r\n\r\n').encode() + content + \
        f"\r\n--{boundary}--\r\n".encode()
    assert int(r.header("Content-Length")) == len(r.body)
    (part,) = form_parts(r)
    assert list(part.keys()) == ["Content-Disposition"]
    assert part.get_content_disposition() == "form-data"
    assert part.get_param("name", header="content-disposition") == "file"
    assert part.get_payload(decode=True) == content


@pytest.mark.parametrize("content,sent", [
    (b"", b""),
    (bytearray(b"\x00\x01ab"), b"\x00\x01ab"),
    ([0, 1, 127, 128, 255], b"\x00\x01\x7f\x80\xff"),
    ((104, 105), b"hi"),
    (memoryview(b"view"), b"view"),
    (bytes(range(256)) * 4096, bytes(range(256)) * 4096),
])
def test_upload_content_forms(fake, content, sent):
    fake.script("PUT", "/files", {"status": 201})
    client(fake).upload_file_json("f.bin", content)
    (part,) = form_parts(fake.requests()[0])
    assert part.get_payload(decode=True) == sent


@pytest.mark.parametrize("content,error", [
    ("text", TypeError),
    (None, TypeError),
    (7, TypeError),
    ([1, 256], OverflowError),
    ([-1], OverflowError),
    ([1, "a"], TypeError),
])
def test_upload_refuses_content_that_is_no_bytes_before_sending(fake, content, error):
    with pytest.raises(error) as info:
        client(fake).upload_file_json("f.bin", content)
    if error is TypeError:
        assert str(info.value).startswith("argument 'content': ")
    assert fake.requests() == []


def test_upload_refuses_a_file_name_that_is_no_str(fake):
    with pytest.raises(TypeError):
        client(fake).upload_file_json(b"f.bin", b"x")
    assert fake.requests() == []


def test_each_upload_has_a_fresh_boundary(fake):
    fake.script("PUT", "/files", {"status": 200})
    c = client(fake)
    c.upload_file_json("a", b"1")
    c.upload_file_json("a", b"1")
    first, second = (r.header("Content-Type") for r in fake.requests())
    assert first != second


@pytest.mark.parametrize("status", [400, 413, 500, 502, 503])
def test_upload_returns_every_status_without_retrying(fake, capfd, status):
    fake.script("PUT", "/files", {"status": status, "body": "no"})
    out = envelope(client(fake).upload_file_json("f", b"x"))
    assert (out["status_code"], out["body"]) == (status, "no")
    assert len(fake.requests()) == 1
    assert capfd.readouterr().err == ""
