"""CloudSandboxProxyClient against the fake daemon: construction and routing,
connect_proxy, the request and result of every blocking method, argument
errors, error mapping and uploads of a real file."""
import base64
import json
import re

import pytest

from _cloud_sdk import CloudSandboxClient, CloudSandboxClientError, CloudSandboxDesktopClient, CloudSandboxProxyClient
from special_files import special_files, without_hanging

TRACE = re.compile(r"^[0-9a-f]{32}$")

PROCESS = {"pid": 42, "status": "running", "command": "sleep", "args": ["1"],
           "started_at": "2026-01-01T00:00:00Z", "stdin_writable": True, "extra": 1}
PROCESS_TEXT = ('{"handle":null,"pid":42,"status":"running","exit_code":null,"signal":null,'
                '"oom_killed":false,"stdin_writable":true,"command":"sleep","args":["1"],'
                '"started_at":"2026-01-01T00:00:00Z","ended_at":null,"managed":null}')


def trace_of(request):
    return request.header("traceparent").split("-")[1]


def proxy(fake, sandbox_id="sbx-1", **kw):
    return CloudSandboxProxyClient(fake.base_url, sandbox_id, **kw)


def sse(*datas):
    return {"sse": [f"data: {json.dumps(d) if not isinstance(d, str) else d}\n\n" for d in datas]}


# --- Construction and routing.

def test_loopback_proxy_routes_by_host_override(fake):
    c = CloudSandboxProxyClient(fake.base_url + "/base//", "sbx-1", routing_hint="hint-a")
    assert c.base_url() == fake.base_url + "/base"
    fake.script("GET", "/base/api/v1/health", {"json": {"healthy": True}})
    trace, text = c.health_json()
    (req,) = fake.requests()
    assert req.target == "/base/api/v1/health"
    assert req.header("Host") == "sbx-1.local"
    assert req.header("X-Quillmarsh-Sandbox-Id") is None
    assert req.header("X-Quillmarsh-Route-Hint") == "hint-a"
    assert trace == trace_of(req) and TRACE.match(trace)
    assert text == '{"healthy":true}'


def test_loopback_url_without_trailing_slash_is_kept_letter_for_letter(fake):
    url = fake.base_url + "/Some/Path"
    assert CloudSandboxProxyClient(url, "s").base_url() == url


def test_other_proxy_host_routes_by_sandbox_id_header(fake_two_hosts):
    fake = fake_two_hosts
    other = fake.url("127.0.0.2")
    c = CloudSandboxProxyClient(other + "/ignored/path?q=1", "sbx-2")
    assert c.base_url() == other
    fake.script("GET", "/api/v1/info", {"json": {"version": "1.2", "uptime_secs": 5,
                                                  "running_processes": 1, "total_processes": 2}})
    trace, text = c.info_json()
    (req,) = fake.requests()
    assert req.local_host == "127.0.0.2"
    assert req.header("X-Quillmarsh-Sandbox-Id") == "sbx-2"
    assert req.header("Host") == other.split("//")[1]
    assert req.header("X-Quillmarsh-Route-Hint") is None
    assert text == '{"version":"1.2","uptime_secs":5,"running_processes":1,"total_processes":2}'


def test_default_port_is_dropped_from_a_non_loopback_base_url():
    assert CloudSandboxProxyClient("https://proxy.example:443/x?y", "s").base_url() == \
        "https://proxy.example"
    assert CloudSandboxProxyClient("http://proxy.example:8080/x", "s").base_url() == \
        "http://proxy.example:8080"


@pytest.mark.parametrize("kw, expected", [
    ({"api_key": "k1", "organization_id": "o", "project_id": "p", "user_agent": "ua/1"},
     {"Authorization": "Bearer k1", "X-Forwarded-Organization-Id": "o",
      "X-Forwarded-Project-Id": "p", "User-Agent": "ua/1"}),
    ({"organization_id": "o"},
     {"Authorization": None, "X-Forwarded-Organization-Id": None, "X-Forwarded-Project-Id": None}),
    ({"project_id": "p"},
     {"X-Forwarded-Organization-Id": None, "X-Forwarded-Project-Id": None}),
    ({"request_timeout_sec": 2}, {"X-Quillmarsh-Request-Timeout-Ms": "2000"}),
    ({}, {"X-Quillmarsh-Request-Timeout-Ms": None}),
])
def test_constructor_headers(fake, kw, expected):
    fake.script("GET", "/api/v1/health", {"json": {"healthy": False}})
    proxy(fake, **kw).health_json()
    (req,) = fake.requests()
    for name, value in expected.items():
        assert req.header(name) == value, name


