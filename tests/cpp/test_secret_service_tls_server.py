"""A Secret Service over HTTPS on 127.0.0.1 for the agent's resolve test.

Prints the port once it accepts connections and serves until stdin closes.
POST /workload/v1/resolve answers 200 with one resolved value only when the
request's signature verifies (Python's cryptography) over the canonical text
against the public key it names, and its timestamp is within five minutes;
otherwise 401. The grant id and the value come from argv.
"""
import base64
import json
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
import tls_asgi

GRANT, VERSION = sys.argv[1], sys.argv[2]


def unpadded(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verified(headers, body):
    try:
        token = headers["authorization"].removeprefix("Bearer ")
        stamp = headers["x-quillmarsh-workload-timestamp"]
        if headers["x-quillmarsh-workload-kind"] != "function-agent":
            return False
        if abs(int(stamp) - time.time() * 1000) > 300000:
            return False
        consumer = json.loads(body)["consumer_id"]
        key = ec.EllipticCurvePublicKey.from_encoded_point(
            ec.SECP256R1(), unpadded(headers["x-quillmarsh-workload-public-key"]))
        sig = unpadded(headers["x-quillmarsh-workload-signature"])
        text = "\n".join(["quillmarsh-secret-resolve-v1", "POST", "/workload/v1/resolve", stamp,
                          "function-agent", consumer, token])
        key.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
                   text.encode(), ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    headers = {k.decode().lower(): v.decode() for k, v in scope["headers"]}
    ok = scope["path"] == "/workload/v1/resolve" and verified(headers, body)
    answer = json.dumps({"grant_id": GRANT, "values": [
        {"secret_id": "s1", "version_id": VERSION, "purpose": "env", "target": "API_KEY", "value": "k1"}]}).encode()
    await send({"type": "http.response.start", "status": 200 if ok else 401,
                "headers": [(b"content-length", str(len(answer)).encode()), (b"cache-control", b"no-store")]})
    await send({"type": "http.response.body", "body": answer})


tls_asgi.run(app)
