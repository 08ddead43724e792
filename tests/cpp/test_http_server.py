"""Loopback HTTP/1.1 server for the engine's tests.

Listens on 127.0.0.1 and 127.0.0.2 (same port), prints the port on stdout
and serves until stdin closes. Requests are read raw so that tests can see
headers exactly as sent.

Routes:
  /echo                the raw request (head and body) as the body
  /redirect/N          302 to /redirect/N-1; /redirect/0 answers like /echo
  /hop?to=URL[&code=C][&size=S]
                       C (302 when not given) to URL, with S bytes of body
  /status/CODE         that status, empty body
  /hang                reads the request, never answers
  /stream?size=S       S bytes of body, written as fast as the peer reads
  /cut                 announces 1000 bytes, sends 100, closes
  /drop                reads the request whole, closes without answering
  /stats               lines "conn ID OPEN REQUESTS" (other connections), then
                       "streamed BYTES", "requests COUNT" (all but /stats),
                       "dropped COUNT" (requests to /drop)
"""
import socket
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()
connections = []  # dicts: id, open, requests
streamed = {"bytes": 0}
served = {"requests": 0}  # every request but /stats
dropped = {"requests": 0}


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = [l.split(b":", 1) for l in lines[1:]]
    length = 0
    chunked = False
    for h in headers:
        name = h[0].strip().lower()
        if name == b"content-length":
            length = int(h[1].strip())
        if name == b"transfer-encoding" and b"chunked" in h[1].lower():
            chunked = True
    if chunked:
        body = b""
        while True:
            while b"\r\n" not in rest:
                data = conn.recv(65536)
                if not data:
                    return None, b""
                rest += data
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                data = conn.recv(65536)
                if not data:
                    return None, b""
                rest += data
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
        raw = head + b"\r\n\r\n" + body
    else:
        while len(rest) < length:
            data = conn.recv(65536)
            if not data:
                return None, b""
            rest += data
        body, rest = rest[:length], rest[length:]
        raw = head + b"\r\n\r\n" + body
    target = lines[0].split(b" ")[1].decode()
    return (target, raw), rest


def respond(conn, status, body=b"", headers=()):
    out = b"HTTP/1.1 %d X\r\nContent-Length: %d\r\n" % (status, len(body))
    for k, v in headers:
        out += k.encode() + b": " + v.encode() + b"\r\n"
    conn.sendall(out + b"\r\n" + body)


def serve(conn, port):
    rec = {"id": len(connections), "open": True, "requests": 0}
    with lock:
        rec["id"] = len(connections)
        connections.append(rec)
    buf = b""
    try:
        while True:
            req, buf = read_request(conn, buf)
            if req is None:
                return
            with lock:
                rec["requests"] += 1
            target, raw = req
            url = urllib.parse.urlsplit(target)
            path = url.path
            if path != "/stats":
                with lock:
                    served["requests"] += 1
            query = urllib.parse.parse_qs(url.query)
            if path == "/echo" or path == "/redirect/0":
                respond(conn, 200, raw, [("X-Test", "one"), ("x-test", "two")])
            elif path.startswith("/redirect/"):
                n = int(path.rsplit("/", 1)[1])
                respond(conn, 302, b"", [("Location", "/redirect/%d" % (n - 1))])
            elif path == "/hop":
                code = int(query.get("code", ["302"])[0])
                size = int(query.get("size", ["0"])[0])
                conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nLocation: %s\r\n\r\n"
                             % (code, size, query["to"][0].encode()))
                block = b"r" * 65536
                for at in range(0, size, len(block)):
                    conn.sendall(block[: min(len(block), size - at)])
            elif path.startswith("/status/"):
                respond(conn, int(path.rsplit("/", 1)[1]))
            elif path == "/hang":
                while conn.recv(65536):
                    pass
                return
            elif path == "/stream":
                size = int(query["size"][0])
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                block = b"x" * 65536
                sent = 0
                while sent < size:
                    n = conn.send(block[: min(len(block), size - sent)])
                    sent += n
                    with lock:
                        streamed["bytes"] += n
            elif path == "/cut":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"y" * 100)
                time.sleep(0.05)
                return
            elif path == "/drop":
                with lock:
                    dropped["requests"] += 1
                return
            elif path == "/stats":
                with lock:
                    lines = ["conn %d %d %d" % (c["id"], c["open"], c["requests"])
                             for c in connections if c is not rec]
                    lines.append("streamed %d" % streamed["bytes"])
                    lines.append("requests %d" % served["requests"])
                    lines.append("dropped %d" % dropped["requests"])
                respond(conn, 200, ("\n".join(lines) + "\n").encode())
            else:
                respond(conn, 404)
    except OSError:
        pass
    finally:
        with lock:
            rec["open"] = False
        conn.close()


def listen(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    return s


def accept_loop(s):
    while True:
        conn, _ = s.accept()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        threading.Thread(target=serve, args=(conn, None), daemon=True).start()


def main():
    for _ in range(20):
        first = listen("127.0.0.1", 0)
        port = first.getsockname()[1]
        try:
            second = listen("127.0.0.2", port)
            break
        except OSError:
            first.close()
    for s in (first, second):
        threading.Thread(target=accept_loop, args=(s,), daemon=True).start()
    print(port, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
