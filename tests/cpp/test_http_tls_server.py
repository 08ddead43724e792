"""HTTPS (HTTP/2 and HTTP/1.1 by ALPN) on 127.0.0.1 for the engine's TLS test.

Prints the port once it accepts connections and serves until stdin closes.
Every answer's body is the HTTP version the request arrived with; its status
is 200, or CODE for the path /status/CODE. A WebSocket gets each binary
message back.
"""
import tls_asgi


async def echo(receive, send):
    while True:
        event = await receive()
        if event["type"] == "websocket.connect":
            await send({"type": "websocket.accept"})
        elif event["type"] == "websocket.receive":
            await send({"type": "websocket.send", "bytes": event.get("bytes") or b""})
        else:
            return


async def app(scope, receive, send):
    if scope["type"] == "websocket":
        await echo(receive, send)
        return
    if scope["type"] != "http":
        return
    body = scope["http_version"].encode()
    status = 200
    if scope["path"].startswith("/status/"):
        status = int(scope["path"].rsplit("/", 1)[1])
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


tls_asgi.run(app)
