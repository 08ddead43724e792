"""FunctionAgentCore against a loopback Function Service and object store.

Each live agent runs in a runner subprocess (tests/python/function_agent_runner.py):
an agent only ends on a signal or a fence, and its fd 1 and fd 2 are the
runner's own.
"""
import base64
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import _cloud_sdk
from fakes.function_service import FunctionService, registration_answer

RUNNER = Path(__file__).with_name("function_agent_runner.py")
UNREACHABLE = "http://127.0.0.1:9"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def assignment(attempt_id="att-1", fence_token=7, timeout_ms=60000, **extra):
    # Members in the writer's order, none of them one it leaves out.
    a = {
        "attempt_id": attempt_id,
        "fence_token": fence_token,
        "function_run_id": "run-" + attempt_id,
        "request_id": "req-1",
        "namespace": "ns",
        "application": "app",
        "application_version": "v1",
        "function": "fn",
        "timeout_ms": timeout_ms,
        "initialization_timeout_ms": 60000,
        "inputs": [],
        "call_metadata_base64": "",
        "application_code_sha256": "",
    }
    a.update(extra)
    return a


def sdk(kind, **members):
    return compact(dict({"type": kind}, **members))


def value_result(attempt_id, output, metadata=b"meta", content_type="text/plain"):
    return sdk("success", attempt_id=attempt_id, result={
        "type": "value",
        "output_base64": base64.b64encode(output).decode(),
        "metadata_base64": base64.b64encode(metadata).decode(),
        "content_type": content_type,
    })


@pytest.fixture
def service():
    s = FunctionService().start()
    yield s
    s.stop()


