"""Serves an ASGI app over HTTPS (HTTP/2 and HTTP/1.1 by ALPN) on 127.0.0.1
with the committed test certificate: prints the port once it accepts
connections and serves until stdin closes."""
import asyncio
import os
import socket
import sys

from hypercorn.asyncio import serve
from hypercorn.config import Config


async def _main(app):
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "tls")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    config = Config()
    config.bind = ["127.0.0.1:%d" % port]
    config.certfile = os.path.join(data, "server.pem")
    config.keyfile = os.path.join(data, "server.key")
    config.alpn_protocols = ["h2", "http/1.1"]
    config.accesslog = None
    config.errorlog = None
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not sys.stdin.read(1) else None)
    task = asyncio.create_task(serve(app, config, shutdown_trigger=stop.wait))
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            break
        except OSError:
            await asyncio.sleep(0.05)
    print(port, flush=True)
    await task


def run(app):
    asyncio.run(_main(app))