@pytest.mark.parametrize("timeout", [0, -1.0, float("inf"), float("nan")])
def test_constructor_refuses_a_bad_timeout(timeout):
    with pytest.raises(CloudSandboxClientError) as info:
        CloudSandboxProxyClient("http://127.0.0.1:9", "s", request_timeout_sec=timeout)
    assert info.value.args == ("sdk_usage", None,
                               "request_timeout_sec must be a positive finite number")


def test_constructor_argument_errors():
    with pytest.raises(TypeError, match="argument 'request_timeout_sec'"):
        CloudSandboxProxyClient("http://127.0.0.1:9", "s", request_timeout_sec="5")
    with pytest.raises(TypeError, match="argument 'sandbox_id'"):
        CloudSandboxProxyClient("http://127.0.0.1:9", 5)
    with pytest.raises(TypeError):
        CloudSandboxProxyClient("http://127.0.0.1:9")


def test_a_bad_proxy_url_is_reported_before_a_bad_timeout():
    with pytest.raises(CloudSandboxClientError) as info:
        CloudSandboxProxyClient("not a url", "s", request_timeout_sec=0)
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert message.startswith("Client error: invalid proxy url `not a url`: ")


@pytest.mark.parametrize("url,shown", [
    ("http://u:p/SECRET@127.0.0.1/", "http://***@127.0.0.1/"),
    ("http://u:p#SECRET@127.0.0.1/", "http://***@127.0.0.1/"),
    ("http://u:p?SECRET@127.0.0.1:99999/", "http://***@127.0.0.1:99999/"),
    ("SECRET@127.0.0.1:99999", "***@127.0.0.1:99999"),
    ("SECRET@b@127.0.0.1:99999", "***@127.0.0.1:99999"),
    ("http://127.0.0.1:99999/SECRET@b", "http://***@b"),
])
def test_a_url_that_fails_to_parse_is_quoted_without_its_userinfo(url, shown):
    for make in (lambda: CloudSandboxProxyClient(url, "s"), lambda: CloudSandboxDesktopClient(url, "s")):
        with pytest.raises(CloudSandboxClientError) as info:
            make()
        message = info.value.args[2]
        assert message.startswith(f"Client error: invalid proxy url `{shown}`: "), message
        assert "SECRET" not in message


def test_close_does_nothing(fake):
    c = proxy(fake)
    assert c.close() is None
    fake.script("GET", "/api/v1/health", {"json": {"healthy": True}})
    assert c.health_json()[1] == '{"healthy":true}'
    assert c.base_url() == fake.base_url


# --- connect_proxy.

def test_connect_proxy_shares_the_sandbox_clients_connections(fake_two_hosts):
    fake = fake_two_hosts
    sandbox = CloudSandboxClient(fake.base_url, api_key="key-1", request_timeout_sec=9)
    a = sandbox.connect_proxy(fake.base_url, "sbx-a")
    b = sandbox.connect_proxy(fake.base_url + "/", "sbx-b", routing_hint="r")
    assert isinstance(a, CloudSandboxProxyClient) and a.base_url() == fake.base_url
    fake.script("GET", "/api/v1/health", {"json": {"healthy": True}})
    a.health_json()
    b.health_json()
    a.health_json()
    ra, rb, ra2 = fake.requests()
    assert ra.conn == rb.conn == ra2.conn
    assert [r.header("Host") for r in (ra, rb)] == ["sbx-a.local", "sbx-b.local"]
    assert rb.header("X-Quillmarsh-Route-Hint") == "r"
    # Credentials come from the sandbox client; its time-out does not.
    assert ra.header("Authorization") == "Bearer key-1"
    assert ra.header("X-Quillmarsh-Request-Timeout-Ms") is None
    # A proxy client of its own has its own pool.
    proxy(fake).health_json()
    assert fake.requests()[-1].conn != ra.conn
    # Another host through the same sandbox client: the sandbox-id header.
    c = sandbox.connect_proxy(fake.url("127.0.0.2") + "/x", "sbx-c", request_timeout_sec=1.5)
    assert c.base_url() == fake.url("127.0.0.2")
    c.health_json()
    rc = fake.requests()[-1]
    assert rc.header("X-Quillmarsh-Sandbox-Id") == "sbx-c"
    assert rc.header("X-Quillmarsh-Request-Timeout-Ms") == "1500"