class Runner:
    def __init__(self, tmp_path, kwargs, steps, sigint=None):
        self.dir = tmp_path
        self.results_path = tmp_path / "results.jsonl"
        config = {"kwargs": kwargs, "steps": steps, "results": str(self.results_path)}
        if sigint is not None:
            config["sigint"] = sigint
        (tmp_path / "config.json").write_text(json.dumps(config))
        self.stdout = open(tmp_path / "stdout", "wb")
        self.stderr = open(tmp_path / "stderr", "wb")
        self.proc = subprocess.Popen([sys.executable, str(RUNNER), str(tmp_path / "config.json")],
                                     stdout=self.stdout, stderr=self.stderr, env=dict(os.environ))

    def release(self, name):
        (self.dir / name).write_text("")

    def results(self):
        if not self.results_path.exists():
            return []
        lines = self.results_path.read_text().splitlines()
        return [json.loads(line) for line in lines if line.endswith("}")]

    def wait_results(self, count, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            got = self.results()
            if len(got) >= count:
                return got
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("runner gave %r; stderr: %s" % (got, self.log_text()))
            time.sleep(0.01)

    def finish(self, timeout=20.0):
        self.proc.wait(timeout)
        self.stdout.close()
        self.stderr.close()

    def log_text(self):
        return (self.dir / "stderr").read_bytes().decode(errors="replace")

    def logs(self):
        out = []
        for line in self.log_text().splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def stdout_lines(self):
        return [json.loads(l) for l in (self.dir / "stdout").read_text().splitlines()]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def runners(tmp_path):
    made = []

    def start(kwargs, steps, sigint=None):
        d = tmp_path / ("r%d" % len(made))
        d.mkdir()
        r = Runner(d, kwargs, steps, sigint)
        made.append(r)
        return r

    yield start
    for r in made:
        r.kill()


def agent_kwargs(service, **overrides):
    kwargs = dict(function_service_url=service.url, registration_token="tok", agent_id="agent-1",
                  incarnation="inc-1", heartbeat_interval_ms=40, registration_retry_ms=10,
                  max_events_per_heartbeat=16, max_outbox_events=300, shutdown_timeout_ms=3000)
    kwargs.update(overrides)
    return kwargs


def log_with(logs, message):
    return [l for l in logs if l.get("message") == message]


# -- construction --------------------------------------------------------

CONSTRUCTION_ERRORS = [
    (dict(function_service_url="not a url"), RuntimeError, None),
    (dict(function_service_url="ftp://h"), RuntimeError, "function-service URL must be an absolute HTTP origin"),
    (dict(function_service_url="https:h"), RuntimeError, "function-service URL must be an absolute HTTP origin"),
    (dict(function_service_url="https://h/p"), RuntimeError, "function-service URL must not contain a path, query, or fragment"),
    (dict(function_service_url="https://h/?"), RuntimeError, "function-service URL must not contain a path, query, or fragment"),
    (dict(function_service_url="https://h/#"), RuntimeError, "function-service URL must not contain a path, query, or fragment"),
    (dict(registration_token=""), RuntimeError, "agent identity and registration token must not be empty"),
    (dict(agent_id=""), RuntimeError, "agent identity and registration token must not be empty"),
    (dict(incarnation=""), RuntimeError, "agent identity and registration token must not be empty"),
    (dict(heartbeat_interval_ms=0), RuntimeError, "function-agent intervals and work bounds must be non-zero"),
    (dict(registration_attempts=0), RuntimeError, "function-agent intervals and work bounds must be non-zero"),
    (dict(shutdown_timeout_ms=0), RuntimeError, "function-agent intervals and work bounds must be non-zero"),
    (dict(max_events_per_heartbeat=256, max_outbox_events=256), RuntimeError, "function-agent outbox must exceed one heartbeat event batch"),
    (dict(max_outbox_events=7), RuntimeError, "function-agent outbox must exceed one heartbeat event batch"),
    (dict(secret_service_workload_url="http://s"), RuntimeError, "Secret Service workload resolution requires HTTPS and a bounded timeout"),
    (dict(secret_service_workload_url="https://s", credential_request_timeout_ms=0), RuntimeError, "Secret Service workload resolution requires HTTPS and a bounded timeout"),
    (dict(secret_service_workload_url="::"), RuntimeError, None),
    (dict(registration_attempts=-1), OverflowError, None),
    (dict(max_outbox_events=2**64), OverflowError, None),
    (dict(max_outbox_events="300"), TypeError, "argument 'max_outbox_events': 'str' object cannot be interpreted as an integer"),
    (dict(registration_token=1), TypeError, "argument 'registration_token': 'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("overrides,exc,message", CONSTRUCTION_ERRORS)
def test_construction_errors(service, overrides, exc, message):
    kwargs = agent_kwargs(service, registration_attempts=1)
    kwargs.update(overrides)
    with pytest.raises(exc) as info:
        _cloud_sdk.FunctionAgentCore(**kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert service.requests == []


def test_unreachable_service_ends_in_stopped(runners):
    r = runners(dict(function_service_url=UNREACHABLE, registration_token="t", registration_attempts=2,
                     registration_retry_ms=1, max_outbox_events=257),
                [{"op": "next"}, {"op": "submit", "json": sdk("initialized")}])
    got = r.wait_results(4)
    r.finish()
    assert got[1] == {"op": "next", "error": "RuntimeError", "message": "embedded function-agent core stopped"}
    assert got[2] == {"op": "submit", "error": "RuntimeError", "message": "embedded function-agent core stopped"}
    logs = r.logs()
    assert [l["attempt"] for l in log_with(logs, "function-agent registration attempt failed")] == [1, 2]
    stopped = log_with(logs, "embedded Python function agent stopped")
    assert len(stopped) == 1 and stopped[0]["level"] == "ERROR"
    assert stopped[0]["target"] == "_cloud_sdk::function_agent"
    assert stopped[0]["error"] == "send request to Function Service"


@pytest.mark.parametrize("answer,error", [
    (registration_answer(protocol_version=2), "Function Service returned protocol version 2; agent requires 3"),
    (registration_answer(max_concurrency=300), "agent max_outbox_events 300 must exceed function max_concurrency 300"),
])
def test_registration_answer_checks(service, runners, answer, error):
    service.register = lambda req: (200, answer)
    r = runners(agent_kwargs(service), [{"op": "next"}])
    got = r.wait_results(3)
    r.finish()
    assert got[1]["message"] == "embedded function-agent core stopped"
    assert log_with(r.logs(), "embedded Python function agent stopped")[0]["error"] == error
    assert service.heartbeats() == []


def test_registration_fenced(service, runners):
    service.register = lambda req: (410, "gone for good")
    r = runners(agent_kwargs(service), [{"op": "next"}])
    r.wait_results(3)
    r.finish()
    logs = r.logs()
    assert log_with(logs, "function-agent registration attempt failed") == []
    assert log_with(logs, "embedded Python function agent stopped")[0]["error"] == (
        "function agent was terminally fenced: 410 Gone: gone for good")
    assert len(service.requests) == 1


def test_registration_retries_then_heartbeats_at_once(service, runners):
    answers = iter([(503, "busy"), (503, "")])
    service.register = lambda req: next(answers, (200, registration_answer()))
    agent_id = "a b/\u00e9"
    r = runners(agent_kwargs(service, agent_id=agent_id, heartbeat_interval_ms=60000, registration_retry_ms=50),
                [{"op": "next"}])
    beat = service.wait_for(lambda q: q.path.endswith("/heartbeat"), what="first heartbeat")[0]
    registers = service.matching(lambda q: q.path == "/internal/v1/agents/register")
    assert len(registers) == 3
    assert [q.json()["agent_id"] for q in registers] == [agent_id] * 3
    assert all(b.t - a.t >= 0.045 for a, b in zip(registers, registers[1:]))
    # The first tick comes at once, not a period after registration.
    assert beat.t - registers[-1].t < 5
    assert beat.target == "/internal/v1/agents/a%20b%2F%C3%A9/heartbeat"
    assert beat.body == b'{"incarnation":"inc-1","available_slots":4,"active_attempts":[],"events":[]}'
    # SIGTERM while the loop waits for its next tick.
    r.proc.send_signal(signal.SIGTERM)
    got = r.wait_results(3)
    assert got[1] == {"op": "next", "value": '{"type":"shutdown"}'}
    r.finish()
    warned = log_with(r.logs(), "function-agent registration attempt failed")
    assert [(l["attempt"], l["max_attempts"], l["error"]) for l in warned] == [
        (1, 120, "Function Service returned 503 Service Unavailable: busy"),
        (2, 120, "Function Service returned 503 Service Unavailable: ")]
    assert len(service.heartbeats()) == 1


def test_ctrl_c_reaches_python_after_the_agent(service, runners):
    # The runner keeps its loop turning after the shutdown answer, so the
    # interrupt is not lost to a runner that already returned.
    r = runners(agent_kwargs(service), [{"op": "next"}, {"op": "wait", "name": "never"}], sigint="python")
    service.wait_for(lambda q: q.path.endswith("/heartbeat"), what="first heartbeat")
    r.proc.send_signal(signal.SIGINT)
    r.finish()
    # Python's own handler ran after the agent's: the runner was interrupted.
    assert r.proc.returncode != 0
    assert "KeyboardInterrupt" in r.log_text()


def test_ctrl_c_ignored_by_the_host_still_stops_the_agent(service, runners):
    # SIG_IGN is not a handler to chain to: the agent stops and nothing else happens.
    r = runners(agent_kwargs(service), [{"op": "next"}], sigint="ignored")
    service.wait_for(lambda q: q.path.endswith("/heartbeat"), what="first heartbeat")
    r.proc.send_signal(signal.SIGINT)
    got = r.wait_results(3)
    assert got[1] == {"op": "next", "value": '{"type":"shutdown"}'}
    r.finish()
    assert r.proc.returncode == 0
    assert "KeyboardInterrupt" not in r.log_text()
    assert len(log_with(r.logs(), "function-agent shutdown requested")) == 1


@pytest.mark.parametrize("end", ["sigterm", "fenced"])
def test_sigterm_ends_the_process_once_the_agent_has_ended(service, runners, end):
    r = runners(agent_kwargs(service), [{"op": "next"}, {"op": "next"}, {"op": "wait", "name": "never"}])
    service.wait_for(lambda q: q.path.endswith("/heartbeat"), what="first heartbeat")
    if end == "sigterm":
        r.proc.send_signal(signal.SIGTERM)
    else:
        service.heartbeat = lambda req: (410, "fenced")
    got = r.wait_results(3)
    assert got[1] == {"op": "next", "value": '{"type":"shutdown"}'}
    assert got[2] == {"op": "next", "error": "RuntimeError", "message": "embedded function-agent core stopped"}
    # No agent listens any more: SIGTERM has its default effect again. The
    # agent's task may still be ending, so it is sent until the process goes.
    give_up = time.monotonic() + 10
    while r.proc.poll() is None and time.monotonic() < give_up:
        r.proc.send_signal(signal.SIGTERM)
        try:
            r.proc.wait(0.1)
        except subprocess.TimeoutExpired:
            pass
    assert r.proc.returncode == -signal.SIGTERM


# -- the road of one attempt --------------------------------------------

def test_one_attempt_from_assignment_to_uploaded_result(service, runners):
    service.plan = lambda prepare: {"kind": "single_put", "url": service.store_url("out.bin"), "method": "PUT",
                                    "headers": {"x-meta": "1"}, "expires_at_ms": 5}
    offered = assignment()
    service.offer(offered)
    output = "h\u00e9llo\n".encode()
    r = runners(agent_kwargs(service), [
        {"op": "submit", "json": sdk("initialized")},
        {"op": "next"},
        {"op": "submit", "json": sdk("progress", attempt_id="att-1", message="half")},
        {"op": "wait", "name": "go"},
        {"op": "submit", "json": value_result("att-1", output)},
        {"op": "next"},
        {"op": "next"},
        {"op": "wait", "name": "exit"},
    ])

    got = r.wait_results(3)
    assert got[2] == {"op": "next", "value": compact({"type": "assignment", "assignment": offered})}

    register = service.wait_for(lambda q: q.path == "/internal/v1/agents/register")[-1]
    body = register.json()
    assert list(body) == ["agent_id", "incarnation", "registration_token", "credential_public_key"]
    assert body["agent_id"] == "agent-1" and body["incarnation"] == "inc-1" and body["registration_token"] == "tok"
    key = body["credential_public_key"]
    assert len(key) == 107 and key.startswith("function-agent-p256:") and not set("=+/") & set(key)
    assert register.header("Authorization") == "Bearer tok"
    assert register.header("Content-Type") == "application/json"

    progress = {"sequence": 1, "type": "progress", "attempt_id": "att-1", "fence_token": 7, "message": "half"}
    with_progress = service.wait_for(lambda q: b'"type":"progress"' in q.body, what="progress heartbeat")[0]
    assert with_progress.target == "/internal/v1/agents/agent-1/heartbeat"
    assert with_progress.body == compact({"incarnation": "inc-1", "available_slots": 3,
                                          "active_attempts": [{"attempt_id": "att-1", "fence_token": 7}],
                                          "events": [progress]}).encode()
    r.release("go")

    result_event = service.wait_for_event(lambda e: e["type"] == "result", what="result event")
    digest = hashlib.sha256(output).hexdigest()
    prepare = service.matching(lambda q: q.path.endswith("/io/writes"))
    assert [q.target for q in prepare] == ["/internal/v1/agents/agent-1/attempts/att-1/io/writes"]
    assert prepare[0].body == compact({"incarnation": "inc-1", "fence_token": 7, "size_bytes": len(output),
                                       "sha256": digest}).encode()
    assert prepare[0].header("Authorization") == "Bearer tok"
    puts = service.matching(lambda q: q.method == "PUT")
    assert len(puts) == 1 and puts[0].body == output and puts[0].header("x-meta") == "1"
    assert puts[0].header("Authorization") is None
    assert hashlib.sha256(service.objects["/store/out.bin"]).hexdigest() == digest
    commit = service.matching(lambda q: q.path.endswith("/commit"))
    assert [q.target for q in commit] == ["/internal/v1/agents/agent-1/attempts/att-1/io/writes/w1/commit"]
    assert commit[0].body == b'{"incarnation":"inc-1","fence_token":7,"part_etags":[]}'
    assert result_event == {"sequence": 2, "type": "result", "result": {
        "outcome": "success", "attempt_id": "att-1", "fence_token": 7,
        "result": {"type": "uploaded_value", "write_id": "w1",
                   "metadata_base64": base64.b64encode(b"meta").decode(), "content_type": "text/plain"}}}
    carrying = service.wait_for(lambda q: b'"type":"result"' in q.body)[0]
    assert carrying.body == compact({"incarnation": "inc-1", "available_slots": 4, "active_attempts": [],
                                     "events": [result_event]}).encode()

    # Lifecycle lines on fd 1, in order.
    events = [line["data"]["event"] for line in r.stdout_lines()]
    assert events[:2] == ["request_context", "allocations_started"]
    first = r.stdout_lines()[1]
    assert first["specversion"] == "1.0" and first["data"]["allocations"][0]["allocation_id"] == "att-1"

    # SIGTERM: the pending next_input gets the shutdown, the next one fails.
    r.proc.send_signal(signal.SIGTERM)
    got = r.wait_results(8)
    assert got[6] == {"op": "next", "value": '{"type":"shutdown"}'}
    assert got[7] == {"op": "next", "error": "RuntimeError", "message": "embedded function-agent core stopped"}
    count = len(service.heartbeats())
    time.sleep(0.3)
    assert len(service.heartbeats()) == count
    assert r.proc.poll() is None  # SIGTERM's default action was not chained
    r.release("exit")
    r.finish()
    requested = log_with(r.logs(), "function-agent shutdown requested")
    assert len(requested) == 1
    assert requested[0]["level"] == "INFO" and requested[0]["target"] == "quillmarsh_function_agent_core::agent"
    assert log_with(r.logs(), "embedded Python function agent stopped") == []


def assigned_runner(runners, service, steps_after, **overrides):
    """A runner that reports initialized, takes att-1, runs its steps and
    then stays until the test ends, so that its agent goes on."""
    return runners(agent_kwargs(service, **overrides),
                   [{"op": "submit", "json": sdk("initialized")}, {"op": "next"}] + steps_after
                   + [{"op": "wait", "name": "exit"}])


def failure_event(service, attempt_id="att-1"):
    return service.wait_for_event(
        lambda e: e["type"] == "result" and e["result"]["attempt_id"] == attempt_id, what="result event")["result"]


def test_concurrent_next_inputs_take_different_messages(service, runners):
    service.offer(assignment("att-1"), assignment("att-2", fence_token=8))
    r = runners(agent_kwargs(service), [{"op": "submit", "json": sdk("initialized")}, {"op": "next_pair"},
                                        {"op": "wait", "name": "exit"}])
    got = r.wait_results(3)
    attempts = sorted(json.loads(text)["assignment"]["attempt_id"] for text in got[2]["value"])
    assert attempts == ["att-1", "att-2"]


def test_a_cancelled_next_input_leaves_the_message_it_took(service, runners):
    # Each cancelled call took a message while the loop was held; the later
    # calls get every one of them.
    offered = [assignment("att-%d" % i) for i in range(3)]
    service.offer(*offered)
    r = runners(agent_kwargs(service), [{"op": "submit", "json": sdk("initialized")},
                                        {"op": "take_cancelled"},
                                        {"op": "take_cancelled"},
                                        {"op": "next"}, {"op": "next"}, {"op": "next"},
                                        {"op": "wait", "name": "exit"}])
    got = r.wait_results(7)
    assert got[2:4] == [{"op": "take_cancelled", "value": True}] * 2
    attempts = [json.loads(step["value"])["assignment"]["attempt_id"] for step in got[4:7]]
    assert sorted(attempts) == ["att-0", "att-1", "att-2"]


@pytest.mark.parametrize("abandon", [
    # asyncio.run twice in turn, the first leaving a next_input pending
    [{"op": "abandon_next", "where": "here"}, {"op": "new_loop"}],
    # another thread's loop, closed by hand
    [{"op": "abandon_next", "where": "thread"}],
], ids=["asyncio_run_twice", "thread_loop_closed"])
def test_a_message_taken_for_a_closed_loop_goes_back_in_order(service, runners, abandon):
    r = runners(agent_kwargs(service), [{"op": "submit", "json": sdk("initialized")}] + abandon
                + [{"op": "next"}, {"op": "next"}, {"op": "stray_errors"}, {"op": "wait", "name": "exit"}])
    r.wait_results(2 + len(abandon))
    # Offered once the loop is closed: the pending call takes att-1 for it.
    service.offer(assignment("att-1"), assignment("att-2", fence_token=8))
    got = r.wait_results(5 + len(abandon))
    assert got[2] == {"op": "abandon_next", "value": True}
    nexts = got[2 + len(abandon):4 + len(abandon)]
    assert [json.loads(step["value"])["assignment"]["attempt_id"] for step in nexts] == ["att-1", "att-2"]
    assert got[4 + len(abandon)] == {"op": "stray_errors", "value": []}
    assert "Event loop is closed" not in r.log_text()


def test_released_runner_leaves_the_agent_offering_no_slots(service, runners):
    r = runners(agent_kwargs(service), [{"op": "submit", "json": sdk("initialized")}, {"op": "release"},
                                        {"op": "wait", "name": "exit"}])
    r.wait_results(3)
    # The runtime is abandoned; the agent goes on heartbeating without it.
    service.wait_for(lambda q: b'"available_slots":0' in q.body, what="a heartbeat without slots")
    before = len(service.heartbeats())
    service.wait_for(lambda q: len(service.heartbeats()) > before + 1, what="later heartbeats")
    assert all(b'"available_slots":0' in q.body for q in service.heartbeats()[before:])


# -- runner messages ------------------------------------------------------

SUBMIT_REFUSALS = [
    ('{"type":"progress","attempt_id":"a","message":"m","x":1}',
     "unknown field `x`, expected `attempt_id` or `message`"),
    ('{"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":-1}',
     "invalid value: integer `-1`, expected u64"),
    ('{"type":"initialized"} x', "trailing characters at line 1 column 24"),
    ('{"type":"nope"}', "unknown variant `nope`, expected one of `initialized`, `suspend`, `resume`, `progress`, "
                        "`call_batch`, `watch`, `request_state`, `success`, `failure` at line 1 column 14"),
    ('', "EOF while parsing a value at line 1 column 0"),
]


def test_submit_output_refusals(service, runners):
    steps = [{"op": "submit", "json": text} for text, _ in SUBMIT_REFUSALS]
    steps += [{"op": "submit", "json": '{"type":"initialized"}\n'}]
    r = runners(agent_kwargs(service), steps)
    got = r.wait_results(len(steps) + 2)[1:-1]
    for (text, message), result in zip(SUBMIT_REFUSALS, got):
        assert result == {"op": "submit", "error": "RuntimeError", "message": message}, text
    assert got[-1] == {"op": "submit", "value": None}


def test_submit_output_binding_errors(service):
    # Refused by the call itself, before any awaitable exists.
    core = _cloud_sdk.FunctionAgentCore(UNREACHABLE, "t", registration_attempts=1, max_outbox_events=257)
    with pytest.raises(TypeError) as info:
        core.submit_output(1)
    assert str(info.value) == "argument 'output_json': 'int' object is not an instance of 'str'"
    with pytest.raises(TypeError):
        core.submit_output()


# -- heartbeats -----------------------------------------------------------

LIMIT = 2097152


@pytest.mark.parametrize("extra", [0, 1])
def test_heartbeat_batch_at_the_body_limit(service, runners, extra):
    service.ack = False
    service.offer(assignment())
    # Outbox room binds the slots here: two events leave 20 - 2 - 16 = 2.
    meta = compact({"incarnation": "inc-1", "available_slots": 2,
                    "active_attempts": [{"attempt_id": "att-1", "fence_token": 7}], "events": []})

    def event(seq, message):
        return compact({"sequence": seq, "type": "progress", "attempt_id": "att-1", "fence_token": 7,
                        "message": message})

    first = "a" * 1000
    room = LIMIT - len(meta) - len(event(1, first)) - 1 - len(event(2, ""))
    second = "b" * (room + extra)
    r = assigned_runner(runners, service, [
        {"op": "submit", "json": sdk("progress", attempt_id="att-1", message=first)},
        {"op": "submit", "json": sdk("progress", attempt_id="att-1", message=second)},
    ], max_outbox_events=20)
    r.wait_results(5)
    both_queued = service.wait_for(lambda q: q.path.endswith("/heartbeat") and b'"available_slots":2' in q.body,
                                   what="heartbeat with two queued events")[0]
    if extra == 0:
        assert len(both_queued.body) == LIMIT
        assert both_queued.body == (meta[:-2] + event(1, first) + "," + event(2, second) + "]}").encode()
    else:
        assert both_queued.body == (meta[:-2] + event(1, first) + "]}").encode()
        service.ack = True
        alone = service.wait_for(lambda q: b'"sequence":2' in q.body, what="second event")[0]
        assert b'"sequence":1' not in alone.body
        assert len(alone.body) <= LIMIT


def test_rejections_duplicates_and_fencing(service, runners):
    offered = assignment()
    service.offer(offered, offered)
    r = assigned_runner(runners, service, [{"op": "next"}, {"op": "next"}])
    r.wait_results(3)
    service.wait_for(lambda q: b'"active_attempts":[{"attempt_id":"att-1"' in q.body)
    service.offer(offered)  # again, while it runs
    service.rejections = [{"sequence": 9, "reason": "stale fence"}]
    first = len(service.heartbeats())
    service.wait_for(lambda q: len(service.heartbeats()) >= first + 3, what="more heartbeats")
    fenced = []

    def fence(req):
        fenced.append(req)
        return 410, "fenced"

    service.heartbeat = fence
    got = r.wait_results(5)
    assert got[3] == {"op": "next", "value": '{"type":"shutdown"}'}
    assert got[4] == {"op": "next", "error": "RuntimeError", "message": "embedded function-agent core stopped"}
    r.release("exit")
    r.finish()
    assert len(service.matching(lambda q: q.path.endswith("/heartbeat") and q.body.count(b'"att-1"') > 1)) == 0
    # The fenced heartbeat was the last one.
    assert len(fenced) == 1
    logs = r.logs()
    rejected = log_with(logs, "Function Service rejected function-agent event")
    assert [(l["sequence"], l["reason"]) for l in rejected] == [(9, "stale fence")]
    assert log_with(logs, "stopping active function executions")[0]["count"] == 1
    assert log_with(logs, "embedded Python function agent stopped")[0]["error"] == (
        "function agent was terminally fenced: 410 Gone: fenced")


def test_heartbeat_failure_keeps_the_outbox(service, runners):
    answers = iter([(503, "busy")])
    default = service.heartbeat

    def flaky(req):
        if b'"type":"progress"' in req.body:
            for answer in answers:
                return answer
        return default(req)

    service.heartbeat = flaky
    service.offer(assignment())
    r = assigned_runner(runners, service, [{"op": "submit", "json": sdk("progress", attempt_id="att-1", message="p")}])
    r.wait_results(4)
    carried = service.wait_for(lambda q: b'"type":"progress"' in q.body, what="two progress heartbeats")
    service.wait_for(lambda q: len(service.matching(lambda x: b'"type":"progress"' in x.body)) >= 2)
    carried = service.matching(lambda q: b'"type":"progress"' in q.body)
    assert carried[0].body == carried[1].body
    warned = log_with(r.logs(), "function-agent heartbeat failed; retaining outbox")
    assert warned[0]["error"] == "Function Service returned 503 Service Unavailable: busy"


def test_an_acknowledgement_past_what_was_sent_keeps_the_unsent_result(service, runners):
    # One event a heartbeat, and a service that acknowledges one past the
    # highest sequence it received.
    hold, held, release = threading.Event(), threading.Event(), threading.Event()
    default = service.heartbeat

    def one_past(req):
        if hold.is_set():
            hold.clear()
            held.set()
            release.wait(10)
        status, answer = default(req)
        if service.acknowledged:
            answer["acknowledged_event_sequence"] = service.acknowledged + 1
        return status, answer

    service.heartbeat = one_past
    service.offer(assignment())
    r = assigned_runner(runners, service, [
        {"op": "wait", "name": "go"},
        {"op": "submit", "json": sdk("progress", attempt_id="att-1", message="p")},
        {"op": "submit", "json": sdk("failure", attempt_id="att-1", reason="function_error", message="boom")},
    ], max_events_per_heartbeat=1)
    r.wait_results(3)
    service.wait_for(lambda q: b'"active_attempts":[{"attempt_id":"att-1"' in q.body, what="att-1 running")
    # Both outputs arrive while a heartbeat is out, so the next one finds
    # both events and carries the first alone.
    hold.set()
    assert held.wait(10)
    r.release("go")
    r.wait_results(6)
    release.set()

    def carried(q):
        return q.json()["events"]

    first = service.wait_for(lambda q: q.path.endswith("/heartbeat") and carried(q), what="the progress")[0]
    assert [e["type"] for e in carried(first)] == ["progress"]
    index = service.heartbeats().index(first)
    service.wait_for(lambda q: len(service.heartbeats()) > index + 3, what="later heartbeats")
    assert carried(service.heartbeats()[index + 1]) == [{
        "sequence": 2, "type": "result", "result": {"outcome": "failure", "attempt_id": "att-1", "fence_token": 7,
                                                    "reason": "function_error", "message": "boom"}}]
    warned = log_with(r.logs(), "Function Service acknowledged events that were not sent")
    assert [(l["level"], l["acknowledged"], l["highest_sent"]) for l in warned] == [("WARN", 2, 1)]


def test_inactive_attempt_times_out(service, runners):
    service.offer(assignment(timeout_ms=150))
    r = assigned_runner(runners, service, [{"op": "next"}])
    got = r.wait_results(4)
    assert got[3] == {"op": "next", "value": '{"type":"cancel","attempt_id":"att-1"}'}
    assert failure_event(service) == {"outcome": "failure", "attempt_id": "att-1", "fence_token": 7,
                                      "reason": "function_timeout", "message": "function execution timed out"}


# How many new attempts the service offers at once while att-1 runs, and
# att-1's inactivity limit. Four slots were granted and att-1 holds one; the
# outbox takes 300 events.
OVER_OFFERS = [(200, 60000), (400, 60000), (400, 3000)]


@pytest.mark.parametrize("count,timeout_ms", OVER_OFFERS)
def test_an_offer_beyond_the_slots_never_holds_back_a_result(service, runners, count, timeout_ms):
    service.offer(assignment(timeout_ms=timeout_ms))
    r = assigned_runner(runners, service, [{"op": "wait", "name": "go"},
                                           {"op": "submit", "json": value_result("att-1", b"done")},
                                           {"op": "next"}])
    r.wait_results(3)
    service.wait_for(lambda q: b'"active_attempts":[{"attempt_id":"att-1"' in q.body, what="att-1 running")
    service.offer(*[assignment("o%d" % i, fence_token=100 + i) for i in range(count)])
    service.wait_for(lambda q: b'"attempt_id":"o' in q.body, what="a heartbeat holding offered attempts")
    r.release("go")

    result = failure_event(service)
    assert result["outcome"] == "success", result
    assert result["result"]["type"] == "uploaded_value"
    got = r.wait_results(6)
    assert json.loads(got[5]["value"])["assignment"]["attempt_id"].startswith("o")
    # Only what the slots allowed was taken; the rest went back unheld.
    assert max(len(q.json()["active_attempts"]) for q in service.heartbeats()) == 4
    warned = log_with(r.logs(), "Function Service offered more assignments than available slots")
    assert [(l["level"], l["assignments"], l["available_slots"], l["refused"]) for l in warned] == [
        ("WARN", count, 3, count - 3)]


# -- uploads --------------------------------------------------------------

def multipart(service, numbers, part_size):
    return lambda prepare: {"kind": "multipart", "part_size_bytes": part_size, "expires_at_ms": 1,
                            "parts": [{"part_number": n, "url": service.store_url("p%d" % n)} for n in numbers]}


def run_upload(service, runners, output):
    service.offer(assignment())
    return assigned_runner(runners, service, [{"op": "submit", "json": value_result("att-1", output)}])


def test_multipart_upload(service, runners):
    output = b"0123456789"
    service.plan = multipart(service, [1, 2, 3], 4)
    run_upload(service, runners, output)
    result = failure_event(service)
    assert result["outcome"] == "success" and result["result"]["type"] == "uploaded_value"
    puts = service.matching(lambda q: q.method == "PUT")
    assert [(q.path, q.body) for q in puts] == [("/store/p1", b"0123"), ("/store/p2", b"4567"), ("/store/p3", b"89")]
    commit = service.matching(lambda q: q.path.endswith("/commit"))[0]
    assert commit.json()["part_etags"] == ['"etag-p1"', '"etag-p2"', '"etag-p3"']


MULTIPART_FAILURES = [
    ([1, 2], 4, None, "Function Service returned 2 upload parts; output requires 3", 0),
    ([1, 3, 4], 4, None, "Function Service returned non-contiguous multipart part numbers", 1),
    ([0, 1, 2], 4, None, "Function Service returned non-contiguous multipart part numbers", 0),
    ([], 4, None, "Function Service returned an empty multipart upload plan", 0),
    ([1, 2, 3], 4, "", "object store omitted multipart ETag", 1),
]


@pytest.mark.parametrize("numbers,part_size,etag,message,sent", MULTIPART_FAILURES)
def test_multipart_upload_refusals(service, runners, numbers, part_size, etag, message, sent):
    service.plan = multipart(service, numbers, part_size)
    if etag is not None:
        service.store_put = lambda req: (200, b"", [("ETag", etag)])
    run_upload(service, runners, b"0123456789")
    result = failure_event(service)
    assert result["reason"] == "internal_error"
    assert result["message"] == "persist function output: " + message
    assert len(service.matching(lambda q: q.method == "PUT")) == sent
    assert service.matching(lambda q: q.path.endswith("/commit")) == []


def test_local_file_upload_creates_directories(service, runners, tmp_path):
    target = tmp_path / "out" / "deep" / "o.bin"
    service.plan = {"kind": "single_put", "url": "file://localhost" + str(target), "method": "PUT",
                    "expires_at_ms": 1}
    run_upload(service, runners, b"local bytes")
    result = failure_event(service)
    assert result["outcome"] == "success"
    assert target.read_bytes() == b"local bytes"
    assert service.matching(lambda q: q.method == "PUT") == []
