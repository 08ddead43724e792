"""CloudSandboxDesktopClient against real software: TigerVNC's X server with VNC
authentication, behind websockify, reached through the fake proxy's tunnel
route (tests/fakes/fake_desktop.py --forward), all on loopback.
"""

import os
import select
import shutil
import socket
import subprocess
import time

import pytest

import _cloud_sdk
from fakes.fake_desktop import FakeDesktop
from test_desktop_client import decode_png

TOOLS = ["Xtigervnc", "websockify", "xdotool", "xsetroot", "xrandr", "vncpasswd"]
PASSWORD = "s3cret-pw"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def read_display(fd, proc, timeout=60.0):
    """The display number the server picked and wrote to `fd` once ready.

    A loaded machine (parallel test workers) can take many seconds to start
    the server; the wait only ends early when it exits or closes the pipe."""
    deadline = time.monotonic() + timeout
    got = b""
    while not got.endswith(b"\n"):
        left = deadline - time.monotonic()
        if proc.poll() is not None or left <= 0:
            raise RuntimeError(f"{proc.args[0]} named no display (exit status {proc.poll()})")
        if select.select([fd], [], [], min(left, 0.2))[0]:
            chunk = os.read(fd, 64)
            if not chunk:
                raise RuntimeError(f"{proc.args[0]} closed its display pipe")
            got += chunk
    return int(got)


@pytest.fixture(scope="module")
def vnc(tmp_path_factory):
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        if os.environ.get("CI") == "true":
            pytest.fail(f"missing {missing}: scripts/setup.sh installs them")
        pytest.skip(f"missing {missing} (scripts/setup.sh installs them)")
    tmp = tmp_path_factory.mktemp("vnc")
    passwd = tmp / "passwd"
    with open(passwd, "wb") as f:
        subprocess.run(["vncpasswd", "-f"], input=(PASSWORD + "\n").encode(), stdout=f, check=True)
    os.chmod(passwd, 0o600)
    rfb_port, ws_port = free_port(), free_port()
    procs = []
    # The server picks a free display itself: runs that start together would
    # otherwise race for the same number.
    ready_r, ready_w = os.pipe()
    try:
        server = subprocess.Popen(
            ["Xtigervnc", "-displayfd", str(ready_w), "-rfbport", str(rfb_port), "-localhost",
             "-interface", "127.0.0.1", "-SecurityTypes", "VncAuth", "-PasswordFile", str(passwd),
             "-geometry", "640x480", "-depth", "24", "-nolisten", "tcp", "-AlwaysShared"],
            stdout=subprocess.DEVNULL, stderr=open(tmp / "xvnc.log", "wb"), pass_fds=(ready_w,))
        procs.append(server)
        os.close(ready_w)
        ready_w = None
        display = read_display(ready_r, server)
        wait_port(rfb_port, server)
        bridge = subprocess.Popen(["websockify", f"127.0.0.1:{ws_port}", f"127.0.0.1:{rfb_port}"],
                                  stdout=subprocess.DEVNULL, stderr=open(tmp / "websockify.log", "wb"))
        procs.append(bridge)
        wait_port(ws_port, bridge)
        fake = FakeDesktop(forward=ws_port)
        env = dict(os.environ, DISPLAY=f":{display}")
        yield fake, rfb_port, env
        fake.stop()
    finally:
        os.close(ready_r)
        if ready_w is not None:
            os.close(ready_w)
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


def connect(vnc, password=PASSWORD):
    fake, rfb_port, _ = vnc
    return _cloud_sdk.CloudSandboxDesktopClient(fake.url, "sbx-1", port=rfb_port, password=password,
                                                connect_timeout_sec=10)


def test_screenshot_of_a_solid_root(vnc):
    _, _, env = vnc
    subprocess.run(["xsetroot", "-solid", "#336699"], env=env, check=True)
    c = connect(vnc)
    assert (c.width, c.height) == (640, 480)
    w, h, rows = decode_png(c.screenshot_png(10))
    assert (w, h) == (640, 480)
    colours = {p for row in rows for p in row}
    assert colours == {(0x33, 0x66, 0x99, 255)}
    c.close()


def test_wrong_password_is_refused(vnc):
    with pytest.raises(_cloud_sdk.CloudSandboxClientError) as e:
        connect(vnc, password="not-it")
    kind, status, text = e.value.args
    assert (kind, status) == ("internal", None)
    assert text.startswith("Client error: VNC security negotiation failed: ")
    assert "not-it" not in text


def test_click_moves_the_real_pointer(vnc):
    _, _, env = vnc
    c = connect(vnc)
    c.click("left", 123, 45)
    c.screenshot_png(10)  # a round trip: the server has handled the events before it answers
    out = subprocess.run(["xdotool", "getmouselocation"], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.startswith("x:123 y:45 "), out.stdout


def test_resize_is_seen_through_desktop_size(vnc):
    _, _, env = vnc
    c = connect(vnc)
    c.screenshot_png(10)
    subprocess.run(["xrandr", "--fb", "800x600"], env=env, check=True, capture_output=True)
    try:
        deadline = time.monotonic() + 10
        while c.width != 800 and time.monotonic() < deadline:
            c.screenshot_png(5)
        assert (c.width, c.height) == (800, 600)
        w, h, _ = decode_png(c.screenshot_png(10))
        assert (w, h) == (800, 600)
    finally:
        subprocess.run(["xrandr", "--fb", "640x480"], env=env, capture_output=True)
