"""The blocking and awaitable call paths, end to end through get_sandbox_json."""

import asyncio
import json
import locale
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

import _cloud_sdk
from _cloud_sdk import CloudSandboxClient, CloudSandboxClientError
from core_waits import Stopwatch, run_in_child
from fakes.control import wait_until

SANDBOX = {
    "sandbox_id": "sb-1",
    "namespace": "default",
    "status": "running",
    "resources": {"cpus": 1, "memory_mb": 2, "disk_mb": 3},
}
PATH = "/v1/namespaces/default/sandboxes/sb-1"
NOTICE = re.compile(
    r"^Retrying Core sandbox API request after (\d+\.\d\d) seconds\. "
    r"Retry count: (\d+)\. Retryable exception: (.*)$"
)


def client(fake, **kw):
    return CloudSandboxClient(fake.base_url, api_key="key-1", **kw)


def given_up(fake, none_ok=False):
    """The client gave up the first request: cut its exchange or closed its
    connection. With none_ok, a request that never arrived counts too."""
    reqs = fake.requests()
    if not reqs:
        return none_ok
    return reqs[0].client_closed or any(c["closed_by"] == "client" for c in fake.connections())


def notices(err):
    return [NOTICE.match(line).groups() for line in err.splitlines() if NOTICE.match(line)]


def test_get_sandbox_json_sends_the_exact_request(fake):
    fake.script("GET", PATH, [{"status": 200, "json": SANDBOX}])
    trace_id, text = client(fake, request_timeout_sec=2.5).get_sandbox_json("sb-1")
    (req,) = fake.requests()
    assert req.method == "GET" and req.target == PATH
    assert req.header("Authorization") == "Bearer key-1"
    assert req.header("X-Quillmarsh-Request-Timeout-Ms") == "2500"
    traceparent = req.header("traceparent")
    assert re.fullmatch(r"00-[0-9a-f]{32}-[0-9a-f]{16}-01", traceparent)
    assert traceparent.split("-")[1] == trace_id
    assert text.startswith('{"sandbox_id":"sb-1",')
    assert json.loads(text)["status"] == "running"
    assert req.body == b""


def test_transient_answers_print_notices_then_succeed(fake, capfd):
    fake.script(
        "GET",
        PATH,
        [
            {"status": 503, "body": "busy"},
            {"status": 503, "body": "busy"},
            {"status": 200, "json": SANDBOX},
        ],
    )
    watch = Stopwatch()
    trace_id, _ = client(fake).get_sandbox_json("sb-1")
    _, waited = watch.read()
    reqs = fake.requests()
    assert len(reqs) == 3
    assert reqs[2].header("traceparent").split("-")[1] == trace_id
    # every attempt carries a fresh trace context
    assert len({r.header("traceparent") for r in reqs}) == 3
    got = notices(capfd.readouterr().err)
    assert got == [
        ("0.15", "1", "Server error: 503 Service Unavailable - busy"),
        ("0.30", "2", "Server error: 503 Service Unavailable - busy"),
    ]
    # From the kernel's arrival records, to its tick, rather than when the
    # fake read them. The back-off cannot start before the answer came, so a
    # gap is at least it; at most it is the back-off after the fake wrote its
    # answer (a starved fake answers late), beyond the tolerance what this
    # process waited for a core.
    for a, b, want in zip(reqs, reqs[1:], (0.15, 0.30)):
        assert want - 0.02 <= b.arrived - a.arrived, (b.arrived - a.arrived, want)
        assert b.arrived - a.answered <= want + 0.25 + waited, (b.arrived - a.answered, want, waited)


@pytest.fixture
def comma_decimal_locale(tmp_path, monkeypatch):
    """LC_NUMERIC set to a locale whose decimal point is a comma."""
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                          capture_output=True)
    if not (tmp_path / "de_DE.UTF-8").exists():
        pytest.skip(f"cannot build a locale here: {made.stderr.decode(errors='replace')}")
    monkeypatch.setenv("LOCPATH", str(tmp_path))
    before = locale.setlocale(locale.LC_NUMERIC)
    locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
    try:
        yield
    finally:
        locale.setlocale(locale.LC_NUMERIC, before)


