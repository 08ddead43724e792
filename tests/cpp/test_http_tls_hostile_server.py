"""A hostile HTTPS server on 127.0.0.1 for the engine's TLS tests.

Prints the port once it accepts connections and serves until stdin closes.
The request's path names what the server does after the request, as
/CASE/SECONDS (SECONDS: how long a flood or a trickle lasts). HTTP/2 answers
are frames written by hand after the request is read (the h2 package reads
the client's preface and request); HTTP/1.1 answers are raw bytes.

With the arguments `hello_flood SECONDS HONEST` it answers the ClientHello of
every connection after the first HONEST ones with TLS HelloRequest records for
SECONDS, before any certificate, whatever the client makes of them, and prints
"flood" as each flood starts. The honest ones complete their handshake and
answer one request with the event stream of a run that exited 0 (a desktop's
port probe).
"""
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import hpack

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9)
END_STREAM, END_HEADERS = 0x1, 0x4
BODY = b"x" * 1000


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def head(status=200, extra=()):
    # no-store: the agent's resolve step reads on into the body
    return hpack.Encoder().encode([(":status", str(status)), ("cache-control", "no-store")] + list(extra))


def flood(conn, piece, seconds):
    """Writes `piece` over and over, reading what the client sends between."""
    burst = piece * max(1, 65536 // len(piece))
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        conn.sendall(burst)
        conn.settimeout(0)
        try:
            while conn.recv(65536):
                pass
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        finally:
            conn.settimeout(None)


def quiet(conn, seconds=30):
    """Keeps the connection open and silent until the client closes it."""
    conn.settimeout(seconds)
    try:
        while conn.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def answer_h2(conn, case, seconds):
    hd = frame(HEADERS, END_HEADERS, 1, head())
    with_length = frame(HEADERS, END_HEADERS, 1, head(200, [("content-length", "2000")]))
    if case == "window_update":
        flood(conn, frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)), seconds)
    elif case == "unknown_type":
        flood(conn, frame(0xFA, 0, 0, b"\0" * 8), seconds)
    elif case == "priority":
        flood(conn, frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 15)), seconds)
    elif case == "empty_data":
        conn.sendall(hd)
        flood(conn, frame(DATA, 0, 1), seconds)
    elif case == "ping":
        flood(conn, frame(PING, 0, 0, b"\0" * 8), seconds)
    elif case == "settings":
        flood(conn, frame(SETTINGS, 0, 0), seconds)
    elif case == "rst_flood":
        flood(conn, frame(RST_STREAM, 0, 1, struct.pack(">I", 0)), seconds)
    elif case == "continuation":
        conn.sendall(frame(HEADERS, 0, 1, head()))
        flood(conn, frame(CONTINUATION, 0, 1, hpack.Encoder().encode([("x-a", "b" * 64)])), seconds)
    elif case == "big_header":
        block = head(200, [("x-big", "v" * (2 << 20))])
        parts = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        out = frame(HEADERS, 0, 1, parts[0])
        for i, p in enumerate(parts[1:], 1):
            out += frame(CONTINUATION, END_HEADERS if i == len(parts) - 1 else 0, 1, p)
        conn.sendall(out)
    elif case == "push_promise":
        conn.sendall(frame(PUSH_PROMISE, END_HEADERS, 1, struct.pack(">I", 2) +
                           hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"),
                                                   (":authority", "127.0.0.1"), (":path", "/p")])))
    elif case == "server_stream":
        conn.sendall(frame(HEADERS, END_HEADERS, 2, head()))
    elif case == "goaway_mid_body":
        conn.sendall(with_length + frame(DATA, 0, 1, BODY) + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)))
        conn.close()
        return
    elif case == "fin_mid_body":
        conn.sendall(with_length + frame(DATA, 0, 1, BODY))
        conn.close()
        return
    elif case == "end_stream_short":
        conn.sendall(with_length + frame(DATA, END_STREAM, 1, BODY))
    elif case in ("rst_no_error", "rst_no_error_length"):
        conn.sendall((hd if case == "rst_no_error" else with_length) + frame(DATA, 0, 1, BODY))
        time.sleep(0.2)  # the client has taken the body's first bytes
        conn.sendall(frame(RST_STREAM, 0, 1, struct.pack(">I", 0)))
    elif case == "trickle":
        conn.sendall(hd + frame(DATA, 0, 1, BODY)[:9])
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            conn.sendall(b"x")
            time.sleep(0.1)
    elif case == "whole":
        conn.sendall(hd + frame(DATA, END_STREAM, 1, BODY))
    # "silence", "window" (the request body's window is never opened) and
    # every flood end here: the connection stays open and says nothing.
    quiet(conn)


