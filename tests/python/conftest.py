"""Fixtures shared by the Python suites.

`fake`: the loopback fake platform (tests/fakes/fake_platform.py), one separate
process for the whole session, reset before every test that uses it. It is
never run inside the test process: some module calls keep the interpreter lock
while they wait, which would starve an in-process server. `fake_two_hosts` is
the same on 127.0.0.1 and 127.0.0.2 (one port on both).

Notices of the module (retry notices, build logs) are written with write(2)
on descriptor 2 from C++, bypassing sys.stderr, so `capsys` never sees them.
Use pytest's own `capfd`: it redirects descriptors 1 and 2 themselves (dup2 to
a temporary file), so it captures direct write(2) calls from C code as well
(test_fake.py checks this). Read with `capfd.readouterr().err`.
"""

import os
import sys

import pytest

# The Makefile puts build/python and tests/ on PYTHONPATH; this keeps a bare
# `pytest tests/python` working too.
_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)

from fakes.control import FakePlatform  # noqa: E402

_LONG_ID = 256


def pytest_make_parametrize_id(config, val, argname):
    """A long text or byte string names its case by its start and length:
    written out whole (a 9 MiB body, escaped), every worker would hold it and
    the controller a copy from every worker, gigabytes on a machine of many
    cores."""
    if isinstance(val, (str, bytes, bytearray)) and len(val) > _LONG_ID:
        start = val[:32] if isinstance(val, str) else bytes(val[:32]).decode("latin-1")
        shown = start.encode("unicode_escape").decode("ascii")
        return "%s...(%d %s)" % (shown, len(val), "chars" if isinstance(val, str) else "bytes")
    return None


def _session_fake(hosts):
    fake = FakePlatform(hosts=hosts).start()
    yield fake
    fake.stop()


def _fresh(fake):
    if not fake.alive():  # died in an earlier test: show why, start again
        log = fake.log()
        fake.start()
        if log:
            print(f"fake platform had stopped; its stderr:\n{log}", file=sys.stderr)
    fake.reset()
    return fake


@pytest.fixture(scope="session")
def _fake_process():
    yield from _session_fake(("127.0.0.1",))


@pytest.fixture(scope="session")
def _fake_two_hosts_process():
    yield from _session_fake(("127.0.0.1", "127.0.0.2"))


@pytest.fixture
def fake(_fake_process):
    """The fake platform on 127.0.0.1, with no scripts and no recorded requests."""
    return _fresh(_fake_process)


@pytest.fixture
def fake_two_hosts(_fake_two_hosts_process):
    """The fake platform on 127.0.0.1 and 127.0.0.2, freshly reset."""
    return _fresh(_fake_two_hosts_process)