def test_notice_delay_ignores_the_numeric_locale(fake, capfd, comma_decimal_locale):
    fake.script("GET", PATH, [{"status": 503, "body": "busy"}, {"status": 200, "json": SANDBOX}])
    client(fake).get_sandbox_json("sb-1")
    assert notices(capfd.readouterr().err) == [
        ("0.15", "1", "Server error: 503 Service Unavailable - busy"),
    ]


# A process whose descriptor 2 is closed: the module's own descriptors must not
# take its number, or the notice lands in them (an event descriptor refuses it
# and the call fails; a connection's socket sends it as the next request).
_CLOSED_STDERR_CHILD = r"""
import os, sys, threading
from _cloud_sdk import CloudSandboxClient
c = CloudSandboxClient(sys.argv[1])
if sys.argv[2] != "at_start":
    c.get_sandbox_json("warm-up")
    os.close(2)
def call():
    try:
        print(c.get_sandbox_json("sb-1")[1])
    except BaseException as e:
        print(type(e).__name__, e.args)
if sys.argv[2] == "later_on_a_new_thread":
    t = threading.Thread(target=call)
    t.start()
    t.join()
else:
    call()
"""


@pytest.mark.parametrize("when", ["at_start", "later", "later_on_a_new_thread"])
def test_notice_with_descriptor_2_closed_is_dropped(fake, when):
    # "Connection: close" makes the next attempt open a new connection.
    fake.script("GET", "/v1/namespaces/default/sandboxes/warm-up",
                [{"status": 200, "json": SANDBOX, "headers": [["Connection", "close"]]}])
    fake.script("GET", PATH, [{"status": 503, "body": "busy", "headers": [["Connection", "close"]]},
                              {"status": 503, "body": "busy"}, {"status": 200, "json": SANDBOX}])
    closing = (lambda: os.close(2)) if when == "at_start" else None
    done = subprocess.run([sys.executable, "-c", _CLOSED_STDERR_CHILD, fake.base_url, when],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=closing,
                          text=True, timeout=60)
    assert done.stdout.startswith('{"sandbox_id":"sb-1",'), done.stdout
    assert [r.target for r in fake.requests() if r.target == PATH] == [PATH] * 3


def test_transient_retries_are_capped_at_five(fake, capfd):
    fake.script("GET", PATH, [{"status": 502, "body": "bad gateway"}])
    with pytest.raises(CloudSandboxClientError) as exc:
        client(fake).get_sandbox_json("sb-1")
    assert exc.value.args == ("remote_api", 502, "bad gateway")
    assert len(fake.requests()) == 6
    counts = [n for _, n, _ in notices(capfd.readouterr().err)]
    assert counts == ["1", "2", "3", "4", "5"]


def test_gateway_code_is_retried_beyond_the_transient_budget(fake, capfd):
    # A gateway-class 5xx is not transient, so the budget of five does not
    # apply; the answer after six gateway errors still arrives.
    gateway = {"status": 500, "json": {"code": "SANDBOX_NOT_READY", "message": "warming"}}
    fake.script("GET", PATH, [gateway] * 6 + [{"status": 200, "json": SANDBOX}])
    client(fake).get_sandbox_json("sb-1")
    assert len(fake.requests()) == 7
    assert [n for _, n, _ in notices(capfd.readouterr().err)] == [str(i) for i in range(1, 7)]


def test_not_found_raises_at_once_without_notice(fake, capfd):
    fake.script("GET", PATH, [{"status": 404, "body": "gone"}])
    with pytest.raises(CloudSandboxClientError) as exc:
        client(fake).get_sandbox_json("sb-1")
    assert exc.value.args == ("remote_api", 404, "gone")
    assert len(fake.requests()) == 1
    assert "Retrying" not in capfd.readouterr().err


def test_blocking_calls_from_many_threads_share_one_client(fake):
    fake.script("GET", "/v1/namespaces/default/sandboxes/", [{"status": 200, "json": SANDBOX}],
                match="prefix")
    c = client(fake)
    results, errors = [], []

    def work(i):
        try:
            for _ in range(5):
                results.append(c.get_sandbox_json(f"sb-{i}"))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors
    assert len(results) == 40
    assert len({trace for trace, _ in results}) == 40


