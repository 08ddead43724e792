"""CloudSandboxClient's network methods against the fake platform: the request
each one sends, the result it hands back, the argument errors raised before
anything is sent, the retry behaviour of its call site and the error mapping,
for the blocking methods and their awaitable twins alike."""
import asyncio
import json
import re
import threading
import time

import pytest

from _cloud_sdk import CloudSandboxClient, CloudSandboxClientError
from fakes.control import wait_until
from fakes.sandbox_record import sandbox_record

TRACE = re.compile(r"[0-9a-f]{32}")
NS = "/v1/namespaces/default"
API_LABEL = "Core sandbox API request"
WAIT_LABEL = "Core sandbox wait"

RES = {"cpus": 1, "memory_mb": 512, "disk_mb": 1024}
SANDBOX = {"sandbox_id": "sb-1", "namespace": "ns", "status": "running", "resources": RES}
# SANDBOX as the module writes it: every member in order, the absent ones at
# their defaults, cpus as a float.
SANDBOX_TEXT = json.dumps(sandbox_record(**dict(SANDBOX, resources=dict(RES, cpus=1.0))),
                          separators=(",", ":"))
PENDING = dict(SANDBOX, status="pending")
PENDING_TEXT = SANDBOX_TEXT.replace('"running"', '"pending"')
CREATED = {"sandbox_id": "sb-1", "status": "running", "routing_hint": "rh", "extra": 1}
CREATED_TEXT = '{"sandbox_id":"sb-1","status":"running","routing_hint":"rh"}'
ACCEPTED = {"sandbox_id": "sb-1"}
ACCEPTED_TEXT = '{"sandbox_id":"sb-1","state":"pending"}'
COPIED = {"sandboxes": [{"sandbox_id": "c1", "status": "s"}], "source_sandbox_id": "src"}
COPIED_TEXT = '{"source_sandbox_id":"src","sandboxes":[{"sandbox_id":"c1","status":"s"}]}'
ARCHIVED = dict(SANDBOX, archived_at=7)
ARCHIVED_TEXT = SANDBOX_TEXT[:-1] + ',"archived_at":7}'
PAGE = {"sandboxes": [ARCHIVED], "prev_cursor": None, "next_cursor": "c2"}
PAGE_TEXT = '{"sandboxes":[' + ARCHIVED_TEXT + '],"prev_cursor":null,"next_cursor":"c2"}'
SNAPSHOT = {"snapshot_id": "snap", "namespace": "n", "sandbox_id": "sb", "status": "ok",
            "size_bytes": 3}
SNAPSHOT_TEXT = (
    '{"snapshot_id":"snap","namespace":"n","sandbox_id":"sb","base_image":null,"status":"ok",'
    '"error":null,"snapshot_uri":null,"snapshot_format_version":null,"size_bytes":3,'
    '"rootfs_disk_bytes":null,"snapshot_type":null,"created_at":null}')
SNAP_CREATED = {"snapshot_id": "s", "status": "p"}
POOL = {"pool_id": "p", "namespace": "n", "image": "i", "resources": RES,
        "network_policy": {"allow_out": ["a"]}}
POOL_TEXT = (
    '{"pool_id":"p","namespace":"n","image":"i","resources":{"cpus":1.0,"memory_mb":512,"disk_mb":1024},'
    '"timeout_secs":0,"entrypoint":null,"max_containers":null,"warm_containers":null,'
    '"network_policy":{"allow_internet_access":true,"allow_out":["a"],"deny_out":[]},'
    '"containers":null,"created_at":null,"updated_at":null}')
POOL_CREATED = {"pool_id": "p", "namespace": "n"}
PROCESS = {"processId": "p", "processPid": "12", "processCommand": "c", "processManagedId": "m",
           "processManagedName": "mn", "firstSeen": -5, "lastSeen": 6, "logCount": 2}


def sorted_text(record_text):
    """A record's text with every object's members in byte order, as listings write them."""
    return json.dumps(json.loads(record_text), sort_keys=True, separators=(",", ":"))


def compact(value):
    return json.dumps(value, separators=(",", ":"))


@pytest.fixture
def sb(fake):
    return CloudSandboxClient(fake.base_url, api_key="key")


def run_async(call):
    """Awaits `call()` inside a running event loop."""
    async def main():
        return await call()
    return asyncio.run(main())


def invoke(client, name, args, kwargs, awaitable):
    if awaitable:
        return run_async(lambda: getattr(client, name + "_async")(*args, **kwargs))
    return getattr(client, name)(*args, **kwargs)


def gateway(status=503, code="SANDBOX_NOT_READY"):
    return {"status": status, "json": {"code": code}}


# ---- requests and results ---------------------------------------------------

