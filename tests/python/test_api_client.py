"""CloudApiClient's constructor and its local methods: argument binding and
conversion, the errors of the transport build, `endpoint_url` and `close`."""
import pytest

from _cloud_sdk import CloudApiClient, CloudApiClientError

URL = "http://127.0.0.1:9"


@pytest.mark.parametrize("call,message", [
    (lambda: CloudApiClient(),
     "CloudApiClient.__new__() missing 1 required positional argument: 'api_url'"),
    (lambda: CloudApiClient(1), "argument 'api_url': 'int' object is not an instance of 'str'"),
    (lambda: CloudApiClient(None), "argument 'api_url': 'None' is not an instance of 'str'"),
    (lambda: CloudApiClient(URL, b"k"),
     "argument 'api_key': 'bytes' object is not an instance of 'str'"),
    (lambda: CloudApiClient(URL, namespace=3),
     "argument 'namespace': 'int' object is not an instance of 'str'"),
    (lambda: CloudApiClient(URL, user_agent=1.5),
     "argument 'user_agent': 'float' object is not an instance of 'str'"),
    (lambda: CloudApiClient(URL, nope=1),
     "CloudApiClient.__new__() got an unexpected keyword argument 'nope'"),
    (lambda: CloudApiClient(URL, None, None, None, None, None, None),
     "CloudApiClient.__new__() takes from 1 to 6 positional arguments but 7 were given"),
    (lambda: CloudApiClient(URL, api_url=URL),
     "CloudApiClient.__new__() got multiple values for argument 'api_url'"),
])
def test_constructor_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_constructor_converts_in_signature_order():
    # api_url is converted first, so its error wins over a later one.
    with pytest.raises(TypeError, match="argument 'api_url'"):
        CloudApiClient(1, user_agent=2)
    with pytest.raises(UnicodeEncodeError):
        CloudApiClient(URL, "\ud800")


@pytest.mark.parametrize("kwargs", [
    {"api_key": "a\nb"}, {"api_key": "a\rb"}, {"api_key": "\x00"}, {"api_key": "\x7f"},
    {"organization_id": "o\n", "project_id": "p"}, {"organization_id": "o", "project_id": "p\x1f"},
])
def test_control_bytes_in_header_arguments(kwargs):
    with pytest.raises(CloudApiClientError) as info:
        CloudApiClient(URL, **kwargs)
    assert info.value.args == ("internal", None, "Invalid header value: failed to parse header value")


def test_user_agent_with_control_byte_fails_the_client_build():
    with pytest.raises(CloudApiClientError) as info:
        CloudApiClient(URL, user_agent="ua\n")
    assert info.value.args == ("internal", None, "builder error: invalid User-Agent header value")


@pytest.mark.parametrize("kwargs", [
    {"api_key": "a\tb"}, {"api_key": "caf\u00e9"}, {"organization_id": "o\n"},
    {"project_id": "p\n"}, {"namespace": ""}, {"namespace": "team a/b"}, {"user_agent": "x\t\u00ff"},
])
def test_accepted_constructor_arguments(kwargs):
    # A lone organization_id or project_id is dropped, so its value is never checked.
    assert CloudApiClient(URL, **kwargs).close() is None


def test_not_a_url_is_accepted():
    assert CloudApiClient("the text not a url").endpoint_url("x") == "the text not a url/x"


@pytest.mark.parametrize("api_url,endpoint,expected", [
    ("https://api.example.com", "v1/x", "https://api.example.com/v1/x"),
    ("https://api.example.com/", "v1/x", "https://api.example.com/v1/x"),
    ("https://api.example.com///", "v1/x/", "https://api.example.com/v1/x/"),
    ("https://api.example.com", "/x", "https://api.example.com//x"),
    ("https://api.example.com", "", "https://api.example.com/"),
    ("https://API.Example.com:8443/v1/", "a b?c=%", "https://API.Example.com:8443/v1/a b?c=%"),
    ("http://localhost:8900/", "\u00e9", "http://localhost:8900/\u00e9"),
    ("http://127.1:8900", "x", "http://127.1:8900/x"),
    ("http://[::1]:8900/", "x", "http://[::1]:8900/x"),
    ("https://api.ex\u00e4mple.com/", "x", "https://api.ex\u00e4mple.com/x"),
    ("", "x", "/x"),
    ("/", "x", "/x"),
])
def test_endpoint_url(api_url, endpoint, expected):
    assert CloudApiClient(api_url).endpoint_url(endpoint) == expected
    assert CloudApiClient(api_url).endpoint_url(endpoint=endpoint) == expected


@pytest.mark.parametrize("call,error,message", [
    (lambda c: c.endpoint_url(), TypeError,
     "CloudApiClient.endpoint_url() missing 1 required positional argument: 'endpoint'"),
    (lambda c: c.endpoint_url(None), TypeError,
     "argument 'endpoint': 'None' is not an instance of 'str'"),
    (lambda c: c.endpoint_url(b"x"), TypeError,
     "argument 'endpoint': 'bytes' object is not an instance of 'str'"),
    (lambda c: c.endpoint_url("x", "y"), TypeError,
     "CloudApiClient.endpoint_url() takes 1 positional arguments but 2 were given"),
])
def test_endpoint_url_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call(CloudApiClient(URL))
    assert str(info.value) == message


def test_endpoint_url_of_a_str_subclass():
    class Text(str):
        pass
    assert CloudApiClient(Text(URL)).endpoint_url(Text("e")) == URL + "/e"


def test_close_changes_nothing():
    client = CloudApiClient(URL + "/")
    assert client.close() is None
    assert client.close() is None
    assert client.endpoint_url("a") == URL + "/a"
    with pytest.raises(TypeError):
        client.close(1)