def test_blocking_call_releases_the_interpreter_lock():
    # The answer comes from a Python thread of this process, and only once
    # another Python thread has ticked ten times: a call that kept the lock
    # starves both and ends in its time-out, however loaded the machine.
    ticks = []
    stop = threading.Event()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    def server():
        conn, _ = listener.accept()
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(65536)
            while len(ticks) < 10 and not stop.is_set():
                time.sleep(0.01)
            body = json.dumps(SANDBOX).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)

    threads = [threading.Thread(target=ticker), threading.Thread(target=server)]
    for t in threads:
        t.start()
    try:
        url = "http://127.0.0.1:%d" % listener.getsockname()[1]
        CloudSandboxClient(url, api_key="key-1", request_timeout_sec=60).get_sandbox_json("sb-1")
    finally:
        stop.set()
        listener.close()
        for t in threads:
            t.join()
    assert len(ticks) >= 10


def test_blocking_call_returns_while_another_thread_runs_python(fake):
    # A thread running pure Python gives the GIL up only when another thread
    # asks for it: a call whose answer is in must ask, not wait for it to free.
    fake.script("GET", PATH, [{"status": 200, "json": SANDBOX}])
    c = client(fake)
    stop, started = threading.Event(), threading.Event()
    ran_out = []

    def busy():
        started.set()
        # Far past what the call needs even under make stress's hog, where it
        # was seen to need more than 10 s: a call that waited for the GIL to be
        # freed returns only after this.
        deadline = time.monotonic() + 60
        while not stop.is_set():
            if time.monotonic() > deadline:
                ran_out.append(True)
                return

    t = threading.Thread(target=busy)
    t.start()
    started.wait()
    try:
        _, text = c.get_sandbox_json("sb-1")
    finally:
        stop.set()
        t.join()
    assert not ran_out, "the call got the GIL only once the busy thread had stopped"
    assert json.loads(text)["sandbox_id"] == "sb-1"


# A daemon thread whose blocking call ends while the interpreter shuts down
# (here: while a finaliser of the main module sleeps) can no longer return to
# Python; the process must still exit normally.
CALL_ENDS_DURING_SHUTDOWN = """
import os, sys, threading, time
import _cloud_sdk

ns = {}
exec("def call(c, w):\\n    c.get_sandbox_json('sb-1')\\n    w(1, b'returned to python\\\\n')\\n", ns)
client = _cloud_sdk.CloudSandboxClient(sys.argv[1], api_key="key-1")
threading.Thread(target=ns["call"], args=(client, os.write), daemon=True).start()
deadline = time.monotonic() + 10
while not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
    time.sleep(0.01)

class SlowFinaliser:
    def __del__(self, sleep=time.sleep, w=os.write, finalizing=sys.is_finalizing):
        w(1, b"finalizing %d\\n" % finalizing())
        sleep(3.0)

keep = SlowFinaliser()
"""