def test_connect_proxy_argument_errors():
    sandbox = CloudSandboxClient("http://127.0.0.1:9")
    with pytest.raises(CloudSandboxClientError) as info:
        sandbox.connect_proxy("http://127.0.0.1:9", "s", request_timeout_sec=-2)
    assert info.value.args[0] == "sdk_usage"
    with pytest.raises(TypeError, match="argument 'routing_hint'"):
        sandbox.connect_proxy("http://127.0.0.1:9", "s", routing_hint=1)
    with pytest.raises(CloudSandboxClientError) as info:
        sandbox.connect_proxy("::", "s")
    assert info.value.args[:2] == ("internal", None)
    not_a_sandbox_client = CloudSandboxProxyClient("http://127.0.0.1:9", "s")
    with pytest.raises(TypeError, match="CloudSandboxClient"):
        CloudSandboxClient.connect_proxy(not_a_sandbox_client, "http://127.0.0.1:9", "s")


# --- Request and result of every blocking method.

RUN_EVENTS = [
    {"line": "a", "timestamp": 1, "stream": "stdout"},
    {"started_at": {"b": 1, "a": 2}, "pid": 7},
    {"exit_code": 0},
    {},  # neither exit code nor signal: left out
    {"line": "after", "timestamp": None},
]


class ClaimsHugeLength:
    """A sequence whose length is far beyond memory: only its items count."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 2 ** 62

    def __getitem__(self, i):
        return self.items[i]


# Every slice distinct: 9 MiB of a 251-byte cycle, and a tail that ends inside a page.
BIG_FILE = bytes(range(251)) * (9 * 2**20 // 251) + b"\xfftail"
# Line lengths of events that together fill more than a MiB, then one of 100 KiB
# and one of 1.5 MiB, then short and long ones again.
WIDE_LINES = [60_000] * 17 + [100_000, 1_500_000, 3, 70_000, 5]

# (call, scripted method, path, query, answer, expected request body: bytes, or a JSON value,
#  expected result)
CASES = [
    (lambda c: c.start_process_json(' {"command": "sleep", "args": ["1"]} \n'),
     "POST", "/api/v1/processes", None, {"json": PROCESS}, {"command": "sleep", "args": ["1"]},
     PROCESS_TEXT),
    (lambda c: c.list_processes_json(), "GET", "/api/v1/processes", None,
     {"json": {"processes": []}}, b"", '{"processes":[]}'),
    (lambda c: c.get_process_json("007"), "GET", "/api/v1/processes/7", None,
     {"json": PROCESS}, b"", PROCESS_TEXT),
    (lambda c: c.get_process_json(process="web app"), "GET", "/api/v1/processes/web%20app", None,
     {"json": PROCESS}, b"", PROCESS_TEXT),
    (lambda c: c.kill_process("42"), "DELETE", "/api/v1/processes/42", None,
     {"status": 204}, b"", None),
    (lambda c: c.restart_process_json("web"), "POST", "/api/v1/processes/web/restart", None,
     {"json": PROCESS}, b"", PROCESS_TEXT),
    (lambda c: c.send_signal_json("42", 15), "POST", "/api/v1/processes/42/signal", None,
     {"json": {"success": True}}, {"signal": 15}, '{"success":true}'),
    (lambda c: c.write_stdin("42", [104, 105, 10]), "POST", "/api/v1/processes/42/stdin", None,
     {"status": 200}, b"hi\n", None),
    (lambda c: c.close_stdin("42"), "POST", "/api/v1/processes/42/stdin/close", None,
     {"status": 200}, b"", None),
    (lambda c: c.get_stdout_json("42"), "GET", "/api/v1/processes/42/stdout", None,
     {"json": {"pid": 42, "lines": ["x"], "line_count": 1}}, b"",
     '{"pid":42,"lines":["x"],"line_count":1}'),
    (lambda c: c.get_stderr_json("42"), "GET", "/api/v1/processes/42/stderr", None,
     {"json": {"pid": 42, "lines": [], "line_count": 0}}, b"",
     '{"pid":42,"lines":[],"line_count":0}'),
    (lambda c: c.get_output_json(process="42"), "GET", "/api/v1/processes/42/output", None,
     {"json": {"pid": 42, "lines": ["a", "b"], "line_count": 2}}, b"",
     '{"pid":42,"lines":["a","b"],"line_count":2}'),
    (lambda c: c.follow_stdout_json("42"), "GET", "/api/v1/processes/42/stdout/follow", None,
     sse({"stream": "stdout", "extra": 1, "line": "x", "timestamp": {"b": 1, "a": 2}},
         "keep-alive", {"line": "y", "timestamp": 3}),
     b"", ['{"line":"x","timestamp":{"a":2,"b":1},"stream":"stdout"}',
           '{"line":"y","timestamp":3,"stream":null}']),
    (lambda c: c.follow_stderr_json("42"), "GET", "/api/v1/processes/42/stderr/follow", None,
     {"sse": []}, b"", []),
    # Megabytes of event text: the list is made while that text is given back.
    (lambda c: c.follow_stderr_json("m"), "GET", "/api/v1/processes/m/stderr/follow", None,
     sse(*({"timestamp": i, "line": "line %d" % i, "stream": "stderr"} for i in range(40000))),
     b"", ['{"line":"line %d","timestamp":%d,"stream":"stderr"}' % (i, i) for i in range(40000)]),
    (lambda c: c.follow_output_json("n"), "GET", "/api/v1/processes/n/output/follow", None,
     sse({"line": "z", "timestamp": None, "stream": "stderr"}), b"",
     ['{"line":"z","timestamp":null,"stream":"stderr"}']),
    # Event texts of up to 1.5 MiB: each is whole, though the text behind the
    # list is given back a MiB at a time while the list is made.
    (lambda c: c.follow_output_json("w"), "GET", "/api/v1/processes/w/output/follow", None,
     sse(*({"line": "w" * n, "timestamp": i} for i, n in enumerate(WIDE_LINES))), b"",
     ['{"line":"%s","timestamp":%d,"stream":null}' % ("w" * n, i)
      for i, n in enumerate(WIDE_LINES)]),
    (lambda c: c.read_file_bytes("/tmp/a b"), "GET", "/api/v1/files", "path=%2Ftmp%2Fa+b",
     {"body_b64": "AAH/"}, b"", b"\x00\x01\xff"),
    (lambda c: c.read_file_bytes("/empty"), "GET", "/api/v1/files", "path=%2Fempty",
     {"body": ""}, b"", b""),
    # Large enough to be handed over in slices; no slice may be lost, zeroed or moved.
    (lambda c: c.read_file_bytes("/big"), "GET", "/api/v1/files", "path=%2Fbig",
     {"body_b64": base64.b64encode(BIG_FILE).decode()}, b"", BIG_FILE),
    (lambda c: c.write_file("/f", bytearray(b"ab")), "PUT", "/api/v1/files", "path=%2Ff",
     {"status": 200}, b"ab", None),
    (lambda c: c.write_file(path="/f", content=b""), "PUT", "/api/v1/files", "path=%2Ff",
     {"status": 200}, b"", None),
    (lambda c: c.write_file("/f", ClaimsHugeLength([104, 105])), "PUT", "/api/v1/files",
     "path=%2Ff", {"status": 200}, b"hi", None),
    (lambda c: c.delete_file("/f"), "DELETE", "/api/v1/files", "path=%2Ff",
     {"status": 204}, b"", None),
    (lambda c: c.list_directory_json("/d"), "GET", "/api/v1/files/list", "path=%2Fd",
     {"json": {"path": "/d", "entries": [{"name": "x", "is_dir": False, "size": 3,
                                          "modified_at": {"z": 1, "a": 0}},
                                         {"name": "sub", "is_dir": True}]}},
     b"", '{"path":"/d","entries":[{"name":"x","is_dir":false,"size":3,'
          '"modified_at":{"a":0,"z":1}},{"name":"sub","is_dir":true,"size":null,'
          '"modified_at":null}]}'),
    (lambda c: c.create_pty_session_json('{"cols": 80}'), "POST", "/api/v1/pty", None,
     {"body": '{ "z": [1, {"y": 2, "x": 3}], "a": null }'}, {"cols": 80},
     '{"a":null,"z":[1,{"x":3,"y":2}]}'),
    (lambda c: c.run_process_json('{"command": "ls"}'), "POST", "/api/v1/processes/run", None,
     sse(*RUN_EVENTS), {"command": "ls"},
     ['{"line":"a","timestamp":1,"stream":"stdout"}', '{"pid":7,"started_at":{"a":2,"b":1}}',
      '{"exit_code":0,"signal":null,"oom_killed":false}',
      '{"line":"after","timestamp":null,"stream":null}']),
    (lambda c: c.run_process_json("[]"), "POST", "/api/v1/processes/run", None,
     {"sse": []}, [], []),
    (lambda c: c.health_json(), "GET", "/api/v1/health", None,
     {"json": {"healthy": False}}, b"", '{"healthy":false}'),
]


def check_result(result, req, expected):
    """Commands give the trace id; reads give (trace id, value)."""
    if expected is None:
        assert isinstance(result, str) and result == trace_of(req)
        return
    assert isinstance(result, tuple) and len(result) == 2
    trace, value = result
    assert TRACE.match(trace) and trace == trace_of(req)
    assert type(value) is type(expected)
    assert value == expected


@pytest.mark.parametrize("call, method, path, query, answer, body, expected", CASES)
def test_blocking_method_request_and_result(fake, call, method, path, query, answer, body,
                                            expected):
    fake.script(method, path, answer, query=query)
    result = call(proxy(fake))
    (req,) = fake.requests()
    assert (req.method, req.path, req.query) == (method, path, query or "")
    if isinstance(body, bytes):
        assert req.body == body
    else:  # a JSON body: its value (the writer's key order is its own)
        assert req.json() == body
    assert req.header("Host") == "sbx-1.local"
    if "sse" in answer:
        assert req.header("Accept") == "text/event-stream"
    check_result(result, req, expected)


def test_trace_ids_differ_between_calls(fake):
    fake.script("GET", "/api/v1/health", {"json": {"healthy": True}})
    c = proxy(fake)
    assert c.health_json()[0] != c.health_json()[0]


# --- Argument errors: raised before anything is sent.

def test_argument_errors_send_nothing(fake):
    c = proxy(fake)
    cases = [
        (lambda: c.get_process_json(42), TypeError, r"argument 'process'"),
        (lambda: c.kill_process(), TypeError, r"missing 1 required positional argument"),
        (lambda: c.close_stdin("1", "2"), TypeError, r"takes 1 positional arguments but 2 were given"),
        (lambda: c.follow_output_json(proc="1"), TypeError, r"unexpected keyword argument"),
        (lambda: c.send_signal_json("1", "15"), TypeError, r"argument 'signal'"),
        (lambda: c.send_signal_json("1", 2 ** 63), OverflowError, None),
        (lambda: c.write_stdin("1", "hi"), TypeError, r"argument 'data'"),
        (lambda: c.write_stdin("1", [256]), OverflowError,
         r"out of range integral type conversion attempted"),
        (lambda: c.write_file("/f", 5), TypeError, r"argument 'content'"),
        (lambda: c.write_file(None, b""), TypeError, r"argument 'path'"),
        (lambda: c.upload_file("/f", __import__("pathlib").Path("/etc/hostname")), TypeError,
         r"argument 'local_path'"),
        (lambda: c.list_processes_json(1), TypeError, None),
        (lambda: CloudSandboxProxyClient.health_json(CloudSandboxClient("http://127.0.0.1:9")),
         TypeError, r"CloudSandboxProxyClient"),
    ]
    for call, exc, pattern in cases:
        with pytest.raises(exc, match=pattern):
            call()
    assert fake.requests() == []


@pytest.mark.parametrize("method", ["start_process_json", "create_pty_session_json",
                                    "run_process_json"])
@pytest.mark.parametrize("payload", ["{", '{"a":1} x', '{"a":1}{}', "[" * 200 + "]" * 200, ""])
def test_bad_payload_is_a_usage_error(fake, capfd, method, payload):
    with pytest.raises(CloudSandboxClientError) as info:
        getattr(proxy(fake), method)(payload)
    kind, status, message = info.value.args
    assert (kind, status) == ("sdk_usage", None)
    assert message.startswith("invalid JSON payload: ")
    assert fake.requests() == []
    assert capfd.readouterr().err == ""


def test_empty_managed_name_is_refused_by_the_operation(fake):
    with pytest.raises(CloudSandboxClientError) as info:
        proxy(fake).start_process_json('{"name": "", "command": "x"}')
    assert info.value.args == ("internal", None,
                               "Client error: managed process name must not be empty")
    assert fake.requests() == []


# --- Error mapping.

@pytest.mark.parametrize("answer, expected", [
    ({"status": 401, "body": "no key"}, ("sdk_usage", 401, "no key")),
    ({"status": 403, "body": "denied"}, ("sdk_usage", 403, "denied")),
    ({"status": 404, "body": "gone"}, ("remote_api", 404, "gone")),
    ({"status": 500, "body": "boom"}, ("remote_api", 500, "boom")),
])
def test_status_mapping_without_retry(fake, capfd, answer, expected):
    fake.script("GET", "/api/v1/processes/1", answer)
    with pytest.raises(CloudSandboxClientError) as info:
        proxy(fake).get_process_json("1")
    assert info.value.args == expected
    assert len(fake.requests()) == 1
    assert "Retrying" not in capfd.readouterr().err


def test_time_out_maps_to_connection_504(fake):
    fake.script("GET", "/api/v1/health", {"json": {"healthy": True}, "delay_ms": 3000})
    with pytest.raises(CloudSandboxClientError) as info:
        proxy(fake, request_timeout_sec=0.2).health_json()
    kind, status, _ = info.value.args
    assert (kind, status) == ("connection", 504)
    assert len(fake.requests()) == 1


@pytest.mark.parametrize("call, path, answer, prefix", [
    (lambda c: c.info_json(), "/api/v1/info", {"json": {"uptime_secs": 1}}, ""),
    (lambda c: c.follow_stdout_json("4"), "/api/v1/processes/4/stdout/follow",
     {"json": {"line": "x"}},
     "Client error: expected text/event-stream response from /api/v1/processes/4/stdout/follow,"
     " got content-type: application/json"),
    (lambda c: c.run_process_json("{}"), "/api/v1/processes/run", {"body": "x"},
     "Client error: expected text/event-stream response from /api/v1/processes/run, got"
     " content-type: "),
])
def test_undecodable_answers_are_internal_and_not_retried(fake, capfd, call, path, answer,
                                                          prefix):
    fake.script("*", path, answer)
    with pytest.raises(CloudSandboxClientError) as info:
        call(proxy(fake))
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert message.startswith(prefix) and message
    assert len(fake.requests()) == 1
    assert "Retrying" not in capfd.readouterr().err


def test_failure_leaves_the_client_usable(fake):
    c = proxy(fake)
    fake.script("GET", "/api/v1/health", [{"status": 404}, {"json": {"healthy": True}}])
    with pytest.raises(CloudSandboxClientError):
        c.health_json()
    assert c.health_json()[1] == '{"healthy":true}'


# --- Uploads of a real file.

def test_upload_streams_the_local_file(fake, tmp_path):
    content = bytes(range(256)) * 70  # several 4096-byte pieces
    local = tmp_path / "data.bin"
    local.write_bytes(content)
    fake.script("PUT", "/api/v1/files", {"status": 201})
    trace = proxy(fake).upload_file("/in/data.bin", str(local))
    (req,) = fake.requests()
    assert req.query == "path=%2Fin%2Fdata.bin"
    assert req.header("content-length") == str(len(content))
    assert req.body == content
    assert trace == trace_of(req)


def test_upload_retry_reopens_the_file(fake, tmp_path, capfd):
    local = tmp_path / "f.txt"
    local.write_bytes(b"first")
    fake.script("PUT", "/api/v1/files", [{"status": 503, "body": "busy"}, {"status": 200}])
    trace = proxy(fake).upload_file(path="/f", local_path=str(local))
    first, second = fake.requests()
    assert first.body == second.body == b"first"
    assert trace == trace_of(second) != trace_of(first)
    assert capfd.readouterr().err.count("Retrying Core sandbox proxy request after 0.15") == 1


def test_upload_of_a_file_that_is_not_regular_fails_at_once(fake, tmp_path, capfd):
    for kind, path in special_files(str(tmp_path)):
        with pytest.raises(CloudSandboxClientError) as info:
            without_hanging(lambda: proxy(fake).upload_file("/f", path), path)
        kind_, status, message = info.value.args
        assert (kind_, status) == ("internal", None), kind
        assert message.endswith(f'not a regular file: "{path}"'), message
    assert fake.requests() == []
    assert "Retrying" not in capfd.readouterr().err


def test_upload_of_a_missing_file_sends_nothing(fake, tmp_path, capfd):
    with pytest.raises(CloudSandboxClientError) as info:
        proxy(fake).upload_file("/f", str(tmp_path / "missing"))
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    assert message.endswith("(os error 2)")
    assert fake.requests() == []
    assert "Retrying" not in capfd.readouterr().err


# --- A daemon that answers before the body is in: success only for a body
# that went out whole. It reads the first 64 KiB, answers 200, then ends the
# connection (with a FIN, or a reset) or reads the rest.

BIG = bytes(range(256)) * 65536  # 16 MiB: far beyond the socket buffers
SENT = re.compile(r"^Failed sending data to the peer: (.*: )?the server answered before the whole "
                  r"request body was sent: (\d+) of 16777216 bytes sent$")

EARLY_ANSWERS = [
    # call, what the daemon does after its answer, answer headers, outcome
    ("write_file", "close", [["Connection", "close"]], "cut"),
    ("upload_file", "close", [["Connection", "close"]], "cut"),
    ("write_file", "reset", [], "failed"),
    ("upload_file", "reset", [], "failed"),
    ("write_file", "read", [], "whole"),
    ("upload_file", "read", [], "whole"),
]


@pytest.mark.parametrize("call,then,headers,outcome", EARLY_ANSWERS)
def test_an_early_success_answer_needs_the_whole_body(fake, tmp_path, capfd, call, then, headers, outcome):
    local = tmp_path / "big.bin"
    local.write_bytes(BIG)
    fake.script("PUT", "/api/v1/files", [{"status": 200, "headers": headers,
                                          "early": {"after": 65536, "then": then}}, {"status": 200}])
    c = proxy(fake)
    send = (lambda: c.write_file("/big", BIG)) if call == "write_file" else (
        lambda: c.upload_file("/big", str(local)))
    if outcome == "whole":
        assert TRACE.match(send())
        # The daemon reads the rest before the next request on the connection.
        c.write_file("/next", b"n")
        first, second = fake.requests()
        assert first.body == BIG and first.conn == second.conn
        return
    with pytest.raises(CloudSandboxClientError) as info:
        send()
    kind, status, message = info.value.args
    assert (kind, status) == ("internal", None)
    if outcome == "cut":
        sent = SENT.match(message)
        assert sent and 65536 <= int(sent.group(2)) < len(BIG), message
    else:
        # Cut by the reset, or by the answer if curl read it first.
        assert message.startswith("Failed sending data to the peer: "), message
    (req,) = fake.requests()
    assert req.body == BIG[:65536]
    assert "Retrying" not in capfd.readouterr().err