# name, args, kwargs, method, path, query, body (None: no body at all), answer,
# expected result (a text: (trace id, text); "trace": the trace id alone).
CALLS = [
    ("create_sandbox", ('{"wait":true,"image":"py"}',), {}, "POST", NS + "/sandboxes", "",
     b'{"image":"py","wait":true}', {"json": CREATED}, CREATED_TEXT),
    ("create_sandbox", ('{"image":"py"}',), {}, "POST", NS + "/sandboxes", "",
     b'{"image":"py"}', {"json": CREATED}, CREATED_TEXT),
    ("create_sandbox", (), {"request_json": "{}"}, "POST", NS + "/sandboxes", "",
     b"{}", {"status": 504, "json": CREATED}, CREATED_TEXT),
    ("create_sandbox_no_wait", ('{"wait":true}',), {}, "POST", NS + "/sandboxes", "",
     b'{"wait":false}', {"json": ACCEPTED}, ACCEPTED_TEXT),
    ("create_sandbox_no_wait", ("{}",), {}, "POST", NS + "/sandboxes", "",
     b'{"wait":false}', {"status": 504, "json": ACCEPTED}, ACCEPTED_TEXT),
    ("wait_for_sandbox", ("sb-1", 5), {}, "GET", NS + "/sandboxes/sb-1", "", None,
     {"json": SANDBOX}, SANDBOX_TEXT),
    ("claim_sandbox", ("pool/1",), {}, "POST", NS + "/sandbox-pools/pool%2F1/sandboxes", "", b"",
     {"json": CREATED}, CREATED_TEXT),
    ("claim_sandbox", ("p",), {"request_json": None}, "POST", NS + "/sandbox-pools/p/sandboxes", "",
     b"", {"status": 504, "json": CREATED}, CREATED_TEXT),
    ("claim_sandbox", ("p", '{"file_systems":[{"file_system_id":"f","mount_path":"/m"}],"x":1}'), {},
     "POST", NS + "/sandbox-pools/p/sandboxes", "",
     b'{"file_systems":[{"file_system_id":"f","mount_path":"/m"}]}',
     {"json": dict(CREATED, claim_configuration_applied=True)}, CREATED_TEXT),
    ("copy_sandbox", ("sb-1", 3), {}, "POST", NS + "/sandboxes/sb-1/copy", "times=3", b"",
     {"json": COPIED}, COPIED_TEXT),
    ("copy_sandbox", ("sb-1", 0), {}, "POST", NS + "/sandboxes/sb-1/copy", "times=0", b"",
     {"status": 422, "json": COPIED}, COPIED_TEXT),
    ("copy_sandbox", ("sb-1", True), {}, "POST", NS + "/sandboxes/sb-1/copy", "times=1", b"",
     {"status": 504, "json": COPIED}, COPIED_TEXT),
    ("get_sandbox_json", ("a b/c",), {}, "GET", NS + "/sandboxes/a%20b%2Fc", "", None,
     {"json": SANDBOX}, SANDBOX_TEXT),
    ("get_sandbox_json", ("",), {}, "GET", NS + "/sandboxes/", "", None,
     {"json": SANDBOX}, SANDBOX_TEXT),
    ("list_sandboxes_json", (), {}, "GET", NS + "/sandboxes", "", None,
     {"json": {"sandboxes": [SANDBOX, PENDING]}},
     '{"sandboxes":[' + sorted_text(SANDBOX_TEXT) + "," + sorted_text(PENDING_TEXT) + "]}"),
    ("list_sandboxes_json", (), {}, "GET", NS + "/sandboxes", "", None,
     {"json": {"sandboxes": []}}, '{"sandboxes":[]}'),
    ("list_archived_sandboxes_json", (), {}, "GET", NS + "/archived-sandboxes", "", None,
     {"json": {"sandboxes": []}}, '{"sandboxes":[],"prev_cursor":null,"next_cursor":null}'),
    ("list_archived_sandboxes_json", (0, "", "backward"), {}, "GET", NS + "/archived-sandboxes",
     "limit=0&cursor=&direction=backward", None, {"json": PAGE}, PAGE_TEXT),
    ("list_archived_sandboxes_json", (), {"direction": "forward", "cursor": "c d"}, "GET",
     NS + "/archived-sandboxes", "cursor=c+d&direction=forward", None, {"json": PAGE}, PAGE_TEXT),
    ("get_archived_sandbox_json", ("x",), {}, "GET", NS + "/archived-sandboxes/x", "", None,
     {"json": ARCHIVED}, ARCHIVED_TEXT),
    ("get_sandbox_logs_json", ('{"sandbox_id":"sb","levels":[],"process_ids":[]}',), {}, "GET",
     NS + "/sandboxes/sb/logs", "", None, {"json": {"logs": []}}, '{"logs":[]}'),
    ("get_sandbox_logs_json",
     ('{"next_token":"t","process_ids":["p1","p2"],"levels":["error","warn"],"head":0,'
      '"sandbox_id":"sb"}',), {}, "GET", NS + "/sandboxes/sb/logs",
     "level=5&level=4&processId=p1&processId=p2&nextToken=t&head=0", None,
     {"json": {"logs": [], "nextToken": "n2"}}, '{"logs":[],"nextToken":"n2"}'),
    ("list_sandbox_log_processes_json", ("sb",), {}, "GET", NS + "/sandboxes/sb/processes", "",
     None, {"json": {"processes": [PROCESS]}}, compact({"processes": [PROCESS]})),
    ("update_sandbox", ("sb-1", "{}"), {}, "PATCH", NS + "/sandboxes/sb-1", "", b"{}",
     {"json": SANDBOX}, SANDBOX_TEXT),
    ("update_sandbox", ("sb-1", '{"name":null}'), {}, "PATCH", NS + "/sandboxes/sb-1", "", b"{}",
     {"json": SANDBOX}, SANDBOX_TEXT),
    ("update_sandbox", ("sb-1", '{"network":null}'), {}, "PATCH", NS + "/sandboxes/sb-1", "",
     b'{"network":null}', {"json": SANDBOX}, SANDBOX_TEXT),
    ("update_sandbox",
     ("sb-1", ' {"network":{"allow_out":["x"]},"other":1,"name":"n",'
              '"allow_unauthenticated_access":false,"exposed_ports":[]} '), {},
     "PATCH", NS + "/sandboxes/sb-1", "",
     b'{"name":"n","allow_unauthenticated_access":false,"exposed_ports":[],'
     b'"network":{"allow_internet_access":true,"allow_out":["x"],"deny_out":[]}}',
     {"json": SANDBOX}, SANDBOX_TEXT),
    ("delete_sandbox", ("sb-1",), {}, "DELETE", NS + "/sandboxes/sb-1", "", None,
     {"status": 204}, "trace"),
    ("suspend_sandbox", ("sb-1",), {}, "POST", NS + "/sandboxes/sb-1/suspend", "", b"",
     {"body": "ignored"}, "trace"),
    ("resume_sandbox", (), {"sandbox_id": "sb-1"}, "POST", NS + "/sandboxes/sb-1/resume", "", b"",
     {"status": 202}, "trace"),
    ("attach_file_system", ("sb-1", "fs", "/m"), {}, "POST", NS + "/sandboxes/sb-1/file_systems", "",
     b'{"file_system_id":"fs","mount_path":"/m"}', {"json": SANDBOX}, SANDBOX_TEXT),
    ("attach_file_system", ("sb-1", "fs", "/m", True, True, "", "app:100"), {}, "POST",
     NS + "/sandboxes/sb-1/file_systems", "",
     b'{"file_system_id":"fs","mount_path":"/m","read_only":true,"prefetch":true,'
     b'"snapshot_id":"","owner":"app:100"}', {"json": SANDBOX}, SANDBOX_TEXT),
    ("attach_file_system", ("sb-1", "fs", "/m"),
     {"read_only": False, "prefetch": False, "snapshot_id": None, "owner": "4294967295"}, "POST",
     NS + "/sandboxes/sb-1/file_systems", "",
     b'{"file_system_id":"fs","mount_path":"/m","owner":"4294967295"}', {"json": SANDBOX},
     SANDBOX_TEXT),
    ("detach_file_system", ("sb-1", "/m"), {}, "DELETE", NS + "/sandboxes/sb-1/file_systems", "",
     b'{"mount_path":"/m"}', {"json": SANDBOX}, SANDBOX_TEXT),
    ("create_snapshot", ("sb-1",), {}, "POST", NS + "/sandboxes/sb-1/snapshot", "", b"",
     {"json": SNAP_CREATED}, '{"snapshot_id":"s","status":"p"}'),
    ("create_snapshot", ("sb-1", None), {}, "POST", NS + "/sandboxes/sb-1/snapshot", "", b"",
     {"json": SNAP_CREATED}, '{"snapshot_id":"s","status":"p"}'),
    ("create_snapshot", ("sb-1",), {"snapshot_type": "memory"}, "POST",
     NS + "/sandboxes/sb-1/snapshot", "", b'{"snapshot_type":"memory"}', {"json": SNAP_CREATED},
     '{"snapshot_id":"s","status":"p"}'),
    ("create_snapshot", ("sb-1", "filesystem"), {}, "POST", NS + "/sandboxes/sb-1/snapshot", "",
     b'{"snapshot_type":"filesystem"}', {"json": SNAP_CREATED}, '{"snapshot_id":"s","status":"p"}'),
    ("get_snapshot_json", ("snap",), {}, "GET", NS + "/snapshots/snap", "", None,
     {"json": SNAPSHOT}, SNAPSHOT_TEXT),
    ("list_snapshots_json", (), {}, "GET", NS + "/snapshots", "", None,
     {"json": {"snapshots": [SNAPSHOT]}}, '{"snapshots":[' + sorted_text(SNAPSHOT_TEXT) + "]}"),
    ("list_snapshots_json", (), {}, "GET", NS + "/snapshots", "", None,
     {"json": {"snapshots": []}}, '{"snapshots":[]}'),
    ("delete_snapshot", ("snap",), {}, "DELETE", NS + "/snapshots/snap", "", None,
     {"status": 200}, "trace"),
    ("create_pool", ('{"resources":{}}',), {}, "POST", NS + "/sandbox-pools", "",
     b'{"resources":{},"timeout_secs":0}', {"json": POOL_CREATED}, '{"pool_id":"p","namespace":"n"}'),
    ("get_pool_json", ("p",), {}, "GET", NS + "/sandbox-pools/p", "", None,
     {"json": POOL}, POOL_TEXT),
    ("list_pools_json", (), {}, "GET", NS + "/sandbox-pools", "", None,
     {"json": {"pools": [POOL]}}, '{"pools":[' + sorted_text(POOL_TEXT) + "]}"),
    ("list_pools_json", (), {}, "GET", NS + "/sandbox-pools", "", None,
     {"json": {"pools": []}}, '{"pools":[]}'),
    ("update_pool", ("p", '{"resources":{},"network":null}'), {}, "PUT", NS + "/sandbox-pools/p", "",
     b'{"resources":{},"timeout_secs":0,"network":null}', {"json": POOL}, POOL_TEXT),
    ("delete_pool", ("p",), {}, "DELETE", NS + "/sandbox-pools/p", "", None,
     {"status": 204}, "trace"),
]


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
@pytest.mark.parametrize("name,args,kwargs,method,path,query,body,answer,expected", CALLS)
def test_request_and_result(fake, sb, awaitable, name, args, kwargs, method, path, query, body,
                            answer, expected):
    fake.script(method, path, [answer])
    result = invoke(sb, name, args, kwargs, awaitable)
    reqs = fake.requests()
    assert len(reqs) == 1, [(r.method, r.target) for r in reqs]
    r = reqs[0]
    assert (r.method, r.path, r.query) == (method, path, query)
    assert r.header("Authorization") == "Bearer key"
    traceparent = r.header("traceparent")
    if body is None:
        assert r.body == b""
        assert r.header("Content-Length") is None
    else:
        assert r.body == body
        assert r.header("Content-Length") == str(len(body))
        if body:
            assert r.header("Content-Type") == "application/json"
    if expected == "trace":
        assert type(result) is str
        trace = result
    else:
        assert type(result) is tuple and len(result) == 2
        assert all(type(x) is str for x in result)
        trace, text = result
        assert text == expected
    assert TRACE.fullmatch(trace)
    assert traceparent.split("-")[1] == trace


