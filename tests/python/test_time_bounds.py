"""Every call that takes a time limit ends within that limit plus a margin,
against a peer that never answers at the step the row names.

`make stress` runs this file under a CPU and scheduler hog and sets
CLOUD_SDK_UNDER_HOG=1: the margin is then the small one the calls are held
to. Elsewhere (`make test`, a loaded CI machine) the margin is wide enough
that only a call that ignores its limit can fail. Either way the time the
process's threads waited for a core is not the call's (core_waits.py).
"""

import asyncio
import socket
import time

import pytest

import _cloud_sdk
from core_waits import UNDER_HOG, Stopwatch
from fakes.fake_desktop import FakeDesktop
from test_desktop_client import handshake, rect, send, update

LIMIT_SEC = 1.0
MARGIN_SEC = 4.0 if UNDER_HOG else 10.0

NS = "/v1/namespaces/default"
PENDING = {"sandbox_id": "sb", "namespace": "ns", "status": "pending",
           "resources": {"cpus": 1, "memory_mb": 512, "disk_mb": 1024}}
DESKTOP_TIMED_OUT = "Client error: timed out while connecting desktop session after 1.00s"
SCREENSHOT_TIMED_OUT = "Client error: timed out waiting for desktop screenshot after 1.00s"


def silent_listener():
    """Accepts connections (the kernel does, from its backlog) and never reads."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def full_listener():
    """A listener whose accept queue is full: a connect to it never completes."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(0)
    fillers = []
    for _ in range(4):  # the queue holds backlog + 1; the rest wait in SYN
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(s.getsockname())
        fillers.append(c)
    time.sleep(0.2)
    return s, fillers


@pytest.fixture(scope="module")
def peers():
    silent = silent_listener()
    full, fillers = full_listener()
    desktop = FakeDesktop()
    out = {"silent": "http://127.0.0.1:%d" % silent.getsockname()[1],
           "full": "http://127.0.0.1:%d" % full.getsockname()[1],
           "desktop": desktop}
    yield out
    desktop.stop()
    for s in [silent, full] + fillers:
        s.close()


def run_async(make):
    async def main():
        return await make()
    return asyncio.run(main())


def sandbox_client(url):
    return _cloud_sdk.CloudSandboxClient(url, api_key="key", request_timeout_sec=LIMIT_SEC)


def proxy_client(url):
    return _cloud_sdk.CloudSandboxProxyClient(url, "sb-1", api_key="key",
                                              request_timeout_sec=LIMIT_SEC)


def desktop(url, **kw):
    return _cloud_sdk.CloudSandboxDesktopClient(url, "sb-1", connect_timeout_sec=LIMIT_SEC, **kw)


def scripted_desktop(peers, script):
    fake = peers["desktop"]
    fake.script(script)
    return fake.url


def desktop_screenshot(w=4, h=2, responses=()):
    def make(peers, fake_platform):
        fake = peers["desktop"]
        fake.script({"handshake": handshake(w, h), "responses": list(responses)})
        # Set up before the clock starts, with room for a loaded fake.
        c = _cloud_sdk.CloudSandboxDesktopClient(fake.url, "sb-1", connect_timeout_sec=60)
        return lambda: c.screenshot_png(LIMIT_SEC)
    return make


# A screen whose pixels come one byte a message, faster than they are read:
# some byte is always waiting, so only a limit on the whole call ends it.
SIDE = 2048
TRICKLED_SCREEN = [send(update(rect(0, 0, SIDE, SIDE, 0))), {"trickle": SIDE * SIDE * 4}]


def pending_forever(fake):
    fake.script("GET", NS + "/sandboxes/sb", [{"json": PENDING}])
    return fake.base_url


def request(make_client, peer, method, *args, awaited=False):
    """A call of `method` on a client of the peer, made before the clock starts."""
    def make(peers, fake):
        client = make_client(pending_forever(fake) if peer == "pending" else peers[peer])
        fn = getattr(client, method + ("_async" if awaited else ""))
        return (lambda: run_async(lambda: fn(*args))) if awaited else (lambda: fn(*args))
    return make


