"""CloudSandboxDesktopClient against the scripted RFB server of tests/fakes/fake_desktop.py.

Screenshots are decoded here with zlib and compared pixel by pixel; every
pointer and key event the fake received is compared with what was asked.
"""

import gc
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import time
import zlib

import pytest

import _cloud_sdk
from core_waits import UNDER_HOG, Stopwatch, run_in_child
from fakes.fake_desktop import FakeDesktop

from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives.ciphers import Cipher, modes

Client = _cloud_sdk.CloudSandboxDesktopClient
Error = _cloud_sdk.CloudSandboxClientError

# -- RFB bytes as a server sends them -----------------------------------------

CLIENT_FORMAT = bytes([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0])


def server_init(w, h, true_colour=True, name=b"desk"):
    fmt = bytearray(CLIENT_FORMAT)
    fmt[3] = 1 if true_colour else 0
    return struct.pack(">HH", w, h) + bytes(fmt) + struct.pack(">I", len(name)) + name


def update(*rects):
    return bytes([0, 0]) + struct.pack(">H", len(rects)) + b"".join(rects)


def raw(x, y, w, h, pixels):
    """pixels: w*h (r, g, b) tuples, sent as the client's format asks (b, g, r, x)."""
    body = b"".join(bytes([b, g, r, 0x5A]) for r, g, b in pixels)
    return struct.pack(">HHHHi", x, y, w, h, 0) + body


def solid(x, y, w, h, rgb):
    return raw(x, y, w, h, [rgb] * (w * h))


def desktop_size(w, h):
    return struct.pack(">HHHHi", 0, 0, w, h, -223)


def rect(x, y, w, h, encoding):
    return struct.pack(">HHHHi", x, y, w, h, encoding)


def bell():
    return b"\x02"


def cut_text(n):
    return b"\x03\x00\x00\x00" + struct.pack(">I", n) + b"c" * n


def handshake(w=4, h=2, version=b"RFB 003.008\n", init=None):
    """RFB 3.8 with security None."""
    return [{"send": version.hex()}, {"expect": 12}, {"send": "0101"}, {"expect": 1},
            {"send": "00000000"}, {"expect": 1}, {"send": (init or server_init(w, h)).hex()}]


def send(data, **kw):
    return dict({"send": data.hex()}, **kw)


# -- PNG decoding ---------------------------------------------------------------


def decode_png(png):
    """(width, height, rows of (r, g, b, a)); checks the chunk layout on the way."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, []
    while pos < len(png):
        n = struct.unpack(">I", png[pos:pos + 4])[0]
        kind = png[pos + 4:pos + 8]
        data = png[pos + 8:pos + 8 + n]
        crc = struct.unpack(">I", png[pos + 8 + n:pos + 12 + n])[0]
        assert zlib.crc32(kind + data) == crc
        chunks.append((kind, data))
        pos += 12 + n
    kinds = [k for k, _ in chunks]
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND"
    assert set(kinds[1:-1]) == {b"IDAT"}
    w, h, depth, colour, comp, filt, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, comp, filt, interlace) == (8, 6, 0, 0, 0)
    data = zlib.decompress(b"".join(d for k, d in chunks if k == b"IDAT"))
    stride = w * 4
    rows, prior = [], bytearray(stride)
    for y in range(h):
        f = data[y * (stride + 1)]
        line = bytearray(data[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prior[i]
            c = prior[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
            else:
                assert f == 0
        rows.append([tuple(line[i:i + 4]) for i in range(0, stride, 4)])
        prior = line
    return w, h, rows


# -- fixtures -------------------------------------------------------------------


@pytest.fixture(scope="module")
def fake():
    f = FakeDesktop()
    yield f
    f.stop()


# The limit of a call that the fake answers: wide, since under a CPU hog the
# fake's process was seen to take longer than 5 s over one answer.
ANSWERED_SEC = 60


def connect(fake, script, **kw):
    fake.script(script)
    # Wide: these connects end by themselves, and under a CPU hog the probe
    # and the upgrade alone were seen to take longer than 5 s.
    kw.setdefault("connect_timeout_sec", ANSWERED_SEC)
    return Client(fake.url, "sbx-1", **kw)


def tunnel(fake, log=None):
    log = log or fake.log()
    return log["tunnels"][-1]


def messages(fake, kinds=("pointer", "key"), count=None):
    """The client's messages of these kinds, once `count` of them are in."""
    want = (lambda log: len([m for m in tunnel(fake, log)["messages"] if m["type"] in kinds]) >= count)
    log = fake.wait_for(want) if count is not None else fake.log()
    return [m for m in tunnel(fake, log)["messages"] if m["type"] in kinds]


def raised(fn, *args, **kw):
    with pytest.raises(Error) as e:
        fn(*args, **kw)
    return e.value.args


def internal(text):
    return ("internal", None, "Client error: " + text)


def missing(what):
    """A tool the setup script installs: CI must have it, elsewhere the check is skipped."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"{what}: scripts/setup.sh installs it")
    pytest.skip(what)


# -- connection and handshake ------------------------------------------------------


@pytest.mark.parametrize("banner,reply", [
    (b"RFB 003.008\n", b"RFB 003.008\n"),
    (b"RFB 003.007\n", b"RFB 003.007\n"),
    (b"RFB 003.005\n", b"RFB 003.003\n"),
    (b"RFB 003.003\n", b"RFB 003.003\n"),
    (b"RFB 003.889\n", b"RFB 003.008\n"),
    (b"RFB 004.000\n", b"RFB 003.008\n"),
])
def test_version_chosen_from_the_banner(fake, banner, reply):
    minor = int(reply[8:11])
    if minor == 3:
        security = [send(struct.pack(">I", 1))]  # the server chooses None; no result follows
    elif minor == 7:
        security = [send(b"\x01\x01"), {"expect": 1}]
    else:
        security = [send(b"\x01\x01"), {"expect": 1}, send(b"\0\0\0\0")]
    script = {"handshake": [send(banner), {"expect": 12}] + security +
              [{"expect": 1}, send(server_init(3, 2))]}
    c = connect(fake, script)
    reads = tunnel(fake)["reads"]
    assert bytes.fromhex(reads[0]) == reply
    assert c.width == 3 and c.height == 2


@pytest.mark.parametrize("banner,message", [
    (b"rfb 003.008\n", "invalid VNC protocol banner `rfb 003.008\n`"),
    (b"RFB 003.00.8\n"[:12], "invalid VNC protocol banner `RFB 003.00.8`"),
    (b"RFB 003.008\r", None),  # the carriage return breaks the minor version
    (b"RFB 0x3.008\n", None),
    (b"RFB 003.\xff\xfe\xfd\n", "invalid VNC protocol banner: "),
    (b"RFB 70000.8\n", None),
])
def test_bad_banners(fake, banner, message):
    kind, status, text = raised(connect, fake, {"handshake": [send(banner)]})
    assert (kind, status) == ("internal", None)
    if message is not None:
        assert text.startswith("Client error: " + message)
    elif b"\r" in banner:
        assert text.startswith("Client error: invalid VNC protocol minor version: ")
    else:
        assert text.startswith("Client error: invalid VNC protocol major version: ")
    assert tunnel(fake)["reads"] == []  # nothing answered


def vnc_response(password, challenge):
    """The RFB scheme, with the cryptography package's DES (a key given three times)."""
    raw_key = (password.encode() if isinstance(password, str) else password)[:8].ljust(8, b"\0")
    key = bytes(int(f"{b:08b}"[::-1], 2) for b in raw_key)
    enc = Cipher(TripleDES(key * 3), modes.ECB()).encryptor()
    return enc.update(challenge) + enc.finalize()