def test_update_pool_without_network_reads_the_pool_first(fake, sb):
    fake.script("GET", NS + "/sandbox-pools/p", [{"json": POOL}])
    fake.script("PUT", NS + "/sandbox-pools/p", [{"json": POOL}])
    trace, text = sb.update_pool("p", '{"resources":{},"image":"j"}')
    get, put = fake.requests()
    assert (get.method, put.method) == ("GET", "PUT")
    assert put.body == (b'{"image":"j","resources":{},"timeout_secs":0,'
                        b'"network":{"allow_internet_access":true,"allow_out":["a"],"deny_out":[]}}')
    assert put.header("traceparent").split("-")[1] == trace
    assert text == POOL_TEXT


def test_trace_ids_differ_between_calls(fake, sb):
    fake.script("DELETE", NS + "/sandboxes/sb", [{"status": 204}])
    traces = {sb.delete_sandbox("sb") for _ in range(3)}
    assert len(traces) == 3


def test_remote_client_uses_sandbox_endpoint_and_platform_logs(fake, monkeypatch):
    """A non-loopback API URL: sandbox requests go to the derived endpoint
    without the namespace prefix, the log requests to the API URL under it.
    An HTTP proxy on loopback shows where each request was meant to go."""
    monkeypatch.setenv("http_proxy", fake.base_url)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    client = CloudSandboxClient("http://api.example.test:8900", namespace="team")
    fake.script("*", "/", [{"json": SANDBOX}], match="prefix")
    client.update_sandbox("sb", "{}")
    fake.script("*", "/", [{"json": {"logs": []}}], match="prefix")
    client.get_sandbox_logs_json('{"sandbox_id":"sb","levels":[],"process_ids":[]}')
    fake.script("*", "/", [{"json": {"processes": []}}], match="prefix")
    client.list_sandbox_log_processes_json("sb")
    targets = [(r.method, r.target) for r in fake.requests()]
    assert targets == [
        ("PATCH", "http://sandbox.example.test:8900/sandboxes/sb"),
        ("GET", "http://api.example.test:8900/v1/namespaces/team/sandboxes/sb/logs"),
        ("GET", "http://api.example.test:8900/v1/namespaces/team/sandboxes/sb/processes"),
    ]


def test_loopback_client_sends_namespace(fake):
    client = CloudSandboxClient(fake.base_url, namespace="a/b")
    fake.script("GET", "/v1/namespaces/a%2Fb/sandboxes", [{"json": {"sandboxes": []}}])
    client.list_sandboxes_json()
    assert fake.requests()[0].target == "/v1/namespaces/a%2Fb/sandboxes"


# api URL, where a claim goes: an absolute target through the HTTP proxy, or
# "CONNECT host:port" for https; DEFAULT is the platform's own endpoint.
DEFAULT = "default"
ENDPOINTS = [
    ("http://api.example.test:8900", "http://sandbox.example.test:8900/sandbox-pools/p/sandboxes"),
    ("http://API.Example.TEST:8900/", "http://sandbox.example.test:8900/sandbox-pools/p/sandboxes"),
    ("http://api.example.test:8900/v2/", "http://sandbox.example.test:8900/v2/sandbox-pools/p/sandboxes"),
    ("http://api.example.test:8900/v2//", "http://sandbox.example.test:8900/v2//sandbox-pools/p/sandboxes"),
    ("http://u:pw@api.example.test/", "http://sandbox.example.test/sandbox-pools/p/sandboxes"),
    ("https://api.example.com", "CONNECT sandbox.example.com:443"),
    ("https://API.Example.COM/", "CONNECT sandbox.example.com:443"),
    ("https://api.example.com:8443/v2/", "CONNECT sandbox.example.com:8443"),
    ("https://apix.example.com", DEFAULT),
    ("https://example.com", DEFAULT),
    ("https://api.", "CONNECT sandbox.:443"),  # "api." itself has the prefix
    ("api.example.com", DEFAULT),
    ("", DEFAULT),
    ("http://[::1]:8900", DEFAULT),
]


def _claim_target(fake, api_url):
    fake.reset()
    fake.script("*", "/", [{"status": 404, "body": "x"}], match="prefix")
    with pytest.raises(CloudSandboxClientError):
        CloudSandboxClient(api_url).claim_sandbox("p")
    (r,) = fake.requests()
    return r.target if r.method != "CONNECT" else "CONNECT " + r.target


