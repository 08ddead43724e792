"""The awaitable methods of CloudSandboxProxyClient: the same requests and
results as their blocking twins, argument errors at the call, the retry
settings without notices, and cancellation."""
import asyncio
import time

import pytest

from _cloud_sdk import CloudSandboxClient, CloudSandboxClientError, CloudSandboxProxyClient

from test_proxy_client import CASES, check_result

BUSY = {"status": 503, "body": "busy"}


def proxy(fake):
    return CloudSandboxProxyClient(fake.base_url, "sbx-1")


def as_async(call):
    """The awaitable twin of a blocking case: the same call on a recording stub."""
    class Recorder:
        def __getattr__(self, name):
            return lambda *a, **kw: (name, a, kw)
    name, args, kwargs = call(Recorder())
    return lambda c: getattr(c, name + "_async")(*args, **kwargs)


@pytest.mark.asyncio
@pytest.mark.parametrize("call, method, path, query, answer, body, expected", CASES)
async def test_awaitable_request_and_result(fake, call, method, path, query, answer, body,
                                            expected):
    fake.script(method, path, answer, query=query)
    result = await as_async(call)(proxy(fake))
    (req,) = fake.requests()
    assert (req.method, req.path, req.query) == (method, path, query or "")
    if isinstance(body, bytes):
        assert req.body == body
    else:
        assert req.json() == body
    check_result(result, req, expected)


@pytest.mark.asyncio
async def test_upload_async_streams_a_real_file(fake, tmp_path):
    local = tmp_path / "u.bin"
    local.write_bytes(b"z" * 9000)
    fake.script("PUT", "/api/v1/files", {"status": 200})
    trace = await proxy(fake).upload_file_async("/u", str(local))
    (req,) = fake.requests()
    assert req.body == b"z" * 9000 and req.header("content-length") == "9000"
    assert trace == req.header("traceparent").split("-")[1]
    with pytest.raises(CloudSandboxClientError) as info:
        await proxy(fake).upload_file_async("/u", str(tmp_path / "none"))
    assert info.value.args[:2] == ("internal", None)
    assert info.value.args[2].endswith("(os error 2)")
    assert len(fake.requests()) == 1


@pytest.mark.asyncio
async def test_argument_errors_raise_at_the_call(fake):
    c = proxy(fake)
    with pytest.raises(TypeError, match="argument 'process'"):
        c.close_stdin_async(7)
    with pytest.raises(CloudSandboxClientError) as info:
        c.start_process_json_async("{")
    assert info.value.args[:2] == ("sdk_usage", None)
    with pytest.raises(OverflowError):
        c.write_stdin_async("1", [256])
    with pytest.raises(TypeError):
        c.list_processes_json_async(1)
    assert fake.requests() == []


def test_argument_errors_come_before_the_loop_lookup(fake):
    c = proxy(fake)
    with pytest.raises(TypeError, match="argument 'process'"):
        c.kill_process_async(7)
    with pytest.raises(CloudSandboxClientError):
        c.run_process_json_async("{")
    with pytest.raises(RuntimeError):
        c.health_json_async()
    assert fake.requests() == []


@pytest.mark.asyncio
async def test_write_stdin_async_copies_its_data(fake):
    fake.script("POST", "/api/v1/processes/1/stdin", {"status": 200, "delay_ms": 100})
    data = bytearray(b"hi")
    future = proxy(fake).write_stdin_async("1", data)
    data[:] = b"XX"
    await future
    assert fake.requests()[0].body == b"hi"


@pytest.mark.asyncio
async def test_awaitables_retry_without_notices(fake, capfd):
    fake.script("GET", "/api/v1/processes/3", BUSY)
    with pytest.raises(CloudSandboxClientError) as info:
        await proxy(fake).get_process_json_async("3")
    assert info.value.args == ("remote_api", 503, "busy")
    assert len(fake.requests()) == 6
    # The follow keeps going past the sixth failure.
    fake.reset()
    fake.script("GET", "/api/v1/processes/3/stdout/follow",
                [BUSY] * 6 + [{"sse": ['data: {"line":"a","timestamp":0}\n\n']}])
    trace, events = await proxy(fake).follow_stdout_json_async("3")
    assert len(fake.requests()) == 7 and events == ['{"line":"a","timestamp":0,"stream":null}']
    # The run is not retried on a transient failure.
    fake.reset()
    fake.script("POST", "/api/v1/processes/run", BUSY)
    with pytest.raises(CloudSandboxClientError):
        await proxy(fake).run_process_json_async("{}")
    assert len(fake.requests()) == 1
    assert "Retrying" not in capfd.readouterr().err


async def wait_closed_by_client(fake, conn, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for c in fake.connections():
            if c["conn"] == conn and c["closed_by"] == "client":
                return True
        await asyncio.sleep(0.05)
    return False


@pytest.mark.asyncio
@pytest.mark.parametrize("method, path, call", [
    ("GET", "/api/v1/processes/5/output/follow", lambda c: c.follow_output_json_async("5")),
    ("GET", "/api/v1/info", lambda c: c.info_json_async()),
])
async def test_cancelling_abandons_the_request(fake, method, path, call):
    fake.script(method, path, {"sse": ['data: {"line":"a","timestamp":0}\n\n'], "hold": True})
    future = call(proxy(fake))
    await asyncio.get_running_loop().run_in_executor(None, fake.wait_requests, 1)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    (req,) = fake.requests()
    assert await wait_closed_by_client(fake, req.conn)
    assert fake.requests()[0].client_closed
    assert len(fake.requests()) == 1


@pytest.mark.asyncio
async def test_cancelling_stops_the_retries(fake):
    # From the third on the answers are held: under a CPU hog the test could
    # otherwise first run again once every retry was spent.
    fake.script("GET", "/api/v1/health", [BUSY, BUSY, dict(BUSY, delay_ms=60000)])
    future = proxy(fake).health_json_async()
    await asyncio.get_running_loop().run_in_executor(None, fake.wait_requests, 2)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    seen = len(fake.requests())
    await asyncio.sleep(1.5)  # past the next delays: no further attempt
    assert len(fake.requests()) == seen


@pytest.mark.asyncio
async def test_awaitables_run_concurrently_and_survive_their_client(fake):
    fake.script("GET", "/api/v1/health", {"json": {"healthy": True}, "delay_ms": 300})
    sandbox = CloudSandboxClient(fake.base_url)
    futures = [sandbox.connect_proxy(fake.base_url, f"s{i}").health_json_async()
               for i in range(3)]  # each proxy client is dropped at once
    results = await asyncio.gather(*futures)
    assert [r[1] for r in results] == ['{"healthy":true}'] * 3
    # In flight together, so none could wait for another's connection.
    assert len({r.conn for r in fake.requests()}) == 3