def test_blocking_call_ending_during_interpreter_shutdown(fake, tmp_path):
    # The answer comes well after the main thread starts to shut down, even on
    # a loaded machine, and well before its finaliser is done.
    fake.script("GET", PATH, [{"status": 200, "json": SANDBOX, "delay_ms": 1500}])
    started = tmp_path / "started"
    proc = subprocess.Popen(
        [sys.executable, "-c", CALL_ENDS_DURING_SHUTDOWN, fake.base_url, str(started)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    fake.wait_requests(1)
    started.touch()
    out, err = proc.communicate(timeout=30)
    assert out == b"finalizing 1\n", (out, err)
    assert proc.returncode == 0, err.decode(errors="replace")


# A daemon thread's event loop awaits a call; the interpreter finalises while
# its completion is on the way. Where the interpreter ends a thread that takes
# the lock back meanwhile, that thread may be the Python lane handing the
# completion to the loop ("lane") or the loop's thread setting the future's
# result ("loop"). The loop holds that thread in a Python call until the main
# thread returns; the thread then waits for the lock, which the main thread
# first gives up in a finaliser run by the exit. The lane's own references are
# then the only ones left to what it hands over.
AWAITS_DURING_SHUTDOWN = """
import asyncio, gc, os, sys, threading, time
import _cloud_sdk

sys.setswitchinterval(1000)  # the lock changes hands only where it is given up
client = _cloud_sdk.CloudSandboxClient(sys.argv[1], api_key="key-1")
where = sys.argv[2]
held, go_on = threading.Semaphore(0), threading.Event()

def hold(release=held.release, wait=go_on.wait):
    release()
    wait(30)

class HeldLoop(asyncio.SelectorEventLoop):
    completing = False

    def call_soon_threadsafe(self, callback, *args):
        self.completing = True
        if where == "lane":
            del callback, args
            hold()
        return super().call_soon_threadsafe(callback, *args)

    def call_soon(self, *args, **kwargs):
        if where == "loop" and self.completing:
            hold()
        return super().call_soon(*args, **kwargs)

async def call():
    await client.get_sandbox_json_async("sb-1")

threading.Thread(target=HeldLoop().run_until_complete, args=(call(),), daemon=True).start()
held.acquire(timeout=30)
go_on.set()

class GivesUpTheLockAtExit:
    def __del__(self, w=os.write, f=sys.is_finalizing, sleep=time.sleep):
        w(1, b"finalizing %d\\n" % f())
        sleep(0.2)

gc.disable()
keep = GivesUpTheLockAtExit()
keep.cycle = keep  # collected by the exit, once the interpreter finalises
del keep
"""


@pytest.mark.parametrize("where", ["lane", "loop"])
def test_awaited_call_completing_during_interpreter_shutdown(fake, where):
    fake.script("GET", PATH, [{"status": 200, "json": SANDBOX}])
    proc = subprocess.run([sys.executable, "-c", AWAITS_DURING_SHUTDOWN, fake.base_url, where],
                          capture_output=True, timeout=60)
    assert proc.stdout == b"finalizing 1\n", proc
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")


# The thread that finalises the interpreter may itself still make calls.
CALL_FROM_A_FINALISER = """
import os, sys
import _cloud_sdk

client = _cloud_sdk.CloudSandboxClient(sys.argv[1], api_key="key-1")

class CallsOnExit:
    def __del__(self, c=client, w=os.write, finalizing=sys.is_finalizing):
        trace_id, _ = c.get_sandbox_json("sb-1")
        w(1, b"finalizing %d, trace id of %d\\n" % (finalizing(), len(trace_id)))

keep = CallsOnExit()
"""


def test_blocking_call_from_the_finalising_thread(fake):
    fake.script("GET", PATH, [{"status": 200, "json": SANDBOX}])
    proc = subprocess.run([sys.executable, "-c", CALL_FROM_A_FINALISER, fake.base_url],
                          capture_output=True, timeout=30)
    assert proc.stdout == b"finalizing 1, trace id of 32\n", proc.stderr
    assert proc.returncode == 0


# Makes `sub`, a sub-interpreter as mod_wsgi runs applications in, and `subs`.
MAKE_A_SUB_INTERPRETER = r"""
import os, sys
try:
    import _interpreters as subs
    sub = subs.create("legacy")
except ImportError:
    import _xxsubinterpreters as subs
    sub = subs.create(isolated=False) if sys.version_info >= (3, 12) else subs.create()
"""

# A sub-interpreter imports the module first, makes blocking calls, is refused
# an awaitable one and ends; the main interpreter imports asyncio only
# afterwards, so that nothing of the ended interpreter can hide behind an
# asyncio the main one had already.
IN_A_SUB_INTERPRETER = MAKE_A_SUB_INTERPRETER + r"""
subs.run_string(sub, '''if True:
    import asyncio, os, sys, _cloud_sdk
    out = lambda text: os.write(1, text.encode() + b"\\n")
    c = _cloud_sdk.CloudSandboxClient(sys.argv[1], api_key="key-1")
    out("sub blocking " + c.get_sandbox_json("sb-1")[1][:20])
    try:
        c.get_sandbox_json("sb-1")
    except _cloud_sdk.CloudSandboxClientError as e:
        out("sub raised %r" % (e.args,))
    async def call():
        try:
            c.get_sandbox_json_async("sb-1")
        except RuntimeError as e:
            return "refused: %s" % e
        return "returned a future"
    out("sub awaitable " + asyncio.run(call()))
    out("sub ids %d %d" % (id(_cloud_sdk.CloudSandboxClient), id(_cloud_sdk.CloudSandboxClientError)))
''')
import _cloud_sdk
print("main ids", id(_cloud_sdk.CloudSandboxClient), id(_cloud_sdk.CloudSandboxClientError))
subs.destroy(sub)

import asyncio
c = _cloud_sdk.CloudSandboxClient(sys.argv[1], api_key="key-1")
async def call():
    return await asyncio.wait_for(c.get_sandbox_json_async("sb-1"), 60)
print("main awaitable", asyncio.run(call())[1][:20])
try:
    c.get_sandbox_json("sb-1")
except _cloud_sdk.CloudSandboxClientError as e:
    print("main raised", e.args)
"""


def test_a_sub_interpreter_keeps_blocking_calls_and_leaves_nothing_behind(fake):
    fake.script("GET", PATH, [{"status": 200, "json": SANDBOX}, {"status": 404, "body": "gone"}] * 2)
    proc = subprocess.run([sys.executable, "-c", IN_A_SUB_INTERPRETER, fake.base_url],
                          capture_output=True, text=True, timeout=90)
    lines = proc.stdout.splitlines()
    ids = {line.split()[0]: line.split()[2:] for line in lines if line.split()[1:2] == ["ids"]}
    assert ids.keys() == {"sub", "main"}, (proc.stdout, proc.stderr)
    assert set(ids["sub"]).isdisjoint(ids["main"]), \
        "the main interpreter was handed the sub-interpreter's classes"
    assert [line for line in lines if " ids " not in line] == [
        'sub blocking {"sandbox_id":"sb-1"',
        "sub raised ('remote_api', 404, 'gone')",
        "sub awaitable refused: awaitable calls need the main interpreter",
        'main awaitable {"sandbox_id":"sb-1"',
        "main raised ('remote_api', 404, 'gone')",
    ], proc.stderr
    assert proc.returncode == 0, proc.stderr
    assert len(fake.requests()) == 4


class TestAwaitable:
    @pytest.mark.asyncio
    async def test_result_matches_the_blocking_twin(self, fake, capfd):
        fake.script("GET", PATH, [{"status": 503, "body": "x"}, {"status": 200, "json": SANDBOX}])
        c = client(fake)
        fut = c.get_sandbox_json_async("sb-1")
        assert isinstance(fut, asyncio.Future)
        trace_id, text = await fut
        assert text == c.get_sandbox_json("sb-1")[1]
        assert len(trace_id) == 32
        # the awaitable path never prints a notice
        assert "Retrying" not in capfd.readouterr().err

    @pytest.mark.asyncio
    async def test_argument_error_is_raised_by_the_call(self, fake):
        with pytest.raises(TypeError):
            client(fake).get_sandbox_json_async(5)
        assert fake.requests() == []

    def test_without_running_loop_raises_runtime_error(self, fake):
        with pytest.raises(RuntimeError):
            client(fake).get_sandbox_json_async("sb-1")
        assert fake.requests() == []

    @pytest.mark.asyncio
    async def test_errors_complete_the_future(self, fake):
        fake.script("GET", PATH, [{"status": 401, "body": ""}])
        with pytest.raises(CloudSandboxClientError) as exc:
            await client(fake).get_sandbox_json_async("sb-1")
        assert exc.value.args == ("sdk_usage", 401, "Unauthorized")

    @pytest.mark.asyncio
    async def test_cancel_during_retry_wait_stops_the_retries(self, fake, capfd):
        # Every retry is held unanswered, so however late the cancel comes
        # (in the 0.15 s wait or after it), the call is at most in its second
        # attempt: a cancel that stopped nothing leaves that attempt open.
        fake.script("GET", PATH, [{"status": 503, "body": "busy"},
                                  {"status": 200, "json": SANDBOX, "hold": True}])
        fut = client(fake).get_sandbox_json_async("sb-1")
        fake.wait_requests(1)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.sleep(0.6)  # a retry that was not stopped comes 0.15 s after the 503
        deadline = time.monotonic() + 10
        while len(fake.requests()) == 2 and not fake.requests()[1].client_closed:
            if time.monotonic() > deadline:
                pytest.fail("the retry went on after the cancel")
            await asyncio.sleep(0.05)
        assert len(fake.requests()) <= 2
        assert capfd.readouterr().err == ""

    @pytest.mark.asyncio
    async def test_cancel_in_flight_abandons_the_request(self, fake):
        # The answer comes long after the deadline below: a request that was
        # not abandoned keeps its connection open past it, whatever the load.
        fake.script("GET", PATH, [{"status": 200, "json": SANDBOX, "delay_ms": 60000}])
        fut = client(fake).get_sandbox_json_async("sb-1")
        fake.wait_requests(1)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        # Polled without blocking the loop: the future's done-callback, which
        # cancels the task, runs on it. Wide, since under a CPU hog the loop,
        # the runtime and the fake's thread each wait their turn for a core.
        deadline = time.monotonic() + 30
        while not given_up(fake):
            if time.monotonic() > deadline:
                pytest.fail("the cancelled request's connection stayed open")
            await asyncio.sleep(0.05)

    @pytest.mark.asyncio
    async def test_many_concurrent_calls_on_one_client(self, fake):
        fake.script("GET", "/v1/namespaces/default/sandboxes/", [{"status": 200, "json": SANDBOX}],
                    match="prefix")
        c = client(fake)
        got = await asyncio.gather(*(c.get_sandbox_json_async(f"sb-{i}") for i in range(300)))
        assert len({trace for trace, _ in got}) == 300
        assert len(fake.requests()) == 300


class TestAwaitableDelivery:
    """Completions reach their futures in groups; each must get its own outcome
    on its own loop's thread, and nothing may reach a cancelled future or a
    closed loop."""

    @staticmethod
    def script_records(fake, ids, missing=()):
        for i in ids:
            path = f"/v1/namespaces/default/sandboxes/{i}"
            if i in missing:
                fake.script("GET", path, [{"status": 404, "body": "no such sandbox"}])
            else:
                fake.script("GET", path, [{"status": 200, "json": dict(SANDBOX, sandbox_id=i)}])

    @pytest.mark.asyncio
    async def test_each_future_gets_its_own_outcome(self, fake):
        ids = [f"sb-{i}" for i in range(60)]
        missing = set(ids[::7])
        cancelled = set(ids[3::11]) - missing
        self.script_records(fake, ids, missing)
        c = client(fake)
        futs = {i: c.get_sandbox_json_async(i) for i in ids}
        for i in cancelled:
            futs[i].cancel()
        got = await asyncio.gather(*futs.values(), return_exceptions=True)
        for i, r in zip(futs, got):
            if i in cancelled:
                assert isinstance(r, asyncio.CancelledError), i
            elif i in missing:
                assert isinstance(r, CloudSandboxClientError), (i, r)
                assert r.args[1] == 404
            else:
                assert json.loads(r[1])["sandbox_id"] == i

    @pytest.mark.asyncio
    async def test_a_future_finished_by_its_caller_holds_back_no_other(self, fake):
        ids = [f"sb-{i}" for i in range(30)]
        self.script_records(fake, ids)
        loop = asyncio.get_running_loop()
        reported = []
        loop.set_exception_handler(lambda _, ctx: reported.append(ctx.get("exception")))
        try:
            c = client(fake)
            futs = [c.get_sandbox_json_async(i) for i in ids]
            futs[5].set_result("set by the caller")
            rest = futs[:5] + futs[6:]
            got = await asyncio.wait_for(asyncio.gather(*rest), 10)
            await asyncio.sleep(0.1)
        finally:
            loop.set_exception_handler(None)
        assert [json.loads(text)["sandbox_id"] for _, text in got] == ids[:5] + ids[6:]
        assert futs[5].result() == "set by the caller"
        assert len(reported) == 1 and isinstance(reported[0], asyncio.InvalidStateError)

    def test_futures_complete_on_their_own_loops_thread(self, fake):
        ids = [f"sb-{i}" for i in range(40)]
        self.script_records(fake, ids)
        c = client(fake)
        results = {}

        class RecordingFuture(asyncio.Future):
            def set_result(self, value):
                self.completed_on = threading.get_ident()
                super().set_result(value)

        class RecordingLoop(asyncio.SelectorEventLoop):
            def create_future(self):
                return RecordingFuture(loop=self)

        async def main():
            futs = [c.get_sandbox_json_async(i) for i in ids]
            got = await asyncio.wait_for(asyncio.gather(*futs), 60)  # a hang guard only
            return [f.completed_on for f in futs], got

        def run(name):
            loop = RecordingLoop()
            try:
                results[name] = (threading.get_ident(), loop.run_until_complete(main()))
            finally:
                loop.close()

        threads = [threading.Thread(target=run, args=(n,), daemon=True) for n in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert sorted(results) == [0, 1, 2]
        for me, (completed_on, got) in results.values():
            assert completed_on == [me] * len(ids)
            assert [json.loads(text)["sandbox_id"] for _, text in got] == ids

    def test_cancelled_at_once_gets_no_request_through(self, fake):
        # Answered long after the wait below, as in the in-flight case.
        fake.script("GET", PATH, [{"status": 200, "json": SANDBOX, "delay_ms": 60000}])
        c = client(fake)

        async def main():
            fut = c.get_sandbox_json_async("sb-1")
            fut.cancel()
            with pytest.raises(asyncio.CancelledError):
                await fut

        asyncio.run(main())
        if not wait_until(lambda: given_up(fake, none_ok=True), timeout=30):
            pytest.fail("the request of a future cancelled at once stayed open")

    def test_result_for_a_closed_loop_is_dropped(self, fake):
        fake.script("GET", PATH, [{"status": 200, "json": SANDBOX, "delay_ms": 300}])
        c = client(fake)
        loop = asyncio.new_event_loop()
        try:
            fut = loop.run_until_complete(self.started(c))
        finally:
            loop.close()
        fake.wait_requests(1)
        time.sleep(0.6)  # the answer arrives for the closed loop
        assert not fut.done()
        fake.script("GET", PATH, [{"status": 200, "json": SANDBOX}])
        trace_id, text = asyncio.run(self.awaited(c))
        assert json.loads(text)["sandbox_id"] == "sb-1"

    @staticmethod
    async def started(c):
        return c.get_sandbox_json_async("sb-1")

    @staticmethod
    async def awaited(c):
        return await c.get_sandbox_json_async("sb-1")


def test_module_exports_the_client():
    assert "CloudSandboxClient" in _cloud_sdk.__all__


def _awaited(c):
    async def call():
        # Only a guard against a hang: under a CPU hog an awaited call in a
        # forked child, which starts the runtime afresh, has taken over 10 s.
        return await asyncio.wait_for(c.get_sandbox_json_async("sb-1"), 60)

    return json.loads(asyncio.run(call())[1])["sandbox_id"]


def test_a_forked_child_makes_blocking_and_awaitable_calls(fake):
    # Everything the module runs in the background is started before the fork.
    fake.script("GET", PATH, [{"status": 200, "json": SANDBOX}] * 8)
    parent = client(fake)
    parent.get_sandbox_json("sb-1")
    _awaited(parent)

    def child():
        got = []
        for c in (parent, client(fake)):  # a client from before the fork, and a new one
            got.append(json.loads(c.get_sandbox_json("sb-1")[1])["sandbox_id"])
            got.append(_awaited(c))
        return " ".join(got)

    assert run_in_child(child) == "sb-1 sb-1 sb-1 sb-1"
    # The parent's connections were left alone by the child.
    assert json.loads(parent.get_sandbox_json("sb-1")[1])["sandbox_id"] == "sb-1"
    assert _awaited(parent) == "sb-1"