def test_sandbox_endpoint_derivation(fake, monkeypatch):
    # An HTTP proxy on loopback receives every request, so the derived
    # endpoint shows without any name being resolved.
    for var in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("http_proxy", fake.base_url)
    monkeypatch.setenv("https_proxy", fake.base_url)
    default = _claim_target(fake, "https://example.com")
    assert re.fullmatch(r"CONNECT sandbox\.[a-z0-9.-]+:443", default), default
    for api_url, expected in ENDPOINTS:
        got = _claim_target(fake, api_url)
        assert got == (default if expected is DEFAULT else expected), api_url


@pytest.mark.parametrize("api_url,prefix", [
    ("http://localhost:{port}", "/v1/namespaces/default/"),
    ("http://127.0.0.1:{port}", "/v1/namespaces/default/"),
    ("http://127.0.0.1:{port}/", "//v1/namespaces/default/"),  # the trailing "/" stays
])
def test_loopback_endpoint_is_the_api_url(fake, api_url, prefix):
    fake.script("*", "/", [{"json": CREATED}], match="prefix")
    CloudSandboxClient(api_url.format(port=fake.base_url.rsplit(":", 1)[1])).claim_sandbox("p")
    assert fake.requests()[0].target == prefix + "sandbox-pools/p/sandboxes"


# ---- argument errors: raised before anything is sent -------------------------

