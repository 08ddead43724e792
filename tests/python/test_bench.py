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


class FakeServer:
    """The fake platform standing in for nginx: bench rows only need url()."""

    def __init__(self, fake):
        self.fake = fake

    def url(self, path=""):
        return self.fake.base_url + path


def blocking_args(calls):
    pytest.importorskip("requests")  # the blocking group's comparison clients
    pytest.importorskip("httpx")
    return bench.argparse.Namespace(calls=calls, seconds=10.0)


def test_blocking_rows_that_fail_are_errors_and_the_others_still_run(fake, tmp_path):
    fake.script("GET", bench.SANDBOX_PATH, {"status": 500, "json": {"error": "down"}})
    rows = bench.bench_blocking(FakeServer(fake), blocking_args(2), str(tmp_path))
    assert list(rows) == ["1 thread", "8 threads"]
    for group in rows.values():
        assert list(group) == ["libcurl", "requests", "httpx", "_cloud_sdk get_sandbox_json"]
        for name, row in group.items():
            assert "error" in row and "p50_us" not in row, (name, row)
    assert "500" in rows["1 thread"]["requests"]["error"]


def test_each_blocking_thread_opens_its_connection_before_it_is_measured(fake, tmp_path):
    fake.script("GET", bench.SANDBOX_PATH, {"json": bench.SANDBOX_RECORD})
    calls = 3
    rows = bench.bench_blocking(FakeServer(fake), blocking_args(calls), str(tmp_path))
    for threads, group in zip((1, 8), rows.values()):
        for name, row in group.items():
            assert row["calls"] == threads * calls, (name, row)

    def client(req):
        agent = req.header("User-Agent") or ""
        return "requests" if agent.startswith("python-requests") else \
            "httpx" if agent.startswith("python-httpx") else \
            "libcurl" if not agent else "_cloud_sdk"
    sent = {}
    for req in fake.requests():
        sent[client(req)] = sent.get(client(req), 0) + 1
    # One more call per thread than measured; libcurl and _cloud_sdk run their
    # rounds, and _cloud_sdk's first call per group checks that it works.
    per_run = sum(threads * (calls + 1) for threads in (1, 8))
    assert sent == {"libcurl": bench.ROUNDS * per_run, "requests": per_run, "httpx": per_run,
                    "_cloud_sdk": bench.ROUNDS * per_run + 2}


def test_the_saved_results_hold_each_printed_ratio_the_right_way_round(capsys):
    blocking = {"1 thread": {
        "libcurl": {"calls": 10, "calls_per_s": 1000.0, "p50_us": 100.0, "p90_us": 1, "p99_us": 1},
        "requests": {"error": "HTTPError: 500"},
        "_cloud_sdk get_sandbox_json": {"calls": 10, "calls_per_s": 500.0, "p50_us": 150.0,
                                        "p90_us": 1, "p99_us": 1}}}
    awaitable = {"aiohttp": {"calls": 10, "seconds": 1.0, "calls_per_s": 100.0},
                 "_cloud_sdk get_sandbox_json_async": {"calls": 10, "seconds": 1.0,
                                                       "calls_per_s": 300.0}}
    streams = {
        "server large file (curl to /dev/null)": {"bytes": 1, "seconds": 1.0, "mib_per_s": 100.0},
        "server event stream (curl to /dev/null)": {"bytes": 1, "seconds": 1.0, "mib_per_s": 50.0},
        bench.SPLIT_ROW: {"items": 1, "seconds": 1.0, "mib_per_s": 10.0},
        "_cloud_sdk read_file_bytes": {"mib_per_s": 80.0, "peak_growth_bytes": 1,
                                       "growth_per_result_byte": 1.0, "result_bytes": 1},
        "_cloud_sdk follow_output_json": {"status": bench.NOT_AVAILABLE}}
    bench.report_blocking(blocking)
    bench.report_async(awaitable, bench.argparse.Namespace(async_calls=10, in_flight=2))
    bench.report_streams(streams)
    printed = capsys.readouterr().out

    sdk = blocking["1 thread"]["_cloud_sdk get_sandbox_json"]
    cases = [(sdk, 1.5, "within 1.5x of libcurl"),
             (blocking["1 thread"]["libcurl"], 1.0, None),
             (awaitable["_cloud_sdk get_sandbox_json_async"], 3.0, ">= 3x aiohttp"),
             (streams["_cloud_sdk read_file_bytes"], 0.8,
              ">= 80% of the server, peak RSS growth <= 2x the result"),
             (streams[bench.SPLIT_ROW], 0.2, None)]
    for row, ratio, target in cases:
        assert (row["ratio"], row.get("target")) == (ratio, target), row
        assert row["ratio_of"]
        assert f"{ratio:.2f}x" in printed
    # Rows without a figure get no ratio.
    assert "ratio" not in blocking["1 thread"]["requests"]
    assert "ratio" not in streams["_cloud_sdk follow_output_json"]