CHALLENGE = bytes(range(16))


@pytest.mark.parametrize("offer,password,chosen", [
    ([2, 1], None, 1),
    ([2, 1], "secret", 2),
    ([1, 2], "secret", 2),
    ([1], "secret", 1),
    ([2], "", 2),  # an empty password is a password
])
def test_security_choice(fake, offer, password, chosen):
    sec = [send(bytes([len(offer)] + offer)), {"expect": 1}]
    if chosen == 2:
        sec += [send(CHALLENGE), {"expect": 16}]
    sec += [send(b"\0\0\0\0"), {"expect": 1}, send(server_init(2, 2))]
    c = connect(fake, {"handshake": [send(b"RFB 003.008\n"), {"expect": 12}] + sec}, password=password)
    reads = tunnel(fake)["reads"]
    assert reads[1] == "%02x" % chosen
    if chosen == 2:
        assert bytes.fromhex(reads[2]) == vnc_response(password, CHALLENGE)
    assert c.width == 2


@pytest.mark.parametrize("password,key_bytes", [
    ("longer-than-eight", b"longer-t"),
    ("pässwörd", "pässwörd".encode()[:8]),  # UTF-8 bytes count, not characters
])
def test_vnc_auth_key_is_the_first_eight_bytes(fake, password, key_bytes):
    sec = [send(b"\x01\x02"), {"expect": 1}, send(CHALLENGE), {"expect": 16}, send(b"\0\0\0\0"),
           {"expect": 1}, send(server_init(2, 2))]
    connect(fake, {"handshake": [send(b"RFB 003.008\n"), {"expect": 12}] + sec}, password=password)
    assert bytes.fromhex(tunnel(fake)["reads"][2]) == vnc_response(key_bytes, CHALLENGE)


def reason(text):
    return struct.pack(">I", len(text)) + text


@pytest.mark.parametrize("version,steps,password,message", [
    (b"RFB 003.008\n", [send(b"\x02\x10\x13")], None,
     "unsupported VNC security types advertised by server: [16, 19]"),
    (b"RFB 003.008\n", [send(b"\x01\x02")], None,
     "VNC server requires password authentication but no password was provided"),
    (b"RFB 003.008\n", [send(b"\x00" + reason(b"go away"))], None, "VNC security negotiation failed: go away"),
    (b"RFB 003.008\n", [send(b"\x00" + reason(b"\xff\xfe"))], None,
     "VNC security negotiation failed: unknown reason"),
    (b"RFB 003.003\n", [send(struct.pack(">I", 2))], None,
     "VNC server requires password authentication but no password was provided"),
    (b"RFB 003.003\n", [send(b"\0\0\0\0" + reason(b"busy"))], None, "VNC security negotiation failed: busy"),
    (b"RFB 003.007\n", [send(b"\x01\x02"), {"expect": 1}, send(CHALLENGE), {"expect": 16},
                        send(struct.pack(">I", 1))], "pw",
     "VNC security negotiation failed: authentication failed"),
    (b"RFB 003.007\n", [send(b"\x01\x02"), {"expect": 1}, send(CHALLENGE), {"expect": 16},
                        send(struct.pack(">I", 5))], "pw",
     "VNC security negotiation failed: security handshake failed with status 5"),
    (b"RFB 003.008\n", [send(b"\x01\x02"), {"expect": 1}, send(CHALLENGE), {"expect": 16},
                        send(struct.pack(">I", 1) + reason(b"wrong password"))], "pw",
     "VNC security negotiation failed: wrong password"),
    (b"RFB 003.008\n", [send(b"\x01\x02"), {"expect": 1}, send(CHALLENGE), {"expect": 16},
                        send(struct.pack(">I", 1) + reason(b"\xc3"))], "pw",
     "VNC security negotiation failed: authentication failed"),
    (b"RFB 003.008\n", [send(b"\x01\x01"), {"expect": 1}, send(struct.pack(">I", 1) + reason(b"no"))], None,
     "VNC security negotiation failed: no"),
])
def test_security_failures(fake, version, steps, password, message):
    script = {"handshake": [send(version), {"expect": 12}] + steps}
    assert raised(connect, fake, script, password=password) == internal(message)


def test_3_3_type_257_counts_as_none_and_no_result_is_read(fake):
    script = {"handshake": [send(b"RFB 003.003\n"), {"expect": 12}, send(struct.pack(">I", 257)),
                            {"expect": 1}, send(server_init(5, 4))]}
    c = connect(fake, script, password="ignored")
    assert (c.width, c.height) == (5, 4)
    assert bytes.fromhex(tunnel(fake)["reads"][1]) == b"\x01"  # the shared flag, no type byte


def test_password_never_in_error_texts(fake):
    script = {"handshake": [send(b"RFB 003.008\n"), {"expect": 12}, send(b"\x01\x02"), {"expect": 1},
                            send(CHALLENGE), {"expect": 16}, send(struct.pack(">I", 1) + reason(b"no"))]}
    args = raised(connect, fake, script, password="hunter2-secret", api_key="key-XYZ")
    assert "hunter2" not in args[2] and "key-XYZ" not in args[2]


@pytest.mark.parametrize("n,ok", [(1048576, True), (1048577, False)])
def test_declared_length_limit(fake, n, ok):
    init = struct.pack(">HH", 2, 2) + CLIENT_FORMAT + struct.pack(">I", n) + (b"n" * n if ok else b"")
    script = {"handshake": handshake(init=init)}
    if ok:
        assert connect(fake, script).width == 2
    else:
        assert raised(connect, fake, script) == internal(
            "VNC server declared a desktop name length of 1048577 bytes, exceeding the "
            "1048576-byte limit; refusing to read")