PAYLOAD = "invalid JSON payload: "
# name, args, kwargs, exception type, args of a CloudSandboxClientError or a
# text the message starts with.
ARGUMENT_ERRORS = [
    ("create_sandbox", ("{",), {}, CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("create_sandbox", ("{} x",), {}, CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("create_sandbox", (5,), {}, TypeError, "argument 'request_json'"),
    ("create_sandbox_no_wait", ("[",), {}, CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("wait_for_sandbox", (1, 1), {}, TypeError, "argument 'sandbox_id'"),
    ("wait_for_sandbox", ("sb", "1"), {}, TypeError, "argument 'timeout_sec'"),
    ("wait_for_sandbox", ("sb", -1, "x"), {}, TypeError, "argument 'poll_interval_sec'"),
    ("wait_for_sandbox", ("sb", -0.001), {}, CloudSandboxClientError,
     ("sdk_usage", None, "timeout_sec must be a non-negative finite number")),
    ("wait_for_sandbox", ("sb", float("nan")), {}, CloudSandboxClientError,
     ("sdk_usage", None, "timeout_sec must be a non-negative finite number")),
    ("wait_for_sandbox", ("sb", float("-inf"), 0), {}, CloudSandboxClientError,
     ("sdk_usage", None, "timeout_sec must be a non-negative finite number")),
    ("wait_for_sandbox", ("sb", 1, 0), {}, CloudSandboxClientError,
     ("sdk_usage", None, "poll_interval_sec must be a positive finite number")),
    ("wait_for_sandbox", ("sb", 1), {"poll_interval_sec": float("inf")}, CloudSandboxClientError,
     ("sdk_usage", None, "poll_interval_sec must be a positive finite number")),
    ("claim_sandbox", (1,), {}, TypeError, "argument 'pool_id'"),
    ("claim_sandbox", ("p", 1), {}, TypeError, "argument 'request_json'"),
    ("claim_sandbox", ("p", "null"), {}, CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("claim_sandbox", ("p", "5"), {}, CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("claim_sandbox", ("p", "{} {}"), {}, CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("copy_sandbox", ("sb", -1), {}, OverflowError, ""),
    ("copy_sandbox", ("sb", 2 ** 64), {}, OverflowError, ""),
    ("copy_sandbox", ("sb", 1.5), {}, TypeError, "argument 'times'"),
    ("copy_sandbox", (5, 1), {}, TypeError, "argument 'sandbox_id'"),
    ("get_sandbox_json", (5,), {}, TypeError,
     "argument 'sandbox_id': 'int' object is not an instance of 'str'"),
    ("list_archived_sandboxes_json", (2.5,), {}, TypeError, "argument 'limit'"),
    ("list_archived_sandboxes_json", (-1,), {}, OverflowError, ""),
    ("list_archived_sandboxes_json", (None, 1, "sideways"), {}, TypeError, "argument 'cursor'"),
    ("list_archived_sandboxes_json", (None, None, 1), {}, TypeError, "argument 'direction'"),
    ("list_archived_sandboxes_json", (), {"direction": "Forward"}, CloudSandboxClientError,
     ("sdk_usage", None, "invalid direction 'Forward': expected 'forward' or 'backward'")),
    ("list_archived_sandboxes_json", (), {"direction": " backward"}, CloudSandboxClientError,
     ("sdk_usage", None, "invalid direction ' backward': expected 'forward' or 'backward'")),
    ("get_archived_sandbox_json", (None,), {}, TypeError, "argument 'sandbox_id'"),
    ("get_sandbox_logs_json", ('{"sandbox_id":"sb","levels":[]}',), {}, CloudSandboxClientError,
     ("sdk_usage", None, PAYLOAD + "missing field `process_ids`")),
    ("get_sandbox_logs_json", ('{"sandbox_id":"sb","levels":null,"process_ids":[]}',), {},
     CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("get_sandbox_logs_json", ('{"sandbox_id":"sb","levels":["ERROR"],"process_ids":[]}',), {},
     CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("get_sandbox_logs_json", ('{"sandbox_id":"sb","levels":[],"process_ids":[],"head":-1}',), {},
     CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("get_sandbox_logs_json", ('{"sandbox_id":"sb","levels":[],"process_ids":[],"tail":1.5}',), {},
     CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("get_sandbox_logs_json", ('["sb",[],[]]',), {}, CloudSandboxClientError,
     ("sdk_usage", None,
      PAYLOAD + "invalid length 3, expected struct GetSandboxLogsRequest with 7 elements")),
    ("list_sandbox_log_processes_json", (b"sb",), {}, TypeError, "argument 'sandbox_id'"),
    ("update_sandbox", (1, 2), {}, TypeError, "argument 'sandbox_id'"),
    ("update_sandbox", ("sb", 2), {}, TypeError, "argument 'request_json'"),
    ("update_sandbox", ("sb", '{"exposed_ports":[70000]}'), {}, CloudSandboxClientError,
     ("sdk_usage", None, PAYLOAD)),
    ("update_sandbox", ("sb", '{"exposed_ports":[-1]}'), {}, CloudSandboxClientError,
     ("sdk_usage", None, PAYLOAD)),
    ("update_sandbox", ("sb", '{"name":"a","name":"b"}'), {}, CloudSandboxClientError,
     ("sdk_usage", None, PAYLOAD)),
    ("update_sandbox", ("sb", '{} x'), {}, CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("update_sandbox", ("sb", '["n"]'), {}, CloudSandboxClientError,
     ("sdk_usage", None,
      PAYLOAD + "invalid length 1, expected struct UpdateSandboxRequest with 4 elements")),
    ("delete_sandbox", (1,), {}, TypeError, "argument 'sandbox_id'"),
    ("suspend_sandbox", (None,), {}, TypeError, "argument 'sandbox_id'"),
    ("resume_sandbox", ([],), {}, TypeError, "argument 'sandbox_id'"),
    ("attach_file_system", ("sb", 1, "/m"), {}, TypeError, "argument 'file_system_id'"),
    ("attach_file_system", ("sb", "f", "/m", None), {}, TypeError, "argument 'read_only'"),
    ("attach_file_system", ("sb", "f", "/m", 1), {}, TypeError, "argument 'read_only'"),
    ("attach_file_system", ("sb", "f", "/m", True, "yes"), {}, TypeError, "argument 'prefetch'"),
    ("attach_file_system", ("sb", "f", "/m"), {"snapshot_id": 1, "owner": 2}, TypeError,
     "argument 'snapshot_id'"),
    ("attach_file_system", ("sb", "f", "/m"), {"owner": 2}, TypeError, "argument 'owner'"),
    ("detach_file_system", ("sb", None), {}, TypeError, "argument 'mount_path'"),
    ("create_snapshot", (1, "bad"), {}, TypeError, "argument 'sandbox_id'"),
    ("create_snapshot", ("sb", 1), {}, TypeError, "argument 'snapshot_type'"),
    ("create_snapshot", ("sb", "Memory"), {}, ValueError,
     "invalid snapshot_type 'Memory': expected 'memory' or 'filesystem'"),
    ("create_snapshot", ("sb", ""), {}, ValueError,
     "invalid snapshot_type '': expected 'memory' or 'filesystem'"),
    ("create_snapshot", ("sb", "memory\n"), {}, ValueError,
     "invalid snapshot_type 'memory\n': expected 'memory' or 'filesystem'"),
    ("create_snapshot", ("sb", "mem\0ory"), {}, ValueError,
     "invalid snapshot_type 'mem\0ory': expected 'memory' or 'filesystem'"),
    ("get_snapshot_json", (1,), {}, TypeError, "argument 'snapshot_id'"),
    ("delete_snapshot", (1,), {}, TypeError, "argument 'snapshot_id'"),
    ("create_pool", ("nope",), {}, CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("create_pool", ('{"resources":{}} ;',), {}, CloudSandboxClientError,
     ("sdk_usage", None, PAYLOAD)),
    ("get_pool_json", (42,), {}, TypeError, "argument 'pool_id'"),
    ("update_pool", (42, 42), {}, TypeError,
     "argument 'pool_id': 'int' object is not an instance of 'str'"),
    ("update_pool", ("p", 42), {}, TypeError, "argument 'request_json'"),
    ("update_pool", ("p", "{"), {}, CloudSandboxClientError, ("sdk_usage", None, PAYLOAD)),
    ("delete_pool", (42,), {}, TypeError, "argument 'pool_id'"),
]


def check_raised(info, expected):
    if isinstance(expected, tuple):
        kind, status, message = info.value.args
        assert (kind, status) == expected[:2]
        assert message.startswith(expected[2]), message
    else:
        assert str(info.value).startswith(expected), str(info.value)


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
@pytest.mark.parametrize("name,args,kwargs,exc,expected", ARGUMENT_ERRORS)
def test_argument_errors_send_nothing(fake, sb, awaitable, name, args, kwargs, exc, expected):
    # The awaitable twin raises at the call itself, before it looks for an
    # event loop: none is running here.
    method = getattr(sb, name + ("_async" if awaitable else ""))
    with pytest.raises(exc) as info:
        method(*args, **kwargs)
    assert type(info.value) is exc
    check_raised(info, expected)
    assert fake.requests() == []


# The mount checks belong to the attempt: nothing is sent, nothing repeated,
# and the awaitable twin reports them on its future.
MOUNT_CHECKS = [
    ("claim_sandbox", ("p", '{"file_systems":[{"file_system_id":"f","mount_path":"/m",'
                            '"snapshot_id":"s"}]}'), {},
     ("internal", None, "Client error: file system mount \"f\" at \"/m\" sets snapshot_id without "
                        "read_only: snapshot-pinned mounts are read-only")),
    ("attach_file_system", ("sb", "f", "/m"), {"snapshot_id": "s", "owner": ""},
     ("internal", None, "Client error: file system mount \"f\" at \"/m\" sets snapshot_id without "
                        "read_only: snapshot-pinned mounts are read-only")),
    ("attach_file_system", ("sb", "f", "/m"), {"owner": "a b"},
     ("internal", None, 'Client error: file system mount "f" at "/m" has an invalid owner "a b": '
                        "owner must contain only non-whitespace printable ASCII characters")),
    ("attach_file_system", ("sb", "f", "/m"), {"owner": "1:4294967296"},
     ("internal", None, 'Client error: file system mount "f" at "/m" has an invalid owner '
                        '"1:4294967296": a numeric owner id must fit a 32-bit uid/gid')),
    ("attach_file_system", ("sb", "f", "/m"), {"owner": "a:b:c"},
     ("internal", None, 'Client error: file system mount "f" at "/m" has an invalid owner "a:b:c": '
                        "owner must be NAME, UID, NAME:GROUP, or UID:GID")),
    ("attach_file_system", ("sb", "f", "/m"), {"owner": "x" * 257},
     ("internal", None, 'Client error: file system mount "f" at "/m" has an invalid owner "'
                        + "x" * 257 + '": owner must contain 1 to 256 bytes')),
]


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
@pytest.mark.parametrize("name,args,kwargs,expected", MOUNT_CHECKS)
def test_mount_checks_fail_before_sending(fake, sb, capfd, awaitable, name, args, kwargs,
                                          expected):
    with pytest.raises(CloudSandboxClientError) as info:
        invoke(sb, name, args, kwargs, awaitable)
    assert info.value.args == expected
    assert fake.requests() == []
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("name,args", [
    ("create_sandbox", ("{}",)), ("wait_for_sandbox", ("sb", 1)), ("claim_sandbox", ("p",)),
    ("copy_sandbox", ("sb", 1)), ("list_sandboxes_json", ()), ("delete_sandbox", ("sb",)),
    ("attach_file_system", ("sb", "f", "/m")), ("create_snapshot", ("sb",)),
    ("list_pools_json", ()), ("update_pool", ("p", '{"resources":{}}')),
])
def test_awaitable_without_running_loop_raises_and_sends_nothing(fake, sb, name, args):
    with pytest.raises(RuntimeError, match="no running event loop"):
        getattr(sb, name + "_async")(*args)
    time.sleep(0.05)
    assert fake.requests() == []


def test_claim_without_acknowledgement_deletes_the_sandbox(fake, sb):
    fake.script("POST", NS + "/sandbox-pools/p/sandboxes", [{"json": CREATED}])
    fake.script("DELETE", NS + "/sandboxes/sb-1", [{"status": 204}])
    with pytest.raises(CloudSandboxClientError) as info:
        sb.claim_sandbox("p", "{}")
    assert info.value.args == (
        "internal", None,
        "Client error: server did not acknowledge sandbox pool claim configuration for pool \"p\"; "
        "upgrade the compute-engine server before requesting claim-time file systems; "
        "termination was requested for sandbox \"sb-1\"")
    claim, delete = fake.requests()
    assert claim.body == b"{}"
    assert (delete.method, delete.path) == ("DELETE", NS + "/sandboxes/sb-1")


# ---- error mapping ------------------------------------------------------------

# answer, expected args (a message None: not compared).
MAPPING = [
    ({"status": 401, "body": "no key"}, ("sdk_usage", 401, "no key")),
    ({"status": 403, "body": "denied"}, ("sdk_usage", 403, "denied")),
    ({"status": 404, "body": "gone"}, ("remote_api", 404, "gone")),
    ({"status": 400, "body": "bad"}, ("remote_api", 400, "bad")),
    ({"status": 500, "json": {"code": "OTHER"}}, ("remote_api", 500, '{"code":"OTHER"}')),
    ({"status": 200, "json": {"nope": 1}}, ("internal", None, None)),
]


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
@pytest.mark.parametrize("answer,expected", MAPPING)
@pytest.mark.parametrize("name,args,method,path", [
    ("get_sandbox_json", ("sb",), "GET", NS + "/sandboxes/sb"),
    ("create_sandbox", ("{}",), "POST", NS + "/sandboxes"),
    ("copy_sandbox", ("sb", 1), "POST", NS + "/sandboxes/sb/copy"),
    ("wait_for_sandbox", ("sb", 1), "GET", NS + "/sandboxes/sb"),
])
def test_error_mapping_without_retry(fake, sb, capfd, awaitable, name, args, method, path,
                                     answer, expected):
    fake.script(method, path, [answer])
    with pytest.raises(CloudSandboxClientError) as info:
        invoke(sb, name, args, {}, awaitable)
    kind, status, message = info.value.args
    assert (kind, status) == expected[:2]
    if expected[2] is not None:
        assert message == expected[2]
    assert len(fake.requests()) == 1
    assert capfd.readouterr().err == ""


def test_time_out_is_not_retried(fake):
    client = CloudSandboxClient(fake.base_url, request_timeout_sec=0.3)
    fake.script("GET", NS + "/sandboxes/sb", [{"delay_ms": 2000, "json": SANDBOX}])
    with pytest.raises(CloudSandboxClientError) as info:
        client.get_sandbox_json("sb")
    assert info.value.args[:2] == ("connection", 504)
    assert len(fake.requests()) == 1


# ---- retry behaviour ------------------------------------------------------------

def notices(err):
    return [line for line in err.splitlines() if line.startswith("Retrying ")]


def notice_re(label, delay, count):
    return re.compile(re.escape(f"Retrying {label} after {delay} seconds. Retry count: {count}. "
                                "Retryable exception: ") + ".+")


# A method of each retried family; every one retries 503 up to five times.
RETRIED = [
    ("get_sandbox_json", ("sb",), "GET", NS + "/sandboxes/sb", {"json": SANDBOX}),
    ("update_sandbox", ("sb", "{}"), "PATCH", NS + "/sandboxes/sb", {"json": SANDBOX}),
    ("delete_sandbox", ("sb",), "DELETE", NS + "/sandboxes/sb", {"status": 204}),
    ("attach_file_system", ("sb", "f", "/m"), "POST", NS + "/sandboxes/sb/file_systems",
     {"json": SANDBOX}),
    ("list_archived_sandboxes_json", (), "GET", NS + "/archived-sandboxes",
     {"json": {"sandboxes": []}}),
    ("get_sandbox_logs_json", ('{"sandbox_id":"sb","levels":[],"process_ids":[]}',), "GET",
     NS + "/sandboxes/sb/logs", {"json": {"logs": []}}),
    ("create_pool", ('{"resources":{}}',), "POST", NS + "/sandbox-pools", {"json": POOL_CREATED}),
    ("list_snapshots_json", (), "GET", NS + "/snapshots", {"json": {"snapshots": []}}),
]


@pytest.mark.parametrize("name,args,method,path,ok", RETRIED)
def test_blocking_retries_transient_answers(fake, sb, capfd, name, args, method, path, ok):
    fake.script(method, path, [{"status": 503, "body": "busy"}, {"status": 502, "body": "bad gw"},
                               ok])
    result = getattr(sb, name)(*args)
    reqs = fake.requests()
    assert len(reqs) == 3
    trace = result if isinstance(result, str) else result[0]
    assert reqs[-1].header("traceparent").split("-")[1] == trace
    assert len({r.header("traceparent") for r in reqs}) == 3
    lines = notices(capfd.readouterr().err)
    assert len(lines) == 2
    assert notice_re(API_LABEL, "0.15", 1).fullmatch(lines[0])
    assert notice_re(API_LABEL, "0.30", 2).fullmatch(lines[1])
    assert re.search(r"Retryable exception: Server error: 503\b.* - busy$", lines[0])


def test_blocking_transient_limit_and_delays(fake, sb, capfd):
    fake.script("DELETE", NS + "/sandboxes/sb", [{"status": 503, "body": "busy"}])
    with pytest.raises(CloudSandboxClientError) as info:
        sb.delete_sandbox("sb")
    assert info.value.args == ("remote_api", 503, "busy")
    reqs = fake.requests()
    assert len(reqs) == 6
    lines = notices(capfd.readouterr().err)
    for n, (line, delay) in enumerate(zip(lines, ["0.15", "0.30", "0.60", "1.20", "2.40"]), 1):
        assert notice_re(API_LABEL, delay, n).fullmatch(line), line
    assert len(lines) == 5
    gaps = [b.t - a.t for a, b in zip(reqs, reqs[1:])]
    for gap, want in zip(gaps, [0.15, 0.3, 0.6, 1.2, 2.4]):
        assert want - 0.02 <= gap <= want + 1.0


def test_awaitable_retries_silently(fake, sb, capfd):
    fake.script("POST", NS + "/sandbox-pools", [{"status": 503, "body": "busy"}])
    with pytest.raises(CloudSandboxClientError) as info:
        run_async(lambda: sb.create_pool_async('{"resources":{}}'))
    assert info.value.args == ("remote_api", 503, "busy")
    reqs = fake.requests()
    assert len(reqs) == 6
    gaps = [b.t - a.t for a, b in zip(reqs, reqs[1:])]
    for gap, want in zip(gaps, [0.15, 0.3, 0.6, 1.2, 2.4]):
        assert want - 0.02 <= gap <= want + 1.0
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
@pytest.mark.parametrize("name,args,method,path,ok", [
    ("create_sandbox", ("{}",), "POST", NS + "/sandboxes", {"json": CREATED}),
    ("create_sandbox_no_wait", ("{}",), "POST", NS + "/sandboxes", {"json": ACCEPTED}),
])
def test_creation_repeats_only_gateway_failures(fake, sb, capfd, awaitable, name, args, method,
                                                path, ok):
    # A 503 without a gateway code ends the call at once.
    fake.script(method, path, [{"status": 503, "body": "busy"}])
    with pytest.raises(CloudSandboxClientError) as info:
        invoke(sb, name, args, {}, awaitable)
    assert info.value.args == ("remote_api", 503, "busy")
    assert len(fake.requests()) == 1
    assert notices(capfd.readouterr().err) == []
    # A gateway code is repeated, the same body every time.
    fake.reset()
    fake.script(method, path, [gateway(502, "SANDBOX_UNREACHABLE"), gateway(), ok])
    trace, _ = invoke(sb, name, args, {}, awaitable)
    reqs = fake.requests()
    assert len(reqs) == 3
    assert len({r.body for r in reqs}) == 1
    assert reqs[-1].header("traceparent").split("-")[1] == trace
    lines = notices(capfd.readouterr().err)
    if awaitable:
        assert lines == []
    else:
        assert [notice_re(API_LABEL, d, n).fullmatch(l) is not None
                for l, d, n in zip(lines, ["0.15", "0.30"], [1, 2])] == [True, True]
        assert len(lines) == 2


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
@pytest.mark.parametrize("name,args,method,path", [
    ("claim_sandbox", ("p",), "POST", NS + "/sandbox-pools/p/sandboxes"),
    ("copy_sandbox", ("sb", 2), "POST", NS + "/sandboxes/sb/copy"),
])
@pytest.mark.parametrize("answer,status", [(gateway(), 503), ({"status": 502, "body": "x"}, 502)])
def test_claim_and_copy_make_one_attempt(fake, sb, capfd, awaitable, name, args, method, path,
                                         answer, status):
    fake.script(method, path, [answer])
    with pytest.raises(CloudSandboxClientError) as info:
        invoke(sb, name, args, {}, awaitable)
    assert info.value.args[:2] == ("remote_api", status)
    assert len(fake.requests()) == 1
    assert capfd.readouterr().err == ""


def test_claim_and_copy_connect_failure_is_final(fake):
    # Port 9 on loopback refuses connections: a gateway-class failure that
    # every other method would repeat for 30 s.
    client = CloudSandboxClient("http://127.0.0.1:9")
    for call in (lambda: client.claim_sandbox("p"), lambda: client.copy_sandbox("sb", 1),
                 lambda: run_async(lambda: client.copy_sandbox_async("sb", 1))):
        t0 = time.monotonic()
        with pytest.raises(CloudSandboxClientError) as info:
            call()
        assert info.value.args[:2] == ("connection", 503)
        assert time.monotonic() - t0 < 5


# ---- the wait ------------------------------------------------------------------

@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_wait_polls_until_the_sandbox_leaves_pending(fake, sb, awaitable):
    fake.script("GET", NS + "/sandboxes/sb", [{"json": PENDING}, {"json": PENDING},
                                              {"json": dict(SANDBOX, status="Pending")}])
    trace, text = invoke(sb, "wait_for_sandbox", ("sb", 10), {"poll_interval_sec": 0.2}, awaitable)
    reqs = fake.requests()
    assert len(reqs) == 3
    assert text == SANDBOX_TEXT.replace('"running"', '"Pending"')
    assert reqs[-1].header("traceparent").split("-")[1] == trace
    for a, b in zip(reqs, reqs[1:]):
        assert 0.18 <= b.t - a.t <= 1.2


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_wait_budget_runs_out_while_pending(fake, sb, capfd, awaitable):
    fake.script("GET", NS + "/sandboxes/sb", [{"json": PENDING}])
    t0 = time.monotonic()
    trace, text = invoke(sb, "wait_for_sandbox", ("sb", 1.0), {"poll_interval_sec": 5}, awaitable)
    took = time.monotonic() - t0
    assert text == PENDING_TEXT
    assert len(fake.requests()) == 1
    assert 0.9 <= took <= 4
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("timeout", [0, -0.0, False])
def test_wait_with_zero_budget_polls_once(fake, sb, timeout):
    fake.script("GET", NS + "/sandboxes/sb", [{"json": PENDING}])
    trace, text = sb.wait_for_sandbox("sb", timeout)
    assert text == PENDING_TEXT
    assert len(fake.requests()) == 1


def test_wait_error_after_pending_is_raised(fake, sb):
    fake.script("GET", NS + "/sandboxes/sb", [{"json": PENDING}, {"status": 400, "body": "no"}])
    with pytest.raises(CloudSandboxClientError) as info:
        sb.wait_for_sandbox("sb", 10, 0.1)
    assert info.value.args == ("remote_api", 400, "no")
    assert len(fake.requests()) == 2


def test_blocking_wait_repeats_gateway_failure_under_its_own_label(fake, sb, capfd):
    # The wait gives up on a gateway failure only when its budget is spent
    # before any answer; the call then starts the whole wait again.
    fake.script("GET", NS + "/sandboxes/sb", [gateway(), gateway(), gateway(), gateway(),
                                              {"json": SANDBOX}])
    trace, text = sb.wait_for_sandbox("sb", 0.2)
    assert text == SANDBOX_TEXT
    lines = notices(capfd.readouterr().err)
    assert lines, "the wait's failure was not retried"
    assert all(line.startswith(f"Retrying {WAIT_LABEL} after ") for line in lines)


def test_awaitable_wait_makes_one_call(fake, sb, capfd):
    fake.script("GET", NS + "/sandboxes/sb", [gateway()])
    t0 = time.monotonic()
    with pytest.raises(CloudSandboxClientError) as info:
        run_async(lambda: sb.wait_for_sandbox_async("sb", 0.5))
    assert info.value.args[:2] == ("remote_api", 503)
    assert time.monotonic() - t0 < 5
    assert capfd.readouterr().err == ""


# ---- the interpreter lock --------------------------------------------------------

def _counter_progress(call):
    """Runs `call` while a pure-Python thread counts; returns how far it got
    while `call` was waiting on the network."""
    stop = threading.Event()
    count = [0]

    def spin():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    time.sleep(0.05)
    before = count[0]
    try:
        result = call()
        after = count[0]
    finally:
        stop.set()
        t.join()
    return result, after - before


@pytest.mark.parametrize("name,args,method,path,answer", [
    ("claim_sandbox", ("p",), "POST", NS + "/sandbox-pools/p/sandboxes", {"json": CREATED}),
    ("copy_sandbox", ("sb", 1), "POST", NS + "/sandboxes/sb/copy", {"json": COPIED}),
])
def test_claim_and_copy_keep_the_lock_while_waiting(fake, sb, name, args, method, path, answer):
    fake.script(method, path, [dict(answer, delay_ms=600)])
    result, progress = _counter_progress(lambda: getattr(sb, name)(*args))
    assert TRACE.fullmatch(result[0])
    # The counting thread may run a switch interval or two around the call,
    # never through the 600 ms the answer takes.
    assert progress < 200_000, progress
    # The same call with the lock released lets it run on.
    fake.script("GET", NS + "/sandboxes/sb", [{"json": SANDBOX, "delay_ms": 600}])
    _, free = _counter_progress(lambda: sb.get_sandbox_json("sb"))
    assert free > 10 * max(progress, 1)


def test_awaitable_claim_leaves_the_loop_running(fake, sb):
    fake.script("POST", NS + "/sandbox-pools/p/sandboxes", [{"json": CREATED, "delay_ms": 400}])

    async def main():
        ticks = 0
        fut = sb.claim_sandbox_async("p")
        while not fut.done():
            ticks += 1
            await asyncio.sleep(0.01)
        return await fut, ticks

    (trace, text), ticks = asyncio.run(main())
    assert text == CREATED_TEXT
    assert ticks >= 10


def test_cancelled_awaitable_abandons_its_request(fake, sb):
    fake.script("GET", NS + "/sandboxes/sb", [{"json": SANDBOX, "delay_ms": 5000}])

    async def main():
        fut = sb.get_sandbox_json_async("sb")
        await asyncio.sleep(0.3)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut

    asyncio.run(main())
    wait_until(lambda: (reqs := fake.requests()) and reqs[0].client_closed, timeout=4)
    assert fake.requests()[0].client_closed


def test_concurrent_blocking_calls_share_the_client(fake, sb):
    fake.script("GET", NS + "/sandboxes/sb", [{"json": SANDBOX, "delay_ms": 300}])
    fake.script("GET", NS + "/sandbox-pools/p", [{"json": POOL}])
    results = []
    t = threading.Thread(target=lambda: results.append(sb.get_sandbox_json("sb")))
    t.start()
    results.append(sb.get_pool_json("p"))
    t.join()
    assert sorted(r[1] for r in results) == sorted([SANDBOX_TEXT, POOL_TEXT])


# ---- the 30 s gateway window ------------------------------------------------------

def test_refused_connections_end_with_the_gateway_window(capfd):
    """One 30 s window for all three: the blocking create and wait repeat a
    refused connection until 30 s have passed, each under its own label; the
    awaitable wait gives up with its budget."""
    client = CloudSandboxClient("http://127.0.0.1:9")  # loopback port 9 refuses
    outcome = {}

    def timed(key, call):
        t0 = time.monotonic()
        try:
            call()
        except CloudSandboxClientError as e:
            outcome[key] = (e.args[:2], time.monotonic() - t0)

    threads = [
        threading.Thread(target=timed, args=("create", lambda: client.create_sandbox("{}"))),
        threading.Thread(target=timed, args=("wait", lambda: client.wait_for_sandbox("sb", 2))),
        threading.Thread(target=timed, args=(
            "wait_async", lambda: run_async(lambda: client.wait_for_sandbox_async("sb", 2)))),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {k: v[0] for k, v in outcome.items()} == {
        "create": ("connection", 503), "wait": ("connection", 503),
        "wait_async": ("connection", 503)}
    assert 29 <= outcome["create"][1] <= 36
    assert 29 <= outcome["wait"][1] <= 36
    assert 1.5 <= outcome["wait_async"][1] <= 6
    lines = notices(capfd.readouterr().err)
    create = [l for l in lines if l.startswith(f"Retrying {API_LABEL} after ")]
    wait = [l for l in lines if l.startswith(f"Retrying {WAIT_LABEL} after ")]
    assert len(create) + len(wait) == len(lines)
    delays = [float(re.search(r" after (\S+) seconds", l).group(1)) for l in create]
    assert delays[:6] == [0.15, 0.3, 0.6, 1.2, 2.4, 3.75]
    assert max(delays) <= 3.75
    assert wait


def test_documentation_of_the_wait_free_create_and_the_wait():
    assert CloudSandboxClient.create_sandbox_no_wait.__doc__ == (
        "Wait-free create (ADR 0086): sends `wait: false` and returns the\n"
        "acknowledgement as soon as the sandbox is durable. Like the blocking\n"
        "create it is not idempotent, so only failures that provably never\n"
        "reached the server are replayed.")
    assert CloudSandboxClient.wait_for_sandbox.__doc__ == (
        "Poll the sandbox every `poll_interval_sec` until it leaves `pending`\n"
        "or `timeout_sec` elapses (ADR 0086), returning the last observed\n"
        "`SandboxInfo`. A still-pending result means the budget ran out while\n"
        "the sandbox kept its place in the queue; nothing here deletes it.")
    assert CloudSandboxClient.create_sandbox_no_wait_async.__doc__ == (
        "Awaitable counterpart of `create_sandbox_no_wait`.")


# ---- the object: constructor options, close, proxy URL choice ------------------

@pytest.mark.parametrize("kwargs,scope", [
    ({"organization_id": "o", "project_id": "p"}, ("o", "p")),
    ({"organization_id": "o"}, None),
    ({"project_id": "p"}, None),
    ({}, None),
])
def test_scope_headers_go_out_only_as_a_pair(fake, kwargs, scope):
    client = CloudSandboxClient(fake.base_url, **kwargs)
    fake.script("GET", NS + "/sandboxes/sb", [{"json": SANDBOX}])
    fake.script("GET", NS + "/sandboxes/sb/processes", [{"json": {"processes": []}}])
    client.get_sandbox_json("sb")
    client.list_sandbox_log_processes_json("sb")
    for r in fake.requests():  # both transports
        got = (r.header("X-Forwarded-Organization-Id"), r.header("X-Forwarded-Project-Id"))
        assert got == (scope or (None, None))
        assert r.header("Authorization") is None


def test_user_agent_and_timeout_reach_both_transports(fake):
    client = CloudSandboxClient(fake.base_url, api_key="k", user_agent="agent/1",
                                request_timeout_sec=2)
    fake.script("GET", NS + "/sandboxes/sb", [{"json": SANDBOX}])
    fake.script("GET", NS + "/sandboxes/sb/processes", [{"json": {"processes": []}}])
    client.get_sandbox_json("sb")
    client.list_sandbox_log_processes_json("sb")
    plain = CloudSandboxClient(fake.base_url)
    plain.get_sandbox_json("sb")
    with_options, logs, without = fake.requests()
    for r in (with_options, logs):
        assert r.header("User-Agent") == "agent/1"
        assert r.header("Authorization") == "Bearer k"
    assert with_options.header("User-Agent") != without.header("User-Agent")
    timeout_headers = [n for n, _ in with_options.headers if "timeout" in n.lower()]
    assert timeout_headers and not [n for n, _ in without.headers if "timeout" in n.lower()]


@pytest.mark.parametrize("value", [0, -1, float("nan"), float("inf")])
def test_bad_request_timeout_is_refused(value):
    with pytest.raises(CloudSandboxClientError) as info:
        CloudSandboxClient("http://127.0.0.1:9", request_timeout_sec=value)
    assert info.value.args == ("sdk_usage", None, "request_timeout_sec must be a positive finite number")


def test_bad_header_value_fails_construction():
    with pytest.raises(CloudSandboxClientError) as info:
        CloudSandboxClient("http://127.0.0.1:9", api_key="a\nb")
    assert info.value.args[0] == "internal"


def test_close_changes_nothing(fake, sb):
    assert sb.close() is None
    assert sb.close() is None
    fake.script("DELETE", NS + "/sandboxes/sb", [{"status": 204}])
    assert TRACE.fullmatch(sb.delete_sandbox("sb"))


NO_URL = ("internal", None, "Client error: server response did not include sandbox_url; "
                            "refusing to derive a proxy URL")


@pytest.mark.parametrize("args,kwargs,expected", [
    (("sb", "  https://a.test/ \t", None, "https://b.test"), {}, "https://a.test/"),
    (("sb", " \u2003 ", None, "\n https://b.test "), {}, "https://b.test"),
    (("sb",), {"explicit_proxy_url": "http://127.0.0.1:1"}, "http://127.0.0.1:1"),
    (("sb",), {}, NO_URL),
    (("sb", "  ", "ingress", " "), {}, NO_URL),
    ((5,), {}, TypeError),
    (("sb",), {"ingress_endpoint": 5}, TypeError),
    (("sb",), {"sandbox_url": b"x"}, TypeError),
])
def test_select_sandbox_proxy_url(fake, sb, args, kwargs, expected):
    if expected is TypeError:
        with pytest.raises(TypeError):
            sb.select_sandbox_proxy_url(*args, **kwargs)
    elif isinstance(expected, tuple):
        with pytest.raises(CloudSandboxClientError) as info:
            sb.select_sandbox_proxy_url(*args, **kwargs)
        assert info.value.args == expected
    else:
        assert sb.select_sandbox_proxy_url(*args, **kwargs) == expected
    assert fake.requests() == []
