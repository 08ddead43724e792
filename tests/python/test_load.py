"""A short run of the load program (bench/load.py; `make load` runs the full
size): every call succeeds with the whole answer, and the run ends with no
more descriptors, threads or memory in use than it had once warm."""

import importlib.util
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_program():
    spec = importlib.util.spec_from_file_location("bench_load", os.path.join(ROOT, "bench", "load.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_short_load_run_has_no_failure_and_leaves_nothing_behind(fake):
    load = load_program()
    runs = load.run(async_calls=6000, in_flight=300, threads=8, seconds=3.0, fake=fake)
    assert [r["name"] for r in runs] == ["awaitable", "blocking"]
    for r, in_flight in zip(runs, (300, 8)):
        assert r["failed"] == 0 and r["ok"] > 0, r
        # Pooled connections come and go, never more than the calls in flight;
        # a descriptor lost per call would pass that in a few thousand calls.
        assert r["end"]["fds"] <= r["warm"]["fds"] + in_flight, r
        assert r["end"]["threads"] <= r["warm"]["threads"], r
        # What calls still hold, counted closely: an object kept per call
        # would be thousands of Python blocks, and a body kept per call over
        # 10 MiB of the C heap. The heap also moves with what the runtime keeps
        # for reuse (a receive buffer per worker thread that has had a transfer,
        # spare handles, pooled connections), by up to 5 MiB in a loaded worker.
        assert r["end"]["py_blocks"] - r["warm"]["py_blocks"] <= 1000, r
        if r["warm"]["heap_mib"] is not None:
            assert r["end"]["heap_mib"] - r["warm"]["heap_mib"] <= 8, r
        # RSS once the allocator has given back its free pages still keeps the
        # pages a few live blocks pin, which in a worker that ran other tests
        # first has reached 17 MiB; it stands guard over memory neither
        # allocator counts, where only a gross leak matters.
        assert r["end"]["rss_trimmed_mib"] - r["warm"]["rss_trimmed_mib"] <= 64, r