@pytest.mark.parametrize("init,message,settings_sent", [
    (server_init(4, 4, true_colour=False), "desktop sessions require a true-color VNC pixel format", False),
    (server_init(0, 600), "desktop framebuffer dimensions must be non-zero", True),
    (server_init(8193, 600),
     "desktop framebuffer dimensions 8193x600 exceed the supported maximum of 8192x8192", True),
])
def test_server_init_refused(fake, init, message, settings_sent):
    assert raised(connect, fake, {"handshake": handshake(init=init)}) == internal(message)
    log = fake.wait_for(lambda log: tunnel(fake, log)["ended"] is not None)
    kinds = [m["type"] for m in tunnel(fake, log)["messages"]]
    assert kinds == (["set_pixel_format", "set_encodings"] if settings_sent else [])


def test_client_settings_and_largest_screen(fake):
    c = connect(fake, {"handshake": handshake(init=server_init(8192, 8192))})
    assert (c.width, c.height) == (8192, 8192)
    pf, enc = messages(fake, ("set_pixel_format", "set_encodings"), 2)
    assert bytes.fromhex(pf["format"]) == CLIENT_FORMAT
    assert enc["encodings"] == [0, -223]


def test_probe_repeats_until_the_port_listens(fake):
    watch = Stopwatch()
    c = connect(fake, {"probe": {"fail": 2}, "handshake": handshake()})
    assert c.width == 4
    log = fake.log()
    probes = [r for r in log["requests"] if r["target"] == "/api/v1/processes/run"]
    assert len(probes) == 3
    # Each probe waits for its answer: the kernel's arrival stamps hold
    # whenever the fake reads them, and the pause is the time from an answer
    # (stamped once written, so never early) to the next probe, less what
    # this process waited for a core.
    gaps = [b["arrived"] - a["arrived"] for a, b in zip(probes, probes[1:])]
    assert all(g >= 0.24 for g in gaps), gaps
    _, waited = watch.read()
    pauses = [b["arrived"] - a["answered"] for a, b in zip(probes, probes[1:])]
    assert all(p - waited < 1.0 for p in pauses), (pauses, waited)
    body = json.loads(probes[0]["body"])
    assert body == {"command": "/bin/bash", "args": ["-c", "exec 3<>/dev/tcp/127.0.0.1/5901"],
                    "timeout_secs": 2}
    assert ("Host", "sbx-1.local") in [tuple(h) for h in probes[0]["headers"]]


def test_connect_time_out(fake):
    # Scripted before the watch starts: the script's own requests wait for
    # the fake, whose time off the cores no watch of this process counts (a
    # starved fake once made this connect look 7 s long).
    fake.script({"probe": {"fail": 10 ** 6}})
    watch = Stopwatch()
    args = raised(Client, fake.url, "sbx-1", connect_timeout_sec=0.5)
    assert args == internal("timed out while connecting desktop session after 0.50s")
    took, waited = watch.read()
    assert took > 0.45 and took - waited < 3, (took, waited)


HOSTILE_TLS_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cpp",
                                  "test_http_tls_hostile_server.py")


def test_a_handshake_flood_holds_the_connect_no_longer_than_its_time_out():
    # The server answers each ClientHello with TLS HelloRequest records for
    # 6 s, which the client skips amid its handshake and reads on: the port
    # probe's request meets the flood on the connect's own thread.
    server = subprocess.Popen([sys.executable, HOSTILE_TLS_SERVER, "hello_flood", "6", "0"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline())
        watch = Stopwatch()
        args = raised(Client, f"https://127.0.0.1:{port}", "sbx-1", connect_timeout_sec=2)
        took, waited = watch.read()
        assert args == internal("timed out while connecting desktop session after 2.00s")
        assert took - waited < 3, (took, waited)
        assert select.select([server.stdout], [], [], 5)[0], "the connect never met the flood"
        assert server.stdout.readline() == b"flood\n"
    finally:
        server.stdin.close()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def test_time_out_after_the_tunnel_opened_drops_it_without_close(fake):
    # The server upgrades and then never sends its banner.
    args = raised(connect, fake, {"handshake": [{"sleep": 1}]}, connect_timeout_sec=0.4)
    assert args == internal("timed out while connecting desktop session after 0.40s")
    # A fake kept off the cores may reach the upgrade only after the client
    # gave up: its tunnel is then noted later, and no frame may come either.
    log = fake.wait_for(lambda log: log["tunnels"] and tunnel(fake, log)["ended"] is not None,
                        timeout=30)
    if not log["tunnels"]:
        # The client gave up before it asked for the tunnel. Under a CPU hog
        # its host lookup's own thread, which ends before it can be counted,
        # was seen to wait that long for a core; on a quiet machine, never.
        assert UNDER_HOG, log["requests"]
        return
    assert tunnel(fake, log)["frames"] == []  # not even a close frame


def headers_of(req):
    return [tuple(h) for h in req["headers"]]


def test_upgrade_request_loopback(fake):
    connect(fake, {"handshake": handshake()}, port=5999, api_key="k1", organization_id="o",
            project_id="p", user_agent="ua/1")
    [up] = [r for r in fake.log()["requests"] if r["target"].startswith("/api/v1/tunnels")]
    assert up["target"] == "/api/v1/tunnels/tcp?port=5999"
    names = [n for n, _ in headers_of(up)]
    assert names == ["Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key",
                     "authorization", "x-forwarded-organization-id", "x-forwarded-project-id"]
    h = dict(headers_of(up))
    assert h["Host"] == "sbx-1.local"
    assert (h["Connection"], h["Upgrade"], h["Sec-WebSocket-Version"]) == ("Upgrade", "websocket", "13")
    assert h["authorization"] == "Bearer k1"
    assert len(__import__("base64").b64decode(h["Sec-WebSocket-Key"])) == 16


def test_upgrade_request_remote_proxy(fake):
    fake.script({"handshake": handshake()})
    # 127.0.0.2 is not "localhost": the sandbox id travels in its own header,
    # and a proxy path prefix is replaced by the tunnel path.
    Client(f"http://127.0.0.2:{fake.port}/prefix?q=1", "sbx-9", connect_timeout_sec=ANSWERED_SEC,
           organization_id="only")
    [up] = [r for r in fake.log()["requests"] if r["target"].startswith("/api/v1/tunnels")]
    h = headers_of(up)
    assert h[0] == ("Host", f"127.0.0.2:{fake.port}")
    assert h[5:] == [("x-quillmarsh-sandbox-id", "sbx-9")]


@pytest.mark.parametrize("upgrade,message", [
    ({"status": 403}, "desktop tunnel websocket handshake failed with HTTP 403 Forbidden"),
    ({"status": 599}, "desktop tunnel websocket handshake failed with HTTP 599 <unknown status code>"),
    ({"accept": "wrong"}, "desktop tunnel websocket error: "),
    ({"headers": [["Sec-WebSocket-Extensions", "permessage-deflate"]]}, "desktop tunnel websocket error: "),
    ({"headers": [["Sec-WebSocket-Protocol", "binary"]]}, "desktop tunnel websocket error: "),
])
def test_upgrade_refused(fake, upgrade, message):
    _, _, text = raised(connect, fake, {"upgrade": upgrade, "handshake": handshake()})
    assert text.startswith("Client error: " + message)


def test_control_byte_in_sandbox_id_opens_nothing(fake):
    fake.script({"handshake": handshake()})
    # The probe's own header check refuses it first, so the connect never
    # reaches the tunnel; it runs until its time-out.
    args = raised(Client, fake.url.replace("127.0.0.1", "127.0.0.2"), "sbx\n1", connect_timeout_sec=0.3)
    assert args == internal("timed out while connecting desktop session after 0.30s")
    assert fake.log()["tunnels"] == []


# -- the tunnel ----------------------------------------------------------------------


def test_messages_split_and_joined(fake):
    init = server_init(2, 1)
    frames = [send(b"RFB 003.008\n", split=[3, 5]), {"expect": 12},
              send(b"\x01\x01", fragments=[1]), {"expect": 1}, send(b"\0\0\0\0" + init, split=[2, 7]),
              {"expect": 1}]
    c = connect(fake, {"handshake": frames,
                       "responses": [[send(update(solid(0, 0, 2, 1, (1, 2, 3))), split=[1, 1, 2, 5])]]})
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    assert rows == [[(1, 2, 3, 255), (1, 2, 3, 255)]]


def test_ping_answered_with_same_payload(fake):
    c = connect(fake, {"handshake": [{"ping": "c0ffee"}] + handshake()})
    log = fake.wait_for(lambda log: any(f["opcode"] == 10 for f in tunnel(fake, log)["frames"]))
    pongs = [f for f in tunnel(fake, log)["frames"] if f["opcode"] == 10]
    assert [p["payload"] for p in pongs] == ["c0ffee"]
    assert all(f["masked"] and f["fin"] for f in tunnel(fake, log)["frames"])
    assert c.width == 4


def test_text_message_fails_one_read_only(fake):
    c = connect(fake, {"handshake": handshake(),
                       "responses": [[{"text": "hello"}, send(update(solid(0, 0, 4, 2, (9, 9, 9))))]]})
    assert raised(c.screenshot_png, ANSWERED_SEC) == internal("desktop tunnel received unexpected text frame")
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))  # the waiting update completes it
    assert rows[0][0] == (9, 9, 9, 255)