def answer_h1(conn, case, seconds):
    if case == "late":
        time.sleep(seconds)
        case = "whole"
    if case == "silence":
        quiet(conn)
        return
    if case == "fin_no_close_notify" or case == "close_notify":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + BODY)
    elif case == "length_fin":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" + BODY)
    elif case == "chunked_fin":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                     BODY + b"\r\n")
    elif case == "whole":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + BODY)
        quiet(conn)
        return
    if case == "close_notify":
        conn.unwrap().close()
    else:
        # The TCP connection ends without the TLS close_notify.
        conn.shutdown(socket.SHUT_RDWR)
        conn.close()


# A request is read whole, body and all, before it is answered, as the
# daemon does: a client need not take an answer to a request it has not
# finished sending for a success. The window for a body is never opened
# beyond its first 64 KiB ("window" depends on that).
def read_h2_request(conn):
    h2conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    h2conn.initiate_connection()
    conn.sendall(h2conn.data_to_send())
    path = None
    while True:
        data = conn.recv(65536)
        if not data:
            return None
        for event in h2conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                path = dict(event.headers)[":path"]
            elif isinstance(event, h2.events.StreamEnded) and path is not None:
                conn.sendall(h2conn.data_to_send())
                return path
        conn.sendall(h2conn.data_to_send())


def read_h1_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        got = conn.recv(65536)
        if not got:
            return None
        data += got
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    left = int(length.group(1)) - len(body) if length else 0
    while left > 0:
        got = conn.recv(min(left, 65536))
        if not got:
            return None
        left -= len(got)
    return head.split(b" ", 2)[1].decode()


def serve(context, raw):
    try:
        conn = context.wrap_socket(raw, server_side=True)
        h2 = conn.selected_alpn_protocol() == "h2"
        path = read_h2_request(conn) if h2 else read_h1_request(conn)
        if path is None:
            return
        parts = path.strip("/").split("/")
        case, seconds = parts[0], float(parts[1]) if len(parts) > 1 else 0.0
        if h2:
            answer_h2(conn, case, seconds)
        else:
            answer_h1(conn, case, seconds)
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()


# An empty HelloRequest in a record of its own: a client amid its handshake
# skips it and reads the next record.
HELLO_REQUEST = b"\x16\x03\x03\x00\x04" + b"\x00\x00\x00\x00"
PROBE_EVENTS = b'data: {"pid": 7}\n\ndata: {"exit_code": 0, "signal": null, "oom_killed": false}\n\n'
print_lock = threading.Lock()


def answer_probe(context, raw):
    conn = context.wrap_socket(raw, server_side=True)
    if conn.selected_alpn_protocol() == "h2":
        if read_h2_request(conn) is None:
            return
        conn.sendall(frame(HEADERS, END_HEADERS, 1, head(200, [("content-type", "text/event-stream")])) +
                     frame(DATA, END_STREAM, 1, PROBE_EVENTS))
    else:
        if read_h1_request(conn) is None:
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: %d\r\n\r\n%s" %
                     (len(PROBE_EVENTS), PROBE_EVENTS))
    quiet(conn)


def hello_flood(raw, seconds):
    if not raw.recv(65536):  # the ClientHello, or its start
        return
    burst = HELLO_REQUEST * (65536 // len(HELLO_REQUEST))
    raw.sendall(burst)  # more than the client reads before it is well into them
    with print_lock:
        print("flood", flush=True)
    flood(raw, HELLO_REQUEST, seconds)
    quiet(raw)


def serve_hello_flood(context, raw, seconds, honest):
    try:
        if honest:
            answer_probe(context, raw)
        else:
            hello_flood(raw, seconds)
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()


def main():
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "tls")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(data, "server.pem"), os.path.join(data, "server.key"))
    context.set_alpn_protocols(["h2", "http/1.1"])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    accepted = 0
    while True:
        raw, _ = listener.accept()
        if sys.argv[1:2] == ["hello_flood"]:
            accepted += 1
            args = (context, raw, float(sys.argv[2]), accepted <= int(sys.argv[3]))
            threading.Thread(target=serve_hello_flood, args=args, daemon=True).start()
        else:
            threading.Thread(target=serve, args=(context, raw), daemon=True).start()


main()
