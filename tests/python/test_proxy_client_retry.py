"""Retry settings of the proxy client's call sites: the notice of the blocking
path, the transient budgets (5, 10 for the follows, none for the run) and the
gateway-class retries that every call site keeps."""
import re

import pytest

from _cloud_sdk import CloudSandboxClientError, CloudSandboxProxyClient

NOTICE = re.compile(r"^Retrying Core sandbox proxy request after (\d+\.\d\d) seconds\. "
                    r"Retry count: (\d+)\. Retryable exception: (.*)$")
BUSY = {"status": 503, "body": "busy"}
GATEWAY = {"status": 503, "json": {"code": "SANDBOX_NOT_READY", "message": "warming"}}
OK_SSE = {"sse": ['data: {"line":"done","timestamp":1}\n\n']}


def notices(capfd):
    lines = [l for l in capfd.readouterr().err.splitlines() if l]
    parsed = [NOTICE.match(l) for l in lines]
    assert all(parsed), lines
    return [(m.group(1), int(m.group(2)), m.group(3)) for m in parsed]


def trace_of(request):
    return request.header("traceparent").split("-")[1]


def proxy(fake):
    return CloudSandboxProxyClient(fake.base_url, "sbx-1")


def test_transient_failures_are_retried_five_times(fake, capfd):
    fake.script("POST", "/api/v1/processes/42/signal", BUSY)
    with pytest.raises(CloudSandboxClientError) as info:
        proxy(fake).send_signal_json("42", 9)
    assert info.value.args == ("remote_api", 503, "busy")
    assert len(fake.requests()) == 6
    got = notices(capfd)
    assert [(d, n) for d, n, _ in got] == [("0.15", 1), ("0.30", 2), ("0.60", 3), ("1.20", 4),
                                           ("2.40", 5)]
    assert got[0][2] == "Server error: 503 Service Unavailable - busy"


def test_success_after_retries_returns_the_last_trace_id(fake, capfd):
    fake.script("POST", "/api/v1/processes/42/stdin", [BUSY, BUSY, {"status": 200}])
    trace = proxy(fake).write_stdin("42", b"x")
    reqs = fake.requests()
    assert [r.body for r in reqs] == [b"x"] * 3
    assert trace == trace_of(reqs[2])
    assert len({trace_of(r) for r in reqs}) == 3
    assert [n for _, n, _ in notices(capfd)] == [1, 2]


def test_follows_have_a_budget_of_ten(fake, capfd):
    # Six failures exceed the budget of every other method; a follow goes on.
    fake.script("GET", "/api/v1/processes/42/output/follow", [BUSY] * 6 + [OK_SSE])
    trace, events = proxy(fake).follow_output_json("42")
    reqs = fake.requests()
    assert len(reqs) == 7
    assert trace == trace_of(reqs[-1])
    assert events == ['{"line":"done","timestamp":1,"stream":null}']
    assert [d for d, _, _ in notices(capfd)] == ["0.15", "0.30", "0.60", "1.20", "2.40", "4.80"]


def test_a_broken_follow_stream_is_retried_and_its_events_dropped(fake, capfd):
    broken = {"sse": ['data: {"line":"lost","timestamp":0}\n\n'], "close": "mid_body"}
    fake.script("GET", "/api/v1/processes/42/stderr/follow", [broken, OK_SSE])
    trace, events = proxy(fake).follow_stderr_json("42")
    assert events == ['{"line":"done","timestamp":1,"stream":null}']
    assert trace == trace_of(fake.requests()[1])
    (notice,) = notices(capfd)
    assert notice[2].startswith("EventSource error: ")


@pytest.mark.parametrize("answer", [BUSY, {"sse": ['data: {"pid":1,"started_at":0}\n\n'],
                                           "close": "mid_body"}])
def test_run_is_not_retried_on_transient_failures(fake, capfd, answer):
    fake.script("POST", "/api/v1/processes/run", answer)
    with pytest.raises(CloudSandboxClientError) as info:
        proxy(fake).run_process_json('{"command":"ls"}')
    assert info.value.args[0] in ("remote_api", "internal")
    assert len(fake.requests()) == 1
    assert notices(capfd) == []


def test_run_retries_gateway_failures(fake, capfd):
    fake.script("POST", "/api/v1/processes/run", [GATEWAY, OK_SSE])
    trace, events = proxy(fake).run_process_json('{"command":"ls"}')
    first, second = fake.requests()
    assert first.body == second.body
    assert trace == trace_of(second)
    assert events == ['{"line":"done","timestamp":1,"stream":null}']
    ((delay, count, _),) = notices(capfd)
    assert (delay, count) == ("0.15", 1)


def test_gateway_then_transient_counts_both(fake, capfd):
    fake.script("GET", "/api/v1/processes/1/stdout", [GATEWAY, BUSY,
                                                       {"json": {"pid": 1, "lines": [],
                                                                 "line_count": 0}}])
    proxy(fake).get_stdout_json("1")
    assert [(d, n) for d, n, _ in notices(capfd)] == [("0.15", 1), ("0.15", 2)]