def test_close_from_the_server(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [[{"close": "03e8"}]]})
    assert raised(c.screenshot_png, ANSWERED_SEC) == internal("desktop tunnel closed by remote peer")
    log = fake.wait_for(lambda log: any(f["opcode"] == 8 for f in tunnel(fake, log)["frames"]))
    [answer] = [f for f in tunnel(fake, log)["frames"] if f["opcode"] == 8]
    assert answer["payload"] == "03e8"
    args = raised(c.screenshot_png, ANSWERED_SEC)
    assert args[2].startswith("Client error: desktop tunnel websocket error: ")
    assert raised(c.move_mouse, 1, 1)[2].startswith("Client error: desktop tunnel websocket error: ")
    assert (c.width, c.height) == (4, 2)


def test_stream_ended_without_close(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [[{"drop": True}]]})
    assert raised(c.screenshot_png, ANSWERED_SEC) == internal("desktop tunnel closed unexpectedly")
    assert raised(c.screenshot_png, ANSWERED_SEC)[0] == "internal"


@pytest.mark.parametrize("frame,what", [
    ("82ff" + "0000000001000001", "frame above 16 MiB"),  # declared, never sent
    ("c200", "reserved bit"),
    ("8280" + "00000000", "masked by the server"),
    ("0900", "fragmented ping"),
    ("8f00", "unknown opcode"),
    ("8000", "continuation without a message"),
])
def test_protocol_violations(fake, frame, what):
    c = connect(fake, {"handshake": handshake(), "responses": [[{"frame": frame}]]})
    args = raised(c.screenshot_png, ANSWERED_SEC)
    assert args[2].startswith("Client error: desktop tunnel websocket error: "), what
    # After the failure the stream counts as ended.
    assert raised(c.screenshot_png, ANSWERED_SEC)[2] in ("Client error: desktop tunnel closed unexpectedly",)


def test_message_above_64_mib(fake):
    c = connect(fake, {"handshake": handshake(),
                       "responses": [[{"big": {"frames": 5, "size": 16 << 20}}]]})
    args = raised(c.screenshot_png, ANSWERED_SEC)  # 80 MiB from a fake kept off the cores
    assert args[2].startswith("Client error: desktop tunnel websocket error: ")


# -- screenshots -----------------------------------------------------------------------


def test_full_screen_raw(fake):
    pixels = [(x * 40, y * 100, (x + y) * 17) for y in range(2) for x in range(4)]
    c = connect(fake, {"handshake": handshake(), "responses": [[send(update(raw(0, 0, 4, 2, pixels)))]]})
    png = c.screenshot_png(ANSWERED_SEC)
    w, h, rows = decode_png(png)
    assert (w, h) == (4, 2)
    assert [p for row in rows for p in row] == [p + (255,) for p in pixels]
    [req] = messages(fake, ("request",), 1)
    assert (req["incremental"], req["x"], req["y"], req["w"], req["h"]) == (0, 0, 0, 4, 2)


def test_updates_keep_what_they_do_not_cover(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [
        [send(update())],
        [send(update(solid(1, 0, 2, 1, (255, 0, 0))))],
        [send(update(solid(0, 1, 1, 1, (0, 255, 0)), solid(3, 1, 1, 1, (0, 0, 255))))],
    ]})
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    assert rows == [[(0, 0, 0, 0)] * 4] * 2  # nothing drawn yet: transparent black
    decode_png(c.screenshot_png(ANSWERED_SEC))
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    clear, red, green, blue = (0, 0, 0, 0), (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)
    assert rows == [[clear, red, red, clear], [green, clear, clear, blue]]


def test_resize_without_pixels_asks_again(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [
        [send(update(desktop_size(3, 3)))],
        [send(update(solid(0, 0, 3, 3, (5, 6, 7))))],
    ]})
    w, h, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    assert (w, h, c.width, c.height) == (3, 3, 3, 3)
    assert rows == [[(5, 6, 7, 255)] * 3] * 3
    reqs = messages(fake, ("request",), 2)
    assert [(r["w"], r["h"]) for r in reqs] == [(4, 2), (3, 3)]


