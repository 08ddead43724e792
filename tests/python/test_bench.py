"""The benchmark's own bookkeeping (bench/run.py), without nginx: a row that
failed or got less than the server sent must never show as a result."""

import importlib.util
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_bench():
    spec = importlib.util.spec_from_file_location("bench_run", os.path.join(ROOT, "bench", "run.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bench = load_bench()


@pytest.mark.parametrize("kind,out,complete", [
    ("read_file_bytes", {"payload_bytes": 1000, "items": 1000}, True),
    ("read_file_bytes", {"payload_bytes": 999, "items": 999}, False),
    ("read_file_bytes", {"payload_bytes": None, "items": None}, False),
    ("follow_output_json", {"payload_bytes": None, "items": 50}, True),
    ("follow_output_json", {"payload_bytes": None, "items": 49}, False),
    ("follow_output_json", {"payload_bytes": None, "items": 0}, False),
])
def test_a_stream_run_counts_only_when_it_got_the_whole_answer(kind, out, complete):
    why = bench.incomplete_stream(kind, out, server_bytes=1000, events=50)
    if complete:
        assert why is None
    else:
        assert why.startswith(f"{kind} returned ")