def test_module_rows_are_also_compared_with_the_faster_python_peer(capsys):
    blocking = {"8 threads": {
        "libcurl": {"calls": 10, "calls_per_s": 4000.0, "p50_us": 100.0, "p90_us": 1, "p99_us": 1},
        "requests": {"calls": 10, "calls_per_s": 200.0, "p50_us": 900.0, "p90_us": 1, "p99_us": 1},
        "httpx": {"calls": 10, "calls_per_s": 400.0, "p50_us": 700.0, "p90_us": 1, "p99_us": 1},
        "_cloud_sdk get_sandbox_json": {"calls": 10, "calls_per_s": 2000.0, "p50_us": 120.0,
                                        "p90_us": 1, "p99_us": 1}}}
    streams = {
        "server large file (curl to /dev/null)": {"bytes": 1, "seconds": 1.0, "mib_per_s": 100.0},
        "server event stream (curl to /dev/null)": {"bytes": 1, "seconds": 1.0, "mib_per_s": 50.0},
        "peer httpx read body": {"mib_per_s": 40.0, "peak_growth_bytes": 1,
                                 "growth_per_result_byte": 2.0, "result_bytes": 1},
        "peer aiohttp read body": {"error": "ClientError: down"},
        "_cloud_sdk read_file_bytes": {"mib_per_s": 80.0, "peak_growth_bytes": 1,
                                       "growth_per_result_byte": 1.0, "result_bytes": 1},
        "peer httpx follow + json per event": {"mib_per_s": 2.0, "peak_growth_bytes": 1,
                                               "growth_per_result_byte": 2.0, "result_bytes": 1},
        "peer aiohttp follow + json per event": {"mib_per_s": 4.0, "peak_growth_bytes": 1,
                                                 "growth_per_result_byte": 2.0, "result_bytes": 1},
        "_cloud_sdk follow_output_json": {"mib_per_s": 10.0, "peak_growth_bytes": 1,
                                          "growth_per_result_byte": 1.0, "result_bytes": 1}}
    bench.report_blocking(blocking)
    bench.report_streams(streams)
    printed = capsys.readouterr().out
    cases = [(blocking["8 threads"]["_cloud_sdk get_sandbox_json"], "httpx", 5.0),
             (streams["_cloud_sdk read_file_bytes"], "httpx read body", 2.0),
             (streams["_cloud_sdk follow_output_json"], "aiohttp follow + json per event", 2.5)]
    for row, peer, ratio in cases:
        assert (row["peer"], row["peer_ratio"]) == (peer, ratio), row
        assert row["peer_target"] and row["peer_ratio_of"]
        assert f"{ratio:.2f}x  the " in printed
    # A peer is compared with libcurl or the server like any other row, never with a peer.
    assert streams["peer httpx read body"]["ratio"] == 0.4
    assert "peer_ratio" not in streams["peer httpx read body"]


def test_an_nginx_that_does_not_start_leaves_no_files(monkeypatch, tmp_path):
    monkeypatch.setattr(bench.tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(bench.shutil, "which", lambda name: "/bin/false")
    with pytest.raises(SystemExit, match="nginx stopped"):
        with bench.Nginx(big_mib=1, events=10):
            pass
    assert os.listdir(tmp_path) == []


# Group (d): the worktree plan and the rows of the hashing comparison.

ingest = bench.ingest_bench


def test_the_worktree_plan_mixes_sizes_and_adds_up():
    total = 40 << 20
    plan = ingest.plan_worktree(total)
    assert sum(size for _, size, _ in plan) == total
    assert plan == ingest.plan_worktree(total)
    assert len({path for path, _, _ in plan}) == len(plan)
    sizes = [size for _, size, _ in plan]
    for _, low, high in ingest.SIZE_CLASSES:
        assert any(low <= s <= high for s in sizes), (low, high)
    assert {kind for _, _, kind in plan} == {"text", "binary"}


def ingest_args(mib=1):
    return bench.argparse.Namespace(ingest_mib=mib, cdc_min=4096, cdc_avg=16384,
                                    cdc_max=65536, small_file_max=8192)


EXE = os.path.join(ROOT, "build", "bench", "bench_ingest_hash")


@pytest.mark.skipif(not os.path.exists(EXE), reason="bench_ingest_hash is not built")
def test_the_hashing_rows_carry_ratios_and_blob_ids_checked_against_git(tmp_path):
    rows = ingest.bench_ingest(ingest_args(), EXE, bench.set_ratio, str(tmp_path))
    ours = rows["_cloud_sdk hash+chunk"]
    assert "error" not in ours, ours
    assert ours["blob_ids_match_git"] is True
    assert ours["vs_sha256sum"]["target"] == ">= 0.5x" and ours["vs_sha256sum"]["ratio"] > 0
    assert ours["vs_git_add"]["ratio"] == round(rows["git add"]["seconds"] / ours["seconds"], 4)
    assert ours["files"] == rows["worktree"]["files"]
    assert not any(key.startswith("_") for row in rows.values() for key in row)


def test_a_missing_tool_is_an_error_row_without_ratios(tmp_path):
    rows = ingest.bench_ingest(ingest_args(), str(tmp_path / "nowhere"), bench.set_ratio,
                               str(tmp_path))
    ours = rows["_cloud_sdk hash+chunk"]
    assert "not built" in ours["error"]
    assert "vs_sha256sum" not in ours and "vs_git_add" not in ours


def test_blob_ids_that_differ_from_gits_are_named():
    ours = {"/t/a": "1" * 40, "/t/b": "2" * 40, "/t/c": "3" * 40}
    assert ingest.mismatched_blob_ids(ours, {"a": "1" * 40, "b": "9" * 40}, "/t") == ["b", "c"]