def test_resize_with_pixels_completes_at_once(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [
        [send(update(solid(0, 0, 1, 1, (1, 1, 1)), desktop_size(2, 2), solid(1, 1, 1, 1, (8, 8, 8))))],
    ]})
    w, h, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    assert (w, h) == (2, 2)
    assert rows == [[(0, 0, 0, 0), (0, 0, 0, 0)], [(0, 0, 0, 0), (8, 8, 8, 255)]]
    assert len(messages(fake, ("request",))) == 1


def test_resize_clamps_the_pointer(fake):
    c = connect(fake, {"handshake": handshake(100, 100), "responses": [
        [send(update(desktop_size(50, 60), solid(0, 0, 1, 1, (1, 1, 1))))]]})
    c.move_mouse(80, 20)
    c.screenshot_png(ANSWERED_SEC)
    c.click()
    clicks = messages(fake, ("pointer",), 3)
    assert [(m["x"], m["y"]) for m in clicks[1:]] == [(49, 20), (49, 20)]


@pytest.mark.parametrize("size,message", [
    ((0, 600), "desktop framebuffer dimensions must be non-zero"),
    ((9000, 600), "desktop framebuffer dimensions 9000x600 exceed the supported maximum of 8192x8192"),
])
def test_bad_resize_keeps_the_session(fake, size, message):
    c = connect(fake, {"handshake": handshake(), "responses": [
        [send(update(desktop_size(*size)))], [send(update(solid(0, 0, 1, 1, (3, 3, 3))))]]})
    assert raised(c.screenshot_png, ANSWERED_SEC) == internal(message)
    assert (c.width, c.height) == (4, 2)
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))  # the failed update was the message's end
    assert rows[0][0] == (3, 3, 3, 255)


def test_bells_and_cut_text_are_skipped(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [
        [send(bell() + cut_text(5) + bell() + cut_text(1048576) + update(solid(0, 0, 4, 2, (7, 7, 7))))]]})
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    assert rows[1][3] == (7, 7, 7, 255)


@pytest.mark.parametrize("message,text", [
    (b"\x03\0\0\0" + struct.pack(">I", 1048577),
     "VNC server declared a server cut text length of 1048577 bytes, exceeding the 1048576-byte limit; "
     "refusing to read"),
    (b"\x07", "unsupported VNC server message type 7"),
    (update(rect(0, 0, 1, 1, 1)), "unsupported VNC rectangle encoding 1"),
    (update(rect(0, 0, 1, 1, -224)), "unsupported VNC rectangle encoding -224"),
    (update(rect(3, 0, 2, 1, 0)), "desktop raw rectangle exceeds framebuffer bounds"),
    (update(rect(65500, 0, 100, 1, 0)), "desktop raw rectangle exceeds framebuffer bounds"),
    (update(rect(0, 1, 1, 2, 0)), "desktop raw rectangle exceeds framebuffer bounds"),
])
def test_protocol_faults_leave_the_session_out_of_sync(fake, message, text):
    c = connect(fake, {"handshake": handshake(), "responses": [[send(message)]]})
    assert raised(c.screenshot_png, ANSWERED_SEC) == internal(text)
    stuck = internal("desktop session is out of sync after an earlier protocol failure; reconnect")
    assert raised(c.screenshot_png, ANSWERED_SEC) == stuck
    assert raised(c.click) == stuck
    assert raised(c.type_text, "x") == stuck
    assert (c.width, c.height) == (4, 2)


def test_colour_map_is_read_whole_then_refused(fake):
    colour_map = b"\x01\0" + struct.pack(">HH", 0, 2) + b"\xff" * 12
    c = connect(fake, {"handshake": handshake(), "responses": [
        [send(colour_map)], [send(update(solid(0, 0, 1, 1, (4, 4, 4))))]]})
    assert raised(c.screenshot_png, ANSWERED_SEC) == internal("desktop sessions do not support color-map VNC pixel formats")
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))  # still in step with the server
    assert rows[0][0] == (4, 4, 4, 255)


def test_time_out_without_answer(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [[], [send(update(solid(0, 0, 4, 2, (1, 0, 0))))]]})
    watch = Stopwatch()
    assert raised(c.screenshot_png, 0.3) == internal("timed out waiting for desktop screenshot after 0.30s")
    took, waited = watch.read()
    assert took > 0.25 and took - waited < 2, (took, waited)
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    assert rows[0][0] == (1, 0, 0, 255)


def test_answer_after_a_time_out_serves_the_next_screenshot(fake):
    late = [{"sleep": 0.6}, send(update(solid(0, 0, 4, 2, (0, 9, 0))))]
    c = connect(fake, {"handshake": handshake(), "responses": [late, []]})
    watch = Stopwatch()
    try:
        png = c.screenshot_png(0.2)
    except Error as e:
        assert e.args[2].startswith("Client error: timed out waiting"), e.args
    else:
        # Only a process kept off the cores past the late answer may see it
        # first, and then it is that answer.
        took, waited = watch.read()
        assert waited > 0.3, (took, waited)
        assert decode_png(png)[2][0][0] == (0, 9, 0, 255)
        return
    time.sleep(0.6)
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    assert rows[0][0] == (0, 9, 0, 255)


def test_time_out_inside_a_message_resumes(fake):
    pixels = [(i, 2 * i, 3 * i) for i in range(8)]
    whole = update(solid(0, 0, 4, 1, (50, 50, 50)), raw(0, 0, 4, 2, pixels))
    cut = 4 + 12 + 16 + 12 + 10  # inside the second rectangle's pixels
    c = connect(fake, {"handshake": handshake(), "responses": [[send(whole[:cut])], [send(whole[cut:])]]})
    assert raised(c.screenshot_png, 0.3)[2].startswith("Client error: timed out waiting")
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    assert [p for row in rows for p in row] == [p + (255,) for p in pixels]


# -- updates that cost a screenshot its limit ------------------------------------------

# A screenshot ends within its limit plus this (the README's Status): past the
# limit only the step under way finishes, the longest being the drawing of a
# Raw rectangle that covers the largest screen.
SCREENSHOT_MARGIN_SEC = 1.0
LARGEST = 8192
MIB = 1 << 20
# What a screenshot may add to the peak RSS besides its framebuffer.
SLACK_MIB = 16


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("/proc/self/status has no " + field)


def reset_peak_rss():
    """The peak RSS (VmHWM) back to the current RSS, as bench/run.py does."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError as e:
        missing("the peak RSS cannot be reset here: %s" % e)
    if status_kib("VmHWM") > status_kib("VmRSS") + 1024:
        missing("the peak RSS cannot be reset here (/proc/self/clear_refs)")


def one_message(*rects):
    return [send(update(*rects))]


def a_message_a_rect(gap, *rects):
    """The update's head with the first rectangle, then one message a rectangle."""
    steps = [send(update(*rects)[:4 + len(rects[0])])]
    for r in rects[1:]:
        steps += [{"sleep": gap}, send(r)]
    return steps


