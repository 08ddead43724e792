"""Helpers of the CloudApiClient suites: a client of the fake, its one
request, the retry notices written on descriptor 2, and multipart bodies
parsed back by the standard library."""
import email.parser
import email.policy
import re

from _cloud_sdk import CloudApiClient

NOTICE = re.compile(r"^Retrying Core cloud API request after (\d+\.\d\d) seconds\. "
                    r"Retry count: (\d+)\. Retryable exception: (.*)$")


def client(fake, **kwargs):
    return CloudApiClient(fake.base_url, **kwargs)


def only_request(fake):
    (req,) = fake.requests()
    return req


def notices(capfd):
    """(delay, count, error text) of every line captured on descriptor 2,
    each of which must be a retry notice."""
    lines = [l for l in capfd.readouterr().err.splitlines() if l]
    parsed = [NOTICE.match(l) for l in lines]
    assert all(parsed), lines
    return [(m.group(1), int(m.group(2)), m.group(3)) for m in parsed]


def form_parts(req):
    """The multipart body parsed back by the standard library, part by part."""
    ctype = req.header("Content-Type")
    assert ctype.startswith("multipart/form-data; boundary=")
    assert int(req.header("Content-Length")) == len(req.body)
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + req.body)
    assert message.is_multipart()
    assert not message.defects
    parts = []
    for part in message.iter_parts():
        assert part.get_content_disposition() == "form-data"
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_param("filename", header="content-disposition"),
            "content_type": part["Content-Type"],
            "headers": [k.lower() for k in part.keys()],
            "data": part.get_payload(decode=True),
        })
    return ctype.split("boundary=", 1)[1], parts
