"""Argument binding, converters, checks and the exception shape of the bridge."""
import math
import threading

import pytest

import _cloud_sdk
from _cloud_sdk import CloudSandboxClient, CloudSandboxClientError

URL = "http://127.0.0.1:9"


@pytest.fixture
def sandbox():
    return CloudSandboxClient(URL)


BINDING_ERRORS = [
    (lambda c: c.get_sandbox_json(),
     "CloudSandboxClient.get_sandbox_json() missing 1 required positional argument: 'sandbox_id'"),
    (lambda c: c.detach_file_system(),
     "CloudSandboxClient.detach_file_system() missing 2 required positional arguments: 'sandbox_id' and 'mount_path'"),
    (lambda c: c.attach_file_system(read_only=True),
     "CloudSandboxClient.attach_file_system() missing 3 required positional arguments: 'sandbox_id', 'file_system_id', and 'mount_path'"),
    (lambda c: c.wait_for_sandbox("a", timeout_sec=-1.0),
     None),  # binds: reaches the body's check
    (lambda c: c.get_sandbox_json("a", "b"),
     "CloudSandboxClient.get_sandbox_json() takes 1 positional arguments but 2 were given"),
    (lambda c: c.copy_sandbox("a", 1, 2),
     "CloudSandboxClient.copy_sandbox() takes 2 positional arguments but 3 were given"),
    (lambda c: c.create_snapshot("a", "b", "c"),
     "CloudSandboxClient.create_snapshot() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda c: c.list_archived_sandboxes_json(1, 2, 3, 4),
     "CloudSandboxClient.list_archived_sandboxes_json() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda c: c.get_sandbox_json("a", sandbox_id="b"),
     "CloudSandboxClient.get_sandbox_json() got multiple values for argument 'sandbox_id'"),
    (lambda c: c.get_sandbox_json(sandbox="a"),
     "CloudSandboxClient.get_sandbox_json() got an unexpected keyword argument 'sandbox'"),
    (lambda c: CloudSandboxClient(),
     "CloudSandboxClient.__new__() missing 1 required positional argument: 'api_url'"),
    (lambda c: CloudSandboxClient(URL, api_token="x"),
     "CloudSandboxClient.__new__() got an unexpected keyword argument 'api_token'"),
    (lambda c: _cloud_sdk.validate_managed_name(),
     "validate_managed_name() missing 1 required positional argument: 'name'"),
    (lambda c: _cloud_sdk.validate_managed_name("a", "b"),
     "validate_managed_name() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_messages(sandbox, call, message):
    if message is None:
        with pytest.raises(CloudSandboxClientError):
            call(sandbox)
        return
    with pytest.raises(TypeError) as info:
        call(sandbox)
    assert str(info.value) == message
    assert type(info.value) is TypeError


def test_no_argument_methods_refuse_arguments(sandbox):
    with pytest.raises(TypeError):
        sandbox.list_sandboxes_json(1)
    with pytest.raises(TypeError):
        _cloud_sdk.CloudApiClient(URL).close(1)


def test_keyword_and_positional_bind_the_same(sandbox):
    # All reach the body (its snapshot type check), not a binding error.
    for call in (lambda: sandbox.create_snapshot("a", "full"),
                 lambda: sandbox.create_snapshot(sandbox_id="a", snapshot_type="full"),
                 lambda: sandbox.create_snapshot(snapshot_type="full", sandbox_id="a")):
        with pytest.raises(ValueError, match="invalid snapshot_type 'full'"):
            call()


class Text(str):
    pass


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


CONVERSIONS = [
    # (constructor call, expected exception type, expected message or None for success)
    (lambda: CloudSandboxClient(1), TypeError, "argument 'api_url': 'int' object is not an instance of 'str'"),
    (lambda: CloudSandboxClient(None), TypeError, "argument 'api_url': 'None' is not an instance of 'str'"),
    (lambda: CloudSandboxClient(b"x"), TypeError, "argument 'api_url': 'bytes' object is not an instance of 'str'"),
    (lambda: CloudSandboxClient(URL, api_key=3), TypeError, "argument 'api_key': 'int' object is not an instance of 'str'"),
    (lambda: CloudSandboxClient(Text(URL), api_key=None, namespace=Text("n")), None, None),
    (lambda: CloudSandboxClient("\udc80"), UnicodeEncodeError, None),
    (lambda: CloudSandboxClient(URL, request_timeout_sec="1"), TypeError, "argument 'request_timeout_sec': must be real number, not str"),
    (lambda: CloudSandboxClient(URL, request_timeout_sec=2), None, None),
    (lambda: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", shared=1), TypeError, "argument 'shared': 'int' object is not an instance of 'bool'"),
    (lambda: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", shared=None), TypeError, "argument 'shared': 'None' is not an instance of 'bool'"),
    # Accepted arguments reach the connect, which nothing answers here.
    (lambda: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", shared=False, connect_timeout_sec=1e-9), CloudSandboxClientError, None),
    (lambda: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", port=65536), OverflowError, "out of range integral type conversion attempted"),
    (lambda: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", port=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", port=2**70), OverflowError, None),
    (lambda: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", port=1.0), TypeError, "argument 'port': 'float' object cannot be interpreted as an integer"),
    (lambda: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", port=Index(5900), connect_timeout_sec=1e-9), CloudSandboxClientError, None),
    # Every argument is converted before the time-out is checked.
    (lambda: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", connect_timeout_sec=0, api_key=1), TypeError, "argument 'api_key': 'int' object is not an instance of 'str'"),
    (lambda: _cloud_sdk.FunctionAgentCore(URL, "t", heartbeat_interval_ms=-1), OverflowError, None),
    (lambda: _cloud_sdk.FunctionAgentCore(URL, "t", heartbeat_interval_ms=2**64), OverflowError, None),
    (lambda: _cloud_sdk.FunctionAgentCore(URL, "t", heartbeat_interval_ms=2**64 - 1, registration_attempts=1), None, None),
    (lambda: _cloud_sdk.FunctionAgentCore(URL, "t", max_outbox_events=Index(257), registration_attempts=1), None, None),
    (lambda: _cloud_sdk.FunctionAgentCore(URL, "t", max_outbox_events="7"), TypeError, "argument 'max_outbox_events': 'str' object cannot be interpreted as an integer"),
    # Converted in parameter order: the URL (13th) fails before the time-out (14th).
    (lambda: _cloud_sdk.FunctionAgentCore(URL, "t", secret_service_workload_url=1, credential_request_timeout_ms="x"), TypeError, "argument 'secret_service_workload_url': 'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("call,exc,message", CONVERSIONS)
def test_converters(call, exc, message):
    if exc is None:
        call()
        return
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


# The options the clients share, in each constructor's parameter order after
# its leading arguments (the desktop's time-out is short in case one is taken
# by mistake and it connects); a class's own text (namespace, routing_hint)
# sits between the scope and the user agent.
SHARED_OPTIONS = [
    (_cloud_sdk.CloudApiClient, (URL,), ["api_key", "organization_id", "project_id", "namespace", "user_agent"]),
    (CloudSandboxClient, (URL,),
     ["api_key", "organization_id", "project_id", "namespace", "user_agent", "request_timeout_sec"]),
    (_cloud_sdk.CloudSandboxProxyClient, (URL, "sb"),
     ["api_key", "organization_id", "project_id", "routing_hint", "user_agent", "request_timeout_sec"]),
    (_cloud_sdk.CloudSandboxDesktopClient, (URL, "sb", 5901, None, True, 1e-9),
     ["api_key", "organization_id", "project_id", "user_agent"]),
]


def bad_option(name):
    if name == "request_timeout_sec":
        return "x", f"argument '{name}': must be real number, not str"
    return 1, f"argument '{name}': 'int' object is not an instance of 'str'"


@pytest.mark.parametrize("cls,lead,names", SHARED_OPTIONS, ids=[row[0].__name__ for row in SHARED_OPTIONS])
def test_shared_options_are_read_at_their_own_places(cls, lead, names):
    for i, name in enumerate(names):
        value, message = bad_option(name)
        # By keyword, alone and with every later option bad too: each is read
        # from its own place, and the first in the signature is reported.
        for later in ([], names[i + 1:]):
            kwargs = {n: bad_option(n)[0] for n in later}
            kwargs[name] = value
            with pytest.raises(TypeError) as info:
                cls(*lead, **kwargs)
            assert str(info.value) == message, (name, later)
        # By position, with the options before it passed as None.
        with pytest.raises(TypeError) as info:
            cls(*lead, *([None] * i), value)
        assert str(info.value) == message, name


def test_argument_error_has_the_first_error_as_its_cause():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("nope") from inner

    with pytest.raises(TypeError) as info:
        _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", port=Bad())
    assert str(info.value) == "argument 'port': nope"
    first = info.value.__cause__
    assert type(first) is TypeError and str(first) == "nope"
    assert first.__traceback__ is not None
    # the first error keeps its own chain
    assert isinstance(first.__cause__, KeyError)
    with pytest.raises(TypeError) as info:
        CloudSandboxClient(URL, api_key=5)
    assert str(info.value) == "argument 'api_key': 'int' object is not an instance of 'str'"
    assert type(info.value.__cause__) is TypeError
    assert str(info.value.__cause__) == "'int' object is not an instance of 'str'"


def test_type_error_subclass_passes_unchanged():
    class MyTypeError(TypeError):
        pass

    class Bad:
        def __index__(self):
            raise MyTypeError("mine")

    with pytest.raises(MyTypeError, match="^mine$"):
        _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", port=Bad())


POSITIVE_SECONDS = [
    ("request_timeout_sec", lambda v: CloudSandboxClient(URL, request_timeout_sec=v)),
    ("request_timeout_sec", lambda v: _cloud_sdk.CloudSandboxProxyClient(URL, "sb", request_timeout_sec=v)),
    ("connect_timeout_sec", lambda v: _cloud_sdk.CloudSandboxDesktopClient(URL, "sb", connect_timeout_sec=v)),
]


@pytest.mark.parametrize("name,make", POSITIVE_SECONDS)
@pytest.mark.parametrize("value", [0.0, -0.0, -1.0, math.inf, -math.inf, math.nan, 2.0**64, 1e300])
def test_positive_seconds_refused(name, make, value):
    with pytest.raises(CloudSandboxClientError) as info:
        make(value)
    assert info.value.args == ("sdk_usage", None, f"{name} must be a positive finite number")


@pytest.mark.parametrize("name,make", POSITIVE_SECONDS[:2])
@pytest.mark.parametrize("value", [0.5, 1e-10, 2.0**63])
def test_positive_seconds_accepted(name, make, value):
    make(value)


@pytest.mark.parametrize("value,shown", [(0.05, "0.05"), (1e-10, "0.00")])
def test_desktop_connect_time_out_accepted(value, shown):
    # The desktop connects in its constructor: an accepted time-out is the one
    # its connect then runs out of (the largest are taken with a live desktop
    # in test_desktop_client.py).
    with pytest.raises(CloudSandboxClientError) as info:
        POSITIVE_SECONDS[2][1](value)
    assert info.value.args == (
        "internal", None, f"Client error: timed out while connecting desktop session after {shown}s")


def test_document_ai_error_shape():
    with pytest.raises(_cloud_sdk.CloudDocumentAIClientError) as info:
        _cloud_sdk.CloudDocumentAIClient("not a url", "k").request_json("GET", "x")
    assert len(info.value.args) == 3


def test_self_of_another_type_is_refused(sandbox):
    method = CloudSandboxClient.create_sandbox
    with pytest.raises(TypeError):
        method(_cloud_sdk.CloudApiClient(URL), "{")
    # Subclass instances are accepted.
    class Sub(CloudSandboxClient):
        pass

    with pytest.raises(CloudSandboxClientError):
        method(Sub(URL), "{")


def test_close_answers_directly():
    assert _cloud_sdk.CloudApiClient(URL).close() is None
    assert _cloud_sdk.CloudDocumentAIClient(URL, "k").close() is None


def test_threads_share_one_client(sandbox):
    errors = []

    def worker():
        for _ in range(200):
            try:
                sandbox.create_sandbox("{")
            except CloudSandboxClientError as e:
                errors.append(e.args[0])

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == ["sdk_usage"] * 800