RESIZES = [desktop_size(LARGEST, LARGEST)] * 200
RESIZE_AND_PIXEL = [desktop_size(4096, 4096), solid(0, 0, 1, 1, (1, 2, 3))] * 1000

# (id, the server's answer to the first request, time-out, the framebuffers'
# MiB the call may hold). Each ends in the time-out: the resizes ask again for
# the screen, which the server never sends; a resize followed by pixels costs
# a framebuffer, so only the deadline ends a run of them; and the encoding of
# the largest screen takes seconds.
STRETCHING_UPDATES = [
    ("200 resizes in one message", one_message(*RESIZES), 2.0, 0),
    ("200 resizes, a message each, 5 ms apart", a_message_a_rect(0.005, *RESIZES), 2.0, 0),
    ("1000 resizes each with a pixel, in one message", one_message(*RESIZE_AND_PIXEL), 2.0, 64),
    ("a resize to the largest screen, then an empty Raw rectangle",
     one_message(desktop_size(LARGEST, LARGEST), rect(0, 0, 0, 0, 0)), 0.5, LARGEST * LARGEST * 4 // MIB),
]


@pytest.mark.parametrize("answer,limit,framebuffer_mib", [r[1:] for r in STRETCHING_UPDATES],
                         ids=[r[0] for r in STRETCHING_UPDATES])
def test_an_update_never_stretches_a_screenshot(fake, answer, limit, framebuffer_mib):
    c = connect(fake, {"handshake": handshake(), "responses": [answer]})
    reset_peak_rss()
    before = status_kib("VmRSS")
    watch = Stopwatch()
    args = raised(c.screenshot_png, limit)
    took, waited = watch.read()
    grown_mib = (status_kib("VmHWM") - before) / 1024
    assert args == internal("timed out waiting for desktop screenshot after %.2fs" % limit)
    assert took >= limit and took - waited <= limit + SCREENSHOT_MARGIN_SEC, (took, waited)
    assert grown_mib <= framebuffer_mib + SLACK_MIB, grown_mib


def test_png_passes_pngcheck(fake, tmp_path):
    if shutil.which("pngcheck") is None:
        missing("pngcheck is not installed")
    pixels = [((x * 7) % 256, (y * 13) % 256, (x * y) % 256) for y in range(40) for x in range(64)]
    c = connect(fake, {"handshake": handshake(64, 40), "responses": [[send(update(raw(0, 0, 64, 40, pixels)))]]})
    path = tmp_path / "shot.png"
    path.write_bytes(c.screenshot_png(ANSWERED_SEC))
    out = subprocess.run(["pngcheck", "-v", str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "64 x 40 image, 32-bit RGB+alpha, non-interlaced" in out.stdout


# -- input ------------------------------------------------------------------------------


@pytest.fixture
def desk(fake):
    return connect(fake, {"handshake": handshake(1920, 1080)})


def pointer(fake, count):
    return [(m["mask"], m["x"], m["y"]) for m in messages(fake, ("pointer",), count)]


def keys(fake, count):
    return [(m["down"], m["key"]) for m in messages(fake, ("key",), count)]


def test_pointer_sequences(fake, desk):
    desk.move_mouse(1919, 1079)
    desk.mouse_press()                    # left at the current position
    desk.move_mouse(10, 10)               # a drag: the held button goes along
    desk.mouse_press("RIGHT")
    desk.mouse_release("left", 5, 6)
    desk.mouse_release("right")
    desk.click("middle", 7, 8)
    desk.click()
    desk.scroll(3)
    desk.scroll(-2, 1, 2)
    desk.scroll(0)
    desk.scroll(0, 3, 4)
    desk.move_mouse(y=7, x=5)
    desk.move_mouse(True, 2)
    expected = [
        (0, 1919, 1079), (1, 1919, 1079), (1, 10, 10), (5, 10, 10), (5, 5, 6), (4, 5, 6), (0, 5, 6),
        (0, 7, 8), (2, 7, 8), (0, 7, 8),
        (1, 7, 8), (0, 7, 8),
        (8, 7, 8), (0, 7, 8), (8, 7, 8), (0, 7, 8), (8, 7, 8), (0, 7, 8),
        (0, 1, 2), (16, 1, 2), (0, 1, 2), (16, 1, 2), (0, 1, 2),
        (0, 3, 4),
        (0, 5, 7), (0, 1, 2),
    ]
    assert pointer(fake, len(expected)) == expected


def test_double_click_pauses_between_clicks(fake, desk):
    start = time.monotonic()
    desk.double_click("left", 100, 200, delay_ms=300)
    took = time.monotonic() - start
    desk.double_click(delay_ms=0)
    events = messages(fake, ("pointer",), 9)
    assert [(m["mask"], m["x"], m["y"]) for m in events] == [
        (0, 100, 200), (1, 100, 200), (0, 100, 200), (1, 100, 200), (0, 100, 200),
        (1, 100, 200), (0, 100, 200), (1, 100, 200), (0, 100, 200)]
    assert took >= 0.3, took
    release, press = events[2], events[3]
    if release["t"] < press["arrived"]:
        # The fake read the first click's end before the second press came,
        # so the kernel's stamps tell the gap. Nagle's algorithm (kept on)
        # holds the first click's small messages back for the fake's delayed
        # acknowledgement, some 40 ms on loopback, while the second press goes
        # out at once: the tolerance covers it. Without the pause the gap is ~0.
        assert press["arrived"] - release["arrived"] >= 0.2
    # Otherwise a fake kept off the cores (make stress) read both at once,
    # and the call's own length above is all that shows the pause.


@pytest.mark.parametrize("call,text", [
    (lambda d: d.move_mouse(1920, 0), "mouse x coordinate 1920 is outside desktop width 1920"),
    (lambda d: d.move_mouse(5000, 5000), "mouse x coordinate 5000 is outside desktop width 1920"),
    (lambda d: d.move_mouse(0, 1080), "mouse y coordinate 1080 is outside desktop height 1080"),
    (lambda d: d.move_mouse(65535, 0), "mouse x coordinate 65535 is outside desktop width 1920"),
    (lambda d: d.mouse_press("bogus", x=10), "desktop pointer actions require both x and y when specifying coordinates"),
    (lambda d: d.click(" left"), "unsupported mouse button ` left`; expected left, middle, or right"),
    (lambda d: d.key_down(""), "desktop key name cannot be empty"),
    (lambda d: d.key_down("   "), "desktop key name cannot be empty"),
    (lambda d: d.key_up("f13"), "unsupported desktop key `f13`"),
    (lambda d: d.key_up(" F0 "), "unsupported desktop key `F0`"),
    (lambda d: d.key_up("f-1"), "unsupported desktop key `f-1`"),
    (lambda d: d.key_up("Return"), "unsupported desktop key `Return`"),
    (lambda d: d.key_down("\x07"), "unsupported control character U+0007 for desktop typing"),
    (lambda d: d.press([]), "desktop press requires at least one key"),
    (lambda d: d.press(["ctrl", "nope", "k"]), "unsupported desktop key `nope`"),
    (lambda d: d.type_text("\x7f"), "unsupported control character U+007F for desktop typing"),
])
def test_input_refusals_send_nothing(fake, desk, call, text):
    assert raised(call, desk) == internal(text)
    desk.key_down("a")  # a marker: everything before it has arrived
    assert [m["type"] for m in messages(fake, ("pointer", "key"), 1)] == ["key"]


def test_bad_button_with_coordinates_moves_first(fake, desk):
    assert raised(desk.click, "Wheel", 10, 10) == internal(
        "unsupported mouse button `wheel`; expected left, middle, or right")
    assert pointer(fake, 1) == [(0, 10, 10)]


def keysymdef():
    """XK_ names and values from the X11 header."""
    with open("/usr/include/X11/keysymdef.h") as f:
        return {m.group(1): int(m.group(2), 16)
                for m in re.finditer(r"#define XK_(\w+)\s+0x([0-9a-fA-F]+)", f.read())}


NAMED = {"enter": "Return", "tab": "Tab", "escape": "Escape", "backspace": "BackSpace",
         "delete": "Delete", "space": "space", "up": "Up", "down": "Down", "left": "Left",
         "right": "Right", "home": "Home", "end": "End", "page_up": "Page_Up",
         "page_down": "Page_Down", "shift": "Shift_L", "ctrl": "Control_L", "control": "Control_L",
         "alt": "Alt_L", "meta": "Meta_L", **{f"f{n}": f"F{n}" for n in range(1, 13)}}


def test_key_names_match_x11(fake, desk):
    try:
        table = keysymdef()
    except FileNotFoundError:
        missing("/usr/include/X11/keysymdef.h is missing (x11proto-dev)")
    names = list(NAMED)
    spelled = [" Enter ", "TAB", "f01", "f+5"]
    for n in names + spelled:
        desk.key_down(n)
    got = [k for _, k in keys(fake, len(names) + len(spelled))]
    assert got[:len(names)] == [table[NAMED[n]] for n in names]
    assert got[len(names):] == [table["Return"], table["Tab"], table["F1"], table["F5"]]


@pytest.mark.parametrize("key,keysym", [
    ("a", 0x61), ("A", 0x41), (" z ", 0x7A), ("\u00e9", 0x010000E9), ("\b", 0xFF08),
    ("\u0080", 0x01000080), ("\U0001F600", 0x0101F600),
])
def test_single_characters(fake, desk, key, keysym):
    # U+0085 would be trimmed: it is Unicode white space.
    desk.key_up(key)
    assert keys(fake, 1) == [(0, keysym)]


def test_press_and_type(fake, desk):
    desk.press(["ctrl", "shift", "k"])
    desk.press(("alt",))
    desk.type_text("Hi\n")
    desk.type_text("\r\n\t ")
    desk.type_text("")
    with pytest.raises(Error) as e:
        desk.type_text("ab\x01c")
    assert e.value.args == internal("unsupported control character U+0001 for desktop typing")
    expected = [(1, 0xFFE3), (1, 0xFFE1), (1, 0x6B), (0, 0x6B), (0, 0xFFE1), (0, 0xFFE3),
                (1, 0xFFE9), (0, 0xFFE9),
                (1, 0x48), (0, 0x48), (1, 0x69), (0, 0x69), (1, 0xFF0D), (0, 0xFF0D),
                (1, 0xFF0D), (0, 0xFF0D), (1, 0xFF0D), (0, 0xFF0D), (1, 0xFF09), (0, 0xFF09),
                (1, 0x20), (0, 0x20),
                (1, 0x61), (0, 0x61), (1, 0x62), (0, 0x62)]
    assert keys(fake, len(expected)) == expected


def test_each_event_is_its_own_message(fake, desk):
    desk.click()
    desk.key_down("x")
    log = fake.wait_for(lambda log: len([m for m in tunnel(fake, log)["messages"] if m["type"] == "key"]) == 1)
    frames = [f for f in tunnel(fake, log)["frames"] if f["opcode"] == 2]
    assert [f["length"] for f in frames[-3:]] == [6, 6, 8]


# -- arguments ------------------------------------------------------------------------------


@pytest.mark.parametrize("call,exc,text", [
    (lambda d: d.move_mouse(1), TypeError, None),
    (lambda d: d.move_mouse(None, 1), TypeError, "argument 'x': "),
    (lambda d: d.move_mouse(1.0, 1), TypeError, "argument 'x': "),
    (lambda d: d.move_mouse(65536, 1), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: d.move_mouse(-1, 1), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: d.mouse_press(button=None), TypeError, "argument 'button': 'None' is not an instance of 'str'"),
    (lambda d: d.double_click(delay_ms=-1), OverflowError, None),
    (lambda d: d.double_click(delay_ms=None), TypeError, "argument 'delay_ms': "),
    (lambda d: d.double_click(delay_ms=2.5), TypeError, "argument 'delay_ms': "),
    (lambda d: d.double_click(1, delay_ms=-1), TypeError, "argument 'button': "),
    (lambda d: d.scroll(2147483648), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: d.key_up(13), TypeError, "argument 'key': 'int' object is not an instance of 'str'"),
    (lambda d: d.press("ctrl"), TypeError, "argument 'keys': "),
    (lambda d: d.press({"ctrl"}), TypeError, "argument 'keys': 'set' object is not an instance of 'Sequence'"),
    (lambda d: d.press(["ctrl", 3]), TypeError, "argument 'keys': 'int' object is not an instance of 'str'"),
    (lambda d: d.type_text(5), TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
    (lambda d: d.type_text("\ud800"), UnicodeEncodeError, None),
    (lambda d: d.screenshot_png(), TypeError, None),
    (lambda d: d.screenshot_png("1"), TypeError, "argument 'timeout_sec': "),
    (lambda d: d.screenshot_png(timeout_sec=None), TypeError, "argument 'timeout_sec': "),
])
def test_argument_refusals(fake, desk, call, exc, text):
    with pytest.raises(exc) as e:
        call(desk)
    if text is not None:
        assert str(e.value).startswith(text)
    desk.key_down("a")
    assert [m["type"] for m in messages(fake, ("pointer", "key"), 1)] == ["key"]


@pytest.mark.parametrize("value", [0, -1, float("nan"), float("inf"), 1e30])
def test_screenshot_time_out_must_be_positive_and_finite(desk, value):
    with pytest.raises(Error) as e:
        desk.screenshot_png(timeout_sec=value)
    assert e.value.args == ("sdk_usage", None, "timeout_sec must be a positive finite number")


def test_scroll_extremes_are_accepted(fake, desk):
    desk.scroll(0)  # nothing sent
    desk.double_click(delay_ms=0)
    assert len(pointer(fake, 4)) == 4


def test_width_and_height_are_read_only(desk):
    with pytest.raises(AttributeError):
        desk.width = 3
    with pytest.raises(AttributeError):
        desk.height = 3
    assert (type(desk.width), type(desk.height)) == (int, int)
    assert (Client.width.__doc__, Client.height.__doc__) == (None, None)


# -- construction and close ---------------------------------------------------------------


@pytest.mark.parametrize("kwargs,expected", [
    ({"connect_timeout_sec": 0}, ("sdk_usage", None, "connect_timeout_sec must be a positive finite number")),
    ({"connect_timeout_sec": float("nan")}, ("sdk_usage", None, "connect_timeout_sec must be a positive finite number")),
])
def test_constructor_time_out_checked_after_the_url(fake, kwargs, expected):
    fake.script({})
    with pytest.raises(Error) as e:
        Client(fake.url, "sbx-1", **kwargs)
    assert e.value.args == expected
    assert fake.log()["requests"] == []
    with pytest.raises(Error) as e:
        Client("http://", "sbx-1", **kwargs)
    assert e.value.args[0] == "internal"
    assert e.value.args[2].startswith("Client error: invalid proxy url `http://`: ")


@pytest.mark.parametrize("kwargs,exc", [
    ({"port": 65536}, OverflowError), ({"port": -1}, OverflowError), ({"port": 5901.0}, TypeError),
    ({"shared": 1}, TypeError), ({"connect_timeout_sec": None}, TypeError), ({"password": 3}, TypeError),
])
def test_constructor_argument_types(kwargs, exc):
    with pytest.raises(exc):
        Client("http://127.0.0.1:1", "sbx-1", **kwargs)


def test_shared_flag_and_scope(fake):
    connect(fake, {"handshake": handshake()}, shared=False, organization_id="o")
    t = tunnel(fake)
    assert t["reads"][-1] == "00"
    [up] = [r for r in fake.log()["requests"] if r["target"].startswith("/api/v1/tunnels")]
    assert [n for n, _ in up["headers"]][5:] == []  # one of the two scope ids sets neither


def test_close_sends_one_close_frame(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [[send(update())]]})
    c.close()
    log = fake.wait_for(lambda log: any(f["opcode"] == 8 for f in tunnel(fake, log)["frames"]))
    closes = [f for f in tunnel(fake, log)["frames"] if f["opcode"] == 8]
    assert closes == [dict(closes[0], payload="", length=0)]
    for call in (lambda: c.screenshot_png(1), lambda: c.click(), c.close):
        args = raised(call)
        assert args[0:2] == ("internal", None)
        assert args[2].startswith("Client error: desktop tunnel websocket error: ")
    assert (c.width, c.height) == (4, 2)


def test_dropping_the_object_ends_the_connection_without_close(fake):
    c = connect(fake, {"handshake": handshake()})
    watch = Stopwatch()
    del c
    gc.collect()
    # Under make stress's hog this took 5 s of waiting for a core. A drop
    # that sent a close and waited for the reply, which this fake never
    # sends, also fails below on the frame it sent.
    took, waited = watch.read()
    assert took - waited < 1, (took, waited)
    log = fake.wait_for(lambda log: tunnel(fake, log)["ended"] is not None)
    assert not any(f["opcode"] == 8 for f in tunnel(fake, log)["frames"])


def test_a_forked_child_leaves_the_inherited_session_alone(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [[send(update(solid(0, 0, 4, 2, (5, 5, 5))))]]})
    inherited = internal("desktop session was opened before fork; make a new client in this process")

    def child():
        nonlocal c
        seen = [raised(c.screenshot_png, 2), raised(c.click, "left", 1, 1), raised(c.press, ["a"]),
                raised(lambda: c.width), c.close()]
        c = None  # the child's release
        gc.collect()
        return repr(seen)

    # A hang in the child (it kept the interpreter lock) is the fault: killed then.
    assert run_in_child(child, timeout=ANSWERED_SEC) == repr([inherited] * 4 + [None])
    # The child sent nothing on the tunnel it shares with this process.
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    assert rows[0][0] == (5, 5, 5, 255)
    log = fake.log()
    assert [f["opcode"] for f in tunnel(fake, log)["frames"]].count(8) == 0
    assert [m["type"] for m in tunnel(fake, log)["messages"]][2:] == ["request"]
    assert (c.width, c.height) == (4, 2)


def test_huge_time_outs_mean_no_deadline(fake):
    c = connect(fake, {"handshake": handshake(), "responses": [[send(update(solid(0, 0, 4, 2, (2, 2, 2))))]]},
                connect_timeout_sec=1e18)
    _, _, rows = decode_png(c.screenshot_png(1.8e19))
    assert rows[0][0] == (2, 2, 2, 255)


def test_proxy_userinfo_stays_out_of_errors(fake):
    fake.script({"probe": {"fail": 10 ** 6}})
    with pytest.raises(Error) as e:
        Client(f"http://user:pw-XYZ@127.0.0.1:{fake.port}/", "sbx-1", connect_timeout_sec=0.3)
    assert e.value.args == internal("timed out while connecting desktop session after 0.30s")
    assert "pw-XYZ" not in str(e.value)


def test_awaitables_finish_while_a_desktop_call_holds_the_lock(fake):
    """An awaitable's result reaches Python through the lane, which needs the
    interpreter lock that the desktop call keeps; neither may wait on the other."""
    import asyncio
    import threading

    c = connect(fake, {"handshake": handshake(), "responses": [
        [{"sleep": 0.5}, send(update(solid(0, 0, 4, 2, (6, 6, 6))))]]})
    proxy = _cloud_sdk.CloudSandboxProxyClient(fake.url, "sbx-1")
    outcomes = []

    async def many():
        for _ in range(20):
            try:
                await proxy.health_json_async()
                outcomes.append("ok")
            except Exception as e:  # the fake has no health route
                outcomes.append(type(e).__name__)

    t = threading.Thread(target=lambda: asyncio.run(many()))
    t.start()
    _, _, rows = decode_png(c.screenshot_png(ANSWERED_SEC))
    t.join(20)
    assert not t.is_alive()
    assert rows[0][0] == (6, 6, 6, 255)
    assert len(outcomes) == 20
