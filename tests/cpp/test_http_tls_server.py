"""HTTPS (HTTP/2 and HTTP/1.1 by ALPN) on 127.0.0.1 for the engine's TLS test.

Prints the port once it accepts connections and serves until stdin closes.
Every answer's body is the HTTP version the request arrived with; its status
is 200, or CODE for the path /status/CODE.
"""
import tls_asgi


async def app(scope, receive, send):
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