def desktop_connect(script=None, peer="desktop"):
    def make(peers, fake):
        url = scripted_desktop(peers, script) if script is not None else peers[peer]
        return lambda: desktop(url)
    return make


TIMED_OUT = ("connection", "Timeout was reached")

# (id, call maker, expected outcome). A maker gets the peers and the fake
# platform and returns the call; the call's own time is what is bounded.
# The outcome is a (kind, message prefix) the error must have, or "returns".
ROWS = [
    ("sandbox request, silent server", request(sandbox_client, "silent", "get_sandbox_json", "sb"),
     TIMED_OUT),
    ("sandbox request awaited, silent server",
     request(sandbox_client, "silent", "get_sandbox_json", "sb", awaited=True), TIMED_OUT),
    ("sandbox request, connection never set up",
     request(sandbox_client, "full", "get_sandbox_json", "sb"), TIMED_OUT),
    ("proxy request, silent server", request(proxy_client, "silent", "get_process_json", "1"),
     TIMED_OUT),
    ("proxy request awaited, connection never set up",
     request(proxy_client, "full", "get_process_json", "1", awaited=True), TIMED_OUT),
    ("sandbox wait, always pending",
     request(sandbox_client, "pending", "wait_for_sandbox", "sb", LIMIT_SEC, 0.2), "returns"),
    ("sandbox wait awaited, always pending",
     request(sandbox_client, "pending", "wait_for_sandbox", "sb", LIMIT_SEC, 0.2, awaited=True),
     "returns"),
    ("desktop connect, silent proxy", desktop_connect(peer="silent"), ("internal", DESKTOP_TIMED_OUT)),
    ("desktop connect, proxy connection never set up", desktop_connect(peer="full"),
     ("internal", DESKTOP_TIMED_OUT)),
    ("desktop connect, port never open", desktop_connect({"probe": {"fail": 10 ** 6}}),
     ("internal", DESKTOP_TIMED_OUT)),
    ("desktop connect, silent VNC server", desktop_connect({"handshake": [{"sleep": 30}]}),
     ("internal", DESKTOP_TIMED_OUT)),
    ("desktop screenshot, no update ever", desktop_screenshot(), ("internal", SCREENSHOT_TIMED_OUT)),
    ("desktop screenshot, pixels trickling in", desktop_screenshot(SIDE, SIDE, [TRICKLED_SCREEN]),
     ("internal", SCREENSHOT_TIMED_OUT)),
    # Its pongs soon fill the socket, and the one that finds no room must not wait on it.
    ("desktop screenshot, pings whose pongs are never read",
     desktop_screenshot(responses=[[{"pings": 400000}]]), ("internal", SCREENSHOT_TIMED_OUT)),
]


def ends_in(raised, outcome):
    kind, prefix = outcome
    return raised is not None and raised.args[0] == kind and raised.args[2].startswith(prefix)


@pytest.mark.parametrize("make,outcome", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_a_call_ends_within_its_limit(peers, fake, make, outcome):
    call = make(peers, fake)
    watch = Stopwatch()
    try:
        call()
        raised = None
    except _cloud_sdk.CloudSandboxClientError as e:
        raised = e
    took, waited = watch.read()
    assert took - waited <= LIMIT_SEC + MARGIN_SEC, (
        "took %.2f s, its threads waited %.2f s of them for a core: %r" % (took, waited, raised))
    if outcome == "returns":
        # A wait's last poll has at least 1 s; under the hog a fake kept off
        # the cores can answer it later than that, and the wait then ends in
        # the poll's time-out (still within the bound above).
        if not (UNDER_HOG and ends_in(raised, TIMED_OUT)):
            assert raised is None, raised
        # A wait that gives up early has not waited for its limit either.
        assert took >= LIMIT_SEC * 0.9, took
        return
    assert raised is not None, "returned after %.2f s" % took
    assert ends_in(raised, outcome), raised.args
